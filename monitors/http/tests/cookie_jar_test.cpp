// The cookie jar: Set-Cookie lines as servers send them, which requests
// get which cookies, replacement and expiry, the header's order and size,
// and many fetch workers using the jar at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HttpCookies.h"
#include "CapturedLog.h"
#include "HttpExtensions.h"
#include "LumoZepMsg.h"

namespace {

// The jar's clock in these tests: 2021-06-09 10:18:14 UTC unless a test
// moves it.
constexpr int64_t kNow = 1623233894;
// Atomic because the jar may ask for the time on several threads at once, as in the test with many
// workers.
std::atomic<int64_t> gNow{kNow};
int64_t TestClock()
{
    return gNow.load();
}

// One test's message log, in a temporary file.
using testsupport::LogCapture;

// Gives each test an empty jar and a clock that stands still at kNow. The jar is global, so it has
// to be freed after each test or its cookies would show up in the next.
class CookieJar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An earlier test may have moved the clock.
        gNow = kNow;
        cookieJarSetClock(TestClock);
        ASSERT_EQ(initCookieJar(), 0);
        ASSERT_NE(cookie_lock, nullptr);
    }
    void TearDown() override
    {
        freeCookieJar();
        // Takes TestClock out again, so later code does not run on the frozen time.
        cookieJarSetClock(nullptr);
    }

    // The Cookie header for a request, "" when there is none.
    static std::string Header(const char *host, const char *path, int secure = 0, const char *key = "p")
    {
        char out[10000];
        const int result = getCookieHeader(key, host, path, secure, out, sizeof out);
        // A result of 0 must go with a non-empty header and any other result with an empty string,
        // so the buffer has to be terminated even when nothing is found.
        EXPECT_EQ(result == 0, out[0] != '\0');
        return out;
    }
};

// ---- Reading Set-Cookie lines ----

TEST(CookieParse, SetCookieLines)
{
    // Each row gives a line, the host that sent it and the cookie expected from it. Max-Age beats
    // Expires when it is a number: 0 gives INT64_MIN, which is past at any time, and 60 gives kNow
    // + 60. With "max-age=soon" the Expires date counts.
    const struct {
        const char *line;
        const char *host;
        const char *name; // null: refused
        const char *value;
        const char *domain;
        const char *path;
        int secure;
        int expiryState;
        int64_t expiry;
    } cases[] = {
        {"Set-Cookie: id=42", "www.example.com", "id", "42", "www.example.com", "/", 0, COOKIE_EXPIRY_NONE, 0},
        {"set-cookie:id=42\r", "WWW.Example.COM", "id", "42", "www.example.com", "/", 0, COOKIE_EXPIRY_NONE, 0},
        {"Set-Cookie: id=; Path=/app; Domain=.Example.com; Secure", "www.example.com", "id", "", "example.com", "/app",
         1, COOKIE_EXPIRY_NONE, 0},
        {"Set-Cookie: a=b=c; path=", "h.test", "a", "b=c", "h.test", "/", 0, COOKIE_EXPIRY_NONE, 0},
        {"Set-Cookie: a=1; path=relative", "h.test", "a", "1", "h.test", "/", 0, COOKIE_EXPIRY_NONE, 0},
        // Attributes after ones the jar does not know are still read.
        {"Set-Cookie: s=1; HttpOnly; Max-Age=60; SameSite=Lax; path=/x; domain=h.test", "h.test", "s", "1", "h.test",
         "/x", 0, COOKIE_EXPIRY_READABLE, kNow + 60},
        {"Set-Cookie: e=1; expires=Wed, 09-Jun-2021 10:18:14 GMT", "h.test", "e", "1", "h.test", "/", 0,
         COOKIE_EXPIRY_READABLE, 1623233894},
        {"Set-Cookie: e=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/", "h.test", "e", "1", "h.test", "/", 0,
         COOKIE_EXPIRY_READABLE, 784111777},
        {"Set-Cookie: e=1; expires=someday", "h.test", "e", "1", "h.test", "/", 0, COOKIE_EXPIRY_UNREADABLE, 0},
        {"Set-Cookie: e=1; max-age=0; expires=Thu, 31 Dec 2037 23:59:59 GMT", "h.test", "e", "1", "h.test", "/", 0,
         COOKIE_EXPIRY_READABLE, INT64_MIN},
        {"Set-Cookie: e=1; max-age=soon; expires=Thu, 31 Dec 2037 23:59:59 GMT", "h.test", "e", "1", "h.test", "/",
         0, COOKIE_EXPIRY_READABLE, 2145916799},
        // Refused: no name, no "=", control bytes, domains the host may not set.
        {"Set-Cookie: =1", "h.test", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: lonely", "h.test", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1\x01", "h.test", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=other.test", "www.example.com", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=ample.com", "www.example.com", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=com", "example.com", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=www.example.com", "example.com", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=0.0.1", "10.0.0.1", nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
        {"Set-Cookie: a=1; domain=10.0.0.1", "10.0.0.1", "a", "1", "10.0.0.1", "/", 0, COOKIE_EXPIRY_NONE, 0},
        {"Set-Cookie: a=1; domain=localhost", "localhost", "a", "1", "localhost", "/", 0, COOKIE_EXPIRY_NONE, 0},
    };
    for (const auto &c : cases) {
        Cookie *cookie = parseSetCookie(c.line, c.host, kNow);
        if (c.name == nullptr) {
            EXPECT_EQ(cookie, nullptr) << c.line;
            // Null when the row passes; the call matters when a line was accepted by mistake, so
            // that the cookie does not leak.
            freeCookie(cookie);
            continue;
        }
        ASSERT_NE(cookie, nullptr) << c.line;
        EXPECT_STREQ(cookie->name, c.name) << c.line;
        EXPECT_STREQ(cookie->value, c.value) << c.line;
        EXPECT_STREQ(cookie->domain, c.domain) << c.line;
        EXPECT_STREQ(cookie->path, c.path) << c.line;
        EXPECT_EQ(cookie->secure, c.secure) << c.line;
        EXPECT_EQ(cookie->expiryState, c.expiryState) << c.line;
        // The expiry means something only for a readable date; the 0 in the other rows is a filler
        // and is not compared.
        if (c.expiryState == COOKIE_EXPIRY_READABLE) {
            EXPECT_EQ(cookie->expiry, c.expiry) << c.line;
        }
        freeCookie(cookie);
    }
}

TEST(CookieParse, DateForms)
{
    // Two-digit years turn at 70: "70" is 1970 and gives 0, "69" is 2069 and "21" is 2021. A day
    // the month does not have, hour 24, a missing time and a missing year are all refused.
    const struct {
        const char *text;
        int64_t seconds; // -1: no date
    } cases[] = {
        {"Wed, 09-Jun-2021 10:18:14 GMT", 1623233894},
        {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
        {"Wednesday, 09-Jun-21 10:18:14 GMT", 1623233894},
        {"Wed Jun  9 10:18:14 2021", 1623233894},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01-Jan-70 00:00:00 GMT", 0},
        {"Tue, 01 Jan 69 00:00:00 GMT", 3124224000},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Wed, 30 Feb 2000 12:00:00 GMT", -1},
        {"Wed, 09 Jun 2021 24:00:00 GMT", -1},
        {"Wed, 09 Jun 2021", -1},
        {"09 Jun 10:18:14", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        // Starts at a value no row expects. The 1970 row expects 0, which a variable starting at 0
        // would show even if the parser had written nothing.
        int64_t seconds = 12345;
        const int result = parseCookieDate(c.text, &seconds);
        if (c.seconds < 0) {
            EXPECT_EQ(result, -1) << c.text;
        } else {
            EXPECT_EQ(result, 0) << c.text;
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(CookieParse, DomainAndPathMatching)
{
    // A domain matches itself and names that end in a dot plus the domain, so "badexample.com" is
    // no match for "example.com". For a numeric address only the whole address counts.
    const struct {
        const char *host;
        const char *domain;
        int match;
    } domains[] = {
        {"example.com", "example.com", 1},  {"www.example.com", "example.com", 1}, {"a.b.example.com", "example.com", 1},
        {"WWW.EXAMPLE.COM", "example.com", 1}, {"badexample.com", "example.com", 0}, {"example.com", "www.example.com", 0},
        {"example.com.evil", "example.com", 0}, {"10.0.0.1", "0.0.1", 0},        {"10.0.0.1", "10.0.0.1", 1},
    };
    for (const auto &d : domains)
        EXPECT_EQ(cookieDomainMatch(d.host, d.domain), d.match) << d.host << " " << d.domain;

    // A prefix counts only up to a slash: "/app" covers "/app/x" but not "/application".
    const struct {
        const char *request;
        const char *cookie;
        int match;
    } paths[] = {
        {"/", "/", 1},         {"/app", "/", 1},          {"/app", "/app", 1},   {"/app/x", "/app", 1},
        {"/app/x", "/app/", 1}, {"/application", "/app", 0}, {"/ap", "/app", 0},
        // Either direction: a request for a parent path gets the deeper cookie.
        {"/", "/app", 1},      {"/app", "/app/x/", 1},    {"/app/", "/app/x", 1}, {"/ap", "/app/x", 0},
        {"/app/y", "/app/x", 0},
    };
    for (const auto &p : paths)
        EXPECT_EQ(cookiePathMatch(p.request, p.cookie), p.match) << p.request << " " << p.cookie;
}

// ---- The jar ----

TEST_F(CookieJar, ARequestGetsTheCookiesOfItsOwnHostAndPath)
{
    // In these tests addCookie() returns 2 for a stored cookie, 0 for one that has already expired
    // and -1 for a refused line.
    ASSERT_EQ(addCookie("p", "Set-Cookie: site=1; domain=example.com", "www.example.com", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: host=2", "www.example.com", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: app=3; path=/app", "www.example.com", "/app/login"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: deep=4; path=/app/admin/", "www.example.com", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: safe=5; secure", "www.example.com", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: img=6", "images.example.com", "/"), 2);

    // The request for "/" also gets the cookies of deeper paths, longest path first. "safe" is
    // missing because the request is not secure.
    EXPECT_EQ(Header("www.example.com", "/"), "Cookie: deep=4; app=3; host=2; site=1");
    EXPECT_EQ(Header("www.example.com", "/", 1), "Cookie: deep=4; app=3; safe=5; host=2; site=1");
    // The query string takes no part in the match: "/app/admin/" appears in it, yet "deep" is not
    // sent to "/app/x".
    EXPECT_EQ(Header("www.example.com", "/app/x?q=/app/admin/"), "Cookie: app=3; host=2; site=1");
    EXPECT_EQ(Header("www.example.com", "/app/admin/users"), "Cookie: deep=4; app=3; host=2; site=1");
    EXPECT_EQ(Header("www.example.com", "/application"), "Cookie: host=2; site=1");
    EXPECT_EQ(Header("images.example.com", "/a.gif"), "Cookie: img=6; site=1");
    // Only "site" names example.com as its domain; the others belong to www or images and are not
    // passed up to the parent domain.
    EXPECT_EQ(Header("example.com", "/"), "Cookie: site=1");
    EXPECT_EQ(Header("badexample.com", "/"), "");
    EXPECT_EQ(Header("other.test", "/"), "");
    // The key separates the jars: the same host and path under another key find nothing.
    EXPECT_EQ(Header("www.example.com", "/", 0, "another-key"), "");
}

TEST_F(CookieJar, LongerPathsGoFirst)
{
    ASSERT_EQ(addCookie("p", "Set-Cookie: a=1; path=/", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: b=2; path=/app", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: c=3; path=/app/x/", "h.test", "/"), 2);
    EXPECT_EQ(Header("h.test", "/app/x/y"), "Cookie: c=3; b=2; a=1");
    // "/" lies above all three paths and gets every cookie, whereas "/app/y" is neither above nor
    // below "/app/x/" and misses c.
    EXPECT_EQ(Header("h.test", "/"), "Cookie: c=3; b=2; a=1");
    EXPECT_EQ(Header("h.test", "/app/y"), "Cookie: b=2; a=1");
}

TEST_F(CookieJar, ALaterCookieReplacesTheSameNameDomainAndPath)
{
    ASSERT_EQ(addCookie("p", "Set-Cookie: id=old", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: id=new", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: id=app; path=/app", "h.test", "/"), 2);
    // Three stores leave two cookies: "new" took the place of "old", while the one for "/app"
    // differs in its path and stands beside it.
    EXPECT_EQ(cookieJarCount("p"), 2u);
    EXPECT_EQ(Header("h.test", "/"), "Cookie: id=app; id=new");
    EXPECT_EQ(Header("h.test", "/app"), "Cookie: id=app; id=new");
}

TEST_F(CookieJar, ExpiredCookiesAreRemovedAndNotSent)
{
    // The date is in the past, so nothing is stored and the result is 0.
    ASSERT_EQ(addCookie("p", "Set-Cookie: old=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", "h.test", "/"), 0);
    // A date that cannot be read does not expire the cookie; it is kept to the end of this test.
    ASSERT_EQ(addCookie("p", "Set-Cookie: odd=2; expires=never", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: hour=3; Max-Age=3600", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: day=4; expires=Thu, 10 Jun 2021 10:18:14 GMT", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: gone=5", "h.test", "/"), 2);
    // Within one path and domain the names run backwards through the alphabet, whatever the order
    // of storing: "gone" was stored last and comes third.
    EXPECT_EQ(Header("h.test", "/"), "Cookie: odd=2; hour=3; gone=5; day=4");

    // A server deletes a cookie with a date in the past.
    EXPECT_EQ(addCookie("p", "Set-Cookie: gone=; expires=Thu, 01 Jan 1970 00:00:00 GMT", "h.test", "/"), 0);
    // Four cookies were in the jar, and the expired replacement took out "gone" without being
    // stored itself.
    EXPECT_EQ(cookieJarCount("p"), 3u);

    gNow = kNow + 7200; // the one-hour cookie has passed
    EXPECT_EQ(Header("h.test", "/"), "Cookie: odd=2; day=4");
    // The expired cookie has left the jar and is not merely skipped in the header.
    EXPECT_EQ(cookieJarCount("p"), 2u);
    // "day" ran out one day after kNow, so two days on only the cookie with the unreadable date is
    // left.
    gNow = kNow + 2 * 86400;
    EXPECT_EQ(Header("h.test", "/"), "Cookie: odd=2");
    EXPECT_EQ(cookieJarCount("p"), 1u);
}

TEST_F(CookieJar, ManualCookieLinesOfATest)
{
    // One Cookie line may hold several pairs. The missing space before "c" and the semicolon at
    // the end do no harm, and the page's own path does not limit them: they are sent to "/x" as
    // well.
    EXPECT_EQ(addCookie("p", "Cookie: a=1; b=2;c=3;", "h.test", "/page.html"), 2);
    EXPECT_EQ(addCookie("p", "cookie:d=4", "h.test", "/"), 2);
    EXPECT_EQ(Header("h.test", "/x"), "Cookie: d=4; c=3; b=2; a=1");
    // Cookies stored for h.test also go to hosts below it.
    EXPECT_EQ(Header("www.h.test", "/"), "Cookie: d=4; c=3; b=2; a=1");
}

TEST_F(CookieJar, OtherLinesAreRefusedWithoutShowingThem)
{
    // Has to exist before the lines are added, so that their messages are captured.
    LogCapture log;
    EXPECT_EQ(addCookie("p", "X-Cookie: secret=abc", "h.test", "/"), -1);
    EXPECT_EQ(addCookie("p", "Set-Cookie: a=1; domain=other.test", "h.test", "/"), -1);
    EXPECT_EQ(cookieJarCount("p"), 0u);
    EXPECT_EQ(Header("h.test", "/"), "");
    const std::string text = log.Text();
    // The message gives just the length of the refused line: "X-Cookie: secret=abc" has 20 bytes.
    EXPECT_NE(text.find("addCookie(): this cookie is not well formed - discarding [20 bytes]"), std::string::npos);
    EXPECT_EQ(text.find("secret=abc"), std::string::npos);
}

TEST_F(CookieJar, TheHeaderIsCutBetweenCookies)
{
    // Three cookies near the largest a cookie may be, and a small one.
    const std::string big(4000, 'v');
    ASSERT_EQ(addCookie("p", ("Set-Cookie: a=" + big).c_str(), "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", ("Set-Cookie: b=" + big).c_str(), "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Set-Cookie: c=small", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", ("Set-Cookie: d=" + big).c_str(), "h.test", "/"), 2);
    const std::string header = Header("h.test", "/");
    // After "Cookie:" the three cookies take 4003 + 9 + 4004 = 8016 bytes. Adding a would make
    // 12020, above the 9988 checked below, so it is left out whole.
    EXPECT_EQ(header, "Cookie: d=" + big + "; c=small; b=" + big);
    EXPECT_LE(header.size() - strlen("Cookie:"), 9988u);

    // A small buffer takes what fits, whole cookies only.
    char out[24];
    // d does not fit into 24 bytes, but the search goes on and finds c; a cookie that is too big
    // does not end the header.
    EXPECT_EQ(getCookieHeader("p", "h.test", "/", 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "Cookie: c=small");
    char tiny[8];
    // "Cookie:" and its terminator already fill the 8 bytes, so the result is the same as for no
    // cookie: 1 and an empty string.
    EXPECT_EQ(getCookieHeader("p", "h.test", "/", 0, tiny, sizeof tiny), 1);
    EXPECT_STREQ(tiny, "");
}

TEST_F(CookieJar, ValuesNeverReachTheLog)
{
    LogCapture log;
    ASSERT_EQ(addCookie("p", "Set-Cookie: session=s3cr3t-value; path=/", "h.test", "/"), 2);
    ASSERT_EQ(addCookie("p", "Cookie: manual=m4nual-value", "h.test", "/"), 2);
    EXPECT_NE(Header("h.test", "/"), "");
    const std::string text = log.Text();
    // The log may show a cookie's name and the length of its value, 12 for "s3cr3t-value", but not
    // the value.
    EXPECT_NE(text.find("checkNode - writing cookie session (12 bytes)"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
    EXPECT_EQ(text.find("m4nual-value"), std::string::npos);
}

// Fetch workers of several tests store and read cookies at once: every
// store lands, every header is whole.
TEST_F(CookieJar, ConcurrentStoresAndHeadersUnderTheLock)
{
    // Each thread writes to a key of its own and to one shared by all. The first shows lost
    // stores, the second shows headers built while others are storing.
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; torn can be a reference
        // since the threads are joined before it goes away.
        threads.emplace_back([t, &torn] {
            const std::string own = "key" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                // The names repeat every 50 rounds, so 300 stores leave 50 cookies, just within
                // the limit for one domain, and none is dropped.
                const std::string line = "Set-Cookie: c" + std::to_string(i % 50) + "=" + std::to_string(t) +
                                         "-" + std::to_string(i) + "; path=/";
                addCookie(own.c_str(), line.c_str(), "h.test", "/");
                addCookie("shared", ("Set-Cookie: t" + std::to_string(t) + "=" + std::to_string(i)).c_str(), "h.test",
                          "/");
                char out[10000];
                // A whole header starts with the first cookie's name and does not end in a
                // separator. Damaged ones are only counted here and reported after the threads
                // have ended.
                if (getCookieHeader("shared", "h.test", "/", 0, out, sizeof out) == 0 &&
                    (strncmp(out, "Cookie: t", 9) != 0 || out[strlen(out) - 1] == ';'))
                    ++torn;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    // Each thread keeps replacing its single cookie under the shared key, which leaves one a
    // thread.
    EXPECT_EQ(cookieJarCount("shared"), static_cast<unsigned>(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(cookieJarCount(("key" + std::to_string(t)).c_str()), 50u);
    // The last store of each thread must have won, so its value is 299.
    const std::string last = Header("h.test", "/", 0, "shared");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(last.find("t" + std::to_string(t) + "=" + std::to_string(kRounds - 1)), std::string::npos);
}

// The jar keeps what a browser keeps: 50 cookies a domain and 3,000 for a
// key, the oldest dropped first, and no cookie over 4,096 bytes.
TEST_F(CookieJar, BoundedLikeABrowserOldestDroppedFirst)
{
    // Ignores the result of addCookie(); the checks below look at the count and the header
    // instead.
    const auto add = [](const char *key, const std::string &cookie, const char *host = "one.test") {
        addCookie(key, ("Set-Cookie: " + cookie).c_str(), host, "/");
    };
    // The space before and the "=" after the name keep "c1" from being found in "c10=v".
    const auto has = [](const std::string &header, const std::string &name) {
        return header.find(" " + name + "=") != std::string::npos;
    };
    for (int i = 0; i < 60; ++i)
        add("p", "c" + std::to_string(i) + "=v");
    // Of c0 to c59 the first ten had to go, so c9 is the last one dropped and c10 the oldest one
    // kept.
    EXPECT_EQ(cookieJarCount("p"), 50u);
    std::string header = Header("one.test", "/");
    EXPECT_FALSE(has(header, "c9"));
    EXPECT_TRUE(has(header, "c10"));
    EXPECT_TRUE(has(header, "c59"));
    // Setting a cookie again makes it the newest.
    add("p", "c10=again");
    // The jar is full again, so c60 pushes out the oldest. That is now c11, as c10 has just been
    // renewed.
    add("p", "c60=v");
    header = Header("one.test", "/");
    EXPECT_EQ(cookieJarCount("p"), 50u);
    EXPECT_TRUE(has(header, "c10"));
    EXPECT_FALSE(has(header, "c11"));
    EXPECT_TRUE(has(header, "c60"));

    // Many hosts: 3,000 in all, the oldest of any domain first.
    for (int i = 0; i < 4000; ++i)
        add("q", "k" + std::to_string(i) + "=v", ("d" + std::to_string(i % 100) + ".test").c_str());
    // 4,000 cookies over 100 domains are 40 each, below the limit of 50, so only the limit of the
    // key applies and k0 to k999 are dropped.
    EXPECT_EQ(cookieJarCount("q"), 3000u);
    // d0.test was given k0, k100, k200 and so on, so k900 is its last dropped cookie and k1000 its
    // first kept one.
    header = Header("d0.test", "/", 0, "q");
    EXPECT_FALSE(has(header, "k900"));
    EXPECT_TRUE(has(header, "k1000"));
    EXPECT_TRUE(has(header, "k3900"));

    // Name, value, domain and path together: 4,096 bytes are kept, one more
    // is not.
    const size_t room = 4096 - strlen("big") - strlen("one.test") - strlen("/");
    // room is 4096 - 3 - 8 - 1 = 4084, which makes this cookie exactly 4,096 bytes.
    add("r", "big=" + std::string(room, 'v'));
    EXPECT_EQ(cookieJarCount("r"), 1u);
    // The name is one byte longer with the same value, 4,097 in all, so the cookie is not stored
    // and the count stays at 1.
    add("r", "big2=" + std::string(room, 'v'));
    EXPECT_EQ(cookieJarCount("r"), 1u);
}

} // namespace
