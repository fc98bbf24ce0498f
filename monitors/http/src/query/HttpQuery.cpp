// parseQuery: the query text of one test into its node's HTTP slots, and
// the proxy rewrite of a proxied test.
#include "HttpQuery.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HttpBuild.h"
#include "HttpPage.h"
#include "HttpQueryInternal.h"
#include "HttpUrl.h"
#include "LumoBase64.h"
#include "LumoStatus.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"

namespace lumo::http {

// Turns the query text of a node into its HTTP slots. The text is split into tokens, and
// parseQuery hands them on by position, with defaults filled in afterwards for proxy settings that
// were not given. When the proxy flag is "true", host, port and page are then rewritten so that
// the connection goes to the proxy and the request carries the absolute URL. All results live in
// the node's slots, so the order matters: clear, parse, default, rewrite. FieldOfPosition maps a
// token's position to its field, because one build lacks the three SSL client tokens.
int FieldOfPosition(int position)
{
    if (position < 0)
        return kFieldCount;
    if (httpBuild()->sslTokens)
        return position < kFieldCount ? position : kFieldCount;
    if (position < kFieldSslCertificate)
        return position;
    // Position 14 becomes 17, kFieldExtra, and 22 becomes 25, kFieldProxyPassword. From 23 on the
    // result is kFieldCount, a name-value token.
    const int field = position + 3; // no SSL client tokens in this build
    return field < kFieldCount ? field : kFieldCount;
}

std::vector<std::string> SplitQueryText(const char *query)
{
    std::vector<std::string> tokens;
    if (query == nullptr)
        return tokens;
    std::vector<char> token(PROFILE_TOKEN_SIZE);
    // The parser keeps its place in the text here between calls, so it must be set to zero only
    // once, before the loop.
    int position = 0;
    int quoted = 0;
    while (LumoPl_parser(0, token.data(), int(token.size()), query, " \t\r\n", "", "\"'", '^',
                         nullptr, &position, &quoted) == 0) {
        // Only a bare "#" starts the comment; a quoted token may begin with one and is kept.
        if (!quoted && token[0] == '#')
            break;
        removeChar(token.data(), '^');
        tokens.emplace_back(token.data());
    }
    return tokens;
}

// For example, a"b^c comes out as "a^"b^^c", with the outer quotes included.
std::string QuoteToken(const std::string &token)
{
    std::string out = "\"";
    for (char c : token) {
        if (c == '"' || c == '^')
            out += '^';
        out += c;
    }
    out += '"';
    return out;
}

std::string SlotText(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace lumo::http

namespace {

using lumo::http::SlotText;

// Logs which step failed and also posts a general status event. It only reports; callers still
// have to return the failure themselves.
void OutOfMemory(const char *line)
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", line);
    post_status_event("Out of memory.", 4, "VDX");
}

// "Proxy-Authorization: Basic <user:password in Base64>\r\n"; the text is
// a secret and is never logged.
int SetProxyAuthorization(QueryNode *node, const std::string &user, const std::string &password)
{
    std::string credentials = user + ":" + password;
    // Base64 writes four characters for each started group of three bytes, plus the terminator:
    // five bytes need (5 + 2) / 3 * 4 + 1 = 9.
    std::vector<char> encoded((credentials.size() + 2) / 3 * 4 + 1);
    base64Encode(credentials.c_str(), encoded.data());
    std::string header = "Proxy-Authorization: Basic ";
    header += encoded.data();
    header += "\r\n";
    // The result is kept and checked only after the wiping below, so a failed set goes through it
    // too.
    const int rc = query_node_set(node, HTTP_SLOT_PROXY_BASIC, header.c_str());
    // Leave no copy of the credentials behind in freed memory.
    explicit_bzero(credentials.data(), credentials.size());
    explicit_bzero(encoded.data(), encoded.size());
    explicit_bzero(header.data(), header.size());
    if (rc != 0) {
        OutOfMemory("Failed to generate proxy authentication string - Out of memory");
        return -1;
    }
    return 0;
}

// The proxied test connects to the proxy and asks it for the absolute URL of
// the configured host, port and page.
int RewriteForProxy(QueryNode *node)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy support enabled");
    // Taken as copies because the same slots are overwritten further down.
    const std::string host = SlotText(node, QUERY_SLOT_HOST);
    const std::string port = SlotText(node, HTTP_SLOT_PORT);
    const std::string page = SlotText(node, HTTP_SLOT_PAGE);

    char *url = nullptr;
    const int scheme = httpBuild()->https;
    // toURL logs its own failure.
    if (toURL(host.c_str(), atoi(port.c_str()), page.c_str(), &url, &scheme) != 0 || url == nullptr)
        return -1;
    const std::string proxyServer = SlotText(node, HTTP_SLOT_PROXY_SERVER);
    const std::string proxyPort = SlotText(node, HTTP_SLOT_PROXY_PORT);
    // The URL is handed to the node last. If an earlier set fails, the chain stops while url still
    // belongs to this function, which is why the failure branch frees it.
    if (query_node_set(node, QUERY_SLOT_HOST, proxyServer.c_str()) != 0 ||
        query_node_set(node, HTTP_SLOT_PORT, proxyPort.c_str()) != 0 ||
        query_node_take(node, HTTP_SLOT_PAGE, url) != 0) {
        free(url);
        OutOfMemory("Failed to create temporary space for proxy authentication - Out of memory");
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy HOSTNAME %s", proxyServer.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy PORT %s", proxyPort.c_str());
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy URL %s", query_node_get(node, HTTP_SLOT_PAGE));

    const std::string user = SlotText(node, HTTP_SLOT_PROXY_USER);
    // Without a user name the header slot becomes an empty string instead of staying unset, the
    // same as for a test without a proxy.
    if (user.empty()) {
        if (query_node_set(node, HTTP_SLOT_PROXY_BASIC, "") != 0) {
            OutOfMemory("Failed to generate proxy authentication string - Out of memory");
            return -1;
        }
        return 0;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy user authentication enabled");
    return SetProxyAuthorization(node, user, SlotText(node, HTTP_SLOT_PROXY_PASSWORD));
}

// Absent means a null slot. An empty string counts as given and is kept.
int SetIfAbsent(QueryNode *node, int slot, const char *value, const char *failure)
{
    if (query_node_get(node, slot) != nullptr)
        return 0;
    if (query_node_set(node, slot, value) != 0) {
        OutOfMemory(failure);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int parseQuery(QueryNode *node)
{
    if (node == nullptr)
        return -1;
    static const int kProxySlots[] = {HTTP_SLOT_PROXY, HTTP_SLOT_PROXY_SERVER, HTTP_SLOT_PROXY_PORT,
                                      HTTP_SLOT_PROXY_USER, HTTP_SLOT_PROXY_PASSWORD};
    // A node can be parsed again, so values from an earlier run are cleared first. Otherwise
    // SetIfAbsent below would take them for settings of the present query.
    for (int slot : kProxySlots)
        query_node_set(node, slot, nullptr);

    const std::vector<std::string> tokens =
        lumo::http::SplitQueryText(query_node_get(node, QUERY_SLOT_QUERY));
    // Carried from token to token, so that parseQueryToken can count the name-value tokens across
    // the whole query.
    int nvpCount = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const int rc = parseQueryToken(int(i), tokens[i].c_str(), node, &nvpCount);
        // The first token refused ends the parse with its own code, before any defaults or proxy
        // rewrite.
        if (rc != 0)
            return rc;
    }

    LumoZepMsgLog(LumoZepMSG_DEBUG, "Element Parsed: http://%s:%s/%s command %s",
                  SlotText(node, QUERY_SLOT_HOST).c_str(), SlotText(node, HTTP_SLOT_PORT).c_str(),
                  SlotText(node, HTTP_SLOT_PAGE).c_str(), SlotText(node, HTTP_SLOT_COMMAND).c_str());

    if (SetIfAbsent(node, HTTP_SLOT_PROXY, "false", "Failed to create proxy flag string - Out of memory") != 0 ||
        SetIfAbsent(node, HTTP_SLOT_PROXY_SERVER, "", "Failed to create proxy server string - Out of memory") != 0 ||
        SetIfAbsent(node, HTTP_SLOT_PROXY_PORT, "", "Failed to create proxy port string - Out of memory") != 0 ||
        SetIfAbsent(node, HTTP_SLOT_PROXY_USER, "", "Failed to create proxy username string - Out of memory") != 0 ||
        SetIfAbsent(node, HTTP_SLOT_PROXY_PASSWORD, "", "Failed to create proxy password string - Out of memory") != 0)
        return -1;

    // The proxy password is never written to the log.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Proxy flag %s server %s port %s user %s",
                  SlotText(node, HTTP_SLOT_PROXY).c_str(), SlotText(node, HTTP_SLOT_PROXY_SERVER).c_str(),
                  SlotText(node, HTTP_SLOT_PROXY_PORT).c_str(), SlotText(node, HTTP_SLOT_PROXY_USER).c_str());

    // Only the exact text "true" turns the proxy on. The rewrite needs the final host, port, page
    // and proxy slots, so it has to come after the tokens and the defaults.
    if (SlotText(node, HTTP_SLOT_PROXY) == "true") {
        if (RewriteForProxy(node) != 0)
            return -1;
    } else if (query_node_set(node, HTTP_SLOT_PROXY_BASIC, "") != 0) {
        OutOfMemory("Failed to generate proxy authentication string - Out of memory");
        return -1;
    }

    // For a proxied test this shows the proxy's address and the absolute URL, unlike the line
    // logged before the rewrite.
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Server Info: SERVER %s PORT %s URL %s",
                  SlotText(node, QUERY_SLOT_HOST).c_str(), SlotText(node, HTTP_SLOT_PORT).c_str(),
                  SlotText(node, HTTP_SLOT_PAGE).c_str());
    return 0;
}
