// The header lines after the request line: user headers from the query's
// tokens, Host, the no-cache headers, and the Cookie header.
#include "HttpRequest.h"
#include "HttpUrl.h"
#include "RequestCommon.h"
#include "RequestInternal.h"
#include "UrlInternal.h"

#include "LumoZepMsg.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace lumo::http {

namespace {

// The strings from fromURL are released with free throughout this code, so the smart pointer needs
// this deleter instead of its default delete.
struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

bool IsHeaderNameChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // strchr also matches the terminating NUL of its set, so without the zero test a NUL byte
    // would pass as a name character.
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsCookieToken(std::string_view token)
{
    // The prefixes end in one colon, so "Cookie: a=b" and "Cookie::a=b" both match and neither
    // form reaches the code that writes user headers.
    return StartsWithNoCase(token, "cookie:") || StartsWithNoCase(token, "set-cookie:");
}

// A token cookie goes to the jar under the query's key, for the host and
// path of the query's page.
void AddTokenCookie(const QueryNode *query, const char *token)
{
    const HttpPageExtensions &ext = httpPageExtensions;
    const std::string key = CookieKey(query);
    // The masked copy is for the log only; addCookie receives the token as it was given.
    const std::string masked = MaskToken(token);
    if (QueryProxied(query)) {
        char *host = nullptr;
        char *path = nullptr;
        int port = 0;
        int flag = -1;
        // For a proxied query the page slot holds a whole URL, which must be split first. If that
        // fails, the cookie is dropped and the request carries on. Both pointers are freed because
        // either may have been set before the failure.
        if (fromURL(QueryField(query, HTTP_SLOT_PAGE), &host, &port, &path, &flag) != 0 || host == nullptr) {
            free(host);
            free(path);
            return;
        }
        // From here the two strings have owners, so they are released on each way out, an
        // exception included.
        Text hostText(host);
        Text pathText(path);
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Manually adding PROXY cookie:[%s] host:[%s] url:[%s] cookie_key [%s]",
                      masked.c_str(), host, path, key.c_str());
        if (ext.addCookie != nullptr)
            ext.addCookie(key.c_str(), token, host, path);
        return;
    }
    const char *host = QueryField(query, QUERY_SLOT_HOST);
    const char *page = QueryField(query, HTTP_SLOT_PAGE);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Manually adding cookie:[%s] host:[%s] url:[%s] cookie_key:[%s]",
                  masked.c_str(), host, page, key.c_str());
    // The hook is optional. Without it the token is logged and goes nowhere.
    if (ext.addCookie != nullptr)
        ext.addCookie(key.c_str(), token, host, page);
}

// The page's own host, port and path (and scheme flag, which this sets).
bool PageParts(PageBlock *page, std::string &host, int &port, std::string &path)
{
    char *hostText = nullptr;
    char *pathText = nullptr;
    // fromURL writes the scheme flag straight into the page. AppendUserHeaders and AppendCookies
    // read that flag afterwards, so they must call this function first.
    if (page->url == nullptr ||
        fromURL(page->url, &hostText, &port, &pathText, &page->schemeFlag) != 0 || hostText == nullptr) {
        free(hostText);
        free(pathText);
        return false;
    }
    host = hostText;
    // A URL without a path asks for the root, so callers get "/" and need no null check.
    path = pathText != nullptr ? pathText : "/";
    free(hostText);
    free(pathText);
    return true;
}

bool ValidHostText(std::string_view host)
{
    if (host.empty())
        return false;
    for (char c : host) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20
        // limit. The cast lets them through as ordinary host bytes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || byte == '/' || byte == '@')
            return false;
    }
    return true;
}

} // namespace

bool AppendUserHeaders(PageBlock *page, std::string &out)
{
    const QueryNode *query = PageQuery(page);
    const char *queryHost = QueryField(query, QUERY_SLOT_HOST);
    // These tokens start at the query's first_nvp slot, so with first_nvp 10 the third token is
    // logged as arg_strs[12].
    const std::vector<const char *> tokens = NameValueTokens(query);
    const int firstSlot = query != nullptr ? query->first_nvp : 0;

    bool hostGiven = false;
    bool announced = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token(tokens[i]);
        if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
            LumoZepMsgLog(LumoZepMSG_DEBUG, "arg_strs[%d] - '%s'", firstSlot + static_cast<int>(i),
                          MaskToken(token).c_str());
        // This test has to come before the "::" split: "Cookie::a=b" would otherwise be written as
        // a header of its own. It also puts the cookie in the jar before BuildAndSend reaches
        // AppendCookies, which asks for the cookies to send.
        if (IsCookieToken(token)) {
            AddTokenCookie(query, tokens[i]);
            continue;
        }
        // A token without "::" is not a header, so it is passed over without failing the page.
        const size_t separator = token.find("::");
        if (separator == std::string_view::npos)
            continue;
        // One bad header refuses the whole request instead of being left out. Lines already
        // appended stay in the caller's string, which the caller must then discard.
        if (!httpHeaderTokenValid(tokens[i])) {
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "%s: Refusing user defined header %s: not a header name, or a line break in its value",
                          queryHost, MaskToken(token).c_str());
            FailPage(page, -1, "Invalid user defined header");
            return false;
        }
        if (!announced) {
            LumoZepMsgLog(LumoZepMSG_INFO, "%s: Sending user defined header fields ...", queryHost);
            announced = true;
        }
        // "Name::value" goes out as "Name: value".
        out.append(token.substr(0, separator)).append(": ").append(token.substr(separator + 2)).append("\r\n");
        // The prefix matches the first colon of "Host::", so a token such as "Host::example.org"
        // stands in for the Host line built below.
        if (StartsWithNoCase(token, "Host:"))
            hostGiven = true;
    }

    std::string host;
    std::string path;
    int port = 0;
    // This runs even when the user gave a Host header, since the no-cache test at the end needs
    // the scheme flag it sets.
    const bool parsed = PageParts(page, host, port, path);
    // A page URL that cannot be split is no error here: the request simply gets no Host line of
    // its own.
    if (!hostGiven && parsed) {
        if (!ValidHostText(host)) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Refusing a host name with control bytes or blanks (%zu bytes)",
                          host.size());
            FailPage(page, -1, "Invalid host in URL");
            return false;
        }
        out.append("Host: ").append(host);
        // The port is written only when it differs from the build's default. If that default is
        // 80, port 8080 gives "Host: example.org:8080" and port 80 gives "Host: example.org".
        if (port != httpBuildDefaultPort())
            out.append(":").append(std::to_string(port));
        out.append("\r\n");
    }
    // The comparison is exact, so "TRUE" or "1" in the slot does not switch the no-cache headers
    // on.
    if (std::string_view(QueryField(query, HTTP_SLOT_PROXY_CACHE)) == "true" && page->schemeFlag == 0)
        out.append("Pragma: no-cache\r\nCache-Control: no-cache\r\n");
    return true;
}

bool AppendCookies(PageBlock *page, std::string &out)
{
    const HttpPageExtensions &ext = httpPageExtensions;
    const QueryNode *query = PageQuery(page);
    const char *profile = QueryField(query, QUERY_SLOT_PROFILE);

    // Each request asks for the cookies of its own host and path, so a
    // linked object on another host never gets the main site's cookies.
    std::string host;
    std::string path;
    int port = 0;
    // Having no cookies to send is never a refusal: each path through this function returns true,
    // and `out` stays as it was unless a header was found.
    if (!PageParts(page, host, port, path))
        return true;
    if (ext.getCookieHeader == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "sending NO cookies to host:%s URL:%s for profile (%s)", host.c_str(),
                      path.c_str(), profile);
        return true;
    }
    // Only the text up to its NUL is read: the area needs no clearing.
    char header[HTTP_COOKIE_HEADER_SIZE];
    header[0] = '\0';
    const std::string key = CookieKey(query);
    const int found = ext.getCookieHeader(key.c_str(), host.c_str(), path.c_str(), page->schemeFlag == 1, header,
                                          HTTP_COOKIE_HEADER_SIZE);
    // The view below measures the text up to its NUL, so the last byte is forced to zero in case
    // the hook filled the whole area.
    header[HTTP_COOKIE_HEADER_SIZE - 1] = '\0';
    const std::string_view text(header);
    if (found != 0 || text.empty()) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "sending NO cookies to host:%s URL:%s for profile (%s)", host.c_str(),
                      path.c_str(), profile);
        return true;
    }
    // The header is dropped whole, not cut at the bad byte, and the request goes on without
    // cookies. The true argument lets TAB through.
    if (HasControlBytes(text, true)) {
        // A line break would start a header of the server's choosing.
        LumoZepMsgLog(LumoZepMSG_WARNING, "Cookie header for host %s holds a line break; not sent", host.c_str());
        return true;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "sending cookies to host:%s URL:%s for profile (%s) - (%zu bytes)",
                  host.c_str(), path.c_str(), profile, text.size());
    // Only the line end is added, so the text from the hook must already begin with the header's
    // name.
    out.append(text).append("\r\n");
    return true;
}

} // namespace lumo::http

using namespace lumo::http;

extern "C" int httpHeaderTokenValid(const char *token)
{
    if (token == nullptr)
        return 0;
    const std::string_view text(token);
    const size_t separator = text.find("::");
    // A separator at position 0 means an empty name. The first "::" is the one that counts, as in
    // AppendUserHeaders, so "X-Time::a::b" has the name "X-Time" and the value "a::b".
    if (separator == std::string_view::npos || separator == 0)
        return 0;
    for (size_t i = 0; i < separator; ++i) {
        if (!IsHeaderNameChar(static_cast<unsigned char>(text[i])))
            return 0;
    }
    // A control byte (TAB aside) never belongs in a header value; CR and LF
    // would start a header line of their own.
    return HasControlBytes(text.substr(separator + 2), true) ? 0 : 1;
}

extern "C" int sendUserHeaders(TCPsocket *sock, const char *connectHost, PageBlock *page)
{
    (void)connectHost;
    if (page == nullptr)
        return -1;
    try {
        std::string out;
        if (!AppendUserHeaders(page, out))
            return -1;
        // The text is complete before the first byte is written, so a refused header leaves the
        // socket untouched. No empty line is added, so the header block stays open.
        return WriteAll(sock, page, out) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        // The exception must end here, because callers of this function may be C code that cannot
        // handle it.
        ReportOutOfMemory("Failed to build the request headers - Out of memory");
        FailPage(page, -1, "Out of memory");
        return -1;
    }
}

extern "C" int sendCookies(TCPsocket *sock, PageBlock *page)
{
    if (page == nullptr)
        return -1;
    try {
        std::string out;
        if (!AppendCookies(page, out))
            return -1;
        // An empty text counts as success without a look at the socket, so a page without cookies
        // succeeds even with a null socket.
        return out.empty() || WriteAll(sock, page, out) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ReportOutOfMemory("Failed to build the request headers - Out of memory");
        FailPage(page, -1, "Out of memory");
        return -1;
    }
}
