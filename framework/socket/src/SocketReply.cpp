// Reply helpers for line protocols spoken over a socket's read and write
// slots (plain or SSL).
#include "SocketInternal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LumoZepMsg.h"

using namespace lumosocket;

namespace {

// The plain read takes at most two bytes less than this at a time, so a longer line arrives in
// several pieces.
constexpr int kReplyLine = TCPSOCKET_BUFFER_SIZE;

// Only codes 220 and 230 start a multi-line reply here; "250-" is handled as a single line.
bool opensMultiLine(const char *line)
{
    return strncmp(line, "220-", 4) == 0 || strncmp(line, "230-", 4) == 0;
}

// The space after the code marks the last line. Either code ends the reply, whichever one opened
// it.
bool endsMultiLine(const char *line)
{
    return strncmp(line, "220 ", 4) == 0 || strncmp(line, "230 ", 4) == 0;
}

} // namespace

// Passes on the read slot's result and, on failure, points *message at a constant text that must
// not be freed. On success, or without a read slot, *message is not touched.
extern "C" int socketReadChecked(TCPsocket *sock, char *buffer, int size, const char **message)
{
    if (sock == nullptr || sock->readFunction == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int r = sock->readFunction(sock, buffer, size);
    // The plain read counts the line end it cut, so an empty line "\r\n" gives 2 and is not
    // mistaken for a close.
    if (r > 0)
        return r;
    const int error = errno;
    const char *text = "Connection closed unexpectedly";
    if (r == -2)
        text = "Timed out waiting to read";
    else if (r == 0)
        LumoZepMsgLog(LumoZepMSG_INFO, "Connection closed by foreign host");
    else
        LumoZepMsgLog(LumoZepMSG_INFO, "Failed to read from socket - %s", errorText(error).c_str());
    if (message != nullptr)
        *message = text;
    errno = error;
    return r;
}

extern "C" int socketWriteChecked(TCPsocket *sock, const char *data, int length, const char **message)
{
    if (sock == nullptr || sock->writeFunction == nullptr) {
        errno = EBADF;
        return -1;
    }
    const int r = sock->writeFunction(sock, data, length);
    // Success is 0 here, whereas for a read 0 means the connection was closed.
    if (r == 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Successfully wrote to socket");
        return 0;
    }
    const int error = errno;
    LumoZepMsgLog(LumoZepMSG_INFO, "Failed to write to socket - %s", errorText(error).c_str());
    if (message != nullptr)
        *message = r == -2 ? "Timedout waiting to write" : "Connection closed unexpectedly";
    errno = error;
    return r;
}

// Gives the reply's number, or -1 for a failed read or a malformed line. For a multi-line reply
// both number and text come from the last line.
extern "C" int readNumberedReply(TCPsocket *sock, char *text, int size)
{
    char line[kReplyLine];
    if (socketReadChecked(sock, line, sizeof(line), nullptr) <= 0)
        return -1;
    if (opensMultiLine(line)) {
        do {
            if (socketReadChecked(sock, line, sizeof(line), nullptr) <= 0)
                return -1;
        } while (!endsMultiLine(line));
    }
    // Testing stops at the first mismatch, so a short line is not read past its terminator. A
    // fourth digit, as in "2201", is refused.
    if (!isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])) || isdigit(static_cast<unsigned char>(line[3])))
        return -1;
    // Skips the code and the one character after it: "220 ready" gives "ready", a bare "220" gives
    // "". Text that does not fit size is cut.
    if (text != nullptr && size > 0)
        snprintf(text, static_cast<size_t>(size), "%s", line[3] != '\0' ? line + 4 : "");
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}
