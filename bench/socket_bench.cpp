// Socket library: bytes per second read line by line through TCPsocketRead
// from a loopback peer, beside a plain read() loop on the same kind of
// connection from the same peer, in the same run. Each round sends the same
// payload of text lines through both, one right after the other (the order
// alternating); the rows give the medians of the rounds and their spread.
//
// Usage: socket_bench [megabytes per round, default 64] [rounds, default 5]
#include "LoopbackPorts.h"
#include "LumoSocket.h"
#include "LumoZep.h"
#include "paired_rounds.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Lines of 20 to 200 bytes, like the header and body lines of web pages.
std::string makePayload(size_t bytes)
{
    std::string payload;
    payload.reserve(bytes + 256);
    for (unsigned i = 0; payload.size() < bytes; ++i) {
        payload.append(18 + (i * 37) % 180, char('a' + i % 26));
        payload += "\r\n";
    }
    return payload;
}

// Serves the payload to every connection, one after another, until stopped.
class Peer {
public:
    explicit Peer(const std::string &payload) : payload_(payload)
    {
        fd_ = testsupport::ListenLoopback(4, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0)
                continue;
            size_t done = 0;
            while (done < payload_.size()) {
                const ssize_t n = send(conn, payload_.data() + done, payload_.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            close(conn);
        }
    }

    const std::string &payload_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Bytes through the library, and the seconds they took; 0 bytes on failure.
std::pair<size_t, double> readThroughLibrary(int port)
{
    TCPsocket sock{};
    const auto start = Clock::now();
    if (TCPsocketOpenPlain(&sock, "127.0.0.1", port, 10.0, nullptr, nullptr) != 0)
        return {0, 0};
    char line[4096];
    size_t total = 0;
    int r;
    while ((r = TCPsocketRead(&sock, line, sizeof(line))) > 0)
        total += size_t(r);
    TCPsocketClose(&sock);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {r == 0 ? total : 0, seconds};
}

// The same through a plain blocking socket and read() of 64 KB per call, as
// the library reads from its socket.
std::pair<size_t, double> readPlain(int port)
{
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return {0, 0};
    }
    static char buffer[64 * 1024];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        total += size_t(n);
    close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {n == 0 ? total : 0, seconds};
}

} // namespace

int main(int argc, char **argv)
{
    const size_t megabytes = argc > 1 ? size_t(atol(argv[1])) : 64;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;

    // The library reads its properties from the core library's table.
    char home[] = "/tmp/lumo-socket-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("TARNHOME", home, 1);
    if (LumoZepInitialise("socketbench", "socket bench") != LumoZepOK || LumoZepMonitorInitialise() != LumoZepOK ||
        LumoZepPropCreate("AddRoute", LumoZepTYPE_INT) != LumoZepOK) {
        fprintf(stderr, "core library start-up failed\n");
        return 1;
    }
    LumoZepMsgSetStream(stderr);
    LumoZepMsgSetLevel(LumoZepMSG_WARNING);

    const std::string payload = makePayload(megabytes << 20);
    Peer peer(payload);
    // Each round is a pair, the order alternating; a short transfer fails
    // the run and gives no figure.
    benchpairs::Pairs pairs;
    bool failed = false;
    for (int i = 0; i < rounds && !failed; ++i) {
        std::pair<size_t, double> plain, library;
        if (i % 2 == 0) {
            library = readThroughLibrary(peer.port());
            plain = readPlain(peer.port());
        } else {
            plain = readPlain(peer.port());
            library = readThroughLibrary(peer.port());
        }
        failed = plain.first != payload.size() || library.first != payload.size();
        pairs.Add(double(library.first) / library.second / 1e6, double(plain.first) / plain.second / 1e6);
    }
    LumoZepShutdown();
    std::filesystem::remove_all(home);
    if (failed) {
        fprintf(stderr, "a transfer came back short\n");
        return 1;
    }
    const std::string library = benchpairs::Text(pairs.Measured(), "%.1f");
    const std::string plain = benchpairs::Text(pairs.Baseline(), "%.1f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    printf("socket read, %zu MB of text lines per round, %d rounds of one pair (order alternating), median (min-max)\n",
           megabytes, rounds);
    printf("  TCPsocketRead (line by line):  %s MB/s\n", library.c_str());
    printf("  plain read() loop, 64 KB/call: %s MB/s\n", plain.c_str());
    printf("  ratio library / plain:         %s\n", ratio.c_str());
    printf("ROW socket read, line by line (MB/s) | %s MB/s | %s MB/s | plain read() of 64 KB per call from the same "
           "peer | %s\n",
           library.c_str(), plain.c_str(), ratio.c_str());
    return 0;
}
