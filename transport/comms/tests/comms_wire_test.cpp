// Addresses, buffer sizes, checksum and instance ids: the pieces whose exact
// values both ends of a link must agree on.
#include "comms_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace commstest;

namespace {

TEST(CommsAddress, ValidateIPAddrReasons)
{
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"10.0.0.1", 0},     {"255.255.255.255", 0}, {"010.0.0.1", 0}, {"256.0.0.1", 1},
        {"10.0.0.256", 4},   {"10.999.0.1", 4},      {"10.0.1", 2},    {"1.2.3.4.5", 2},
        {".1.2.3", 2},       {"10..0.1", 5},         {"10.0.0.", 5},   {"host.example", 7},
        {"10.0.0.1 ", 7},    {"-1.0.0.1", 7},        {"1000.0.0.1", 3}, {"1.2.3.0001", 3},
        {"", 8},             {nullptr, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commsValidateIPAddr(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(CommsAddress, DottedQuadPartsAreDecimal)
{
    uint32_t a = 0;
    ASSERT_EQ(commsParseDottedQuad("010.0.0.1", &a), 1);
    EXPECT_EQ(ntohl(a), 0x0A000001u); // 10.0.0.1, not 8.0.0.1
    ASSERT_EQ(commsParseDottedQuad("192.168.001.010", &a), 1);
    EXPECT_EQ(ntohl(a), 0xC0A8010Au);
    a = 77;
    EXPECT_EQ(commsParseDottedQuad("10..0.1", &a), 0);
    EXPECT_EQ(a, 77u);
}

TEST(CommsAddress, GetIPAddrNeverReturnsAnUnusableAddress)
{
    EXPECT_EQ(commsGetIPAddr("127.0.0.1"), loopback());
    EXPECT_EQ(ntohl(commsGetIPAddr("010.001.002.003")), 0x0A010203u);
    EXPECT_EQ(commsGetIPAddr("localhost"), loopback());
    // Failure is 0, and 0 / all ones are never handed out as addresses.
    for (const char *bad : {"0.0.0.0", "255.255.255.255", "256.1.1.1", "10..0.1", ""})
        EXPECT_EQ(commsGetIPAddr(bad), 0u) << bad;
    EXPECT_EQ(commsGetIPAddr(nullptr), 0u);
}

TEST(CommsSocket, BufferSizeFromKilobytes)
{
    const struct {
        int kb, bytes;
    } cases[] = {{2, 4096}, {3, 4096}, {4, 4096}, {8, 8192}, {256, 262144}, {0, 4096}};
    for (const auto &c : cases)
        EXPECT_EQ(commsSocketBufferBytes(c.kb), c.bytes) << c.kb;

    // And the listening socket really gets them (Linux reports twice the value).
    for (const auto &c : {cases[0], cases[3]}) {
        socketConfig conf{loopback(), 0, 4, 1, c.kb, 1, 0};
        bSocket *s = nullptr;
        ASSERT_EQ(commsOpenServerSock(&conf, &s), 0);
        int value = 0;
        socklen_t size = sizeof(value);
        getsockopt(s->sock_id, SOL_SOCKET, SO_RCVBUF, &value, &size);
        EXPECT_EQ(value, 2 * c.bytes) << c.kb;
        getsockopt(s->sock_id, SOL_SOCKET, SO_SNDBUF, &value, &size);
        EXPECT_EQ(value, 2 * c.bytes) << c.kb;
        commsShutdownSocket(&s);
    }
}

TEST(CommsChecksum, CrcAndFourWords)
{
    EXPECT_EQ(commsCrc32("123456789", 9), 0xCBF43926u); // the published check value
    EXPECT_EQ(commsCrc32(nullptr, 0), 0u);

    const std::string data = "0123456789";
    const uint32_t c = commsCrc32(data.data(), data.size());
    char expected[33];
    snprintf(expected, sizeof(expected), "%08x%08x%08x%08x", (c & COMMS_CHECKSUM_MASK1) ^ COMMS_CHECKSUM_XOR1,
             c ^ COMMS_CHECKSUM_XOR2, (c & COMMS_CHECKSUM_MASK3) ^ COMMS_CHECKSUM_XOR3, c ^ COMMS_CHECKSUM_XOR4);
    char *sum = commsGetChecksum(data.data(), data.size());
    ASSERT_NE(sum, nullptr);
    EXPECT_STREQ(sum, expected);
    free(sum);

    // No bytes: CRC 0, still 32 lowercase hex digits.
    sum = commsGetChecksum(nullptr, 0);
    EXPECT_EQ(strlen(sum), 32u);
    EXPECT_TRUE(std::all_of(sum, sum + 32, [](char ch) { return isxdigit(ch) && !isupper(ch); }));
    free(sum);
}

TEST(CommsInstanceId, LongNamesKeepBothSlashesAndThePid)
{
    const std::string pid = std::to_string(getpid());
    const struct {
        std::string name;
        std::string expected_name;
    } cases[] = {
        {"monitor", "monitor"},
        {"a/b/c", "a_b_c"}, // a "/" inside the name would make the peer refuse the id
        {std::string(100, 'n'), std::string(63 - 5 - 1 - pid.size(), 'n')},
    };
    for (const auto &c : cases) {
        commsInitInstanceId("Lumo", c.name.c_str());
        const std::string id = commsGetInstanceId();
        EXPECT_LE(id.size(), 63u);
        EXPECT_EQ(id, "Lumo/" + c.expected_name + "/" + pid);
        EXPECT_EQ(std::count(id.begin(), id.end(), '/'), 2);
    }
    // Without a property table the Name cannot be read.
    commsDestroySockets();
    EXPECT_EQ(std::string(commsGetInstanceId()), "Lumo/UNKNOWN/" + pid);
}

TEST(CommsClient, RefusesUnusableAddressesWithoutConnecting)
{
    for (uint32_t address : {0u, 0xFFFFFFFFu}) {
        socketConfig conf{address, 9510, 1, 1, 8, 1, 0};
        bSocket *s = nullptr;
        EXPECT_EQ(commsOpenClientSocket(&conf, &s), EDESTADDRREQ);
        ASSERT_NE(s, nullptr); // always allocated, the caller shuts it down
        EXPECT_EQ(s->sock_id, -1);
        EXPECT_EQ(commsShutdownSocket(&s), 0);
        EXPECT_EQ(s, nullptr);
    }
    // Nothing listens on a just-closed port: the connect error comes back.
    int port = 0;
    int fd = rawListen(&port);
    close(fd);
    socketConfig conf{loopback(), uint16_t(port), 1, 1, 8, 1, 0};
    bSocket *s = nullptr;
    EXPECT_EQ(commsOpenClientSocket(&conf, &s), ECONNREFUSED);
    commsShutdownSocket(&s);
    EXPECT_EQ(commsShutdownSocket(&s), -1); // empty handle
}

TEST(CommsServer, ListensOnTheConfiguredAddressOnly)
{
    uint32_t second = 0;
    commsParseDottedQuad("127.0.0.2", &second);
    socketConfig conf{second, 0, 4, 1, 8, 1, 0};
    bSocket *s = nullptr;
    ASSERT_EQ(commsOpenServerSock(&conf, &s), 0);
    EXPECT_EQ(s->sAddress.sin_addr.s_addr, second);
    const int port = commsGetSocketPort(s);
    ASSERT_GT(port, 0);
    // Not reachable on another address of the machine.
    EXPECT_EQ(rawConnect(port), -1);
    commsShutdownSocket(&s);

    // No address means no listener, never "every interface".
    for (uint32_t bad : {0u, 0xFFFFFFFFu}) {
        socketConfig none{bad, 0, 4, 1, 8, 1, 0};
        EXPECT_EQ(commsOpenServerSock(&none, &s), EADDRNOTAVAIL);
        commsShutdownSocket(&s);
    }
}

TEST(CommsRecv, FreeAcceptsEmptyHandles)
{
    cData *m = nullptr;
    commsRecvFree(&m);
    commsRecvFree(nullptr);
    EXPECT_EQ(commsAckMsg(nullptr, nullptr), EINVAL);
    EXPECT_STREQ(Lumocomms_getversion(), "1.1");
}

} // namespace
