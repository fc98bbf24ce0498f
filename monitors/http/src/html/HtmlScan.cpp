// The tag scanner: cuts tag texts out of the body lines of an HTML page and
// routes them to the tag handlers.
#include "HtmlInternal.h"

#include <cstring>

namespace lumo::html {

namespace {

bool HasForm(const HtmlPageContext &page)
{
    return page.form != nullptr && *page.form != nullptr;
}

// Every tag other than SCRIPT, /SCRIPT and FORM: while a script runs
// nothing else acts; inside an accepted form only its INPUT fields count.
void RouteOther(HtmlScanState &flags, std::string_view tag, const HtmlPageContext &page)
{
    if (flags.insideScript)
        return;
    if (flags.insideForm && page.pageType == PAGE_FORM_DISCOVERY && HasForm(page)) {
        if (TagNameIs(tag, "input"))
            parseInputTag(tag, page);
        return;
    }
    if (FollowsLinks(page))
        parseTag(tag, page);
}

// A whole tag, at its ">".
void Route(HtmlScanState &flags, std::string_view tag, const HtmlPageContext &page)
{
    if (TagNameIs(tag, "script")) {
        parseScriptTag(tag, page);
        flags.insideScript = 1;
    } else if (TagNameIs(tag, "/script")) {
        flags.insideScript = 0;
        RouteOther(flags, tag, page);
    } else if (TagNameIs(tag, "form")) {
        if (parseFormTag(tag, page) == 0)
            flags.insideForm = 1;
    } else if (TagNameIs(tag, "/form")) {
        flags.insideForm = 0;
        if (!flags.insideScript && FollowsLinks(page))
            parseTag(tag, page);
    } else {
        RouteOther(flags, tag, page);
    }
}

// The first HTML_TAG_TEXT_MAX characters of a longer tag.
void RouteShort(HtmlScanState &flags, std::string_view tag, const HtmlPageContext &page)
{
    if (TagNameIs(tag, "script")) {
        flags.insideScript = 1;
    } else if (TagNameIs(tag, "/script")) {
        flags.insideScript = 0;
        if (FollowsLinks(page))
            parseTag(tag, page);
    } else if (!flags.insideScript && FollowsLinks(page)) {
        parseTag(tag, page);
    }
}

void EndTag(HtmlScanner &s)
{
    s.flags.insideTag = 0;
    s.flags.insideComment = 0;
    s.tagLength = 0;
    s.overflowed = 0;
    s.dashes = 0;
}

// One character of tag text; a comment opener switches to comment mode.
void Append(HtmlScanner &s, char c, const HtmlPageContext &page)
{
    if (s.overflowed)
        return;
    s.tag[s.tagLength++] = c;
    s.tag[s.tagLength] = '\0';
    if (s.tagLength == 3 && memcmp(s.tag, "!--", 3) == 0) {
        s.flags.insideComment = 1;
        s.dashes = 2; // "<!-->" is a complete (empty) comment
        return;
    }
    if (s.tagLength == HTML_TAG_TEXT_MAX) {
        RouteShort(s.flags, std::string_view(s.tag, s.tagLength), page);
        s.tagLength = 0;
        s.overflowed = 1;
    }
}

} // namespace

} // namespace lumo::html

extern "C" void htmlScanLine(HtmlScanner *scanner, const HtmlPageContext *page, const char *line, size_t length,
                             int lineEnded)
{
    using namespace lumo::html;
    if (scanner == nullptr || page == nullptr || (line == nullptr && length > 0))
        return;
    if (page->pageType != PAGE_FORM_DISCOVERY && page->pageType != PAGE_POST && page->pageType != PAGE_GETALL)
        return;
    HtmlScanner &s = *scanner;
    if (s.tagLength < 0 || s.tagLength >= HTML_TAG_TEXT_MAX)
        s.tagLength = 0;

    for (size_t i = 0; i < length; ++i) {
        const char c = line[i];
        if (s.flags.insideComment) {
            // Nothing inside a comment is collected; only its end counts,
            // also when "--" and ">" arrive on different lines.
            if (c == '-')
                s.dashes = s.dashes < 2 ? s.dashes + 1 : 2;
            else if (c == '>' && s.dashes >= 2)
                EndTag(s);
            else
                s.dashes = 0;
            continue;
        }
        if (c == '<') {
            s.flags.insideTag = 1;
            s.tagLength = 0;
            s.overflowed = 0;
            continue;
        }
        if (!s.flags.insideTag)
            continue;
        if (c == '>') {
            if (!s.overflowed)
                Route(s.flags, std::string_view(s.tag, s.tagLength), *page);
            EndTag(s);
            continue;
        }
        Append(s, c, *page);
    }
    // A line end inside a tag separates what stands before and after it.
    if (lineEnded && s.flags.insideTag && !s.flags.insideComment && s.tagLength > 0)
        Append(s, ' ', *page);
    if (lineEnded && s.flags.insideComment)
        s.dashes = 0;
}
