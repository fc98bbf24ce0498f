// Properties files, simple configuration files and the statistics log,
// each against a real file in a temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "CapturedLog.h"
#include "line_reader.h"
#include "LumoZepMsg.h"
#include "mediator_config.h"
#include "mediator_constants.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Runs the properties functions, simp_get_config, the shared line reader and the statistics dump
// against real files in a temporary directory. Outcomes are checked through return codes, captured
// stderr and stdout, the log capture and the statistics file itself. The properties table and the
// statistics settings are process-wide and outlive a fixture object, so a test that loads
// properties initialises the table first and finalises it at its end; otherwise its entries would
// be visible to the next one.
class ConfigFiles : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &text) { return temp_.Write(name, text); }

    testsupport::TempDir temp_{"conduit_config"};
    // Has to stay below temp_, because members are initialised in the order of their declaration.
    std::string dir = temp_.path();
};

// Feeds process_line one line of each kind it tells apart, plus a repeated name. `Level :` is
// stored as level with the value 3, its trailing text dropped, before the next line makes it 4.
TEST_F(ConfigFiles, PropertiesLines)
{
    std::string path = write("props",
                             "# comment\n"
                             "\n"
                             "Mapping File: \"a b\"\n"
                             "quoted:\t'single'\n"
                             "open: \"no end\n"
                             "nocolon \"x\"\n"
                             "Level :  \"3\" trailing text\n"
                             "level: \"4\"\n"
                             "unterminated: \"last\"");
    ASSERT_EQ(0, initialiseProperties());
    // Rejected lines are reported on stderr during the load, so the capture has to start before
    // it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, loadProperties(path.c_str())); // rejected lines make it 1
    std::string err = testing::internal::GetCapturedStderr();
    // The tab after the colon is skipped in the search for the quote, yet the message shows the
    // line as it was written.
    EXPECT_NE(std::string::npos, err.find("No opening inverted comma on config line:\n\tquoted:\t'single'\n"));
    EXPECT_NE(std::string::npos, err.find("No closing inverted comma on config line:\n\topen: \"no end\n"));
    EXPECT_NE(std::string::npos, err.find("No colon on config line:\n\tnocolon \"x\"\n"));

    EXPECT_STREQ("a b", getProperty("mappingfile", "none"));
    EXPECT_STREQ("a b", getProperty("MAPPINGFILE", "none"));
    EXPECT_STREQ("4", getProperty("level", "none")); // the later line replaces
    EXPECT_STREQ("none", getProperty("quoted", "none"));
    EXPECT_STREQ("none", getProperty("unterminated", "none")); // no newline: ignored

    testing::internal::CaptureStdout();
    printAllProperties();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("\nProperties START\n"));
    EXPECT_NE(std::string::npos, out.find("Name: mappingfile, Value: a b\n"));
    // The first call destroys the table and returns 1; the second finds none and returns 0, which
    // shows that the pointer was cleared.
    EXPECT_EQ(1, finaliseProperties());
    EXPECT_EQ(0, finaliseProperties());
}

// A line over the limit must be dropped whole, and the line after it must still load.
TEST_F(ConfigFiles, OverLongPropertiesLineIsRefusedWhole)
{
    std::string tail = "x: \"injected\"\n";
    // `a:` takes 2 characters and the quoted v takes 3, so with 506 blanks the part before the
    // tail is exactly 511 characters and would be a valid line by itself. The 13 characters of the
    // tail bring the line to 524.
    std::string padding(511 - 5, ' ');
    // 511 characters of blanks then a second "line" that would be parsed if
    // the reader split the over-long line.
    std::string path = write("long", "a:" + padding + "\"v\"" + tail + "ok: \"1\"\n");
    ASSERT_EQ(0, initialiseProperties());
    testing::internal::CaptureStderr();
    // The result is 1 because of the skipped line, although ok is stored.
    EXPECT_EQ(1, loadProperties(path.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Config line longer than 511 characters"));
    EXPECT_STREQ("none", getProperty("x", "none"));
    EXPECT_STREQ("none", getProperty("a", "none"));
    EXPECT_STREQ("1", getProperty("ok", "none"));
    finaliseProperties();

    // The table is created before the file is opened, so a failed load still leaves one to
    // finalise.
    EXPECT_EQ(1, initialisePropertiesWithFile((dir + "/missing").c_str()));
    finaliseProperties();
}

// The line reader behind properties, simple configuration, module
// properties and lookup files: a byte-order mark is not part of the first
// line, and a line over the limit is skipped whole whether or not a
// newline ends it (never cut and taken).
TEST_F(ConfigFiles, LineReaderDropsAByteOrderMarkAndSkipsEveryOverLongLine)
{
    // The mark is three bytes long, so a mark and 509 characters make 512 bytes, which would
    // exceed the limit of 511 if the mark were counted.
    const std::string bom = "\xEF\xBB\xBF", longText(600, 'v');
    struct {
        const char *what;
        std::string text;
        bool takeLast;
        std::vector<std::string> lines, tooLong; // "number:text"; "number:first 3 characters"
    } cases[] = {
        {"a mark before the first line", bom + "k\tv\nbom\n", true, {"1:k\tv", "2:bom"}, {}},
        {"a mark alone", bom, true, {"1:"}, {}},
        {"a mark in a later line stays", "a\n" + bom + "b\n", true, {"1:a", "2:" + bom + "b"}, {}},
        {"an over-long last line without a newline", "k\tv\nk2\t" + longText, true, {"1:k\tv"}, {"2:k2\t"}},
        {"an over-long last line with one", "k2\t" + longText + "\n", true, {}, {"1:k2\t"}},
        {"an over-long mark and line", bom + longText, true, {}, {"1:vvv"}},
        // Where text after the last newline is no line, its length does not matter.
        {"no last line taken", "a\n" + longText, false, {"1:a"}, {}},
        {"a short last line", "a\nb", true, {"1:a", "2:b"}, {}},
        // The limit counts the line's own characters: not its CR, nor the mark.
        {"511 characters and CR LF", std::string(511, 'a') + "\r\nb\n", true,
         {"1:" + std::string(511, 'a') + "\r", "2:b"}, {}},
        {"512 characters and CR LF", std::string(512, 'a') + "\r\nb\n", true, {"2:b"}, {"1:aaa"}},
        {"a mark and 509 characters", bom + std::string(509, 'a') + "\n", true, {"1:" + std::string(509, 'a')}, {}},
        {"a mark, 511 characters and CR LF", bom + std::string(511, 'a') + "\r\n", true,
         {"1:" + std::string(511, 'a') + "\r"}, {}},
        {"a mark and 512 characters", bom + std::string(512, 'a') + "\n", true, {}, {"1:aaa"}},
        {"a last line of 511 characters and CR", "b\n" + std::string(511, 'a') + "\r", true,
         {"1:b", "2:" + std::string(511, 'a') + "\r"}, {}},
        {"a CR inside a line counts", std::string(511, 'a') + "\rb\n", true, {}, {"1:aaa"}},
    };
    for (auto &c : cases) {
        // Names the failing case, since the checks below are shared by the whole table.
        SCOPED_TRACE(c.what);
        std::FILE *f = std::fopen(write("lines", c.text).c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> lines, tooLong;
        EXPECT_TRUE(mediator_each_line(
            f, 511, c.takeLast,
            [&](char *text, int number) { lines.push_back(std::to_string(number) + ":" + text); },
            [&](char *start, int number) { tooLong.push_back(std::to_string(number) + ":" + std::string(start, 3)); }));
        std::fclose(f);
        // Comparing both whole lists also catches a line handed to both callbacks or to neither.
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(tooLong, c.tooLong);
    }

    // Each file kind the reader serves finds its first name behind a mark.
    ASSERT_EQ(0, initialiseProperties());
    // If the mark stayed in the line it would become part of the name, and the lookup of first
    // would return the default.
    EXPECT_EQ(0, loadProperties(write("bom.props", bom + "first: \"1\"\n").c_str()));
    EXPECT_STREQ("1", getProperty("first", "none"));
    finaliseProperties();
    simp_config c{};
    c.numvalues = 1;
    std::snprintf(c.names[0], sizeof c.names[0], "host");
    EXPECT_EQ(0, simp_get_config(write("bom.simp", bom + "host a\n").c_str(), &c));
    EXPECT_STREQ("a", c.values[0]);
}

// Goes through a missing name, a repeated name, an over-long line, a cut value, a missing file and
// a bad count. The same structure is reused throughout, so flags left from one call must not count
// in the next.
TEST_F(ConfigFiles, SimpleConfiguration)
{
    simp_config c{};
    c.numvalues = 2;
    std::snprintf(c.names[0], sizeof c.names[0], "host");
    std::snprintf(c.names[1], sizeof c.names[1], "port");
    // HOST matches host because case is ignored, and the line without a blank is skipped, so only
    // port is missing and the result is 1.
    std::string path = write("simp", "HOST server1\nnoblank\n");
    LogCapture log;
    EXPECT_EQ(1, simp_get_config(path.c_str(), &c));
    EXPECT_EQ(1, c.set[0]);
    EXPECT_STREQ("server1", c.values[0]);
    EXPECT_EQ(0, c.set[1]);
    EXPECT_TRUE(log.Has("SIMP CONFIG - missing - name port"));

    // With its name and blank this line has 605 characters, over the limit of 512.
    std::string longline = "port " + std::string(600, '9') + "\n";
    path = write("simp2", "host a b c\n" + longline + "port 80\nhost later\n");
    // An over-long line only causes a warning. The result is 0 because the later `port 80` still
    // supplies the value, and the second host line replaces `a b c`.
    EXPECT_EQ(0, simp_get_config(path.c_str(), &c));
    EXPECT_STREQ("later", c.values[0]);
    EXPECT_STREQ("80", c.values[1]);
    EXPECT_TRUE(log.Has("SIMP CONFIG - line 2 longer than 512 characters, ignored"));

    std::string value(200, 'v');
    path = write("simp3", "host " + value + "\nport 1\n");
    EXPECT_EQ(0, simp_get_config(path.c_str(), &c));
    // The 200 characters are cut to what fits beside the terminator, and the cut is not treated as
    // a failure.
    EXPECT_EQ(127u, std::string(c.values[0]).size());

    EXPECT_EQ(1, simp_get_config((dir + "/missing").c_str(), &c));
    EXPECT_TRUE(log.Has("SIMP CONFIG - unable to open file"));
    // Eleven names are more than allowed. The file exists and is readable, so the failure comes
    // from the count.
    c.numvalues = 11;
    EXPECT_EQ(1, simp_get_config(path.c_str(), &c));
}

// Checks the log line and the file line separately: first with file output off, then on, then with
// the directory gone.
TEST_F(ConfigFiles, StatisticsLine)
{
    ASSERT_EQ(0, mkdir((dir + "/log").c_str(), 0700));
    // The file is expected below this directory, so the variable is set before the constants are
    // initialised.
    setenv("LUMO_HOME", dir.c_str(), 1);
    initialise_mediator_constants();
    LogCapture log(LumoZepMSG_INFO);

    stats_initialise("meter", 0);
    EXPECT_EQ(0, stats_is_enabled());
    stats_dump("AGGREGATION", "period 300 read", 7);
    // A non-zero result from access means the file does not exist.
    EXPECT_NE(0, access((dir + "/log/stats.log").c_str(), F_OK)); // file output off
    EXPECT_TRUE(log.Has("STATS - COMPONENT meter MODULE AGGREGATION STATISTIC period 300 read VALUE 7"));

    stats_initialise("meter", 1);
    EXPECT_EQ(1, stats_is_enabled());
    // The line carries the time in whole seconds, which may move on during the call, so the stamp
    // is checked against a time taken on each side.
    time_t before = std::time(nullptr);
    stats_dump("AGGREGATION", "period 300 read", 7);
    time_t after = std::time(nullptr);
    std::ifstream in(dir + "/log/stats.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << log.Text();
    // Splitting at tabs keeps the statistic whole, although it contains blanks.
    std::istringstream fields(line);
    std::string when, component, module, statistic, value;
    std::getline(fields, when, '\t');
    std::getline(fields, component, '\t');
    std::getline(fields, module, '\t');
    std::getline(fields, statistic, '\t');
    std::getline(fields, value, '\t');
    EXPECT_GE(std::stol(when), before);
    EXPECT_LE(std::stol(when), after);
    EXPECT_EQ("meter", component);
    EXPECT_EQ("AGGREGATION", module);
    EXPECT_EQ("period 300 read", statistic);
    EXPECT_EQ("7", value);
    // A second line would mean that the dump made with output off had been written as well.
    EXPECT_FALSE(std::getline(in, line));

    // With the directory removed the file can't be opened; the dump must log a warning and return.
    std::filesystem::remove_all(dir + "/log");
    stats_dump("M", "s", 1);
    EXPECT_TRUE(log.Has("STATS - failed to dump statistics unable to open file"));
    unsetenv("LUMO_HOME");
}

} // namespace
