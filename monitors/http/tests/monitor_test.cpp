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
#include "Peers.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;

using httprun::Query;
using httprun::Result;

// Runs the monitor programs as child processes and compares the name and value lines they print,
// their logs and their events with what the peers served. The directory, certificate, web servers,
// scripted peer and proxy are started once and shared by the tests, which take the ports from
// them. Most tests fill a Query, call Run and read single values from the Result. The command line
// and daemon tests start the process themselves, because they need it while it is still running.
class Programs : public ::testing::Test {
protected:
    // The order matters: the directory comes first because the peers and the certificate are
    // created under it, and the certificate must exist before the TLS server that uses it.
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir("lumo-http-monitor");
        // The fixed serial number lets a test compare the printed decimal value exactly.
        cert_ = new testsupport::Certificate(testsupport::MakeCertificate(
            dir_->path(), "server", {.subject = "/O=Tarnwell Test/CN=localhost", .serialHex = "0A1B2C3D4E5F60718293"}));
        web_ = new testsupport::NginxPeer(dir_->path() + "/web");
        web_->writeFile("index.html", "<html><body>index</body></html>\n");
        secure_ = new testsupport::NginxPeer(dir_->path() + "/secure",
                                           {.tls = true, .certificate = cert_->certificate, .key = cert_->key});
        odd_ = new testsupport::ScriptPeer(dir_->path() + "/odd");
        proxy_ = new testsupport::TinyproxyPeer(dir_->path() + "/proxy");
    }
    // Runs in the reverse order of creation, so the directory goes only after the peers that live
    // in it.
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
        // The program's path decides whether the run is treated as https, so callers pass one of
        // the two monitor constants rather than a path of their own.
        const bool https = strcmp(program, LUMO_HTTPS_MONITOR) == 0;
        // The counter gives each run its own directory, /run1, /run2 and so on, so a test may call
        // Run more than once without mixing files.
        return httprun::Run(dir_->path() + "/run" + std::to_string(++runs_), test,
                            {.program = program, .args = std::move(args), .stackLimit = stackLimit}, https);
    }

    static std::string Port(int port) { return std::to_string(port); }

    // Pointers, because the peers are to be created in SetUpTestSuite and destroyed in
    // TearDownTestSuite, not during the program's static initialization and exit.
    inline static testsupport::TempDir *dir_ = nullptr;
    inline static testsupport::Certificate *cert_ = nullptr;
    inline static testsupport::NginxPeer *web_ = nullptr;
    inline static testsupport::NginxPeer *secure_ = nullptr;
    inline static testsupport::ScriptPeer *odd_ = nullptr;
    inline static testsupport::TinyproxyPeer *proxy_ = nullptr;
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
        // The names are compared in order, so this list also fixes the sequence of the result
        // lines. The TLS lines belong between connectTime and version, which is why the list is
        // built in three steps.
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
        // Only the start is compared, because the server's version may follow the name.
        EXPECT_EQ(r.Get("server").rfind("nginx", 0), 0u);
        std::cout << program << " result lines:\n" << r.Text();
    }
}

// An answered request can still be a bad page: the server's 404 is reported, but the message is
// the monitor's own text, the percentage is 0.00 and the service level 3. No linked page is
// listed.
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
    // The scripted peer answers with a redirect to the path given after "to=".
    test.page = "/redirect?to=/ok";
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    // The main page keeps its own 302 and still counts as OK. The target is listed as the first
    // linked page with its own result, pageCount leaves the main page out, and lastStatus is that
    // of the target.
    EXPECT_EQ(r.Get("status"), "302");
    EXPECT_EQ(r.Get("message"), "OK");
    // The target was given as a bare path, and the reported URL is completed with the origin's
    // host and port.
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
    // This is the certificate's serial 0A1B2C3D4E5F60718293 in decimal. It is larger than 2 to the
    // power of 64, so printing it correctly takes more than a 64-bit integer.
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
    // Through a proxy the page is reported as a full URL, not as a bare path.
    EXPECT_EQ(r.Get("page"), "http://127.0.0.1:" + test.port + "/index.html");
    // With proxy tokens the origin stays "host" and "port".
    EXPECT_EQ(r.Get("host"), "127.0.0.1");
    EXPECT_EQ(r.Get("port"), test.port);
    EXPECT_EQ(r.Get("proxyServer"), "127.0.0.1");
    EXPECT_EQ(r.Get("proxyPort"), test.proxyPort);
}

TEST_F(Programs, RefusedPortAndTimeout)
{
    testsupport::ClosedPort closed;
    Query refused;
    refused.port = Port(closed.Port());
    const Result r = Run(LUMO_HTTP_MONITOR, refused);
    SCOPED_TRACE(r.Text());
    // A page that cannot be fetched is a result and not a program failure, so the exit code stays
    // 0.
    EXPECT_EQ(r.exitCode, 0);
    // The message is the system's own error text, taken from strerror here so that it matches on
    // the machine running the test.
    EXPECT_EQ(r.Get("message"), strerror(ECONNREFUSED));
    EXPECT_FALSE(r.Has("responseTime"));
    EXPECT_FALSE(r.Has("downloadTime"));
    EXPECT_EQ(r.Get("percentageDownloadedGood"), "0.00");
    // Without an answer the output ends with totalTime at 999999, while the response and download
    // times are left out altogether instead of being printed as 0.
    EXPECT_EQ(r.lines.back(), std::make_pair(std::string("totalTime"), std::string("999999")));

    Query silent;
    silent.port = Port(odd_->port());
    // The peer accepts this request but does not answer it, so the run ends by the short timeout
    // and not by a connection error.
    silent.page = "/silent";
    silent.timeout = "1";
    const Result t = Run(LUMO_HTTP_MONITOR, silent);
    SCOPED_TRACE(t.Text());
    EXPECT_EQ(t.Get("message"), "Timed out wating to read");
    EXPECT_EQ(t.Get("serviceLevel"), "3");
}

// A TLS 1.3 server that never answers: its session tickets do not count as
// an answer, so the poll is "no answer from the server" (no totalTime, the
// 999999 of the result), not an HTTP error.
TEST_F(Programs, SilentTls13ServerIsNoAnswer)
{
    // A TLS peer for this test alone; it reuses the suite's certificate and ends with the test.
    testsupport::ScriptPeer tls(dir_->path() + "/tls13",
                                {.tls = true, .certificate = cert_->certificate, .key = cert_->key});
    Query silent;
    silent.host = "localhost";
    silent.port = Port(tls.port());
    silent.page = "/silent";
    silent.timeout = "1";
    const Result r = Run(LUMO_HTTPS_MONITOR, silent);
    SCOPED_TRACE(r.Text());
    // The protocol version proves that the handshake was completed, so the timeout falls in the
    // wait for the HTTP answer.
    EXPECT_EQ(r.Get("sslProtocolVersion"), "TLSv1.3");
    EXPECT_EQ(r.Get("message"), "Timed out wating to read");
    EXPECT_FALSE(r.Has("status"));
    EXPECT_FALSE(r.Has("responseTime"));
    EXPECT_EQ(r.lines.back(), std::make_pair(std::string("totalTime"), std::string("999999")));
}

TEST_F(Programs, FormThatIsNeverFound)
{
    Query test;
    test.port = Port(web_->port());
    test.command = "post";
    // The default page is /index.html, whose body written at set-up has no form. The status
    // therefore remains the 200 of the page that was searched, and the failure shows in the
    // message alone.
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
    // The only HTTP answer in this run is the proxy's reply to CONNECT, so that is the status
    // shown. Whoever judges the page has to look at the message and percentage as well.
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
    // Parameters come in two spellings, "name=value" and "name::value", and masking has to work
    // for both.
    test.nameValues = {"password=hunter2", "Authorization::Basic c2VjcmV0", "q=1"};
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text());
    EXPECT_EQ(r.Get("parameter01"), "password=<7 bytes>");
    // The count covers the whole value: "Basic " is 6 characters and the rest 8, which makes 14.
    // The name and separator stay readable.
    EXPECT_EQ(r.Get("parameter02"), "Authorization::<14 bytes>");
    EXPECT_EQ(r.Get("parameter03"), "q=1");
    EXPECT_EQ(r.Get("username"), "alice");
    // Each secret is searched for in the result lines and in the log, because masking one of them
    // would not protect the other.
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
    // The mask gives the length of the value: "1234" and "k-55" have 4 characters each.
    EXPECT_EQ(r.Get("parameter04"), "PIN=<4 bytes>");
    EXPECT_EQ(r.Get("parameter05"), "X-Api-Key::<4 bytes>");
}

// A peer that closes inside the header block (a header line cut short, no
// empty line) fails the page exactly as a body cut short does.
TEST_F(Programs, CloseInsideTheHeaderFailsThePage)
{
    // The status line is complete and says 200, and the bytes stop in the middle of a header name.
    // A check of the status alone would thus take the page for good.
    odd_->writeFixture("cut-header", "HTTP/1.1 200 OK\r\nServer: tiny\r\nContent-Ty");
    Query test;
    test.port = Port(odd_->port());
    test.page = "/raw/cut-header";
    const Result cut = Run(LUMO_HTTP_MONITOR, test);
    // The same query is sent again with another page, so the two results differ only by where the
    // peer closed the connection.
    test.page = "/close-in-body";
    const Result body = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(cut.Text() + "----\n" + body.Text());
    EXPECT_EQ(body.Get("message"), "Connection closed unexpectedly");
    EXPECT_EQ(cut.Get("message"), "Connection closed unexpectedly");
    EXPECT_EQ(cut.Get("percentageDownloadedGood"), "0.00");
    // Comparing the two runs with each other keeps both kinds of cut tied together if the rating
    // ever changes.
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
    // Started directly, not through Run, because /proc has to be read while the process is alive.
    // The open pipe on standard input keeps it waiting for a query.
    testsupport::ChildProcess monitor({LUMO_HTTPS_MONITOR, "-transx", "-messagelevel", "debug", "-messagelog", log,
                                       "-sslkeypassword", "Key-Pw-7781"},
                                      {.pipeStdin = true, .env = {"TARNHOME=" + base + "/home"}});
    // The monitor waits for its query on standard input once start-up is done.
    const bool started = testsupport::WaitFor(
        [&] { return testsupport::ReadFile(log).find("Seeding random number generator") != std::string::npos; }, 10s);
    const std::string cmdline = testsupport::ReadFile("/proc/" + std::to_string(monitor.Pid()) + "/cmdline");
    // Closing standard input gives the monitor its end of input; it is killed if it has not exited
    // in time.
    monitor.CloseInput();
    if (!monitor.WaitExit(10s))
        monitor.Kill();
    ASSERT_TRUE(started) << testsupport::ReadFile(log);
    // The arguments in cmdline are separated by zero bytes. The explicit length 16 is the 15
    // characters of the option plus its zero, which a plain C string would lose. Finding the
    // option shows that the command line was really read and that only the value is gone.
    EXPECT_NE(cmdline.find(std::string("-sslkeypassword\0", 16)), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Key-Pw-7781"), std::string::npos) << cmdline;
    EXPECT_EQ(testsupport::ReadFile(log).find("Key-Pw-7781"), std::string::npos);
}

// Threads that no process can give a stack to: the fetch worker cannot
// start, and the poll reports its main page as failed.
TEST_F(Programs, WorkerThatCannotStartFailsThePage)
{
    Query test;
    test.port = Port(web_->port());
    // 1 << 46 bytes is 64 TiB for one stack. The cast to rlim_t has to come before the shift,
    // because an int cannot be shifted that far.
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
    // Adds the form field q=1 to the profile, which shows up again at the end of the event's
    // "_id_".
    return httprun::NginxProfile(webPort, "   <parameterelement type=\"form\" name=\"q\" value=\"1\"/>\n");
}

TEST_F(Programs, DaemonModeSendsEventsToTheBridge)
{
    // The receiver is started before the monitor, since its port goes into the monitor's command
    // line.
    lumo::test::EventReceiver receiver;
    ASSERT_TRUE(receiver.Start());
    const std::string home = dir_->path() + "/daemon";
    for (const char *sub : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/profiles/active"})
        std::filesystem::create_directories(home + "/" + sub);
    // The profile must be in place before the program starts. The events name it "web", as the
    // file does.
    testsupport::WriteFile(home + "/vdx/profiles/active/web.xml", ProfileXml(web_->port()));

    testsupport::ChildProcess monitor({LUMO_HTTP_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-datalog",
                                       "-bridgeport", std::to_string(receiver.Port())},
                                      {.output = home + "/monitor.out", .env = {"TARNHOME=" + home}});
    // Two events are needed because the second poll is checked against the first. On failure the
    // end of the monitor's log is shown.
    ASSERT_TRUE(receiver.WaitFor("event", 2, 60000)) << testsupport::FileTail(home + "/log/vdx/http.log");
    monitor.Stop(SIGTERM);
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
    // The id joins service, host, page, port, command and parameters. Secrets in it are masked
    // just as they are in the parameter lines.
    EXPECT_EQ(first.Get("_id_"), "HTTP 127.0.0.1 /index.html " + std::to_string(web_->port()) +
                                     " GET Authorization::<14 bytes> q=1");
    EXPECT_EQ(first.Get("parameter01"), "Authorization::<14 bytes>");
    // The password "pw-in-profile" has 13 characters, so the profile line carries its length in
    // place of the text.
    EXPECT_NE(first.Get("_line_").find("\"<13 bytes>\""), std::string::npos); // the password
    EXPECT_TRUE(first.Has("checksum"));
    // "_line_" only with the first poll; the checksum is compared from the second.
    EXPECT_FALSE(events[1].Has("_line_"));
    // The second poll carries the first one's checksum as the previous value, which shows that it
    // is kept between polls. The id has to stay equal so that both events belong to the same test.
    EXPECT_EQ(events[1].Get("previousChecksum"), first.Get("checksum"));
    EXPECT_EQ(events[1].Get("_id_"), first.Get("_id_"));

    const std::string log = testsupport::ReadFile(home + "/log/vdx/http.log");
    // Both secrets are searched for in the log and in every property of each received event, so a
    // new property that repeats a profile value would be caught as well.
    for (const char *secret : {"pw-in-profile", "c2VjcmV0"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        for (const auto &event : events)
            for (const auto &property : event.properties)
                EXPECT_EQ(property.second.find(secret), std::string::npos) << property.first;
    }
    // Status 0 means that the daemon handled SIGTERM and ended by itself, as a process killed by
    // the signal would report something else.
    EXPECT_EQ(monitor.WaitStatus(), 0);
    const std::string output = testsupport::ReadFile(home + "/monitor.out");
    // In a build with sanitizers their reports land in this output, so a memory or undefined
    // behavior error fails the test even if all events were right.
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

} // namespace
