// The URL toolkit: building, splitting, resolving links and form encoding.
#include "HttpUrl.h"
#include "reader_test_support.h"

#include <memory>

namespace {

// The toolkit's strings are released with free(), so unique_ptr's default delete would not match
// them. unique_ptr skips the deleter for a null pointer, so a null result can be wrapped too.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Building a std::string from null is undefined, so null becomes a visible marker. A function that
// returns null then fails the comparison with readable text, and rows that expect null can be
// compared the same way.
std::string Str(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// ---- toURL ----

struct ToUrlCase {
    const char *host;
    int port;
    const char *page;
    int flag;
    int build;  // 1 HTTPS build, 0 HTTP build
    const char *expected;
};

class ToUrl : public ::testing::TestWithParam<ToUrlCase> {};

TEST_P(ToUrl, BuildsTheAbsoluteUrl)
{
    const ToUrlCase &c = GetParam();
    // The setting belongs to no object, so it has to be in place before toURL runs and it outlasts
    // this case.
    httpSetBuildScheme(c.build);
    char *url = nullptr;
    ASSERT_EQ(toURL(c.host, c.port, c.page, &url, &c.flag), 0);
    Text owned(url);
    EXPECT_EQ(Str(url), c.expected);
    // Back to the HTTPS build, so that a row with build 0 does not change the scheme seen by the
    // tests that follow.
    httpSetBuildScheme(1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToUrl,
    ::testing::Values(ToUrlCase{"h", 80, "index.html", 0, 1, "http://h/index.html"},
                      ToUrlCase{"h", 8080, "index.html", 0, 1, "http://h:8080/index.html"},
                      ToUrlCase{"h", 80, "index.html", -1, 1, "https://h:80/index.html"},
                      ToUrlCase{"h", 80, "index.html", -1, 0, "http://h:80/index.html"},
                      ToUrlCase{"h", 443, "/x", 1, 1, "https://h/x"},
                      ToUrlCase{"h", 8443, "/x", 1, 1, "https://h:8443/x"},
                      ToUrlCase{"h", 80, "", 0, 1, "http://h/"},
                      ToUrlCase{"http://a", 80, "/x", 0, 1, "http://a:80/x"}));

// ---- fromURL ----

struct FromUrlCase {
    const char *url;
    int flagIn;
    int result;
    const char *host;
    // Without digits after the host this is the scheme's default: 80, 443 or 554. It is 0 for a
    // relative link and for a refused URL.
    int port;
    const char *path;
    int flagOut;
};

class FromUrl : public ::testing::TestWithParam<FromUrlCase> {};

TEST_P(FromUrl, SplitsSchemeHostPortAndPath)
{
    const FromUrlCase &c = GetParam();
    char *host = nullptr;
    char *path = nullptr;
    // No row expects -7, so the port check also proves that fromURL wrote the port, including the
    // 0 of a refused URL.
    int port = -7;
    int flag = c.flagIn;
    EXPECT_EQ(fromURL(c.url, &host, &port, &path, &flag), c.result);
    // Both results are owned before the checks. These are EXPECT checks, so one mismatch still
    // lets the others report and nothing leaks.
    Text ownedHost(host);
    Text ownedPath(path);
    EXPECT_EQ(Str(host), Str(c.host));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(Str(path), Str(c.path));
    EXPECT_EQ(flag, c.flagOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromUrl,
    ::testing::Values(
        FromUrlCase{"https://h:8443/x", -1, 0, "h", 8443, "/x", 1},
        FromUrlCase{"http://h", -1, 0, "h", 80, "/", 0},
        // The port digits end at the end of the text, "?" or "#" too.
        FromUrlCase{"http://h:8080", -1, 0, "h", 8080, "/", 0},
        FromUrlCase{"http://h:8080?x=1", -1, 0, "h", 8080, "/?x=1", 0},
        FromUrlCase{"http://h:8080#top", -1, 0, "h", 8080, "/", 0},
        FromUrlCase{"http://h?q=1", -1, 0, "h", 80, "/?q=1", 0},
        FromUrlCase{"http://h/a?b#frag", -1, 0, "h", 80, "/a?b", 0},
        FromUrlCase{"http://h:/x", -1, 0, "h", 80, "/x", 0},
        // Scheme prefixes in any letter case.
        FromUrlCase{"HTTP://H/X", -1, 0, "H", 80, "/X", 0},
        FromUrlCase{"HtTpS://h", 0, 0, "h", 443, "/", 1},
        FromUrlCase{"rtsp://h/s", 0, 0, "h", 554, "/s", -1},
        // Protocol-relative: the scheme of the page it came from.
        FromUrlCase{"//cdn.example/a.js", 1, 0, "cdn.example", 443, "/a.js", 1},
        FromUrlCase{"//cdn.example:81/a.js", 0, 0, "cdn.example", 81, "/a.js", 0},
        FromUrlCase{"//cdn.example/a.js", -1, 0, "cdn.example", 443, "/a.js", 1},
        // A relative link: the whole text is the path; the flag stays.
        FromUrlCase{"pic.gif", 7, 0, nullptr, 0, "pic.gif", 7},
        // Ports outside 1-65535, or digits that are not a port, are refused.
        FromUrlCase{"http://h:0/", 5, -1, nullptr, 0, nullptr, 5},
        FromUrlCase{"http://h:65536/", 5, -1, nullptr, 0, nullptr, 5},
        FromUrlCase{"http://h:99999999999999999999/", 5, -1, nullptr, 0, nullptr, 5},
        FromUrlCase{"http://h:80x/", 5, -1, nullptr, 0, nullptr, 5},
        FromUrlCase{"https://h:65535/", 5, 0, "h", 65535, "/", 1}));

TEST(FromUrl, NullUrlFailsWithClearedOutputs)
{
    // These pointers are only markers and must never be dereferenced or freed. They show that
    // fromURL overwrites its outputs with null without using what they held before.
    char *host = reinterpret_cast<char *>(1);
    char *path = reinterpret_cast<char *>(1);
    int port = 9;
    int flag = 3;
    EXPECT_EQ(fromURL(nullptr, &host, &port, &path, &flag), -1);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(flag, 3);
}

// ---- Resolving links ----

struct ResolveCase {
    // Each ".." drops one directory of the page: "../img/a.gif" on "/dir/sub/p.html" loses "sub/"
    // and gives "/dir/img/a.gif". Surplus ".." stops at the root, and dots after "?" are left as
    // they are.
    const char *link;
    // Its directory ends at the last slash before any "?", so "/dir/p.cgi?x=/y" counts as "/dir/".
    // A page without a slash counts as the root.
    const char *page;
    const char *base;  // BASE href or null
    const char *expected;
    int flagOut;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, GivesTheAbsoluteUrl)
{
    const ResolveCase &c = GetParam();
    int flag = 0;
    char *url = nextPageURL(c.link, "h", 80, c.page, &flag, c.base);
    Text owned(url);
    EXPECT_EQ(Str(url), Str(c.expected));
    EXPECT_EQ(flag, c.flagOut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"../img/a.gif", "/dir/sub/p.html", nullptr, "http://h/dir/img/a.gif", 0},
        ResolveCase{"../img/a.gif?x=/../y", "/dir/sub/p.html", nullptr, "http://h/dir/img/a.gif?x=/../y", 0},
        ResolveCase{"b.html", "/dir/p.cgi?x=/y", nullptr, "http://h/dir/b.html", 0},
        ResolveCase{"b.html", "p.html", nullptr, "http://h/b.html", 0},
        ResolveCase{"../../../x", "/a/p", nullptr, "http://h/x", 0},
        ResolveCase{"/abs/x", "/dir/p", nullptr, "http://h/abs/x", 0},
        ResolveCase{"https://o:8443/z", "/dir/p", nullptr, "https://o:8443/z", 1},
        ResolveCase{"//cdn/x.js", "/dir/p", nullptr, "http://cdn/x.js", 0},
        // A proxied query's page is itself absolute.
        ResolveCase{"c.gif", "http://t:81/dir/p.html", nullptr, "http://t:81/dir/c.gif", 0},
        // A BASE href: relative links resolve against it, with its scheme;
        // the caller's flag is left alone.
        ResolveCase{"c.gif", "/dir/p.html", "http://other/base/", "http://other/base/c.gif", 0},
        ResolveCase{"c.gif", "/dir/p.html", "https://other/base/", "https://other/base/c.gif", 0},
        ResolveCase{"/abs.gif", "/dir/p.html", "http://other/base/", "http://h/abs.gif", 0},
        ResolveCase{"http://h:0/x", "/dir/p.html", nullptr, nullptr, 0}));

TEST(CheckPage, RefusesMissingPagesAndBackslashes)
{
    char *copy = nullptr;
    EXPECT_EQ(checkPageURL(nullptr, &copy), 1);
    EXPECT_EQ(checkPageURL("/a\\b", &copy), 1);
    // One check covers both refusals, since neither may leave a copy behind.
    EXPECT_EQ(copy, nullptr);
    ASSERT_EQ(checkPageURL("/ok.html", &copy), 0);
    Text owned(copy);
    EXPECT_STREQ(copy, "/ok.html");
}

// ---- Form encoding ----

struct EncodeCase {
    const char *text;
    // Keeps "&", "=", "%" and "+", so a form string that is already put together and escaped
    // passes through unchanged.
    const char *lenient;  // encodeURL
    // For a single name or value: the separators are escaped as well, and "%2F" becomes "%252F",
    // so decoding gives back the original text.
    const char *strict;   // encodeFormComponent
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, EscapesWhatTheFormMayNotCarry)
{
    const EncodeCase &c = GetParam();
    Text lenient(encodeURL(c.text));
    Text strict(encodeFormComponent(c.text));
    EXPECT_EQ(Str(lenient.get()), c.lenient);
    EXPECT_EQ(Str(strict.get()), c.strict);
}

INSTANTIATE_TEST_SUITE_P(Cases, Encode,
                         ::testing::Values(EncodeCase{"a b", "a+b", "a+b"},
                                           EncodeCase{"\xE9", "%E9", "%E9"},
                                           EncodeCase{"\xFF\x80", "%FF%80", "%FF%80"},
                                           EncodeCase{"a?b", "a%3Fb", "a%3Fb"},
                                           EncodeCase{"\r\n", "%0D%0A", "%0D%0A"},
                                           EncodeCase{"a&b=c%2F+*._-", "a&b=c%2F+*._-", "a%26b%3Dc%252F%2B*._-"},
                                           EncodeCase{"", "", ""}));

// The worst case for the output size: every byte grows to three, so 5000 bytes need 15000
// characters plus the terminator.
TEST(Encode, OutputHasRoomForEveryEscape)
{
    const std::string text(5000, '\x01');
    Text lenient(encodeURL(text.c_str()));
    // Must stop the test on null, because the comparison below reads the pointer as a string.
    ASSERT_NE(lenient, nullptr);
    std::string expected;
    for (int i = 0; i < 5000; ++i)
        expected += "%01";
    EXPECT_EQ(lenient.get(), expected);
    EXPECT_EQ(encodeURL(nullptr), nullptr);
}

::testing::Environment *const coreEnvironment = ::testing::AddGlobalTestEnvironment(new readertest::CoreEnvironment);

} // namespace
