/* Bounded TCP client calls of the URL reader: non-blocking sockets, poll for
 * every wait, getaddrinfo for the name lookup. */
#include "NURLSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nurl {

// Gives the shorter of the time left and the limit for one wait: with 3500 ms left and a step of
// 10000 the answer is 3500. Less than one millisecond left rounds down to 0, which wait_for
// reports as ETIMEDOUT.
int Deadline::next_wait_ms() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left, step_ms));
}

// Closes the descriptor held so far and takes over the other's. Setting the source to -1 leaves a
// single owner, so its destructor does not close the same descriptor again.
Socket &Socket::operator=(Socket &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket::~Socket()
{
    if (fd_ >= 0)
        close(fd_);
}

// The text is set for name lookup errors, which have no errno value; otherwise the errno value is
// translated.
std::string Result::describe() const
{
    if (!text.empty())
        return text;
    char buffer[256];
    /* GNU strerror_r returns the text, which need not be in buffer. */
    return strerror_r(error, buffer, sizeof buffer);
}

namespace {

Result failure(const char *step, int error)
{
    Result r;
    r.ok = false;
    r.step = step;
    r.error = error;
    return r;
}

/* Waits for `events` on fd; 0 when ready, else an errno value. */
int wait_for(int fd, short events, int wait_ms)
{
    // Time that has run out fails without asking poll, even if the socket is ready.
    if (wait_ms <= 0)
        return ETIMEDOUT;
    struct pollfd p = {fd, events, 0};
    auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int n = poll(&p, 1, wait_ms);
        if (n > 0)
            return 0; /* errors and hang-ups show in the call that follows */
        if (n == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
        // A signal interrupted the wait. It goes on with only the time left to the fixed end, so
        // repeated signals cannot stretch it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return ETIMEDOUT;
        wait_ms = static_cast<int>(left);
    }
}

// Out is replaced only on success; on a failure the local socket closes itself and out stays as it
// was.
Result connect_one(const struct addrinfo *ai, int connect_ms, Socket &out)
{
    Socket sock(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       ai->ai_protocol));
    if (sock.fd() < 0)
        return failure("socket", errno);
    if (connect(sock.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return failure("connectport", errno);
        int waited = wait_for(sock.fd(), POLLOUT, connect_ms);
        if (waited != 0)
            return failure("connectport", waited);
        // Writable only means that the attempt has ended, not that it worked. SO_ERROR holds the
        // outcome, for example ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return failure("connectport", errno);
        if (so_error != 0)
            return failure("connectport", so_error);
    }
    out = std::move(sock);
    return Result{};
}

} // namespace

// Tries the addresses in the order getaddrinfo gives them, IPv4 and IPv6 alike, until one
// connects. The limit holds for each address anew, so a host with several dead addresses can take
// a multiple of it. If all fail, the last address's error is returned.
Result connect_to(const std::string &host, int port, int connect_ms, Socket &out)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the cause is in errno. Other lookup codes are not errno values, so the
        // error stays 0 and their message goes into the text.
        Result r = failure("connectport", rc == EAI_SYSTEM ? errno : 0);
        if (rc != EAI_SYSTEM)
            r.text = gai_strerror(rc);
        return r;
    }
    Result last = failure("connectport", EHOSTUNREACH);
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        last = connect_one(ai, connect_ms, out);
        if (last.ok)
            break;
    }
    // The loop reads its addresses from this list, so it is freed only afterwards.
    freeaddrinfo(list);
    return last;
}

Result send_all(const Socket &sock, const std::string &data, const Deadline &deadline)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a connection closed by the peer gives the error EPIPE instead of a
        // SIGPIPE, whose default action ends the process.
        ssize_t n = send(sock.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return failure("send", errno);
        // Sending is tried first, and the deadline is consulted only when the socket would block.
        // Each wait asks for its time anew, so it shrinks as the end comes near.
        int waited = wait_for(sock.fd(), POLLOUT, deadline.next_wait_ms());
        if (waited != 0)
            return failure("send", waited);
    }
    return Result{};
}

// Appends at most max_bytes to the buffer after a single successful recv. Success with got at 0
// means that the peer closed the connection, provided max_bytes was not 0.
Result receive_some(const Socket &sock, std::string &buffer, size_t max_bytes,
                    const Deadline &deadline, size_t *got)
{
    *got = 0;
    if (max_bytes == 0)
        return Result{};
    size_t old_size = buffer.size();
    for (;;) {
        buffer.resize(old_size + max_bytes);
        ssize_t n = recv(sock.fd(), &buffer[old_size], max_bytes, 0);
        // Saved at once, because the resize below may change errno.
        int error = errno;
        // Cuts the buffer back to what arrived: with 100 old bytes and room for 500, receiving 30
        // leaves 130. After an error the old size is restored, so a retry writes at the same
        // place.
        buffer.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return Result{};
        }
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return failure("read", error);
        int waited = wait_for(sock.fd(), POLLIN, deadline.next_wait_ms());
        if (waited != 0)
            return failure("read", waited);
    }
}

} // namespace nurl
