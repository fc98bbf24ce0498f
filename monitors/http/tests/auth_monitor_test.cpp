// pqa_m_http and pqa_m_https in transaction mode with Basic and NTLM
// authentication against real peers on loopback: nginx with auth_basic,
// tinyproxy with Basic proxy authentication, and the scripted NTLM server
// (v1, v1 with extended session security, v2; to the server directly and
// to a proxy and the server on one connection). Every run's message log is
// checked for the secrets it must never hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "ntlm_server_peer.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;

// The server's user and password are shared by the Basic and the NTLM tests: SetUpTestSuite puts
// them into nginx's password file and NtlmPeer hands them to the scripted server. ExpectNoSecrets
// searches for the same constants, so a changed value stays consistent everywhere.
const char kUser[] = "ops";
const char kPassword[] = "Secr3t-pass";
// The proxy gets its own pair. If the monitor sent the server's credential to tinyproxy, or the
// other way round, the request would be refused instead of passing by accident.
const char kProxyUser[] = "relay";
const char kProxyPassword[] = "Pr0xy-pass";

using httprun::Query;
using httprun::Result;

// Turns three bytes at a time into four characters and pads the rest with '='. "ops" (6f 70 73)
// splits into the 6-bit values 27, 55, 1 and 51 and gives "b3Bz". Empty input gives an empty
// string.
std::string Base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because size() is unsigned and the
    // subtraction would wrap for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended where char is signed; a
        // negative value would turn into an index far outside the table.
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte left: its 8 bits fill one character and two bits of the next, and two pad
    // characters complete the group of four.
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        // Two bytes left: 16 bits need three characters, the last one carrying four bits, so one
        // pad character follows.
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// The scripted NTLM server; stopped on destruction.
struct NtlmPeer : authtest::NtlmServerPeer {
    // mode picks the NTLM variant the server speaks and legs is a comma-separated list such as
    // "proxy,server". The user and the domain CORP must match what the tests put into their Query.
    // The password is passed apart from the argument list.
    NtlmPeer(const std::string &dir, const std::string &mode, const std::string &legs)
        : NtlmServerPeer(dir, {"--mode", mode, "--legs", legs, "--user", kUser, "--domain", "CORP"}, kPassword, 120)
    {
    }
};

// The peers are started once for the whole suite and shared by its tests, while each monitor run
// gets its own directory. The NTLM server is not shared: the tests that need one start it
// themselves.
class AuthPrograms : public ::testing::Test {
protected:
    // The order matters: the directory comes first because all else lives in it, the password file
    // before the nginx peers whose configuration names it, and the certificate before the TLS peer
    // that loads it.
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir("lumo-http-auth");
        const std::string d = dir_->path();
        // The password file of auth_basic, made now with openssl.
        testsupport::WriteFile(d + "/basic-password", kPassword);
        // openssl reads the password from the file and its output, the salted hash, lands in
        // d/hash. A non-zero exit throws, so the tests don't go on with a password file nobody can
        // log in with.
        if (testsupport::RunProgram({testsupport::FindProgram({"/usr/bin/openssl", "openssl"}), "passwd", "-apr1",
                                   "-in", d + "/basic-password"},
                                  d + "/hash") != 0)
            throw testsupport::SupportError("openssl passwd failed");
        std::string hash = testsupport::ReadFile(d + "/hash");
        // Cuts the line end that openssl prints after the hash, as the htpasswd line gets its own
        // newline below. If nothing but line ends was read, npos + 1 is 0 and the string becomes
        // empty.
        hash.erase(hash.find_last_not_of("\r\n") + 1);
        // Mode 0644 lets nginx's worker processes read the file too, which they do while handling
        // requests and possibly under another account.
        testsupport::WriteFile(d + "/htpasswd", std::string(kUser) + ":" + hash + "\n", 0644);
        // The same two directives go to the plain and to the TLS server, so both accept exactly
        // the one user.
        const std::string auth = "auth_basic \"lumo\";\nauth_basic_user_file " + d + "/htpasswd;";
        // The common name is localhost, the host that the https test asks for.
        cert_ = new testsupport::Certificate(
            testsupport::MakeCertificate(d, "server", {.subject = "/O=Tarnwell Test/CN=localhost"}));
        web_ = new testsupport::NginxPeer(d + "/web", {.extraServer = auth});
        secure_ = new testsupport::NginxPeer(
            d + "/secure", {.tls = true, .certificate = cert_->certificate, .key = cert_->key, .extraServer = auth});
        proxy_ = new testsupport::TinyproxyPeer(d + "/proxy",
                                              {.basicAuthUser = kProxyUser, .basicAuthPassword = kProxyPassword});
    }
    // Deletes in reverse order of creation, so that each peer is gone before the directory holding
    // its files. Deleting a pointer that is still null does nothing, which covers a setup that
    // stopped halfway.
    static void TearDownTestSuite()
    {
        delete proxy_;
        delete secure_;
        delete web_;
        delete cert_;
        delete dir_;
    }

    // Runs one monitor program with the query in a fresh directory (run1, run2 and so on) and
    // checks its message log before handing back the result. Tests should start the programs
    // through here, or the check for secrets is skipped.
    static Result Run(const char *program, const Query &test)
    {
        // The program path alone decides whether the run is an https one; it is compared by
        // content, not by pointer.
        const bool https = strcmp(program, LUMO_HTTPS_MONITOR) == 0;
        const Result result =
            httprun::Run(dir_->path() + "/run" + std::to_string(++runs_), test, {.program = program}, https);
        ExpectNoSecrets(result.log);
        return result;
    }

    // No password, Basic credential or NTLM message in the message log.
    static void ExpectNoSecrets(const std::string &log)
    {
        // An empty log would pass all the searches below without proving anything.
        EXPECT_FALSE(log.empty());
        // The scheme names with their trailing space catch a logged header value even when its
        // credential is not one of those listed. The word NTLM in a plain message is allowed
        // unless a space follows it.
        for (const std::string &secret :
             {std::string(kPassword), std::string(kProxyPassword), Base64(std::string(kUser) + ":" + kPassword),
              Base64(std::string(kProxyUser) + ":" + kProxyPassword), std::string("TlRMTVNTUA"),
              std::string("Basic "), std::string("NTLM ")})
            EXPECT_EQ(log.find(secret), std::string::npos) << "log holds [" << secret << "]";
    }

    static std::string Port(int port) { return std::to_string(port); }

    // Static because SetUpTestSuite runs before any test object exists; plain pointers let
    // TearDownTestSuite choose the moment and order of destruction.
    inline static testsupport::TempDir *dir_ = nullptr;
    inline static testsupport::Certificate *cert_ = nullptr;
    inline static testsupport::NginxPeer *web_ = nullptr;
    inline static testsupport::NginxPeer *secure_ = nullptr;
    inline static testsupport::TinyproxyPeer *proxy_ = nullptr;
    // Counts on across the tests of the suite, so no two runs share a directory.
    inline static int runs_ = 0;
};

// The type is matched without regard to case, and a refused login is still a completed
// measurement: the 401 shows up in the result's status and message while the program exits with 0.
TEST_F(AuthPrograms, BasicToNginx)
{
    struct Case {
        const char *type, *password, *status, *message;
    } cases[] = {
        {"Basic", kPassword, "200", "OK"},
        {"basic", "wrong", "401", "Bad Status from Server"},
        {"", kPassword, "401", "Bad Status from Server"}, // no type: no header
    };
    for (const Case &c : cases) {
        Query test;
        test.port = Port(web_->port());
        test.authType = c.type;
        test.user = kUser;
        test.password = c.password;
        const Result r = Run(LUMO_HTTP_MONITOR, test);
        // The trace starts after Run, so it is attached to the expectations below but not to the
        // secret check made inside Run.
        SCOPED_TRACE(std::string(c.type) + "/" + c.password + "\n" + r.Text());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.Get("status"), c.status);
        EXPECT_EQ(r.Get("message"), c.message);
    }
    // nginx saw the user's credential exactly when the type was Basic.
    const std::string credential = "auth=Basic " + Base64(std::string(kUser) + ":" + kPassword);
    const std::string access = web_->accessLogWith(credential);
    EXPECT_NE(access.find(credential), std::string::npos) << access;
}

// Both credentials travel in one plain request that the proxy forwards. The Server header tells
// who answered: nginx only gets to answer 200 once the proxy has accepted its own credential.
TEST_F(AuthPrograms, BasicThroughTinyproxy)
{
    struct Case {
        const char *proxyPassword, *status, *server;
    } cases[] = {
        {kProxyPassword, "200", "nginx"},
        {"wrong", "401", "tinyproxy"}, // this proxy refuses plain requests with 401
    };
    for (const Case &c : cases) {
        Query test;
        test.port = Port(web_->port());
        test.authType = "basic";
        test.user = kUser;
        test.password = kPassword;
        test.proxy = "true";
        test.proxyServer = "127.0.0.1";
        test.proxyPort = Port(proxy_->port());
        test.proxyAuthType = "basic";
        test.proxyUser = kProxyUser;
        test.proxyPassword = c.proxyPassword;
        const Result r = Run(LUMO_HTTP_MONITOR, test);
        SCOPED_TRACE(r.Text());
        EXPECT_EQ(r.Get("status"), c.status);
        // rfind with position 0 is a prefix test, so a version after the name, as in "nginx/1",
        // still matches.
        EXPECT_EQ(r.Get("server").rfind(c.server, 0), 0u);
    }
}

TEST_F(AuthPrograms, HttpsBasicThroughTinyproxyTunnel)
{
    // The proxy's credential goes in the CONNECT request, the server's only
    // inside the tunnel.
    Query test;
    // The name must be localhost to agree with the common name of the certificate.
    test.host = "localhost";
    test.port = Port(secure_->port());
    test.authType = "basic";
    test.user = kUser;
    test.password = kPassword;
    test.proxy = "true";
    test.proxyServer = "127.0.0.1";
    test.proxyPort = Port(proxy_->port());
    test.proxyAuthType = "basic";
    test.proxyUser = kProxyUser;
    test.proxyPassword = kProxyPassword;
    const Result r = Run(LUMO_HTTPS_MONITOR, test);
    SCOPED_TRACE(r.Text());
    // A 200 needs both steps: tinyproxy has to accept the CONNECT, then nginx has to accept the
    // credential sent inside the tunnel.
    EXPECT_EQ(r.Get("status"), "200");
    EXPECT_EQ(r.Get("message"), "OK");
}

// mode is what the server speaks, type what the monitor is told to use. v1 and v1ess both run with
// ntlmv1, so extended session security follows from the server's side of the exchange and not from
// the configuration.
TEST_F(AuthPrograms, NtlmToServerAndProxy)
{
    struct Case {
        const char *mode, *legs, *type;
    } cases[] = {
        {"v1", "server", "ntlmv1"},       {"v1ess", "server", "NTLMv1"},
        {"v2", "server", "ntlmv2"},       {"v1", "proxy", "ntlmv1"},
        {"v1ess", "proxy,server", "ntlmv1"}, {"v2", "proxy,server", "ntlmv2"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A new server in its own directory for each case, so the verdicts read below belong to
        // this case alone.
        NtlmPeer peer(dir_->path() + "/ntlm" + std::to_string(++n), c.mode, c.legs);
        // "proxy,server" sets both flags, "proxy" only this one and "server" only the next.
        const bool proxyLeg = std::string(c.legs).rfind("proxy", 0) == 0;
        const bool serverLeg = std::string(c.legs).find("server") != std::string::npos;
        Query test;
        test.port = Port(peer.port());
        // With legs "proxy" the server credentials stay unset, so the only authentication in that
        // case is the proxy's.
        if (serverLeg) {
            test.authType = c.type;
            test.domain = "CORP";
            test.user = kUser;
            test.password = kPassword;
        }
        if (proxyLeg) {
            test.proxy = "true";
            test.proxyServer = "127.0.0.1";
            // The same port as the server's: one peer plays both parts, which lets both legs run
            // on one connection.
            test.proxyPort = Port(peer.port());
            test.proxyAuthType = c.type;
            test.proxyDomain = "CORP";
            test.proxyUser = kUser;
            test.proxyPassword = kPassword;
        }
        const Result r = Run(LUMO_HTTP_MONITOR, test);
        const std::string verdicts = peer.Verdicts();
        SCOPED_TRACE(std::string(c.mode) + " " + c.legs + "\n" + r.Text() + verdicts);
        EXPECT_EQ(r.Get("status"), "200");
        EXPECT_EQ(r.Get("message"), "OK");
        EXPECT_EQ(r.Get("version"), "1.1");
        // No FAIL would also hold for an empty verdict text, so each leg must in addition show its
        // own OK line with the expected mode.
        EXPECT_EQ(verdicts.find("FAIL"), std::string::npos);
        if (proxyLeg) {
            EXPECT_NE(verdicts.find(std::string("OK proxy ") + c.mode), std::string::npos);
        }
        if (serverLeg) {
            EXPECT_NE(verdicts.find(std::string("OK server ") + c.mode), std::string::npos);
        }
    }
}

// User and domain are right and only the password is wrong, so the refusal can come from nothing
// else.
TEST_F(AuthPrograms, NtlmWrongPasswordFailsThePage)
{
    NtlmPeer peer(dir_->path() + "/ntlm-wrong", "v2", "server");
    Query test;
    test.port = Port(peer.port());
    test.authType = "ntlmv2";
    test.domain = "CORP";
    test.user = kUser;
    test.password = "not-the-password";
    const Result r = Run(LUMO_HTTP_MONITOR, test);
    SCOPED_TRACE(r.Text() + peer.Verdicts());
    EXPECT_NE(r.Get("status"), "200");
    // The verdict shows that the exchange got as far as the server checking the response, rather
    // than breaking off earlier.
    EXPECT_NE(peer.Verdicts().find("FAIL server"), std::string::npos);
    // Run only looks for the suite's fixed secrets, so this password needs a search of its own.
    EXPECT_EQ(r.log.find("not-the-password"), std::string::npos);
}

} // namespace
