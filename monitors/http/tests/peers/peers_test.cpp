// The peer kit itself: each peer starts on its own port, answers as the
// HTTP tests expect, and is gone after stop().
#include "LoopbackPorts.h"
#include "Peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Sends `request` to 127.0.0.1:port and returns all that comes back before
// the peer closes (bounded).
std::string exchange(int port, const std::string &request, std::chrono::seconds limit = 15s)
{
    const int fd = testsupport::ConnectLoopback(port);
    // The failure text is returned as if it were an answer. Because it is not empty, the tests
    // that expect "" from /close and /silent fail when the peer cannot be reached.
    if (fd < 0)
        return "connect failed";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    // The limit is checked between polls of 100 ms. When it runs out, the caller gets the bytes
    // read so far, with no sign that the peer was still connected.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Called only once poll() has reported the socket, so a quiet peer cannot hold the loop
        // past its deadline. Zero (the peer closed) and a negative result both end the read and
        // keep what came before.
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        got.append(chunk, size_t(n));
    }
    close(fd);
    return got;
}

// Makes a single attempt with no retry, so false means that nobody listens on the port at this
// moment.
bool accepting(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string get(const std::string &target)
{
    // "Connection: close" makes the peer hang up after its answer, which lets exchange() finish at
    // once instead of running to its limit. The target is pasted in unchanged, so it can be a path
    // or, for a proxy, a full URL.
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

TEST(PeersTest, NginxServesTheDocRootAndLogsEachRequest)
{
    TempDir dir;
    NginxPeer web(dir.path() + "/web");
    web.writeFile("sub/page.html", "<html>page</html>\n");
    const std::string answer = exchange(web.port(), get("/sub/page.html"));
    // rfind() with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<html>page</html>"), std::string::npos);
    EXPECT_NE(exchange(web.port(), get("/missing")).find("404"), std::string::npos);
    const std::string log = web.accessLogWith("GET /missing");
    EXPECT_NE(log.find("GET /sub/page.html HTTP/1.1|200|"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /missing HTTP/1.1|404|"), std::string::npos) << log;

    // Read before stop(), so the check does not depend on what a stopped peer reports as its port.
    const int port = web.port();
    web.stop();
    EXPECT_FALSE(accepting(port));
}

TEST(PeersTest, ScriptedServerRoutes)
{
    TempDir dir;
    ScriptPeer odd(dir.path() + "/odd");
    odd.writeFixture("exchange1", "HTTP/1.0 200 OK\r\nX-Fixture: yes\r\n\r\nraw body");
    struct Route {
        const char *target;
        const char *expected;  // a piece of the answer; "" for no answer at all
    };
    // Answers are compared as raw bytes, so framing is visible: in /chunked the 7 is the size of
    // "<html>" plus its newline, 6 + 1 bytes.
    const Route routes[] = {
        {"/ok", "HTTP/1.1 200 OK\r\n"},
        {"/404", "HTTP/1.1 404 Not Found\r\n"},
        {"/redirect?to=/elsewhere", "Location: /elsewhere\r\n"},
        {"/chunked", "Connection: close\r\n\r\n7\r\n<html>\n\r\n"},
        {"/large?size=100000", "Content-Length: 100000\r\n"},
        {"/slow?delay=10&chunks=3", "slow-data\nslow-data\nslow-data\n"},
        {"/close-in-body", "Connection: close\r\n\r\n0123456789"},
        {"/close", ""},
        {"/raw/exchange1", "HTTP/1.0 200 OK\r\nX-Fixture: yes\r\n\r\nraw body"},
    };
    for (const auto &r : routes) {
        SCOPED_TRACE(r.target);
        const std::string answer = exchange(odd.port(), get(r.target));
        // Every string contains "", so find() would accept any answer here; the empty case needs
        // an exact comparison.
        if (*r.expected == '\0')
            EXPECT_EQ(answer, "");
        else
            EXPECT_NE(answer.find(r.expected), std::string::npos) << answer;
    }
    const std::string large = exchange(odd.port(), get("/large?size=100000"));
    // The table checks only the Content-Length header; this counts the body. With 80 bytes of
    // headers, the total is 80 + 4 + 100000, and taking off the offset 80 and the 4 bytes of the
    // blank line leaves 100000.
    EXPECT_EQ(large.size() - large.find("\r\n\r\n") - 4, 100000u);
    EXPECT_NE(odd.requests().find("GET /raw/exchange1 HTTP/1.1\r\nHost: localhost"), std::string::npos);
}

TEST(PeersTest, SilentRouteAnswersNothingWithinTheWait)
{
    TempDir dir;
    ScriptPeer odd(dir.path() + "/odd");
    // A silent peer makes exchange() use up its whole limit, so one second replaces the default of
    // 15.
    EXPECT_EQ(exchange(odd.port(), get("/silent"), 1s), "");
}

TEST(PeersTest, TinyproxyForwardsAndTunnels)
{
    TempDir dir;
    NginxPeer web(dir.path() + "/web");
    // The web peer must exist first, since its port is known only then and goes into the list of
    // allowed CONNECT ports.
    TinyproxyPeer proxy(dir.path() + "/proxy", {.connectPorts = {web.port()}});
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/index.html";
    const std::string forwarded = exchange(proxy.port(), get(url));
    EXPECT_EQ(forwarded.rfind("HTTP/1.1 200 OK", 0), 0u) << forwarded;
    EXPECT_NE(forwarded.find("index"), std::string::npos);

    // Both requests go out in one send: the proxy takes the CONNECT up to its blank line, and the
    // GET after it travels through the tunnel. The answer therefore holds the proxy's reply
    // followed by the page.
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(web.port()) + " HTTP/1.0\r\n\r\n" +
                               get("/index.html");
    const std::string through = exchange(proxy.port(), tunnel);
    EXPECT_EQ(through.rfind("HTTP/1.0 200 Connection established\r\n", 0), 0u) << through;
    EXPECT_NE(through.find("<html><body>index</body></html>"), std::string::npos) << through;

    // A port outside the allowed list is refused.
    const std::string refused = exchange(proxy.port(), "CONNECT 127.0.0.1:1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(refused.find("200 Connection established"), std::string::npos) << refused;

    // With Basic authentication: 407 without credentials, served with them.
    TinyproxyPeer guarded(dir.path() + "/guarded", {.basicAuthUser = "puser", .basicAuthPassword = "ppass"});
    // The version shows who answered: the proxy's own replies start with HTTP/1.0, while the
    // forwarded nginx answers start with HTTP/1.1.
    EXPECT_EQ(exchange(guarded.port(), get(url)).rfind("HTTP/1.0 407", 0), 0u);
    const std::string authorised = "GET " + url + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                   "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n\r\n";
    EXPECT_EQ(exchange(guarded.port(), authorised).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(PeersTest, CertificatesWithSerialIssuerAndEncryptedKey)
{
    TempDir dir;
    const Certificate ca = MakeCertificate(dir.path(), "ca", {.subject = "/CN=Kit CA"});
    const Certificate leaf = MakeCertificate(
        dir.path(), "leaf", {.subject = "/CN=leaf", .serialHex = "0123456789ABCDEF0123", .keyPassword = "pw", .issuer = &ca});
    const std::string key = ReadFile(leaf.key);
    EXPECT_NE(key.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    const std::string log = dir.path() + "/x509.log";
    const int status = RunProgram({FindProgram({"/usr/bin/openssl", "openssl"}), "x509", "-in", leaf.certificate,
                                   "-noout", "-serial", "-issuer"},
                                  log);
    ASSERT_EQ(status, 0);
    const std::string text = ReadFile(log);
    // The serial has 20 hex digits, or 10 bytes, more than a 64-bit integer holds, and its leading
    // zero must show up too.
    EXPECT_NE(text.find("serial=0123456789ABCDEF0123"), std::string::npos) << text;
    EXPECT_NE(text.find("CN = Kit CA"), std::string::npos) << text;
}

} // namespace
