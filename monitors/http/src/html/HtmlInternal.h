// Pieces shared by the tag scanner and the tag handlers.
#ifndef LUMO_HTTP_HTML_INTERNAL_H
#define LUMO_HTTP_HTML_INTERNAL_H

#include "HttpHtml.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumo::html {

// The tag name: the tag text up to the first blank or "/" (a "/" in front,
// as in "/form", belongs to the name).
std::string_view TagName(std::string_view tag);

// True when the tag's whole name is `name`, letter case ignored.
bool TagNameIs(std::string_view tag, std::string_view name);

// True for the blanks that separate attributes: space, tab, CR, LF, FF.
bool IsBlank(char c);

// The value of the first attribute named `attribute` (getAttributeValue);
// nullopt when there is none.
std::optional<std::string> AttributeValue(std::string_view tag, std::string_view attribute);

// The dispatcher for link-bearing tags and its handlers (POST and GETALL
// pages only).
void parseTag(std::string_view tag, const HtmlPageContext &page);
void parseScriptTag(std::string_view tag, const HtmlPageContext &page);
void parseImgTag(std::string_view tag, const HtmlPageContext &page);
void parseBodyTag(std::string_view tag, const HtmlPageContext &page);
void parseAppletTag(std::string_view tag, const HtmlPageContext &page);
void parseFrameTag(std::string_view tag, const HtmlPageContext &page);
void parseBaseTag(std::string_view tag, const HtmlPageContext &page);
void parseMetaTag(std::string_view tag, const HtmlPageContext &page);
void parseLinkTag(std::string_view tag, const HtmlPageContext &page);

// Form discovery (form-discovery pages only). parseFormTag: 0 when the
// FORM tag is accepted, -1 otherwise.
int parseFormTag(std::string_view tag, const HtmlPageContext &page);
void parseInputTag(std::string_view tag, const HtmlPageContext &page);

// True when links of this page are followed (POST and GETALL pages).
inline bool FollowsLinks(const HtmlPageContext &page)
{
    return page.pageType == PAGE_POST || page.pageType == PAGE_GETALL;
}

} // namespace lumo::html

#endif
