// Frames over the library's socket to its runner. Every wait is bounded by
// the caller's deadline; a peer that went away is Closed, never SIGPIPE.
#include "ScriptWire.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumo::script::wire {

namespace {

// Timeout for one poll: -1 waits without end, 0 means the deadline has passed. The cast rounds
// down, so 1 is added to keep poll from waking just before the deadline: 2.7 ms left gives 3. Long
// waits come in slices of about a minute, which Ready repeats.
int WaitMs(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60000 ? 60000 : int(left) + 1;
}

// Waits until `fd` is ready for `events`; TimedOut once the deadline passed.
Status Ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const int wait = WaitMs(deadline);
        if (wait == 0)
            return Status::TimedOut;
        struct pollfd pfd = {fd, events, 0};
        // A result of 0 or EINTR goes round again with a fresh wait time. A hang-up also counts as
        // ready, and the send or recv that follows reports it.
        const int got = poll(&pfd, 1, wait);
        if (got > 0)
            return Status::Ok;
        if (got < 0 && errno != EINTR)
            return Status::Closed;
    }
}

// Sends first and waits only when the socket is full, so the deadline is not looked at while data
// flows. MSG_DONTWAIT gives EAGAIN even on a blocking socket.
Status WriteAll(int fd, const char *data, size_t length, Clock::time_point deadline)
{
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Status ready = Ready(fd, POLLOUT, deadline);
            if (ready != Status::Ok)
                return ready;
            continue;
        }
        return Status::Closed;
    }
    return Status::Ok;
}

Status ReadAll(int fd, char *data, size_t length, Clock::time_point deadline)
{
    while (length > 0) {
        const ssize_t got = recv(fd, data, length, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            length -= size_t(got);
            continue;
        }
        // The peer has shut down its side; inside a frame this means the rest will not come.
        if (got == 0)
            return Status::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Status ready = Ready(fd, POLLIN, deadline);
            if (ready != Status::Ok)
                return ready;
            continue;
        }
        return Status::Closed;
    }
    return Status::Ok;
}

} // namespace

// An oversized payload is refused before a byte is written. After any other failure part of the
// frame may be out, so the stream can no longer be relied on to stand at a frame's start.
Status Send(int fd, char kind, const char *data, size_t length, Clock::time_point deadline)
{
    if (length > kMaxFrame)
        return Status::Bad;
    char header[5];
    header[0] = kind;
    const uint32_t size = uint32_t(length);
    // Copied in the machine's own byte order, as both ends run on one host. The length starts at
    // offset 1, which is unaligned, hence memcpy here and in Receive.
    memcpy(header + 1, &size, sizeof size);
    const Status status = WriteAll(fd, header, sizeof header, deadline);
    return status == Status::Ok ? WriteAll(fd, data, length, deadline) : status;
}

Status Send(int fd, char kind, const std::string &payload, Clock::time_point deadline)
{
    return Send(fd, kind, payload.data(), payload.size(), deadline);
}

Status Receive(int fd, char &kind, std::string &payload, size_t limit, Clock::time_point deadline)
{
    char header[5];
    Status status = ReadAll(fd, header, sizeof header, deadline);
    if (status != Status::Ok)
        return status;
    uint32_t size = 0;
    memcpy(&size, header + 1, sizeof size);
    // Checked before the payload is allocated, so a peer's length cannot demand more than `limit`.
    // The payload stays unread in the socket.
    if (size > limit)
        return Status::Bad;
    kind = header[0];
    payload.assign(size, '\0');
    return ReadAll(fd, payload.data(), size, deadline);
}

// Only the first NUL separates: "a\0b\0c" gives "a" and "b\0c", and "a\0" gives an empty second
// part. Without a NUL both outputs stay untouched.
bool SplitPair(const std::string &payload, std::string &first, std::string &second)
{
    const size_t nul = payload.find('\0');
    if (nul == std::string::npos)
        return false;
    first.assign(payload, 0, nul);
    second.assign(payload, nul + 1, std::string::npos);
    return true;
}

} // namespace lumo::script::wire
