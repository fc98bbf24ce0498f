// The page fetch against real peers: nginx (plain and TLS), tinyproxy (an
// http proxy and CONNECT tunnels) and the scripted python server.
#include "query_test_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "HttpCookies.h"
#include "HttpExtensions.h"
#include "HttpFetch.h"
#include "HttpTest.h"
#include "Peers.h"

namespace {

using querytest::CoreEnvironment;
using querytest::QueryFields;

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new CoreEnvironment(true));

using testsupport::CountOf;

// One fetched page as the test sees it.
struct Fetched {
    int status = 0;
    std::string message;
    std::map<std::string, std::string> metrics;
    bool Has(const std::string &name) const { return metrics.count(name) != 0; }
};

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override { httpSelectBuild(&HTTP_BUILD_HTTPS); }
    void TearDown() override { httpPageExtensionsReset(); }
    static void httpPageExtensionsReset()
    {
        httpMonitorExtensions = HttpMonitorExtensions{};
    }

    // Parses the query of `fields`, then fetches `url` as the poll's main page
    // (proxied as the test would mark it). `pollInterval`, when given, is
    // the query's poll interval (below the smallest the parser keeps).
    Fetched Fetch(const QueryFields &fields, const std::string &url, bool mainPage = true,
                  const char *pollInterval = nullptr)
    {
        Fetched out;
        node_ = querytest::MakeNode(fields.Tokens());
        EXPECT_EQ(parseQuery(node_.get()), 0);
        if (pollInterval != nullptr)
            query_node_set(node_.get(), QUERY_SLOT_POLL_INTERVAL, pollInterval);
        FetchPageHandle *pool = InitFetchPage(fetchPage, nullptr, HTTP_PAGE_LIMIT, 1);
        EXPECT_NE(pool, nullptr);
        pool->query = node_.get();
        PageBlock *page = AllocFetchPage(pool);
        page->url = strdup(url.c_str());
        page->mainPage = mainPage ? 1 : 0;
        page->pageType = PAGE_GET;
        page->proxied = fields.proxy == "true";
        fetchPage(page);
        out.status = page->status;
        out.message = page->message != nullptr ? page->message : "";
        for (auto *m = static_cast<PageMetric *>(ListFirst(page->metrics)); m != nullptr;
             m = static_cast<PageMetric *>(ListNext(m)))
            out.metrics[m->name] = m->value;
        downloadTime_ = page->downloadTime;
        FreeFetchPage(page);
        ShutdownFetchPage(pool);
        return out;
    }

    querytest::NodePtr node_;
    long double downloadTime_ = 0;
};

TEST_F(FetchTest, PlainPagesAndTheirMetrics)
{
    testsupport::TempDir dir;
    testsupport::NginxPeer web(dir.path() + "/web");
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());

    Fetched ok = Fetch(QueryFields{}, base + "/index.html");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.metrics["status"], "200");
    EXPECT_EQ(ok.metrics["message"], "OK");
    for (const char *name : {"lookupTime", "connectTime", "responseTime", "server"})
        EXPECT_TRUE(ok.Has(name)) << name;

    Fetched missing = Fetch(QueryFields{}, base + "/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.metrics["status"], "404");

    // A linked page: no metrics of its own, its times go into its download time.
    Fetched linked = Fetch(QueryFields{}, base + "/index.html", false);
    EXPECT_EQ(linked.status, 200);
    EXPECT_FALSE(linked.Has("responseTime"));
    EXPECT_GT(downloadTime_, 0.0L);
    EXPECT_EQ(CountOf(web.accessLogWith("GET /index.html HTTP/1.0|200", 2), "GET /index.html HTTP/1.0|200"), 2u);
}

TEST_F(FetchTest, FailuresEndInThePage)
{
    testsupport::TempDir dir;
    testsupport::ScriptPeer odd(dir.path() + "/odd");
    QueryFields quick;
    quick.timeout = "1";

    testsupport::ClosedPort closed;
    Fetched refused = Fetch(quick, "http://127.0.0.1:" + std::to_string(closed.Port()) + "/");
    EXPECT_EQ(refused.status, -1);
    EXPECT_EQ(refused.message, strerror(ECONNREFUSED));
    EXPECT_FALSE(refused.Has("responseTime"));

    Fetched silent = Fetch(quick, "http://127.0.0.1:" + std::to_string(odd.port()) + "/silent");
    EXPECT_EQ(silent.status, -2);
    EXPECT_EQ(silent.message, "Timed out wating to read");

    Fetched noHost = Fetch(quick, "/x");
    EXPECT_EQ(noHost.status, -1);
    EXPECT_EQ(noHost.message, "Couldn't get correct URL");
}

TEST_F(FetchTest, HttpsPageWithItsCertificateFacts)
{
    testsupport::TempDir dir;
    const auto cert = testsupport::MakeCertificate(
        dir.path(), "server", {.subject = "/O=Tarnwell Test/CN=localhost", .serialHex = "0123456789ABCDEF0123"});
    testsupport::NginxPeer web(dir.path() + "/web", {.tls = true, .certificate = cert.certificate, .key = cert.key});

    Fetched page = Fetch(QueryFields{}, "https://localhost:" + std::to_string(web.port()) + "/index.html");
    EXPECT_EQ(page.status, 200) << page.message;
    EXPECT_NE(page.metrics["sslSubjectName"].find("CN=localhost"), std::string::npos);
    // The serial number in full, in decimal.
    EXPECT_EQ(page.metrics["sslCertificateSerialNumber"], "5373003642731685151011");
    for (const char *name : {"sslHandshakeTime", "sslProtocolVersion", "sslCipherSuiteName", "sslIssuerName",
                             "sslServerCertificateValidFrom", "sslServerCertificateValidTo"})
        EXPECT_TRUE(page.Has(name)) << name;
    // The page's own host went out as SNI.
    EXPECT_NE(web.accessLogWith("sni=localhost").find("sni=localhost"), std::string::npos);
}

TEST_F(FetchTest, PagesThroughTheProxy)
{
    testsupport::TempDir dir;
    const auto cert = testsupport::MakeCertificate(dir.path(), "server");
    testsupport::NginxPeer web(dir.path() + "/web");
    testsupport::NginxPeer secure(dir.path() + "/secure",
                                {.tls = true, .certificate = cert.certificate, .key = cert.key});
    testsupport::TinyproxyPeer proxy(dir.path() + "/proxy");

    QueryFields fields;
    fields.proxy = "true";
    fields.proxyServer = "127.0.0.1";
    fields.proxyPort = std::to_string(proxy.port());

    // Plain http: the proxy is asked for the whole URL.
    Fetched plain = Fetch(fields, "http://127.0.0.1:" + std::to_string(web.port()) + "/index.html");
    EXPECT_EQ(plain.status, 200) << plain.message;
    EXPECT_NE(web.accessLogWith("GET /index.html").find("GET /index.html"), std::string::npos);

    // https: a CONNECT tunnel, then the handshake with the server.
    Fetched tunnelled = Fetch(fields, "https://127.0.0.1:" + std::to_string(secure.port()) + "/index.html");
    EXPECT_EQ(tunnelled.status, 200) << tunnelled.message;
    EXPECT_TRUE(tunnelled.Has("sslProtocolVersion"));
    EXPECT_EQ(CountOf(proxy.log(), "CONNECT 127.0.0.1:" + std::to_string(secure.port())), 1u);
}

TEST_F(FetchTest, RefusedTunnelReportsTheProxysAnswer)
{
    testsupport::TempDir dir;
    testsupport::NginxPeer plainWeb(dir.path() + "/web");
    // The only port the proxy tunnels to: held, so never the web server's.
    const testsupport::ClosedPort allowed;
    testsupport::TinyproxyPeer proxy(dir.path() + "/proxy", {.connectPorts = {allowed.Port()}});

    QueryFields fields;
    fields.proxy = "true";
    fields.proxyServer = "127.0.0.1";
    fields.proxyPort = std::to_string(proxy.port());
    Fetched refused = Fetch(fields, "https://127.0.0.1:" + std::to_string(plainWeb.port()) + "/");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.metrics["status"], "403");
    EXPECT_FALSE(refused.message.empty());
    EXPECT_NE(CoreEnvironment::instance->Log().find("SSL connection to 127.0.0.1:" + std::to_string(plainWeb.port()) +
                                                    " failed"),
              std::string::npos);

    // A tunnel the proxy opens to a server that does not speak TLS: the
    // CONNECT answer's 200 is only a metric, the page itself has failed.
    testsupport::TinyproxyPeer open(dir.path() + "/open");
    fields.proxyPort = std::to_string(open.port());
    Fetched broken = Fetch(fields, "https://127.0.0.1:" + std::to_string(plainWeb.port()) + "/");
    EXPECT_EQ(broken.metrics["status"], "200");
    EXPECT_EQ(broken.status, -1);
    EXPECT_EQ(broken.message, "SSL handshake failed");
}

// Hooks that ask for one reconnect of the page's request.
int g_reconnects = 0;
int g_nextSteps = 0;
int AskOnceForReconnect(PageBlock *, int connectRequest, int, int)
{
    ++g_nextSteps;
    return connectRequest == 0 && g_reconnects == 0 ? HTTP_FETCH_RECONNECT : HTTP_FETCH_DONE;
}
int CountReconnect(PageBlock *, int)
{
    ++g_reconnects;
    return 0;
}

TEST_F(FetchTest, ReconnectThroughTheProxyRebuildsTheTunnel)
{
    testsupport::TempDir dir;
    const auto cert = testsupport::MakeCertificate(dir.path(), "server");
    testsupport::NginxPeer secure(dir.path() + "/secure",
                                {.tls = true, .certificate = cert.certificate, .key = cert.key});
    testsupport::TinyproxyPeer proxy(dir.path() + "/proxy");
    g_reconnects = 0;
    g_nextSteps = 0;
    httpMonitorExtensions.authNextStep = AskOnceForReconnect;
    httpMonitorExtensions.authReconnected = CountReconnect;

    QueryFields fields;
    fields.proxy = "true";
    fields.proxyServer = "127.0.0.1";
    fields.proxyPort = std::to_string(proxy.port());
    Fetched page = Fetch(fields, "https://127.0.0.1:" + std::to_string(secure.port()) + "/index.html");
    EXPECT_EQ(page.status, 200) << page.message;
    EXPECT_EQ(g_reconnects, 1);
    // Two tunnels, each carrying one request to the server.
    EXPECT_EQ(CountOf(proxy.log(), "CONNECT 127.0.0.1:" + std::to_string(secure.port())), 2u);
    EXPECT_EQ(CountOf(secure.accessLogWith("GET /index.html", 2), "GET /index.html"), 2u);
}

// ---- Servers of today and hostile ones ----

double Seconds(const std::string &text)
{
    return text.empty() ? -1.0 : strtod(text.c_str(), nullptr);
}

// A TLS 1.3 server sends session tickets after the handshake; the wait for
// the answer ends on the answer, so the server's thinking time is the
// response time (not the download time), and a server that never answers
// times out waiting for it.
TEST_F(FetchTest, Tls13AnswerWaitEndsOnTheAnswerNotOnSessionTickets)
{
    testsupport::TempDir dir;
    const auto cert = testsupport::MakeCertificate(dir.path(), "server");
    testsupport::ScriptPeer tls(dir.path() + "/tls", {.tls = true, .certificate = cert.certificate, .key = cert.key});
    const std::string base = "https://localhost:" + std::to_string(tls.port());

    constexpr double kThink = 1.5;
    QueryFields patient;
    patient.timeout = "10";
    Fetched late = Fetch(patient, base + "/think?delay=1500");
    EXPECT_EQ(late.status, 200) << late.message;
    EXPECT_EQ(late.metrics["sslProtocolVersion"], "TLSv1.3");
    EXPECT_GE(Seconds(late.metrics["responseTime"]), kThink);
    EXPECT_LT(static_cast<double>(downloadTime_), kThink);

    QueryFields quick;
    quick.timeout = "1";
    Fetched silent = Fetch(quick, base + "/silent");
    EXPECT_EQ(silent.status, -2);
    EXPECT_EQ(silent.message, "Timed out wating to read");
    EXPECT_EQ(silent.metrics["sslProtocolVersion"], "TLSv1.3");
    EXPECT_FALSE(silent.Has("responseTime"));
}

// The per-wait time-out never fires against a server that keeps sending:
// the fetch ends once the poll has run as long as its poll interval, and
// says so, for a dripped body, an endless one (plain and TLS), a dripped
// CONNECT answer, and a page that would start after the bound.
TEST_F(FetchTest, PollIntervalBoundsATransferThatKeepsGoing)
{
    testsupport::TempDir dir;
    const auto cert = testsupport::MakeCertificate(dir.path(), "server");
    testsupport::ScriptPeer odd(dir.path() + "/odd");
    testsupport::ScriptPeer tls(dir.path() + "/tls", {.tls = true, .certificate = cert.certificate, .key = cert.key});
    const std::string plain = "http://127.0.0.1:" + std::to_string(odd.port());
    const std::string secure = "https://localhost:" + std::to_string(tls.port());
    const std::string bound = "Poll period of 2 seconds exceeded";

    QueryFields quick;
    quick.timeout = "1"; // each wait: the server never pauses that long
    for (const std::string &url : {plain + "/drip?delay=100", plain + "/endless", secure + "/endless"}) {
        SCOPED_TRACE(url);
        Fetched f = Fetch(quick, url, true, "2");
        EXPECT_EQ(f.status, -1);
        EXPECT_EQ(f.message, bound);
        EXPECT_EQ(f.metrics["status"], "200"); // the answer had begun
    }

    QueryFields proxied = quick;
    proxied.proxy = "true";
    proxied.proxyServer = "127.0.0.1";
    proxied.proxyPort = std::to_string(odd.port());
    Fetched tunnel = Fetch(proxied, secure + "/ok", true, "2");
    EXPECT_EQ(tunnel.status, -1);
    EXPECT_EQ(tunnel.message, bound);

    // Linked pages fetched after the bound fail without a connection.
    const size_t before = CountOf(odd.requests(), "----");
    node_ = querytest::MakeNode(quick.Tokens());
    ASSERT_EQ(parseQuery(node_.get()), 0);
    query_node_set(node_.get(), QUERY_SLOT_POLL_INTERVAL, "1");
    FetchPageHandle *pool = InitFetchPage(fetchPage, nullptr, HTTP_PAGE_LIMIT, 1);
    ASSERT_NE(pool, nullptr);
    pool->query = node_.get();
    pool->started -= 1.0L; // the poll began a poll interval ago
    PageBlock *page = AllocFetchPage(pool);
    page->url = strdup((plain + "/ok").c_str());
    page->pageType = PAGE_GET;
    fetchPage(page);
    EXPECT_EQ(page->status, -1);
    EXPECT_EQ(std::string(page->message != nullptr ? page->message : ""), "Poll period of 1 seconds exceeded");
    FreeFetchPage(page);
    ShutdownFetchPage(pool);
    EXPECT_EQ(CountOf(odd.requests(), "----"), before);
}

// A Content-Length beyond any body the server can mean is kept: the short
// body that follows fails the page as cut short, as 2^32 + 6 always did.
TEST_F(FetchTest, HugeContentLengthFailsAShortBody)
{
    testsupport::TempDir dir;
    testsupport::ScriptPeer odd(dir.path() + "/odd");
    const std::string base = "http://127.0.0.1:" + std::to_string(odd.port()) + "/raw/";
    for (const char *length : {"4294967302", "12345678901234567", "9223372036854775808", "99999999999999999999"}) {
        SCOPED_TRACE(length);
        const std::string name = std::string("len") + length;
        odd.writeFixture(name, std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\nabcdef");
        Fetched f = Fetch(QueryFields{}, base + name);
        EXPECT_EQ(f.status, -1);
        EXPECT_EQ(f.message, "Connection closed unexpectedly");
    }
}

// A server sending thousands of new cookies on every redirect and every
// poll: the test keeps at most the 50 newest of the server's domain, also
// across polls (daemon mode keeps the jar).
TEST_F(FetchTest, CookieFloodStaysWithinTheJarsBounds)
{
    testsupport::TempDir dir;
    testsupport::ScriptPeer odd(dir.path() + "/odd");
    ASSERT_EQ(initCookieJar(), 0);
    httpPageExtensions.addCookie = addCookie; // the jar as the monitor installs it
    const std::string key = "flood/datalog";
    node_ = querytest::MakeNode(QueryFields{}.Tokens());
    ASSERT_EQ(parseQuery(node_.get()), 0);
    query_node_set(node_.get(), QUERY_SLOT_DATALOG_PATH, key.c_str());

    constexpr int kPerAnswer = 2000, kHops = 3, kPolls = 3;
    const std::string url = "http://127.0.0.1:" + std::to_string(odd.port()) + "/cookies?count=" +
                            std::to_string(kPerAnswer) + "&hops=" + std::to_string(kHops);
    int sent = 0;
    for (int poll = 0; poll < kPolls; ++poll) {
        FetchPageHandle *pool = InitFetchPage(fetchPage, nullptr, HTTP_PAGE_LIMIT, 1);
        ASSERT_NE(pool, nullptr);
        pool->query = node_.get();
        PageBlock *page = AllocFetchPage(pool);
        page->url = strdup(url.c_str());
        page->mainPage = 1;
        page->pageType = PAGE_GET;
        AddFetchPage(page, 0);
        int pages = 0;
        while (PageBlock *done = GetFetchPageResult(pool)) {
            EXPECT_TRUE(done->status == 200 || done->status == 302) << done->status;
            ++pages;
            FreeFetchPage(done);
        }
        ShutdownFetchPage(pool);
        EXPECT_EQ(pages, kHops + 1);
        sent += (kHops + 1) * kPerAnswer;
        EXPECT_EQ(cookieJarCount(key.c_str()), 50u) << "poll " << poll;
    }
    // The newest cookie is kept, the first is long gone.
    char out[10000];
    ASSERT_EQ(getCookieHeader(key.c_str(), "127.0.0.1", "/", 0, out, sizeof out), 0);
    const std::string header = out;
    EXPECT_NE(header.find(" c" + std::to_string(sent - 1) + "="), std::string::npos);
    EXPECT_NE(header.find(" c" + std::to_string(sent - 50) + "="), std::string::npos);
    EXPECT_EQ(header.find(" c" + std::to_string(sent - 51) + "="), std::string::npos);
    httpPageExtensions.addCookie = nullptr;
    freeCookieJar();
}

} // namespace
