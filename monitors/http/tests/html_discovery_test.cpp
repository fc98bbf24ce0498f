// HTML link and form discovery: the tag scanner over body lines cut at
// awkward places, every kind of linked object, BASE, the named form and its
// fields, and the tag and attribute names that only look like known ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HttpHtml.h"
#include "CapturedLog.h"
#include "html_test_environment.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

// Feeds HTML text to htmlScanLine and checks the links, BASE and form it finds. A Page object
// holds one scanner, the context handed to it and the results, so the scan state carries over from
// one Line call to the next and one Page stands for one document. Tests feed it by Line, Lines or
// Pieces and then read links, flags, base or form, with expected links often read from a fixture's
// .expected file. The scan hands its results over through pointers into the Page, and the Page
// frees the BASE string and the form. GetLinkTags is shared by the whole process, so a test that
// changes it has to put it back.
const std::string kFixtures = LUMO_HTML_FIXTURES;
const std::string kSite = "http://www.test";

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which must therefore not be deleted here.
const auto *kEnvironment = ::testing::AddGlobalTestEnvironment(new htmltest::CoreEnvironment("htmltest"));

// One test's message log, in a temporary file.
using testsupport::LogCapture;

// Binary mode keeps carriage returns, which matter to the tests that feed raw bytes. A missing
// file is a non-fatal failure that yields an empty string, so the calling test goes on and usually
// fails again on its own checks.
std::string ReadFixture(const std::string &name)
{
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Equality covers both type and URL, so comparing two vectors of links checks order and duplicates
// as well.
struct Link {
    int type;
    std::string url;
    bool operator==(const Link &other) const { return type == other.type && url == other.url; }
};

// GoogleTest finds this operator by argument lookup and uses it to print links when a comparison
// fails.
std::ostream &operator<<(std::ostream &out, const Link &link)
{
    return out << link.type << " " << link.url;
}

// "<type> <url>" lines; a URL beginning with "/" is on the test site.
std::vector<Link> ReadExpected(const std::string &name)
{
    std::vector<Link> links;
    std::istringstream in(ReadFixture(name));
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines and lines starting with "#" carry no link, so the number of links can be
        // smaller than the number of lines.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t blank = line.find(' ');
        std::string url = line.substr(blank + 1);
        if (url[0] == '/')
            url = kSite + url;
        links.push_back({std::stoi(line.substr(0, blank)), url});
    }
    return links;
}

// Releases a form built by the scan, with free() to match its C allocations. Null is accepted, as
// a page may have no form. The form itself goes last because its count and string pointers are
// read from it.
void FreeForm(HtmlForm *form)
{
    if (form == nullptr)
        return;
    free(form->name);
    free(form->action);
    for (int i = 0; i < form->fieldCount; ++i) {
        free(form->fieldNames[i]);
        free(form->fieldValues[i]);
    }
    free(form);
}

// One scanned page with what its scan found.
class Page {
public:
    // Points the context at this object's own members, so the Page must stay where it was built
    // for as long as it scans. The path is copied into path_ first, which lets callers pass the
    // buffer of a temporary string.
    explicit Page(int type, const char *path = "/links.html", const char *formName = nullptr, int port = 80,
                  int scheme = 0)
        : path_(path)
    {
        context_.pageType = type;
        context_.host = "www.test";
        context_.port = port;
        context_.path = path_.c_str();
        context_.schemeFlag = scheme;
        context_.queryHost = "www.test";
        context_.formName = formName;
        // The scan receives the addresses of base and form and stores its allocations there; the
        // destructor releases them.
        context_.baseHref = &base;
        context_.form = &form;
        // A lambda without captures converts to a plain function pointer, so the Page travels
        // through the context argument instead. The URL is copied into a std::string, and flags
        // gets one entry per link at the same index.
        context_.linkFound = [](void *self, const char *url, int pageType, int flag) {
            static_cast<Page *>(self)->links.push_back({pageType, url});
            static_cast<Page *>(self)->flags.push_back(flag);
        };
        context_.context = this;
    }
    // A copy would hold a context that still points into the first Page, and both destructors
    // would free the same base and form.
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    ~Page()
    {
        free(base);
        FreeForm(form);
    }

    // One body line as the response reader hands it: its own buffer of
    // exactly its length, so a read past its end is caught.
    void Line(const std::string &line, bool ended = true)
    {
        // No terminating zero is added, so the scanner has to go by the length. An empty line
        // still passes a valid pointer, with length 0.
        std::unique_ptr<char[]> bytes(new char[line.size() ? line.size() : 1]);
        memcpy(bytes.get(), line.data(), line.size());
        // 1 means that a line end followed these bytes, 0 that the next call continues the same
        // line. Comment markers and words inside tags depend on the difference.
        htmlScanLine(&scanner_, &context_, bytes.get(), line.size(), ended ? 1 : 0);
    }
    // The text cut at its line ends.
    void Lines(const std::string &text)
    {
        // std::getline removes the newline but leaves a carriage return in place. A last line
        // without a newline is passed as an ended line too.
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            Line(line);
    }
    // The raw bytes (line ends included) in pieces of `size`, as parts of
    // one long line.
    void Pieces(const std::string &text, size_t size)
    {
        // The last piece may be shorter, as substr stops at the end of the text. The size must be
        // above 0, or the loop would not advance.
        for (size_t at = 0; at < text.size(); at += size)
            Line(text.substr(at, size), false);
    }
    // Lets a test see whether the scanner still believes it is inside a tag once all input has
    // been fed.
    const HtmlScanState &Flags() const { return scanner_.flags; }

    std::vector<Link> links;
    std::vector<int> flags;
    char *base = nullptr;
    HtmlForm *form = nullptr;

private:
    std::string path_;
    HtmlPageContext context_{};
    HtmlScanner scanner_{};
};

// The page's path is the fixture's name under the site root, which is the base for its relative
// links. The links are returned by value because the Page ends with this function.
std::vector<Link> ScanLines(const std::string &fixture, int type = PAGE_GETALL)
{
    Page page(type, ("/" + fixture).c_str());
    page.Lines(ReadFixture(fixture));
    return page.links;
}

// ---- Attribute values ----

TEST(HtmlAttribute, ValuesByQuotingCaseAndPosition)
{
    // Tags are given without their angle brackets. The rows separate a missing value from an empty
    // one: src="" gives an empty string, while "src", "src=" and an unclosed quote give null. With
    // a repeated attribute the first one counts, and a name inside another attribute's quoted
    // value does not match.
    const struct {
        const char *tag;
        const char *attribute;
        const char *value; // null: none
    } cases[] = {
        {"img src=\"x.gif\"", "SRC", "x.gif"},
        {"IMG SRC='x.gif'", "src", "x.gif"},
        {"img src=x.gif width=10", "Src", "x.gif"},
        {"img src = \"x.gif\" ", "src", "x.gif"},
        {"img\tsrc=\nx.gif\r\nalt=y", "src", "x.gif"},
        {"img src=\"x.gif", "src", nullptr},            // no closing quote
        {"img src=\"a\\\"b\" alt=c", "src", "a\\\"b"},  // escaped quote stays
        {"img src=a\\ b alt=c", "src", "a\\ b"},        // escaped blank stays
        {"img src=\"\"", "src", ""},
        {"img src", "src", nullptr},
        {"img src=", "src", nullptr},
        {"img datasrc=\"d.gif\" src=\"x.gif\"", "src", "x.gif"},
        {"img alt=\"src=no.gif\" src=x.gif", "src", "x.gif"},
        {"img alt=\"src=no.gif\"", "src", nullptr},
        {"img src=a.gif src=b.gif", "src", "a.gif"},
        {"img/src=x.gif", "src", "x.gif"},
        {"img src=\"x.gif\"/", "src", "x.gif"},
        {"a href=x&amp;y", "href", "x&amp;y"},           // nothing decoded
        {"input type=hidden name=n value", "value", nullptr},
    };
    for (const auto &c : cases) {
        // The returned string belongs to the caller and is released at the end of each round;
        // free() accepts the null of the rows without a value.
        char *value = getAttributeValue(c.tag, c.attribute);
        if (c.value == nullptr)
            EXPECT_EQ(value, nullptr) << c.tag;
        else if (value == nullptr)
            ADD_FAILURE() << c.tag << ": no value";
        else
            EXPECT_STREQ(value, c.value) << c.tag;
        free(value);
    }
}

// ---- Linked objects ----

// Each fixture page, scanned line by line and as one long line cut into
// pieces anywhere (inside names, quotes, comment markers), finds exactly
// the linked objects of its .expected file.
TEST(HtmlScan, FixturePagesFindTheSameLinksHoweverTheBodyIsCut)
{
    for (const char *name : {"links", "frames", "base", "comments"}) {
        SCOPED_TRACE(name);
        const std::string fixture = std::string(name) + ".html";
        const std::vector<Link> expected = ReadExpected(std::string(name) + ".expected");
        EXPECT_EQ(ScanLines(fixture), expected);

        const std::string text = ReadFixture(fixture);
        // Size 1 splits between every two bytes, so no tag name, quote pair or comment marker
        // arrives whole. The other sizes move the cuts to different places. Each size needs a new
        // Page, since leftover scan state would leak into the next run.
        for (size_t size : {1u, 2u, 3u, 5u, 7u, 13u, 64u, 4094u}) {
            SCOPED_TRACE(size);
            Page page(PAGE_GETALL, ("/" + fixture).c_str());
            page.Pieces(text, size);
            EXPECT_EQ(page.links, expected);
        }
    }
}

// The type of the scanned page decides whether its links are reported. A form discovery page is
// read for its form alone, and GET and HEAD pages report no links from the same body.
TEST(HtmlScan, OnlyPostAndGetAllPagesFollowLinks)
{
    const std::vector<Link> all = ReadExpected("links.expected");
    EXPECT_EQ(ScanLines("links.html", PAGE_POST), all);
    EXPECT_TRUE(ScanLines("links.html", PAGE_FORM_DISCOVERY).empty());
    EXPECT_TRUE(ScanLines("links.html", PAGE_GET).empty());
    EXPECT_TRUE(ScanLines("links.html", PAGE_HEAD).empty());
}

TEST(HtmlScan, LinkTagsFollowTheGetLinkTagsProperty)
{
    ASSERT_EQ(LumoZepPropSetValue("GetLinkTags", 0), LumoZepOK);
    const std::vector<Link> links = ScanLines("links.html");
    // The property is switched back on before the results are checked, so a failed check cannot
    // leave it off for later tests.
    ASSERT_EQ(LumoZepPropSetValue("GetLinkTags", 1), LumoZepOK);
    for (const Link &link : links)
        EXPECT_EQ(link.url.find(".css"), std::string::npos) << link;
    // Exactly two links of the fixture depend on the property, and no remaining URL contains
    // ".css".
    EXPECT_EQ(links.size(), ReadExpected("links.expected").size() - 2);
}

// The script's own SRC is reported, then tags are ignored up to the end tag. "<scripts>" is a
// different name and hides nothing. The split string '</scrip' + 't>' does not end the script,
// whereas "</SCRIPT >" does, in spite of its case and blank.
TEST(HtmlScan, ScriptsHideTheirTagsUntilTheirEnd)
{
    Page page(PAGE_GETALL, "/p.html");
    page.Lines("<script src=a.js>\n<img src=hidden.gif>\n</script><img src=seen.gif>\n"
               "<scripts><img src=after-scripts.gif>\n<SCRIPT>\nvar s = '</scrip' + 't>';\n<img src=still-hidden.gif>\n"
               "</SCRIPT >\n<img src=last.gif>");
    const std::vector<Link> expected = {{PAGE_GET, kSite + "/a.js"},
                                        {PAGE_GET, kSite + "/seen.gif"},
                                        {PAGE_GET, kSite + "/after-scripts.gif"},
                                        {PAGE_GET, kSite + "/last.gif"}};
    EXPECT_EQ(page.links, expected);
}

// A line end inside a tag is a blank between its words.
TEST(HtmlScan, TagsSpanningLines)
{
    Page page(PAGE_GETALL, "/p.html");
    page.Lines("<img\nsrc=a.gif\n><iframe\n\nsrc='c.html'\n\n>");
    // An image is queued as PAGE_GET but a frame's document as PAGE_GETALL, the type whose own
    // links are followed in turn.
    const std::vector<Link> expected = {{PAGE_GET, kSite + "/a.gif"}, {PAGE_GETALL, kSite + "/c.html"}};
    EXPECT_EQ(page.links, expected);
}

// The target is whatever follows "url=" in CONTENT, with blanks around the equals sign allowed. It
// is resolved against the page: "5; URL=next.html" on /dir/p.html gives /dir/next.html. Without a
// target, or without HTTP-EQUIV naming refresh, nothing is queued.
TEST(HtmlScan, MetaRefreshTargets)
{
    const struct {
        const char *tag;
        const char *target; // path on the site; null: nothing queued
    } cases[] = {
        {"<meta http-equiv=\"refresh\" content=\"5; URL=next.html\">", "/dir/next.html"},
        {"<META HTTP-EQUIV=Refresh CONTENT=\"0;url = /top.html\">", "/top.html"},
        {"<meta http-equiv=\"refresh\" content=\"5\">", nullptr},
        {"<meta http-equiv=\"refresh\" content=\"5; url=\">", nullptr},
        {"<meta http-equiv=\"refresh\">", nullptr},
        {"<meta name=\"refresh\" content=\"5; url=next.html\">", nullptr},
        {"<metadata http-equiv=\"refresh\" content=\"5; url=next.html\">", nullptr},
    };
    for (const auto &c : cases) {
        Page page(PAGE_GETALL, "/dir/p.html");
        page.Line(c.tag);
        std::vector<Link> expected;
        if (c.target != nullptr)
            expected.push_back({PAGE_GETALL, kSite + c.target});
        EXPECT_EQ(page.links, expected) << c.tag;
    }
}

// Dots in the class name become slashes and a ".class" ending is added or normalized: on
// /d/page.html, codebase "classes" with code "com.x.Main" gives /d/classes/com/x/Main.class. If
// archives are listed they are queued instead of the class, with blanks trimmed and empty list
// entries skipped.
TEST(HtmlScan, AppletCodeAndArchives)
{
    const struct {
        const char *tag;
        std::vector<std::string> urls;
    } cases[] = {
        {"<applet codebase=\"classes\" code=\"com.x.Main.class\">", {"/d/classes/com/x/Main.class"}},
        {"<applet codebase=\"classes/\" code=\"com.x.Main\">", {"/d/classes/com/x/Main.class"}},
        {"<applet code=\"Main.CLASS\">", {"/d/Main.class"}},
        {"<applet codebase=\"/jars\" archive=\"a.jar,b.jar\" code=\"Main.class\">", {"/jars/a.jar", "/jars/b.jar"}},
        {"<applet archives=\" a.jar , ,b.jar\">", {"/d/a.jar", "/d/b.jar"}},
        {"<applet codebase=\"http://apps.test/lib\" code=\"M\">", {"http://apps.test/lib/M.class"}},
        {"<applet width=10>", {}},
    };
    for (const auto &c : cases) {
        Page page(PAGE_GETALL, "/d/page.html");
        page.Line(c.tag);
        std::vector<Link> expected;
        for (const std::string &url : c.urls)
            expected.push_back({PAGE_GET, url[0] == '/' ? kSite + url : url});
        EXPECT_EQ(page.links, expected) << c.tag;
    }
}

TEST(HtmlScan, BaseHrefIsKeptUntilAnotherBaseWithHref)
{
    Page page(PAGE_GETALL, "/base.html");
    page.Lines(ReadFixture("base.html"));
    ASSERT_NE(page.base, nullptr);
    EXPECT_STREQ(page.base, "http://www.test/media/");

    Page other(PAGE_GETALL, "/dir/p.html");
    // A BASE without HREF keeps the earlier address, and BASEFONT is not taken for BASE, so c.gif
    // is still resolved against the first address.
    other.Lines("<base href=\"http://static.test/cdn/\">\n<base>\n<basefont href=x>\n<img src=\"c.gif\">");
    ASSERT_EQ(other.links.size(), 1u);
    EXPECT_EQ(other.links[0].url, "http://static.test/cdn/c.gif");
}

// Each link is resolved with its own copy of the page's scheme flag: an
// absolute http link on an https page leaves the later relative links on
// https.
TEST(HtmlScan, ALinkDoesNotChangeThePagesScheme)
{
    // Scheme flag 1 with port 443 makes relative links https URLs without a port. The flags come
    // out as 0 for the absolute http link and 1 for the relative one after it.
    Page page(PAGE_GETALL, "/p.html", nullptr, 443, 1);
    page.Lines("<img src=\"http://plain.test/a.gif\">\n<img src=\"b.gif\">");
    const std::vector<Link> expected = {{PAGE_GET, "http://plain.test/a.gif"}, {PAGE_GET, "https://www.test/b.gif"}};
    EXPECT_EQ(page.links, expected);
    EXPECT_EQ(page.flags, (std::vector<int>{0, 1}));
}

TEST(HtmlScan, LinksWithOtherSchemesAreNotFetched)
{
    Page page(PAGE_GETALL, "/p.html");
    page.Lines("<img src=\"data:image/gif;base64,R0lG\"><script src=\"javascript:void(0)\"></script>\n"
               "<frame src=\"mailto:a@b\"><img src=\"HTTP://www.test/upper.gif\">");
    ASSERT_EQ(page.links.size(), 1u);
    EXPECT_EQ(page.links[0].url, "http://www.test/upper.gif");
}

// A line that ends right inside a comment marker: nothing past the line
// is read (the sanitizer build checks that), and the marker completes on
// the next piece of the same line.
TEST(HtmlScan, CommentMarkersCutAtALineEnd)
{
    const struct {
        const char *head;
        size_t linksAfterALineEnd; // the next line's IMG is inside a comment or not
    } cases[] = {{"<", 1}, {"<!", 1}, {"<!-", 1}, {"<!--", 0}, {"<!-- x -", 0}, {"<!-- x --", 0}};
    // A line end after "<", "<!" or "<!-" gives up the marker, so the next line's image counts.
    // Once "<!--" is complete the comment stays open across lines and hides it. In pieces of one
    // line, "-->" finishes each head, as "<!-- x -" becomes "<!-- x --->", so b.gif is found in
    // all six cases.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        Page lines(PAGE_GETALL, "/p.html");
        lines.Line(c.head);
        lines.Line("<img src=a.gif>");
        EXPECT_EQ(lines.links.size(), c.linksAfterALineEnd);
        Page pieces(PAGE_GETALL, "/p.html");
        pieces.Line(c.head, false);
        pieces.Line("-->", false);
        pieces.Line("<img src=b.gif>", false);
        EXPECT_EQ(pieces.links, (std::vector<Link>{{PAGE_GET, kSite + "/b.gif"}}));
    }
    // "--" and ">" on two lines do not end a comment; in two pieces of one
    // line they do.
    Page lines(PAGE_GETALL, "/p.html");
    lines.Line("<!-- x --");
    lines.Line("> <img src=no.gif>");
    EXPECT_TRUE(lines.links.empty());
    Page pieces(PAGE_GETALL, "/p.html");
    pieces.Line("<!-- x --", false);
    pieces.Line("> <img src=yes.gif>", false);
    ASSERT_EQ(pieces.links.size(), 1u);
    EXPECT_EQ(pieces.links[0].url, kSite + "/yes.gif");
}

TEST(HtmlScan, OverlongTagsAreRoutedOnceByTheirStart)
{
    // The filler makes a tag too long to be kept whole. SRC before the filler is still found, SRC
    // after it is lost, and a SRC value that is itself too long gives no link. The short tag that
    // follows is read normally, which shows that the end of each long tag was recognized.
    const std::string filler(5000, 'x');
    Page page(PAGE_GETALL, "/p.html");
    page.Line("<img src=\"first.gif\" alt=\"" + filler + "\"><img alt=\"" + filler +
              "\" src=\"late.gif\"><img src=\"" + filler + "\"><img src=\"next.gif\">");
    const std::vector<Link> expected = {{PAGE_GET, kSite + "/first.gif"}, {PAGE_GET, kSite + "/next.gif"}};
    EXPECT_EQ(page.links, expected);
    EXPECT_EQ(page.Flags().insideTag, 0);
}

// ---- Forms ----

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field &other) const { return name == other.name && value == other.value; }
};

std::ostream &operator<<(std::ostream &out, const Field &field)
{
    return out << field.name << "=" << field.value;
}

// Reads the first fieldCount entries in the order found. Names and values must not be null, as
// std::string cannot be built from null, so a field without a value has to be stored as an empty
// string.
std::vector<Field> Fields(const HtmlForm &form)
{
    std::vector<Field> fields;
    for (int i = 0; i < form.fieldCount; ++i)
        fields.push_back({form.fieldNames[i], form.fieldValues[i]});
    return fields;
}

TEST(HtmlForm, TheNamedFormAndItsTextFieldsAsFound)
{
    // Both "token" fields are kept in document order rather than merged, and "%41" stays as
    // written.
    const std::vector<Field> expected = {
        {"token", "a&b=c d%41"}, {"empty", ""}, {"user", ""}, {"pass", "p\"w"}, {"token", "second"}};
    const std::string text = ReadFixture("form.html");
    for (size_t size : {0u, 1u, 6u, 4094u}) {
        SCOPED_TRACE(size);
        Page page(PAGE_FORM_DISCOVERY, "/form.html", "login");
        // Size 0 stands for feeding whole lines, because Pieces cannot advance with it.
        if (size == 0)
            page.Lines(text);
        else
            page.Pieces(text, size);
        ASSERT_NE(page.form, nullptr);
        EXPECT_EQ(page.form->processed, 1);
        EXPECT_STREQ(page.form->name, "login");
        EXPECT_STREQ(page.form->action, "/login.cgi");
        EXPECT_EQ(Fields(*page.form), expected);
        EXPECT_TRUE(page.links.empty());
    }
}

// An empty form name accepts the first form of the fixture. The stored name stays null, as that
// form is taken without matching a name.
TEST(HtmlForm, WithoutAFormNameTheFirstFormIsTaken)
{
    Page page(PAGE_FORM_DISCOVERY, "/form.html", "");
    page.Lines(ReadFixture("form.html"));
    ASSERT_NE(page.form, nullptr);
    EXPECT_EQ(page.form->name, nullptr);
    EXPECT_STREQ(page.form->action, "/search");
    EXPECT_EQ(Fields(*page.form), (std::vector<Field>{{"q", "wrong form"}}));
}

TEST(HtmlForm, RefusedFormsAndTheirMessages)
{
    LogCapture log;
    Page page(PAGE_FORM_DISCOVERY, "/dir/form.html", "login");
    // The forms are refused in turn for having no name, for differing in case and for not being a
    // FORM tag at all. The fourth is accepted: METHOD and ENCTYPE merely cause messages, and its
    // missing ACTION falls back to the page's own path. The fifth comes too late. Only field "d"
    // survives, so the inputs of refused forms are dropped.
    page.Lines("<form action=/x><input type=text name=a value=1></form>\n"
               "<form name=Login><input type=text name=b value=2></form>\n"
               "<formx name=login><input type=text name=c value=3>\n"
               "<form name=login method=get enctype=multipart/form-data><input type=text name=d value=4></form>\n"
               "<form name=login action=/late><input type=text name=e value=5></form>");
    ASSERT_NE(page.form, nullptr);
    EXPECT_STREQ(page.form->action, "/dir/form.html");
    EXPECT_EQ(Fields(*page.form), (std::vector<Field>{{"d", "4"}}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("www.test: This form has no NAME attribute."), std::string::npos);
    EXPECT_NE(text.find("www.test: This form has wrong name (Login)"), std::string::npos);
    EXPECT_NE(text.find("www.test: METHOD attribute not implemented (get) - will attempt a POST"), std::string::npos);
    EXPECT_NE(text.find("ENCTYPE attribute not implemented (multipart/form-data)"), std::string::npos);
    EXPECT_NE(text.find("www.test: Ignoring FORM - already processed"), std::string::npos);
}

// Two kinds of "no form" are told apart: a page of another type leaves the pointer null, while a
// discovery page without a match has a form that is unprocessed and empty.
TEST(HtmlForm, NoFormOnOtherPagesAndNoneAcceptedWhenTheNameIsMissing)
{
    Page getall(PAGE_GETALL, "/form.html", "login");
    getall.Lines(ReadFixture("form.html"));
    EXPECT_EQ(getall.form, nullptr);

    Page missing(PAGE_FORM_DISCOVERY, "/form.html", "nosuchform");
    missing.Lines(ReadFixture("form.html"));
    ASSERT_NE(missing.form, nullptr);
    EXPECT_EQ(missing.form->processed, 0);
    EXPECT_EQ(missing.form->fieldCount, 0);
}

TEST(HtmlForm, AtMost128Fields)
{
    LogCapture log;
    std::string body = "<form name=f action=/a>\n";
    // Inputs f1 to f130 are offered. f1 to f128 fill indexes 0 to 127; f129 and f130 are dropped
    // with a message, and the form remains usable.
    for (int i = 1; i <= 130; ++i)
        body += "<input type=hidden name=f" + std::to_string(i) + " value=" + std::to_string(i) + ">\n";
    body += "</form>";
    Page page(PAGE_FORM_DISCOVERY, "/p.html", "f");
    page.Lines(body);
    ASSERT_NE(page.form, nullptr);
    ASSERT_EQ(page.form->fieldCount, HTML_FORM_MAX_FIELDS);
    EXPECT_STREQ(page.form->fieldNames[127], "f128");
    EXPECT_NE(log.Text().find("Form contains too many fields"), std::string::npos);
}

TEST(HtmlForm, FieldValuesNeverReachTheLog)
{
    LogCapture log;
    Page page(PAGE_FORM_DISCOVERY, "/form.html", "login");
    page.Lines(ReadFixture("form.html"));
    ASSERT_NE(page.form, nullptr);
    const std::string text = log.Text();
    // Shows first that INPUT tags were logged at all, as otherwise the absence of the values would
    // prove nothing. "wrong form" is a field value of a form that was not chosen, so skipped forms
    // are covered too.
    EXPECT_NE(text.find("Processing INPUT tag for FORM login..."), std::string::npos);
    for (const char *value : {"a&b=c d%41", "p\"w", "second", "wrong form"})
        EXPECT_EQ(text.find(value), std::string::npos) << value;
}

} // namespace
