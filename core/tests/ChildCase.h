/*
 * Test support for process-wide state: each case runs in a forked child with
 * its own install directory, and every wait is bounded.
 */
#ifndef LUMO_CORE_TESTS_CHILD_CASE_H
#define LUMO_CORE_TESTS_CHILD_CASE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace childcase {

// Waits for the child at most `timeout`; a child still running then is killed
// and reported as killed by SIGKILL.
inline int WaitBounded(pid_t pid, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not finish in time";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs body in a child; the child exits 0 when no expectation failed there,
// 1 otherwise. Returns the wait status.
inline int RunInChild(const std::function<void()> &body, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return WaitBounded(pid, timeout);
}

inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

#define EXPECT_CHILD_PASSES(...)                                                       \
    do {                                                                                \
        int child_status_ = ::childcase::RunInChild(__VA_ARGS__);                              \
        EXPECT_TRUE(::childcase::ExitedWith(child_status_, 0)) << "child status " << child_status_; \
    } while (0)

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Polls `done` every few milliseconds for at most `timeout`.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::seconds timeout = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends standard error (fd 2) of the calling process to `path`.
inline void RedirectStderr(const std::string &path)
{
    fflush(stderr);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
}

// A fixture with a fresh install directory (TARNHOME) per test, removed after.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lumo_core_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("TARNHOME", home_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::string Path(const std::string &name) const { return home_ + "/" + name; }

    std::string home_;
};

} // namespace childcase

#endif
