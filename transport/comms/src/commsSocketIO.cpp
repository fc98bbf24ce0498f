// Bounded reads and writes on a non-blocking connection, and the readiness
// checks callers use between messages. Every wait is a poll with a deadline.
#include "commsInternal.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace lumocomms {

// Moves bytes over a non-blocking socket within time limits and reports the outcome as COMMS_
// codes. recvExact and sendAll try the socket and call waitFd only when it would block, moving
// their limit on as bytes flow; recvExact can also wait before its first read. selectSocket serves
// both readiness checks with a peek followed by one wait. Deadlines are absolute nowMs values on
// the monotonic clock, so setting the system time does not shift them.
int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t nowMs() { return nowNs() / 1000000; }

int64_t timeoutMs(const bSocket *sock)
{
    const long seconds = sock->timeout > 0 ? sock->timeout : COMMS_DEFAULT_TIMEOUT;
    return int64_t(seconds) * 1000;
}

int64_t frameTimeoutMs(const bSocket *sock)
{
    const long seconds = sock->frame_timeout > 0 ? sock->frame_timeout : COMMS_DEFAULT_FRAME_TIMEOUT;
    return int64_t(seconds) * 1000;
}

// Returns 1 when poll reports anything, error and hangup included, so the caller's next recv or
// send has to find out which. A deadline already past still gets one poll without waiting.
int waitFd(int fd, short events, int64_t deadline)
{
    for (;;) {
        // Worked out again each round, so a signal does not restart the full wait.
        int64_t left = deadline - nowMs();
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, left > 1000000 ? 1000000 : int(left));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Keeps the descriptor and the record, which closeSocket still has to release. The flag makes
// later selectSocket calls return COMMS_BROKEN at once.
void dropConnection(bSocket *sock)
{
    if (sock->sock_id >= 0)
        shutdown(sock->sock_id, SHUT_RDWR);
    sock->comms_flags |= kFlagBroken;
}

// Fills buf with exactly n bytes or fails; after a failure buf may be partly filled and the count
// is not reported. A negative deadline leaves only the pause limit.
int recvExact(bSocket *sock, void *buf, size_t n, int64_t deadline, bool wait_first)
{
    auto *p = static_cast<char *>(buf);
    size_t got = 0;
    // A pause of more than the timeout ends the read, and so does the
    // caller's deadline however steadily the bytes trickle in.
    const auto next_wait_limit = [&] {
        // With a 2 s timeout and a deadline 5 s away, the limit is 2 s from now; after 4 s of
        // steady bytes the deadline, 1 s away, is the nearer one.
        const int64_t pause_limit = nowMs() + timeoutMs(sock);
        return deadline >= 0 && deadline < pause_limit ? deadline : pause_limit;
    };
    int64_t wait_until = next_wait_limit();
    if (wait_first && n > 0) {
        const int w = waitForAnswer(sock->sock_id, POLLIN, wait_until);
        if (w == 0)
            return COMMS_TIMED_OUT;
        if (w < 0)
            return COMMS_BROKEN;
    }
    while (got < n) {
        const ssize_t r = recv(sock->sock_id, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += size_t(r);
            wait_until = next_wait_limit();
            continue;
        }
        if (r == 0)
            return COMMS_BROKEN;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return COMMS_BROKEN;
        const int w = waitFd(sock->sock_id, POLLIN, wait_until);
        if (w == 0)
            return COMMS_TIMED_OUT;
        if (w < 0)
            return COMMS_BROKEN;
    }
    return COMMS_OK;
}

// Gathers both pieces into one write, so a short first piece need not travel alone. Only a pause
// ends it: a peer that keeps taking bytes can stretch the call beyond the timeout.
int sendAll(bSocket *sock, const void *first, size_t first_len, const void *second, size_t second_len)
{
    iovec iov[2] = {{const_cast<void *>(first), first_len}, {const_cast<void *>(second), second_len}};
    int count = second_len > 0 ? 2 : 1;
    iovec *v = iov;
    int64_t wait_until = nowMs() + timeoutMs(sock);
    while (count > 0) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = size_t(count);
        // Without MSG_NOSIGNAL a closed connection would raise SIGPIPE, which by default ends the
        // process, instead of giving EPIPE.
        const ssize_t r = sendmsg(sock->sock_id, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            size_t done = size_t(r);
            // Steps over what was sent: for pieces of 54 and 10 bytes and r = 60, the first is
            // used up, done falls to 6, and the second resumes at its byte 6 with 4 left.
            while (count > 0 && done >= v->iov_len) {
                done -= v->iov_len;
                ++v;
                --count;
            }
            if (count > 0) {
                v->iov_base = static_cast<char *>(v->iov_base) + done;
                v->iov_len -= done;
            }
            if (r > 0)
                wait_until = nowMs() + timeoutMs(sock);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return COMMS_BROKEN;
        const int w = waitFd(sock->sock_id, POLLOUT, wait_until);
        if (w == 0)
            return COMMS_TIMED_OUT;
        if (w < 0)
            return COMMS_BROKEN;
    }
    return COMMS_OK;
}

namespace {

bool isBreak(int error, bool writing)
{
    return error == EPIPE || error == ECONNABORTED || error == ECONNRESET ||
           (writing && error == ENOTCONN);
}

// A one-byte look without taking it: -4 when the peer closed or the
// connection broke, 1 when the wait counts as done, 0 to go on and wait.
int peekState(bSocket *sock, bool writing, int *error)
{
    char byte;
    const ssize_t r = recv(sock->sock_id, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0)
        return COMMS_BROKEN;
    // Waiting input answers a reader but says nothing about room to write, so a writer goes on to
    // poll.
    if (r > 0)
        return writing ? 0 : 1;
    const int e = errno;
    if (error != nullptr)
        *error = e;
    if (isBreak(e, writing))
        return COMMS_BROKEN;
    if (e == EINTR)
        return 1;
    return 0;
}

// *error is input as well as output: a break the caller already met gives COMMS_BROKEN without a
// look at the socket.
int selectSocket(bSocket *sock, int *error, bool writing)
{
    const int caller_error = error != nullptr ? *error : 0;
    if (error != nullptr)
        *error = 0;
    if (sock == nullptr || sock->sock_id < 0) {
        if (error != nullptr)
            *error = EBADF;
        return COMMS_BROKEN;
    }
    if (isBreak(caller_error, writing) || (sock->comms_flags & kFlagBroken) != 0)
        return COMMS_BROKEN;
    const int state = peekState(sock, writing, error);
    if (state != 0)
        return state;
    // On an idle connection the peek fails with EAGAIN, which is no error for the caller.
    if (error != nullptr)
        *error = 0;
    const int w = waitFd(sock->sock_id, writing ? POLLOUT : POLLIN, nowMs() + timeoutMs(sock));
    if (w > 0)
        return 1;
    if (w < 0 && error != nullptr)
        *error = errno;
    // A failed poll returns this too; a non-zero *error tells it from a plain timeout.
    return COMMS_TIMED_OUT;
}

} // namespace
} // namespace lumocomms

extern "C" int commsReadSelect(bSocket *sock, int *error)
{
    return lumocomms::selectSocket(sock, error, false);
}

// The peek comes before the wait for room, so a peer's close is reported here too, unless unread
// bytes are still queued ahead of it.
extern "C" int commsWriteSelect(bSocket *sock, int *error)
{
    return lumocomms::selectSocket(sock, error, true);
}
