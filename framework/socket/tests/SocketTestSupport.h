// Shared pieces of the socket tests: a private install directory and core
// library per test program with the log captured in a file, loopback peers
// that serve one connection each on their own thread, and forked children
// for cases that change process-wide state.
#ifndef LUMO_SOCKET_TEST_SUPPORT_H
#define LUMO_SOCKET_TEST_SUPPORT_H

#include "CapturedLog.h"
#include "LumoSocket.h"
#include "LumoZep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sockettest {

namespace fs = std::filesystem;

// TARNHOME, the core library, the AddRoute property, the route lock and a
// log file at debug level, once per test program.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        core_ = std::make_unique<testsupport::CapturedLog>("sockettest", "socket tests");
        ASSERT_TRUE(core_->ok());
        owner_ = getpid();
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("AddRoute", LumoZepTYPE_INT), LumoZepOK);
        ASSERT_EQ(socketSupportInit(), 0);
    }
    void TearDown() override
    {
        if (getpid() != owner_)
            return;
        socketSupportTerm();
        core_.reset();
    }
    static CoreEnvironment *instance;
    const std::string &home() const { return core_->Home(); }
    std::string logText() const { return core_->All(); }
    const testsupport::CapturedLog &log() const { return *core_; }

private:
    std::unique_ptr<testsupport::CapturedLog> core_;
    pid_t owner_ = 0;
};

inline CoreEnvironment *CoreEnvironment::instance =
    static_cast<CoreEnvironment *>(::testing::AddGlobalTestEnvironment(new CoreEnvironment));

inline std::string logText() { return CoreEnvironment::instance->logText(); }

// The log written since this window was made (for checks that a line is
// absent, since the log file is shared by every case of the program).
struct LogWindow : testsupport::LogWindow {
    LogWindow() : testsupport::LogWindow(CoreEnvironment::instance->log()) {}
};

// Sets the two properties the library reads.
inline void setAddressProperties(int addRoute, const char *ipAddress)
{
    ASSERT_EQ(LumoZepPropSetValue("AddRoute", addRoute), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("IpAddress", ipAddress), LumoZepOK);
}

// Writes all of data; false when the peer went away.
inline bool sendAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads until the peer closes or `limit` passes; what arrived.
inline std::string receiveAll(int fd, std::chrono::seconds limit = std::chrono::seconds(20))
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        got.append(chunk, size_t(n));
    }
    return got;
}

// A listener on a loopback address and an ephemeral port. serve() accepts
// one connection on a thread (waiting at most 10 s) and hands it to the
// body; the connection is closed when the body returns.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char *address = "127.0.0.1", int backlog = 8)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, backlog) != 0) {
            ADD_FAILURE() << "cannot listen on " << address << ": " << strerror(errno);
            return;
        }
        socklen_t length = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackPeer()
    {
        join();
        close(fd_);
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return port_; }
    int listenFd() const { return fd_; }

    void serve(std::function<void(int)> body)
    {
        join();
        thread_ = std::thread([this, body] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return;
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                return;
            body(conn);
            close(conn);
        });
    }
    // Serves `data` then closes.
    void sendAndClose(const std::string &data)
    {
        serve([data](int fd) { sendAll(fd, data); });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Local address of a connected descriptor, as text.
inline std::string localAddressOf(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// Cases that change process-wide state (namespaces, descriptor 0) run in a
// fresh copy of the test program started for that one case: a plain fork of
// a threaded program may copy a lock that another thread held.
constexpr const char *kChildVariable = "LUMO_SOCKET_TEST_CHILD";
constexpr const char *kSkipFileVariable = "LUMO_SOCKET_TEST_SKIP_FILE";

// In the fresh copy: tells the starting program to skip the case.
inline void skipThisCase(const std::string &why)
{
    if (const char *path = getenv(kSkipFileVariable)) {
        std::ofstream out(path);
        out << why;
    }
}

// Runs body in a fresh copy of this program restricted to the current case,
// bounded by `limit`. The copy's failures fail the case; a copy that called
// skipThisCase skips it with skipReason.
inline void runInChild(const std::function<void()> &body, const char *skipReason,
                       std::chrono::seconds limit = std::chrono::seconds(60))
{
    if (getenv(kChildVariable) != nullptr) {
        body();
        return;
    }
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string skipFile = CoreEnvironment::instance->home() + "/skip-" + info->name();
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.push_back(std::string(kChildVariable) + "=1");
    environment.push_back(std::string(kSkipFileVariable) + "=" + skipFile);
    std::vector<char *> envp;
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filterArg = filter;
    char *argv[] = {program.data(), filterArg.data(), nullptr};

    fflush(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the case's own process did not finish in time";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the case's own process ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in its own process (see its output above)";
    std::error_code missing;
    if (fs::exists(skipFile, missing)) {
        std::ifstream in(skipFile);
        std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(skipFile, missing);
        GTEST_SKIP() << skipReason << " (" << why << ")";
    }
}

} // namespace sockettest

#endif
