// Response reading: every protocol case is a fixture file (fixtures/response)
// holding the page, the bytes a loopback peer sends and the expected
// results; one driver plays them all. The parsers the reader is built on
// are tested as tables.
#include "HttpResponse.h"
#include "HttpUrl.h"
#include "reader_test_support.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>


namespace {

using readertest::Connection;
using readertest::CoreEnvironment;
using readertest::LoopbackPeer;
using readertest::PageFixture;
namespace fs = std::filesystem;

::testing::Environment *const coreEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// ---- Fixture files ----

struct Fixture {
    // The file's stem with each "-" turned into "_", because gtest takes only letters, digits and
    // underscores in a parameterized case name. A file "chunked-body.fix" runs as case
    // "chunked_body".
    std::string name;
    // Lines before the first marker; each configures the page, the peer or a hook before the
    // response is read.
    std::vector<std::string> setup;
    std::vector<std::string> response;
    std::vector<std::string> expect;
};

// gtest names a failing case by its fixture file.
void PrintTo(const Fixture &fixture, std::ostream *out)
{
    *out << fixture.name;
}

// Called from the suite's instantiation below, so it runs while gtest registers its cases, before
// any SetUp. A missing fixture directory makes directory_iterator throw there instead of failing a
// single test.
std::vector<Fixture> LoadFixtures()
{
    std::vector<Fixture> fixtures;
    const fs::path dir = fs::path(HTTP_FIXTURE_DIR) / "response";
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".fix")
            files.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting keeps the order of the cases the same from
    // run to run and between machines.
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
        Fixture fixture;
        fixture.name = file.stem().string();
        std::replace(fixture.name.begin(), fixture.name.end(), '-', '_');
        std::ifstream in(file);
        std::string line;
        // Points at whichever list the current part of the file fills. The two marker lines switch
        // it and are not stored themselves.
        std::vector<std::string> *section = &fixture.setup;
        while (std::getline(in, line)) {
            if (line == "--- response") {
                section = &fixture.response;
                continue;
            }
            if (line == "--- expect") {
                section = &fixture.expect;
                continue;
            }
            // Blank lines and "#" comments are dropped in the setup and expect parts only. In the
            // response part both are data: an empty line there becomes the bare CR LF that ends a
            // header.
            if (section != &fixture.response && (line.empty() || line[0] == '#'))
                continue;
            section->push_back(line);
        }
        fixtures.push_back(std::move(fixture));
    }
    return fixtures;
}

// "word rest of line" split.
std::pair<std::string, std::string> Word(const std::string &line)
{
    // Only the first blank splits, so the rest can be split again by a second call. "page GET /a
    // b" gives "page" and "GET /a b", and that rest gives "GET" and "/a b". A line without a blank
    // is all word, with an empty rest.
    const size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // pattern is not expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The date `ago` seconds before now in each HTTP form.
std::string DateAgo(long ago, const char *form)
{
    // The clock is read on each call and split up as UTC, which is what the "GMT" in the texts
    // below promises.
    const time_t when = time(nullptr) - ago;
    struct tm tm;
    gmtime_r(&when, &tm);
    // Own English name tables, because strftime would take the names from the current locale while
    // HTTP dates are English whatever the locale.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const longDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[64];
    // The rfc850 form has a two-digit year: for 2005 tm_year is 105, and 105 % 100 prints as "05".
    // The asc form pads the day with a blank instead of a zero and names no zone. Any other form
    // name gives the usual four-digit-year date, which is how "fix" gets its text.
    if (strcmp(form, "rfc850") == 0)
        snprintf(out, sizeof out, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", longDays[tm.tm_wday], tm.tm_mday,
                 months[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else if (strcmp(form, "asc") == 0)
        snprintf(out, sizeof out, "%s %s %2d %02d:%02d:%02d %d", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    else
        snprintf(out, sizeof out, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                 months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

std::string Placeholders(std::string text, int port)
{
    // Fixture files can't know the port, which the peer has only once the test runs. Response and
    // expect lines both pass through here, so a redirect target can name the same port on both
    // sides.
    text = Replace(text, "{port}", std::to_string(port));
    for (const char *form : {"fix", "rfc850", "asc"})
        text = Replace(text, std::string("{date-60:") + form + "}", DateAgo(60, form));
    return text;
}

// The response bytes: each fixture line with its escapes (\r \n \t \\ \xHH)
// decoded and a CR LF added, unless it ends in a lone "\" (no line end).
std::string ResponseBytes(const std::vector<std::string> &lines, int port)
{
    std::string out;
    for (const std::string &raw : lines) {
        // Placeholders go first, on the raw text, and the escapes are decoded afterwards in what
        // that gives.
        const std::string line = Placeholders(raw, port);
        bool lineEnd = true;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\') {
                out.push_back(line[i]);
                continue;
            }
            // A backslash with nothing after it suppresses the line end: "abc\" sends three bytes.
            // With two at the end, the first takes the second as its escaped character, so one
            // backslash is sent and CR LF still follows.
            if (i + 1 == line.size()) {
                lineEnd = false;
                break;
            }
            const char next = line[++i];
            if (next == 'r')
                out.push_back('\r');
            else if (next == 'n')
                out.push_back('\n');
            else if (next == 't')
                out.push_back('\t');
            else if (next == 'x') {
                // At this point i stands on the "x", so the two digits start at i + 1. Skipping
                // two more leaves i on the last digit, and the loop's own step moves past it.
                // "\x00" adds a real NUL, which std::string keeps; digits that aren't hexadecimal
                // make std::stoi throw.
                out.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else
                out.push_back(next);
        }
        if (lineEnd)
            out.append("\r\n");
    }
    return out;
}

// The names are those used in the fixtures' "page" lines. Whatever is not listed, "GET" included,
// gives PAGE_GET.
int PageTypeNamed(const std::string &name)
{
    if (name == "HEAD")
        return PAGE_HEAD;
    if (name == "FORM")
        return PAGE_FORM_DISCOVERY;
    if (name == "POST")
        return PAGE_POST;
    if (name == "GETALL")
        return PAGE_GETALL;
    return PAGE_GET;
}

// What the extension points saw during one response.
struct Seen {
    // Lines handed to the HTML scan hook, in order. The "parsed" expectation only asks whether
    // there were some; a fixture that lists content also has them compared line by line.
    std::vector<std::string> scanned;
    std::vector<std::string> cookies;
    // Each entry is the status code, a blank and the header line, such as "401 WWW-Authenticate:
    // NTLM", and a "challenge" expectation must equal it whole.
    std::vector<std::string> challenges;
    bool refuseChallenge = false;
    // Empty means that no saved copy was asked for, and then the driver does not look for a file.
    std::string savePath;
    // The value after "sid=" from the capture hooks. Its address serves as their capture handle,
    // so it has to outlive the response.
    std::string captured;
};
// The hooks are lambdas without captures, so they reach their records through this global. It must
// be reset before each response, as SetUp and ReadSavedBody do, or records of an earlier one would
// count for the next.
Seen seen;

class ResponseFixture : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        // Taken before the hooks are replaced, so that TearDown can put back the ones that stood
        // there, along with those a setup line replaces later.
        saved_ = httpPageExtensions;
        seen = Seen();
        httpPageExtensions.scanHtmlLine = [](PageBlock *, HtmlScanState *, char *line, const char *, int,
                                             const char *) { seen.scanned.push_back(line); };
        httpPageExtensions.addCookie = [](const char *, const char *line, const char *, const char *) {
            seen.cookies.push_back(line);
            return 2;
        };
        CoreEnvironment::ResetProperties();
        standinClearQueuedPages();
    }
    void TearDown() override
    {
        httpPageExtensions = saved_;
        // The test body resets this too, but a failed ASSERT or a FAIL leaves the body early.
        // TearDown still runs then, so the mode doesn't leak into the next case.
        transactionMode = 0;
        CoreEnvironment::ResetProperties();
        standinClearQueuedPages();
    }

private:
    HttpPageExtensions saved_{};
};

// Works in three steps: the setup lines configure page, peer and hooks; the peer serves the bytes
// while receiveResponse reads them; then the expect lines are checked. Some expectations are
// compared on the spot, while content, saved lines and redirects are gathered first and compared
// as whole lists at the end.
TEST_P(ResponseFixture, ReadsAsExpected)
{
    const Fixture &fx = GetParam();
    LoopbackPeer peer;
    PageFixture page;
    std::string path = "/index.html";
    bool hold = false;
    double timeout = 3.0;
    page.page()->pageType = PAGE_GET;
    for (const std::string &line : fx.setup) {
        const auto [word, rest] = Word(line);
        if (word == "page") {
            const auto [type, where] = Word(rest);
            page.page()->pageType = PageTypeNamed(type);
            path = where;
        } else if (word == "command") {
            page.Set(HTTP_SLOT_COMMAND, rest.c_str());
        } else if (word == "other") {
            page.page()->mainPage = 0;
        } else if (word == "posted") {
            page.page()->postBodySent = 1;
        } else if (word == "property") {
            const auto [name, value] = Word(rest);
            // This property is set as text; the others a fixture names are converted and set as
            // integers.
            if (name == "NoParseExtensions")
                LumoZepPropSetValue(name.c_str(), value.c_str());
            else
                LumoZepPropSetValue(name.c_str(), atoi(value.c_str()));
        } else if (word == "regexp") {
            const auto [name, expression] = Word(rest);
            // The collection is made by the first "regexp" line and shared by later ones, so a
            // fixture without patterns leaves whatever the page had.
            if (page.handle()->regexps == nullptr)
                page.handle()->regexps = regexpCollectionCreate(REGEXP_COLLECTION_MAX);
            regexpCollectionAdd(page.handle()->regexps, name.c_str(), expression.c_str());
        } else if (word == "peer") {
            hold = rest == "hold";
        } else if (word == "challenge") {
            // An authentication hook that takes (or refuses) NTLM challenges.
            seen.refuseChallenge = rest == "refuse";
            httpPageExtensions.checkChallenge = [](PageBlock *, TCPsocket *, const char *statusCode,
                                                   const char *line) {
                // 22 is the length of "WWW-Authenticate: NTLM", so this is a prefix test: whatever
                // follows, such as a token, is accepted. Other header lines return 0 and are not
                // recorded.
                if (strncmp(line, "WWW-Authenticate: NTLM", 22) != 0)
                    return 0;
                seen.challenges.push_back(std::string(statusCode) + " " + line);
                return seen.refuseChallenge ? -1 : 1;
            };
        } else if (word == "save") {
            // Saved pages go to a file of this test's own.
            seen.savePath = CoreEnvironment::instance->home() + "/saved-page";
            LumoZepPropSetValue("OutputResult", 1);
            httpPageExtensions.openSaveFile = [](PageBlock *, const char *, const char *, int) {
                return fopen(seen.savePath.c_str(), "w");
            };
        } else if (word == "transaction") {
            // Transaction mode with a capture that keeps the lines naming
            // "sid=" and hands back "sid~<value>;".
            transactionMode = 1;
            httpPageExtensions.dynamicCaptureStart = [](PageBlock *) -> void * { return &seen.captured; };
            httpPageExtensions.dynamicCaptureLine = [](void *capture, const char *line) {
                const char *at = strstr(line, "sid=");
                // Skips the four characters of "sid=" and stops at "&" or a quote:
                // href="/x?sid=ab12&y=1" gives "ab12". Only the first value found is kept, because
                // later lines see a string that is no longer empty.
                if (at != nullptr && static_cast<std::string *>(capture)->empty())
                    *static_cast<std::string *>(capture) = std::string(at + 4, strcspn(at + 4, "&\"'"));
            };
            httpPageExtensions.dynamicCaptureFinish = [](void *capture) -> char * {
                const std::string &value = *static_cast<std::string *>(capture);
                // The text is a strdup copy on the heap, separate from the global string; null
                // says that nothing was captured.
                return value.empty() ? nullptr : strdup(("sid~" + value + ";").c_str());
            };
        } else if (word == "timeout") {
            timeout = atof(rest.c_str());
        } else {
            // FAIL ends the test here, so a misspelt setup word shows up as a failure instead of
            // being passed over. Unknown expectations are treated the same way.
            FAIL() << "unknown setup line: " << line;
        }
    }
    // Set only after the setup loop, because a "page" line may have replaced the path.
    page.SetUrl("http://127.0.0.1:" + std::to_string(peer.port()) + path);
    const std::string bytes = ResponseBytes(fx.response, peer.port());
    peer.Serve(bytes, hold);

    // The result is dropped on purpose: this clears out what was logged earlier, so that the log
    // taken after the response covers only this response.
    CoreEnvironment::instance->TakeLog();
    int result = 0;
    ::testing::internal::CaptureStdout();
    {
        // The inner block destroys the connection before peer.Join() waits, so the driver no
        // longer holds its end of the socket while it waits for the peer to finish.
        Connection connection(peer.port(), timeout);
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(TCPsocketWrite(connection.sock(), request, sizeof request - 1), 0);
        result = receiveResponse(connection.sock(), page.page());
    }
    peer.Join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    transactionMode = 0;
    const std::string log = CoreEnvironment::instance->TakeLog();
    std::vector<std::string> savedLines;
    if (!seen.savePath.empty()) {
        std::ifstream saved(seen.savePath);
        for (std::string line; std::getline(saved, line);)
            savedLines.push_back(line);
    }
    std::vector<std::string> expectedSaved;

    PageBlock *block = page.page();
    std::vector<std::string> content;
    // Kept apart from the list itself, because "content-none" is also a claim: no content lines,
    // hence a checksum of 0. Without either word the checksum is not looked at.
    bool contentGiven = false;
    std::vector<std::string> redirects;
    for (const std::string &line : fx.expect) {
        const std::string expanded = Placeholders(line, peer.port());
        const auto [word, rest] = Word(expanded);
        if (word == "result") {
            EXPECT_EQ(result, atoi(rest.c_str()));
        } else if (word == "status") {
            EXPECT_EQ(block->status, atoi(rest.c_str()));
        } else if (word == "message") {
            // A null message compares as the word "none", so a fixture can demand that there is no
            // message.
            EXPECT_EQ(block->message != nullptr ? std::string(block->message) : "none", rest);
        } else if (word == "metric") {
            const auto [name, value] = Word(rest);
            const PageMetric *metric = page.Metric(name.c_str());
            ASSERT_NE(metric, nullptr) << name;
            EXPECT_EQ(std::string(metric->value), value) << name;
        } else if (word == "metric-range") {
            // For values that depend on the clock. A date made by {date-60:fix} is already a
            // little over 60 seconds old if a second ticks by before it is evaluated, so an exact
            // figure would fail now and then. Both bounds are included.
            std::istringstream in(rest);
            std::string name;
            long low = 0;
            long high = 0;
            in >> name >> low >> high;
            const PageMetric *metric = page.Metric(name.c_str());
            ASSERT_NE(metric, nullptr) << name;
            EXPECT_GE(atol(metric->value), low) << name;
            EXPECT_LE(atol(metric->value), high) << name;
        } else if (word == "no-metric") {
            EXPECT_EQ(page.Metric(rest.c_str()), nullptr) << rest;
        } else if (word == "bytes") {
            // "all" means every byte sent, status line and headers as well as the body.
            EXPECT_EQ(block->byteCount, rest == "all" ? static_cast<int64_t>(bytes.size()) : atoll(rest.c_str()));
        } else if (word == "content") {
            contentGiven = true;
            // The added backslash is the "no line end" mark of ResponseBytes: escapes in the
            // expected line are decoded, but no CR LF is appended, as content lines are compared
            // without their line ends.
            content.push_back(ResponseBytes({rest + "\\"}, peer.port()));
        } else if (word == "content-none") {
            contentGiven = true;
        } else if (word == "parsed") {
            EXPECT_EQ(!seen.scanned.empty(), rest == "yes");
        } else if (word == "redirect") {
            redirects.push_back(rest);
        } else if (word == "regexp") {
            const auto [name, state] = Word(rest);
            ASSERT_NE(page.handle()->regexps, nullptr);
            bool found = false;
            for (int i = 0; i < page.handle()->regexps->count; ++i) {
                const RegexpEntry *entry = page.handle()->regexps->entries[i];
                if (name == entry->name) {
                    // Noted separately from the match state, so that an expectation naming a
                    // pattern the page doesn't have fails instead of passing unchecked.
                    found = true;
                    EXPECT_EQ(entry->matched, state == "matched" ? 1 : 0) << name;
                }
            }
            EXPECT_TRUE(found) << name;
        } else if (word == "log-lacks") {
            EXPECT_EQ(log.find(rest), std::string::npos) << rest;
        } else if (word == "challenge") {
            EXPECT_NE(std::find(seen.challenges.begin(), seen.challenges.end(), rest), seen.challenges.end()) << rest;
        } else if (word == "saved") {
            expectedSaved.push_back(rest);
        } else if (word == "stdout") {
            // The added text is the escape for a line feed followed by the "no line end" mark, so
            // "abc" expects exactly "abc" and one "\n". The whole captured output is compared, not
            // just a part of it.
            EXPECT_EQ(out, ResponseBytes({rest + "\\n\\"}, peer.port()));
        } else if (word == "cookie") {
            EXPECT_NE(std::find(seen.cookies.begin(), seen.cookies.end(), rest), seen.cookies.end()) << rest;
        } else {
            FAIL() << "unknown expectation: " << line;
        }
    }

    if (contentGiven) {
        // The poll's checksum is the sum over exactly these content lines.
        uint32_t sum = 0;
        for (const std::string &line : content)
            checksumBytes(&sum, line.data(), static_cast<int>(line.size()));
        // The sum runs over the lines' bytes alone, in order and with no separators. The HTML scan
        // is a second witness, compared only if its hook saw lines, since some responses are read
        // without it.
        EXPECT_EQ(page.handle()->checksum, sum);
        if (!seen.scanned.empty()) {
            EXPECT_EQ(seen.scanned, content);
        }
    }
    // Checked for every fixture: with no "saved" lines the copy must be empty or never asked for.
    EXPECT_EQ(savedLines, expectedSaved);
    std::vector<std::string> queued;
    for (PageBlock *next : standinQueuedPages()) {
        // Indexed by pageType, so the order here must follow the values of the PAGE_ constants; a
        // new page type needs its name at the matching place.
        static const char *const types[] = {"HEAD", "FORM", "POST", "GETALL", "GET"};
        queued.push_back(std::string(next->url) + " " + types[next->pageType]);
    }
    // Also runs when a fixture lists no redirect, so a page queued unexpectedly fails the case.
    // The order counts as well.
    EXPECT_EQ(queued, redirects);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ResponseFixture, ::testing::ValuesIn(LoadFixtures()),
                         [](const ::testing::TestParamInfo<Fixture> &info) { return info.param.name; });

// ---- The parsers ----

TEST(HttpDate, ReadsTheThreeFormsWithoutTheLocale)
{
    const time_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
    // Besides the three standard forms, the list holds the leniencies the parser must keep: names
    // in any case, a one-digit day and a missing "GMT".
    for (const char *text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "sun, 6 nov 1994 08:49:37 gmt",
                             "Sun, 06 Nov 1994 08:49:37"}) {
        time_t seconds = 0;
        EXPECT_EQ(parseHttpDate(text, &seconds), 0) << text;
        EXPECT_EQ(seconds, expected) << text;
    }
    time_t seconds = 0;
    // 1 January 2005 was a Saturday, so this also shows that the weekday is not checked against
    // the date. It must still be a known name: "Xyz" is refused in the next test.
    ASSERT_EQ(parseHttpDate("Thursday, 01-Jan-05 00:00:00 GMT", &seconds), 0);
    EXPECT_EQ(seconds, 1104537600);  // a two-digit year below 70 is 20xx
}

TEST(HttpDate, RefusesWhatIsNotADate)
{
    // Each text breaks one rule, among them a month or weekday that doesn't exist, 31 February,
    // hour 25, a numeric zone, and a two-digit year in the form that needs four.
    for (const char *text : {"", "yesterday", "Sun, 06 Nov 1994", "Sun, 06 Foo 1994 08:49:37 GMT",
                             "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49:37 +0200", "Sun Nov  6 08:49:37", "Xyz, 06 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 94 08:49:37 GMT"}) {
        time_t seconds = 0;
        EXPECT_EQ(parseHttpDate(text, &seconds), -1) << text;
    }
    // A failed call must leave the caller's buffer alone; the preset text would show a partial
    // write.
    char out[32] = "untouched";
    EXPECT_EQ(computeTimeSinceModification("not a date", out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
}

struct StatusCase {
    const char *line;
    // 1 if the line should be taken as a status line. With 0 the three strings below are not
    // compared.
    int isStatus;
    const char *version;
    const char *code;
    const char *reason;
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, SplitsIntoTerminatedFields)
{
    const StatusCase &c = GetParam();
    HttpStatusLine status;
    // Filling the struct with "x" makes a missing terminator visible; leftover zero bytes could
    // hide it.
    memset(&status, 'x', sizeof status);
    EXPECT_EQ(parseStatusLine(c.line, &status), c.isStatus);
    if (c.isStatus) {
        EXPECT_STREQ(status.version, c.version);
        EXPECT_STREQ(status.code, c.code);
        EXPECT_STREQ(status.reason, c.reason);
    }
}

const std::string kLongReason(100, 'r');

// The refused cases fix the limits: the code has exactly three digits, the minor version has one,
// and the line starts with "HTTP/". In the reason, trailing blanks go while inner ones stay, and
// both the reason and the minor version may be absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLine,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK", 1, "1.1", "200", "OK"},
                      StatusCase{"HTTP/1.0 404", 1, "1.0", "404", ""},
                      StatusCase{"HTTP/1.1 302 Moved  Temporarily ", 1, "1.1", "302", "Moved  Temporarily"},
                      StatusCase{"HTTP/2 500 x", 1, "2", "500", "x"},
                      StatusCase{"HTTP/1.1 20 OK", 0, "", "", ""},
                      StatusCase{"HTTP/1.1 2000 OK", 0, "", "", ""},
                      StatusCase{"HTTP/1.1", 0, "", "", ""},
                      StatusCase{"HTTP/1.10 200 OK", 0, "", "", ""},
                      StatusCase{"Server: HTTP/1.1 200", 0, "", "", ""}));

TEST(StatusLine, CutsALongReasonAt63Characters)
{
    HttpStatusLine status;
    ASSERT_EQ(parseStatusLine(("HTTP/1.1 200 " + kLongReason).c_str(), &status), 1);
    EXPECT_EQ(std::string(status.reason), kLongReason.substr(0, 63));
}

TEST(ContentLength, AcceptsOnlyPlainDigitsInRange)
{
    int64_t length = -1;
    EXPECT_EQ(parseContentLength(" 1234 ", &length), 0);
    EXPECT_EQ(length, 1234);
    EXPECT_EQ(parseContentLength("0", &length), 0);
    EXPECT_EQ(length, 0);
    // Ten GiB, which doesn't fit in 32 bits.
    EXPECT_EQ(parseContentLength("10737418240", &length), 0);
    EXPECT_EQ(length, 10737418240LL);
    // Lengths no body can have are kept, as the largest one, so a short
    // body reads as cut short.
    for (const char *huge : {"9223372036854775808", "99999999999999999999", "18446744073709551616123"}) {
        EXPECT_EQ(parseContentLength(huge, &length), 0) << huge;
        // The first value is one above INT64_MAX. The last is 2^64 * 1000 + 123, which plain
        // 64-bit arithmetic would wrap to a believable 123, so the overflow has to be noticed
        // while the digits are read.
        EXPECT_EQ(length, INT64_MAX) << huge;
    }
    EXPECT_EQ(parseContentLength("9223372036854775807", &length), 0);
    EXPECT_EQ(length, INT64_MAX);
    for (const char *bad : {"", "-5", "+5", "12abc", "1e3", "0x10", "1 2"})
        EXPECT_EQ(parseContentLength(bad, &length), -1) << bad;
}

TEST(ChunkSize, ReadsHexWithExtensions)
{
    int64_t size = -1;
    EXPECT_EQ(parseChunkSize("1a", &size), 0);
    EXPECT_EQ(size, 26);
    EXPECT_EQ(parseChunkSize("FF;name=value", &size), 0);
    EXPECT_EQ(size, 255);
    // Nineteen digits but a value of only 16: leading zeros don't count against the size limit.
    EXPECT_EQ(parseChunkSize("0000000000000000010 ", &size), 0);
    EXPECT_EQ(size, 16);
    // 1000000000000000 is 2^60, which would fit in an int64_t but is refused. An oversized chunk
    // is thus an error, unlike an oversized Content-Length, which is cut to the largest value.
    for (const char *bad : {"", "zz", "-1", "1 2", "1000000000000000", "0x10"})
        EXPECT_EQ(parseChunkSize(bad, &size), -1) << bad;
}

// ---- Content lines ----

// A body that nothing reads as text goes by whole runs of lines out of the
// socket's buffer; with a pattern still open the same body goes line by
// line. Both must count and sum exactly the same lines: line ends of CR
// runs, NULs before them, lines longer than a read's piece (cut at the
// piece, a cut piece ending in CR), and lines across the receive area's edge.
TEST(ContentLines, RunsOfLinesSumAsLineByLine)
{
    // The fixed seed gives the same body on every run, so a failure can be repeated.
    std::mt19937 random(11);
    std::string body;
    const char *const pieces[] = {"\r\n", "\n", "\r\r\n", "\0\0\n", "a\r\0\r\n", "\r", "\0", "\n\n"};
    while (body.size() < 300000) {
        // Six draws in ten give short lines, three a long run and one arbitrary bytes. In the long
        // run the CR comes after 4093 to 4095 bytes, so it falls as the 4094th, 4095th or 4096th
        // byte, on either side of the cut.
        const unsigned kind = random() % 10;
        if (kind < 6) {
            body += pieces[random() % (sizeof pieces / sizeof pieces[0])];
            const size_t length = random() % 300;
            for (size_t i = 0; i < length; ++i)
                body += static_cast<char>(random() % 4 == 0 ? '\r' : 'A' + random() % 60);
        } else if (kind < 9) {
            // Over a piece: 4094 bytes of a line, the 4094th a CR.
            body += std::string(4093 + random() % 3, 'x') + "\r" + std::string(random() % 9000, 'y');
        } else {
            const size_t length = 1 + random() % 70000;
            for (size_t i = 0; i < length; ++i)
                body += static_cast<char>(random());
        }
    }
    for (const bool untilClose : {false, true}) {
        // One response has no length and ends when the peer closes. The other announces seven
        // bytes fewer than are sent, so the reader must stop inside the data it can already have
        // in its buffer.
        const std::string head = untilClose ? "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                  std::to_string(body.size() - 7) + "\r\n\r\n";
        // Indexed by byLine: element 1 is the pass with the open pattern, element 0 the pass that
        // may take whole runs.
        uint32_t sums[2] = {0, 0};
        int64_t counts[2] = {0, 0};
        for (const bool byLine : {true, false}) {
            LoopbackPeer peer;
            PageFixture page;
            page.page()->pageType = PAGE_GET;
            if (byLine) { // a pattern that never matches keeps every line wanted
                page.handle()->regexps = regexpCollectionCreate(1);
                regexpCollectionAdd(page.handle()->regexps, "never", "never-in-this-body");
            }
            page.SetUrl("http://127.0.0.1:" + std::to_string(peer.port()) + "/body.bin");
            peer.Serve(head + body, false);
            int result = 0;
            {
                Connection connection(peer.port());
                const char request[] = "GET /body.bin HTTP/1.0\r\n\r\n";
                ASSERT_EQ(TCPsocketWrite(connection.sock(), request, sizeof request - 1), 0);
                result = receiveResponse(connection.sock(), page.page());
            }
            peer.Join();
            EXPECT_EQ(result, 200) << untilClose << byLine;
            sums[byLine] = page.handle()->checksum;
            counts[byLine] = page.page()->byteCount;
        }
        EXPECT_EQ(sums[0], sums[1]) << "until close " << untilClose;
        EXPECT_EQ(counts[0], counts[1]) << "until close " << untilClose;
        // Equal counts could both be wrong, so one is checked against the bytes sent: the header
        // plus the body, less the seven bytes beyond the announced length.
        EXPECT_EQ(counts[0], static_cast<int64_t>(head.size() + body.size() - (untilClose ? 0 : 7)));
    }
}


// What one response's body came to: the result, the poll's checksum and the
// content lines as a saved copy holds them (each followed by "\n").
struct BodyRead {
    int result = 0;
    uint32_t checksum = 0;
    std::string lines;
};

// Serves one complete response and reads it back through the save hook. It replaces the global
// hooks and properties for that time and restores them before returning, so it can be called
// repeatedly within a test.
BodyRead ReadSavedBody(const std::string &response)
{
    const HttpPageExtensions saved = httpPageExtensions;
    seen = Seen();
    seen.savePath = CoreEnvironment::instance->home() + "/chunked-body";
    LumoZepPropSetValue("OutputResult", 1);
    httpPageExtensions.openSaveFile = [](PageBlock *, const char *, const char *, int) {
        return fopen(seen.savePath.c_str(), "w");
    };
    BodyRead read;
    {
        LoopbackPeer peer;
        PageFixture page;
        page.page()->pageType = PAGE_GET;
        page.SetUrl("http://127.0.0.1:" + std::to_string(peer.port()) + "/body.txt");
        peer.Serve(response, false);
        {
            Connection connection(peer.port());
            const char request[] = "GET /body.txt HTTP/1.1\r\n\r\n";
            // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
            // can't be used in a function that returns one.
            EXPECT_EQ(TCPsocketWrite(connection.sock(), request, sizeof request - 1), 0);
            read.result = receiveResponse(connection.sock(), page.page());
        }
        peer.Join();
        read.checksum = page.handle()->checksum;
    }
    httpPageExtensions = saved;
    CoreEnvironment::ResetProperties();
    // Opened as binary so that each CR and NUL in the lines comes back as written.
    std::ifstream file(seen.savePath, std::ios::binary);
    const std::string copy((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t bodyStart = copy.find("-->\n"); // the header is saved inside a comment
    // The 4 skips the "-->" and its line feed. If the mark isn't found, the whole copy is
    // returned.
    read.lines = bodyStart == std::string::npos ? copy : copy.substr(bodyStart + 4);
    return read;
}

// The body cut into chunks of `size` bytes (0: random sizes), chunk sizes in
// hexadecimal as servers write them.
std::string ChunkedBody(const std::string &body, size_t size, std::mt19937 &random)
{
    std::string out;
    for (size_t at = 0; at < body.size();) {
        // The last chunk is cut to what is left: 10 bytes in chunks of 4 give 4, 4 and 2. Random
        // sizes run from 1 to 9000, and the generator is drawn from only when size is 0.
        const size_t length = std::min(size != 0 ? size : 1 + random() % 9000, body.size() - at);
        char hex[32];
        // 4096 is written as "1000" and CR LF.
        snprintf(hex, sizeof hex, "%zx\r\n", length);
        out += hex;
        out.append(body, at, length);
        out += "\r\n";
        at += length;
    }
    // The chunk of size 0 and the empty line after it end the body; an empty body consists of
    // these alone.
    return out + "0\r\n\r\n";
}

// A server may cut the same page into chunks differently from one response
// to the next; the content lines and the checksum must be those of the same
// bytes sent with a Content-Length wherever the chunks fall: a chunk ending
// in a lone CR (or between CR and LF), a CR as the last byte of a read's
// piece inside a long line, NULs before line ends, lines longer than a piece.
TEST(ChunkedBody, ReadsAsTheSameBytesSentWithALength)
{
    std::mt19937 random(29);
    std::string body;
    const char *const pieces[] = {"\r\n", "\n", "\r", "\r\r\n", "\0\r\n", "a\r\0\r\n", "\n\n"};
    while (body.size() < 120000) {
        const unsigned kind = random() % 10;
        if (kind < 6) {
            body += pieces[random() % (sizeof pieces / sizeof pieces[0])];
            const size_t length = random() % 200;
            for (size_t i = 0; i < length; ++i)
                body += static_cast<char>(random() % 5 == 0 ? '\r' : 'A' + random() % 60);
        } else if (kind < 9) {
            // A CR as the 4094th byte of a long line.
            body += "\n" + std::string(4093, 'x') + "\r" + std::string(random() % 5000, 'y');
        } else {
            const size_t length = 1 + random() % 20000;
            for (size_t i = 0; i < length; ++i)
                body += static_cast<char>(random());
        }
    }
    body += "\n" + std::string(70000, 'z') + "\r"; // a last line without a line feed

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    // The reference for all the chunked reads: the same bytes sent with a Content-Length.
    const BodyRead plain =
        ReadSavedBody(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(plain.result, 200);
    // Without this, a copy that was never written would compare equal to another empty one and the
    // test would prove nothing.
    ASSERT_FALSE(plain.lines.empty());
    // Size 1 puts every CR and every LF in a chunk of its own. 4094 to 4096 place chunk ends just
    // around the piece limit, 65536 makes chunks far longer than a piece, and 0 asks for random
    // sizes.
    for (const size_t size : {size_t{1}, size_t{4094}, size_t{4095}, size_t{4096}, size_t{65536}, size_t{0}}) {
        const BodyRead chunked =
            ReadSavedBody(head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(body, size, random));
        EXPECT_EQ(chunked.result, 200) << "chunks of " << size;
        EXPECT_EQ(chunked.checksum, plain.checksum) << "chunks of " << size;
        // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of more than
        // 100000 bytes.
        EXPECT_TRUE(chunked.lines == plain.lines) << "chunks of " << size << ": content lines differ";
    }
}


TEST(ContentLines, StopMatchingOnceEveryExpressionIsDecided)
{
    PageFixture page;
    page.handle()->regexps = regexpCollectionCreate(2);
    regexpCollectionAdd(page.handle()->regexps, "a", "alpha");
    regexpCollectionAdd(page.handle()->regexps, "b", "beta");
    matchContentLine(page.page(), "alpha here");
    // One of the two expressions is still open, so matching has to go on; the flag may turn to 1
    // only when the last one is found.
    EXPECT_EQ(page.handle()->allDecided, 0);
    matchContentLine(page.page(), "and beta");
    EXPECT_EQ(page.handle()->allDecided, 1);
    EXPECT_EQ(page.handle()->regexps->matched, 2);
}

} // namespace
