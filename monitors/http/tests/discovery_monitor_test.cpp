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

#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One query line: the HTTP build's 23 fields, then the name-value tokens.
struct Query {
    std::string host = "127.0.0.1", page = "/index.html", port, command = "GET", form;
    std::vector<std::string> nameValues;

    std::string Line() const
    {
        const std::vector<std::string> fields = {host, page, port, "", "10", "60", "0", "0", command, form, "", "",
                                                 "", "", "", "false", "false", "", "", "", "", "", ""};
        std::string line;
        for (const std::string &f : fields)
            line += (line.empty() ? "\"" : " \"") + f + "\"";
        for (const std::string &t : nameValues)
            line += " \"" + t + "\"";
        return line + "\n";
    }
};

const std::string kRules = "status\x1cNot answered with 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";

struct Result {
    int exitCode = -1;
    std::vector<std::pair<std::string, std::string>> lines;
    std::string log;

    std::string Get(const std::string &name) const
    {
        for (const auto &line : lines)
            if (line.first == name)
                return line.second;
        return "<absent>";
    }
    int Count(const std::string &name) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto &l) { return l.first == name; }));
    }
    std::string Text() const
    {
        std::string text;
        for (const auto &line : lines)
            text += line.first + "\\x1c" + line.second + "\n";
        return text;
    }
};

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
    std::istringstream lines(testpeers::readFile(file));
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
        dir_ = new testpeers::TempDir("lumo-http-discovery");
        web_ = new testpeers::NginxPeer(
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
        const std::string base = dir_->path() + "/run" + std::to_string(++runs_);
        fs::create_directories(base + "/home/log/vdx");
        testpeers::writeFile(base + ".in", test.Line() + kRules);
        std::vector<std::string> argv = {LUMO_HTTP_MONITOR, "-transx", "-messagelevel", level, "-messagelog",
                                         base + ".log"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> raw;
        for (std::string &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        const std::string home = base + "/home", in = base + ".in", out = base + ".out", err = base + ".err";
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            setenv("TARNHOME", home.c_str(), 1);
            dup2(open(in.c_str(), O_RDONLY), 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            if (fileSizeLimit != 0) {
                // Writes past the limit then fail with EFBIG instead of
                // ending the program.
                signal(SIGXFSZ, SIG_IGN);
                rlimit limit{fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execv(raw[0], raw.data());
            _exit(127);
        }
        Result result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "pqa_m_http did not finish";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(testpeers::readFile(out));
        for (std::string line; std::getline(lines, line);) {
            const size_t separator = line.find('\x1c');
            result.lines.emplace_back(line.substr(0, separator),
                                      separator == std::string::npos ? "" : line.substr(separator + 1));
        }
        result.log = testpeers::readFile(base + ".log");
        const std::string errors = testpeers::readFile(err);
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
        return result;
    }

    static std::string Port() { return std::to_string(web_->port()); }

    inline static testpeers::TempDir *dir_ = nullptr;
    inline static testpeers::NginxPeer *web_ = nullptr;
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
        EXPECT_EQ(Requested(web_->accessLog(), before), expected);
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
        EXPECT_EQ(Requested(web_->accessLog(), before), expected);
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
    const auto requested = Requested(web_->accessLog(), before);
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
    testpeers::Process server({testpeers::findProgram({"/usr/bin/python3", "python3"}),
                               std::string(LUMO_TEST_PEERS_DIR) + "/login_flow_server.py", site + "/verdicts.log"},
                              site + "/output.log", true);
    const std::string ready = server.readLine(15000ms);
    ASSERT_EQ(ready.rfind("PORT ", 0), 0u) << testpeers::readFile(site + "/output.log");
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

    EXPECT_EQ(testpeers::readFile(site + "/verdicts.log"),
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
        const std::string saved = testpeers::readFile(site + "/" + page);
        const std::string body = testpeers::readFile(std::string(HTML_FIXTURE_DIR) + "/" + page);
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
