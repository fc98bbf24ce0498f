// Opening and closing over loopback: timings, refused and silent peers, the
// choice of local address, and closing twice.
#include "SocketTestSupport.h"

#include <fcntl.h>
#include <iostream>
#include <tuple>
#include <vector>

using namespace sockettest;

namespace {

class SocketOpenTest : public ::testing::Test {
protected:
    void SetUp() override { setAddressProperties(0, ""); }
    void TearDown() override { TCPsocketClose(&sock_); }
    TCPsocket sock_{};
};

TEST_F(SocketOpenTest, DottedAddressConnectsWithoutLookupAndIsTimed)
{
    LoopbackPeer peer;
    peer.sendAndClose("hi\n");
    long double lookup = -5, connectTime = -5;
    ASSERT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", peer.port(), 5.0, &lookup, &connectTime, nullptr), 0);
    EXPECT_GT(sock_.fd, 0);
    EXPECT_GE(lookup, 0);
    EXPECT_GE(connectTime, 0);
    EXPECT_STREQ(sock_.host, "127.0.0.1");
    EXPECT_EQ(sock_.remote.sin_port, htons(uint16_t(peer.port())));
    EXPECT_EQ(sock_.remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sock_.savedError, TCPSOCKET_NO_ERROR);
    EXPECT_NE(fcntl(sock_.fd, F_GETFL) & O_NONBLOCK, 0) << "the socket stays non-blocking";
    const std::string log = logText();
    EXPECT_EQ(log.find("Looking up database entry"), std::string::npos);
    EXPECT_NE(log.find("127.0.0.1: Opening connection to port " + std::to_string(peer.port())),
              std::string::npos);
    char out[16];
    EXPECT_EQ(TCPsocketRead(&sock_, out, sizeof(out)), 3);
    EXPECT_STREQ(out, "hi");
}

TEST_F(SocketOpenTest, DottedAddressesConvertDirectly)
{
    const struct {
        const char *text;
        in_addr_t address;
    } cases[] = {
        {"10.1.2.3", htonl(0x0a010203)},
        {"010.0.0.1", htonl(0x0a000001)},  // leading zeros are decimal
        {"255.255.255.254", htonl(0xfffffffe)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveHost(c.text), c.address) << c.text;
    EXPECT_EQ(logText().find("Looking up database entry"), std::string::npos);
}

TEST_F(SocketOpenTest, RefusedPortFailsWithoutConnectTime)
{
    // A bound socket that does not listen keeps the port taken and refusing.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &length);

    long double lookup = -5, connectTime = -5;
    errno = 0;
    EXPECT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", ntohs(a.sin_port), 5.0, &lookup, &connectTime, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_GE(lookup, 0);
    EXPECT_EQ(connectTime, -1);
    EXPECT_EQ(sock_.fd, 0) << "nothing left open";
    EXPECT_EQ(TCPsocketClose(&sock_), -1);
    close(holder);
}

// A listener whose accept queue is full drops new handshakes, so the connect
// never completes and must give up at the time limit.
TEST_F(SocketOpenTest, ConnectToAPeerThatNeverAnswersTimesOut)
{
    LoopbackPeer peer("127.0.0.1", 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(peer.port()));
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long double connectTime = -5;
    errno = 0;
    const int r = TCPsocketOpen(&sock_, "127.0.0.1", peer.port(), 0.5, nullptr, &connectTime, nullptr);
    const int error = errno;
    for (int fd : fillers)
        close(fd);
    if (r == 0)
        GTEST_SKIP() << "SKIPPED LOUDLY: this system's loopback completed a connect to a full accept queue, "
                        "so a peer that never answers cannot be made here";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(connectTime, -1);
    EXPECT_EQ(sock_.fd, 0);
}

TEST_F(SocketOpenTest, BadArgumentsAreRefused)
{
    for (int port : {0, -1, 65536}) {
        errno = 0;
        EXPECT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", port, 1.0, nullptr, nullptr, nullptr), -1) << port;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(TCPsocketOpen(&sock_, nullptr, 80, 1.0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(sock_.fd, 0);
}

TEST_F(SocketOpenTest, ClosingTwiceLeavesOtherConnectionsAlone)
{
    LoopbackPeer first;
    first.sendAndClose("");
    ASSERT_EQ(TCPsocketOpenPlain(&sock_, "127.0.0.1", first.port(), 5.0, nullptr, nullptr), 0);
    const int oldFd = sock_.fd;
    EXPECT_EQ(TCPsocketClose(&sock_), 0);
    EXPECT_EQ(sock_.fd, 0);

    // The next connection usually gets the same descriptor number.
    LoopbackPeer second;
    second.serve([](int fd) {
        const std::string got = receiveAll(fd, std::chrono::seconds(10));
        sendAll(fd, "echo:" + got);
    });
    TCPsocket other{};
    ASSERT_EQ(TCPsocketOpenPlain(&other, "127.0.0.1", second.port(), 5.0, nullptr, nullptr), 0);
    if (other.fd != oldFd)
        std::cout << "note: descriptor " << oldFd << " was not reused (" << other.fd << ")\n";

    EXPECT_EQ(TCPsocketClose(&sock_), -1);
    EXPECT_EQ(TCPsocketClose(&sock_), -1);
    EXPECT_GE(fcntl(other.fd, F_GETFD), 0) << "the other connection's descriptor is still open";

    ASSERT_EQ(TCPsocketWrite(&other, "ping\n", 5), 0);
    shutdown(other.fd, SHUT_WR);
    char out[32];
    EXPECT_EQ(TCPsocketRead(&other, out, sizeof(out)), 10);
    EXPECT_STREQ(out, "echo:ping");
    EXPECT_EQ(TCPsocketClose(&other), 0);
}

TEST_F(SocketOpenTest, DescriptorZeroIsNeverUsed)
{
    runInChild(
        [] {
            LoopbackPeer peer;
            peer.sendAndClose("");
            close(0);
            TCPsocket s{};
            ASSERT_EQ(TCPsocketOpenPlain(&s, "127.0.0.1", peer.port(), 5.0, nullptr, nullptr), 0);
            EXPECT_GT(s.fd, 0);
            EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 is not held either";
            EXPECT_EQ(TCPsocketClose(&s), 0);
        },
        "");
}

TEST_F(SocketOpenTest, BoundOnlyToAConfiguredLocalAddress)
{
    const struct {
        const char *testAddress;
        const char *ipAddress;
        const char *bound;  // null: not bound
    } cases[] = {
        {nullptr, "", nullptr},
        {"", "", nullptr},
        {"0.0.0.0", "0.0.0.0", nullptr},
        {"", "nobind", nullptr},
        {"127.0.0.3", "", "127.0.0.3"},
        {nullptr, "127.0.0.4", "127.0.0.4"},
        {"127.0.0.3", "127.0.0.4", "127.0.0.3"},
        {"300.1.1.1", "127.0.0.4", "127.0.0.4"},
        {"0.0.0.0", "127.0.0.4", "127.0.0.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.testAddress ? c.testAddress : "(none)") + " / " + c.ipAddress);
        setAddressProperties(0, c.ipAddress);
        LoopbackPeer peer;
        peer.sendAndClose("");
        ASSERT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", peer.port(), 5.0, nullptr, nullptr, c.testAddress), 0);
        if (c.bound == nullptr) {
            const sockaddr_in zero{};
            EXPECT_EQ(memcmp(&sock_.local, &zero, sizeof(zero)), 0) << "the record shows no local address";
            EXPECT_EQ(localAddressOf(sock_.fd), "127.0.0.1") << "the system chose the source";
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sock_.local.sin_addr, text, sizeof(text));
            EXPECT_STREQ(text, c.bound);
            EXPECT_EQ(localAddressOf(sock_.fd), c.bound);
        }
        TCPsocketClose(&sock_);
    }
    EXPECT_NE(logText().find("IP: 300.1.1.1 is an invalid IP address"), std::string::npos);
    EXPECT_NE(logText().find("Using 127.0.0.4 as my IP address"), std::string::npos);
}

TEST_F(SocketOpenTest, AnUnusableLocalAddressFailsTheOpen)
{
    // 192.0.2.0/24 is never assigned to a host: binding to it fails locally,
    // before anything is sent.
    LoopbackPeer peer;
    errno = 0;
    EXPECT_EQ(TCPsocketOpen(&sock_, "127.0.0.1", peer.port(), 2.0, nullptr, nullptr, "192.0.2.1"), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_EQ(sock_.fd, 0);
    EXPECT_NE(logText().find("Failed to bind socket to local address - "), std::string::npos);
}

TEST_F(SocketOpenTest, LocalAddressChecks)
{
    const struct {
        const char *text;
        int result;
        const char *logged;
    } cases[] = {
        {nullptr, -1, nullptr},
        {"", -1, nullptr},
        {"10.0.0.1", 0, nullptr},
        {"010.0.0.1", 0, nullptr},
        {"1.2.3", -1, "IP: 1.2.3 is an invalid IP address"},
        {"256.0.0.1", -1, "IP: 256.0.0.1 is an invalid IP address"},
        {"1.2.3.4.5", -1, "IP: 1.2.3.4.5 is an invalid IP address"},
        {"1..2.3", -1, "IP: 1..2.3 is an invalid IP address"},
        {"0.0.0.0", -1, "Local IP of 0.0.0.0 ignored"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(checkLocalAddress(c.text), c.result) << (c.text ? c.text : "(null)");
        if (c.logged) {
            EXPECT_NE(logText().find(c.logged), std::string::npos) << c.logged;
        }
    }

    EXPECT_EQ(chooseLocalAddress(nullptr, ""), nullptr);
    EXPECT_EQ(chooseLocalAddress("0.0.0.0", "x"), nullptr);
    for (const auto &[test, prop, chosen] : std::vector<std::tuple<const char *, const char *, std::string>>{
             {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {"", "10.0.0.2", "10.0.0.2"}, {"bad", "10.0.0.2", "10.0.0.2"}}) {
        char *address = chooseLocalAddress(test, prop);
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(chosen, address);
        free(address);
    }
    char *configured = (setAddressProperties(0, "10.9.8.7"), localHostAddress());
    ASSERT_NE(configured, nullptr);
    EXPECT_STREQ(configured, "10.9.8.7");
    free(configured);
}

TEST_F(SocketOpenTest, ErrorTexts)
{
    char buffer[128];
    EXPECT_STREQ(TCPsocketErrorText(ECONNREFUSED, buffer, sizeof(buffer)), strerror(ECONNREFUSED));
    EXPECT_STREQ(TCPsocketErrorText(0, buffer, sizeof(buffer)), "Unkown network error");
    EXPECT_STREQ(TCPsocketErrorText(9999, buffer, sizeof(buffer)), "Unkown network error");
}

} // namespace
