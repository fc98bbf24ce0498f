// Line reads out of a socket record's buffer, shared by the plain reader
// and the layers that put their own bytes into the buffer (SSL).
//
// The buffer (TCPSOCKET_RECEIVE_SIZE bytes) takes from the stream as much as
// one receive gives, but a line is handed out as if the buffer held only
// TCPSOCKET_BUFFER_SIZE - 1 bytes: each read gives the bytes up to and
// including the next line feed, at most min(size - 2, 4095) of them, so
// where long lines split depends on the bytes alone, never on how the
// receives cut the stream.
#ifndef LUMO_SOCKET_LINES_H
#define LUMO_SOCKET_LINES_H

#include <cstdint>

#include "LumoSocket.h"

namespace lumosocket {

// Results of a ReceiveFunction besides a byte count.
constexpr int kReceiveEnded = 0;      // the stream ended: sock->savedError now says how
constexpr int kReceiveWaitFailed = -1; // the wait failed (errno; logged)
constexpr int kReceiveTimeout = -2;   // nothing arrived within the limit (errno ETIMEDOUT; logged)

// Puts up to `space` new bytes of the stream at `to`, waiting (bounded by
// the socket's time limit since the call) when none are there yet. Returns
// the count (> 0) or one of the results above.
using ReceiveFunction = int (*)(TCPsocket *sock, char *to, int space);

// An outer bound on a plain receive, beside the socket's own time limit:
// shorten(ms) gives what is left of a wait of `ms` milliseconds: at most ms,
// at least 1 before the bound, 0 once it has passed. A wait the bound ended, or a receive that finds it
// passed (also while bytes keep coming), gives kReceiveTimeout with errno
// ETIMEDOUT and nothing logged: the caller names the bound as the cause.
using WaitShortener = int (*)(int ms);

// One receive of the plain stream, as TCPsocketReadLine's own: a receive
// first, a wait only when nothing is there, each wait bounded by the
// socket's time limit counted from when the data stopped coming, and by
// `shorten` when given.
int receivePlainWithin(TCPsocket *sock, char *to, int space, WaitShortener shorten);

// The line read of TCPsocketReadLine (see LumoSocket.h for the results),
// with the bytes coming from `receive`. `open` tells whether the stream can
// still be read; `closedText` is the Debug line logged when a read after the
// close gives its end again ("TCPsocketRead: tcp_error").
int readLineThrough(TCPsocket *sock, char *buffer, int size, int closedFlag, bool open, ReceiveFunction receive,
                    const char *closedText);

// A run of whole line pieces taken straight out of the held bytes, for a
// reader that needs only their sums: the same pieces, in the same order, as
// the line reads would have handed out.
struct HeldRun {
    const char *bytes = nullptr; // the run; valid until the next read of the socket
    int length = 0;              // bytes taken, as the reads would have counted them
    int strippedCr = 0;          // carriage returns those reads would have cut off the pieces' ends
    int strippedLf = 0;          // line feeds likewise
};

// Takes every piece that line reads of `size` (as readLineThrough) would
// give next without receiving, stopping before the first that would need
// more of the stream (or its end). With limit >= 0 the reads are taken as
// asking for at most limit + 2 bytes less what the run took before them,
// and the run ends after `limit` bytes. Only plain and SSL sockets (whose
// reads are readLineThrough) may be read this way.
HeldRun takeHeldPieces(TCPsocket *sock, int size, int64_t limit);

} // namespace lumosocket

#endif
