/*
 * Hands out, holds and probes ports of 127.0.0.1. FreePort(), ClosedPort and ReservedPort share
 * BindLoopback(), which lets the kernel choose the port; they differ in how long the socket stays
 * bound and whether it allows address reuse. WaitUntilAccepting() first connects to the port, then
 * finds the listening sockets' inodes in /proc and looks for one among the descriptors of the
 * child's process group, so a foreign listener does not count.
 */
#include "LoopbackPorts.h"

#include "TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

// A TCP socket bound to 127.0.0.1 at an ephemeral port (in *port), with
// SO_REUSEADDR when `shared`.
int BindLoopback(int *port, bool shared = false)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // sin_port stays 0, which makes bind choose a free port; getsockname then reads it back into
    // `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    // SO_REUSEADDR has to be set before bind to count for it.
    if (fd < 0 || (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw SupportError("cannot find a free port");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

int FreePort()
{
    int port = 0;
    close(BindLoopback(&port));
    return port;
}

// BindLoopback() throws rather than return -1, so a constructed object holds an open socket for
// the destructor to close.
ClosedPort::ClosedPort() { fd_ = BindLoopback(&port_); }

ClosedPort::~ClosedPort() { close(fd_); }

ReservedPort::ReservedPort() { fd_ = BindLoopback(&port_, true); }

ReservedPort::~ReservedPort() { close(fd_); }

int ListenLoopback(int backlog, int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw SupportError("cannot listen on 127.0.0.1");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Accepting(int port)
{
    // The probe is a real connection: the listener gets one that is closed at once.
    const int fd = ConnectLoopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port (or on any address).
std::set<std::string> ListeningSockets(int port)
{
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char wanted[2][32];
    std::snprintf(wanted[0], sizeof wanted[0], "0100007F:%04X", unsigned(port));
    std::snprintf(wanted[1], sizeof wanted[1], "00000000:%04X", unsigned(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN.
        if (state == "0A" && (local == wanted[0] || local == wanted[1]))
            inodes.insert(inode);
    }
    return inodes;
}

// Whether a process of group `group` holds one of `inodes`.
bool GroupHolds(pid_t group, const std::set<std::string> &inodes)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (std::to_string(group) != pid && getpgid(pid_t(std::stol(pid))) != group)
            continue;
        // A process may end during the scan or keep its descriptors private; a directory that
        // cannot be opened then counts as empty.
        std::error_code fdError;
        for (const auto &fd : fs::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(fd.path(), linkError).string();
            // A link reads like "socket:[12345]", 14 characters: substr(8, 5) leaves "12345", the
            // form the inode has in the table.
            if (target.rfind("socket:[", 0) == 0 &&
                inodes.count(target.substr(8, target.size() - 9)) != 0)
                return true;
        }
    }
    return false;
}

} // namespace

bool WaitUntilAccepting(ChildProcess &process, int port, std::chrono::milliseconds limit)
{
    bool ours = false;
    WaitFor(
        [&] {
            // A child that has ended stops the wait early, with `ours` still false.
            if (!process.Running())
                return true;
            // The scan of /proc runs just when something accepts. Pid() is also the group id,
            // since Start() makes the child its group's leader.
            ours = Accepting(port) && GroupHolds(process.Pid(), ListeningSockets(port));
            return ours;
        },
        limit, 20ms);
    // The child may have ended since the last check.
    return ours && process.Running();
}

} // namespace testsupport
