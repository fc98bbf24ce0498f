// The HTTP monitor's query parser, its proxy rewrite, the property table of
// each build and the masking of secrets.
#include "hc_support.h"

#include <cstring>

#include "HttpPage.h"
#include "HttpQuery.h"
#include "LumoBase64.h"

namespace {

using hctest::CoreEnvironment;
using hctest::MakeNode;
using hctest::QueryFields;
using hctest::Slot;

// Runs query texts through parseQuery and checks the slots it fills, the lines it logs and the
// text that masking gives back. A typical test sets fields by name, turns them into tokens, makes
// a node from those and parses it, then reads single slots. The build selected for the run decides
// the token list, the first name-value slot and the property defaults, so the parser tests run
// under both builds. Masking is checked on a whole parsed query and then on single tokens. The
// environment registered here sets up the core library and the log that the tests search.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// The build is global state and has to be selected before a test body makes tokens or reads the
// property table, because both depend on it.
class QueryTest : public ::testing::TestWithParam<const HttpBuild *> {
protected:
    void SetUp() override { httpSelectBuild(GetParam()); }
    void TearDown() override { httpSelectBuild(nullptr); }
};

// The type name becomes the suffix of each test's name, so it must be unique and made of
// characters googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Builds, QueryTest, ::testing::Values(&HTTP_BUILD_HTTPS, &HTTP_BUILD_HTTP),
                         [](const auto &info) { return std::string(info.param->typeName); });

TEST_P(QueryTest, FieldsGoToTheirSlotsWithDefaults)
{
    QueryFields fields;
    fields.host = "web.example";
    fields.page = "/index.html";
    fields.port = "";        // empty counts as 0: becomes 80 with a warning
    fields.timeout = "";     // the same for the timeout: 30
    fields.command = "get";  // any letter case, stored as written
    fields.form = "login";
    fields.user = "alice";
    fields.password = "s3cret";
    fields.sslCertificate = "/c.pem";
    fields.extra = "x";
    // One token of each kind: a form pair with "=" and a header with "::". Both are stored as
    // written and in order.
    fields.nameValues = {"a=1", "Host::other"};
    auto node = MakeNode(fields.Tokens());
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(parseQuery(node.get()), 0);

    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_HOST), "web.example");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PAGE), "/index.html");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PORT), "80");
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_TIMEOUT), "30");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_COMMAND), "get");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_FORM_NAME), "login");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_USER), "alice");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PASSWORD), "s3cret");
    // The same slot constants are read under both builds although an HTTPS query carries
    // additional SSL tokens, so a slot number says nothing about a token's position in the text.
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_EXTRA), "x");
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PROXY), "false");
    // Without a proxy this slot holds an empty string, not null; Slot would show null as "<null>".
    EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PROXY_BASIC), "");
    // The HTTP build has no SSL client tokens: its name-value tokens start
    // at slot 45, where the HTTPS build keeps the certificate.
    const int firstNvp = GetParam()->https ? 48 : 45;
    EXPECT_EQ(node->first_nvp, firstNvp);
    EXPECT_EQ(Slot(node.get(), firstNvp), "a=1");
    EXPECT_EQ(Slot(node.get(), firstNvp + 1), "Host::other");
    // Under the HTTP build slot 45 holds "a=1", so the certificate can be looked for only under
    // HTTPS.
    if (GetParam()->https) {
        EXPECT_EQ(Slot(node.get(), HTTP_SLOT_SSL_CERT), "/c.pem");
    }

    const std::string log = CoreEnvironment::instance->Log();
    EXPECT_NE(log.find("Using default value 80 for port in place of invalid value at line 1"), std::string::npos);
    EXPECT_NE(log.find("Using default value 30 for timeout in place of invalid value at line 1"), std::string::npos);
    // The parser may log its warnings about port and timeout, but not the password of the same
    // query.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_P(QueryTest, RefusedQueries)
{
    // A case with a text in logged must be refused with -1 and log that text; a null there means
    // the query is accepted and the port replaced.
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(QueryFields &);
        const char *logged;
    };
    const Case cases[] = {
        {"empty server", [](QueryFields &s) { s.host = ""; }, "Invalid value for server"},
        {"empty page", [](QueryFields &s) { s.page = ""; }, "Invalid value for page"},
        {"backslash in page", [](QueryFields &s) { s.page = "/a\\b"; }, "Bad URL! for host"},
        {"unknown command", [](QueryFields &s) { s.command = "PUT"; }, "Invalid value PUT for command"},
        {"port not digits", [](QueryFields &s) { s.port = "8o"; }, nullptr},
    };
    for (const Case &c : cases) {
        // Fresh fields for each case, so that one changed field alone decides the outcome.
        QueryFields fields;
        c.change(fields);
        auto node = MakeNode(fields.Tokens());
        ASSERT_NE(node, nullptr);
        const int rc = parseQuery(node.get());
        if (c.logged != nullptr) {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_NE(CoreEnvironment::instance->Log().find(c.logged), std::string::npos) << c.what;
        } else {
            // An invalid port is replaced by its default with a warning.
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PORT), "80") << c.what;
        }
    }
}

TEST_P(QueryTest, RetestIntervalFollowsThePollInterval)
{
    QueryFields fields;
    fields.poll = "300";
    fields.retests = "2";
    fields.retestInterval = "0";
    auto node = MakeNode(fields.Tokens());
    ASSERT_EQ(parseQuery(node.get()), 0);
    // An interval of 0 with 2 retests takes the poll interval, here 300.
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_RETEST_INTERVAL), "300");

    fields.poll = "10"; // below MinPoll (60)
    fields.retests = "0";
    fields.retestInterval = "5";
    // Assigning the new node releases the first one, so no slot value carries over from the
    // earlier parse.
    node = MakeNode(fields.Tokens());
    ASSERT_EQ(parseQuery(node.get()), 0);
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_POLL_INTERVAL), "60");
    // With no retests the interval has no use, yet the 5 stays in its slot and only a warning is
    // logged.
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_RETEST_INTERVAL), "5");
    EXPECT_NE(CoreEnvironment::instance->Log().find("Failure retest interval 5 ignored as failure retests is 0"),
              std::string::npos);
}

TEST_P(QueryTest, ProxiedQueryAsksTheProxyForTheAbsoluteUrl)
{
    const bool https = GetParam()->https;
    // One port that must appear in the URL and one that must not: the second is the default of the
    // build's own scheme.
    for (const char *port : {"8443", https ? "443" : "80"}) {
        QueryFields fields;
        fields.host = "origin.example";
        fields.page = "/app/x";
        fields.port = port;
        fields.proxy = "true";
        fields.proxyServer = "127.0.0.9";
        fields.proxyPort = "3128";
        fields.proxyUser = "pu";
        // The colon inside the password is deliberate. Basic credentials are split at the first
        // colon, so "pu:pp:w" still means user "pu" and password "pp:w".
        fields.proxyPassword = "pp:w";
        auto node = MakeNode(fields.Tokens());
        ASSERT_EQ(parseQuery(node.get()), 0);
        // The monitor connects to whatever the host and port slots name, so the proxy takes them
        // over and the origin survives only inside the page slot.
        EXPECT_EQ(Slot(node.get(), QUERY_SLOT_HOST), "127.0.0.9");
        EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PORT), "3128");
        const std::string scheme = https ? "https://" : "http://";
        const std::string expected = strcmp(port, "8443") == 0 ? scheme + "origin.example:8443/app/x"
                                                               : scheme + "origin.example/app/x";
        EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PAGE), expected);

        // The 7 bytes of "pu:pp:w" encode to 12 characters plus the terminator, well within 64.
        char encoded[64];
        base64Encode("pu:pp:w", encoded);
        EXPECT_EQ(Slot(node.get(), HTTP_SLOT_PROXY_BASIC), std::string("Proxy-Authorization: Basic ") + encoded + "\r\n");
        const std::string log = CoreEnvironment::instance->Log();
        EXPECT_EQ(log.find("pp:w"), std::string::npos);
        // Base64 is reversible, so the encoded form must stay out of the log just like the
        // password itself.
        EXPECT_EQ(log.find(encoded), std::string::npos);
    }
}

TEST_P(QueryTest, HashEndsTheTokensOnlyWhenUnquoted)
{
    QueryFields fields;
    fields.nameValues = {"#quoted=1"};
    auto node = MakeNode(fields.Tokens());
    ASSERT_EQ(parseQuery(node.get()), 0);
    EXPECT_EQ(Slot(node.get(), node->first_nvp), "#quoted=1");

    // The same text without quotes ends the list: the name-value slot stays empty.
    const std::string text = hctest::QueryText(fields.Tokens());
    // The last blank followed by a quote is where the final token starts. Cutting there removes
    // the quoted token, and the same text is put back without quotes.
    const std::string unquoted = text.substr(0, text.rfind(" \"")) + " #quoted=1";
    query_node_set(node.get(), QUERY_SLOT_QUERY, unquoted.c_str());
    // The slot still holds the value from the first parse. Without clearing it, the last check
    // would see that old text even if the parser stored nothing.
    query_node_set(node.get(), node->first_nvp, nullptr);
    ASSERT_EQ(parseQuery(node.get()), 0);
    EXPECT_EQ(Slot(node.get(), node->first_nvp), "<null>");
}

TEST_P(QueryTest, NameValueTokensNeverGoPastTheNodesRoom)
{
    QueryFields fields;
    fields.nameValues = {"a=1", "b=2", "c=3"};
    // A node whose room ends one name-value token before the text does.
    auto node = MakeNode(fields.Tokens(), -2);
    ASSERT_NE(node, nullptr);
    // Too many tokens refuse the whole query; the surplus is not dropped silently.
    EXPECT_EQ(parseQuery(node.get()), -1);
    EXPECT_NE(CoreEnvironment::instance->Log().find("More name-value fields than the test has room for"),
              std::string::npos);
}

TEST_P(QueryTest, PropertyTableOfTheBuild)
{
    const PropertyTableRow *rows = httpPropertyTable();
    // The map gives access by name but would merge two rows of the same name, so the rows are
    // counted separately.
    std::map<std::string, std::string> defaults;
    int count = 0;
    // A row with a null name ends the table. Every row before it needs a default text, since a
    // std::string cannot be assigned from null.
    for (; rows[count].name != nullptr; ++count)
        defaults[rows[count].name] = rows[count].defaultText;
    EXPECT_EQ(count, 10);
    EXPECT_EQ(std::string(rows[0].name), "AllowDuplicateDownload");
    EXPECT_EQ(std::string(rows[count - 1].name), "ProcessExecutionTime");
    EXPECT_EQ(defaults["SocketReadTcpErrorFlag"], GetParam()->https ? "1" : "0");
    EXPECT_EQ(defaults["GETALLThreadNum"], "3");
    EXPECT_EQ(defaults["ForceHTMLParse"], "3");
}

TEST_P(QueryTest, SecretsAreMaskedWithoutMovingAnyToken)
{
    QueryFields fields;
    fields.user = "alice";
    fields.password = "pw-1";
    fields.sslKeyPassword = "kp-22";
    fields.proxyUser = "pu";
    fields.proxyPassword = "ppw-333";
    // The first three tokens hold secrets. The other four must come through unchanged, among them
    // names that merely contain or resemble a secret one, such as "keyword" and "author".
    fields.nameValues = {"Authorization::Basic YWxpY2U6cHc=", "cookie:SID=abcdef", "password=hunter2",
                       "q=plain", "X-Trace::t1", "keyword=shoes", "author=bob"};
    auto node = MakeNode(fields.Tokens());
    ASSERT_EQ(parseQuery(node.get()), 0);
    // The caller owns the returned text and releases it with free, hence the copy into a string
    // first.
    char *masked = httpMaskedQueryText(node.get());
    ASSERT_NE(masked, nullptr);
    const std::string text = masked;
    free(masked);

    for (const char *secret : {"pw-1", "kp-22", "ppw-333", "YWxpY2U6cHc", "abcdef", "hunter2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The quotes belong to the searched text, so a whole token has to match. "Basic " is 6 bytes
    // and the encoded part 12, which gives 18; "SID=abcdef" is 10.
    for (const char *kept : {"\"alice\"", "\"pu\"", "\"Authorization::<18 bytes>\"", "\"cookie:<10 bytes>\"",
                             "\"password=<7 bytes>\"", "\"q=plain\"", "\"X-Trace::t1\"", "\"keyword=shoes\"",
                             "\"author=bob\""})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // Same tokens, same order: the masked text parses into the same layout.
    auto again = MakeNode(fields.Tokens());
    query_node_set(again.get(), QUERY_SLOT_QUERY, text.c_str());
    ASSERT_EQ(parseQuery(again.get()), 0);
    EXPECT_EQ(Slot(again.get(), HTTP_SLOT_USER), "alice");
    EXPECT_EQ(Slot(again.get(), HTTP_SLOT_PASSWORD), "<4 bytes>");
    // The fourth name-value token is still at offset 3, so the blanks inside markers such as "<18
    // bytes>" did not split a token.
    EXPECT_EQ(Slot(again.get(), again->first_nvp + 3), "q=plain");
    // Masking is a function of the test alone: the same every poll.
    char *second = httpMaskedQueryText(node.get());
    EXPECT_EQ(text, second);
    free(second);
}

// No build is selected here: each result is checked for the token text alone.
TEST(QueryMask, TokenShapes)
{
    struct Case {
        const char *token;
        const char *shown;
    };
    // An empty value gets no marker, so "cookie:" stays as it is. The count covers everything
    // after the separator, scheme word included: "NTLM abc" is 8 bytes. The marker says "bytes"
    // even for 1.
    const Case cases[] = {
        {"cookie:", "cookie:"},
        {"Set-Cookie:a=b", "Set-Cookie:<3 bytes>"},
        {"Proxy-Authorization::NTLM abc", "Proxy-Authorization::<8 bytes>"},
        {"X-Api-Key::k", "X-Api-Key::<1 bytes>"},
        {"session_id=", "session_id="},
        {"user=bob", "user=bob"},
        // Only a whole password-like name is a secret, in any case.
        {"keyword=shoes", "keyword=shoes"},
        {"author=bob", "author=bob"},
        {"monkey=1", "monkey=1"},
        {"passport=X1", "passport=X1"},
        {"tokens=3", "tokens=3"},
        {"Password=hunter2", "Password=<7 bytes>"},
        {"passwd=ab", "passwd=<2 bytes>"},
        {"PIN=1234", "PIN=<4 bytes>"},
        {"pwd=x", "pwd=<1 bytes>"},
        {"secret=s", "secret=<1 bytes>"},
        {"ApiKey=k1", "ApiKey=<2 bytes>"},
        {"token=t", "token=<1 bytes>"},
        // Credential and cookie headers keep their name; other headers are kept.
        {"Authorization::Basic eA==", "Authorization::<10 bytes>"},
        {"X-Auth-Token::tk", "X-Auth-Token::<2 bytes>"},
        {"X-Keyword::k", "X-Keyword::k"},
        {"Author::bob", "Author::bob"},
        {"DynNVP(a,b)", "DynNVP(a,b)"},
    };
    for (const Case &c : cases) {
        char *shown = httpMaskToken(c.token);
        ASSERT_NE(shown, nullptr);
        EXPECT_STREQ(shown, c.shown) << c.token;
        free(shown);
    }
}

} // namespace
