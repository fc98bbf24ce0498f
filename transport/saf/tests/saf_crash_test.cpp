// Crash and restart with real processes: the helper program runs the queue,
// the test kills it with SIGKILL and starts it again.
#include <chrono>
#include <poll.h>

#include "ChildProcess.h"
#include "saf_test_util.h"

using namespace saftest;

namespace {

// One run of the helper program with its standard output on a pipe.
class HelperRun {
public:
    explicit HelperRun(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {SAF_CRASH_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        process_.Start(argv, {.pipeStdout = true});
    }
    // A helper still running at the end is killed, as a crash would end it.
    ~HelperRun() { process_.Kill(); }

    // Reads output lines until `stopLine` (not included) or the end of the
    // output, for at most 60 seconds.
    std::vector<std::string> readLines(const std::string &stopLine = "")
    {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::string line;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!process_.ReadLine(line, left) || (!stopLine.empty() && line == stopLine))
                return lines;
            lines.push_back(line);
        }
    }

    // Exit status, or 128 + signal; -1 when it did not end within a minute.
    int wait()
    {
        if (!process_.WaitExit(std::chrono::seconds(60)))
            return -1;
        const int status = process_.WaitStatus();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int killHard()
    {
        process_.Signal(SIGKILL);
        return wait();
    }

private:
    testsupport::ChildProcess process_;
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

// Two readers at different positions, killed and restarted: each gets again
// exactly what it had not acknowledged (no repeats to the one that was ahead,
// nothing lost to the one behind), also across a second kill and across a run
// without one of them.
TEST_F(Crash, EachReaderGetsWhatItStillOwedAcrossKills)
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
    const Run firstRun = {{"reg", "reg", "add:1-10", "use:0", "ack:6", "use:1", "ack:3"}, true,
                          readerGot(0, 1, 6) + readerGot(1, 1, 3)};
    const std::vector<std::string> drainTwo = {"reg", "reg", "use:0", "drain", "use:1", "drain", "stop"};
    const std::vector<Case> cases = {
        {"two readers, killed twice",
         {firstRun,
          // Reader 1 takes item 5 without acknowledging it.
          {{"reg", "reg", "use:0", "ack:2", "use:1", "ack:1", "take"}, true, readerGot(0, 7, 8) + readerGot(1, 4, 5)},
          {drainTwo, false, readerGot(0, 9, 10) + readerGot(1, 5, 10)},
          {drainTwo, false, {}}}},
        {"two readers, then one, then two",
         {firstRun,
          {{"reg", "ack:2"}, true, readerGot(0, 7, 8)},
          // What reader 1 had not taken waited for it.
          {drainTwo, false, readerGot(0, 9, 10) + readerGot(1, 4, 10)},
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
