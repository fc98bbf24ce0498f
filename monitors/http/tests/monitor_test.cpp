// The two programs end to end: one-shot transaction-mode runs of
// pqa_m_http and pqa_m_https against real peers (their exact result lines),
// and pqa_m_http in daemon mode sending its events to a bridge stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventReceiver.h"
#include "TestPeers.h"

namespace {

using namespace std::chrono_literals;

// The fields of one test by name; Tokens() lays them out for a program.
struct Query {
    std::string host = "127.0.0.1", page = "/index.html", port = "80", local, timeout = "5", poll = "60";
    std::string retests = "0", retestInterval = "0", command = "GET", form, authType, domain, user, password;
    std::string sslCertificate, sslKey, sslKeyPassword, extra;
    std::string proxyCache = "false", proxy = "false", proxyServer, proxyPort, proxyAuthType, proxyDomain;
    std::string proxyUser, proxyPassword;
    std::vector<std::string> nameValues;

    std::string QueryLine(bool https) const
    {
        std::vector<std::string> t = {host,    page,    port,     local,  timeout,  poll,   retests,
                                      retestInterval, command, form, authType, domain, user, password};
        if (https)
            t.insert(t.end(), {sslCertificate, sslKey, sslKeyPassword});
        t.insert(t.end(), {extra, proxyCache, proxy, proxyServer, proxyPort, proxyAuthType, proxyDomain, proxyUser,
                           proxyPassword});
        t.insert(t.end(), nameValues.begin(), nameValues.end());
        std::string line;
        for (const std::string &token : t)
            line += (line.empty() ? "\"" : " \"") + token + "\"";
        return line + "\n";
    }
};

// A service-level rule line: FAILED when "status" is not 200.
const std::string kRules = "status\x1cNot answered with 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";

// One run's result lines, in order.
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
    bool Has(const std::string &name) const { return Get(name) != "<absent>"; }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &line : lines)
            names.push_back(line.first);
        return names;
    }
    std::string Text() const
    {
        std::string text;
        for (const auto &line : lines)
            text += line.first + "\\x1c" + line.second + "\n";
        return text;
    }
};

class Programs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testpeers::TempDir("lumo-http-monitor");
        cert_ = new testpeers::Certificate(testpeers::makeCertificate(
            dir_->path(), "server", {.subject = "/O=Tarnwell Test/CN=localhost", .serialHex = "0A1B2C3D4E5F60718293"}));
        web_ = new testpeers::NginxPeer(dir_->path() + "/web");
        web_->writeFile("index.html", "<html><body>index</body></html>\n");
        secure_ = new testpeers::NginxPeer(dir_->path() + "/secure",
                                           {.tls = true, .certificate = cert_->certificate, .key = cert_->key});
        odd_ = new testpeers::ScriptPeer(dir_->path() + "/odd");
        proxy_ = new testpeers::TinyproxyPeer(dir_->path() + "/proxy");
    }
    static void TearDownTestSuite()
    {
        delete proxy_;
        delete odd_;
        delete secure_;
        delete web_;
        delete cert_;
        delete dir_;
    }

    // Runs `program` once with -transx, the test's query line and the rule
    // line on its standard input.
    static Result Run(const char *program, const Query &test, std::vector<std::string> args = {},
                      rlim_t stackLimit = 0)
    {
        const bool https = strcmp(program, LUMO_HTTPS_MONITOR) == 0;
        const std::string base = dir_->path() + "/run" + std::to_string(++runs_);
        std::filesystem::create_directories(base + "/home/log/vdx");
        testpeers::writeFile(base + ".in", test.QueryLine(https) + kRules);
        std::vector<std::string> argv = {program, "-transx", "-messagelevel", "debug", "-messagelog", base + ".log"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> raw;
        for (std::string &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        const std::string home = base + "/home";
        const std::string in = base + ".in", out = base + ".out", err = base + ".err";
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            setenv("TARNHOME", home.c_str(), 1);
            dup2(open(in.c_str(), O_RDONLY), 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            if (stackLimit != 0) {
                rlimit limit{stackLimit, stackLimit};
                setrlimit(RLIMIT_STACK, &limit);
            }
            execv(raw[0], raw.data());
            _exit(127);
        }
        Result result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << program << " did not finish";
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
        // A sanitizer build reports its findings on standard error.
        const std::string errors = testpeers::readFile(err);
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
        return result;
    }

    static std::string Port(int port) { return std::to_string(port); }

    inline static testpeers::TempDir *dir_ = nullptr;
    inline static testpeers::Certificate *cert_ = nullptr;
    inline static testpeers::NginxPeer *web_ = nullptr;
    inline static testpeers::NginxPeer *secure_ = nullptr;
    inline static testpeers::ScriptPeer *odd_ = nullptr;
    inline static testpeers::TinyproxyPeer *proxy_ = nullptr;
    inline static int runs_ = 0;
};

TEST_F(Programs, GetPageInBothBuilds)
{
    // The HTTPS build makes https URLs of its tests, the HTTP build http.
    for (const char *program : {LUMO_HTTP_MONITOR, LUMO_HTTPS_MONITOR}) {
        const bool https = strcmp(program, LUMO_HTTPS_MONITOR) == 0;
        Query test;
        test.host = "localhost";
        test.port = Port(https ? secure_->port() : web_->port());
        const Result r = Run(program, test);
        SCOPED_TRACE(r.Text());
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::string> expected = {"profile", "host", "timeout", "startTimePoll", "service", "port", "page",
                                             "command", "lookupTime", "connectTime"};
        if (https)
            expected.insert(expected.end(),
                            {"sslHandshakeTime", "sslCipherSuiteName", "sslCipherSuiteList",
                             "sslEffectiveSessionKeyBits", "sslProtocolVersion", "sslSubjectName", "sslIssuerName",
                             "sslX509CertificateVersion", "sslCertificateSerialNumber", "sslPublicKeyLengthBits",
                             "sslServerCertificateValidFrom", "sslServerCertificateValidTo"});
        expected.insert(expected.end(),
                        {"version", "status", "message", "server", "lastModified", "timeSinceModification",
                         "responseTime", "percentageDownloadedGood", "downloadTime", "totalTime", "bytesTransferred",
                         "bytesPerSec", "monitorHost", "timeStamp", "time", "serviceLevel", "resultString"});
        auto names = r.Names();
        // Which names of this host's domains exist depends on the machine.
        std::erase_if(names, [](const std::string &n) { return n.rfind("monitor", 0) == 0 && n != "monitorHost"; });
        EXPECT_EQ(names, expected);
        EXPECT_EQ(r.Get("service"), https ? "HTTPS" : "HTTP");
        EXPECT_EQ(r.Get("command"), "GET");
        EXPECT_EQ(r.Get("version"), "1.1");
        EXPECT_EQ(r.Get("status"), "200");
        EXPECT_EQ(r.Get("message"), "OK");
        EXPECT_EQ(r.Get("percentageDownloadedGood"), "100.00");
        EXPECT_EQ(r.Get("serviceLevel"), "1");
        EXPECT_EQ(r.Get("server").rfind("nginx", 0), 0u);
        std::cout << program << " result lines:\n" << r.Text();
    }
}

TEST_F(Programs, NotFoundPage)
{
    Query test;
    test.port = Port(web_->port());
    test.page = "/missing.html";
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "404");
    EXPECT_EQ(r.Get("message"), "Bad Status from Server");
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "0.00");
    EXPECT_EQ(r.Get("serviceLevel"), "3");
    EXPECT_EQ(r.Get("resultString"), "Not answered with 200");
    EXPECT_FALSE(r.Has("url001"));
}

TEST_F(Programs, RedirectIsFollowedAsALinkedPage)
{
    Query test;
    test.port = Port(odd_->port());
    test.page = "/redirect?to=/ok";
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "302");
    EXPECT_EQ(r.Get("message"), "OK");
    EXPECT_EQ(r.Get("url001"), "http://127.0.0.1:" + test.port + "/ok");
    EXPECT_EQ(r.Get("urlResult001"), "200");
    EXPECT_EQ(r.Get("pageCount"), "1");
    EXPECT_EQ(r.Get("lastStatus"), "200");
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "100.00");
}

TEST_F(Programs, HttpsPageWithCertificateFacts)
{
    Query test;
    test.host = "localhost";
    test.port = Port(secure_->port());
    const Result r = Run(LUMO_HTTPS_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_EQ(r.Get("sslSubjectName"), r.Get("sslIssuerName")); // self-signed
    EXPECT_NE(r.Get("sslSubjectName").find("CN=localhost"), std::string::npos);
    EXPECT_EQ(r.Get("sslCertificateSerialNumber"), "47724914708969405121171");
    EXPECT_EQ(r.Get("sslX509CertificateVersion"), "3");
    EXPECT_EQ(r.Get("sslPublicKeyLengthBits"), "2048");
    for (const char *name : {"sslHandshakeTime", "sslCipherSuiteName", "sslCipherSuiteList", "sslProtocolVersion",
                             "sslEffectiveSessionKeyBits", "sslServerCertificateValidFrom",
                             "sslServerCertificateValidTo", "totalTime"})
        EXPECT_TRUE(r.Has(name)) << name;
}

TEST_F(Programs, PageThroughTheProxy)
{
    Query test;
    test.port = Port(web_->port());
    test.proxy = "true";
    test.proxyServer = "127.0.0.1";
    test.proxyPort = Port(proxy_->port());
    const Result r = Run(LUMO_HTTP_MONITOR, test, {"-generateproxytokens"});
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_EQ(r.Get("page"), "http://127.0.0.1:" + test.port + "/index.html");
    // With proxy tokens the origin stays "host" and "port".
    EXPECT_EQ(r.Get("host"), "127.0.0.1");
    EXPECT_EQ(r.Get("port"), test.port);
    EXPECT_EQ(r.Get("proxyServer"), "127.0.0.1");
    EXPECT_EQ(r.Get("proxyPort"), test.proxyPort);
}

TEST_F(Programs, RefusedPortAndTimeout)
{
    Query refused;
    refused.port = Port(testpeers::freePort());
    const Result r = Run(LUMO_HTTP_MONITOR, refused);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.Get("message"), strerror(ECONNREFUSED));
    EXPECT_FALSE(r.Has("responseTime"));
    EXPECT_FALSE(r.Has("downloadTime"));
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "0.00");
    EXPECT_EQ(r.lines.back(), std::make_pair(std::string("totalTime"), std::string("999999")));

    Query silent;
    silent.port = Port(odd_->port());
    silent.page = "/silent";
    silent.timeout = "1";
    const Result t = Run(LUMO_HTTP_MONITOR, silent);
    SCOPED_TRACE(t.Text());
    EXPECT_EQ(t.Get("message"), "Timed out wating to read");
    EXPECT_EQ(t.Get("serviceLevel"), "3");
}

TEST_F(Programs, FormThatIsNeverFound)
{
    Query test;
    test.port = Port(web_->port());
    test.command = "post";
    test.form = "login";
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("command"), "post");
    EXPECT_EQ(r.Get("formname"), "login");
    EXPECT_EQ(r.Get("message"), "Form not found");
    EXPECT_EQ(r.Get("status"), "200");
}

// A CONNECT answered 200 whose tunnel then fails its handshake: the page
// is not good, whatever the CONNECT answer's "status" says.
TEST_F(Programs, TunnelOpenedButHandshakeFailed)
{
    Query test;
    test.port = Port(web_->port()); // plain http behind an https URL
    test.proxy = "true";
    test.proxyServer = "127.0.0.1";
    test.proxyPort = Port(proxy_->port());
    const Result r = Run(LUMO_HTTPS_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_EQ(r.Get("message"), "SSL handshake failed");
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "0.00");
}

TEST_F(Programs, SecretsNeverLeaveInTheClear)
{
    Query test;
    test.port = Port(web_->port());
    test.user = "alice";
    test.password = "pw-in-profile";
    test.proxyPassword = "proxy-secret";
    test.nameValues = {"password=hunter2", "Authorization::Basic c2VjcmV0", "q=1"};
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("parameter01"), "password=<7 bytes>");
    EXPECT_EQ(r.Get("parameter02"), "Authorization::<14 bytes>");
    EXPECT_EQ(r.Get("parameter03"), "q=1");
    EXPECT_EQ(r.Get("username"), "alice");
    for (const char *secret : {"pw-in-profile", "proxy-secret", "hunter2", "c2VjcmV0"}) {
        EXPECT_EQ(r.Text().find(secret), std::string::npos) << secret;
        EXPECT_EQ(r.log.find(secret), std::string::npos) << secret;
    }
}

// Only secrets are masked: fields whose names merely contain "key", "auth"
// or "pass" are stored as given, password-like names are masked.
TEST_F(Programs, OrdinaryFieldsAreStoredAsGiven)
{
    Query test;
    test.port = Port(web_->port());
    test.nameValues = {"keyword=shoes", "author=bob", "monkey=1", "PIN=1234", "X-Api-Key::k-55"};
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("parameter01"), "keyword=shoes");
    EXPECT_EQ(r.Get("parameter02"), "author=bob");
    EXPECT_EQ(r.Get("parameter03"), "monkey=1");
    EXPECT_EQ(r.Get("parameter04"), "PIN=<4 bytes>");
    EXPECT_EQ(r.Get("parameter05"), "X-Api-Key::<4 bytes>");
}

// A peer that closes inside the header block (a header line cut short, no
// empty line) fails the page exactly as a body cut short does.
TEST_F(Programs, CloseInsideTheHeaderFailsThePage)
{
    odd_->writeFixture("cut-header", "HTTP/1.1 200 OK\r\nServer: tiny\r\nContent-Ty");
    Query test;
    test.port = Port(odd_->port());
    test.page = "/raw/cut-header";
    const Result cut = Run(LUMO_HTTP_MONITOR, test);
    test.page = "/close-in-body";
    const Result body = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(cut.Text() + "----\n" + body.Text());
    EXPECT_EQ(body.Get("message"), "Connection closed unexpectedly");
    EXPECT_EQ(cut.Get("message"), "Connection closed unexpectedly");
    EXPECT_EQ(cut.Get("percentageDownloadedGood"), "0.00");
    EXPECT_EQ(cut.Get("percentageDownloadedGood"), body.Get("percentageDownloadedGood"));
    EXPECT_EQ(cut.Get("serviceLevel"), body.Get("serviceLevel"));
    EXPECT_FALSE(cut.Has("checksum"));
}

// A key password given on the command line is not left readable by other
// users: once the options are read, /proc/PID/cmdline no longer shows it.
TEST_F(Programs, KeyPasswordOptionIsNotShownInTheCommandLine)
{
    const std::string base = dir_->path() + "/cmdline";
    std::filesystem::create_directories(base + "/home/log/vdx");
    const std::string log = base + ".log";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv("TARNHOME", (base + "/home").c_str(), 1);
        dup2(input[0], 0);
        close(input[1]);
        execl(LUMO_HTTPS_MONITOR, LUMO_HTTPS_MONITOR, "-transx", "-messagelevel", "debug", "-messagelog",
              log.c_str(), "-sslkeypassword", "Key-Pw-7781", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(input[0]);
    // The monitor waits for its query on standard input once start-up is done.
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
        started = testpeers::readFile(log).find("Seeding random number generator") != std::string::npos;
        if (!started)
            std::this_thread::sleep_for(10ms);
    }
    const std::string cmdline = testpeers::readFile("/proc/" + std::to_string(child) + "/cmdline");
    close(input[1]);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) != child; ++i)
        std::this_thread::sleep_for(10ms);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(started) << testpeers::readFile(log);
    EXPECT_NE(cmdline.find(std::string("-sslkeypassword\0", 16)), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Key-Pw-7781"), std::string::npos) << cmdline;
    EXPECT_EQ(testpeers::readFile(log).find("Key-Pw-7781"), std::string::npos);
}

// Threads that no process can give a stack to: the fetch worker cannot
// start, and the poll reports its main page as failed.
TEST_F(Programs, WorkerThatCannotStartFailsThePage)
{
    Query test;
    test.port = Port(web_->port());
    const Result r = Run(LUMO_HTTP_MONITOR, test, {}, rlim_t(1) << 46);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("message"), "Page could not be fetched - no fetch thread");
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "0.00");
    EXPECT_FALSE(r.Has("checksum"));
    EXPECT_NE(r.log.find("AddFetchPage(): No more Threads available"), std::string::npos);
}

// ---- Daemon mode ----

std::string ProfileXml(int webPort)
{
    return "<?xml version=\"1.0\"?>\n<profile>\n <contact><username>ops</username></contact>\n <http>\n"
           "  <httpelement datalogpath=\"web/index\" useproxy=\"false\">\n"
           "   <httpfields><description>local nginx</description><server>127.0.0.1</server>"
           "<page>/index.html</page><port>" +
           std::to_string(webPort) +
           "</port><localip></localip><timeout>5</timeout><pollinterval>1</pollinterval>"
           "<retests>0</retests><retestinterval>0</retestinterval><command>GET</command><formname></formname>"
           "<authentication_type></authentication_type><domain></domain><username>alice</username>"
           "<password>pw-in-profile</password><extra></extra></httpfields>\n"
           "   <proxydetails nocache=\"false\"><server></server><port></port><auth></auth><domain></domain>"
           "<user></user><password></password></proxydetails>\n"
           "   <parameterelement type=\"head\" name=\"Authorization\" value=\"Basic c2VjcmV0\"/>\n"
           "   <parameterelement type=\"form\" name=\"q\" value=\"1\"/>\n"
           "  </httpelement>\n </http>\n</profile>\n";
}

TEST_F(Programs, DaemonModeSendsEventsToTheBridge)
{
    lumo::test::EventReceiver receiver;
    ASSERT_TRUE(receiver.Start());
    const std::string home = dir_->path() + "/daemon";
    for (const char *sub : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/profiles/active"})
        std::filesystem::create_directories(home + "/" + sub);
    testpeers::writeFile(home + "/vdx/profiles/active/web.xml", ProfileXml(web_->port()));

    testpeers::Process monitor;
    setenv("TARNHOME", home.c_str(), 1);
    monitor.start({LUMO_HTTP_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-datalog", "-bridgeport",
                   std::to_string(receiver.Port())},
                  home + "/monitor.out");
    unsetenv("TARNHOME");
    ASSERT_TRUE(receiver.WaitFor("event", 2, 60000)) << testpeers::fileTail(home + "/log/vdx/http.log");
    monitor.stop(SIGTERM);
    ASSERT_TRUE(receiver.WaitFor("watch", 2, 20000));

    const auto events = receiver.EventsOfType("event");
    const auto &first = events.front();
    EXPECT_EQ(first.Get("type"), "http");
    EXPECT_EQ(first.Get("service"), "HTTP");
    EXPECT_EQ(first.Get("status"), "200");
    EXPECT_EQ(first.Get("message"), "OK");
    EXPECT_EQ(first.Get("profile"), "web");
    EXPECT_EQ(first.Get("datalogpath"), "web/index");
    EXPECT_EQ(first.Get("_file_"), "/index.html");
    EXPECT_EQ(first.Get("_id_"), "HTTP 127.0.0.1 /index.html " + std::to_string(web_->port()) +
                                     " GET Authorization::<14 bytes> q=1");
    EXPECT_EQ(first.Get("parameter01"), "Authorization::<14 bytes>");
    EXPECT_NE(first.Get("_line_").find("\"<13 bytes>\""), std::string::npos); // the password
    EXPECT_TRUE(first.Has("checksum"));
    // "_line_" only with the first poll; the checksum is compared from the second.
    EXPECT_FALSE(events[1].Has("_line_"));
    EXPECT_EQ(events[1].Get("previousChecksum"), first.Get("checksum"));
    EXPECT_EQ(events[1].Get("_id_"), first.Get("_id_"));

    const std::string log = testpeers::readFile(home + "/log/vdx/http.log");
    for (const char *secret : {"pw-in-profile", "c2VjcmV0"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        for (const auto &event : events)
            for (const auto &property : event.properties)
                EXPECT_EQ(property.second.find(secret), std::string::npos) << property.first;
    }
    EXPECT_EQ(monitor.exitStatus(), 0);
    const std::string output = testpeers::readFile(home + "/monitor.out");
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

} // namespace
