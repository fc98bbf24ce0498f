// The NTLM engine against a scripted NTLM server (python3, its own DES, MD4
// and HMAC-MD5) over real loopback sockets: HTTP/1.1 keep-alive, 401 ->
// type-1 -> 401 with type-2 -> type-3 -> 200, driven the way the page fetch
// drives a page (headers, challenges, next step, reconnects).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpAuth.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "ntlm_server_peer.h"

#ifndef LUMO_NTLM_SERVER
#error "LUMO_NTLM_SERVER names the scripted server"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Most tests give this same password to the client config and, by default, to the server, so a
// mismatch arises only where a test passes the server another one.
const char kPassword[] = "Secr3t-pass";
// Bounds each wait for data, not a whole response: the ten seconds start again with every Fill().
constexpr int kIoTimeoutMs = 10000;

using testsupport::ReadFile;

using testsupport::TempDir;

// The scripted server: started with its arguments, stopped at destruction.
struct NtlmServer : authtest::NtlmServerPeer {
    // A test that wants the login to fail passes its own password; the client side still uses
    // kPassword.
    NtlmServer(const std::string &dir, const std::vector<std::string> &args, const std::string &password = kPassword)
        : NtlmServerPeer(dir, args, password, 150)
    {
    }
    std::string Log() const { return Verdicts(); }
};

// One plain TCP connection to 127.0.0.1 with bounded reads.
class Connection {
public:
    ~Connection() { Close(); }
    // May be called on a connection that is already open. The old socket and its unread bytes go
    // first, so a leftover of the previous response cannot be parsed as the start of the next one.
    bool Open(int port)
    {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // After a failed connect the descriptor stays in fd_; the next Open() or the destructor
        // closes it.
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        buffer_.clear();
    }
    // Returns true only when the whole text was handed over. The loop is needed because send() may
    // accept just part of it.
    bool Send(const std::string &text)
    {
        size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL turns a write to a socket the server has closed into an error return;
            // without it SIGPIPE would end the test program.
            const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Hands out one line without its CRLF and leaves whatever follows in buffer_ for the next
    // ReadLine() or Skip(). The blank line that ends the headers comes back as true with an empty
    // string, which differs from false for a lost connection.
    bool ReadLine(std::string &line)
    {
        size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos)
            if (!Fill())
                return false;
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
    }
    // Throws away a response body so that the next ReadLine() starts at the next status line. Part
    // of the body may already be in buffer_ from reading the headers; a count of 0 succeeds
    // without touching the socket.
    bool Skip(size_t count)
    {
        while (buffer_.size() < count)
            if (!Fill())
                return false;
        buffer_.erase(0, count);
        return true;
    }

private:
    // Adds the bytes of one recv() to buffer_. Timeout, error and an orderly close by the server
    // all give false, so callers cannot tell them apart.
    bool Fill()
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&pfd, 1, kIoTimeoutMs) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// The status stays -1 unless the engine declares the page done, so -1 covers every early end: no
// connection, a refused challenge, a failed step or too many rounds.
struct FetchResult {
    int status = -1;
    int connects = 0;
    int requests = 0;
};

// One page fetched as the page fetch does it, with the engine deciding
// every header and every next step.
FetchResult Fetch(int port, const HttpAuthConfig &config, int proxied)
{
    FetchResult result;
    // The view below holds the addresses of record, leg and headerSent, so what the engine stores
    // in them lasts from one round to the next. They must outlive the view's use, and record is
    // freed once the loop has ended.
    NtlmConnection *record = nullptr;
    int leg = 0;
    int headerSent = 0;
    HttpAuthPage view{&config, "origin.test", proxied, 0, &record, &leg, &headerSent};
    const int route = httpAuthRoute(proxied, 0, 0);
    // A request through a proxy carries the absolute URL; one sent straight to the origin carries
    // just the path.
    const std::string target = proxied ? "http://origin.test/page" : "/page";

    Connection connection;
    if (!connection.Open(port))
        return result;
    ++result.connects;
    if (ntlmStartPage(&view) != 0)
        return result;

    // The limit stops an engine that keeps asking for another round; the result is then status -1
    // instead of a test that hangs.
    for (int round = 0; round < 12; ++round) {
        struct growstring *auth = nullptr;
        if (addAuthHeaders(&view, route, &auth) != 0) {
            growstring_free(&auth);
            break;
        }
        std::string request = "GET " + target + " HTTP/1.1\r\n";
        // Neither null nor gstr_failed holds text to send, so in both cases the request goes out
        // without an authentication header.
        if (auth != nullptr && auth != &gstr_failed)
            request.append(auth->buffer, static_cast<size_t>(auth->length));
        growstring_free(&auth);
        request += "Host: origin.test\r\n\r\n";
        ++result.requests;

        std::string line;
        // "HTTP/1.1 401" is 12 characters long, with the code at offsets 9 to 11. A shorter line
        // ends the fetch before substr() below is reached.
        if (!connection.Send(request) || !connection.ReadLine(line) || line.size() < 12)
            break;
        const std::string code = line.substr(9, 3);
        bool refused = false;
        bool taken = false;
        bool closing = false;
        size_t length = 0;
        // Each header is offered to the engine until one is taken or refused; after that only the
        // length and the close header still matter. The loop also ends when a read fails, and
        // Skip() or the next send then shows the loss.
        while (connection.ReadLine(line) && !line.empty()) {
            if (!taken && !refused) {
                const int c = ntlmTakeChallenge(&view, route, code.c_str(), line.c_str());
                taken = c == NTLM_CHALLENGE_TAKEN;
                refused = c == NTLM_CHALLENGE_REFUSED;
            }
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                length = std::strtoul(line.c_str() + 15, nullptr, 10);
            if (strcasecmp(line.c_str(), "Connection: close") == 0)
                closing = true;
        }
        // The body is read even if the server announced a close. The connection counts as open
        // only when the body arrived in full and no "Connection: close" was seen.
        const bool open = connection.Skip(length) && !closing;
        // A refused challenge ends the page with status -1, although a response code was received.
        if (refused)
            break;
        // The engine learns whether the connection survived, since the answer decides between
        // sending the next message on it and reconnecting.
        const int step = ntlmNextStep(&view, route, open ? 1 : 0);
        if (step == NTLM_STEP_DONE) {
            // The only place where a status is stored, so a 200 means that the engine also
            // regarded the exchange as finished.
            result.status = std::atoi(code.c_str());
            break;
        }
        if (step == NTLM_STEP_FAIL)
            break;
        // The new socket must be open before the engine is told of it. Any step not handled here
        // keeps the connection and goes round again with the next header.
        if (step == NTLM_STEP_RECONNECT) {
            if (!connection.Open(port))
                break;
            ++result.connects;
            if (ntlmReconnected(&view, route) != 0)
                break;
        }
    }
    ntlmConnectionFree(record);
    return result;
}

// One row of the table below: how the server is started, what the client is configured with and
// what both sides must report.
struct Case {
    const char *name;
    std::vector<std::string> serverArgs;
    HttpAuthParty server;
    HttpAuthParty proxy;
    int proxied;
    std::vector<std::string> expectedLog;  // lines the server must have logged
    int connects;
};

class NtlmAgainstServer : public ::testing::TestWithParam<Case> {};

// Checks both ends: the status and connects seen by the client, and the verdicts logged by the
// server. A "FAIL" line fails the test even when the page ended with 200.
TEST_P(NtlmAgainstServer, AuthenticatesAndTheServerVerifiesEveryResponse)
{
    const Case &c = GetParam();
    TempDir dir;
    NtlmServer server(dir.path(), c.serverArgs);
    HttpAuthConfig config{c.server, c.proxy};
    const FetchResult result = Fetch(server.port(), config, c.proxied);
    const std::string log = server.Log();
    EXPECT_EQ(result.status, 200) << log;
    EXPECT_EQ(result.connects, c.connects) << log;
    EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;
    for (const auto &expected : c.expectedLog)
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
}

// Stands for a side without credentials.
const HttpAuthParty kNoParty{"", "", "", ""};

// Each row expects two connects: the first connection plus one reconnect. The proxy row runs two
// legs and still expects two, so the second leg must not open a third. The names become part of
// the test names and have to stay unique, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Modes, NtlmAgainstServer,
    ::testing::Values(
        Case{"v1", {"--mode", "v1", "--type1-domain", "CORP"}, {"ntlmv1", "CORP", "ops", kPassword}, kNoParty, 0,
             {"OK server v1"}, 2},
        Case{"v1ess", {"--mode", "v1ess"}, {"NTLMv1", "CORP", "ops", kPassword}, kNoParty, 0,
             {"OK server v1ess"}, 2},
        Case{"v2", {"--mode", "v2"}, {"ntlmv2", "CORP", "ops", kPassword}, kNoParty, 0, {"OK server v2"}, 2},
        Case{"v2NoTargetInfo", {"--mode", "v2-noti"}, {"ntlmv2", "CORP", "ops", kPassword}, kNoParty, 0,
             {"OK server v2-noti"}, 2},
        // No domain anywhere: the server's NetBIOS name from the challenge.
        Case{"v2DomainFromChallenge", {"--mode", "v2", "--domain", "SERVER", "--type1-domain", ""},
             {"ntlmv2", "", "ops", kPassword}, kNoParty, 0, {"OK server v2"}, 2},
        // corp/ops: split at the slash, the domain upper-cased in type-3.
        Case{"v1SlashUser", {"--mode", "v1ess", "--type1-domain", "corp"}, {"ntlmv1", "", "corp/ops", kPassword},
             kNoParty, 0, {"OK server v1ess"}, 2},
        // The server closes after its first challenge.
        Case{"closedAfterFirstChallenge", {"--mode", "v2", "--close-first"}, {"ntlmv2", "CORP", "ops", kPassword},
             kNoParty, 0, {"OK server v2"}, 2},
        // A forwarding proxy with its own NTLM leg, then the origin's, on one
        // connection after the first reconnect.
        Case{"proxyThenServer", {"--mode", "v2", "--legs", "proxy,server"}, {"ntlmv2", "CORP", "ops", kPassword},
             {"ntlmv2", "CORP", "ops", kPassword}, 1, {"OK proxy v2", "OK server v2"}, 2}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(NtlmAgainstServerFailures, WrongPasswordEndsWithoutALoop)
{
    for (const char *mode : {"v1", "v2"}) {
        TempDir dir;
        // The server checks against another password than the client uses, so its verdict on the
        // type-3 message is a failure.
        NtlmServer server(dir.path(), {"--mode", mode}, "not-the-password");
        // mode[1] is the digit of "v1" or "v2" and picks the matching client setting; the expected
        // log text below is chosen the same way.
        HttpAuthConfig config{{mode[1] == '1' ? "ntlmv1" : "ntlmv2", "CORP", "ops", kPassword}, kNoParty};
        const FetchResult result = Fetch(server.port(), config, 0);
        const std::string log = server.Log();
        EXPECT_EQ(result.status, -1) << log;
        EXPECT_EQ(result.requests, 3) << log;  // bare, type-1, type-3: then the repeated challenge is refused
        EXPECT_NE(log.find(mode[1] == '1' ? "FAIL server type-3: NT response wrong"
                                          : "FAIL server type-3: NTv2 proof wrong"),
                  std::string::npos)
            << log;
    }
}

TEST(NtlmAgainstServerFailures, ChallengeMessagesLongerThan255BytesDecode)
{
    TempDir dir;
    NtlmServer server(dir.path(), {"--mode", "v2"});
    HttpAuthConfig config{{"ntlmv2", "CORP", "ops", kPassword}, kNoParty};
    ASSERT_EQ(Fetch(server.port(), config, 0).status, 200);
    const std::string log = server.Log();
    const size_t at = log.find("TYPE2 server ");
    ASSERT_NE(at, std::string::npos) << log;
    // "TYPE2 server " is 13 characters long, so the number after it is parsed. Without this check
    // a shorter challenge would also give 200 and the test would prove nothing about long ones.
    EXPECT_GT(std::stoi(log.substr(at + 13)), 255) << log;
}

}  // namespace
