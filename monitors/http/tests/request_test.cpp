// Request building: the exact bytes a loopback peer receives for each kind
// of page, the refusal of unsafe parts, the extension points, and logs that
// never show a secret.
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpUrl.h"
#include "reader_test_support.h"


namespace {

using readertest::Connection;
using readertest::CoreEnvironment;
using readertest::LoopbackPeer;
using readertest::PageFixture;

::testing::Environment *const coreEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// Keeps the return value next to the received bytes, so a test can tell a refusal from a request
// that was sent but differs.
struct Sent {
    int result;
    std::string wire;
};

// Sends the page's request to a fresh peer and returns what arrived.
Sent SendTo(PageFixture &fixture, const char *target)
{
    LoopbackPeer peer;
    // The peer sends no reply and reads until the client closes. Stopping at Content-length
    // instead would hide any bytes sent after the body.
    peer.Serve("", false, true);
    Connection connection(peer.port());
    const int result = sendRequest(connection.sock(), "127.0.0.1", target, fixture.page());
    // The close is what ends the peer's read. Without it Join would block until the peer's 10
    // second wait runs out.
    connection.Close();
    // The peer's thread writes the request text, so it may be read only after the join.
    peer.Join();
    return {result, peer.request()};
}

// Adds a discovered form with the given fields to the page.
void GiveForm(PageFixture &fixture, const std::vector<std::pair<std::string, std::string>> &fields)
{
    // The zeroed memory starts fieldCount at 0, which the loop uses as its first index.
    HtmlForm *form = static_cast<HtmlForm *>(calloc(1, sizeof(HtmlForm)));
    form->processed = 1;
    for (const auto &[name, value] : fields) {
        // Name and value share one index, and the count grows only after both are stored. The
        // number of fields is not checked against the form's arrays, so callers keep their lists
        // short.
        form->fieldNames[form->fieldCount] = strdup(name.c_str());
        form->fieldValues[form->fieldCount] = strdup(value.c_str());
        ++form->fieldCount;
    }
    // Replaces the page's form pointer outright, so call this once for a page that has no form
    // yet.
    fixture.page()->form = form;
}

// The URL and the target are separate inputs: the Host header comes from the URL, the request line
// from the target. A case may therefore pair kUrl with a target that has nothing to do with it.
struct RequestCase {
    const char *name;
    std::vector<std::string> tokens;
    int pageType;
    const char *command;
    const char *url;
    const char *target;
    const char *proxyCache;
    std::vector<std::pair<std::string, std::string>> form;
    int result;
    const char *wire;     // exact bytes
    // Compared only when result is not 0, so successful cases leave it null.
    const char *message;  // page message on failure
};

class Request : public ::testing::TestWithParam<RequestCase> {
protected:
    // The scheme is global. 1 stands for the HTTPS build, whose own port 443 is left out of the
    // Host header; the expected bytes of the cases count on it.
    void TearDown() override { httpSetBuildScheme(1); }
};

TEST_P(Request, SendsExactlyTheCheckedRequest)
{
    const RequestCase &c = GetParam();
    PageFixture fixture(c.tokens);
    fixture.Set(HTTP_SLOT_COMMAND, c.command);
    fixture.Set(HTTP_SLOT_PROXY_CACHE, c.proxyCache);
    fixture.page()->pageType = c.pageType;
    fixture.SetUrl(c.url);
    if (!c.form.empty())
        GiveForm(fixture, c.form);

    const Sent sent = SendTo(fixture, c.target);
    EXPECT_EQ(sent.result, c.result);
    // A refused case expects an empty text here: the check has to fail before the first byte is
    // written, not halfway through the request. The comparison ends at a zero byte, so no expected
    // text may contain one.
    EXPECT_EQ(sent.wire, c.wire);
    if (c.result != 0) {
        EXPECT_EQ(fixture.page()->status, -1);
        ASSERT_NE(fixture.page()->message, nullptr);
        EXPECT_STREQ(fixture.page()->message, c.message);
    }
    // This holds for a POST without pairs too: the body counts as sent although there was nothing
    // to send.
    if (c.pageType == PAGE_POST && c.result == 0) {
        EXPECT_EQ(fixture.page()->postBodySent, 1);
    }
}

// Port 8080 is the default of neither scheme, so the Host header has to carry it in both builds.
const char *const kUrl = "http://www.example.test:8080/index.html";

// The expected texts also fix the header order: user headers, the automatic Host, then the content
// or cache headers. GETALL goes out as GET. A blank in the target is escaped, while a line break
// refuses the request. The no-cache pair depends on the URL's scheme, as the build is the same in
// both cases. Content-length counts encoded bytes: "q=a+b&c=d" is 9, and the discovered form is
// 34, made of "id=7" (4), "&note=" (6), the encoded value (16) and "&extra=1" (8).
INSTANTIATE_TEST_SUITE_P(
    Cases, Request,
    ::testing::Values(
        RequestCase{"Get", {}, PAGE_GET, "GET", kUrl, "/index.html", "false", {}, 0,
                    "GET /index.html HTTP/1.0\r\nHost: www.example.test:8080\r\n\r\n", nullptr},
        // A Host token replaces the automatic Host header.
        RequestCase{"HostToken", {"Host::example"}, PAGE_GET, "GET", kUrl, "/index.html", "false", {}, 0,
                    "GET /index.html HTTP/1.0\r\nHost: example\r\n\r\n", nullptr},
        // Name::value goes out as "Name: value"; the port is left out only
        // when it is the build's own (443 here).
        RequestCase{"UserHeader", {"X-Trace::a=b"}, PAGE_GETALL, "GETALL", "http://a.test/x", "/x", "false", {}, 0,
                    "GET /x HTTP/1.0\r\nX-Trace: a=b\r\nHost: a.test:80\r\n\r\n", nullptr},
        RequestCase{"HttpsDefaultPort", {}, PAGE_GET, "GET", "https://s.test/x", "/x", "false", {}, 0,
                    "GET /x HTTP/1.0\r\nHost: s.test\r\n\r\n", nullptr},
        // The method goes out in upper case whatever the profile's case.
        RequestCase{"LowerCaseCommand", {}, PAGE_HEAD, "head", kUrl, "/index.html", "false", {}, 0,
                    "HEAD /index.html HTTP/1.0\r\nHost: www.example.test:8080\r\n\r\n", nullptr},
        RequestCase{"MethodWithBlank", {}, PAGE_HEAD, "GE T", kUrl, "/index.html", "false", {}, -1, "",
                    "Invalid request method"},
        // No line break from the profile or the server reaches the wire.
        RequestCase{"HeaderWithLineBreak", {"X-A::v\r\nInjected: 1"}, PAGE_GET, "GET", kUrl, "/", "false", {}, -1,
                    "", "Invalid user defined header"},
        RequestCase{"HeaderWithLineFeed", {"X-A::v\nInjected: 1"}, PAGE_GET, "GET", kUrl, "/", "false", {}, -1, "",
                    "Invalid user defined header"},
        RequestCase{"HeaderWithControlByte", {"X-A::v\x01w"}, PAGE_GET, "GET", kUrl, "/", "false", {}, -1, "",
                    "Invalid user defined header"},
        RequestCase{"HeaderNameWithBlank", {"Bad Name::v"}, PAGE_GET, "GET", kUrl, "/", "false", {}, -1, "",
                    "Invalid user defined header"},
        RequestCase{"TargetWithLineBreak", {}, PAGE_GET, "GET", kUrl, "/x\r\nEvil: 1", "false", {}, -1, "",
                    "Invalid request target"},
        RequestCase{"HostWithLineBreak", {}, PAGE_GET, "GET", "http://a\rb/x", "/x", "false", {}, -1, "",
                    "Invalid host in URL"},
        RequestCase{"TargetWithBlank", {}, PAGE_GET, "GET", kUrl, "/a b", "false", {}, 0,
                    "GET /a%20b HTTP/1.0\r\nHost: www.example.test:8080\r\n\r\n", nullptr},
        // A POST without pairs ends the header block, nothing more.
        RequestCase{"PostWithoutPairs", {"X-A::1"}, PAGE_POST, "POST", kUrl, "/index.html", "false", {}, 0,
                    "POST /index.html HTTP/1.0\r\nX-A: 1\r\nHost: www.example.test:8080\r\n\r\n", nullptr},
        // Profile tokens are pre-encoded: blanks become "+", "&" and "="
        // stay; the cookie token goes to the jar, not into the body.
        RequestCase{"PostTokens", {"q=a b&c=d", "cookie:sid=1"}, PAGE_POST, "POST", kUrl, "/index.html", "false", {},
                    0,
                    "POST /index.html HTTP/1.0\r\nHost: www.example.test:8080\r\n"
                    "Content-type: application/x-www-form-urlencoded\r\nContent-length: 9\r\n\r\nq=a+b&c=d",
                    nullptr},
        // Discovered values are encoded one name and one value at a time; a
        // token with a field's name gives that field its value in place.
        RequestCase{"PostDiscoveredForm", {"id=7", "extra=1"}, PAGE_POST, "POST", kUrl, "/index.html", "false",
                    {{"id", "3"}, {"note", "x&y=1% +"}}, 0,
                    "POST /index.html HTTP/1.0\r\nHost: www.example.test:8080\r\n"
                    "Content-type: application/x-www-form-urlencoded\r\nContent-length: 34\r\n\r\n"
                    "id=7&note=x%26y%3D1%25+%2B&extra=1",
                    nullptr},
        RequestCase{"NoCacheForPlainHttp", {}, PAGE_GET, "GET", kUrl, "/index.html", "true", {}, 0,
                    "GET /index.html HTTP/1.0\r\nHost: www.example.test:8080\r\n"
                    "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
                    nullptr},
        RequestCase{"NoCacheNotForHttps", {}, PAGE_GET, "GET", "https://s.test/x", "/x", "true", {}, 0,
                    "GET /x HTTP/1.0\r\nHost: s.test\r\n\r\n", nullptr}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

TEST(RequestBuild, HttpBuildLeavesOutPort80)
{
    // Must come before the first request, since the scheme decides which port the Host header
    // leaves out.
    httpSetBuildScheme(0);
    PageFixture fixture;
    fixture.Set(HTTP_SLOT_COMMAND, "GET");
    fixture.page()->pageType = PAGE_GET;
    fixture.SetUrl("http://a.test/x");
    const Sent plain = SendTo(fixture, "/x");
    // The same page is sent a second time with only its URL changed, so the difference in the Host
    // header comes from the scheme alone.
    fixture.SetUrl("https://a.test/x");
    const Sent secure = SendTo(fixture, "/x");
    // This test has no fixture to restore the scheme, so it does so itself, before the checks.
    httpSetBuildScheme(1);
    EXPECT_EQ(plain.wire, "GET /x HTTP/1.0\r\nHost: a.test\r\n\r\n");
    // The mirror image of the HTTPS build: there "http" shows ":80", here "https" shows ":443".
    EXPECT_EQ(secure.wire, "GET /x HTTP/1.0\r\nHost: a.test:443\r\n\r\n");
}

TEST(RequestBuild, WriteFailureSetsTheErrorText)
{
    PageFixture fixture;
    fixture.page()->pageType = PAGE_GET;
    fixture.SetUrl(kUrl);
    LoopbackPeer peer;
    peer.Serve("", false, true);
    // The connection is really opened first, so that the peer has something to accept and its
    // thread ends at once instead of waiting out its time limit.
    Connection connection(peer.port());
    // Closing before the send makes the write fail on a bad descriptor, which gives a predictable
    // error without any timing.
    connection.Close();
    EXPECT_EQ(sendRequest(connection.sock(), "127.0.0.1", "/", fixture.page()), -1);
    peer.Join();
    EXPECT_EQ(fixture.page()->status, -1);
    ASSERT_NE(fixture.page()->message, nullptr);
    // The page message is the system's text for the failed write, not a wording of the monitor's
    // own.
    EXPECT_STREQ(fixture.page()->message, strerror(EBADF));
}

// ---- Extension points ----

struct HookLog {
    // The extension points are plain function pointers, so the lambdas cannot capture anything and
    // pass their findings through this global instead.
    std::vector<std::string> cookiesAdded;
    std::string askedHost;
    std::string askedPath;
    // Differs from both 0 and 1, so a hook that was not called cannot look like an answer.
    int askedSecure = -1;
    // An input, unlike the other fields: the test sets it before sending, and the cookie hook
    // prints it with "%s", so it must not be null by then.
    const char *cookieHeader = nullptr;
};
HookLog hookLog;

class RequestHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what the previous test recorded.
        hookLog = HookLog();
        // The whole table is saved by value. A test can then replace single hooks, and TearDown
        // puts them all back.
        saved_ = httpPageExtensions;
    }
    void TearDown() override { httpPageExtensions = saved_; }

private:
    HttpPageExtensions saved_{};
};

TEST_F(RequestHooks, AuthenticationHeadersFollowTheRequestLineAndNtlmAsksForHttp11)
{
    httpPageExtensions.ntlmConfigured = [](PageBlock *) { return 1; };
    httpPageExtensions.addAuthHeaders = [](PageBlock *, struct growstring **request) {
        const char header[] = "Authorization: Basic dTpw\r\n";
        // The hook appends to the request under construction and passes on the result of that
        // append. The length leaves out the literal's terminating zero.
        return growstring(request, header, static_cast<int>(sizeof header - 1));
    };
    PageFixture fixture({"X-A::1"});
    fixture.page()->pageType = PAGE_GET;
    fixture.SetUrl(kUrl);
    const Sent sent = SendTo(fixture, "/index.html");
    // The headers of the hook come before the user's own. No command was set on this query, and
    // the request still goes out as GET.
    EXPECT_EQ(sent.wire, "GET /index.html HTTP/1.1\r\nAuthorization: Basic dTpw\r\nX-A: 1\r\n"
                         "Host: www.example.test:8080\r\n\r\n");
}

TEST_F(RequestHooks, AuthenticationFailureFailsThePage)
{
    httpPageExtensions.addAuthHeaders = [](PageBlock *, struct growstring **) { return -1; };
    PageFixture fixture;
    fixture.page()->pageType = PAGE_GET;
    fixture.SetUrl(kUrl);
    const Sent sent = SendTo(fixture, "/index.html");
    EXPECT_EQ(sent.result, -1);
    // The request line comes before these headers, yet nothing arrived: it was not written ahead
    // of them.
    EXPECT_EQ(sent.wire, "");
    EXPECT_STREQ(fixture.page()->message, "Failed to add authentication headers to request");
}

TEST_F(RequestHooks, CookiesComeFromTheJarForThePagesOwnHostAndPath)
{
    httpPageExtensions.addCookie = [](const char *key, const char *line, const char *host, const char *path) {
        hookLog.cookiesAdded.push_back(std::string(key) + "|" + line + "|" + host + "|" + path);
        return 2;
    };
    httpPageExtensions.getCookieHeader = [](const char *, const char *host, const char *path, int secure, char *out,
                                            size_t size) {
        hookLog.askedHost = host;
        hookLog.askedPath = path;
        hookLog.askedSecure = secure;
        // Bounded by the caller's buffer and without a line break at the end; the request code
        // adds that itself.
        snprintf(out, size, "%s", hookLog.cookieHeader);
        return 0;
    };
    hookLog.cookieHeader = "Cookie: sid=abc";
    PageFixture fixture({"cookie: sid=abc"});
    fixture.Set(HTTP_SLOT_PAGE, "/start.html");
    fixture.page()->pageType = PAGE_GET;
    // Host and path differ from those of the query on purpose, to show which of the two each hook
    // is given.
    fixture.SetUrl("https://img.example.test/pics/a.gif");
    const Sent sent = SendTo(fixture, "/pics/a.gif");
    EXPECT_EQ(sent.wire, "GET /pics/a.gif HTTP/1.0\r\nHost: img.example.test\r\nCookie: sid=abc\r\n\r\n");
    // The lookup uses the host and path of the page's URL, so an embedded image gets the cookies
    // of its own server.
    EXPECT_EQ(hookLog.askedHost, "img.example.test");
    EXPECT_EQ(hookLog.askedPath, "/pics/a.gif");
    // The https scheme of the page's URL is passed on as 1.
    EXPECT_EQ(hookLog.askedSecure, 1);
    // Checked before the second send below, which works on the same page and tokens.
    ASSERT_EQ(hookLog.cookiesAdded.size(), 1u);
    // The profile's cookie is stored under the datalog path, with the host and page of the query
    // and not those of the image. The token arrives whole, its "cookie:" prefix included.
    EXPECT_EQ(hookLog.cookiesAdded[0], "/datalog/profileA/1|cookie: sid=abc|127.0.0.1|/start.html");

    // A cookie text with a line break is not sent at all.
    hookLog.cookieHeader = "Cookie: a=b\r\nX-Injected: 1";
    const Sent refused = SendTo(fixture, "/pics/a.gif");
    // Only the cookie is dropped and the request still goes out, whereas a line break in a user
    // header refuses the whole request.
    EXPECT_EQ(refused.wire, "GET /pics/a.gif HTTP/1.0\r\nHost: img.example.test\r\n\r\n");
}

TEST_F(RequestHooks, DynamicFormPairsReplaceOrJoinAndAreEncodedAsOutsideValues)
{
    httpPageExtensions.dynamicFormPairs = [](PageBlock *, const char *const *tokens, int count, HttpFormPairSink sink,
                                             void *context) {
        // Only the DynNVP token is handed over; the ordinary pair "a=1" is not among the tokens.
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(tokens[0], "DynNVP(a~2;sid~x;)");
        sink(context, "a", "2");
        sink(context, "sid", "a b&c");
        return 0;
    };
    PageFixture fixture({"a=1", "DynNVP(a~2;sid~x;)"});
    fixture.page()->pageType = PAGE_POST;
    fixture.SetUrl(kUrl);

    // Outside transaction mode the dynamic pairs are not asked for.
    char *plain = buildFormBody(fixture.page());
    ASSERT_NE(plain, nullptr);
    // The DynNVP token itself does not show up in the body as a pair either.
    EXPECT_STREQ(plain, "a=1");
    free(plain);

    transactionMode = 1;
    char *body = buildFormBody(fixture.page());
    // The mode is global, so it is switched back right after the one call, before an assertion
    // could leave the test early.
    transactionMode = 0;
    ASSERT_NE(body, nullptr);
    // The dynamic "a" takes the place of the profile's "a=1", while "sid" has no match and goes to
    // the end. Its value is encoded, so "&" becomes "%26" and cannot start another pair.
    EXPECT_STREQ(body, "a=2&sid=a+b%26c");
    free(body);
}

// ---- Secrets ----

TEST(RequestSecrets, TokensCookiesAndFormValuesAreLoggedAsLengthsOnly)
{
    // Throws away what earlier tests logged, so the later search covers this request only.
    CoreEnvironment::instance->TakeLog();
    PageFixture fixture({"Authorization::Basic U0VDUkVUMTIz", "password=S3cretValue", "cookie:sid=C00kieValue"});
    fixture.page()->pageType = PAGE_POST;
    fixture.SetUrl(kUrl);
    const Sent sent = SendTo(fixture, "/login");
    EXPECT_EQ(sent.result, 0);
    // The peer must get the real values; they are replaced in the log alone.
    EXPECT_NE(sent.wire.find("Authorization: Basic U0VDUkVUMTIz\r\n"), std::string::npos);
    EXPECT_NE(sent.wire.find("\r\n\r\npassword=S3cretValue"), std::string::npos);
    const std::string log = CoreEnvironment::instance->TakeLog();
    // Proves that the form step did log something. Without this, an empty log would pass the
    // search for secrets below.
    EXPECT_NE(log.find("Sending form values"), std::string::npos);
    for (const char *secret : {"U0VDUkVUMTIz", "S3cretValue", "C00kieValue"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

} // namespace
