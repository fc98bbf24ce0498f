// Raw loopback sockets for playing a misbehaving peer, and a log capture.
#ifndef COMMS_TEST_UTIL_H
#define COMMS_TEST_UTIL_H

#include "CapturedLog.h"
#include "TestFiles.h"
#include "LumoComms.h"
#include "LumoZepMsg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace commstest {

inline uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Blocking raw TCP connection to 127.0.0.1:port; -1 on failure.
inline int rawConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = loopback();
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// A raw listening socket on 127.0.0.1 with an ephemeral port.
inline int rawListen(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 8);
    socklen_t size = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

inline void sendRaw(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

// Reads up to n bytes, waiting at most ms for each piece. Stops early at EOF
// (*eof set) or when a wait runs out.
inline std::string readRaw(int fd, size_t n, int ms, bool *eof = nullptr)
{
    std::string out;
    if (eof)
        *eof = false;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        char buf[4096];
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) {
            if (eof)
                *eof = true;
            break;
        }
        out.append(buf, size_t(r));
    }
    return out;
}

// Reads up to and including a NUL (the peer's instance id).
inline std::string readId(int fd, int ms)
{
    std::string id;
    while (id.size() < 64) {
        std::string b = readRaw(fd, 1, ms);
        if (b.empty())
            break;
        id += b;
        if (b[0] == '\0')
            break;
    }
    return id;
}

// True when the peer closed fd within ms (any pending bytes are read away).
inline bool closedWithin(int fd, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0)
            return true;
    }
    return false;
}

// The bytes a frame of `data` must have on the wire.
inline std::string frameBytes(const std::string &data)
{
    char *sum = commsGetChecksum(data.data(), data.size());
    char length[13];
    snprintf(length, sizeof(length), "%012zu", data.size());
    std::string f = std::string("BESTART:") + length + std::string(1, '\0') + sum + std::string(1, '\0') + data;
    free(sum);
    return f;
}

// The acknowledgement a receiver sends for `data`.
inline std::string ackBytes(const std::string &data)
{
    char *sum = commsGetChecksum(data.data(), data.size());
    std::string source = std::string(sum, 32) + "OK" + std::string(1, '\0');
    free(sum);
    char *ack = commsGetChecksum(source.data(), source.size());
    std::string a(ack, 33);
    free(ack);
    return a;
}

// Captures the message log into a temporary file for the test's lifetime.
using LogCapture = testsupport::MessageLogFile;

} // namespace commstest

#endif
