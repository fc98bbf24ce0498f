// Shared inside libLumocomms only.
#ifndef LUMO_COMMS_INTERNAL_H
#define LUMO_COMMS_INTERNAL_H

#include "LumoComms.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumocomms {

// bSocket::comms_flags
constexpr int kFlagConnected = 1; // ids were exchanged on a client connection
constexpr int kFlagBroken = 2;    // dropped by the library: every later wait gives -4
constexpr int kFlagClient = 4;    // made by commsOpenClientSocket
constexpr int kFlagPeerClosed = 8;  // the peer closed in order between two frames
constexpr int kFlagLogged = 16;     // dropped by the library, which logged why
constexpr int kFlagGarbage = 32;    // its entry is marked as sending garbage

constexpr size_t kMarkerSize = 8;
constexpr size_t kLengthDigits = 12;
constexpr size_t kChecksumDigits = 32;
constexpr size_t kLengthOffset = 8;
constexpr size_t kFirstNulOffset = 20;
constexpr size_t kChecksumOffset = 21;
constexpr size_t kSecondNulOffset = 53;
static_assert(kSecondNulOffset + 1 == COMMS_FRAME_HEADER_SIZE, "frame header is 54 bytes");
static_assert(kChecksumOffset + kChecksumDigits == kSecondNulOffset, "checksum field is 32 bytes");
static_assert(kLengthOffset + kLengthDigits == kFirstNulOffset, "length field is 12 bytes");
static_assert(COMMS_CHECKSUM_SIZE == kChecksumDigits + 1 && COMMS_ACK_SIZE == COMMS_CHECKSUM_SIZE,
              "checksum text and acknowledgement are 33 bytes");

// The 32 digits and NUL of the checksum of len bytes.
void checksumText(const void *data, size_t len, char out[COMMS_CHECKSUM_SIZE]);
// The 33-byte acknowledgement of a frame whose checksum digits are `digits`.
void ackText(const char digits[kChecksumDigits], char out[COMMS_ACK_SIZE]);

// Writes the 54-byte header for len bytes with checksum digits `digits`.
void buildHeader(uint32_t len, const char digits[kChecksumDigits], char out[COMMS_FRAME_HEADER_SIZE]);
// Checks a header that starts with the marker: the NULs in place and a length
// of 12 digits no larger than COMMS_MAX_MESSAGE. true with *len set.
bool parseHeader(const char header[COMMS_FRAME_HEADER_SIZE], uint32_t *len);

// Nanoseconds and milliseconds of a monotonic clock.
int64_t nowNs();
int64_t nowMs();
// The socket's timeout in milliseconds (COMMS_DEFAULT_TIMEOUT when unset).
int64_t timeoutMs(const bSocket *sock);
// The most a whole frame may take to arrive, in milliseconds
// (COMMS_DEFAULT_FRAME_TIMEOUT when unset).
int64_t frameTimeoutMs(const bSocket *sock);

// Results of the I/O helpers: COMMS_OK, COMMS_TIMED_OUT or COMMS_BROKEN.
// Reads exactly n bytes. Each wait for more bytes is bounded by the socket's
// timeout counted afresh after every piece that arrives, and never runs past
// `deadline` (an absolute nowMs() time) when that is >= 0. wait_first polls before the
// first read, which saves a read that would find nothing when the bytes are
// known to be still on their way (an acknowledgement right after a send).
int recvExact(bSocket *sock, void *buf, size_t n, int64_t deadline, bool wait_first = false);
// Writes all of the pieces; each wait for room is bounded by the socket's timeout.
int sendAll(bSocket *sock, const void *first, size_t first_len, const void *second, size_t second_len);
// Waits until fd is ready for `events` or the deadline passes: 1 ready,
// 0 timed out, -1 failed (errno set). Interrupted waits are resumed.
int waitFd(int fd, short events, int64_t deadline);
// waitFd for the peer's next frame or acknowledgement: on a connection that
// is streaming it first looks for a short while without sleeping.
int waitForAnswer(int fd, short events, int64_t deadline);

// Drops the connection (both directions shut down, the descriptor stays open
// until commsShutdownSocket) so that no later byte can be misread.
void dropConnection(bSocket *sock);

// A new socket record (descriptor -1), or null.
bSocket *newSocket();
// Closes and frees without the client pause (listener-side sockets).
void closeSocket(bSocket **sock);
// Sets no-delay and non-blocking on a connected descriptor; 0 or errno.
int tuneConnection(int fd);

// The instance id exchange on a connected socket: 0, -2, -4 or -6.
int exchangeIds(bSocket *sock);

// "a.b.c.d" for logs.
std::string addressText(const struct sockaddr_in &address);
// Text of an error number (reentrant).
std::string errorText(int error);

// Removes tid's entry when it is still listed, without complaint.
void forgetConnection(LumoThread tid);
// Waits until fewer than `limit` connections are listed, at most `waitMs`
// milliseconds; false when the time ran out first.
bool waitConnectionsBelow(int limit, int waitMs);
// Records that a whole frame arrived on sock (it is no longer idle, and no
// longer counts as sending garbage).
void noteFrameReceived(bSocket *sock);
// Marks sock's entry as sending bytes that cannot begin a frame: it is the
// first to go when the slots run out.
void noteGarbage(bSocket *sock);
// Unlinks sock from its entry before it is closed, so the listener never
// touches a closed (and perhaps reused) descriptor.
void detachSocket(const bSocket *sock);
// Listed connections that have not been told to close.
int openConnections();
// Closes the connection that has waited longest for its first frame, or,
// when every connection has completed one, the one idle longest: its thread
// sees the end at once and leaves. false when there is none to close;
// otherwise *who says which and how long it was idle (for the log).
bool closeIdlestConnection(std::string *who);
// Shuts `how` (SHUT_RD or SHUT_RDWR) every connection, so that each
// receive thread sees the end at once; with SHUT_RD an acknowledgement on its
// way may still be sent, SHUT_RDWR ends a send to a peer that does not read.
void endAllConnections(int how);

} // namespace lumocomms

#endif
