// The per-page authentication state machine, driven the way the page fetch
// drives it (headers of each request, challenges of each answer, next
// step), without sockets: Basic headers by route, the NTLM legs of a direct
// page, of a page forwarded by the proxy, and of an https page through a
// CONNECT tunnel with its rebuild; refusals; the size failure; the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CapturedLog.h"
#include "HttpAuth.h"
#include "LumoZepMsg.h"
#include "auth_test_support.h"

namespace {

using authtest::Bytes;

// Used for NTLM and for Basic alike, and searched for in the log at the end of this file.
const char kPassword[] = "Pa55-word!";

// Stands in for the page fetch and holds the state that outlives a single request: the connection
// record, the current leg and whether an NTLM header went out. view points at the members of this
// same object, so a Page must not be copied or moved.
struct Page {
    HttpAuthConfig config{};
    NtlmConnection *record = nullptr;
    int leg = 0;
    int headerSent = 0;
    HttpAuthPage view{};

    Page(HttpAuthParty server, HttpAuthParty proxy, int proxied, int https)
    {
        config.server = server;
        config.proxy = proxy;
        view = {&config, "www.example.test", proxied, https, &record, &leg, &headerSent};
    }
    // The record may still be null here, as in the Basic tests, which never start an NTLM page.
    ~Page() { ntlmConnectionFree(record); }

    // The authentication headers of one request, or "FAILED".
    std::string Headers(int route)
    {
        struct growstring *text = nullptr;
        const int rc = addAuthHeaders(&view, route, &text);
        // A text still null after a successful call means that the route needs no header, which is
        // an ordinary result and becomes an empty string.
        std::string out = rc != 0 ? "FAILED"
                          : text != nullptr && text != &gstr_failed ? std::string(text->buffer, text->length)
                                                                   : "";
        // Done on the failure path too, after the characters have been copied out.
        growstring_free(&text);
        return out;
    }
    int Take(int route, const char *status, const std::string &line)
    {
        return ntlmTakeChallenge(&view, route, status, line.c_str());
    }
    // open says whether the connection is still usable after the answer; 0 plays a peer that
    // closed it.
    int Next(int route, int open = 1) { return ntlmNextStep(&view, route, open); }
    int State(int which) { return ntlmLegState(&view, which); }
};

HttpAuthParty Party(const char *type, const char *domain, const char *user, const char *password)
{
    return HttpAuthParty{type, domain, user, password};
}

// The NTLM message in "<name>: NTLM <base64>\r\n", or empty.
Bytes NtlmMessage(const std::string &headers, const std::string &name)
{
    const std::string key = name + ": NTLM ";
    const size_t at = headers.find(key);
    // The name must start a line. Otherwise looking for "Authorization" would also find the end of
    // "Proxy-Authorization" and mix up the two parties.
    if (at == std::string::npos || (at != 0 && headers[at - 1] != '\n'))
        return {};
    const size_t start = at + key.size();
    return authtest::Unbase64(headers.substr(start, headers.find("\r\n", start) - start));
}

// The type is the 32-bit number behind the 8-byte signature. Anything shorter than 12 bytes,
// including the empty result of NtlmMessage, counts as 0, which is no type.
int MessageType(const Bytes &message) { return message.size() >= 12 ? int(authtest::ReadLe32(message, 8)) : 0; }

// A complete challenge line as server or proxy would send it. The default asks for extended
// session security; passing 0 leaves it out.
std::string Type2Line(const char *name, uint32_t extraFlags = authtest::kFlagEss)
{
    const Bytes type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo | extraFlags,
                                            authtest::FromHex("0123456789abcdef"),
                                            authtest::ExampleTargetInfo());
    return std::string(name) + ": NTLM " + authtest::Base64(type2);
}

// Looks for the name at the start of the text or of a line, so "Proxy-Authorization:" does not
// count.
bool HasServerCredentials(const std::string &headers)
{
    return headers.rfind("Authorization:", 0) == 0 || headers.find("\nAuthorization:") != std::string::npos;
}

// Covers Proxy-Connection as well as Proxy-Authorization: neither has a place inside a tunnel.
bool HasProxyHeaders(const std::string &headers) { return headers.find("Proxy-") != std::string::npos; }

TEST(AuthBasic, TypesAndHeadersGoOnlyWhereTheyBelong)
{
    // The case is ignored, and Basic is recognised by its beginning, so "basicrealm" counts. A
    // null type is allowed and means no authentication.
    const std::pair<const char *, int> types[] = {
        {"Basic", HTTP_AUTH_BASIC}, {"BASIC", HTTP_AUTH_BASIC}, {"basicrealm", HTTP_AUTH_BASIC},
        {"ntlmv1", HTTP_AUTH_NTLM}, {"NTLMv2", HTTP_AUTH_NTLM}, {"ntlm", HTTP_AUTH_NONE},
        {"", HTTP_AUTH_NONE},       {nullptr, HTTP_AUTH_NONE},  {"digest", HTTP_AUTH_NONE},
    };
    for (const auto &[text, type] : types)
        EXPECT_EQ(httpAuthTypeOf(text), type) << (text ? text : "(null)");

    // The password contains a colon, which must pass unchanged since only the first one separates
    // user and password. Basic has no use for the domain. One page serves all four routes because
    // Headers is told the route explicitly.
    Page page(Party("basic", "IGNORED", "alice", "s3cret:x"), Party("Basic", "", "bob", "pw"), 1, 1);
    const std::string server = "Authorization: Basic " + authtest::Base64(Bytes({'a', 'l', 'i', 'c', 'e', ':', 's',
                                                                                  '3', 'c', 'r', 'e', 't', ':', 'x'})) +
                               "\r\n";
    const std::string proxy = "Proxy-Authorization: Basic " + authtest::Base64(Bytes({'b', 'o', 'b', ':', 'p', 'w'})) +
                              "\r\n";
    EXPECT_EQ(page.Headers(HTTP_ROUTE_DIRECT), server);
    EXPECT_EQ(page.Headers(HTTP_ROUTE_PROXY_FORWARD), server + proxy);
    EXPECT_EQ(page.Headers(HTTP_ROUTE_PROXY_CONNECT), proxy);  // never the server's inside a CONNECT
    EXPECT_EQ(page.Headers(HTTP_ROUTE_TUNNEL), server);        // never the proxy's inside the tunnel
    // The arguments are proxied, https and connect. Without a proxy the other two make no
    // difference.
    EXPECT_EQ(httpAuthRoute(0, 1, 1), HTTP_ROUTE_DIRECT);
    EXPECT_EQ(httpAuthRoute(1, 0, 0), HTTP_ROUTE_PROXY_FORWARD);
    EXPECT_EQ(httpAuthRoute(1, 1, 1), HTTP_ROUTE_PROXY_CONNECT);
    EXPECT_EQ(httpAuthRoute(1, 1, 0), HTTP_ROUTE_TUNNEL);

    // An empty user name adds nothing; "ntlm" without a version is no type.
    Page empty(Party("basic", "", "", "pw"), Party("ntlm", "", "bob", "pw"), 1, 0);
    EXPECT_EQ(empty.Headers(HTTP_ROUTE_PROXY_FORWARD), "");
    // Neither party counts as NTLM here, so no exchange would be started.
    EXPECT_FALSE(ntlmConfigured(&empty.view));

    char out[64];
    // Five bytes make two groups of four characters, and one more place is for the closing NUL.
    EXPECT_EQ(base64Length(5), 9u);
    // "alice:s3cret:x" is 14 bytes: five groups, 20 characters, and so a buffer of 21. The
    // function gets the size of the buffer and refuses rather than cuts.
    EXPECT_EQ(basicCredentials("alice", "s3cret:x", out, base64Length(14)), 0);
    EXPECT_EQ(std::string(out), "YWxpY2U6czNjcmV0Ong=");
    EXPECT_EQ(basicCredentials("alice", "s3cret:x", out, 20), -1);  // 20 characters, no room for the NUL
    EXPECT_EQ(basicCredentials("alice", "s3cret:x", out, 21), 0);
    EXPECT_EQ(basicCredentials(nullptr, "pw", out, sizeof(out)), -1);
}

TEST(AuthNtlm, DirectExchangeAndItsRefusals)
{
    Page page(Party("ntlmv1", "CORP", "ops", kPassword), Party("", "", "", ""), 0, 0);
    // Must come before the requests of a page: it chooses the leg to begin with, here the server's
    // because no proxy is involved.
    ASSERT_EQ(ntlmStartPage(&page.view), 0);
    EXPECT_EQ(page.leg, HTTP_AUTH_LEG_SERVER);
    EXPECT_TRUE(ntlmPending(&page.view));

    // 1. No NTLM header before the server asks; other schemes are not ours.
    EXPECT_EQ(page.Headers(HTTP_ROUTE_DIRECT), "");
    // A challenge is taken only if the scheme is NTLM and the status fits the party: 401 for the
    // server, 407 for the proxy. A 407 means nothing on a direct route, and a 200 asks for
    // nothing.
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: Basic realm=\"x\""), NTLM_CHALLENGE_NONE);
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "407", "Proxy-Authenticate: NTLM"), NTLM_CHALLENGE_NONE);
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "200", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_NONE);
    EXPECT_EQ(page.State(HTTP_AUTH_LEG_SERVER), NTLM_STATE_NONE);
    // The header name in lower case and without a blank after the colon is still the same header.
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", "www-authenticate:NTLM"), NTLM_CHALLENGE_TAKEN);
    EXPECT_EQ(page.State(HTTP_AUTH_LEG_SERVER), NTLM_STATE_TYPE1_DUE);
    // No NTLM header went out on this connection yet: a fresh one.
    EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT), NTLM_STEP_RECONNECT);
    // The caller reports the new connection here, before it asks for the headers of the first
    // request on it.
    ASSERT_EQ(ntlmReconnected(&page.view, HTTP_ROUTE_DIRECT), 0);

    // 2. Type-1 with the keep-alive headers.
    std::string headers = page.Headers(HTTP_ROUTE_DIRECT);
    const Bytes type1 = NtlmMessage(headers, "Authorization");
    ASSERT_EQ(MessageType(type1), 1) << headers;
    // The domain is the configured one; the user text contains none.
    EXPECT_EQ(authtest::Field(type1, 16), Bytes({'C', 'O', 'R', 'P'}));
    EXPECT_NE(headers.find("\r\nConnection: Keep-Alive\r\nKeep-Alive: 300\r\n"), std::string::npos);
    EXPECT_FALSE(HasProxyHeaders(headers));
    // Set while the headers are built. It records that the exchange has begun on this connection,
    // and the next step depends on it.
    EXPECT_EQ(page.headerSent, 1);

    // 3. Type-2 on the same connection, then type-3.
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", Type2Line("WWW-Authenticate")), NTLM_CHALLENGE_TAKEN);
    // The type-2 challenge belongs to this connection, so the answer has to go out on it and not
    // on a new one.
    EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT), NTLM_STEP_RESEND);
    headers = page.Headers(HTTP_ROUTE_DIRECT);
    const Bytes type3 = NtlmMessage(headers, "Authorization");
    ASSERT_EQ(MessageType(type3), 3) << headers;
    EXPECT_EQ(authtest::Field(type3, 28), authtest::Utf16("CORP"));
    EXPECT_EQ(authtest::Field(type3, 36), authtest::Utf16("ops"));
    EXPECT_EQ(authtest::ReadLe32(type3, 60), 0xa0888205u);
    // The last message of the last leg no longer needs to ask for the connection to be kept.
    EXPECT_EQ(headers.find("Keep-Alive"), std::string::npos);
    EXPECT_EQ(page.State(HTTP_AUTH_LEG_SERVER), NTLM_STATE_TYPE3);
    // Building type-3 completes the exchange. The record lets go of the exchange and the password
    // right then, without waiting for the server's answer.
    EXPECT_FALSE(ntlmPending(&page.view));
    EXPECT_EQ(page.record->exchange, nullptr);
    EXPECT_EQ(page.record->password, nullptr);

    // 4. The answer stands; the next request carries nothing more.
    EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT), NTLM_STEP_DONE);
    EXPECT_EQ(page.Headers(HTTP_ROUTE_DIRECT), "");
    // A challenge repeated after type-3 (credentials not accepted) ends it.
    EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_REFUSED);
}

// Each block uses a Page of its own, so nothing left by one broken exchange reaches the next. What
// they share is the end: nothing pending, and where it is checked, the exchange released.
TEST(AuthNtlm, BrokenExchangesEndCleanly)
{
    const HttpAuthParty server = Party("NTLMv2", "", "ops", kPassword);
    const HttpAuthParty none = Party("", "", "", "");

    {   // A second bare challenge after type-1.
        Page page(server, none, 0, 0);
        ntlmStartPage(&page.view);
        page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM");
        page.Next(HTTP_ROUTE_DIRECT);
        ntlmReconnected(&page.view, HTTP_ROUTE_DIRECT);
        page.Headers(HTTP_ROUTE_DIRECT);
        // In reply to a type-1 message the server must send type-2. The bare scheme name at this
        // point means that it won't go on.
        EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_REFUSED);
        EXPECT_FALSE(ntlmPending(&page.view));
        EXPECT_EQ(page.record->exchange, nullptr);
    }
    {   // A malformed type-2 message (target information past its end).
        Page page(server, none, 0, 0);
        ntlmStartPage(&page.view);
        page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM");
        page.Next(HTTP_ROUTE_DIRECT);
        page.Headers(HTTP_ROUTE_DIRECT);
        Bytes type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo,
                                          authtest::FromHex("0123456789abcdef"), authtest::ExampleTargetInfo());
        // Bytes 40 and 41 are the length of the target information, now 65535 and far past the
        // end. The base64 is still correct, so it is the parsing of the message that refuses it.
        type2[40] = 0xff;
        type2[41] = 0xff;
        EXPECT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM " + authtest::Base64(type2)),
                  NTLM_CHALLENGE_REFUSED);
        EXPECT_FALSE(ntlmPending(&page.view));
    }
    {   // The connection closed after the type-2 challenge: type-3 cannot follow.
        Page page(server, none, 0, 0);
        ntlmStartPage(&page.view);
        page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM");
        page.Next(HTTP_ROUTE_DIRECT);
        page.Headers(HTTP_ROUTE_DIRECT);
        ASSERT_EQ(page.Take(HTTP_ROUTE_DIRECT, "401", Type2Line("WWW-Authenticate")), NTLM_CHALLENGE_TAKEN);
        // NTLM authenticates a connection. The challenge just taken died with the old one, and a
        // type-3 message on a new connection would answer nothing.
        EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT, 0), NTLM_STEP_FAIL);
        EXPECT_FALSE(ntlmPending(&page.view));
    }
    {   // A first challenge whose connection closed: a fresh connection even
        // after an NTLM header went out on the old one.
        Page page(server, none, 0, 0);
        ntlmStartPage(&page.view);
        // Set by hand to look like an earlier NTLM header on this connection. With the connection
        // open that would allow a resend; once it is closed only a new one helps.
        page.headerSent = 1;
        page.Take(HTTP_ROUTE_DIRECT, "401", "WWW-Authenticate: NTLM");
        EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT, 0), NTLM_STEP_RECONNECT);
    }
    {   // The server never challenges: the pending exchange is cancelled.
        Page page(server, none, 0, 0);
        ntlmStartPage(&page.view);
        page.Headers(HTTP_ROUTE_DIRECT);
        // Next is called with no challenge taken, which tells the state machine that the answer
        // was final.
        EXPECT_EQ(page.Next(HTTP_ROUTE_DIRECT), NTLM_STEP_DONE);
        EXPECT_FALSE(ntlmPending(&page.view));
        EXPECT_EQ(page.record->exchange, nullptr);
    }
}

// One connection carries both exchanges. The proxy's comes first, because nothing reaches the
// server before the proxy lets it through.
TEST(AuthNtlm, ProxyLegThenServerLegOnOneForwardingConnection)
{
    Page page(Party("ntlmv1", "", "ops", kPassword), Party("ntlmv2", "PROXYDOM", "gate", "gatepw"), 1, 0);
    const int route = httpAuthRoute(1, 0, 0);
    ASSERT_EQ(ntlmStartPage(&page.view), 0);
    EXPECT_EQ(page.leg, HTTP_AUTH_LEG_PROXY);

    EXPECT_EQ(page.Headers(route), "");
    EXPECT_EQ(page.Take(route, "407", "Proxy-Authenticate: NTLM"), NTLM_CHALLENGE_TAKEN);
    EXPECT_EQ(page.Next(route), NTLM_STEP_RECONNECT);
    ntlmReconnected(&page.view, route);
    std::string headers = page.Headers(route);
    EXPECT_EQ(MessageType(NtlmMessage(headers, "Proxy-Authorization")), 1);
    EXPECT_NE(headers.find("Proxy-Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_EQ(page.Take(route, "407", Type2Line("Proxy-Authenticate")), NTLM_CHALLENGE_TAKEN);
    EXPECT_EQ(page.Next(route), NTLM_STEP_RESEND);
    headers = page.Headers(route);
    const Bytes proxyType3 = NtlmMessage(headers, "Proxy-Authorization");
    ASSERT_EQ(MessageType(proxyType3), 3);
    // An NTLMv2 response is 48 bytes longer than the target information it returns, while an
    // NTLMv1 response has a fixed 24. The length thus shows which version this party used.
    EXPECT_EQ(authtest::Field(proxyType3, 20).size(), authtest::ExampleTargetInfo().size() + 48);  // NTLMv2
    // The server's leg follows on this connection: keep it open.
    EXPECT_NE(headers.find("Keep-Alive: 300\r\n"), std::string::npos);

    // The server asks now; its leg runs on the same authenticated connection.
    EXPECT_EQ(page.Take(route, "401", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_TAKEN);
    EXPECT_EQ(page.leg, HTTP_AUTH_LEG_SERVER);
    // No reconnect this time, unlike the first challenge of the proxy's leg: a new connection
    // would throw away the authentication the proxy has just granted.
    EXPECT_EQ(page.Next(route), NTLM_STEP_RESEND);
    headers = page.Headers(route);
    EXPECT_EQ(MessageType(NtlmMessage(headers, "Authorization")), 1);
    // The proxy has accepted this connection, so its header is not sent again.
    EXPECT_EQ(NtlmMessage(headers, "Proxy-Authorization").size(), 0u);
    // Without the extended flag, so the plain NTLMv1 answer is checked here: 24 bytes, and flags
    // lacking 0x00080000.
    EXPECT_EQ(page.Take(route, "401", Type2Line("WWW-Authenticate", 0)), NTLM_CHALLENGE_TAKEN);
    EXPECT_EQ(page.Next(route), NTLM_STEP_RESEND);
    headers = page.Headers(route);
    const Bytes serverType3 = NtlmMessage(headers, "Authorization");
    ASSERT_EQ(MessageType(serverType3), 3);
    EXPECT_EQ(authtest::Field(serverType3, 20).size(), 24u);               // NTLMv1
    EXPECT_EQ(authtest::ReadLe32(serverType3, 60), 0xa0808205u);           // no ESS echoed
    EXPECT_EQ(authtest::Field(serverType3, 28), authtest::Utf16("SERVER")); // domain from pair 1
    EXPECT_EQ(page.Next(route), NTLM_STEP_DONE);
    // The proxy challenging again after its leg is done ends the page.
    EXPECT_EQ(page.Take(route, "407", "Proxy-Authenticate: NTLM"), NTLM_CHALLENGE_REFUSED);
}

// The proxy only sees the CONNECT requests and the server only what goes through the tunnel. Since
// a tunnel can't outlive its connection, a reconnect for the server's leg first runs the proxy's
// leg again from its beginning.
TEST(AuthNtlm, TunnelKeepsEachPartysCredentialsApartAndIsRebuilt)
{
    Page page(Party("ntlmv2", "CORP", "ops", kPassword), Party("ntlmv1", "", "gate", "gatepw"), 1, 1);
    const int connect = httpAuthRoute(1, 1, 1);
    const int tunnel = httpAuthRoute(1, 1, 0);
    // The headers of each request are collected and checked at the end, so a credential in the
    // wrong place is noticed whatever step produced it.
    std::vector<std::string> connectHeaders;
    std::vector<std::string> tunnelHeaders;

    // The proxy's leg on CONNECT requests.
    auto authenticateTunnel = [&]() {
        connectHeaders.push_back(page.Headers(connect));
        // On a CONNECT the proxy is the one answering, so a 401 for the server is not taken up.
        EXPECT_EQ(page.Take(connect, "401", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_NONE);
        ASSERT_EQ(page.Take(connect, "407", "Proxy-Authenticate: NTLM"), NTLM_CHALLENGE_TAKEN);
        ASSERT_EQ(page.Next(connect), NTLM_STEP_RECONNECT);
        ntlmReconnected(&page.view, connect);
        connectHeaders.push_back(page.Headers(connect));
        EXPECT_EQ(MessageType(NtlmMessage(connectHeaders.back(), "Proxy-Authorization")), 1);
        ASSERT_EQ(page.Take(connect, "407", Type2Line("Proxy-Authenticate")), NTLM_CHALLENGE_TAKEN);
        ASSERT_EQ(page.Next(connect), NTLM_STEP_RESEND);
        connectHeaders.push_back(page.Headers(connect));
        EXPECT_EQ(MessageType(NtlmMessage(connectHeaders.back(), "Proxy-Authorization")), 3);
        // DONE closes the proxy's leg only. The server's is still ahead and continues on the
        // tunnel route.
        ASSERT_EQ(page.Next(connect), NTLM_STEP_DONE);  // 200 Connection established
    };

    ASSERT_EQ(ntlmStartPage(&page.view), 0);
    authenticateTunnel();

    // Inside the tunnel: a 407 comes from the origin, never from our proxy.
    tunnelHeaders.push_back(page.Headers(tunnel));
    EXPECT_EQ(page.Take(tunnel, "407", "Proxy-Authenticate: NTLM"), NTLM_CHALLENGE_NONE);
    ASSERT_EQ(page.Take(tunnel, "401", "WWW-Authenticate: NTLM"), NTLM_CHALLENGE_TAKEN);
    // A new connection means a new tunnel, which authenticates again.
    ASSERT_EQ(page.Next(tunnel), NTLM_STEP_RECONNECT);
    // The leg falls back to the proxy's, although it was the server that asked for the new
    // connection.
    EXPECT_EQ(page.leg, HTTP_AUTH_LEG_PROXY);
    authenticateTunnel();
    // Reported with the tunnel route once the new tunnel stands, which hands the turn back to the
    // server's leg.
    ASSERT_EQ(ntlmReconnected(&page.view, tunnel), 0);
    EXPECT_EQ(page.leg, HTTP_AUTH_LEG_SERVER);

    // The server's challenge from the old tunnel still counts: type-1 goes out in the first
    // request, with no second bare 401 needed.
    tunnelHeaders.push_back(page.Headers(tunnel));
    EXPECT_EQ(MessageType(NtlmMessage(tunnelHeaders.back(), "Authorization")), 1);
    ASSERT_EQ(page.Take(tunnel, "401", Type2Line("WWW-Authenticate")), NTLM_CHALLENGE_TAKEN);
    ASSERT_EQ(page.Next(tunnel), NTLM_STEP_RESEND);
    tunnelHeaders.push_back(page.Headers(tunnel));
    const Bytes type3 = NtlmMessage(tunnelHeaders.back(), "Authorization");
    ASSERT_EQ(MessageType(type3), 3);
    EXPECT_EQ(authtest::Field(type3, 20).size(), authtest::ExampleTargetInfo().size() + 48);
    EXPECT_EQ(page.Next(tunnel), NTLM_STEP_DONE);

    // Six CONNECT requests, three for each of the two tunnels, and three requests inside them.
    for (const auto &h : connectHeaders)
        EXPECT_FALSE(HasServerCredentials(h)) << h;
    for (const auto &h : tunnelHeaders)
        EXPECT_FALSE(HasProxyHeaders(h)) << h;
}

// The capture is a member, so it runs from before the test body until after it, and each test sees
// only its own messages.
class AuthLog : public ::testing::Test {
protected:
    std::string Log() { return log_.Text(); }

    testsupport::LogCapture log_;
};

TEST_F(AuthLog, TooLongNamesFailTheRequestAndNoSecretIsLogged)
{
    // A domain that fits the 8-bit type-1 message but not the UTF-16 type-3.
    const std::string domain(220, 'D');
    // The proxy uses Basic with the same password, so one run puts both kinds of credential into
    // headers and the log can be searched for either.
    Page page(Party("ntlmv1", domain.c_str(), "ops", kPassword), Party("basic", "", "bob", kPassword), 1, 0);
    const int route = HTTP_ROUTE_PROXY_FORWARD;
    ntlmStartPage(&page.view);
    std::string all = page.Headers(route);
    page.Take(route, "401", "WWW-Authenticate: NTLM");
    page.Next(route);
    ntlmReconnected(&page.view, route);
    all += page.Headers(route);
    ASSERT_EQ(MessageType(NtlmMessage(all, "Authorization")), 1);
    ASSERT_EQ(page.Take(route, "401", Type2Line("WWW-Authenticate")), NTLM_CHALLENGE_TAKEN);
    page.Next(route);
    // The size is found out only while type-3 is built, so the failure comes from the header call,
    // which then yields no request to send.
    EXPECT_EQ(page.Headers(route), "FAILED");
    // The failed exchange is given up, so the page does not wait for a further step.
    EXPECT_FALSE(ntlmPending(&page.view));

    const std::string log = Log();
    EXPECT_NE(log.find("Failed to generate NTLM authentication request"), std::string::npos) << log;
    // The general message is followed up by the reason, which tells a user what to shorten.
    EXPECT_NE(log.find("user + domain name too big"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(log.find("TlRMTVNT"), std::string::npos) << log;  // base64 of "NTLMSS"
    const size_t basic = all.find("Proxy-Authorization: Basic ");
    // Asserted, because with npos the position computed below would be meaningless.
    ASSERT_NE(basic, std::string::npos);
    // The header name and scheme are 27 characters long, so this takes the first 12 of the
    // credential itself. Searching for a piece also finds a credential that was logged cut short.
    EXPECT_EQ(log.find(all.substr(basic + 27, 12)), std::string::npos) << log;
}

}  // namespace
