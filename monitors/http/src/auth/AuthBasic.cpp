// Authentication types, request routes and the Basic header.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HttpAuth.h"
#include "LumoBase64.h"
#include "LumoBridgeLink.h"
#include "LumoZepMsg.h"

namespace {

// Turns the configured type text of the server and the proxy into authentication types, decides
// which party's credentials a request may carry, and writes the Basic header. A request is first
// classified by httpAuthRoute, and httpAuthRouteCarries then says whether a leg belongs on that
// route. The header itself is built in a temporary buffer that is wiped before it is freed. A null
// config yields no party, which the callers treat as no authentication.
const HttpAuthParty *PartyOf(const HttpAuthConfig *config, int leg)
{
    if (config == nullptr)
        return nullptr;
    return leg == HTTP_AUTH_LEG_PROXY ? &config->proxy : &config->server;
}

// Only the start of the text has to match, and a null text matches nothing, so an unset type ends
// as HTTP_AUTH_NONE.
bool StartsWithNoCase(const char *text, const char *prefix)
{
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void OutOfMemory()
{
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create temporary space for authentication - Out of memory");
    sendInternalAlert("Out of memory.", 4);
}

}  // namespace

extern "C" int httpAuthTypeOf(const char *typeText)
{
    if (StartsWithNoCase(typeText, "basic"))
        return HTTP_AUTH_BASIC;
    // A bare "ntlm" without its version matches neither prefix and falls through to
    // HTTP_AUTH_NONE.
    if (StartsWithNoCase(typeText, "ntlmv1") || StartsWithNoCase(typeText, "ntlmv2"))
        return HTTP_AUTH_NTLM;
    return HTTP_AUTH_NONE;
}

extern "C" int authType(const HttpAuthConfig *config, int leg)
{
    const HttpAuthParty *party = PartyOf(config, leg);
    return party != nullptr ? httpAuthTypeOf(party->type) : HTTP_AUTH_NONE;
}

extern "C" int authTypeV2(const HttpAuthConfig *config, int leg)
{
    const HttpAuthParty *party = PartyOf(config, leg);
    return party != nullptr && StartsWithNoCase(party->type, "ntlmv2") ? 1 : 0;
}

extern "C" int httpAuthRoute(int proxied, int https, int connectRequest)
{
    if (!proxied)
        return HTTP_ROUTE_DIRECT;
    if (connectRequest)
        return HTTP_ROUTE_PROXY_CONNECT;
    // Inside a tunnel the proxy no longer reads the headers; its credentials belong on the CONNECT
    // request that opened the tunnel.
    return https ? HTTP_ROUTE_TUNNEL : HTTP_ROUTE_PROXY_FORWARD;
}

extern "C" int httpAuthRouteCarries(int route, int leg)
{
    switch (route) {
    case HTTP_ROUTE_DIRECT:
    case HTTP_ROUTE_TUNNEL:
        return leg == HTTP_AUTH_LEG_SERVER;
    case HTTP_ROUTE_PROXY_FORWARD:
        return leg == HTTP_AUTH_LEG_SERVER || leg == HTTP_AUTH_LEG_PROXY;
    case HTTP_ROUTE_PROXY_CONNECT:
        return leg == HTTP_AUTH_LEG_PROXY;
    default:
        return 0;
    }
}

// Room for the padded text, its NUL and some slack: 7 bytes need 12 characters plus NUL, and 7 / 3
// * 4 + 5 is 13.
extern "C" size_t base64Length(size_t n) { return n / 3 * 4 + 5; }

extern "C" int basicCredentials(const char *user, const char *password, char *out, size_t outSize)
{
    if (user == nullptr || password == nullptr || out == nullptr)
        return -1;
    const size_t userLength = std::strlen(user);
    const size_t length = userLength + 1 + std::strlen(password);
    auto *plain = static_cast<unsigned char *>(std::malloc(length + 1));
    if (plain == nullptr)
        return -1;
    std::memcpy(plain, user, userLength);
    plain[userLength] = ':';
    std::memcpy(plain + userLength + 1, password, length - userLength - 1);
    size_t encoded = 0;
    const int result = base64EncodeBuffer(plain, length, out, outSize, &encoded);
    // The joined user and password are wiped on the failure path too, before the result is looked
    // at.
    OPENSSL_cleanse(plain, length);
    std::free(plain);
    // The text needs its NUL too.
    return result == 0 && encoded < outSize ? 0 : -1;
}

// Returns 0 both when the header was added and when this leg needs none. After -1 the request may
// already hold part of the header line, so it must not be sent.
extern "C" int addBasicAuthHeader(const HttpAuthConfig *config, struct growstring **request, int leg)
{
    const HttpAuthParty *party = PartyOf(config, leg);
    if (party == nullptr || httpAuthTypeOf(party->type) != HTTP_AUTH_BASIC || party->user == nullptr ||
        party->user[0] == '\0')
        return 0;
    const char *password = party->password != nullptr ? party->password : "";
    const size_t size = base64Length(std::strlen(party->user) + 1 + std::strlen(password));
    char *credential = static_cast<char *>(std::malloc(size));
    if (credential == nullptr) {
        OutOfMemory();
        return -1;
    }
    if (basicCredentials(party->user, password, credential, size) != 0) {
        std::free(credential);
        OutOfMemory();
        return -1;
    }
    const char *name = leg == HTTP_AUTH_LEG_PROXY ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
    const size_t credentialLength = std::strlen(credential);
    int result = growstring(request, name, static_cast<int>(std::strlen(name)));
    if (result == 0)
        result = growstring(request, credential, static_cast<int>(credentialLength));
    if (result == 0)
        result = growstring(request, "\r\n", 2);
    OPENSSL_cleanse(credential, credentialLength);
    std::free(credential);
    return result == 0 ? 0 : -1;
}
