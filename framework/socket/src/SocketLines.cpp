// Taking lines out of a record's buffer; the bytes come from the caller's
// receive function (plain TCP or SSL).
#include "LumoSocketLines.h"

#include <cerrno>
#include <cstring>

#include "LumoZepMsg.h"

namespace lumosocket {
namespace {

constexpr int kCapacity = TCPSOCKET_RECEIVE_SIZE;
// The most a line piece can hold: what the 4096-byte line buffer held.
constexpr int kLineLimit = TCPSOCKET_BUFFER_SIZE - 1;

static_assert(sizeof(static_cast<TCPsocket *>(nullptr)->buffer) == kCapacity, "receive area size");
static_assert(kCapacity >= 2 * TCPSOCKET_BUFFER_SIZE, "a receive must always find room past a line piece");

// The held bytes start at bufferStart, so that taking a line only moves the
// offset; they are moved back to the front only before a receive, when what
// is left is the start of a line.
char *heldBytes(TCPsocket *sock)
{
    return sock->buffer + sock->bufferStart;
}

// An empty buffer starts at the front again. An offset that does not fit
// the buffer comes from code that knows nothing of it (it reset the count
// only): the held bytes are then at the front.
void normaliseHeld(TCPsocket *sock)
{
    if (sock->bufferCount <= 0)
        sock->bufferCount = 0;
    else if (sock->bufferCount > kCapacity)
        sock->bufferCount = kCapacity;
    if (sock->bufferCount == 0 || sock->bufferStart < 0 || sock->bufferStart > kCapacity - sock->bufferCount)
        sock->bufferStart = 0;
}

// The first line feed among held bytes [from, to), or null.
const char *lineFeedIn(TCPsocket *sock, int from, int to)
{
    if (from >= to)
        return nullptr;
    return static_cast<const char *>(memchr(heldBytes(sock) + from, '\n', static_cast<size_t>(to - from)));
}

// The result of a read once the stream has ended (closed or failed) and
// nothing is buffered. `earlier` tells that the end was seen by an earlier
// read: only then does the closed flag turn a close into -1, so the read that
// meets the close gives 0 either way.
int endedResult(const TCPsocket *sock, bool earlier, int closedFlag, const char *closedText)
{
    if (sock->savedError == TCPSOCKET_PEER_CLOSED) {
        if (!earlier)
            return 0;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", closedText);
        return closedFlag ? -1 : 0;
    }
    if (sock->savedError == ETIMEDOUT + 1) {
        errno = ETIMEDOUT;
        return -2;
    }
    errno = sock->savedError - 1;
    return -1;
}

enum class Fill {
    Line,     // a line feed within the piece, or a whole piece
    Ended,    // this read met the close or a receive error (now saved)
    Saved,    // an earlier read met it
    Timeout,  // nothing arrived within the limit
    Error     // the wait failed
};

// Receives until the first `piece` held bytes contain a line feed or the
// buffer holds `piece` bytes, or the stream ends. The held bytes (known to
// hold no line feed) go to the front first, so each receive gets all the
// room behind them; only the new bytes within the piece are scanned, and
// *lineFeed points at the first line feed there or is null.
Fill fillBuffer(TCPsocket *sock, int piece, ReceiveFunction receive, const char **lineFeed)
{
    *lineFeed = nullptr;
    if (sock->bufferStart > 0)
        memmove(sock->buffer, heldBytes(sock), static_cast<size_t>(sock->bufferCount));
    sock->bufferStart = 0;
    while (sock->bufferCount < piece) {
        if (sock->savedError != TCPSOCKET_NO_ERROR)
            return Fill::Saved;
        const int before = sock->bufferCount;
        const int got = receive(sock, sock->buffer + before, kCapacity - before);
        if (got == kReceiveTimeout)
            return Fill::Timeout;
        if (got == kReceiveWaitFailed)
            return Fill::Error;
        if (got <= 0)
            return Fill::Ended;
        sock->bufferCount += got;
        *lineFeed = lineFeedIn(sock, before, sock->bufferCount < piece ? sock->bufferCount : piece);
        if (*lineFeed != nullptr)
            break;
    }
    return Fill::Line;
}

} // namespace

int readLineThrough(TCPsocket *sock, char *buffer, int size, int closedFlag, bool open, ReceiveFunction receive,
                    const char *closedText)
{
    if (sock == nullptr || buffer == nullptr || size < 3) {
        errno = EINVAL;
        return -1;
    }
    buffer[0] = '\0';  // what a failed read leaves
    sock->lastCutCarriageReturns = 0;
    sock->lastCutLineFeed = 0;
    const int piece = size - 2 < kLineLimit ? size - 2 : kLineLimit;

    normaliseHeld(sock);
    const char *lineFeed = lineFeedIn(sock, 0, sock->bufferCount < piece ? sock->bufferCount : piece);
    if (lineFeed == nullptr && sock->bufferCount < piece) {
        if (!open && sock->bufferCount == 0) {
            errno = EBADF;
            return -1;
        }
        const Fill fill = open ? fillBuffer(sock, piece, receive, &lineFeed) : Fill::Saved;
        if (fill == Fill::Timeout)
            return -2;
        if (fill == Fill::Error)
            return -1;
        if (fill != Fill::Line && sock->bufferCount == 0)
            return endedResult(sock, fill == Fill::Saved, closedFlag, closedText);
    }

    // The line up to and including its line feed, or a whole piece, or
    // everything buffered when the stream ended without one.
    const char *held = heldBytes(sock);
    int taken = lineFeed != nullptr ? static_cast<int>(lineFeed - held) + 1 : sock->bufferCount;
    if (taken > piece)
        taken = piece;
    // Knowing the size is below 4096, the compiler would copy with an
    // inline "rep movs", which is slow to start for lines of a few dozen
    // bytes; hiding the bound keeps the C library's copy.
    size_t count = static_cast<size_t>(taken);
    __asm__("" : "+r"(count));
    memcpy(buffer, held, count);
    buffer[taken] = '\0';
    for (int end = taken; end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'); --end) {
        if (buffer[end - 1] == '\n')
            sock->lastCutLineFeed = 1;
        else
            ++sock->lastCutCarriageReturns;
        buffer[end - 1] = '\0';
    }
    sock->bufferCount -= taken;
    sock->bufferStart = sock->bufferCount > 0 ? sock->bufferStart + taken : 0;
    return taken;
}

HeldRun takeHeldPieces(TCPsocket *sock, int size, int64_t limit)
{
    HeldRun run;
    if (sock == nullptr || size < 3)
        return run;
    normaliseHeld(sock);
    const int widest = size - 2 < kLineLimit ? size - 2 : kLineLimit;
    const char *held = heldBytes(sock);
    const int count = sock->bufferCount;
    int at = 0;
    while (at < count) {
        int piece = widest;
        if (limit >= 0 && limit - at < piece)
            piece = static_cast<int>(limit - at);
        if (piece <= 0)
            break;
        const int available = count - at;
        const int window = available < piece ? available : piece;
        const char *lineFeed = static_cast<const char *>(memchr(held + at, '\n', static_cast<size_t>(window)));
        int taken = 0;
        if (lineFeed != nullptr)
            taken = static_cast<int>(lineFeed - (held + at)) + 1;
        else if (available >= piece)
            taken = piece;
        else
            break; // the rest of a line: the next read receives first
        // What the read cuts off: the line end's run of CR and LF bytes.
        for (int end = at + taken; end > at && (held[end - 1] == '\n' || held[end - 1] == '\r'); --end) {
            if (held[end - 1] == '\n')
                ++run.strippedLf;
            else
                ++run.strippedCr;
        }
        at += taken;
    }
    run.bytes = held;
    run.length = at;
    sock->bufferCount -= at;
    sock->bufferStart = sock->bufferCount > 0 ? sock->bufferStart + at : 0;
    return run;
}

} // namespace lumosocket
