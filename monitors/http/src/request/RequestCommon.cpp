// Query fields, page messages, error texts and log masking shared by the
// request builder and the response reader.
#include "RequestCommon.h"
#include "UrlInternal.h"

#include "LumoSocket.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

#include <cstdlib>
#include <ctime>

// Bound weakly: the start-up's transaction-mode switch. Without it (a test
// program that links no start-up) the monitor runs in normal mode.
extern "C" {
// Gives request and response code a null-tolerant view of a page's query, one way to record a
// page's failure, and log forms that replace secret values by their length. Lookups run from page
// to handle to query to slot, and a gap on that path reads as an empty text. The transaction-mode
// switch decides which slot serves as the cookie key.
extern int transactionMode __attribute__((weak));
}

namespace lumo::http {

QueryNode *PageQuery(const PageBlock *page)
{
    if (page == nullptr || page->handle == nullptr)
        return nullptr;
    return page->handle->query;
}

const char *QueryField(const QueryNode *query, int slot)
{
    if (query == nullptr)
        return "";
    const char *text = query_node_get(query, slot);
    return text != nullptr ? text : "";
}

const char *QueryField(const PageBlock *page, int slot)
{
    return QueryField(PageQuery(page), slot);
}

// The returned pointers are the node's own, not copies, so they must not be used after the query
// changes or goes away. An empty or unreadable count gives no tokens, and a count beyond the
// node's room ends at the first negative slot.
std::vector<const char *> NameValueTokens(const QueryNode *query)
{
    std::vector<const char *> tokens;
    if (query == nullptr)
        return tokens;
    const int count = atoi(QueryField(query, QUERY_SLOT_NVP_COUNT));
    for (int i = 0; i < count; ++i) {
        const int slot = query_node_nvp_slot(query, i);
        if (slot < 0)
            break;
        const char *token = query_node_get(query, slot);
        if (token != nullptr)
            tokens.push_back(token);
    }
    return tokens;
}

bool QueryProxied(const QueryNode *query)
{
    return std::string_view(QueryField(query, HTTP_SLOT_PROXY)) == "true";
}

std::string CookieKey(const QueryNode *query)
{
    return QueryField(query, InTransactionMode() ? QUERY_SLOT_PROFILE : QUERY_SLOT_DATALOG_PATH);
}

void SetPageMessage(PageBlock *page, const char *text)
{
    if (page == nullptr)
        return;
    // The copy is made before the old message is freed, so text may point into that very message.
    // Null text clears the message.
    char *copy = text != nullptr ? CopyToHeap(text) : nullptr;
    free(page->message);
    page->message = copy;
}

void FailPage(PageBlock *page, int status, const char *text)
{
    if (page == nullptr)
        return;
    page->status = status;
    SetPageMessage(page, text);
}

std::string NetworkErrorText(int error)
{
    if (error == 0)
        return "Unkown network error";
    char buffer[256];
    return TCPsocketErrorText(error, buffer, sizeof buffer);
}

bool InTransactionMode()
{
    // An unresolved weak symbol has a null address, so the address has to be tested before the
    // value is read.
    return &transactionMode != nullptr && transactionMode != 0;
}

bool ReadIntProperty(const char *name, int *value)
{
    int read = 0;
    if (LumoZepPropGetValue(name, &read) != LumoZepOK)
        return false;
    *value = read;
    return true;
}

bool ReadStringProperty(const char *name, std::string *value)
{
    char *read = nullptr;
    if (LumoZepPropGetValue(name, &read) != LumoZepOK)
        return false;
    *value = read != nullptr ? read : "";
    // The property text is a heap string that this function has to free once it is copied. On
    // failure the caller's value stays unchanged.
    free(read);
    return true;
}

namespace {

std::string Sized(std::string_view head, size_t length)
{
    return std::string(head) + " (" + std::to_string(length) + " bytes)";
}

} // namespace

std::string MaskToken(std::string_view token)
{
    if (StartsWithNoCase(token, "set-cookie:"))
        return Sized("set-cookie:", token.size() - 11);
    if (StartsWithNoCase(token, "cookie:"))
        return Sized("cookie:", token.size() - 7);
    // "::" is looked for before "=", since a header value may itself hold "=": "X-Key::a=b" gives
    // "X-Key:: (3 bytes)". A token with neither shows only its length.
    const size_t header = token.find("::");
    if (header != std::string_view::npos)
        return Sized(token.substr(0, header + 2), token.size() - header - 2);
    const size_t pair = token.find('=');
    if (pair != std::string_view::npos)
        return Sized(token.substr(0, pair + 1), token.size() - pair - 1);
    return Sized("", token.size());
}

std::string MaskHeaderLine(std::string_view line)
{
    static constexpr std::string_view kSecretHeaders[] = {
        "set-cookie", "set-cookie2", "cookie", "authorization", "proxy-authorization",
        "www-authenticate", "proxy-authenticate",
    };
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view name = line.substr(0, colon);
    // Blanks before the colon are dropped so that "Cookie : abc" is still recognized. The length
    // counts everything after the colon, so "Cookie: abc" becomes "Cookie: (4 bytes)".
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    const std::string lower = LowerAscii(name);
    for (std::string_view secret : kSecretHeaders) {
        if (lower == secret)
            return Sized(line.substr(0, colon + 1), line.size() - colon - 1);
    }
    return std::string(line);
}

bool HasControlBytes(std::string_view text, bool allowTab)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes,
        // so the tests use the unsigned value.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '\t' && allowTab)
            continue;
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

bool MonotonicSeconds(long double *seconds)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *seconds = static_cast<long double>(now.tv_sec) + static_cast<long double>(now.tv_nsec) / 1e9L;
    return true;
}

} // namespace lumo::http
