// The bridge's end: find a frame, check it, hand it over; acknowledge it once
// the caller has stored it.
#include "commsInternal.h"

#include "LumoZepMsg.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

using namespace lumocomms;

namespace {

// The first offset in buf[0..have) where a frame could begin: the whole
// marker, or the start of it cut off by the end of the bytes; `have` if none.
size_t markerCandidate(const char *buf, size_t have)
{
    for (size_t k = 0; k < have; ++k) {
        const size_t n = have - k < kMarkerSize ? have - k : kMarkerSize;
        if (memcmp(buf + k, COMMS_FRAME_MARKER, n) == 0)
            return k;
    }
    return have;
}

// Reads until `header` holds a whole 54-byte header that starts with the
// marker, discarding any bytes before it. Never reads past the header: every
// read asks for at most what the header still lacks, counted from the
// earliest place a frame could start, so bytes after it stay in the socket.
//
// Until a frame begins the wait ends with the socket's timeout, counted from
// the call (COMMS_TIMED_OUT: idle, nothing lost). The frame begins when a
// byte that may start the marker is at the front: *frame_deadline is then set
// to that moment plus the frame timeout, and from then on every wait ends at
// that deadline or one socket timeout after the last byte, whichever comes
// first, so a peer trickling bytes cannot hold the call. *frame_deadline stays
// -1 while no frame has begun.
//
// Bytes that cannot begin a frame count against COMMS_MAX_GARBAGE_BYTES until
// the next whole frame; beyond that the peer is not speaking this protocol
// and kGarbage is returned, so it never costs more than a few reads. A peer
// that closes between frames is marked as closed in order.
// Returns COMMS_OK, COMMS_TIMED_OUT, COMMS_BROKEN or kGarbage.
constexpr int kGarbage = 1;

int readHeader(bSocket *sock, char header[COMMS_FRAME_HEADER_SIZE], int64_t *frame_deadline)
{
    const int64_t idle_deadline = nowMs() + timeoutMs(sock);
    int64_t pause_deadline = idle_deadline;
    *frame_deadline = -1;
    size_t have = 0;
    // The caller is normally idle-waiting for the next frame: wait before the
    // first read rather than after a read that finds nothing.
    if (const int w = waitForAnswer(sock->sock_id, POLLIN, idle_deadline); w <= 0)
        return w == 0 ? COMMS_TIMED_OUT : COMMS_BROKEN;
    for (;;) {
        const size_t start = markerCandidate(header, have);
        if (start > 0) {
            sock->garbage_bytes += long(start);
            noteGarbage(sock);
            if (sock->garbage_bytes > COMMS_MAX_GARBAGE_BYTES)
                return kGarbage;
            memmove(header, header + start, have - start);
            have -= start;
        }
        if (have == 0)
            *frame_deadline = -1; // only garbage so far
        else if (*frame_deadline < 0)
            *frame_deadline = nowMs() + frameTimeoutMs(sock);
        if (have == COMMS_FRAME_HEADER_SIZE)
            return COMMS_OK;
        const int64_t limit = *frame_deadline < 0 ? idle_deadline : std::min(*frame_deadline, pause_deadline);
        if (nowMs() >= limit) // a peer that never stops sending garbage, or trickles a header
            return COMMS_TIMED_OUT;

        const ssize_t r = recv(sock->sock_id, header + have, COMMS_FRAME_HEADER_SIZE - have, MSG_DONTWAIT);
        if (r > 0) {
            have += size_t(r);
            pause_deadline = nowMs() + timeoutMs(sock);
            continue;
        }
        if (r == 0) {
            if (have == 0 && sock->garbage_bytes == 0)
                sock->comms_flags |= kFlagPeerClosed;
            return COMMS_BROKEN;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return COMMS_BROKEN;
        const int w = waitFd(sock->sock_id, POLLIN, limit);
        if (w < 0)
            return COMMS_BROKEN;
    }
}

// A frame that began but did not arrive whole in time: the rest of it would
// be misread as the next frame, so the connection goes.
void dropUnfinishedFrame(bSocket *sock)
{
    LumoZepMsgLog(LumoZepMSG_WARNING, "Frame from %s:%d did not arrive whole in time - closing the connection",
                  addressText(sock->cAddress).c_str(), int(ntohs(sock->cAddress.sin_port)));
    dropConnection(sock);
    sock->comms_flags |= kFlagLogged;
}

// A peer whose bytes cannot begin a frame: reading on would only burn a
// processor on its bytes.
void dropGarbageConnection(bSocket *sock)
{
    LumoZepMsgLog(LumoZepMSG_WARNING, "Connection from %s:%d sent %ld bytes that cannot begin a frame - closing the "
                  "connection",
                  addressText(sock->cAddress).c_str(), int(ntohs(sock->cAddress.sin_port)), sock->garbage_bytes);
    dropConnection(sock);
    sock->comms_flags |= kFlagLogged;
}

int receive(bSocket *sock, cData *msg)
{
    if (sock->sock_id < 0 || (sock->comms_flags & kFlagBroken) != 0)
        return COMMS_BROKEN;

    char header[COMMS_FRAME_HEADER_SIZE];
    int64_t frame_deadline = -1;
    int rc = readHeader(sock, header, &frame_deadline);
    if (rc == kGarbage) {
        dropGarbageConnection(sock);
        return COMMS_BAD_FRAME;
    }
    if (rc != COMMS_OK) {
        if (rc == COMMS_TIMED_OUT && frame_deadline >= 0)
            dropUnfinishedFrame(sock);
        return rc;
    }

    uint32_t len = 0;
    if (!parseHeader(header, &len)) {
        // Without a trustworthy length the stream cannot be followed any further.
        dropConnection(sock);
        return COMMS_BAD_FRAME;
    }

    char *data = static_cast<char *>(malloc(size_t(len) + 1));
    if (data == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't allocate memory for receive data - Out of memory");
        dropConnection(sock);
        return COMMS_NO_MEMORY;
    }
    rc = recvExact(sock, data, len, frame_deadline);
    if (rc != COMMS_OK) {
        free(data);
        if (rc == COMMS_TIMED_OUT)
            dropUnfinishedFrame(sock);
        return rc;
    }
    data[len] = '\0';
    noteFrameReceived(sock);

    char checksum[COMMS_CHECKSUM_SIZE];
    checksumText(data, len, checksum);
    if (memcmp(checksum, header + kChecksumOffset, kChecksumDigits) != 0) {
        free(data);
        return COMMS_BAD_CHECKSUM;
    }
    memcpy(msg->checksum, checksum, sizeof(checksum));
    msg->data = data;
    msg->len = int(len);
    return COMMS_OK;
}

} // namespace

extern "C" int commsRecvMsg(bSocket *sock, cData **msg)
{
    if (msg == nullptr)
        return -1;
    *msg = static_cast<cData *>(calloc(1, sizeof(cData)));
    if (*msg == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Can't allocate memory for receive data - Out of memory");
        return -1;
    }
    (*msg)->status = sock != nullptr ? receive(sock, *msg) : COMMS_BROKEN;
    return 0;
}

extern "C" int commsConnectionEnd(const bSocket *sock)
{
    if (sock == nullptr)
        return COMMS_END_UNKNOWN;
    if ((sock->comms_flags & kFlagLogged) != 0)
        return COMMS_END_LOGGED;
    if ((sock->comms_flags & kFlagPeerClosed) != 0)
        return COMMS_END_PEER_CLOSED;
    return COMMS_END_UNKNOWN;
}

extern "C" int commsAckMsg(bSocket *sock, const cData *msg)
{
    if (sock == nullptr || msg == nullptr || msg->status != COMMS_OK || msg->data == nullptr ||
        msg->checksum[kChecksumDigits] != '\0' || strlen(msg->checksum) != kChecksumDigits)
        return EINVAL;
    if (sock->sock_id < 0 || (sock->comms_flags & kFlagBroken) != 0)
        return COMMS_BROKEN;
    char ack[COMMS_ACK_SIZE];
    ackText(msg->checksum, ack);
    const int rc = sendAll(sock, ack, sizeof(ack), nullptr, 0);
    if (rc != COMMS_OK)
        dropConnection(sock);
    return rc;
}

extern "C" void commsRecvFree(cData **msg)
{
    if (msg == nullptr || *msg == nullptr)
        return;
    free((*msg)->data);
    free(*msg);
    *msg = nullptr;
}
