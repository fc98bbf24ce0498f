// The SSL layer against real servers on loopback: nginx over TLS 1.3 and
// TLS 1.2 only, with and without client certificates, the scripted python3
// server, and a CONNECT tunnel through tinyproxy.
#include "HttpBuild.h"
#include "HttpSsl.h"
#include "SocketLinePieces.h"
#include "LumoZep.h"
#include "TestPeers.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>
#include <thread>
#include <chrono>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <utility>

using namespace testpeers;

namespace {

// The same number as kSerialDecimal. The certificate is made from the hexadecimal form and the
// serial number fact is expected in decimal, so the two must be changed together.
constexpr const char *kSerialHex = "7A3F0C9E5B1D2468ACE013579BDF02468ACE1357";
constexpr const char *kSerialDecimal = "697902920221172068530899089835539312839127602007";
constexpr const char *kServerSubject = "/C=GB/O=Tarnwell Test/CN=localhost";
// Both passwords are searched for in the whole log, so they must be strings that wouldn't turn up
// there by chance.
constexpr const char *kKeyPassword = "k3y-Pa55word-in-test";
constexpr const char *kWrongPassword = "not-the-k3y-password";

// TARNHOME, the core library, the SSL properties and a debug log file, once
// per program.
class SslEnvironment : public ::testing::Environment {
public:
    // The order matters: TARNHOME is set before the core library starts, and the properties are
    // defined before makeContext sets values for them. A failed ASSERT leaves the rest undone.
    void SetUp() override
    {
        home_ = std::make_unique<TempDir>("lumo-ssl-home");
        setenv("TARNHOME", home_->path().c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("ssltest", "ssl tests"), LumoZepOK);
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("AddRoute", LumoZepTYPE_INT), LumoZepOK);
        ASSERT_EQ(defineSslProperties(), 0);
        logPath_ = home_->path() + "/ssl.log";
        log_ = fopen(logPath_.c_str(), "a");
        ASSERT_NE(log_, nullptr);
        LumoZepMsgSetStream(log_);
        // Debug level brings the most detail into the log, which gives the search for leaked
        // passwords its weight.
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    }
    void TearDown() override
    {
        sslCleanup();
        // Messages go back to stderr before the log is closed, so that a late one isn't written to
        // a closed stream. The directory goes last because the log lies in it.
        LumoZepMsgSetStream(stderr);
        if (log_ != nullptr)
            fclose(log_);
        home_.reset();
    }
    std::string logText() const
    {
        // The file is read back by its path, so lines still in the stream's buffer would be missed
        // without the flush.
        fflush(log_);
        return readFile(logPath_);
    }
    static SslEnvironment *instance;

private:
    std::unique_ptr<TempDir> home_;
    std::string logPath_;
    FILE *log_ = nullptr;
};

// Registered during static initialisation, before main. GoogleTest owns the object; this pointer
// just lets the tests reach its log.
SslEnvironment *SslEnvironment::instance =
    static_cast<SslEnvironment *>(::testing::AddGlobalTestEnvironment(new SslEnvironment));

std::string logText()
{
    return SslEnvironment::instance->logText();
}

// The log written since the window was made.
class LogWindow {
public:
    // Remembers the log's length instead of emptying it, so windows can overlap and the password
    // test can still search the log from its start. This relies on the file only growing.
    LogWindow() : start_(logText().size()) {}
    std::string text() const
    {
        const std::string all = logText();
        return all.size() > start_ ? all.substr(start_) : std::string();
    }

private:
    size_t start_;
};

struct ContextSettings {
    // The default list matches no usable cipher here, so a context made with it runs on the
    // library's fall-back list.
    const char *cipherSuite = "RC4:3DES:DES:+EXP";
    // Left empty, these give a context without a client certificate.
    std::string certificateFile{}, keyFile{}, keyPassword{};
};

// A fresh client context from these property values.
void makeContext(const ContextSettings &settings)
{
    // The old context has to go first so that sslInitialise builds a new one from the values set
    // below. An ASSERT in this helper returns only from the helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    sslCleanup();
    ASSERT_EQ(LumoZepPropSetValue("SSLCipherSuite", settings.cipherSuite), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("SSLCertificateFile", settings.certificateFile.c_str()), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("SSLKeyFile", settings.keyFile.c_str()), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("SSLKeyPassword", settings.keyPassword.c_str()), LumoZepOK);
    ASSERT_EQ(sslInitialise(), 0);
}

// A listening socket on 127.0.0.1 with an ephemeral port (into `port`).
int listenOnLoopback(int &port)
{
    // The caller closes the returned descriptor. The zeroed address leaves the port at 0, so the
    // kernel picks a free one and getsockname reads it back. The socket is already listening on
    // return, so a client can connect before any thread has reached accept.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// A listener that accepts one connection and closes it at once.
class ClosingPeer {
public:
    ClosingPeer()
    {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] {
            // The wait is bounded to ten seconds so that the join in the destructor comes back
            // even if no client ever connects.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) > 0)
                close(accept(fd_, nullptr, nullptr));
        });
    }
    ~ClosingPeer()
    {
        // The thread uses fd_ until it ends, so it is joined before the descriptor is closed.
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A TLS server on a thread that answers one connection by sending `sends`
// one after another, each in its own records with a pause between, and then
// closes with a close_notify.
class ScriptedTlsPeer {
public:
    // The thread starts last, once the context and the listener it uses are ready. The certificate
    // is needed only during construction, while the pieces are moved into the thread and live as
    // long as it does.
    ScriptedTlsPeer(const Certificate &certificate, std::vector<std::string> sends)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, certificate.certificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, certificate.key.c_str(), SSL_FILETYPE_PEM);
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this, sends = std::move(sends)] { serve(sends); });
    }
    ~ScriptedTlsPeer()
    {
        // serve uses both the listener and the context, so neither may be released before the
        // thread has ended.
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    void serve(const std::vector<std::string> &sends)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0)
            return;
        // With these limits a client that stops reading or writing can't hold the handshake or a
        // write for good, and the destructor's join returns.
        timeval limit{10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            for (const std::string &piece : sends) {
                if (SSL_write(ssl, piece.data(), int(piece.size())) <= 0)
                    break;
                // Each SSL_write ends its own record; the pause makes it likely that the client
                // has read one piece before the next arrives, so that lines really do break
                // between reads.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // A single call sends the close_notify and doesn't wait for the client's answer.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(connection);
    }

    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The servers and certificates are costly and are shared by the whole suite, while each test gets
// a fresh context and socket. Tests must therefore leave the servers usable for the next one.
class SslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            startPeers();
        } catch (const std::exception &e) {
            // Kept as text so that SetUp can fail each test with the reason, instead of the tests
            // running into null server pointers.
            setupError_ = e.what();
        }
    }
    static void startPeers()
    {
        dir_ = new TempDir("lumo-ssl-peers");
        const std::string d = dir_->path();
        // The CA comes before the client certificate, which it signs. The server certificate names
        // no issuer and is self-signed, so its subject and issuer are equal.
        ca_ = new Certificate(makeCertificate(d, "ca", {.subject = "/CN=Tarnwell Test CA"}));
        server_ = new Certificate(makeCertificate(d, "server", {.subject = kServerSubject, .serialHex = kSerialHex}));
        client_ = new Certificate(makeCertificate(
            d, "client", {.subject = "/CN=client", .serialHex = "02", .keyPassword = kKeyPassword, .issuer = ca_}));
        // This server asks for a client certificate but also serves clients without one, so tests
        // can tell the outcome from what /whoami says about verification.
        web_ = new NginxPeer(d + "/web", {.tls = true, .certificate = server_->certificate, .key = server_->key,
                                          .clientCa = ca_->certificate});
        web12_ = new NginxPeer(d + "/web12", {.tls = true, .certificate = server_->certificate, .key = server_->key,
                                              .protocols = "TLSv1.2"});
    }
    static void TearDownTestSuite()
    {
        // Servers are stopped before the certificates and the directory they work from go. If
        // startPeers threw halfway, the remaining pointers are null and their delete does nothing.
        delete web12_;
        delete web_;
        delete client_;
        delete server_;
        delete ca_;
        delete dir_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        ASSERT_NO_FATAL_FAILURE(makeContext({}));
    }
    // A socket that the test has already closed just gives -1 here, which is ignored.
    void TearDown() override { SSLsocketClose(&sock_); }

    // TCP to 127.0.0.1:port, then SSL with `host` as the page's host name.
    int open(int port, const char *host, const SslCredentials *credentials = nullptr, double timeout = 10.0)
    {
        // Overwrites the socket without closing it, so a test that opens more than once has to
        // close the earlier connection first.
        sock_ = TCPsocket{};
        if (TCPsocketOpen(&sock_, "127.0.0.1", port, timeout, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "TCP connect failed: " << strerror(errno);
            return -1;
        }
        handshakeTime_ = 0;
        return SSLsocketOpen(&sock_, host, port, timeout, &handshakeTime_, credentials);
    }

    // Sends a request through the socket's write slot and reads the answer
    // through its read slot up to the peer's close: the body lines joined
    // with "\n".
    std::string fetch(const std::string &target)
    {
        // "Connection: close" makes the server end the connection after its answer; the reading
        // loop below depends on that to finish. The connection can't be used for a second request.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        // Going through the slots instead of naming the SSL functions also shows that opening the
        // connection has set them.
        EXPECT_EQ(sock_.writeFunction(&sock_, request.data(), int(request.size())), 0);
        std::string body;
        bool inBody = false;
        char line[4096];
        for (int reads = 0; reads < 10000; ++reads) {
            const int r = sock_.readFunction(&sock_, line, sizeof(line));
            if (r <= 0) {
                // 0 is the peer's orderly close and ends the body. A negative result is a read
                // error and fails the test.
                EXPECT_EQ(r, 0) << "read failed: " << strerror(errno);
                break;
            }
            // The first empty line ends the header and isn't part of the body; later empty lines
            // are kept.
            if (inBody)
                body += std::string(line) + "\n";
            else if (line[0] == '\0')
                inBody = true;
        }
        return body;
    }

    std::vector<std::pair<std::string, std::string>> facts()
    {
        std::vector<std::pair<std::string, std::string>> all;
        sslCertificateFacts(
            &sock_,
            [](const char *name, const char *value, void *context) {
                // The callback can't capture anything because it is passed as a plain function
                // pointer, so the vector travels through the context argument. The order of the
                // calls is kept, and one test checks it.
                static_cast<decltype(all) *>(context)->emplace_back(name, value);
                return 0;
            },
            &all);
        return all;
    }

    static std::string setupError_;
    static TempDir *dir_;
    static Certificate *ca_, *server_, *client_;
    static NginxPeer *web_, *web12_;
    TCPsocket sock_{};
    long double handshakeTime_ = 0;
};

std::string SslTest::setupError_;
TempDir *SslTest::dir_ = nullptr;
Certificate *SslTest::ca_ = nullptr;
Certificate *SslTest::server_ = nullptr;
Certificate *SslTest::client_ = nullptr;
NginxPeer *SslTest::web_ = nullptr;
NginxPeer *SslTest::web12_ = nullptr;

// "%d %b %Y %H:%M" of openssl's own "notBefore=Dec 17 00:46:09 2026 GMT".
std::string opensslDate(const std::string &dir, const std::string &certificate, const char *which)
{
    const std::string log = dir + "/dates.log";
    // The log name is the same for each call, so the previous date is removed before it could be
    // read as this one.
    unlink(log.c_str());
    runProgram({findProgram({"/usr/bin/openssl", "openssl"}), "x509", "-in", certificate, "-noout", which}, log);
    const std::string text = readFile(log);
    const size_t eq = text.find('=');
    // The seconds are read but not printed, and no time zone is applied, so the result stays in
    // GMT: "notBefore=Dec 17 00:46:09 2026 GMT" gives "17 Dec 2026 00:46". Text that can't be
    // parsed is returned with a prefix, so that the comparison fails and shows it.
    tm t{};
    if (eq == std::string::npos || strptime(text.c_str() + eq + 1, "%b %d %H:%M:%S %Y", &t) == nullptr)
        return "unreadable: " + text;
    char out[64];
    strftime(out, sizeof(out), "%d %b %Y %H:%M", &t);
    return out;
}

TEST_F(SslTest, HandshakeGivesEveryCertificateFact)
{
    ASSERT_EQ(open(web_->port(), "localhost"), 0) << logText();
    EXPECT_EQ(sock_.socketType, TCPSOCKET_TYPE_SSL);
    EXPECT_EQ(sock_.readFunction, &SSLsocketRead);
    EXPECT_EQ(sock_.writeFunction, &SSLsocketWrite);
    EXPECT_GE(handshakeTime_, 0.0L);

    // Taken before fetch, which reads up to the server's close and leaves the connection at its
    // end.
    const auto all = facts();
    std::vector<std::string> names;
    for (const auto &f : all)
        names.push_back(f.first);
    const std::vector<std::string> order = {
        "sslCipherSuiteName", "sslCipherSuiteList", "sslEffectiveSessionKeyBits", "sslProtocolVersion",
        "sslSubjectName", "sslIssuerName", "sslX509CertificateVersion", "sslCertificateSerialNumber",
        "sslPublicKeyLengthBits", "sslServerCertificateValidFrom", "sslServerCertificateValidTo"};
    // Compares the sequence as well as the names; the map made below would hide both a wrong order
    // and a duplicate.
    ASSERT_EQ(names, order);
    std::map<std::string, std::string> fact(all.begin(), all.end());
    EXPECT_EQ(fact["sslSubjectName"], kServerSubject);
    EXPECT_EQ(fact["sslIssuerName"], kServerSubject);  // self-signed
    EXPECT_EQ(fact["sslCertificateSerialNumber"], kSerialDecimal);
    EXPECT_EQ(fact["sslX509CertificateVersion"], "3");
    EXPECT_EQ(fact["sslPublicKeyLengthBits"], "2048");
    EXPECT_EQ(fact["sslServerCertificateValidFrom"], opensslDate(dir_->path(), server_->certificate, "-startdate"));
    EXPECT_EQ(fact["sslServerCertificateValidTo"], opensslDate(dir_->path(), server_->certificate, "-enddate"));
    EXPECT_GE(std::stoi(fact["sslEffectiveSessionKeyBits"]), 128);
    // Each name in the list is followed by a space. With one more put in front, the search matches
    // whole names, so a cipher whose name is part of a longer one doesn't count.
    EXPECT_NE((" " + fact["sslCipherSuiteList"]).find(" " + fact["sslCipherSuiteName"] + " "), std::string::npos);

    // The server's own view of the same connection.
    const std::string whoami = fetch("/whoami");
    EXPECT_EQ(whoami.rfind(fact["sslProtocolVersion"] + " " + fact["sslCipherSuiteName"] + " ", 0), 0u) << whoami;
}

TEST_F(SslTest, PageHostNameIsSentAsServerName)
{
    // The trailing spaces are part of the expected text. Without the one in "sni= " the second
    // case would also accept a server name that was sent.
    const std::pair<const char *, const char *> cases[] = {
        {"localhost", "sni=localhost "},
        {"127.0.0.1", "sni= "},  // a numeric address is never a server name
    };
    for (const auto &[host, expected] : cases) {
        SCOPED_TRACE(host);
        ASSERT_EQ(open(web_->port(), host), 0);
        EXPECT_NE(fetch("/whoami").find(expected), std::string::npos);
        SSLsocketClose(&sock_);
    }

    // A second server of another kind records the name it received, so the result doesn't rest on
    // nginx's reading alone.
    ScriptPeer python(dir_->path() + "/sni", {.tls = true, .certificate = server_->certificate, .key = server_->key});
    ASSERT_EQ(open(python.port(), "localhost"), 0);
    EXPECT_NE(fetch("/ok").find("ok"), std::string::npos);
    EXPECT_NE(python.requests().find("SNI localhost\n"), std::string::npos) << python.requests();
}

// A list that matches nothing falls back to the library default. Only a
// list the operator chose, in the HTTPS build, is warned about; the shipped
// default and the HTTP build fall back with one Information line.
TEST_F(SslTest, CipherListThatMatchesNothingFallsBackToTheLibraryDefault)
{
    struct Case {
        const HttpBuild *build;
        const char *list;
        const char *fallbackLevel; // level word of the fall-back line, or null for none
        const char *cipher;        // expected cipher in use, or null for any
    };
    const Case cases[] = {
        {&HTTP_BUILD_HTTPS, "RC4:3DES:DES:+EXP", "Information", nullptr}, // the property's default
        {&HTTP_BUILD_HTTPS, "NO-SUCH-CIPHER", "Warning", nullptr},
        {&HTTP_BUILD_HTTPS, "ECDHE-RSA-AES128-GCM-SHA256", nullptr, "ECDHE-RSA-AES128-GCM-SHA256"},
        {&HTTP_BUILD_HTTP, "RC4:3DES:DES:+EXP", "Information", nullptr},
        {&HTTP_BUILD_HTTP, "NO-SUCH-CIPHER", "Information", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.build->typeName) + " " + c.list);
        // The build decides the level of the fall-back line and matters only while the context is
        // made. It is set back right after, before the connection is opened.
        httpSelectBuild(c.build);
        LogWindow log;
        ASSERT_NO_FATAL_FAILURE(makeContext({.cipherSuite = c.list}));
        httpSelectBuild(&HTTP_BUILD_HTTPS);
        const std::string line = std::string("Cipher suite ") + c.list + " matches no usable cipher";
        const std::string text = log.text();
        size_t lines = 0;
        // Counts the occurrences, since falling back must be logged exactly once and a usable list
        // must not be logged at all.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, c.fallbackLevel != nullptr ? 1u : 0u) << text;
        if (c.fallbackLevel != nullptr) {
            EXPECT_NE(text.find(std::string(c.fallbackLevel) + ": " + line), std::string::npos) << text;
        }
        // Looks for a warning of any kind, not just the cipher line: the cases at Information
        // level must add none to the log while the context is made.
        EXPECT_EQ(text.find("Warning:") != std::string::npos,
                  c.fallbackLevel != nullptr && std::string(c.fallbackLevel) == "Warning")
            << text;

        // The TLS-1.2-only server stays reachable.
        ASSERT_EQ(open(web12_->port(), "localhost"), 0) << log.text();
        char text12[SSL_FACT_SIZE];
        ASSERT_EQ(getSslProtocolVersion(&sock_, text12, sizeof(text12)), 0);
        EXPECT_STREQ(text12, "TLSv1.2");
        ASSERT_EQ(getSslCipherSuiteName(&sock_, text12, sizeof(text12)), 0);
        if (c.cipher != nullptr) {
            EXPECT_STREQ(text12, c.cipher);
        }
        SSLsocketClose(&sock_);
    }
}

TEST_F(SslTest, CipherListFactEndsAtAWholeName)
{
    ASSERT_EQ(open(web_->port(), "localhost"), 0);
    // Large enough for the complete list; the cipher count at the end confirms that nothing was
    // cut off.
    char full[SSL_FACT_SIZE * 8];
    ASSERT_EQ(getSslCipherSuiteList(&sock_, full, sizeof(full)), 0);
    for (size_t size : {size_t(SSL_FACT_SIZE), size_t(64), size_t(30)}) {
        SCOPED_TRACE(size);
        // Filled with "x" so that leftover bytes can't be mistaken for a terminator that the
        // function wrote.
        std::vector<char> cut(size, 'x');
        ASSERT_EQ(getSslCipherSuiteList(&sock_, cut.data(), size), 0);
        const std::string text = cut.data();
        // Strictly less, as the terminating null must fit as well. Since a name that doesn't fit
        // is left out whole, the text can be a good deal shorter than the buffer.
        EXPECT_LT(text.size(), size);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), ' ');
        // A prefix of the whole list that ends where a name ends.
        EXPECT_EQ(std::string(full).rfind(text, 0), 0u);
    }
    // One space follows each name, so the number of spaces is the number of ciphers.
    EXPECT_EQ(int(std::count(full, full + strlen(full), ' ')), getSslCipherCount(&sock_));
}

TEST_F(SslTest, ClientCertificateAndKeyPasswordNeverLogged)
{
    const std::string crt = client_->certificate, key = client_->key;
    struct Case {
        const char *name;
        ContextSettings context;
        bool perQuery;
        std::string certificate, keyFile, password;
        // Expected result of opening the connection. A missing password still gives 0, because the
        // key is then left out and the handshake goes on without it; a wrong one gives -1.
        int result;
        const char *verify;    // the server's $ssl_client_verify
        const char *logPiece;  // expected in the log, or null
    };
    // A key counts only together with its password. Per-query credentials without one are passed
    // over, which leaves either no client certificate (verify=NONE) or the one from the context,
    // as in the last case.
    const Case cases[] = {
        {"per-query certificate and key", {}, true, crt, key, kKeyPassword, 0, "verify=SUCCESS dn=CN=client", nullptr},
        {"per-query wrong password", {}, true, crt, key, kWrongPassword, -1, nullptr, "Could not read keyfile: "},
        {"per-query key without password is not loaded", {}, true, crt, key, "", 0, "verify=NONE", nullptr},
        {"context certificate and key", {.certificateFile = crt, .keyFile = key, .keyPassword = kKeyPassword},
         false, "", "", "", 0, "verify=SUCCESS dn=CN=client", nullptr},
        {"context key without password", {.certificateFile = crt, .keyFile = key}, false, "", "", "", 0,
         "verify=NONE", "Warning: SSL key set in props, but no password"},
        {"per-query key without password uses the context's",
         {.certificateFile = crt, .keyFile = key, .keyPassword = kKeyPassword}, true, crt, key, "", 0,
         "verify=SUCCESS", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogWindow log;
        ASSERT_NO_FATAL_FAILURE(makeContext(c.context));
        // Holds pointers into the strings of c, which outlive the connection made with them.
        const SslCredentials credentials{nullptr, nullptr, c.certificate.c_str(), c.keyFile.c_str(),
                                         c.password.c_str()};
        ASSERT_EQ(open(web_->port(), "localhost", c.perQuery ? &credentials : nullptr), c.result) << log.text();
        if (c.verify != nullptr) {
            EXPECT_NE(fetch("/whoami").find(c.verify), std::string::npos);
        }
        if (c.logPiece != nullptr) {
            EXPECT_NE(log.text().find(c.logPiece), std::string::npos) << log.text();
        }
        SSLsocketClose(&sock_);
    }
    // Searches the log from the program's start, so it also covers the failed key load with the
    // wrong password and the tests that ran earlier.
    const std::string all = logText();
    EXPECT_EQ(all.find(kKeyPassword), std::string::npos);
    EXPECT_EQ(all.find(kWrongPassword), std::string::npos);
}

TEST_F(SslTest, FailedHandshakesCloseEverything)
{
    NginxPeer plain(dir_->path() + "/plain");
    ScriptPeer silent(dir_->path() + "/silent", {.silent = true});
    // Serves a single connection, so its case can connect just once.
    ClosingPeer closing;
    struct Case {
        const char *name;
        int port;
        bool timedOut;
    };
    const Case cases[] = {
        {"server never answers the hello", silent.port(), true},
        {"server closes at once", closing.port(), false},
        {"server speaks plain HTTP", plain.port(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogWindow log;
        sock_ = TCPsocket{};
        // The TCP connection succeeds in all three cases, so what fails is the handshake. The
        // one-second limit keeps the silent server's case short.
        ASSERT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", c.port, 1.0, nullptr, nullptr, nullptr), 0);
        // Cleared so that an ETIMEDOUT left by an earlier call can't be taken for this handshake's
        // error.
        errno = 0;
        EXPECT_EQ(SSLsocketOpen(&sock_, "localhost", c.port, 1.0, &handshakeTime_, nullptr), -1);
        EXPECT_EQ(errno == ETIMEDOUT, c.timedOut) << strerror(errno);
        // -1 marks a handshake that didn't finish, so it can't be confused with a very quick one.
        EXPECT_EQ(handshakeTime_, -1.0L);
        EXPECT_NE(log.text().find("Error: localhost: SSL handshake failed"), std::string::npos) << log.text();
        EXPECT_EQ(sock_.fd, 0);
        EXPECT_EQ(sock_.ssl, nullptr);
        // The failed open has already closed the socket, so closing again reports -1. The read
        // slot must still hold a callable function that gives an error, as callers go through it
        // without a check.
        EXPECT_EQ(SSLsocketClose(&sock_), -1);
        char line[100];
        EXPECT_EQ(sock_.readFunction(&sock_, line, sizeof(line)), -1);
    }
}

TEST_F(SslTest, ReadsTakeDecryptedBytesBeforeWaitingOnTheSocket)
{
    // Lines of many lengths, some longer than the line buffer, so reads end
    // inside TLS records again and again, the last one too.
    std::string content;
    // 151 is prime, so each run of 151 lines has every length from 0 to 150 once: i = 1 gives 37
    // and i = 5 gives 185 % 151 = 34. Empty lines are among them, the first line being one.
    for (int i = 0; i < 4000; ++i)
        content += std::string(size_t(i * 37 % 151), char('a' + i % 26)) + "\n";
    content += std::string(9000, 'L') + "\n" + "tail\n";
    web_->writeFile("big.txt", content);

    ASSERT_EQ(open(web_->port(), "localhost", nullptr, 3.0), 0);
    // Keep-alive: the server sends the whole answer and then waits, so a
    // read that looked at the socket before OpenSSL's buffer would time out.
    const std::string request = "GET /big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSLsocketWrite(&sock_, request.data(), int(request.size())), 0);
    char line[4096];
    size_t length = 0;
    // An empty line ends the header and still returns more than 0, because its line end was
    // consumed. The body can't be read up to a close on this connection, so its length must come
    // from Content-Length.
    for (int r = SSLsocketRead(&sock_, line, sizeof(line)); line[0] != '\0'; r = SSLsocketRead(&sock_, line, sizeof(line))) {
        ASSERT_GT(r, 0);
        if (strncasecmp(line, "Content-Length:", 15) == 0)
            length = std::stoul(line + 15);
    }
    ASSERT_EQ(length, content.size());
    std::string body;
    for (int reads = 0; body.size() < length && reads < 100000; ++reads) {
        const int r = SSLsocketRead(&sock_, line, sizeof(line));
        ASSERT_GT(r, 0) << "after " << body.size() << " of " << length << " bytes: " << strerror(errno);
        body += line;
        // The result counts the bytes taken, line end included, while the text leaves the line end
        // out. "abc" with its newline gives 4 against a length of 3, so the newline is put back; a
        // piece from the middle of the long line gives equal numbers, and none is added.
        if (size_t(r) > strlen(line))
            body += "\n";
    }
    // A plain comparison keeps gtest from printing some 300 KB twice on a failure.
    EXPECT_TRUE(body == content);
}

// Lines around the 4096-byte line buffer and line ends that come in a later
// record than their line: the SSL reads split them exactly as the plain
// reads do, by the bytes and the output size alone.
TEST_F(SslTest, LinesAtTheLineBufferEdgeSplitAsTheBufferSays)
{
    const auto line = [](size_t n, char c) { return std::string(n, c); };
    // The first two cases put lines just below, at and above 4096 bytes, ended by "\n" and by
    // "\r\n". The other two set the record borders inside a "\r\n" or right before the line end.
    // Some streams end without a newline, so their last piece is ended by the close.
    const std::vector<std::vector<std::string>> cases = {
        {line(4095, 'a') + "\n" + line(4096, 'b') + "\n" + line(4097, 'c') + "\n" + line(10000, 'd') + "\nend\n"},
        {line(4095, 'a') + "\r\n" + line(4096, 'b') + "\r\n" + line(4097, 'c') + "\r\n" + line(10000, 'd') + "\r\nend"},
        {"short\r", "\nnext\r", "\n" + line(4093, 'e') + "\r", "\ntail\n"},
        {line(4094, 'f'), "\n", line(20000, 'g'), "\r\n", "x"},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        // The expected pieces are worked out from the joined bytes, because the record borders
        // must have no influence on how lines are split.
        std::string stream;
        for (const std::string &piece : cases[n])
            stream += piece;
        // 3 leaves room for hardly any text per read, 4096 and 4097 lie at the line buffer's size,
        // and 9000 is well above it.
        for (int size : {3, 4096, 4097, 9000}) {
            SCOPED_TRACE("case " + std::to_string(n) + ", size " + std::to_string(size));
            // The peer answers one connection, so each size needs a new one. It is destroyed at
            // the end of the round, after the client has closed.
            ScriptedTlsPeer peer(*server_, cases[n]);
            ASSERT_EQ(open(peer.port(), "localhost"), 0);
            std::vector<char> out(static_cast<size_t>(size), 0);
            size_t at = 0;
            for (const sockettest::LinePiece &piece : sockettest::linePieces(stream, size)) {
                // Checks the count as well as the text, since the count alone shows whether a line
                // end was taken with the piece.
                ASSERT_EQ(SSLsocketRead(&sock_, out.data(), size), piece.taken) << "at " << at;
                ASSERT_EQ(std::string(out.data()), piece.text) << "at " << at;
                at += size_t(piece.taken);
            }
            // With all pieces read, the next read must meet the close; anything else means bytes
            // were left over or made up.
            EXPECT_EQ(SSLsocketRead(&sock_, out.data(), size), 0);
            SSLsocketClose(&sock_);
        }
    }
}

TEST_F(SslTest, ReadAfterThePeerClosedFollowsTheFlag)
{
    ScriptPeer python(dir_->path() + "/closing", {.tls = true, .certificate = server_->certificate, .key = server_->key});
    struct Case {
        const char *peer;
        int port;
        // With 0 each read after the close gives 0 again; with 1 the close is reported once as 0
        // and further reads are errors.
        int flag;
        int again;  // result of the read after the one that met the close
    };
    const Case cases[] = {
        {"nginx (close_notify)", web_->port(), 1, -1},
        {"nginx (close_notify)", web_->port(), 0, 0},
        {"python (no close_notify)", python.port(), 1, -1},
        {"python (no close_notify)", python.port(), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " flag " + std::to_string(c.flag));
        ASSERT_EQ(open(c.port, "localhost"), 0);
        const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(SSLsocketWrite(&sock_, request.data(), int(request.size())), 0);
        char line[4096];
        // Starts above 0 so that the loop is entered. It ends at the first read that returns 0 or
        // less, and the cap stops it if the close never shows.
        int r = 1;
        for (int reads = 0; r > 0 && reads < 1000; ++reads)
            r = SSLsocketReadLine(&sock_, line, sizeof(line), c.flag);
        // A server that drops the connection without a close_notify must look the same here as one
        // that sends it.
        EXPECT_EQ(r, 0);  // the read that meets the close
        // Read twice to show that the state after the close is lasting.
        EXPECT_EQ(SSLsocketReadLine(&sock_, line, sizeof(line), c.flag), c.again);
        EXPECT_EQ(SSLsocketReadLine(&sock_, line, sizeof(line), c.flag), c.again);
        SSLsocketClose(&sock_);
    }
}

TEST_F(SslTest, WritesWaitForRoomAndFailWhenThePeerIsGone)
{
    ScriptPeer python(dir_->path() + "/writes", {.tls = true, .certificate = server_->certificate, .key = server_->key});

    // 8 MB in one call to a peer that starts reading only after a pause:
    // the socket buffers fill, so OpenSSL asks to wait for room. The peer
    // then reads and discards it all.
    ASSERT_EQ(open(python.port(), "localhost"), 0);
    std::string big = "POST /silent?pause=300 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    // 8 << 20 is 8388608 bytes, more than the socket buffers are expected to take while the peer
    // pauses. The request declares no body; these bytes just follow it.
    big += std::string(8 << 20, 'w');
    EXPECT_EQ(SSLsocketWrite(&sock_, big.data(), int(big.size())), 0);
    SSLsocketClose(&sock_);

    // The peer closes at once: writing on fails with an error, and never
    // with SIGPIPE (which this test program does not ignore).
    ASSERT_EQ(open(python.port(), "localhost"), 0);
    const std::string request = "GET /close HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSLsocketWrite(&sock_, request.data(), int(request.size())), 0);
    const std::string chunk(64 * 1024, 'x');
    int r = 0;
    // The first writes may succeed, because the data goes into the local socket buffer before the
    // peer's close is noticed. Up to 200 tries with 10 ms between them give that about two seconds
    // to happen.
    for (int i = 0; i < 200 && r == 0; ++i) {
        r = SSLsocketWrite(&sock_, chunk.data(), int(chunk.size()));
        if (r == 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(r, -1);
    // Which error comes first depends on timing: the reset may be met by the write itself or by an
    // earlier step inside OpenSSL.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET || errno == EPROTO) << strerror(errno);
}

TEST_F(SslTest, ConcurrentConnectionsShareTheContext)
{
    // Fetch workers open connections from one context at the same time.
    constexpr int kThreads = 6, kRounds = 5;
    // The workers count successes instead of asserting, and any failed step simply leaves the
    // count short of 6 * 5 = 30.
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&good] {
            for (int round = 0; round < kRounds; ++round) {
                // A socket of the worker's own; the fixture's sock_ must not be shared between
                // threads.
                TCPsocket sock{};
                if (TCPsocketOpen(&sock, "127.0.0.1", web_->port(), 10.0, nullptr, nullptr, nullptr) != 0)
                    continue;
                if (SSLsocketConnect(&sock, "localhost", web_->port(), 10.0, nullptr) == 0) {
                    const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
                    char line[4096];
                    if (SSLsocketWrite(&sock, request.data(), int(request.size())) == 0 &&
                        SSLsocketRead(&sock, line, sizeof(line)) > 0 && strcmp(line, "HTTP/1.1 200 OK") == 0)
                        ++good;
                }
                SSLsocketClose(&sock);
                // Called after the close, when the thread has no connection left, and in each
                // round, so the next round also shows that the thread can start again with new
                // state.
                sslRemoveThreadState();
            }
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

TEST_F(SslTest, CloseIsIdempotent)
{
    ASSERT_EQ(open(web_->port(), "localhost"), 0);
    EXPECT_EQ(SSLsocketClose(&sock_), 0);
    for (int again = 0; again < 2; ++again) {
        // A closed socket is recognised by its cleared fields, so closing again reports -1 and
        // frees nothing a second time.
        EXPECT_EQ(SSLsocketClose(&sock_), -1);
        EXPECT_EQ(sock_.fd, 0);
        EXPECT_EQ(sock_.ssl, nullptr);
        EXPECT_EQ(sock_.serverCertificate, nullptr);
        EXPECT_EQ(sock_.privateKey, nullptr);
    }
    char text[SSL_FACT_SIZE];
    EXPECT_EQ(SSLsocketWrite(&sock_, "x", 1), -1);
    EXPECT_EQ(SSLsocketRead(&sock_, text, sizeof(text)), -1);
    EXPECT_EQ(getSslSubjectName(&sock_, text, sizeof(text)), -1);
    // On failure the output is set to an empty string, so a caller that ignores the result doesn't
    // print old bytes.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(getSslCipherCount(&sock_), -1);
    // This getter returns allocated memory even for "INVALID", so the caller frees it in either
    // case.
    char *from = getSslServerCertificateValidFrom(&sock_);
    EXPECT_STREQ(from, "INVALID");
    free(from);
    EXPECT_EQ(sslCertificateFacts(&sock_, [](const char *, const char *, void *) { return 0; }, nullptr), -1);

    // A zeroed socket that was never opened counts as closed: its fd of 0 isn't taken for
    // descriptor 0, standard input.
    TCPsocket never{};
    EXPECT_EQ(SSLsocketClose(&never), -1);
}

TEST_F(SslTest, HandshakeThroughAConnectTunnel)
{
    // The proxy is told the web server's port so that it lets CONNECT through to it.
    TinyproxyPeer proxy(dir_->path() + "/proxy", {.connectPorts = {web_->port()}});
    sock_ = TCPsocket{};
    ASSERT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", proxy.port(), 10.0, nullptr, nullptr, nullptr), 0);
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(web_->port()) + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(TCPsocketWrite(&sock_, connect.data(), int(connect.size())), 0);
    char line[4096];
    ASSERT_GT(TCPsocketRead(&sock_, line, sizeof(line)), 0);
    EXPECT_STREQ(line, "HTTP/1.0 200 Connection established");
    // The proxy's header must be read up to its empty line before the handshake, or its remaining
    // lines would be taken for TLS data. The TLS client speaks first, so no server bytes can
    // follow the header yet.
    for (int reads = 0; line[0] != '\0' && reads < 50; ++reads)
        ASSERT_GT(TCPsocketRead(&sock_, line, sizeof(line)), 0);
    // Turns the socket already connected to the proxy into an SSL one. The host given here, not
    // the address in the CONNECT line, is what the server sees as the server name.
    ASSERT_EQ(SSLsocketOpen(&sock_, "localhost", web_->port(), 10.0, &handshakeTime_, nullptr), 0) << logText();
    EXPECT_NE(fetch("/whoami").find("sni=localhost "), std::string::npos);
}

} // namespace
