// Socket reads and writes that report failures as the element "message",
// over a real loopback TCP connection: the test holds the server's end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ElementList.h"
#include "ForwardTestSupport.h"
#include "LumoZep.h"
#include "SocketElements.h"

namespace {

// The core library with the socket library's properties, in a private
// install directory; the log goes to a file there.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_FALSE(home_.Path().empty());
        setenv("TARNHOME", home_.Path().c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("socketelements", "socket element tests"), LumoZepOK);
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("AddRoute", LumoZepTYPE_INT), LumoZepOK);
        log_ = fopen(home_.File("test.log").c_str(), "w");
        ASSERT_NE(log_, nullptr);
        LumoZepMsgSetStream(log_);
    }
    void TearDown() override
    {
        LumoZepMsgSetStream(stderr);
        if (log_ != nullptr)
            fclose(log_);
    }

private:
    lumo::test::TempHome home_;
    FILE *log_ = nullptr;
};
const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// A connected pair: `client` is a TCPsocket opened with TCPsocketOpen,
// `server` the accepted descriptor.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        ASSERT_EQ(TCPsocketOpen(&client_, "127.0.0.1", ntohs(address.sin_port), 0.3, nullptr, nullptr, nullptr), 0);
        server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server_, 0);
    }
    void TearDown() override
    {
        if (client_.fd > 0)
            TCPsocketClose(&client_);
        if (server_ >= 0)
            close(server_);
        close(listener_);
        list_pairs_free(elements_);
    }
    void Send(const std::string &bytes) { ASSERT_EQ(write(server_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void CloseServer()
    {
        close(server_);
        server_ = -1;
    }
    std::string Message() const
    {
        const char *value = list_pairs_value(elements_, "message");
        return value != nullptr ? value : "<absent>";
    }

    int listener_ = -1;
    int server_ = -1;
    TCPsocket client_{};
    List elements_ = ListCreate();
};

TEST_F(SocketPair, ReadLineLeavesNoMessage)
{
    Send("220 ready\r\n");
    char line[64];
    EXPECT_EQ(socketReadElement(&client_, line, sizeof line, &elements_), 11);
    EXPECT_STREQ(line, "220 ready");
    EXPECT_EQ(Message(), "<absent>");
}

TEST_F(SocketPair, ReadFailuresSetTheMessage)
{
    char line[64];
    // Nothing arrives within the socket's limit.
    EXPECT_EQ(socketReadElement(&client_, line, sizeof line, &elements_), -2);
    EXPECT_EQ(Message(), "Timed out waiting to read");
    // The peer closes: the earlier message is replaced, not added to.
    CloseServer();
    EXPECT_EQ(socketReadElement(&client_, line, sizeof line, &elements_), 0);
    EXPECT_EQ(Message(), "Connection closed unexpectedly");
    EXPECT_EQ(ListNumItems(elements_), 1u);
    // Without a list the read is only a read.
    EXPECT_EQ(socketReadElement(&client_, line, sizeof line, nullptr), 0);
}

TEST_F(SocketPair, WriteReachesThePeerWithoutMessage)
{
    ASSERT_EQ(list_pairs_add(&elements_, "message", "earlier", 1), 0);
    EXPECT_EQ(socketWriteElement(&client_, "QUIT\r\n", 6, &elements_), 0);
    char got[16] = {};
    ASSERT_EQ(read(server_, got, sizeof got - 1), 6);
    EXPECT_STREQ(got, "QUIT\r\n");
    EXPECT_EQ(Message(), "earlier") << "a successful write leaves the message alone";
}

TEST_F(SocketPair, WriteFailuresSetTheMessage)
{
    // A peer that reads nothing: the buffers fill and the write times out.
    const std::vector<char> big(16 << 20, 'x');
    EXPECT_EQ(socketWriteElement(&client_, big.data(), int(big.size()), &elements_), -2);
    EXPECT_EQ(Message(), "Timedout waiting to write");

    // A peer that has gone (reset by unread data): the write fails.
    CloseServer();
    int result = 0;
    for (int i = 0; i < 50 && result == 0; ++i)
        result = socketWriteElement(&client_, "x\r\n", 3, &elements_);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Message(), "Connection closed unexpectedly");
}

} // namespace
