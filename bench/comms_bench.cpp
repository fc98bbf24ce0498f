// Monitor-to-bridge protocol: frames per second and round-trip latency of
// commsSendMsg against a real listener, beside a raw TCP ping-pong of the same
// shape (n bytes one way, a 33-byte reply back, no-delay on both ends) in the
// same run. The protocol is stop-and-wait, so the ping-pong is its ceiling.
//
// Usage: comms_bench [seconds per path and size, default 1.5]
#include "LumoComms.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    size_t count = 0;
};

Result summarise(std::vector<double> &latencies_us, double elapsed_s)
{
    Result r;
    r.count = latencies_us.size();
    if (r.count == 0)
        return r;
    std::sort(latencies_us.begin(), latencies_us.end());
    r.per_second = double(r.count) / elapsed_s;
    r.p50_us = latencies_us[r.count / 2];
    r.p99_us = latencies_us[std::min(r.count - 1, r.count * 99 / 100)];
    return r;
}

// Latencies and busy time of one path, gathered over several slices.
struct Samples {
    std::vector<double> latencies_us;
    double seconds = 0;
    bool failed = false;
};

// Runs `once` repeatedly for about `seconds`, adding to `into`.
template <typename F> void slice(double seconds, Samples &into, F once)
{
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        const auto before = now;
        if (!once()) {
            into.failed = true;
            return;
        }
        now = Clock::now();
        into.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - before).count());
    }
    into.seconds += std::chrono::duration<double>(now - start).count();
}

// ---- the protocol ----------------------------------------------------------

volatile int g_stop = 0;

void *receiveAndAck(void *arg)
{
    bSocket *sock = static_cast<bSocket *>(arg);
    while (__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE) == 0) {
        cData *msg = nullptr;
        if (commsRecvMsg(sock, &msg) != 0)
            break;
        const int status = msg->status;
        if (status == COMMS_OK)
            commsAckMsg(sock, msg);
        commsRecvFree(&msg);
        if (status == COMMS_BROKEN || status == COMMS_BAD_FRAME)
            break;
    }
    commsShutdownSocket(&sock);
    commsDecrementConnections(commsGetThreadID());
    return nullptr;
}

// ---- the raw baseline ------------------------------------------------------

bool readFully(int fd, char *buf, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, buf, n, 0);
        if (r <= 0)
            return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFully(int fd, const char *buf, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

void noDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Serves one connection: a 4-byte size, then pings of that size, each
// answered with 33 bytes.
void rawServer(int listen_fd)
{
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return;
    noDelay(fd);
    uint32_t size = 0;
    if (readFully(fd, reinterpret_cast<char *>(&size), sizeof(size))) {
        std::vector<char> buf(size);
        const char reply[33] = {};
        while (readFully(fd, buf.data(), size) && writeFully(fd, reply, sizeof(reply))) {
        }
    }
    close(fd);
}

// A raw connection to its own one-connection server thread.
class RawLink {
public:
    explicit RawLink(size_t size) : size_(size), ping_(size, 'p')
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listen_fd_, 1);
        socklen_t len = sizeof(a);
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        server_ = std::thread(rawServer, listen_fd_);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        noDelay(fd_);
        const uint32_t s = uint32_t(size);
        ok_ = ok_ && writeFully(fd_, reinterpret_cast<const char *>(&s), sizeof(s));
    }
    ~RawLink()
    {
        close(fd_);
        server_.join();
        close(listen_fd_);
    }
    bool pingPong()
    {
        char reply[33];
        return ok_ && writeFully(fd_, ping_.data(), size_) && readFully(fd_, reply, sizeof(reply));
    }

private:
    size_t size_;
    std::vector<char> ping_;
    int listen_fd_ = -1;
    int fd_ = -1;
    bool ok_ = false;
    std::thread server_;
};

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 1.5;
    const size_t sizes[] = {200, 4096, 20480};

    serverThreadConfig config{};
    config.sConf = socketConfig{htonl(INADDR_LOOPBACK), 0, 8, 10, 256, 4, 0};
    config.acceptThreadFunction = receiveAndAck;
    config.signal_flag = &g_stop;
    std::thread listener([&] { commsServerThread(&config); });
    while (__atomic_load_n(&config.listen_port, __ATOMIC_ACQUIRE) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (config.listen_port < 0) {
        fprintf(stderr, "comms_bench: listener failed\n");
        return 1;
    }

    socketConfig client_conf{htonl(INADDR_LOOPBACK), uint16_t(config.listen_port), 1, 10, 256, 1, 0};
    bSocket *client = nullptr;
    if (commsOpenClientSocket(&client_conf, &client) != 0) {
        fprintf(stderr, "comms_bench: cannot connect\n");
        return 1;
    }

    printf("comms_bench: %.1f s per path and size; raw = TCP ping-pong of n bytes and a 33-byte reply\n", seconds);
    printf("%8s %12s %12s %7s %10s %10s %10s %10s\n", "bytes", "comms/s", "raw/s", "ratio", "comms p50", "raw p50",
           "comms p99", "raw p99");
    // Both paths run in alternating short slices, so a change in the
    // machine's load affects both alike.
    const int slices = 10;
    int status = 0;
    for (size_t size : sizes) {
        std::vector<char> data(size, 'd');
        RawLink raw_link(size);
        auto comms_once = [&] { return commsSendMsg(client, data.data(), int(size)) == 0; };
        auto raw_once = [&] { return raw_link.pingPong(); };
        Samples warm, comms_samples, raw_samples;
        slice(0.1, warm, comms_once);
        slice(0.1, warm, raw_once);
        for (int i = 0; i < slices; ++i) {
            slice(seconds / slices, comms_samples, comms_once);
            slice(seconds / slices, raw_samples, raw_once);
        }
        if (warm.failed || comms_samples.failed || raw_samples.failed) {
            fprintf(stderr, "comms_bench: a measurement failed at %zu bytes\n", size);
            status = 1;
            continue;
        }
        const Result comms = summarise(comms_samples.latencies_us, comms_samples.seconds);
        const Result raw = summarise(raw_samples.latencies_us, raw_samples.seconds);
        printf("%8zu %12.0f %12.0f %7.2f %8.1fus %8.1fus %8.1fus %8.1fus\n", size, comms.per_second, raw.per_second,
               comms.per_second / raw.per_second, comms.p50_us, raw.p50_us, comms.p99_us, raw.p99_us);
    }

    commsShutdownSocket(&client);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    listener.join();
    return status;
}
