/*
 * Test support for running the test monitor (pqa_m_test) as a child process:
 * an install directory of its own, a bridge stand-in that receives the
 * monitor's events over the real protocol, and bounded waits.
 */
#ifndef LUMO_FRAMEWORK_TESTS_MONITOR_HARNESS_H
#define LUMO_FRAMEWORK_TESTS_MONITOR_HARNESS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventReceiver.h"

namespace harness {

using namespace std::chrono_literals;

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> Lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Polls `done` every 20 ms for at most `timeout`.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A fresh install directory with the folders a monitor uses; removed after.
class Home {
public:
    Home()
    {
        char pattern[] = "/tmp/lumo_monitor_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        for (const char *dir : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/profiles/active"})
            std::filesystem::create_directories(root_ + "/" + dir);
    }
    ~Home() { std::filesystem::remove_all(root_); }
    Home(const Home &) = delete;
    Home &operator=(const Home &) = delete;

    const std::string &Root() const { return root_; }
    std::string Path(const std::string &name) const { return root_ + "/" + name; }
    std::string Profile(const std::string &name) const
    {
        return root_ + "/vdx/profiles/active/" + name + ".xml";
    }

private:
    std::string root_;
};

// One test element of the test monitor's profile format.
struct TestSpec {
    TestSpec(std::string h, std::string i = "1", std::string m = "ok", std::string a = "")
        : host(std::move(h)), interval(std::move(i)), mode(std::move(m)), argument(std::move(a))
    {
    }
    std::string host;
    std::string interval;
    std::string mode;
    std::string argument;
};

inline std::string ProfileXml(const std::vector<TestSpec> &tests)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<profile>\n <contact><username>tester</username></contact>\n <test>\n";
    for (const TestSpec &t : tests)
        xml += "  <testelement>\n   <testfields><host>" + t.host + "</host><interval>" + t.interval +
               "</interval><mode>" + t.mode + "</mode><arg>" + t.argument +
               "</arg></testfields>\n  </testelement>\n";
    return xml + " </test>\n</profile>\n";
}

// A bridge stand-in on 127.0.0.1 (ephemeral port) that stores and
// acknowledges each event, as the bridge does.
class Receiver {
public:
    Receiver()
    {
        if (!receiver_.Start())
            ADD_FAILURE() << "receiver did not start";
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    int Port() const { return receiver_.Port(); }
    lumo::test::EventReceiver &Events() { return receiver_; }

    // Status events whose summary is `summary`.
    std::vector<lumo::test::ReceivedEvent> Watches(const std::string &summary)
    {
        std::vector<lumo::test::ReceivedEvent> out;
        for (const auto &e : receiver_.EventsOfType("watch"))
            if (e.Get("summary") == summary)
                out.push_back(e);
        return out;
    }

    bool WaitForWatch(const std::string &summary, std::chrono::milliseconds timeout = 20s)
    {
        return WaitFor([&] { return !Watches(summary).empty(); }, timeout);
    }

private:
    lumo::test::EventReceiver receiver_;
};

// The test monitor as a child process: log in {home}/log/vdx/test.log at
// Debug level, polls noted in {home}/results.
class Monitor {
public:
    Monitor(const Home &home, std::vector<std::string> args) : home_(home)
    {
        std::vector<std::string> argv = {LUMO_TEST_MONITOR, "-messagelevel", "debug", "-minpoll", "1",
                                         "-testresultfile", ResultsPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TARNHOME", home.Root().c_str(), 1);
            int out = open(home.Path("monitor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> raw;
            for (std::string &a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        if (pid_ < 0)
            ADD_FAILURE() << "fork failed";
    }
    ~Monitor()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    std::string LogPath() const { return home_.Path("log/vdx/test.log"); }
    std::string ResultsPath() const { return home_.Path("results"); }
    std::string Log() const { return ReadFile(LogPath()); }
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }
    bool WaitForLog(const std::string &text, std::chrono::milliseconds timeout = 20s) const
    {
        return WaitFor([&] { return LogHas(text); }, timeout);
    }
    std::vector<std::string> Results() const { return Lines(ResultsPath()); }
    // Number of result lines that begin with `prefix`.
    size_t ResultCount(const std::string &prefix) const
    {
        size_t n = 0;
        for (const std::string &line : Results())
            if (line.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    void Signal(int sig) const { kill(pid_, sig); }

    // Waits at most `timeout` for the exit; a monitor still running then is
    // killed (and the test fails). Returns the wait status.
    int WaitExit(std::chrono::milliseconds timeout = 30s)
    {
        if (exited_)
            return status_;
        int status = 0;
        const bool done = WaitFor(
            [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!done) {
            ADD_FAILURE() << "monitor did not exit in time";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        exited_ = true;
        status_ = status;
        return status;
    }

    bool Running()
    {
        int status = 0;
        if (exited_)
            return false;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }

private:
    const Home &home_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

inline bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Runs body in a forked child (process-wide state stays there) with
// TARNHOME set to `home`; the child exits 0 when no expectation failed.
// Returns true when it did, within `timeout`.
inline bool RunInChild(const std::string &home, const std::function<void()> &body,
                       std::chrono::milliseconds timeout = 60s)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        setenv("TARNHOME", home.c_str(), 1);
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return ExitedWith(status, 0);
}

} // namespace harness

#endif
