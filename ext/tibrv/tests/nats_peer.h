// Test peer for the bus: a nats-server child behind a loopback port the test
// holds (see LoopbackRelay.h), a subscriber speaking the NATS text protocol
// over a plain socket, and a reader of libtibrv's wire form written from its
// documentation.
#ifndef TIBRV_TEST_NATS_PEER_H
#define TIBRV_TEST_NATS_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "LoopbackPorts.h"
#include "LoopbackRelay.h"
#include "TempTree.h"
#include "TestFiles.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef NATS_SERVER_PROGRAM
#error "NATS_SERVER_PROGRAM must name the nats-server program"
#endif

namespace nats_peer {

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}


class NatsServer {
public:
    // A server behind a port held for this object's whole life: stopped and
    // started again it is found at the same port, and no other process can
    // take that port while it is away (clients then find their connections
    // closed, as when the server ends).
    NatsServer() : relay_(std::make_unique<testsupport::LoopbackRelay>()), port_(relay_->Port()) {}
    // A server listening on `port` itself (free a moment ago: another
    // process may take it first), for benchmarks that measure the bus alone.
    explicit NatsServer(int port) : port_(port) {}
    ~NatsServer() { stop(); }
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    // Starts the server and waits (bounded) until it accepts connections.
    bool start()
    {
        if (relay_ == nullptr) {
            process_.Start({NATS_SERVER_PROGRAM, "-a", "127.0.0.1", "-p", std::to_string(port_)});
            if (testsupport::WaitUntilAccepting(process_, port_))
                return true;
            stop();
            return false;
        }
        // The server picks its own port and writes it to a ports file.
        const std::string ports = files_.path() + "/ports";
        std::filesystem::remove_all(ports);
        std::filesystem::create_directories(ports);
        process_.Start({NATS_SERVER_PROGRAM, "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", ports},
                       {.output = files_.path() + "/nats-server.log"});
        int own = 0;
        testsupport::WaitFor(
            [&] {
                own = reported_port(ports);
                return own > 0 || !process_.Running();
            },
            std::chrono::seconds(60));
        if (own > 0 && testsupport::WaitUntilAccepting(process_, own)) {
            relay_->SetTarget(own);
            return true;
        }
        stop();
        return false;
    }

    // Stops the server (SIGTERM, then SIGKILL after 5 s) and reaps it; the
    // connections through the held port are closed first.
    void stop()
    {
        if (relay_ != nullptr)
            relay_->SetTarget(0);
        process_.Stop();
    }

    int port() const { return port_; }
    std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    // The client port in the server's ports file ({"nats":["nats://127.0.0.1:N"],...});
    // 0 until the file is there whole.
    static int reported_port(const std::string &dir)
    {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
            const std::string text = testsupport::ReadFile(entry.path().string());
            const std::string prefix = "\"nats://127.0.0.1:";
            const size_t at = text.find(prefix);
            if (at == std::string::npos)
                continue;
            const size_t digits = at + prefix.size();
            const size_t end = text.find('"', digits);
            if (end == std::string::npos || end == digits)
                continue;
            return std::stoi(text.substr(digits, end - digits));
        }
        return 0;
    }

    std::unique_ptr<testsupport::LoopbackRelay> relay_;
    int port_;
    testsupport::TempDir files_{"nats-peer"};
    testsupport::ChildProcess process_;
};

struct BusMessage {
    std::string subject;
    std::vector<uint8_t> payload;
};

// Subscribes to one subject pattern over the text protocol.
class Subscriber {
public:
    ~Subscriber()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // Connects, subscribes and waits for the server's PONG, so the
    // subscription is in place before anything is published.
    bool subscribe(int port, const std::string &pattern)
    {
        fd_ = connect_loopback(port);
        if (fd_ < 0)
            return false;
        std::string line;
        if (!read_line(line, 5000) || line.compare(0, 5, "INFO ") != 0)
            return false;
        std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + pattern +
                            " 1\r\nPING\r\n";
        if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
            return false;
        while (read_line(line, 5000)) {
            if (line == "PONG")
                return true;
        }
        return false;
    }

    // The next message within timeout_ms; answers the server's PINGs.
    bool next(BusMessage &out, int timeout_ms = 5000)
    {
        std::string line;
        while (read_line(line, timeout_ms)) {
            if (line == "PING") {
                send(fd_, "PONG\r\n", 6, MSG_NOSIGNAL);
                continue;
            }
            if (line.compare(0, 4, "MSG ") != 0)
                continue;
            return read_message(line, out, timeout_ms);
        }
        return false;
    }

    // Every message still on its way: sends PING and collects the messages
    // that come before the server's PONG. Whatever the server had taken
    // from any publisher before this call is among them (or came earlier).
    bool drain(std::vector<BusMessage> &out, int timeout_ms = 5000)
    {
        if (send(fd_, "PING\r\n", 6, MSG_NOSIGNAL) != 6)
            return false;
        std::string line;
        while (read_line(line, timeout_ms)) {
            if (line == "PONG")
                return true;
            if (line == "PING") {
                send(fd_, "PONG\r\n", 6, MSG_NOSIGNAL);
                continue;
            }
            if (line.compare(0, 4, "MSG ") != 0)
                continue;
            BusMessage message;
            if (!read_message(line, message, timeout_ms))
                return false;
            out.push_back(std::move(message));
        }
        return false;
    }

private:
    // The payload of one "MSG <subject> <sid> [reply-to] <#bytes>" line.
    bool read_message(const std::string &line, BusMessage &out, int timeout_ms)
    {
        std::vector<std::string> parts;
        size_t start = 4;
        while (start < line.size()) {
            size_t space = line.find(' ', start);
            if (space == std::string::npos)
                space = line.size();
            if (space > start)
                parts.push_back(line.substr(start, space - start));
            start = space + 1;
        }
        if (parts.size() < 3)
            return false;
        size_t size = std::stoul(parts.back());
        if (!read_exact(size + 2, timeout_ms))
            return false;
        out.subject = parts[0];
        out.payload.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
        buffer_.erase(0, size + 2);
        return true;
    }
    bool fill(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    bool read_line(std::string &line, int timeout_ms)
    {
        size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos)
            if (!fill(timeout_ms))
                return false;
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }
    bool read_exact(size_t size, int timeout_ms)
    {
        while (buffer_.size() < size)
            if (!fill(timeout_ms))
                return false;
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

struct Field {
    std::string name;
    uint16_t id = 0;
    uint8_t type = 0; // 1 string, 2 int32, 3 float32
    std::string text;
    int32_t i32 = 0;
    float f32 = 0;
};

// Reads the wire form: "TRV1", uint16 count, then name/id/type/value per
// field, big-endian. False for anything malformed or left over.
inline bool decode(const std::vector<uint8_t> &in, std::vector<Field> &fields)
{
    size_t pos = 0;
    auto need = [&](size_t n) { return in.size() - pos >= n; };
    auto u16 = [&]() { uint16_t v = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]); pos += 2; return v; };
    auto u32 = [&]() {
        uint32_t v = static_cast<uint32_t>(in[pos]) << 24 | static_cast<uint32_t>(in[pos + 1]) << 16 |
                     static_cast<uint32_t>(in[pos + 2]) << 8 | in[pos + 3];
        pos += 4;
        return v;
    };
    if (!need(6) || std::memcmp(in.data(), "TRV1", 4) != 0)
        return false;
    pos = 4;
    uint16_t count = u16();
    fields.clear();
    for (uint16_t i = 0; i < count; ++i) {
        Field f;
        if (!need(2))
            return false;
        uint16_t name_len = u16();
        if (!need(name_len + 3u))
            return false;
        f.name.assign(reinterpret_cast<const char *>(&in[pos]), name_len);
        pos += name_len;
        f.id = u16();
        f.type = in[pos++];
        if (!need(4))
            return false;
        uint32_t v = u32();
        if (f.type == 1) {
            if (!need(v))
                return false;
            f.text.assign(reinterpret_cast<const char *>(in.data() + pos), v);
            pos += v;
        } else if (f.type == 2) {
            f.i32 = static_cast<int32_t>(v);
        } else if (f.type == 3) {
            std::memcpy(&f.f32, &v, 4);
        } else {
            return false;
        }
        fields.push_back(f);
    }
    return pos == in.size();
}

} // namespace nats_peer
#endif
