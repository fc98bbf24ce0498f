// The timezones file: parsing rules, warnings with line numbers, lookup and
// offsets, the default path, and lookups racing a reload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "LumoTimezone.h"
#include "CapturedLog.h"
#include "LumoZepMsg.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixture = std::string(LUMO_TIMEZONE_FIXTURES) + "/timezones/timezones";

// One test's message log, in a temporary file.
using testsupport::LogCapture;

struct Found {
    int result;
    int seconds;
    std::string text;
};

Found Lookup(const char *code)
{
    // 12345 and "untouched" are markers: if they are still there after a failed lookup, the
    // outputs were not written.
    Found f{0, 12345, ""};
    char text[256] = "untouched";
    f.result = lookupTimezone(code, &f.seconds, text, sizeof text);
    f.text = text;
    return f;
}

TEST(TimezoneOffset, OnlySignAndFourDigits)
{
    // -0330 is -(3 x 60 + 30) x 60 = -12600 seconds. The 7 in the failing rows is the preset
    // value, which must survive a refused text.
    const struct {
        const char *text;
        int result;
        int seconds;
    } cases[] = {
        {"+0530", 0, 19800}, {"-0500", 0, -18000}, {"+0000", 0, 0},   {"-0330", 0, -12600},
        {"0530", -1, 7},     {"+530", -1, 7},      {"+05:30", -1, 7}, {"+05a0", -1, 7},
        {"+053000", -1, 7},  {"", -1, 7},          {"*0530", -1, 7},
    };
    for (const auto &c : cases) {
        int seconds = 7;
        EXPECT_EQ(timezoneOffsetSeconds(c.text, &seconds), c.result) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    int seconds = 7;
    EXPECT_EQ(timezoneOffsetSeconds(nullptr, &seconds), -1);
}

TEST(TimezoneFile, FixtureIsReadWithItsRules)
{
    // The capture has to exist before the file is read, or the messages about opening it would be
    // missed.
    LogCapture log;
    ASSERT_EQ(readTimezones(kFixture.c_str()), 0);

    // The 20-character code can be found only under its first 15 characters. The offset of LONGOFF
    // is cut to seven characters, which is no longer a sign and four digits, so its lookup fails.
    const struct {
        const char *code;
        int result;
        int seconds;
        const char *text;
    } cases[] = {
        {"EST", 0, -18000, "Eastern Standard Time"}, // the first EST line wins
        {"IST", 0, 19800, "India Standard Time"},
        {"UTC", 0, 0, ""},                            // one TAB: empty text
        {"NST", 0, -12600, "Newfoundland\twith a tab in the text"},
        {"CRLF", 0, 7200, "Windows line end"},        // CR removed
        {"ABCDEFGHIJKLMNO", 0, 3600, "Twenty-character code"},
        {"ABCDEFGHIJKLMNOPQRST", -1, 12345, "untouched"},
        {"LONGOFF", -1, 12345, "untouched"},          // offset cut to "+010000"
        {"BADOFF", -1, 12345, "untouched"},
        {"no tab on this line", -1, 12345, "untouched"},
        {"PST", -1, 12345, "untouched"},
    };
    for (const auto &c : cases) {
        const Found f = Lookup(c.code);
        EXPECT_EQ(f.result, c.result) << c.code;
        EXPECT_EQ(f.seconds, c.seconds) << c.code;
        EXPECT_EQ(f.text, c.text) << c.code;
    }

    // Checked after the loop, because the warning about PST comes from a lookup and not from
    // reading the file.
    EXPECT_TRUE(log.Has("Information: Opening timezones lookup file: " + kFixture));
    EXPECT_TRUE(log.Has("Information: Reading timezones file ..."));
    EXPECT_TRUE(log.Has("Warning: Line 6 of timezones file (" + kFixture + ") not in recognised format"));
    EXPECT_TRUE(log.Has("Warning: Ignoring line 7 of timezones file - An entry for timezone code EST has already "
                        "been processed"));
    EXPECT_TRUE(log.Has("Warning: Timezone code (ABCDEFGHIJKLMNOPQRST) at line 8 is too long. Truncating to "
                        "ABCDEFGHIJKLMNO"));
    EXPECT_TRUE(log.Has("Warning: UT offset (+01000000) at line 9 is too long. Truncating to +010000"));
    EXPECT_TRUE(log.Has("Error: Failed to translate offset (+010000) for timezone code LONGOFF into seconds"));
    EXPECT_TRUE(log.Has("Warning: Timezone code PST not found in lookup table"));

    freeTimezones();
    EXPECT_TRUE(log.Has("Information: Removing old timezones data in memory"));
    EXPECT_EQ(Lookup("EST").result, -1);
}

TEST(TimezoneFile, LongLineStaysOneLineAndTextIsCut)
{
    // The process id in the name keeps test runs at the same time from using one file.
    const fs::path path = fs::temp_directory_path() / ("lumo-tz-" + std::to_string(getpid()));
    {
        std::ofstream out(path);
        out << "LONG\t+0100\t" << std::string(400, 't') << "\n";
        out << "NEXT\t+0200\tafter the long line\n";
        out << "bad line\n";
    }
    LogCapture log;
    ASSERT_EQ(readTimezones(path.c_str()), 0);
    const Found f = Lookup("LONG");
    EXPECT_EQ(f.result, 0);
    // Code, offset and two TABs take 4 + 1 + 5 + 1 = 11 of the 255 characters, which leaves 244
    // for the text.
    EXPECT_EQ(f.text, std::string(255 - 11, 't')) << "the line is cut at 255 characters";
    EXPECT_EQ(Lookup("NEXT").seconds, 7200) << "the rest of a long line is not a new entry";
    EXPECT_TRUE(log.Has("Line 3 of timezones file")) << "line numbers stay right after a long line";

    // A short text buffer gets a cut, terminated copy.
    int seconds = 0;
    // Six bytes hold "after" and its terminator, so the copy ends exactly at the first word.
    char small[6];
    EXPECT_EQ(lookupTimezone("NEXT", &seconds, small, sizeof small), 0);
    EXPECT_STREQ(small, "after");
    freeTimezones();
    fs::remove(path);
}

TEST(TimezoneFile, MissingFileLeavesNoTable)
{
    // A good table is loaded first, so that the failed read has something to throw away.
    ASSERT_EQ(readTimezones(kFixture.c_str()), 0);
    LogCapture log;
    EXPECT_EQ(readTimezones("/nonexistent/lumo/timezones"), -1);
    EXPECT_TRUE(log.Has("Error: Failed to open timezones lookup file: /nonexistent/lumo/timezones"));
    EXPECT_EQ(Lookup("EST").result, -1) << "the old table was replaced, not kept";
}

TEST(TimezoneFile, DefaultPathIsUnderTheInstallDirectory)
{
    const fs::path home = fs::temp_directory_path() / ("lumo-tz-home-" + std::to_string(getpid()));
    fs::create_directories(home / "etc/vdx");
    fs::copy_file(kFixture, home / "etc/vdx/timezones");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit status and leaves by _exit, so it never returns into
    // the test runner to run the remaining tests.
    if (pid == 0) {
        // The install directory is read once per process: a child of its own.
        setenv("TARNHOME", home.c_str(), 1);
        const bool ok = readTimezones(nullptr) == 0 && Lookup("IST").seconds == 19800;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails on
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::remove_all(home);
}

TEST(TimezoneFile, LookupsRaceReloadsSafely)
{
    ASSERT_EQ(readTimezones(kFixture.c_str()), 0);
    // The reloads and the lookups that find no table would otherwise flood the normal log.
    FILE *quiet = fopen("/dev/null", "w");
    LumoZepMsgSetStream(quiet);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // Outputs are fresh in each pass, so a right value left from an earlier lookup cannot
            // hide a wrong one. The threads only count mismatches; the check comes after the join.
            while (!stop.load()) {
                int seconds = 0;
                char text[64];
                // Either found with the right value, or absent between a free and a load.
                if (lookupTimezone("IST", &seconds, text, sizeof text) == 0 && seconds != 19800)
                    ++bad;
            }
        });
    for (int i = 0; i < 200; ++i) {
        readTimezones(kFixture.c_str());
        // Frees the table on 20 of the 200 rounds, so the readers also meet the state with no
        // table at all.
        if (i % 10 == 0)
            freeTimezones();
    }
    // The readers must be stopped and joined before the stream is switched back and closed, since
    // a lookup may still be writing its message there.
    stop.store(true);
    for (auto &r : readers)
        r.join();
    LumoZepMsgSetStream(stderr);
    fclose(quiet);
    EXPECT_EQ(bad.load(), 0);
    freeTimezones();
}

} // namespace
