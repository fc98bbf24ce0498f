// The link-bearing tags: every object or sub-page a page refers to becomes a
// further page of the poll.
#include "HtmlInternal.h"
#include "HttpUrl.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"
#include "LumoZepProp.h"

#include <cctype>
#include <cstdlib>
#include <memory>

using lumo::http::StartsWithNoCase;

namespace lumo::html {

namespace {

// Turns tags that refer to other objects into further downloads of the poll. parseTag picks a
// handler by tag name; the handlers read attributes and pass links to QueueLink, which drops
// foreign schemes, resolves the rest and hands the URL to page.linkFound. parseBaseTag queues
// nothing but replaces the base that later links are resolved against, so tags must be handled in
// page order. Resolved URLs are heap texts, held in Text so that every return path frees them.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// A link with a scheme that is not fetched over HTTP ("data:",
// "javascript:", "mailto:" ...) names nothing the poll could download.
bool HasForeignScheme(std::string_view link)
{
    // For "mailto:a@b" the scan stops at the colon at index 6 and yields "mailto", which is
    // foreign. For "img/a.gif" it stops at the slash, so the link counts as relative and is kept.
    size_t i = 0;
    while (i < link.size() && IsBlank(link[i]))
        ++i;
    const size_t start = i;
    if (i >= link.size() || !isalpha(static_cast<unsigned char>(link[i])))
        return false;
    while (i < link.size() &&
           (isalnum(static_cast<unsigned char>(link[i])) || link[i] == '+' || link[i] == '-' || link[i] == '.'))
        ++i;
    if (i >= link.size() || link[i] != ':')
        return false;
    const std::string scheme = lumo::http::LowerAscii(link.substr(start, i - start));
    return scheme != "http" && scheme != "https" && scheme != "rtsp";
}

// Hands one resolved URL to the page's sink.
void Report(const HtmlPageContext &page, const char *url, int type, int flag)
{
    if (page.linkFound != nullptr)
        page.linkFound(page.context, url, type, flag);
}

// Resolves `link` against the page (honouring its BASE href) and reports it
// as a page of `type`. A link that does not resolve is dropped.
void QueueLink(const HtmlPageContext &page, const std::string &link, int type)
{
    if (page.linkFound == nullptr || HasForeignScheme(link))
        return;
    int flag = page.schemeFlag; // the page's own flag stays as it is
    // The inner pointer is null until a BASE tag has been accepted.
    const char *base = page.baseHref != nullptr ? *page.baseHref : nullptr;
    // The text is freed when url goes out of scope, so the sink must copy it, as QueueOnPool does.
    // The flag is reported as it stands after this call.
    Text url(nextPageURL(link.c_str(), page.host, page.port, page.path, &flag, base));
    if (url)
        Report(page, url.get(), type, flag);
}

// The link-following handlers of a single attribute.
void QueueAttribute(std::string_view tag, const HtmlPageContext &page, const char *attribute, int type)
{
    if (const std::optional<std::string> link = AttributeValue(tag, attribute))
        QueueLink(page, *link, type);
}

// A property that cannot be read counts as off, so LINK tags are then ignored.
bool GetLinkTags()
{
    int value = 0;
    return LumoZepPropGetValue("GetLinkTags", &value) == LumoZepOK && value != 0;
}

// The result is a view into the caller's text and must not outlive it; a text of blanks alone
// gives an empty view.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// Whole names are compared, so closing tags such as "/body" match no handler.
void parseTag(std::string_view tag, const HtmlPageContext &page)
{
    if (TagNameIs(tag, "META"))
        parseMetaTag(tag, page);
    else if (TagNameIs(tag, "BASE"))
        parseBaseTag(tag, page);
    else if (TagNameIs(tag, "IMG"))
        parseImgTag(tag, page);
    else if (TagNameIs(tag, "BODY"))
        parseBodyTag(tag, page);
    else if (TagNameIs(tag, "APPLET"))
        parseAppletTag(tag, page);
    else if (TagNameIs(tag, "FRAME") || TagNameIs(tag, "IFRAME"))
        parseFrameTag(tag, page);
    else if (TagNameIs(tag, "LINK") && GetLinkTags())
        parseLinkTag(tag, page);
}

// The scanner calls this directly for SCRIPT tags on form-discovery pages too, hence the page type
// check here.
void parseScriptTag(std::string_view tag, const HtmlPageContext &page)
{
    if (!FollowsLinks(page))
        return;
    if (const std::optional<std::string> src = AttributeValue(tag, "SRC")) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Found script %s", src->c_str());
        QueueLink(page, *src, PAGE_GET);
    }
}

void parseImgTag(std::string_view tag, const HtmlPageContext &page)
{
    QueueAttribute(tag, page, "SRC", PAGE_GET);
}

void parseBodyTag(std::string_view tag, const HtmlPageContext &page)
{
    QueueAttribute(tag, page, "BACKGROUND", PAGE_GET);
}

// Frames are queued as GETALL so that their own links are followed in turn; a PAGE_GET object is
// not scanned for tags.
void parseFrameTag(std::string_view tag, const HtmlPageContext &page)
{
    QueueAttribute(tag, page, "SRC", PAGE_GETALL);
}

void parseLinkTag(std::string_view tag, const HtmlPageContext &page)
{
    const std::optional<std::string> rel = AttributeValue(tag, "REL");
    // Only the start of REL is compared: "stylesheet alternate" passes, "alternate stylesheet"
    // does not.
    if (!rel || !StartsWithNoCase(*rel, "stylesheet"))
        return;
    if (const std::optional<std::string> href = AttributeValue(tag, "HREF")) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Found stylesheet %s", href->c_str());
        QueueLink(page, *href, PAGE_GETALL);
    }
}

// A BASE tag without an HREF (or with one that does not resolve) leaves the
// base as it was.
void parseBaseTag(std::string_view tag, const HtmlPageContext &page)
{
    if (page.baseHref == nullptr)
        return;
    const std::optional<std::string> href = AttributeValue(tag, "HREF");
    if (!href)
        return;
    int flag = page.schemeFlag;
    // The new base is resolved against the page's own address, not against an earlier BASE. The
    // flag is a local copy, so the page's flag is unchanged.
    char *resolved = makeAbsoluteURL(href->c_str(), page.host, page.port, page.path, &flag);
    if (resolved == nullptr)
        return;
    // The old base is freed only once the new one exists, so a failed resolve keeps it usable.
    free(*page.baseHref);
    *page.baseHref = resolved;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Setting baseurl to: [%s]", resolved);
}

void parseMetaTag(std::string_view tag, const HtmlPageContext &page)
{
    // Only the presence of HTTP-EQUIV matters here; what makes the tag a redirect is a "url" in
    // CONTENT.
    if (!AttributeValue(tag, "HTTP-EQUIV")) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "META tag does not contain HTTP-EQUIV, ignoring.");
        return;
    }
    const std::optional<std::string> content = AttributeValue(tag, "CONTENT");
    if (!content) {
        LumoZepMsgLog(LumoZepMSG_INFO, "No CONTENT parameter found in META tag, ignoring.");
        return;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Found META HTTP-EQUIV in HTML head tag.");
    // The search runs on a lower-case copy, but the target is cut from the original at the same
    // position, so the letter case of the path survives.
    const std::string lower = lumo::http::LowerAscii(*content);
    size_t pos = lower.find("url");
    if (pos == std::string::npos) {
        LumoZepMsgLog(LumoZepMSG_INFO, "No URL specified in the CONTENT parameter of the META tag, ignoring.");
        return;
    }
    // In "5; URL = next.html" the match is at 3, so pos moves to 6, then past the blank, the "="
    // at 7 and another blank to 9, where "next.html" starts.
    pos += 3;
    while (pos < content->size() && IsBlank((*content)[pos]))
        ++pos;
    if (pos < content->size() && (*content)[pos] == '=')
        ++pos;
    while (pos < content->size() && IsBlank((*content)[pos]))
        ++pos;
    if (pos >= content->size())
        return;
    const std::string target = content->substr(pos);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Found redirect page %s.", target.c_str());
    QueueLink(page, target, PAGE_GETALL);
}

void parseAppletTag(std::string_view tag, const HtmlPageContext &page)
{
    if (page.linkFound == nullptr)
        return;
    // The base the applet's files are resolved against: its CODEBASE
    // directory, or the page itself.
    Text codeHost;
    Text codePath;
    int codePort = 0;
    int codeFlag = page.schemeFlag;
    if (const std::optional<std::string> codebase = AttributeValue(tag, "CODEBASE")) {
        std::string directory = *codebase;
        // The slash marks the last segment as a directory: against "classes/" the file "a.jar"
        // becomes "classes/a.jar" instead of replacing "classes".
        if (directory.empty() || directory.back() != '/')
            directory += '/';
        int flag = page.schemeFlag;
        const char *base = page.baseHref != nullptr ? *page.baseHref : nullptr;
        Text resolved(nextPageURL(directory.c_str(), page.host, page.port, page.path, &flag, base));
        // A CODEBASE that does not resolve ends the handler; the files are not looked for beside
        // the page instead.
        if (!resolved)
            return;
        char *host = nullptr;
        char *path = nullptr;
        codeFlag = flag;
        const int split = fromURL(resolved.get(), &host, &codePort, &path, &codeFlag);
        // Ownership is taken before the result is checked, so a partly filled answer is freed too.
        codeHost.reset(host);
        codePath.reset(path);
        if (split != 0 || !codeHost || !codePath)
            return;
    }
    auto queue = [&](const std::string &file) {
        if (HasForeignScheme(file))
            return;
        // No host here means the tag had no CODEBASE, since the failed cases have already
        // returned.
        if (!codeHost) {
            QueueLink(page, file, PAGE_GET);
            return;
        }
        // Each file starts from a fresh copy, so the scheme of one file cannot carry over to the
        // next.
        int flag = codeFlag;
        Text url(makeAbsoluteURL(file.c_str(), codeHost.get(), codePort, codePath.get(), &flag));
        if (url)
            Report(page, url.get(), PAGE_GET, flag);
    };

    std::optional<std::string> archives = AttributeValue(tag, "ARCHIVE");
    if (!archives)
        archives = AttributeValue(tag, "ARCHIVES");
    if (archives) {
        std::string_view rest = *archives;
        // For "a.jar, b.jar" the first comma is at 5, giving "a.jar"; the rest " b.jar" has no
        // comma and is trimmed to "b.jar". Empty elements are skipped.
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string_view element = Trimmed(rest.substr(0, comma));
            if (!element.empty())
                queue(std::string(element));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        // An archive list, even an empty one, means that CODE is not queued.
        return;
    }
    if (std::optional<std::string> code = AttributeValue(tag, "CODE")) {
        std::string file = *code;
        // The suffix is cut before dots become slashes, then put back: "com.foo.Main.class" turns
        // into "com.foo.Main", "com/foo/Main" and finally "com/foo/Main.class". Otherwise the
        // suffix's own dot would be replaced too.
        if (file.size() >= 6 && StartsWithNoCase(std::string_view(file).substr(file.size() - 6), ".class"))
            file.resize(file.size() - 6);
        for (char &c : file) {
            if (c == '.')
                c = '/';
        }
        file += ".class";
        queue(file);
    }
}

} // namespace lumo::html
