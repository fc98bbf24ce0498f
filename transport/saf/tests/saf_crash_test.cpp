// Crash and restart with real processes: the helper program runs the queue,
// the test kills it with SIGKILL and starts it again.
#include <chrono>
#include <poll.h>

#include "saf_test_util.h"

using namespace saftest;

namespace {

// One run of the helper program with its standard output on a pipe.
class HelperRun {
public:
    explicit HelperRun(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(SAF_CRASH_HELPER));
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(SAF_CRASH_HELPER, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~HelperRun()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    // Reads output lines until `stopLine` (not included) or the end of the
    // output, for at most 60 seconds.
    std::vector<std::string> readLines(const std::string &stopLine = "")
    {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!stopLine.empty() && line == stopLine)
                    return lines;
                lines.push_back(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0)
                return lines;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                return lines;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return lines;
            buffer_.append(buf, size_t(n));
        }
    }

    // Exit status, or 128 + signal.
    int wait()
    {
        int status = 0;
        reaped_ = true;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int killHard()
    {
        kill(pid_, SIGKILL);
        return wait();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::vector<std::string> gotLines(int from, int to, int again = 0)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back("got 0 " + itemText(i) + " again=" + std::to_string(again));
    return out;
}

// "got" lines of one reader, for items from..to.
std::vector<std::string> readerGot(int reader, int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back("got " + std::to_string(reader) + " " + itemText(i) + " again=0");
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Crash : public ::testing::Test {
protected:
    // Starts the helper with recovery, a reader, and the given steps; returns
    // the items printed and the exit status.
    std::vector<std::string> runToEnd(const std::vector<std::string> &steps, int &status)
    {
        std::vector<std::string> args = {file_, "start", "reg"};
        args.insert(args.end(), steps.begin(), steps.end());
        HelperRun run(args);
        std::vector<std::string> lines = run.readLines();
        status = run.wait();
        return lines;
    }
    // Runs the steps, waits until the helper holds, and kills it with SIGKILL.
    std::vector<std::string> runAndKill(const std::vector<std::string> &steps)
    {
        std::vector<std::string> args = {file_, "start", "reg"};
        args.insert(args.end(), steps.begin(), steps.end());
        args.push_back("hold");
        HelperRun run(args);
        std::vector<std::string> lines = run.readLines("ready");
        EXPECT_EQ(run.killHard(), 128 + SIGKILL);
        return lines;
    }

    TempDir dir_;
    std::string file_ = dir_.file("monitor.q");
};

TEST_F(Crash, KilledReaderGetsItsUnacknowledgedItemsExactlyOnceAfterRestart)
{
    // 100 items; 40 acknowledged; the 41st taken but not acknowledged; killed.
    EXPECT_EQ(runAndKill({"add:1-100", "ack:40", "take"}), gotLines(1, 41));

    int status = -1;
    EXPECT_EQ(runToEnd({"drain", "stop"}, status), gotLines(41, 100));
    EXPECT_EQ(status, 0);

    // All acknowledged: nothing comes back.
    EXPECT_EQ(runToEnd({"drain", "stop"}, status), std::vector<std::string>{});
    EXPECT_EQ(status, 0);
}

TEST_F(Crash, SecondCrashAfterRecoveryDeliversNothingTwice)
{
    runAndKill({"add:1-100", "ack:40"});
    // The recovered run is killed too, after acknowledging ten more items and
    // adding new ones: neither the old bytes nor the copy may bring back what
    // was acknowledged.
    EXPECT_EQ(runAndKill({"ack:10", "add:101-110", "take"}), gotLines(41, 51));

    int status = -1;
    EXPECT_EQ(runToEnd({"drain", "stop"}, status), gotLines(51, 110));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(runToEnd({"drain", "stop"}, status), std::vector<std::string>{});
}

// The readers registered after a crash need not be those of the run that
// crashed (the bridge's modules may have changed): every item that some reader
// still owed reaches every reader of the next run, also across a second crash,
// and comes back no more once all of them acknowledged it.
TEST_F(Crash, ItemsStillOwedReachEveryReaderOfTheNextRunAcrossKills)
{
    struct Run {
        std::vector<std::string> steps;  // after "start"
        bool killed;                     // SIGKILL once the steps are done
        std::vector<std::string> expected;
    };
    struct Case {
        const char *name;
        std::vector<Run> runs;
    };
    const std::vector<std::string> drainTwo = {"reg", "reg", "use:0", "drain", "use:1", "drain", "stop"};
    const std::vector<Case> cases = {
        {"two readers, then one, then two",
         {{{"reg", "reg", "add:1-10", "use:0", "ack:6", "use:1", "ack:3"}, true,
           readerGot(0, 1, 6) + readerGot(1, 1, 3)},
          // The one reader gets what the slower old reader owed, not only
          // what reader 0 owed.
          {{"reg", "ack:2"}, true, readerGot(0, 4, 5)},
          {drainTwo, false, readerGot(0, 6, 10) + readerGot(1, 6, 10)},
          {drainTwo, false, {}}}},
        {"one reader, then two, then two",
         {{{"reg", "add:1-10", "ack:4"}, true, readerGot(0, 1, 4)},
          {{"reg", "reg", "use:0", "drain", "use:1", "ack:2"}, true, readerGot(0, 5, 10) + readerGot(1, 5, 6)},
          // Items 7-10 were still owed to the new reader 1: both get them.
          {drainTwo, false, readerGot(0, 7, 10) + readerGot(1, 7, 10)},
          {drainTwo, false, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file_);
        for (size_t i = 0; i < c.runs.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            const Run &run = c.runs[i];
            std::vector<std::string> args = {file_, "start"};
            args.insert(args.end(), run.steps.begin(), run.steps.end());
            if (run.killed)
                args.push_back("hold");
            HelperRun helper(args);
            EXPECT_EQ(helper.readLines(run.killed ? "ready" : ""), run.expected);
            if (run.killed)
                EXPECT_EQ(helper.killHard(), 128 + SIGKILL);
            else
                EXPECT_EQ(helper.wait(), 0);
        }
    }
}

TEST_F(Crash, KilledProcessLeavesNoLockBehindAndRemoveDeletesTheFile)
{
    runAndKill({"add:1-3"});
    int status = -1;
    EXPECT_EQ(runToEnd({"drain", "stop", "remove"}, status), gotLines(1, 3));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_FALSE(std::filesystem::exists(file_ + "REC"));
}

TEST_F(Crash, RunningQueueRefusesASecondProcess)
{
    HelperRun holder({file_, "start", "reg", "add:1-5", "hold"});
    ASSERT_EQ(holder.readLines("ready"), std::vector<std::string>{});
    int status = -1;
    for (const char *start : {"start", "start-norecover"}) {
        HelperRun second({file_, start});
        second.readLines();
        EXPECT_EQ(second.wait(), 3) << start << ": the first step must fail";
    }
    EXPECT_EQ(holder.killHard(), 128 + SIGKILL);
    EXPECT_EQ(runToEnd({"drain"}, status), gotLines(1, 5));
    EXPECT_EQ(status, 0);
}

}  // namespace
