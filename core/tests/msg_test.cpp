/* The message log: levels, line form, streams, recreation, rotation, signals, fatal. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildCase.h"
#include "LumoZepInternal.h"

using namespace childcase;
namespace fs = std::filesystem;

namespace {

// Starts the library with MessageLog at `log` and logs into that file through
// a stream the test opens itself (as programs do). Returns the stream.
FILE *StartWithLogFile(const std::string &log)
{
    EXPECT_EQ(LumoZepInitialise("msgtest", nullptr), LumoZepOK);
    EXPECT_EQ(LumoZepPropSetValue("MessageLog", log.c_str()), LumoZepOK);
    FILE *stream = fopen(log.c_str(), "a");
    EXPECT_NE(stream, nullptr);
    LumoZepMsgSetStream(stream);
    return stream;
}

// A Warning line of exactly 80 bytes: 24 time characters, " Warning: " (10),
// 45 characters of text and the line end.
void LogEightyBytes(char tag)
{
    std::string text(45, tag);
    LumoZepMsgLog(LumoZepMSG_WARNING, "%s", text.c_str());
}

bool Contains(const std::string &path, const std::string &needle)
{
    return ReadFile(path).find(needle) != std::string::npos;
}

using MsgLog = TempHome;

// Longer than the period at which the writer reads its file's size again
// (one second).
constexpr std::chrono::milliseconds kPastSizeRead(1300);

TEST_F(MsgLog, FiltersByMinimumLevelAndWritesTheLineForm)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        EXPECT_EQ(LumoZepMsgGetLevel(), LumoZepMSG_WARNING);
        LumoZepMsgLog(LumoZepMSG_INFO, "hidden information");
        LumoZepMsgLog(LumoZepMSG_SYSTEM, "system %d", 1);
        LumoZepMsgLog(LumoZepMSG_WARNING, "warning %s", "two");
        LumoZepQuickLog(LumoZepMSG_WARNING, "x");
        LumoZepQuickLog(LumoZepMSG_DEBUG, "hidden debug");
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "debug now");
        LumoZepMsgLog(6, "odd level");
        std::string long_text(5000, 'L');
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", long_text.c_str());

        auto lines = FileLines(log);
        ASSERT_EQ(lines.size(), 6u);
        const std::string time = R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} )";
        EXPECT_TRUE(std::regex_search(lines[0], std::regex(time + "System: system 1$"))) << lines[0];
        EXPECT_TRUE(std::regex_search(lines[1], std::regex(time + "Warning: warning two$"))) << lines[1];
        EXPECT_EQ(lines[2], " Warning: x");
        EXPECT_TRUE(std::regex_search(lines[3], std::regex(time + "Debug: debug now$"))) << lines[3];
        EXPECT_TRUE(std::regex_search(lines[4], std::regex(time + R"(\?\?\?: odd level$)"))) << lines[4];
        EXPECT_EQ(lines[5].substr(24), " Error: " + long_text);
    });
}

// A program that stops repeats its last Error line elsewhere: the text
// alone, cut to the caller's buffer, whatever was logged after it.
TEST_F(MsgLog, LastErrorLineIsKeptWithoutTimeOrLevel)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        char text[16];
        EXPECT_EQ(LumoZepMsgLastError(text, sizeof text), 0u);
        LumoZepMsgLog(LumoZepMSG_ERROR, "first %s", "cause");
        LumoZepMsgLog(LumoZepMSG_ERROR, "queue %d in use", 7);
        LumoZepMsgLog(LumoZepMSG_WARNING, "a warning after it");
        LumoZepMsgLog(LumoZepMSG_INFO, "stopping");
        EXPECT_EQ(LumoZepMsgLastError(text, sizeof text), 14u);
        EXPECT_STREQ(text, "queue 7 in use");
        char small[6];
        EXPECT_EQ(LumoZepMsgLastError(small, sizeof small), 14u);
        EXPECT_STREQ(small, "queue");
        EXPECT_EQ(LumoZepMsgLastError(nullptr, 0), 14u);

        // Another thread's later Error (a link retrying its connection) is
        // not this thread's cause; a thread that logged none gets the last.
        std::thread([] { LumoZepMsgLog(LumoZepMSG_ERROR, "link down"); }).join();
        EXPECT_EQ(LumoZepMsgLastError(text, sizeof text), 14u);
        EXPECT_STREQ(text, "queue 7 in use");
        std::thread([] {
            char other[16];
            EXPECT_EQ(LumoZepMsgLastError(other, sizeof other), 9u);
            EXPECT_STREQ(other, "link down");
        }).join();
    });
}

TEST_F(MsgLog, UnsetStreamWritesToStandardError)
{
    std::string err = Path("stderr.txt");
    EXPECT_CHILD_PASSES([&] {
        RedirectStderr(err);
        EXPECT_EQ(LumoZepMsgGetStream(), nullptr);
        LumoZepMsgLog(LumoZepMSG_ERROR, "to stderr");
        EXPECT_EQ(LumoZepMsgGetStream(), stderr);
        EXPECT_TRUE(Contains(err, " Error: to stderr\n"));
    });
}

// The descriptors of this process open on the file with inode `inode`.
int DescriptorsOn(ino_t inode)
{
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st;
        if (stat(entry.path().c_str(), &st) == 0 && st.st_ino == inode)
            ++count;
    }
    return count;
}

// The log looks at its path at most every 10 ms: a line written after this
// is the first to see what another tool did to the file.
void PastTheNextLookAtThePath()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

ino_t InodeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(MsgLog, DeletedFileIsRecreatedAndTheOldDescriptorClosed)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        LumoZepMsgLog(LumoZepMSG_WARNING, "before delete");
        ASSERT_EQ(link(log.c_str(), (log + ".kept").c_str()), 0); // to find its descriptors
        const ino_t deleted = InodeOf(log);
        EXPECT_EQ(DescriptorsOn(deleted), 1);
        ASSERT_EQ(unlink(log.c_str()), 0);
        PastTheNextLookAtThePath();
        LumoZepMsgLog(LumoZepMSG_WARNING, "after delete");

        auto lines = FileLines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Warning: after delete"), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(DescriptorsOn(deleted), 0) << "the deleted file is still held open";
    });
}

// logrotate's `create`: the file renamed away and a new empty one made at
// its path. Each rotation is followed (the line after it goes into the new
// file, the renamed one is closed), so the second rotation, which moves the
// first file out of the way, loses nothing either.
TEST_F(MsgLog, RenamedFileWithANewOneInItsPlaceIsFollowedAtEachRotation)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        LumoZepMsgLog(LumoZepMSG_SYSTEM, "line 0");
        for (int rotation = 1; rotation <= 2; ++rotation) {
            const ino_t renamed = InodeOf(log);
            ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0); // replaces the older .1
            WriteFile(log, "");
            PastTheNextLookAtThePath();
            LumoZepMsgLog(LumoZepMSG_SYSTEM, "line %d", rotation);
            EXPECT_EQ(DescriptorsOn(renamed), 0) << "rotation " << rotation << ": the renamed file is held open";
            auto lines = FileLines(log);
            ASSERT_EQ(lines.size(), 1u) << "rotation " << rotation;
            EXPECT_NE(lines[0].find("System: line " + std::to_string(rotation)), std::string::npos);
            auto rotated = FileLines(log + ".1");
            ASSERT_EQ(rotated.size(), 1u);
            EXPECT_NE(rotated[0].find("System: line " + std::to_string(rotation - 1)), std::string::npos);
        }
    });
}

// A stream of another file than MessageLog's stays the caller's: a new file
// at the MessageLog path does not take the lines away from it.
TEST_F(MsgLog, CallersStreamOfAnotherFileIsNeitherLeftNorClosed)
{
    std::string log = Path("test.log");
    std::string mine = Path("mine.log");
    EXPECT_CHILD_PASSES([&] {
        ASSERT_EQ(LumoZepInitialise("msgtest", nullptr), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("MessageLog", log.c_str()), LumoZepOK);
        WriteFile(log, "");
        FILE *stream = fopen(mine.c_str(), "a");
        ASSERT_NE(stream, nullptr);
        LumoZepMsgSetStream(stream);
        LumoZepMsgLog(LumoZepMSG_WARNING, "to my file");
        EXPECT_EQ(LumoZepMsgGetStream(), stream);
        EXPECT_EQ(FileLines(mine).size(), 1u);
        EXPECT_EQ(FileLines(log).size(), 0u);
        LumoZepMsgSetStream(stderr);
        EXPECT_EQ(fclose(stream), 0);
    });
}

// A file moved away under a program that logs all the time: the next line
// once the log has looked at its path goes into a new file of that name, and
// every line from then on.
TEST_F(MsgLog, FileMovedAwayWhileLoggingIsRecreatedAtTheNextLine)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        LumoZepMsgLog(LumoZepMSG_WARNING, "before move");
        ASSERT_EQ(rename(log.c_str(), (log + ".moved").c_str()), 0);
        PastTheNextLookAtThePath();
        LumoZepMsgLog(LumoZepMSG_WARNING, "after move");
        LumoZepMsgLog(LumoZepMSG_WARNING, "last");
        auto lines = FileLines(log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("Warning: after move"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("Warning: last"), std::string::npos);
        auto moved = FileLines(log + ".moved");
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_NE(moved[0].find("before move"), std::string::npos);
    });
}

TEST_F(MsgLog, SizeRotationMovesTheFullFileToOld)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        WriteFile(log + "_old", "an older rotation\n");
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MaxLogFileSize", 100), LumoZepOK);
        LogEightyBytes('a');
        LogEightyBytes('b');
        LogEightyBytes('c');
        LumoZepMsgLog(LumoZepMSG_SYSTEM, "system lines never rotate");

        auto old_lines = FileLines(log + "_old");
        ASSERT_EQ(old_lines.size(), 2u);
        EXPECT_EQ(old_lines[0].size(), 79u);
        EXPECT_EQ(old_lines[0].back(), 'a');
        EXPECT_EQ(old_lines[1].back(), 'b');
        auto lines = FileLines(log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].back(), 'c');
    });
}

// The size that decides the rotation is the file's, not only what this
// program wrote: a file that already holds bytes, a stream handed over by the
// program, and another writer appending to the same file all count.
TEST_F(MsgLog, SizeRotationCountsWhatTheFileAlreadyHolds)
{
    std::string log = Path("test.log");
    std::string other = Path("other.log");
    EXPECT_CHILD_PASSES([&] {
        WriteFile(log, std::string(30, 'x') + "\n");
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MaxLogFileSize", 100), LumoZepOK);
        LogEightyBytes('a'); // 31 + 80 bytes: rotated after this line
        ASSERT_EQ(FileLines(log + "_old").size(), 2u);
        EXPECT_EQ(FileLines(log).size(), 0u);

        // Another program appends to the new file; the next check of the
        // file reads its size again.
        FILE *appender = fopen(log.c_str(), "a");
        ASSERT_NE(appender, nullptr);
        fputs((std::string(60, 'y') + "\n").c_str(), appender);
        fclose(appender);
        std::this_thread::sleep_for(kPastSizeRead);
        LogEightyBytes('b'); // 61 + 80 bytes
        EXPECT_EQ(FileLines(log + "_old").size(), 2u);
        EXPECT_EQ(FileLines(log).size(), 0u);

        // A stream the program hands over is measured from its own file.
        ASSERT_EQ(LumoZepPropSetValue("MessageLog", other.c_str()), LumoZepOK);
        WriteFile(other, std::string(50, 'z') + "\n");
        FILE *second = fopen(other.c_str(), "a");
        LumoZepMsgSetStream(second);
        LogEightyBytes('c');
        EXPECT_EQ(FileLines(other + "_old").size(), 2u);
    });
}

TEST_F(MsgLog, FailedRotationKeepsLoggingToTheSameFile)
{
    std::string log = Path("test.log");
    std::string err = Path("stderr.txt");
    EXPECT_CHILD_PASSES([&] {
        RedirectStderr(err);
        // A non-empty directory in the way makes every rename fail.
        fs::create_directories(log + "_old/blocker");
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MaxLogFileSize", 100), LumoZepOK);
        for (char tag : {'a', 'b', 'c', 'd'})
            LogEightyBytes(tag);

        EXPECT_EQ(FileLines(log).size(), 4u);
        std::string complaints = ReadFile(err);
        EXPECT_EQ(complaints, "Failed to rename log file - continuing in the current log file\n");

        // Once the way is clear the next message rotates as usual.
        fs::remove_all(log + "_old");
        LogEightyBytes('e');
        EXPECT_EQ(FileLines(log + "_old").size(), 5u);
        LogEightyBytes('f');
        ASSERT_EQ(FileLines(log).size(), 1u);
        EXPECT_EQ(FileLines(log)[0].back(), 'f');
    });
}

std::atomic<time_t> g_fake_now{0};
time_t FakeClock() { return g_fake_now.load(); }

time_t LocalTime(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(MsgLog, DailyRotationOnceADayAtOrAfterTheConfiguredTime)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        _LumoZepMsgSetClock(FakeClock);
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MsgDailyLog", 1), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("MsgTimeLog", "0130"), LumoZepOK);
        std::string day1 = log + "_2024-03-05";
        std::string day2 = log + "_2024-03-06";

        g_fake_now = LocalTime(2024, 3, 5, 1, 29);
        LumoZepMsgLog(LumoZepMSG_WARNING, "at 01:29");
        EXPECT_FALSE(fs::exists(day1));

        g_fake_now = LocalTime(2024, 3, 5, 1, 30);
        LumoZepMsgLog(LumoZepMSG_WARNING, "at 01:30");
        ASSERT_EQ(FileLines(day1).size(), 2u);
        EXPECT_TRUE(Contains(day1, "01:30:00 2024 Warning: at 01:30"));
        EXPECT_EQ(FileLines(log).size(), 0u);

        g_fake_now = LocalTime(2024, 3, 5, 1, 31);
        LumoZepMsgLog(LumoZepMSG_WARNING, "at 01:31");
        EXPECT_EQ(FileLines(day1).size(), 2u);
        EXPECT_EQ(FileLines(log).size(), 1u);

        // Next day: System lines never rotate, earlier than 01:30 does not either.
        g_fake_now = LocalTime(2024, 3, 6, 2, 0);
        LumoZepMsgLog(LumoZepMSG_SYSTEM, "system line");
        g_fake_now = LocalTime(2024, 3, 6, 1, 0);
        LumoZepMsgLog(LumoZepMSG_WARNING, "day two 01:00");
        EXPECT_FALSE(fs::exists(day2));
        g_fake_now = LocalTime(2024, 3, 6, 1, 45);
        LumoZepMsgLog(LumoZepMSG_WARNING, "day two 01:45");
        EXPECT_EQ(FileLines(day2).size(), 4u);

        // A dated file of today stops a second rotation (as after a restart).
        g_fake_now = LocalTime(2024, 3, 6, 3, 0);
        LumoZepMsgLog(LumoZepMSG_WARNING, "day two 03:00");
        EXPECT_EQ(FileLines(day2).size(), 4u);
        EXPECT_EQ(FileLines(log).size(), 1u);
    });
}

int g_callback_calls = 0;
void LogFromCallback(LumoZepCallbackType, void *, void *)
{
    ++g_callback_calls;
    LumoZepMsgLog(LumoZepMSG_WARNING, "callback inside the writer");
}

TEST_F(MsgLog, UnreadableClockHandsOverToSizeRotationAndNestedLoggingWorks)
{
    std::string log = Path("test.log");
    std::string err = Path("stderr.txt");
    // A deadlock in the writer shows as a child that never finishes.
    EXPECT_CHILD_PASSES([&] {
        RedirectStderr(err);
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MsgDailyLog", 1), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetCallback("MsgDailyLog", LogFromCallback, nullptr), LumoZepOK);
        g_fake_now = static_cast<time_t>(-1);
        _LumoZepMsgSetClock(FakeClock);
        LumoZepMsgLog(LumoZepMSG_WARNING, "no clock");

        EXPECT_EQ(g_callback_calls, 1);
        EXPECT_TRUE(Contains(err, "Could not retrieve system date and time!"));
        int daily = -1, max_size = -1;
        LumoZepPropGetValue("MsgDailyLog", &daily);
        LumoZepPropGetValue("MaxLogFileSize", &max_size);
        EXPECT_EQ(daily, 0);
        EXPECT_EQ(max_size, 1048576);
        EXPECT_TRUE(Contains(log, "Warning: no clock\n"));
        EXPECT_TRUE(Contains(log, "Warning: callback inside the writer\n"));
    });
}

thread_local bool t_in_clock = false;
time_t LoggingClock()
{
    if (!t_in_clock) {
        t_in_clock = true;
        LumoZepMsgLog(LumoZepMSG_WARNING, "clock read");
        t_in_clock = false;
    }
    return time(nullptr);
}

TEST_F(MsgLog, ClockThatLogsDoesNotDeadlockTheWriter)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        _LumoZepMsgSetClock(LoggingClock);
        LumoZepMsgLog(LumoZepMSG_WARNING, "outer");
        _LumoZepMsgSetClock(nullptr);
        EXPECT_TRUE(Contains(log, "Warning: clock read\n"));
        EXPECT_TRUE(Contains(log, "Warning: outer\n"));
    });
}

TEST_F(MsgLog, FatalFromAnotherThreadFlushesAndEndsWithStatusOne)
{
    std::string log = Path("test.log");
    std::string marker = Path("atexit-ran");
    static std::string s_marker;
    s_marker = marker;
    int status = RunInChild([&] {
        StartWithLogFile(log);
        atexit([] { WriteFile(s_marker, "destructors ran"); });
        std::thread worker([] { LumoZepMsgLog(LumoZepMSG_FATAL, "boom %d", 7); });
        worker.join();
        _exit(0);
    });
    EXPECT_TRUE(ExitedWith(status, 1)) << status;
    EXPECT_TRUE(Contains(log, " Fatal Error: boom 7\n"));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MsgLog, Sigusr2CyclesTheLevelAndSighupIsLogged)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        _LumoZepMsgInstallSignalHandlers();
        for (int expected : {2, 1, 4, 3}) {
            std::string line = "System: Logging level switched to " + std::to_string(expected) + "\n";
            size_t before = FileLines(log).size();
            kill(getpid(), SIGUSR2);
            ASSERT_TRUE(WaitFor([&] { return FileLines(log).size() > before && Contains(log, line); })) << line;
            EXPECT_EQ(LumoZepMsgGetLevel(), expected);
        }
        kill(getpid(), SIGHUP);
        ASSERT_TRUE(WaitFor([&] { return Contains(log, "System: HUP received\n"); }));
        EXPECT_EQ(LumoZepMsgGetLevel(), LumoZepMSG_WARNING);
    });
}

// A program gives the log signal thread its own per-thread settings: the
// call runs on that thread, and its result comes back.
TEST_F(MsgLog, CallsRunOnTheSignalThread)
{
    EXPECT_CHILD_PASSES([&] {
        EXPECT_EQ(LumoZepMsgRunOnSignalThread([](void *) { return 7; }, nullptr, 5), 0) << "no thread yet";
        StartWithLogFile(Path("test.log"));
        _LumoZepMsgInstallSignalHandlers();
        pid_t where = 0;
        EXPECT_EQ(LumoZepMsgRunOnSignalThread(
                      [](void *arg) {
                          *static_cast<pid_t *>(arg) = gettid();
                          return 7;
                      },
                      &where, 5),
                  7);
        EXPECT_NE(where, 0);
        EXPECT_NE(where, gettid());
    });
}

TEST_F(MsgLog, ConcurrentWritersNeverMixLines)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        StartWithLogFile(log);
        ASSERT_EQ(LumoZepPropSetValue("MaxLogFileSize", 20000), LumoZepOK);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t] {
                std::string text(60, static_cast<char>('a' + t));
                for (int i = 0; i < 500; ++i)
                    LumoZepMsgLog(LumoZepMSG_WARNING, "%s", text.c_str());
            });
        for (auto &w : writers)
            w.join();
        size_t total = 0;
        for (const std::string &file : {log, log + "_old"}) {
            for (const std::string &line : FileLines(file)) {
                ASSERT_EQ(line.size(), 94u) << line;
                EXPECT_EQ(line.find_first_not_of(line.back(), 34), std::string::npos) << line;
                ++total;
            }
        }
        // Rotation keeps only one old file; what is left is whole lines.
        EXPECT_GT(total, 0u);
    });
}

// A thread that still logs while the process ends: exit() runs the
// destructors of static objects under it (a monitor stops waiting for a test
// thread after a bound, and that thread may log). Nothing the log uses is
// freed, whenever the thread's lines fall: its Error lines (kept as the last
// error) and the log file's settings (read for every line). Enough runs that
// a freed object shows under AddressSanitizer.
TEST_F(MsgLog, ThreadLoggingWhileTheProcessExitsUsesNothingFreed)
{
    const std::string log = Path("a log file whose path is longer than a short string.log");
    constexpr int kRuns = 60;
    for (int run = 0; run < kRuns; ++run) {
        const int status = RunInChild([&] {
            StartWithLogFile(log);
            static std::atomic<int> s_lines{0};
            for (int t = 0; t < 3; ++t)
                std::thread([] {
                    for (;;) {
                        LumoZepMsgLog(LumoZepMSG_ERROR, "an Error line of a thread that outlives main, %d",
                                      s_lines.fetch_add(1));
                    }
                }).detach();
            // Ends once the threads write lines, through exit() and its
            // destructors.
            while (s_lines.load() < 300)
                std::this_thread::yield();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        });
        ASSERT_TRUE(ExitedWith(status, 0)) << "run " << run << ": status " << status;
        unlink(log.c_str());
        unlink((log + "_old").c_str());
    }
}

} // namespace
