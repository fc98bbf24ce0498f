// The per-page NTLM state machine: which leg is in progress, which headers
// a request carries, which challenges are taken, and whether the page fetch
// resends, reconnects, stops or fails after each response.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HttpAuth.h"
#include "LumoZepMsg.h"

namespace {

// Carries a page fetch through NTLM authentication, one leg (server or proxy) at a time.
// ntlmStartPage picks the first leg, addAuthHeaders adds the leg's header to a request,
// ntlmTakeChallenge examines the response's header lines, and ntlmNextStep then tells the fetch
// how to go on; ntlmReconnected follows a new connection. Progress is shared through the record
// behind page->ntlm and through the page's leg and headerSent pointers. The record exists only
// once ntlmInit has created it, so helpers must expect a null one before that.
NtlmConnection *RecordOf(const HttpAuthPage *page)
{
    return page != nullptr && page->ntlm != nullptr ? *page->ntlm : nullptr;
}

NtlmState *StateOf(NtlmConnection *connection, int leg)
{
    return leg == HTTP_AUTH_LEG_PROXY ? &connection->proxy : &connection->server;
}

// Any stored value other than the proxy leg counts as the server leg, so callers get one of
// exactly two values.
int LegInProgress(const HttpAuthPage *page)
{
    return *page->leg == HTTP_AUTH_LEG_PROXY ? HTTP_AUTH_LEG_PROXY : HTTP_AUTH_LEG_SERVER;
}

bool RouteCarries(int route, int leg) { return httpAuthRouteCarries(route, leg) != 0; }

// HTTP_ROUTE_TUNNEL is left out because requests inside a tunnel are read by the server, not by
// the proxy.
bool RouteReachesProxy(int route)
{
    return route == HTTP_ROUTE_PROXY_FORWARD || route == HTTP_ROUTE_PROXY_CONNECT;
}

// Takes the pointer by reference and nulls it, so a repeated cleanup finds nothing left to free.
void FreeSecret(char *&text)
{
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
        std::free(text);
        text = nullptr;
    }
}

// A null text becomes an empty copy, so a null result can only mean that memory ran out.
char *Copy(const char *text)
{
    return strdup(text != nullptr ? text : "");
}

// "domain\user" when the domain is set, else the user as configured.
char *UserText(const HttpAuthParty &party)
{
    const char *user = party.user != nullptr ? party.user : "";
    if (party.domain == nullptr || party.domain[0] == '\0')
        return Copy(user);
    // Domain, backslash, user and NUL: "LAB" and "kim" need 3 + 1 + 3 + 1 = 8 bytes.
    const size_t size = std::strlen(party.domain) + 1 + std::strlen(user) + 1;
    char *text = static_cast<char *>(std::malloc(size));
    if (text != nullptr)
        std::snprintf(text, size, "%s\\%s", party.domain, user);
    return text;
}

bool Append(struct growstring **request, const char *text)
{
    return growstring(request, text, static_cast<int>(std::strlen(text))) == 0;
}

// Builds and appends the leg's next header; *appended tells whether a
// header text went out.
int AppendNtlmHeader(HttpAuthPage *page, int route, struct growstring **request, bool *appended)
{
    *appended = false;
    NtlmConnection *connection = RecordOf(page);
    if (connection == nullptr)
        return -1;
    const int leg = LegInProgress(page);
    // Producing the output may finish the leg, so the state and the pending check below are read
    // only after this call.
    if (ntlmOutput(connection, leg) != NTLM_OUTPUT_OK)
        return -1;
    const char *header = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyAuthHeader : connection->authHeader;
    if (header != nullptr) {
        if (!Append(request, header))
            return -1;
        *appended = true;
    }
    // The connection must stay open while the leg has a step to go, and
    // after the proxy's leg when the server's leg follows on it.
    const int state = StateOf(connection, leg)->state;
    if (state < NTLM_STATE_TYPE3 ||
        (leg == HTTP_AUTH_LEG_PROXY && authType(page->config, HTTP_AUTH_LEG_SERVER) == HTTP_AUTH_NTLM)) {
        if (!Append(request, "Connection: Keep-Alive\r\nKeep-Alive: 300\r\n"))
            return -1;
        if (RouteReachesProxy(route) && !Append(request, "Proxy-Connection: Keep-Alive\r\n"))
            return -1;
    }
    // A finished leg gives up its secrets here. This has to wait until the header is appended,
    // because ntlmCleanup frees the header text.
    if (!ntlmPending(page))
        ntlmCleanup(page);
    return 0;
}

// Ends the exchange of a challenge that cannot be taken.
int Refuse(HttpAuthPage *page)
{
    if (ntlmPending(page))
        ntlmCleanup(page);
    return NTLM_CHALLENGE_REFUSED;
}

// Before a tunnel is rebuilt for the server leg: the new tunnel
// authenticates to the proxy first, then the server leg resumes.
bool PrepareTunnelRebuild(HttpAuthPage *page)
{
    // The flag outlives the cleanup below and is picked up by ntlmReconnected once the new tunnel
    // stands.
    NtlmConnection *connection = RecordOf(page);
    connection->resumeServerLeg = 1;
    if (authType(page->config, HTTP_AUTH_LEG_PROXY) != HTTP_AUTH_NTLM)
        return true;
    // ntlmCleanup works on the leg in progress, so it must run before the leg changes; otherwise
    // the proxy's secrets would be wiped and the server's left behind.
    ntlmCleanup(page);
    *page->leg = HTTP_AUTH_LEG_PROXY;
    // With no state the first CONNECT goes out without an NTLM header, and the proxy's 407 starts
    // its leg afresh.
    connection->proxy.state = NTLM_STATE_NONE;
    return ntlmInit(page) == 0;
}

}  // namespace

extern "C" int ntlmConfigured(const HttpAuthPage *page)
{
    return page != nullptr && (authType(page->config, HTTP_AUTH_LEG_SERVER) == HTTP_AUTH_NTLM ||
                               authType(page->config, HTTP_AUTH_LEG_PROXY) == HTTP_AUTH_NTLM);
}

// Pending means that an exchange exists and the leg in progress is not marked done in it. Since
// ntlmCleanup drops the exchange, a cleaned-up leg is no longer pending, whatever its state says.
extern "C" int ntlmPending(const HttpAuthPage *page)
{
    NtlmConnection *connection = RecordOf(page);
    if (!ntlmConfigured(page) || connection == nullptr || connection->exchange == nullptr)
        return 0;
    const NtlmExchange *exchange = connection->exchange;
    return LegInProgress(page) == HTTP_AUTH_LEG_PROXY ? !exchange->proxyDone : !exchange->serverDone;
}

extern "C" int ntlmLegState(const HttpAuthPage *page, int leg)
{
    NtlmConnection *connection = RecordOf(page);
    return connection != nullptr ? StateOf(connection, leg)->state : NTLM_STATE_NONE;
}

extern "C" int ntlmStartPage(HttpAuthPage *page)
{
    if (!ntlmConfigured(page))
        return 0;
    // The proxy's leg goes first because a request has to get past the proxy before the server can
    // challenge it.
    const bool proxyLeg = page->proxied && authType(page->config, HTTP_AUTH_LEG_PROXY) == HTTP_AUTH_NTLM;
    *page->leg = proxyLeg ? HTTP_AUTH_LEG_PROXY : HTTP_AUTH_LEG_SERVER;
    return ntlmInit(page);
}

// Prepares the leg selected in *page->leg, so callers set the leg first. It replaces the exchange
// and that leg's credentials but leaves the leg's state number alone; callers that need another
// state set it themselves. After a failed allocation there is no exchange, so nothing is pending.
extern "C" int ntlmInit(HttpAuthPage *page)
{
    if (page == nullptr || page->ntlm == nullptr || page->config == nullptr)
        return -1;
    NtlmConnection *connection = *page->ntlm;
    if (connection == nullptr) {
        connection = static_cast<NtlmConnection *>(std::calloc(1, sizeof(NtlmConnection)));
        if (connection == nullptr)
            return -1;
        *page->ntlm = connection;
    }
    std::free(connection->exchange);
    connection->exchange = static_cast<NtlmExchange *>(std::calloc(1, sizeof(NtlmExchange)));
    if (connection->exchange == nullptr)
        return -1;

    const int leg = LegInProgress(page);
    const HttpAuthParty &party = leg == HTTP_AUTH_LEG_PROXY ? page->config->proxy : page->config->server;
    // All three copies are made before any old value is released, so a failure here leaves the
    // record's stored host and credentials as they were.
    char *host = Copy(page->host);
    char *user = UserText(party);
    char *password = Copy(party.password);
    if (host == nullptr || user == nullptr || password == nullptr) {
        std::free(host);
        FreeSecret(user);
        FreeSecret(password);
        std::free(connection->exchange);
        connection->exchange = nullptr;
        return -1;
    }
    std::free(connection->hostName);
    connection->hostName = host;
    char *&userSlot = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyUser : connection->user;
    char *&passwordSlot = leg == HTTP_AUTH_LEG_PROXY ? connection->proxyPassword : connection->password;
    FreeSecret(userSlot);
    FreeSecret(passwordSlot);
    userSlot = user;
    passwordSlot = password;
    StateOf(connection, leg)->v2 = static_cast<unsigned char>(authTypeV2(page->config, leg));
    *page->headerSent = 0;
    return 0;
}

// Wipes the credentials and header of the leg in progress only; the other leg's stay. The record
// itself is kept, so flags such as resumeServerLeg remain readable, while the freed exchange makes
// ntlmPending return 0.
extern "C" void ntlmCleanup(HttpAuthPage *page)
{
    NtlmConnection *connection = RecordOf(page);
    if (connection == nullptr)
        return;
    if (LegInProgress(page) == HTTP_AUTH_LEG_PROXY) {
        FreeSecret(connection->proxyUser);
        FreeSecret(connection->proxyPassword);
        FreeSecret(connection->proxyAuthHeader);
    } else {
        FreeSecret(connection->user);
        FreeSecret(connection->password);
        FreeSecret(connection->authHeader);
    }
    ntlmFree(connection);
    std::free(connection->exchange);
    connection->exchange = nullptr;
}

// Leaves headerSent untouched, unlike addAuthHeaders, which needs to know whether a header text
// went out.
extern "C" int addNtlmHeader(HttpAuthPage *page, int route, struct growstring **request)
{
    bool appended = false;
    return AppendNtlmHeader(page, route, request, &appended);
}

extern "C" int addAuthHeaders(HttpAuthPage *page, int route, struct growstring **request)
{
    if (page == nullptr || request == nullptr)
        return -1;
    NtlmConnection *connection = RecordOf(page);
    if (connection != nullptr)
        connection->challengeTaken = 0;  // a new request: its answer is still to come
    // A leg without a state has seen no challenge, so the first request goes out without an NTLM
    // header even though the leg is already pending.
    if (ntlmPending(page) && RouteCarries(route, LegInProgress(page)) &&
        StateOf(connection, LegInProgress(page))->state != NTLM_STATE_NONE) {
        bool appended = false;
        if (AppendNtlmHeader(page, route, request, &appended) != 0) {
            LumoZepMsgLog(LumoZepMSG_DEBUG, "Failed to generate NTLM authentication request");
            // The error text hangs on the exchange, so it is logged before ntlmCleanup frees that.
            if (connection->exchange != nullptr && connection->exchange->error != nullptr)
                LumoZepMsgLog(LumoZepMSG_DEBUG, "%s", connection->exchange->error);
            ntlmCleanup(page);
            return -1;
        }
        if (appended)
            *page->headerSent = 1;
    }
    // Adds nothing unless the party's type is Basic, so one forwarded request can carry NTLM for
    // the server and Basic for the proxy.
    if (RouteCarries(route, HTTP_AUTH_LEG_SERVER) &&
        addBasicAuthHeader(page->config, request, HTTP_AUTH_LEG_SERVER) != 0)
        return -1;
    if (RouteCarries(route, HTTP_AUTH_LEG_PROXY) &&
        addBasicAuthHeader(page->config, request, HTTP_AUTH_LEG_PROXY) != 0)
        return -1;
    return 0;
}

// Expects the header value without its name. The state is compared before and after the call
// because ntlmInput also reports success for input that is not an NTLM challenge.
extern "C" int handleNtlmChallenge(HttpAuthPage *page, const char *challenge)
{
    NtlmConnection *connection = RecordOf(page);
    if (connection == nullptr)
        return -1;
    const int leg = LegInProgress(page);
    const int before = StateOf(connection, leg)->state;
    if (ntlmInput(connection, leg, challenge) != NTLM_INPUT_FINE)
        return -1;
    // Every NTLM challenge moves the state on (0 -> 1, 1 -> 2); another
    // scheme changes nothing.
    if (StateOf(connection, leg)->state != before)
        connection->challengeTaken = 1;
    return 0;
}

// Called for a header line of the response. NTLM_CHALLENGE_NONE means the line is of no concern
// here, NTLM_CHALLENGE_REFUSED that the exchange was dropped, and NTLM_CHALLENGE_TAKEN that
// ntlmNextStep will find the challenge noted.
extern "C" int ntlmTakeChallenge(HttpAuthPage *page, int route, const char *statusCode, const char *line)
{
    if (page == nullptr || line == nullptr || statusCode == nullptr)
        return NTLM_CHALLENGE_NONE;
    int leg;
    const char *value;
    if (strncasecmp(line, "WWW-Authenticate:", 17) == 0) {
        leg = HTTP_AUTH_LEG_SERVER;
        value = line + 17;
    } else if (strncasecmp(line, "Proxy-Authenticate:", 19) == 0) {
        leg = HTTP_AUTH_LEG_PROXY;
        value = line + 19;
    } else {
        return NTLM_CHALLENGE_NONE;
    }
    while (*value == ' ' || *value == '\t')
        ++value;
    // The scheme name must end right after its four letters: "NTLM" and "NTLM abc" pass, "NTLMx"
    // does not. Any other scheme gets 'x' as its next character and fails the same test.
    const char after = strncasecmp(value, "NTLM", 4) == 0 ? value[4] : 'x';
    if (after != '\0' && after != ' ' && after != '\t' && after != '\r' && after != '\n')
        return NTLM_CHALLENGE_NONE;
    const char *wanted = leg == HTTP_AUTH_LEG_PROXY ? "407" : "401";
    if (std::strncmp(statusCode, wanted, 3) != 0 || authType(page->config, leg) != HTTP_AUTH_NTLM ||
        !RouteCarries(route, leg))
        return NTLM_CHALLENGE_NONE;

    // Two cases are the normal course: the pending leg is challenged again, or the server
    // challenges while the proxy's leg is the current one, which hands over to the server. The
    // check of the other leg as 1 - leg relies on the two leg constants being 0 and 1.
    const int inProgress = LegInProgress(page);
    const bool pending = ntlmPending(page) != 0;
    const bool expected = (leg == inProgress && pending) ||
                          (leg == HTTP_AUTH_LEG_SERVER && inProgress == HTTP_AUTH_LEG_PROXY);
    // Anything else is only a fresh start: refused when the other leg has
    // begun or an NTLM header already went out (a challenge repeated after
    // type-3 means the credentials were not accepted).
    if (!expected && (ntlmLegState(page, 1 - leg) != NTLM_STATE_NONE || *page->headerSent))
        return Refuse(page);
    if (leg != inProgress || !pending) {
        // Cleanup comes before the leg changes, so that it wipes the old leg's secrets and not
        // those of the new one.
        if (pending)
            ntlmCleanup(page);
        *page->leg = leg;
        if (ntlmInit(page) != 0)
            return Refuse(page);
    }
    if (handleNtlmChallenge(page, value) != 0)
        return Refuse(page);
    return NTLM_CHALLENGE_TAKEN;
}

// Called once the response's header lines have been through ntlmTakeChallenge. For a direct server
// leg, the first 401 leaves the state at NTLM_STATE_TYPE1_DUE with no header sent, which gives a
// reconnect; the 401 that answers type-1 moves it to NTLM_STATE_TYPE2, which gives a resend on the
// same connection.
extern "C" int ntlmNextStep(HttpAuthPage *page, int route, int connectionOpen)
{
    NtlmConnection *connection = RecordOf(page);
    if (!ntlmConfigured(page) || connection == nullptr)
        return NTLM_STEP_DONE;
    const bool challengeTaken = connection->challengeTaken != 0;
    // The mark is used up here, so one challenge cannot trigger two steps.
    connection->challengeTaken = 0;
    const int leg = LegInProgress(page);
    if (!challengeTaken) {
        // A pending leg of another party (the server's leg while a CONNECT
        // is answered) waits for its own route.
        if (ntlmPending(page) && RouteCarries(route, leg)) {
            // Also reached when the page arrived without asking for NTLM at all; the unused
            // credentials are dropped and the fetch is done.
            LumoZepMsgLog(LumoZepMSG_DEBUG, "NTLM authentication incomplete, canceling authentication process.");
            ntlmCleanup(page);
        }
        return NTLM_STEP_DONE;
    }

    const int state = ntlmLegState(page, leg);
    if (state == NTLM_STATE_TYPE2) {
        // The type-3 answer is bound to the connection the challenge came on.
        if (connectionOpen)
            return NTLM_STEP_RESEND;
        ntlmCleanup(page);
        return NTLM_STEP_FAIL;
    }
    // A challenge was taken, but the leg is neither due to send type-1 nor ready for type-3, so
    // there is no message left to answer with.
    if (state != NTLM_STATE_TYPE1_DUE || !ntlmPending(page)) {
        if (ntlmPending(page))
            ntlmCleanup(page);
        return NTLM_STEP_FAIL;
    }

    // Type-1 goes on a connection that has carried no NTLM header yet,
    // except for the server's leg on a proxy connection that the proxy's
    // own NTLM leg has already authenticated.
    const bool authenticatedProxyConnection = route == HTTP_ROUTE_PROXY_FORWARD &&
                                              leg == HTTP_AUTH_LEG_SERVER &&
                                              authType(page->config, HTTP_AUTH_LEG_PROXY) == HTTP_AUTH_NTLM;
    // Switching from the proxy's leg to the server's resets headerSent through ntlmInit, so the
    // flag alone would not show that this connection is already authenticated to the proxy.
    if (connectionOpen && (*page->headerSent || authenticatedProxyConnection))
        return NTLM_STEP_RESEND;
    // A new tunnel starts with a CONNECT, so the proxy's leg may have to run again before the
    // server's can go on.
    if (route == HTTP_ROUTE_TUNNEL && !PrepareTunnelRebuild(page)) {
        ntlmCleanup(page);
        return NTLM_STEP_FAIL;
    }
    return NTLM_STEP_RECONNECT;
}

// To be called once the new connection stands. Only a tunnel with resumeServerLeg set has more to
// do than clearing headerSent: the server's leg takes over from the proxy's.
extern "C" int ntlmReconnected(HttpAuthPage *page, int route)
{
    if (page == nullptr)
        return -1;
    *page->headerSent = 0;
    NtlmConnection *connection = RecordOf(page);
    if (route != HTTP_ROUTE_TUNNEL || connection == nullptr || !connection->resumeServerLeg)
        return 0;
    // Cleared at once, so a later reconnect does not resume the leg a second time.
    connection->resumeServerLeg = 0;
    // The proxy's leg may still be pending if the proxy let the CONNECT through without a
    // challenge; its secrets are wiped while it is still the current leg.
    if (ntlmPending(page) && LegInProgress(page) == HTTP_AUTH_LEG_PROXY)
        ntlmCleanup(page);
    *page->leg = HTTP_AUTH_LEG_SERVER;
    if (ntlmInit(page) != 0)
        return -1;
    // The server's challenge already came through the old tunnel, so type-1 goes out with the next
    // request instead of waiting for another 401.
    connection->server.state = NTLM_STATE_TYPE1_DUE;
    return 0;
}
