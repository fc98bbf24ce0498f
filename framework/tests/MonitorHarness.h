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

#include "ChildProcess.h"
#include "EventReceiver.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace harness {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::ExitedWith;
using testsupport::ReadFile;
using testsupport::WaitFor;
using testsupport::WriteFile;

// A fresh install directory with the folders a monitor uses; removed after.
class Home : public testsupport::InstallTree {
public:
    Home() : InstallTree("lumo_monitor", {"vdx/profiles/active"}) {}

    std::string Profile(const std::string &name) const { return Path("vdx/profiles/active/" + name + ".xml"); }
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
        try {
            process_.Start(argv, {.output = home.Path("monitor.out"),
                                  .truncateOutput = true,
                                  .env = {"TARNHOME=" + home.Root()}});
        } catch (const testsupport::SupportError &e) {
            ADD_FAILURE() << e.what();
        }
    }
    ~Monitor() { process_.Kill(); }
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
    std::vector<std::string> Results() const { return testsupport::FileLines(ResultsPath()); }
    // Number of result lines that begin with `prefix`.
    size_t ResultCount(const std::string &prefix) const
    {
        size_t n = 0;
        for (const std::string &line : Results())
            if (line.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    void Signal(int sig) { process_.Signal(sig); }

    // Waits at most `timeout` for the exit; a monitor still running then is
    // killed (and the test fails). Returns the wait status.
    int WaitExit(std::chrono::milliseconds timeout = 30s)
    {
        if (!process_.WaitExit(timeout)) {
            ADD_FAILURE() << "monitor did not exit in time";
            process_.Kill();
        }
        return process_.WaitStatus();
    }

    bool Running() { return process_.Running(); }

private:
    const Home &home_;
    testsupport::ChildProcess process_;
};

// Runs body in a forked child (process-wide state stays there) with
// TARNHOME set to `home`; the child exits 0 when no expectation failed.
// Returns true when it did, within `timeout`.
inline bool RunInChild(const std::string &home, const std::function<void()> &body,
                       std::chrono::milliseconds timeout = 60s)
{
    return ExitedWith(testsupport::RunInChild(body, timeout, home), 0);
}

} // namespace harness

#endif
