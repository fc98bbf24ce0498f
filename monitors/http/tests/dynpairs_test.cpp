// Transaction-mode dynamic pairs: reading the tokens, capturing values from
// response lines, the "DynNVP" text, and the pairs on the way out (request
// target and POST body), with the page fetch's hooks on a real query node.
#include "HttpDynPairs.h"
#include "QueryNode.h"
#include "dynsave_environment.h"

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Follows name-value pairs from a token through a list, response lines and dumped text to a
// request target or a POST body. Pairs owns the parsed list and Page owns the query node, page and
// form the functions work on, so each test or table row starts with fresh objects. The message log
// is shared by the whole process: TakeLog empties it, so tests call it just before the action
// whose messages they check. It reads the environment registered here, whose SetUp opens the log
// before any test runs.
[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new dynsave::CoreEnvironment);

using dynsave::TakeLog;

// The hooks fit the page fetch's extension points as they are.
static_assert(std::is_same_v<decltype(&httpDynamicCaptureStart), decltype(HttpPageExtensions::dynamicCaptureStart)>);
// is_same_v accepts only identical pointer types, so changing a parameter or return type on one
// side alone stops the build.
static_assert(std::is_same_v<decltype(&httpDynamicCaptureLine), decltype(HttpPageExtensions::dynamicCaptureLine)>);
static_assert(std::is_same_v<decltype(&httpDynamicCaptureFinish), decltype(HttpPageExtensions::dynamicCaptureFinish)>);
static_assert(std::is_same_v<decltype(&httpDynamicRequestTarget), decltype(HttpPageExtensions::dynamicRequestTarget)>);
static_assert(std::is_same_v<decltype(&httpDynamicFormPairs), decltype(HttpPageExtensions::dynamicFormPairs)>);

// The texts handed out through char pointers are released with free, which unique_ptr's default
// delete must not replace.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Building a std::string from a null pointer is undefined, so null becomes a visible text that
// simply fails the comparison.
std::string Str(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// A list that frees itself.
class Pairs {
public:
    Pairs() : list_(ListCreate()) {}
    ~Pairs() { freeDynamicNVPs(&list_); }
    // A copy would hold the same list, and both destructors would free it.
    Pairs(const Pairs &) = delete;
    Pairs &operator=(const Pairs &) = delete;
    List get() const { return list_; }
    // "name=value" per item ("name" alone for no value), joined by "|".
    std::string Render() const
    {
        std::string out;
        for (auto *item = static_cast<DynamicNvp *>(ListFirst(list_)); item != nullptr;
             item = static_cast<DynamicNvp *>(ListNext(item))) {
            if (!out.empty())
                out += "|";
            out += Str(item->name);
            // A null value prints the name alone and an empty one prints "a=", so the tables can
            // tell a name without a value from a captured empty value.
            if (item->value != nullptr)
                out += std::string("=") + item->value;
        }
        return out;
    }
    // Expects success, so it suits lists with at least one item: an empty list makes
    // dumpDYNContent return -1. A list of names with no values yet still succeeds and gives "".
    // The result is copied before owned frees the buffer.
    std::string Dump() const
    {
        char *text = nullptr;
        EXPECT_EQ(dumpDYNContent(list_, &text), 0);
        Text owned(text);
        return Str(text);
    }

private:
    List list_;
};

// A page of a poll whose query carries the given name-value tokens, with an
// optional discovered form.
class Page {
public:
    Page(const std::vector<std::string> &tokens, bool mainPage, const char *url = "https://shop:443/app/start")
    {
        // The node needs one slot per token after the layout's fixed ones: two tokens make
        // first_nvp + 2 slots, filled below in the order given.
        query_ = init_query_node(QUERY_LAYOUT_HTTPS.first_nvp + static_cast<int>(tokens.size()),
                                 &QUERY_LAYOUT_HTTPS);
        EXPECT_NE(query_, nullptr);
        for (size_t i = 0; i < tokens.size(); ++i)
            EXPECT_EQ(query_node_set(query_, query_node_nvp_slot(query_, static_cast<int>(i)), tokens[i].c_str()),
                      0);
        // Links page to handle to query, the way from a PageBlock to the tokens. The form stays
        // null until AddFormField is called.
        handle_.query = query_;
        page_.handle = &handle_;
        page_.mainPage = mainPage ? 1 : 0;
        page_.url = strdup(url);
    }
    ~Page()
    {
        free(page_.url);
        if (page_.form != nullptr) {
            // Names and values are separate strdup copies, so each must be freed before the form
            // that holds the pointers.
            for (int i = 0; i < page_.form->fieldCount; ++i) {
                free(page_.form->fieldNames[i]);
                free(page_.form->fieldValues[i]);
            }
            free(page_.form);
        }
        free_query_node(query_);
    }
    // page_ points at handle_ inside the same object, so a copy would refer to the original's
    // handle and free the same memory twice.
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    void AddFormField(const char *name, const char *value)
    {
        if (page_.form == nullptr) {
            // The form is made on first use. calloc leaves fieldCount at 0, so the first field
            // goes to index 0 and the count is also the next free index.
            page_.form = static_cast<HtmlForm *>(calloc(1, sizeof(HtmlForm)));
            page_.form->processed = 1;
        }
        HtmlForm *form = page_.form;
        form->fieldNames[form->fieldCount] = strdup(name);
        form->fieldValues[form->fieldCount] = strdup(value);
        ++form->fieldCount;
    }
    PageBlock *get() { return &page_; }

private:
    QueryNode *query_ = nullptr;
    FetchPageHandle handle_{};
    PageBlock page_{};
};

// ---- parseDYN ----

struct ParseCase {
    const char *token;
    const char *keyword;
    int result;
    // Compared for failing rows too: a result of -1 must leave the list empty.
    const char *items;  // Pairs::Render
    const char *logged; // a text the log must hold, or null
};

// Only a missing keyword, or one not directly followed by "(", gives -1. A list that breaks off
// still returns 0 with the items read so far: "DynNVP(sid~A1;page~2" keeps sid=A1 and drops page,
// whose ";" never comes.
TEST(ParseDyn, ReadsTheItemsOfTheFirstKeywordOnly)
{
    const ParseCase cases[] = {
        {"DynNVP(sid~A1;page~2;)", "DynNVP", 0, "sid=A1|page=2", nullptr},
        {"DynName(sid;page;)", "DynName", 0, "sid|page", nullptr},
        // Only the first occurrence counts; a ")" after a ";" ends the list.
        {"DynNVP(a~1;)DynNVP(b~2;)", "DynNVP", 0, "a=1", nullptr},
        {"DynNVP(a~1;)b~2;", "DynNVP", 0, "a=1", nullptr},
        // An item without its ";" (or "~" before its ";") ends the list.
        {"DynNVP(sid~A1;page~2", "DynNVP", 0, "sid=A1", nullptr},
        {"DynNVP(a;b~1;)", "DynNVP", 0, "", nullptr},
        {"DynName(a;b", "DynName", 0, "a", nullptr},
        // Values may be empty or hold "~"; items without a name are skipped.
        {"DynNVP(a~;b~x~y;)", "DynNVP", 0, "a=|b=x~y", nullptr},
        {"DynNVP(~1;c~3;)", "DynNVP", 0, "c=3", nullptr},
        {"DynNVP()", "DynNVP", 0, "", nullptr},
        {"DynNVPx(a~1;)", "DynNVP", -1, "", "parseDYN: No Opening bracket in the dynNVP definition"},
        {"DynNVP sid~A1;", "DynNVP", -1, "", "parseDYN: No Opening bracket in the dynNVP definition"},
        {"name=value", "DynNVP", -1, "", "No Dynamic NVPs defined"},
        {"DynNVP(a~1;)", "DynName", -1, "", "No Dynamic NVPs defined"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.token);
        // Drops what earlier cases logged, so the search below can match only this case's
        // messages.
        TakeLog();
        Pairs pairs;
        EXPECT_EQ(parseDYN(c.token, c.keyword, pairs.get()), c.result);
        EXPECT_EQ(pairs.Render(), c.items);
        if (c.logged != nullptr) {
            EXPECT_NE(TakeLog().find(c.logged), std::string::npos);
        }
    }
}

// ---- captureDYN and dumpDYNContent ----

struct CaptureCase {
    const char *what;
    std::vector<std::string> lines;
    // Pairs appear in the order of the names in the list, not in the order they were captured;
    // names without a value are left out.
    const char *dump;  // the "DynNVP" text for the names sid, page
};

// All lines of a row go to one list, so a value from an earlier line is still there for a later
// one. With "?sid=A1" and then "?sid=B2&page=3", sid keeps A1 and only page is taken from the
// second line.
TEST(CaptureDyn, CapturesEachNameOnceOverTheLinesOfAResponse)
{
    const CaptureCase cases[] = {
        {"after & in a link", {R"(<a href="/next?x=1&sid=A1B2&y=2">next</a>)"}, "sid~A1B2;"},
        {"after ? in a Location line", {"Location: http://shop/p?sid=Q9"}, "sid~Q9;"},
        {"at the start of a line", {"sid=S0"}, "sid~S0;"},
        {"after / (a \"/\" does not end a value)", {"/sid=P1/x"}, "sid~P1/x;"},
        {"preceded by a letter", {"?xsid=1"}, ""},
        {"inside a longer name", {"&sidx=5"}, ""},
        {"exact case only", {"&SID=1"}, ""},
        {"a later occurrence on the line that stands right", {"?xsid=1&sid=A1"}, "sid~A1;"},
        {"first capture wins", {"?sid=A1", "?sid=B2&page=3"}, "sid~A1;page~3;"},
        {"names found on different lines", {"nothing here", "&page=7", "?sid=Z"}, "sid~Z;page~7;"},
        {"no = after the name captures nothing on that line", {"?sid", "&sid=L2"}, "sid~L2;"},
        {"hidden form field", {R"(<input type="hidden" name="sid" value="H1">)"}, "sid~H1;"},
        {"single-quoted value", {"<a href='/p?page=4'>"}, "page~4;"},
        {"value ends at ;", {"&sid=A1;jsessionid=9"}, "sid~A1;"},
        {"value ends at ?", {"&sid=A1?x"}, "sid~A1;"},
        {"value ends at a control byte", {"&sid=A1\x1cX"}, "sid~A1;"},
        {"value runs to the end of the line", {"&page=2 of 3"}, "page~2 of 3;"},
        {"empty value", {"&sid=&x=1"}, "sid~;"},
    };
    for (const CaptureCase &c : cases) {
        SCOPED_TRACE(c.what);
        Pairs pairs;
        ASSERT_EQ(parseDYN("DynName(sid;page;)", "DynName", pairs.get()), 0);
        // Finding nothing is no error: the call returns 0 for a line without a usable name as
        // well.
        for (const std::string &line : c.lines)
            EXPECT_EQ(captureDYN(line.c_str(), pairs.get()), 0);
        EXPECT_EQ(pairs.Dump(), c.dump);
    }
}

// With no names to look for the call returns -1, unlike a line that merely holds no match.
TEST(CaptureDyn, RefusesAMissingOrEmptyList)
{
    EXPECT_EQ(captureDYN("?sid=1", nullptr), -1);
    Pairs empty;
    EXPECT_EQ(captureDYN("?sid=1", empty.get()), -1);
}

TEST(DumpDynContent, StopsAtAPairBoundaryWithinTheLimit)
{
    // Three pairs of 400 characters each ("nX~" + 396 + ";"): two fit.
    const std::string value(396, 'v');
    // Each pair is 3 + 396 + 1 = 400 characters, so two take 800 and three would take 1200. The
    // expected text holds while DYN_CONTENT_MAX is at least 800 and below 1200.
    const std::string token = "DynNVP(n1~" + value + ";n2~" + value + ";n3~" + value + ";)";
    Pairs pairs;
    ASSERT_EQ(parseDYN(token.c_str(), "DynNVP", pairs.get()), 0);
    TakeLog();
    const std::string text = pairs.Dump();
    // The third pair is dropped whole, not cut, so the text can be read back as complete pairs.
    EXPECT_EQ(text, "n1~" + value + ";n2~" + value + ";");
    EXPECT_NE(TakeLog().find("1 pair(s) left out"), std::string::npos);

    // Exactly the limit still fits.
    const std::string exact = "DynNVP(a~" + std::string(DYN_CONTENT_MAX - 3, 'x') + ";)";
    // "a~" and ";" add 3 characters to the DYN_CONTENT_MAX - 3 of the value, which makes the text
    // exactly as long as the limit.
    Pairs full;
    ASSERT_EQ(parseDYN(exact.c_str(), "DynNVP", full.get()), 0);
    EXPECT_EQ(full.Dump().size(), static_cast<size_t>(DYN_CONTENT_MAX));
}

TEST(DumpDynContent, ReportsMissingAndEmptyLists)
{
    char *text = nullptr;
    TakeLog();
    EXPECT_EQ(dumpDYNContent(nullptr, &text), -1);
    EXPECT_EQ(text, nullptr);
    Pairs empty;
    EXPECT_EQ(dumpDYNContent(empty.get(), &text), -1);
    // Read once after both calls, because TakeLog empties the log and a second read would miss the
    // messages.
    const std::string log = TakeLog();
    EXPECT_NE(log.find("dumpDYN: No Dynamic NVPs to forward (7)"), std::string::npos);
    EXPECT_NE(log.find("dumpDYN: No Dynamic NVPs to forward (8)"), std::string::npos);
}

// ---- dumpDYN and appendDYNToPath ----

struct AppendCase {
    const char *what;
    const char *pairs;                     // DynNVP token
    // The DynNVP token itself is not put in the query: the test parses it straight into the list.
    // A token without "=", such as "x", takes no pair.
    std::vector<std::string> queryTokens;  // besides the DynNVP token
    const char *formField;                 // or null
    bool mainPage;
    const char *path;                      // null: the page's URL
    const char *expected;
};

// The joiner depends on the path: "?" when it has no query string, "&" when it has one, and
// nothing when it already ends in either. In values, "%2F" stays as it is while the lone "%" of
// "100%" becomes "%25". With "page=5" in the query, page~2 is dropped and "/p" becomes
// "/p?sid=A1".
TEST(AppendDynToPath, BuildsTheExactTarget)
{
    const AppendCase cases[] = {
        {"plain path", "DynNVP(sid~A1;page~2;)", {}, nullptr, true, "/app/start", "/app/start?sid=A1&page=2"},
        {"path with a query string", "DynNVP(sid~A1;)", {}, nullptr, true, "/p?x=1", "/p?x=1&sid=A1"},
        {"path ending in ?", "DynNVP(sid~A1;)", {}, nullptr, true, "/p?", "/p?sid=A1"},
        {"path ending in &", "DynNVP(sid~A1;)", {}, nullptr, true, "/p?x=1&", "/p?x=1&sid=A1"},
        {"the page's URL by default", "DynNVP(sid~A1;)", {}, nullptr, true, nullptr,
         "https://shop:443/app/start?sid=A1"},
        {"not the main page", "DynNVP(sid~A1;)", {}, nullptr, false, "/p", "/p"},
        {"a form field takes its pair", "DynNVP(sid~A1;page~2;)", {}, "sid", true, "/p", "/p?page=2"},
        {"a name=value token takes its pair", "DynNVP(sid~A1;page~2;)", {"page=5", "x"}, nullptr, true, "/p",
         "/p?sid=A1"},
        {"every pair taken: no lone ?", "DynNVP(sid~A1;)", {"sid=9"}, nullptr, true, "/p", "/p"},
        {"values encoded, escapes kept", "DynNVP(sid~a b&c/d%2Fe;pct~100%;)", {}, nullptr, true, "/p",
         "/p?sid=a%20b%26c%2Fd%2Fe&pct=100%25"},
        {"quotes, brackets and bytes above 127", "DynNVP(v~\"<x>\xc3\xa9#;)", {}, nullptr, true, "/p",
         "/p?v=%22%3Cx%3E%C3%A9%23"},
        {"names encoded too", "DynNVP(a b~1;)", {}, nullptr, true, "/p", "/p?a%20b=1"},
        {"empty value", "DynNVP(sid~;)", {}, nullptr, true, "/p", "/p?sid="},
    };
    for (const AppendCase &c : cases) {
        SCOPED_TRACE(c.what);
        Page page(c.queryTokens, c.mainPage);
        if (c.formField != nullptr)
            page.AddFormField(c.formField, "form-value");
        Pairs pairs;
        ASSERT_EQ(parseDYN(c.pairs, "DynNVP", pairs.get()), 0);
        // Runs on the same list and page before the path is built, and must succeed even in rows
        // where no pair is left to send.
        ASSERT_EQ(dumpDYN(pairs.get(), page.get()), 0);
        char *out = nullptr;
        // The returned text belongs to the caller, also when the path comes back unchanged, as for
        // a page that is not the main one.
        ASSERT_EQ(appendDYNToPath(pairs.get(), &out, page.get(), c.path), 0);
        Text owned(out);
        EXPECT_EQ(Str(out), c.expected);
    }
}

// Four refused calls, a null and an empty list for each function, must leave four different reason
// numbers in the log and the output pointer untouched.
TEST(AppendDynToPath, ReportsMissingAndEmptyLists)
{
    Page page({}, true);
    char *out = nullptr;
    TakeLog();
    EXPECT_EQ(appendDYNToPath(nullptr, &out, page.get(), "/p"), -1);
    Pairs empty;
    EXPECT_EQ(appendDYNToPath(empty.get(), &out, page.get(), "/p"), -1);
    EXPECT_EQ(dumpDYN(nullptr, page.get()), -1);
    EXPECT_EQ(dumpDYN(empty.get(), page.get()), -1);
    EXPECT_EQ(out, nullptr);
    const std::string log = TakeLog();
    for (const char *reason : {"(1)", "(2)", "(4)", "(5)"})
        EXPECT_NE(log.find(std::string("dumpDYN: No Dynamic NVPs to forward ") + reason), std::string::npos)
            << reason;
}

// ---- The page fetch's hooks ----

const char kSecret[] = "S3cr3tV4lue";

// The lines are fed in one by one and the text comes out at the end. page is found first and sid
// second, yet the text follows the DynName token's order, and the later "sid=other" does not
// replace the first value.
TEST(DynamicHooks, CaptureOverAResponseGivesTheNextStepsText)
{
    Page page({"user=bob", "DynName(sid;page;)"}, true);
    TakeLog();
    void *capture = httpDynamicCaptureStart(page.get());
    ASSERT_NE(capture, nullptr);
    httpDynamicCaptureLine(capture, "Location: https://shop/app/next?page=2");
    httpDynamicCaptureLine(capture, (std::string("<a href=\"/app/go?sid=") + kSecret + "\">").c_str());
    httpDynamicCaptureLine(capture, "<a href=\"/app/go?sid=other\">");
    // Finish is the last call for a capture: the test neither uses nor releases the handle
    // afterwards, and owns only the returned text.
    Text text(httpDynamicCaptureFinish(capture));
    EXPECT_EQ(Str(text.get()), std::string("sid~") + kSecret + ";page~2;");
    // The log was emptied before the capture began, so this covers all three steps.
    EXPECT_EQ(TakeLog().find(kSecret), std::string::npos) << "a captured value reached the log";
}

// A DynNVP token carries values to send and asks for none, so the start hook returns null and
// there is no capture to feed or finish.
TEST(DynamicHooks, NothingToCaptureWithoutDynNameTokens)
{
    Page page({"user=bob", "DynNVP(sid~A1;)"}, true);
    EXPECT_EQ(httpDynamicCaptureStart(page.get()), nullptr);
    // A capture that found nothing gives a text too short to be posted.
    Page named({"DynName(sid;)"}, true);
    void *capture = httpDynamicCaptureStart(named.get());
    ASSERT_NE(capture, nullptr);
    httpDynamicCaptureLine(capture, "<p>no values here</p>");
    Text text(httpDynamicCaptureFinish(capture));
    EXPECT_EQ(Str(text.get()), "");
}

// A DynNVP token with two pairs, one of them a field of the discovered form:
// that one goes into the POST body, only the other into the main page's
// request target.
TEST(DynamicHooks, SplitPairsBetweenTheFormAndTheRequestTarget)
{
    // Both hooks work from this token: the target hook finds it in the page's query, while the
    // form hook gets it as an argument.
    const std::string token = std::string("DynNVP(sid~") + kSecret + ";page~2;)";
    Page page({"user=bob", token}, true);
    page.AddFormField("sid", "stale");
    TakeLog();

    char *rebuilt = nullptr;
    // A return of 1 says a new target was built and must be freed; 0 says to keep the old one,
    // with the output pointer left alone.
    ASSERT_EQ(httpDynamicRequestTarget(page.get(), "/app/login?x=1", &rebuilt), 1);
    Text target(rebuilt);
    EXPECT_EQ(Str(rebuilt), "/app/login?x=1&page=2");

    std::vector<std::pair<std::string, std::string>> body;
    const char *tokens[] = {token.c_str()};
    // The lambda captures nothing so that it can convert to a plain function pointer; the vector
    // travels through the context argument instead. emplace_back copies both strings, so they need
    // not outlive the call.
    auto sink = [](void *context, const char *name, const char *value) {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(context)->emplace_back(name, value);
    };
    ASSERT_EQ(httpDynamicFormPairs(page.get(), tokens, 1, sink, &body), 0);
    // page is no field of the form, so it must not show up here as well as in the target.
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].first, "sid");
    // The pair's value is sent in place of the "stale" one the form was found with.
    EXPECT_EQ(body[0].second, kSecret);

    EXPECT_EQ(TakeLog().find(kSecret), std::string::npos) << "a form value reached the log";
}

// Four ways to add nothing: no DynNVP token, a page that is not the main one, a pair already taken
// by "sid=1", and a token without its bracket. Even the unreadable token gives 0, so the request
// goes on with its own target.
TEST(DynamicHooks, TargetLeftAloneWhenNothingIsAdded)
{
    char *rebuilt = nullptr;
    Page plain({"user=bob"}, true);
    EXPECT_EQ(httpDynamicRequestTarget(plain.get(), "/p", &rebuilt), 0);
    Page linked({"DynNVP(sid~A1;)"}, false);
    EXPECT_EQ(httpDynamicRequestTarget(linked.get(), "/p", &rebuilt), 0);
    Page taken({"sid=1", "DynNVP(sid~A1;)"}, true);
    EXPECT_EQ(httpDynamicRequestTarget(taken.get(), "/p", &rebuilt), 0);
    Page unopened({"DynNVP sid~A1;"}, true);
    EXPECT_EQ(httpDynamicRequestTarget(unopened.get(), "/p", &rebuilt), 0);
    // One pointer serves all four calls, so a single check shows that none of them wrote to it.
    EXPECT_EQ(rebuilt, nullptr);
}

} // namespace
