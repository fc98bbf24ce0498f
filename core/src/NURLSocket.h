/* TCP client calls of the URL reader: every wait is bounded. */
#ifndef LUMOZEP_NURL_SOCKET_H
#define LUMOZEP_NURL_SOCKET_H

#include <chrono>
#include <cstddef>
#include <string>

namespace nurl {

using Clock = std::chrono::steady_clock;

/* A limit for one exchange: each wait ends after `step_ms` and none goes past `end`. */
struct Deadline {
    Clock::time_point end;
    int step_ms;
    /* Milliseconds the next wait may take; 0 once the exchange is out of time. */
    int next_wait_ms() const;
};

/* A socket descriptor closed when it goes out of scope. */
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket &operator=(Socket &&other) noexcept;
    ~Socket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

/* The outcome of a socket call: ok, or the step that failed ("socket",
 * "connectport", ...) and the errno value (ETIMEDOUT for a time limit) or,
 * for a name lookup, its own error text. */
struct Result {
    bool ok = true;
    const char *step = "";
    int error = 0;
    std::string text;
    std::string describe() const;
};

/* Resolves host (numeric or by name) and connects to port, trying each
 * address, each attempt limited to connect_ms. */
Result connect_to(const std::string &host, int port, int connect_ms, Socket &out);

/* Sends all of data. */
Result send_all(const Socket &sock, const std::string &data, const Deadline &deadline);

/* Appends what arrives (at most max_bytes) to buffer; *got is 0 at the end of the stream. */
Result receive_some(const Socket &sock, std::string &buffer, size_t max_bytes,
                    const Deadline &deadline, size_t *got);

} // namespace nurl

#endif
