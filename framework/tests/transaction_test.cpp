// Transaction mode: the cases in fixtures/transaction run against the real
// test monitor process (standard input in, exact standard output and exit
// status out); the result writer, the regular-expression frame, the
// transaction-mode property values and the end of the process are checked
// in forked children.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ElementList.h"
#include "LumoForward.h"
#include "LumoMonitor.h"
#include "LumoSupport.h"
#include "LumoUtil.h"
#include "LumoZep.h"
#include "MonitorHarness.h"
#include "PropertyValues.h"
#include "Transaction.h"

using namespace harness;

namespace {

// ---- the fixture language (fixtures/transaction/README) ----

void PutLE32(std::string &out, uint32_t value)
{
    // The low byte goes out first whatever the byte order of the machine, so 1236 (0x4D4) becomes
    // D4 04 00 00. WordAt reads the same form back.
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Escapes \n \r \t \\ \xHH into bytes.
std::string Unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end of the text has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size() && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
            // Both digits have been checked by now, so stoi cannot throw here. For \x1c it reads
            // "1c" and appends the byte 28; the two digits are then skipped and the loop's own
            // step passes the last of them.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// Fills the text with zero bytes up to a fixed field size. Text that is too long fails the test
// but is still cut to the size, so the fields after it keep their offsets.
std::string Padded(const std::string &text, size_t size)
{
    EXPECT_LE(text.size(), size) << "field text longer than its field";
    std::string out = text.substr(0, size);
    out.resize(size, '\0');
    return out;
}

// This machine's identity lines, as forwarding adds them.
std::string IdentityLines()
{
    char *host = nullptr;
    char *dns = nullptr;
    char *nis = nullptr;
    std::string out;
    // The lines follow the order host, DNS domain, NIS domain, because the result is compared byte
    // for byte. A name this machine does not have gives no line, not an empty one.
    if (getHostDomainNames(&host, &dns, &nis) == 0) {
        if (host != nullptr)
            out += std::string("monitorHost\x1c") + host + "\n";
        if (dns != nullptr)
            out += std::string("monitorDNSDomain\x1c") + dns + "\n";
        if (nis != nullptr)
            out += std::string("monitorNISDomain\x1c") + nis + "\n";
    }
    // The names belong to the caller. free accepts null, so a name that was not set needs no
    // check.
    free(host);
    free(dns);
    free(nis);
    return out;
}

// One data line of a stdin or stdout section.
std::string DataLine(const std::string &line)
{
    // Text that has to begin with @ can be written with \x40: the line then starts with a
    // backslash and is not taken for a directive.
    if (line.empty() || line[0] != '@')
        return Unescape(line);
    std::istringstream words(line.substr(1));
    std::string directive;
    words >> directive;
    // Takes what is left of the line, so it must be called after the numbers in front have been
    // read. Blanks before the text are skipped; text that begins with a space needs \x20.
    auto rest = [&] {
        std::string text;
        std::getline(words >> std::ws, text);
        return Unescape(text);
    };
    std::string out;
    if (directive == "repeat") {
        size_t n = 0;
        words >> n;
        const std::string text = rest();
        // "@repeat 3 ab\n" gives the line ab three times. The text was unescaped once, before the
        // loop, so a line end inside it is repeated too.
        for (size_t i = 0; i < n; ++i)
            out += text;
    } else if (directive == "u32") {
        // Takes numbers until the line ends or a word is not a number; "@u32 1 256" gives 01 00 00
        // 00 00 01 00 00.
        for (uint32_t value = 0; words >> value;)
            PutLE32(out, value);
    } else if (directive == "field") {
        size_t n = 0;
        words >> n;
        out = Padded(rest(), n);
    } else if (directive == "ifo") {
        std::string magic;
        std::string name;
        uint32_t length = 0;
        words >> magic >> length >> name;
        // Builds a 64-byte header: 4 bytes of magic, a zero word, the length word, 50 bytes of
        // name and 2 zero bytes. The length is written as the fixture states it and is not
        // compared with the data that follows, so a case can state a wrong one.
        out = Padded(magic, 4);
        PutLE32(out, 0);
        PutLE32(out, length);
        out += Padded(name, 50);
        out += std::string(2, '\0');
    } else if (directive == "identity") {
        out = IdentityLines();
    } else {
        ADD_FAILURE() << "unknown directive " << line;
    }
    return out;
}

// One parsed .case file. The input and output hold decoded bytes, while the log texts stay as
// written. A case without a status line expects 0.
struct TransxCase {
    std::string name;
    std::vector<std::string> args;
    int status = 0;
    std::vector<std::string> logHas;
    std::vector<std::string> logLacks;
    std::string input;
    std::string output;
};

// Reads in two phases: settings and # comments up to the first "stdin:" or "stdout:" line, data
// after it. There is no way back, so a setting or a comment written below a section name becomes
// data.
TransxCase ReadCase(const std::filesystem::path &path)
{
    TransxCase c;
    c.name = path.stem().string();
    std::istringstream in(ReadFile(path.string()));
    // Null while the settings are read; afterwards it points at the string that takes the data
    // lines. The section names are tested first so that they can switch it at any time.
    std::string *section = nullptr;
    // getline removes the line end and nothing puts it back, so a data line has to spell out \n
    // where one is wanted. An empty line in a section adds nothing.
    for (std::string line; std::getline(in, line);) {
        if (line == "stdin:") {
            section = &c.input;
        } else if (line == "stdout:") {
            section = &c.output;
        } else if (section != nullptr) {
            *section += DataLine(line);
        } else if (line.empty() || line[0] == '#') {
            continue;
        } else if (line.rfind("args:", 0) == 0) {
            // Arguments are split at blanks without any quoting, so one argument cannot contain a
            // space.
            std::istringstream words(line.substr(5));
            for (std::string word; words >> word;)
                c.args.push_back(word);
        } else if (line.rfind("status:", 0) == 0) {
            c.status = std::stoi(line.substr(7));
        } else if (line.rfind("log-has: ", 0) == 0) {
            // The number is the length of the prefix with its blank. The rest is searched for in
            // the log as plain text, without unescaping.
            c.logHas.push_back(line.substr(9));
        } else if (line.rfind("log-lacks: ", 0) == 0) {
            c.logLacks.push_back(line.substr(11));
        } else {
            ADD_FAILURE() << path << ": unknown line " << line;
        }
    }
    return c;
}

// Directory order is not fixed, so the names are sorted to give the tests a stable order.
std::vector<std::string> CaseNames()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(TRANSX_FIXTURES))
        if (entry.path().extension() == ".case")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- running the test monitor ----

struct MonitorRun {
    // Stays -1 until the process has been waited for, a value that no exit status can have.
    int status = -1;
    std::string output;
    time_t started = 0;
    time_t ended = 0;
};

// pqa_m_test -transx with `input` on standard input; standard output goes
// to `outputPath` (a file in the home unless given).
MonitorRun RunMonitor(const Home &home, const std::vector<std::string> &args, const std::string &input,
               std::string outputPath = std::string())
{
    MonitorRun run;
    const std::string inputPath = home.Path("stdin");
    // A path given by the caller may be a device such as /dev/full, so that output is not read
    // back and run.output stays empty.
    const bool ownOutput = outputPath.empty();
    if (ownOutput)
        outputPath = home.Path("stdout");
    WriteFile(inputPath, input);
    // The log checks of the cases rely on the debug level set here. The arguments of the case
    // follow the fixed ones.
    std::vector<std::string> argv = {LUMO_TEST_MONITOR, "-transx", "-messagelevel", "debug"};
    argv.insert(argv.end(), args.begin(), args.end());

    // The two times enclose the whole life of the process; Normalised uses them to decide whether
    // a printed time can be right.
    run.started = time(nullptr);
    testsupport::ChildProcess child(argv, {.output = outputPath,
                                           .truncateOutput = true,
                                           .errorOutput = home.Path("stderr"),
                                           .input = inputPath,
                                           .env = {"TARNHOME=" + home.Root()}});
    // A monitor that hangs fails the test after 30 seconds and is killed, so that the wait for its
    // status below can finish.
    if (!child.WaitExit(30s)) {
        ADD_FAILURE() << "the monitor did not end in time";
        child.Kill();
    }
    run.ended = time(nullptr);
    const int status = child.WaitStatus();
    // An end by signal is mapped the way a shell does it: signal 11 gives 139, which differs from
    // the small statuses that the cases expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ownOutput)
        run.output = ReadFile(outputPath);
    return run;
}

// The local time in the ctime form (without its line end).
std::string CtimeText(time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char text[64];
    // %e pads the day with a blank, as ctime does: "Jun  1" and not "Jun 01". The comparison in
    // Normalised is exact, so this matters.
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
    return text;
}

// Replaces the values that change from run to run by their placeholders
// once they have the right form.
std::string Normalised(const std::string &output, const MonitorRun &run)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Reading line by line loses whether the last line had an end, so it is noted here. Empty
    // output counts as ended, which keeps pop_back below away from an empty string.
    const bool endsWithLine = output.empty() || output.back() == '\n';

    // The separator is part of the prefix, so "time" does not match a timeStamp line. The result
    // points into the line and must not be used after that line is assigned.
    auto valueOf = [](const std::string &line, const std::string &name) -> const char * {
        const std::string prefix = name + "\x1c";
        return line.rfind(prefix, 0) == 0 ? line.c_str() + prefix.size() : nullptr;
    };
    // Accepts digits alone, within one second either side of the run: for a run from 1000 to 1003,
    // the values 999 to 1004 pass.
    auto isNow = [&](const char *value) {
        if (*value == '\0' || strspn(value, "0123456789") != strlen(value))
            return false;
        const long long seconds = atoll(value);
        return seconds >= run.started - 1 && seconds <= run.ended + 1;
    };
    // Collected before anything is replaced, because the loop below overwrites the time line and
    // timeStamp may stand before or after it. If there are several time lines, the last one
    // counts.
    std::string timeValue;
    for (const std::string &line : lines)
        if (const char *v = valueOf(line, "time"))
            timeValue = v;

    std::string out;
    for (std::string line : lines) {
        // A value outside the run is left as it is, so it shows up as a difference from the
        // placeholder in the fixture.
        for (const char *name : {"startTimePoll", "time"})
            if (const char *v = valueOf(line, name); v != nullptr && isNow(v))
                line = std::string(name) + "\x1c<NOW>";
        // The two lines must agree with each other: timeStamp is replaced if it is exactly the
        // text form of the second given by time.
        if (const char *v = valueOf(line, "timeStamp");
            v != nullptr && !timeValue.empty() && v == CtimeText(time_t(atoll(timeValue.c_str()))))
            line = "timeStamp\x1c<CTIME>";
        out += line + "\n";
    }
    if (!endsWithLine)
        out.pop_back();
    return out;
}

// Bytes made readable for a failure message: one output line per line.
std::string Visible(const std::string &bytes)
{
    std::string out;
    // The bytes are taken as unsigned, so 0xe9 prints as \xe9; a negative char would be widened
    // and print as ffffffe9.
    for (unsigned char c : bytes) {
        if (c == '\n') {
            // The real line end is kept after its visible form, which lets gtest show a difference
            // line by line. The backslash is escaped too, so different bytes cannot look alike.
            out += "\\n\n";
        } else if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- the fixtures against the test monitor ----

class TransactionCase : public ::testing::TestWithParam<std::string> {};

// A fresh home for each case keeps the log checks from seeing the lines of another case. Both
// sides go through Visible, so separators and missing line ends can be read in a failure.
TEST_P(TransactionCase, AnswersWithExactLinesAndStatus)
{
    const TransxCase c =
        ReadCase(std::filesystem::path(TRANSX_FIXTURES) / (GetParam() + ".case"));
    Home home;
    const MonitorRun run = RunMonitor(home, c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Visible(Normalised(run.output, run)), Visible(c.output));
    const std::string log = ReadFile(home.Path("log/vdx/test.log"));
    for (const std::string &text : c.logHas)
        EXPECT_NE(log.find(text), std::string::npos) << "log lacks: " << text;
    for (const std::string &text : c.logLacks)
        EXPECT_EQ(log.find(text), std::string::npos) << "log has: " << text;
}

// The name of the case file becomes the test name, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, TransactionCase, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// A result that standard output cannot take is not reported as success.
TEST(TransactionProcess, UnwritableOutputEndsWithStatusOne)
{
    Home home;
    // /dev/full opens normally but fails on writing with "no space left". With buffered output the
    // error may show no earlier than the flush, so the monitor has to look at that result as well.
    const MonitorRun run = RunMonitor(home, {}, "\"alpha\" \"60\" \"ok\"\n\n", "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(ReadFile(home.Path("log/vdx/test.log")).find("Failed to write the transaction result"),
              std::string::npos);
}

// ---- the result writer ----

// Runs `body` in a forked child whose standard output is the file `path`.
bool WithStdoutIn(const Home &home, const std::string &path, const std::function<void()> &body)
{
    return RunInChild(home.Root(), [&] {
        // The assertion leaves just this lambda; the body does not run when the file cannot be
        // opened.
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        // Redirecting descriptor 1 itself catches stdio output as well as direct writes.
        dup2(out, 1);
        close(out);
        body();
        // Output to a file is fully buffered, so it is flushed here and does not depend on how the
        // child ends.
        fflush(stdout);
    });
}

TEST(TransxElement, WritesLinesInOrderSkippingHiddenAndEndingWithTotalTime)
{
    struct Pair {
        const char *name;
        const char *value;
    };
    // The literals are split after \x1c because a hex escape takes in every hex digit that
    // follows: "\x1c1" would be one character. The rows cover a leading underscore, an empty
    // value, null names and values, the default total time, and control characters turned into
    // blanks. _totalTime does not count as a total time.
    const struct {
        std::vector<Pair> pairs;
        std::string expected;
    } cases[] = {
        {{{"a", "1"}, {"_hidden", "x"}, {"totalTime", "2.5"}, {"b", ""}},
         "a\x1c" "1\ntotalTime\x1c" "2.5\nb\x1c\n"},
        {{}, "totalTime\x1c" "999999\n"},
        {{{"_totalTime", "1"}, {"x", nullptr}, {nullptr, "y"}}, "totalTime\x1c" "999999\n"},
        {{{"bad\nname\x1d", "v\r\x1c\x1dw\n"}, {"totalTime", "7"}},
         "bad name \x1cv   w \ntotalTime\x1c" "7\n"},
    };
    Home home;
    for (const auto &c : cases) {
        SCOPED_TRACE(Visible(c.expected));
        const std::string path = home.Path("out");
        EXPECT_TRUE(WithStdoutIn(home, path, [&] {
            std::vector<list_pairs> pairs;
            // The pairs point at string literals, which must not be written to, so transx_element
            // has to replace control characters somewhere other than in its input.
            for (const Pair &p : c.pairs)
                pairs.push_back({const_cast<char *>(p.name), const_cast<char *>(p.value)});
            EXPECT_EQ(transx_element(pairs.data(), int(pairs.size())), 1);
        }));
        EXPECT_EQ(Visible(ReadFile(path)), Visible(c.expected));
    }
}

// ---- the regular-expression frame ----

RegexpCollection *SampleCollection()
{
    // The room for five is more than the two entries need, so a mix-up of count and capacity would
    // show. The caller owns the collection and must destroy it.
    RegexpCollection *c = regexpCollectionCreate(5);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(regexpCollectionAdd(c, "first", "^abc"), 1);
    EXPECT_EQ(regexpCollectionAdd(c, "empty", nullptr), 1);
    // "xyz" does not match "^abc" either, but a plain mismatch is no failure: the failed count
    // checked below is 1, not 2.
    regexpCollectionMatch(c, "xyz"); // the empty expression becomes bad
    return c;
}

uint32_t WordAt(const unsigned char *at)
{
    // Reading byte by byte needs no alignment. The widening comes before the shift, because a byte
    // of 0x80 or more shifted by 24 would not fit a signed int.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

TEST(RegexpBlob, FrameHoldsTheFlatFormAndReadsBackFromAStream)
{
    RegexpCollection *c = SampleCollection();
    unsigned char *frame = regexpCollectionToBlob(c);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(memcmp(frame, "IFO\0", 4), 0);
    EXPECT_EQ(WordAt(frame + 4), 0u);
    // The length covers the payload without the 64-byte header: 20 bytes of counters and 608 bytes
    // per entry, 1236 for two entries.
    EXPECT_EQ(WordAt(frame + 8), 20u + 608u * 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(frame + 12), "regexpcollection");
    const unsigned char *payload = frame + 64;
    EXPECT_EQ(WordAt(payload), 2u);      // count
    EXPECT_EQ(WordAt(payload + 8), 1u);  // failed
    EXPECT_EQ(WordAt(payload + 12), 5u); // capacity
    // Entries start at payload byte 20. Within an entry the name is at 0, the expression at 80 and
    // the bad flag at 600, hence 20, 100 and 620; the second entry lies 608 bytes further on.
    EXPECT_STREQ(reinterpret_cast<const char *>(payload + 20), "first");
    EXPECT_STREQ(reinterpret_cast<const char *>(payload + 100), "^abc");
    EXPECT_EQ(WordAt(payload + 620), 0u);       // first: not bad
    EXPECT_EQ(WordAt(payload + 608 + 620), 1u); // empty: bad

    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(writeIfoBlob(frame, stream), 0);
    // A stream open for both directions has to be repositioned between writing and reading.
    rewind(stream);
    unsigned char *read = readIfoBlob(stream, TRANSX_BLOCK_MAX);
    fclose(stream);
    ASSERT_NE(read, nullptr);
    RegexpCollection *back = regexpCollectionFromBlob(read);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 2);
    EXPECT_EQ(back->failed, 1);
    EXPECT_EQ(back->capacity, 5);
    EXPECT_STREQ(back->entries[0]->name, "first");
    EXPECT_STREQ(back->entries[0]->expression, "^abc");
    EXPECT_EQ(back->entries[1]->bad, 1);

    // A length word of 0 is refused, as is no frame at all.
    memset(read + 8, 0, 4);
    // The same frame was accepted above, so the zeroed length word is the sole reason for this
    // refusal.
    EXPECT_EQ(regexpCollectionFromBlob(read), nullptr);
    EXPECT_EQ(regexpCollectionFromBlob(nullptr), nullptr);
    EXPECT_EQ(regexpCollectionToBlob(nullptr), nullptr);

    // Collections and frames are separate allocations: the two collections go through their own
    // destroy function, the two frames through free.
    regexpCollectionDestroy(&back);
    regexpCollectionDestroy(&c);
    free(read);
    free(frame);
}

// ---- start-up in transaction mode ----

int NoTest(QueryNode *) { return 0; }

const QueryLayout kOneTokenLayout = {"test", 0, 0, 0, 1, 1, -1, QUERY_TALLY_BASE, 28, 0};

using testsupport::IntProperty;
using testsupport::StringProperty;

TEST(TransxDefaults, ReplaceValuesFromTheCommandLine)
{
    Home home;
    // Property values and transactionMode are global to the process, so the child keeps them out
    // of the other tests.
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        const MonitorDefinition definition = {"test", "TEST", nullptr, nullptr, &kOneTokenLayout,
                                              nullptr, NoTest, runTransaction, setTransxDefaults};
        setMonitorDefinition(&definition);
        MonitorContext context{};
        ASSERT_EQ(monitorInitialise(&context, "test", "TEST"), 0);
        // The options are given values other than the expected ones, so an ignored default would
        // show: -maxcca 5 must end as 10, -minpoll 1 as 60, -newprofilecheckmultiple 3 as 10.
        const char *argv[] = {"pqa_m_test", "-transx", "-maxcca", "5", "-minpoll", "1",
                              "-pause", "-datalog", "-configurationcheckinterval", "5",
                              "-newprofilecheckmultiple", "3", "-domain", "example.org",
                              "-profile", "mine", "-previousfields", "<totalTime>",
                              "-datalognameformat", "never", "-messagelog", "stderr"};
        ASSERT_EQ(monitorProcessArguments(int(std::size(argv)), const_cast<char **>(argv)), 0);
        EXPECT_EQ(transactionMode, 1);
        EXPECT_EQ(IntProperty("MaxCCA"), 10);
        EXPECT_EQ(IntProperty("MinPoll"), 60);
        EXPECT_EQ(IntProperty("Datalog"), 0);
        EXPECT_EQ(IntProperty("ConfigurationCheckInterval"), 1);
        EXPECT_EQ(IntProperty("NewProfileCheckMultiple"), 10);
        EXPECT_EQ(monitorPause(), 200);
        EXPECT_EQ(StringProperty("Profile"), "*");
        EXPECT_EQ(StringProperty("ConfigFile"), "");
        EXPECT_EQ(StringProperty("Domain"), "");
        EXPECT_EQ(StringProperty("IdentifierChecksumFields"), "");
        EXPECT_EQ(StringProperty("DatalogFormat"),
                  "$lookupTime $connectTime $responseTime $downloadTime");
        EXPECT_EQ(StringProperty("DatalogNameFormat"), "day");
        // The values derived from a property are checked along with its text: "never" must be gone
        // from datalogNaming, and the field list from previousFieldsCount below.
        EXPECT_EQ(datalogNaming, 1);
        EXPECT_EQ(StringProperty("PreviousFields"), "NONE");
        EXPECT_EQ(previousFieldsCount, 0);
        monitorShutdown();
    }));
}

// ---- the end of the process ----

// Destroyed at a normal exit while its thread still runs, which would end
// the process through std::terminate; exit handlers registered before the
// test would run as well.
std::thread g_lingering;
// An exit handler takes no arguments, so the path is passed in a global. It is set before the fork
// and the child inherits it.
std::string g_marker;

// Leaves a file because the parent cannot see the memory of the child.
void MarkExitHandlerRan() { WriteFile(g_marker, "exit handler ran"); }

int ForwardWhileAThreadRuns(QueryNode *node)
{
    // The thread is neither joined nor detached, so g_lingering stays joinable until the process
    // ends.
    g_lingering = std::thread([] {
        for (;;)
            pause();
    });
    List list = nullptr;
    if (init_elements(&list, 0, node) == 0) {
        list_pairs_add(&list, "totalTime", "1.5", 1);
        // The test expects this call to end the process; the return below is reached if the list
        // could not be set up or the call came back.
        forward_elements(&list, node);
    }
    return 0;
}

TEST(TransactionEnd, ForwardingEndsFlushedWithoutDestructorsOrEarlierExitHandlers)
{
    Home home;
    g_marker = home.Path("marker");
    WriteFile(home.Path("in"), "\"alpha\"\n\n");
    const std::string out = home.Path("out");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        const int in = open(home.Path("in").c_str(), O_RDONLY);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(fd, 0);
        dup2(in, 0);
        dup2(fd, 1);
        const MonitorDefinition definition = {"test", "TEST", nullptr, nullptr, &kOneTokenLayout,
                                              nullptr, ForwardWhileAThreadRuns, runTransaction,
                                              setTransxDefaults};
        setMonitorDefinition(&definition);
        // No command line is parsed here, so the mode is switched on by hand before the run.
        transactionMode = 1;
        // Registered before the run, so a normal exit would call it and leave the marker.
        atexit(MarkExitHandlerRan);
        runTransaction();
        ADD_FAILURE() << "forwarding returned";
    }));
    EXPECT_FALSE(std::filesystem::exists(g_marker));
    const std::string output = ReadFile(out);
    // The output in the file shows that buffered text was flushed although the exit handlers were
    // skipped. rfind from position 0 tests for a prefix.
    EXPECT_EQ(output.rfind("profile\x1cTRANSX\n", 0), 0u) << Visible(output);
    // The line end in front makes sure that a whole line starts with the name, not just the tail
    // of a longer name.
    EXPECT_NE(output.find("\ntotalTime\x1c" "1.5\n"), std::string::npos) << Visible(output);
    EXPECT_NE(output.find("\nresultString\x1c"), std::string::npos) << Visible(output);
}

// A test that returns without forwarding hands the process back to the
// monitor's normal shutdown: exit() runs as usual again.
TEST(TransactionEnd, TestReturningWithoutForwardingLeavesExitToTheMonitor)
{
    Home home;
    g_marker = home.Path("marker");
    WriteFile(home.Path("in"), "\"alpha\"\n\n");
    EXPECT_TRUE(RunInChild(home.Root(), [&] {
        const int in = open(home.Path("in").c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        dup2(in, 0);
        const MonitorDefinition definition = {"test", "TEST", nullptr, nullptr, &kOneTokenLayout,
                                              nullptr, NoTest, runTransaction, setTransxDefaults};
        setMonitorDefinition(&definition);
        transactionMode = 1;
        atexit(MarkExitHandlerRan);
        EXPECT_EQ(runTransaction(), 0);
        EXPECT_EQ(transactionRunning, 0);
        // exit is called directly so that the handler runs. The status carries failed checks to
        // the parent, since gtest notes them in the memory of the child.
        exit(::testing::Test::HasFailure() ? 1 : 0);
    }));
    EXPECT_TRUE(std::filesystem::exists(g_marker));
}

} // namespace
