// pqa_m_http end to end with HTML discovery, the cookie jar, dynamic pairs
// and saved pages: one-shot transaction-mode runs against nginx serving the
// HTML fixtures and a scripted login site.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test of the discovery runs: a longer timeout, the port always given.
struct Query : httprun::Query {
    Query()
    {
        port.clear();
        timeout = "10";
    }
};
using httprun::Result;

// The request paths of an nginx access log since `from` bytes, with counts.
std::map<std::string, int> Requested(const std::string &log, size_t from)
{
    std::map<std::string, int> paths;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        const size_t end = line.find(' ', space + 1);
        if (space != std::string::npos && end != std::string::npos)
            ++paths[line.substr(space + 1, end - space - 1)];
    }
    return paths;
}

// The linked set a .expected fixture lists (type and URL per line).
std::map<std::string, int> ExpectedOnce(const std::string &file, const std::string &page)
{
    std::map<std::string, int> paths = {{page, 1}};
    std::istringstream lines(testsupport::ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        paths[line.substr(line.find(' ') + 1)] = 1;
    }
    return paths;
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir("lumo-http-discovery");
        web_ = new testsupport::NginxPeer(
            dir_->path() + "/web",
            {.extraServer = "    location /gen/ { default_type image/gif; return 200 \"x\"; }\n"});
        fs::copy(HTML_FIXTURE_DIR, web_->docRoot(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite()
    {
        delete web_;
        delete dir_;
    }

    // Runs pqa_m_http once with -transx and the query on standard input.
    // `fileSizeLimit` (bytes, 0 none) limits every file the program writes.
    static Result Run(const Query &test, std::vector<std::string> args = {}, rlim_t fileSizeLimit = 0,
                      const std::string &level = "debug")
    {
        return httprun::Run(dir_->path() + "/run" + std::to_string(++runs_), test,
                            {.program = LUMO_HTTP_MONITOR,
                             .args = std::move(args),
                             .level = level,
                             .fileSizeLimit = fileSizeLimit,
                             .timeout = 90s});
    }

    static std::string Port() { return std::to_string(web_->port()); }

    inline static testsupport::TempDir *dir_ = nullptr;
    inline static testsupport::NginxPeer *web_ = nullptr;
    inline static int runs_ = 0;
};

// GETALL fetches the page and exactly its linked set, each URL once.
TEST_F(Discovery, GetAllFetchesExactlyTheLinkedSet)
{
    for (const char *name : {"links", "frames", "base", "comments"}) {
        SCOPED_TRACE(name);
        const std::string page = std::string("/") + name + ".html";
        const size_t before = web_->accessLog().size();
        Query test;
        test.port = Port();
        test.page = page;
        test.command = "GETALL";
        const Result r = Run(test);
        SCOPED_TRACE(r.Text());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.Get("status"), "200");
        const auto expected = ExpectedOnce(std::string(HTML_FIXTURE_DIR) + "/" + name + ".expected", page);
        const std::string log =
            web_->accessLogWhen([&](const std::string &text) { return Requested(text, before) == expected; });
        EXPECT_EQ(Requested(log, before), expected);
        EXPECT_EQ(r.Get("pageCount"), std::to_string(expected.size() - 1));
        EXPECT_EQ(r.Get("percentageDownloadedGood"), "100.00");
    }
}

// With one worker the pages are fetched in queue order: the image of the
// page is done before the frame that links it again is scanned.
TEST_F(Discovery, DuplicatesOnceUnlessAllowed)
{
    web_->writeFile("dup/main.html", "<html><body><img src=\"x.gif\"><iframe src=\"f.html\"></iframe></body></html>\n");
    web_->writeFile("dup/f.html", "<html><body><img src=\"x.gif\"></body></html>\n");
    web_->writeFile("dup/x.gif", "GIF89a");
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        const size_t before = web_->accessLog().size();
        Query test;
        test.port = Port();
        test.page = "/dup/main.html";
        test.command = "GETALL";
        std::vector<std::string> args = {"-getallthreadnum", "1"};
        if (allowed)
            args.push_back("-allowduplicatedownload");
        const Result r = Run(test, args);
        SCOPED_TRACE(r.Text());
        const std::map<std::string, int> expected = {
            {"/dup/main.html", 1}, {"/dup/f.html", 1}, {"/dup/x.gif", allowed ? 2 : 1}};
        const std::string log =
            web_->accessLogWhen([&](const std::string &text) { return Requested(text, before) == expected; });
        EXPECT_EQ(Requested(log, before), expected);
        if (!allowed) {
            EXPECT_NE(r.log.find("Already downloaded http://127.0.0.1:" + Port() + "/dup/x.gif"), std::string::npos);
        }
    }
}

// 1100 links: the main page and 998 linked objects are fetched, the rest
// fail without a request.
TEST_F(Discovery, PageLimitOf999)
{
    std::string html = "<html><body>\n";
    for (int i = 1; i <= 1100; ++i)
        html += "<img src=\"/gen/" + std::to_string(i) + ".gif\">\n";
    web_->writeFile("many.html", html + "</body></html>\n");
    const size_t before = web_->accessLog().size();
    Query test;
    test.port = Port();
    test.page = "/many.html";
    test.command = "GETALL";
    const Result r = Run(test, {}, 0, "warning");
    const auto requested = Requested(
        web_->accessLogWhen([&](const std::string &text) { return Requested(text, before).size() >= 999; }), before);
    EXPECT_EQ(requested.size(), 999u);
    EXPECT_EQ(requested.count("/gen/998.gif"), 1u);
    EXPECT_EQ(requested.count("/gen/999.gif"), 0u);
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_NE(r.Text().find("Too many page elements in page. Use GET request."), std::string::npos);
}

// Login form posted with the cookie of the form page, the session cookie
// and a captured value carried by the caller to the next step.
TEST_F(Discovery, MultiStepTransaction)
{
    const std::string site = dir_->path() + "/site";
    fs::create_directories(site);
    testsupport::ChildProcess server({testsupport::FindProgram({"/usr/bin/python3", "python3"}),
                                      LUMO_LOGIN_FLOW_SERVER, site + "/verdicts.log"},
                                     {.output = site + "/output.log", .pipeStdout = true});
    const std::string ready = server.ReadLine(15000ms);
    ASSERT_EQ(ready.rfind("PORT ", 0), 0u) << testsupport::ReadFile(site + "/output.log");
    const std::string port = ready.substr(5);

    // Step 1: the form of /login.html posted with the user's fields.
    Query login;
    login.port = port;
    login.page = "/login.html";
    login.command = "POST";
    login.form = "login";
    login.nameValues = {"user=alice", "pass=s3cret-pw", "DynName(sid;)"};
    const Result one = Run(login);
    SCOPED_TRACE(one.Text());
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_EQ(one.Get("status"), "200");
    EXPECT_EQ(one.Get("DynNVP"), "sid~A1B2-c3;");
    EXPECT_EQ(one.Count("Cookie"), 2);
    const std::string sessionLine = "Set-Cookie: session=sess-9f3e; Path=/";
    // Each cookie set goes out for the caller: the line, host and path.
    const auto cookieLine = std::make_pair(std::string("Cookie"), sessionLine + "\x1c" "127.0.0.1" "\x1c" "/login");
    EXPECT_NE(std::find(one.lines.begin(), one.lines.end(), cookieLine), one.lines.end());
    const std::vector<std::string> stepOneNames = {
        "Cookie", "Cookie", "profile", "host", "timeout", "startTimePoll", "service", "port", "page", "command",
        "formname", "parameter01", "parameter02", "DynNVP", "url001", "urlResult001", "urlDownloadTime001",
        "lookupTime", "connectTime", "version", "status", "message", "server", "responseTime", "pageCount",
        "lastStatus", "percentageDownloadedGood", "downloadTime", "totalTime", "bytesTransferred", "bytesPerSec",
        "monitorHost", "timeStamp", "time", "serviceLevel", "resultString"};
    std::vector<std::string> names;
    for (const auto &line : one.lines)
        if (line.first.rfind("monitor", 0) != 0 || line.first == "monitorHost")
            names.push_back(line.first);
    EXPECT_EQ(names, stepOneNames);
    EXPECT_EQ(one.Get("parameter01"), "user=alice");
    EXPECT_EQ(one.Get("parameter02"), "pass=<9 bytes>");
    EXPECT_EQ(one.Get("url001"), "http://127.0.0.1:" + port + "/login");
    EXPECT_EQ(one.Get("urlResult001"), "200");
    EXPECT_EQ(one.Get("pageCount"), "1");
    EXPECT_EQ(one.Get("serviceLevel"), "1");

    // Step 2: the caller hands on the cookie and the captured pair.
    Query account;
    account.port = port;
    account.page = "/account";
    account.nameValues = {sessionLine, "DynNVP(sid~A1B2-c3;)"};
    const Result two = Run(account);
    SCOPED_TRACE(two.Text());
    EXPECT_EQ(two.Get("status"), "200");
    EXPECT_EQ(two.Get("message"), "OK");
    EXPECT_EQ(two.Get("serviceLevel"), "1");

    EXPECT_EQ(testsupport::ReadFile(site + "/verdicts.log"),
              "GET /login.html OK\n"
              "POST /login OK\n"
              "GET /account?sid=A1B2-c3 OK\n");
    std::cout << "step 1 result lines:\n" << one.Text() << "step 2 result lines:\n" << two.Text();
    for (const char *secret : {"pre-c00kie", "sess-9f3e", "s3cret-pw", "csrf-tok42"}) {
        EXPECT_EQ(one.log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(two.log.find(secret), std::string::npos) << secret;
    }
}

// Saved pages: OutputDirectory/profile/http/host/port/path, the header in
// a comment (without the blank line that ends it), then the body.
TEST_F(Discovery, SavedPagesLayout)
{
    const std::string out = dir_->path() + "/saved";
    Query test;
    test.port = Port();
    test.page = "/frames.html";
    test.command = "GETALL";
    const Result r = Run(test, {"-outputresult", "-outputdirectory", out});
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "200");
    const std::string site = out + "/" + r.Get("profile") + "/http/127.0.0.1/" + Port();
    for (const char *page : {"frames.html", "frames/left.html", "frames/right.html"}) {
        SCOPED_TRACE(page);
        const std::string saved = testsupport::ReadFile(site + "/" + page);
        const std::string body = testsupport::ReadFile(std::string(HTML_FIXTURE_DIR) + "/" + page);
        ASSERT_EQ(saved.rfind("<!--\nHTTP/1.1 200 OK\n", 0), 0u) << saved;
        const size_t end = saved.find("-->\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_NE(saved[end - 2], '\n') << "blank line before the comment's end";
        EXPECT_NE(saved.substr(0, end).find("\nContent-Type: text/html\n"), std::string::npos);
        EXPECT_EQ(saved.substr(end + 4), body);
        struct stat st {};
        ASSERT_EQ(stat((site + "/" + page).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

// A saved page that cannot be written to the end is reported, and the
// fetch goes on.
TEST_F(Discovery, SavedPageWriteFailureIsReported)
{
    std::string big;
    while (big.size() < 200000)
        big += "<p>0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz</p>\n";
    web_->writeFile("big.html", "<html><body>\n" + big + "</body></html>\n");
    const std::string out = dir_->path() + "/full";
    Query test;
    test.port = Port();
    test.page = "/big.html";
    const Result r = Run(test, {"-outputresult", "-outputdirectory", out}, 65536, "error");
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "100.00");
    EXPECT_NE(r.log.find("Failed to write output file for http://127.0.0.1:" + Port() + "/big.html"),
              std::string::npos)
        << r.log;
}

} // namespace
