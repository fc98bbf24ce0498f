/*
 * The baseline of the monitor-to-bridge benchmarks: a raw TCP ping-pong of
 * the protocol's shape (a frame of the same size one way, a 33-byte
 * acknowledgement back, no-delay on both ends) that waits for each answer
 * through the protocol's own wait, which looks briefly without sleeping
 * while a connection streams.
 * Stop-and-wait, so one exchange per round trip: the limit the protocol
 * stands against.
 */
#ifndef LUMO_BENCH_PING_PONG_H
#define LUMO_BENCH_PING_PONG_H

#include "LoopbackPorts.h"
#include "commsInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace benchpingpong {

constexpr std::size_t kAckSize = 33;

// One end's waits: the protocol's own wait for an answer (its brief look
// without sleeping while streaming is kept per thread, so each end waits on
// a thread of its own).
class SpinningWait {
public:
    // True when fd is readable (false when the peer went away).
    bool Readable(int fd) { return lumocomms::waitForAnswer(fd, POLLIN, lumocomms::nowMs() + 10000) == 1; }
};

inline bool ReadFully(int fd, char *buf, std::size_t n, SpinningWait &wait)
{
    while (n > 0) {
        if (!wait.Readable(fd))
            return false;
        const ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= std::size_t(r);
    }
    return true;
}

inline bool WriteFully(int fd, const char *buf, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        buf += r;
        n -= std::size_t(r);
    }
    return true;
}

inline void NoDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One connection to a server thread of its own: frames of `frame` bytes,
// each answered with kAckSize bytes.
class PingPong {
public:
    explicit PingPong(std::size_t frame) : frame_(frame, 'p')
    {
        int port = 0;
        listen_ = testsupport::ListenLoopback(1, &port);
        server_ = std::thread([this] { Serve(); });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        NoDelay(fd_);
    }
    ~PingPong()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        server_.join();
        close(listen_);
    }
    PingPong(const PingPong &) = delete;
    PingPong &operator=(const PingPong &) = delete;

    // One frame out and its acknowledgement back.
    bool Exchange()
    {
        char ack[kAckSize];
        return ok_ && WriteFully(fd_, frame_.data(), frame_.size()) && ReadFully(fd_, ack, sizeof ack, wait_);
    }

private:
    void Serve()
    {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        NoDelay(fd);
        SpinningWait wait;
        std::vector<char> in(frame_.size());
        const char ack[kAckSize] = {};
        while (ReadFully(fd, in.data(), in.size(), wait) && WriteFully(fd, ack, sizeof ack)) {
        }
        close(fd);
    }

    std::vector<char> frame_;
    int listen_ = -1;
    int fd_ = -1;
    bool ok_ = false;
    SpinningWait wait_;
    std::thread server_;
};

} // namespace benchpingpong

#endif
