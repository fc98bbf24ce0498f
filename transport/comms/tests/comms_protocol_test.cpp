// The protocol over loopback: a real client against a real listener, the
// real client against a scripted server, and scripted clients against the
// real listener.
#include "comms_server_fixture.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace commstest;

namespace {

std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + seed) & 0xFF);
    return s;
}

// ---- real client, real server ---------------------------------------------

TEST(CommsLink, ClientToServerDeliversEveryMessageExactly)
{
    TestServer server(2);
    ASSERT_GT(server.port(), 0);
    socketConfig conf = server.clientConfig(2);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    EXPECT_EQ(std::count(client->other_guys_id, client->other_guys_id + strlen(client->other_guys_id), '/'), 2);

    const std::vector<std::string> messages = {"", "0123456789", bytes(200, 1), bytes(4096, 2), bytes(20000, 3),
                                               bytes(COMMS_MAX_MESSAGE, 4)};
    for (const auto &m : messages)
        ASSERT_EQ(commsSendMsg(client, m.data(), int(m.size())), 0) << m.size();
    EXPECT_EQ(commsSendMsg(client, "x", COMMS_MAX_MESSAGE + 1), EMSGSIZE);
    EXPECT_EQ(commsSendMsg(client, nullptr, 3), EINVAL);

    auto got = server.waitFor(messages.size());
    ASSERT_EQ(got.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(got[i].status, COMMS_OK);
        EXPECT_TRUE(got[i].has_data); // a zero-length message is "" with len 0, never null
        EXPECT_EQ(got[i].data, messages[i]) << i;
    }
    // The link is still usable for the idle probe.
    int error = 0;
    EXPECT_EQ(commsWriteSelect(client, &error), 1);
    commsShutdownSocket(&client);

    // The server sees the close as its own status and ends the thread.
    got = server.waitFor(messages.size() + 1);
    EXPECT_EQ(got.back().status, COMMS_BROKEN);
    EXPECT_FALSE(got.back().has_data);
    EXPECT_TRUE(connectionsDrain(5000));
}

// Frames sent back to back, then a pause far longer than an answer takes,
// then more: the waits on both ends go from streaming to idle and back.
TEST(CommsLink, StreamPauseStreamArrivesInOrder)
{
    TestServer server(2);
    ASSERT_GT(server.port(), 0);
    socketConfig conf = server.clientConfig(2);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    std::vector<std::string> sent;
    for (int burst = 0; burst < 2; ++burst) {
        for (unsigned i = 0; i < 400; ++i) {
            sent.push_back(bytes(i % 7 == 0 ? 3000 : 60 + i % 50, i));
            ASSERT_EQ(commsSendMsg(client, sent.back().data(), int(sent.back().size())), 0) << sent.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    commsShutdownSocket(&client);
    const auto got = server.waitFor(sent.size() + 1);
    ASSERT_EQ(got.size(), sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(got[i].data, sent[i]) << i;
    EXPECT_EQ(got.back().status, COMMS_BROKEN);
    EXPECT_TRUE(connectionsDrain(5000));
}

// A tiny relay between client and server that flips one byte of the first
// frame it forwards, so a real client meets a real server over a bad line.
class FlippingRelay {
public:
    FlippingRelay(int server_port, size_t flip_at) : flip_at_(flip_at)
    {
        listen_fd_ = rawListen(&port_);
        thread_ = std::thread([this, server_port] { run(server_port); });
    }
    ~FlippingRelay()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }

private:
    void run(int server_port)
    {
        pollfd lp{listen_fd_, POLLIN, 0};
        if (poll(&lp, 1, 10000) <= 0)
            return;
        int a = accept(listen_fd_, nullptr, nullptr);
        int b = rawConnect(server_port);
        size_t seen = 0; // client-to-server bytes after the client's id
        bool id_done = false;
        while (!stop_ && a >= 0 && b >= 0) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            char buf[65536];
            if (p[0].revents) {
                ssize_t n = recv(a, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (!id_done) {
                        id_done = buf[i] == '\0';
                        continue;
                    }
                    if (seen++ == flip_at_)
                        buf[i] ^= 0x01;
                }
                sendRaw(b, std::string(buf, size_t(n)));
            }
            if (p[1].revents) {
                ssize_t n = recv(b, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                sendRaw(a, std::string(buf, size_t(n)));
            }
        }
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    int listen_fd_ = -1;
    int port_ = 0;
    size_t flip_at_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CommsLink, FlippedByteIsRefusedAndTheSenderTimesOut)
{
    TestServer server(2);
    FlippingRelay relay(server.port(), COMMS_FRAME_HEADER_SIZE + 3); // a data byte of frame 1
    socketConfig conf{loopback(), uint16_t(relay.port()), 1, 1, 8, 1, 0};
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);

    const std::string m = "0123456789";
    EXPECT_EQ(commsSendMsg(client, m.data(), int(m.size())), COMMS_TIMED_OUT); // no ack within 1 s
    auto got = server.waitFor(1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].status, COMMS_BAD_CHECKSUM);
    EXPECT_FALSE(got[0].has_data);
    // The timed-out connection was dropped: a late ack can never be matched.
    EXPECT_EQ(commsSendMsg(client, m.data(), int(m.size())), COMMS_BROKEN);
    commsShutdownSocket(&client);
}

// ---- real client, scripted server ------------------------------------------

class ScriptedServer : public ::testing::Test {
protected:
    void SetUp() override { listen_fd_ = rawListen(&port_); }
    void TearDown() override
    {
        if (peer_ >= 0)
            close(peer_);
        close(listen_fd_);
    }
    // Connects a real client (in the background) and plays the server's part
    // of the id exchange with `id` (sent as is).
    int connect(const std::string &id, int timeout, bSocket **client)
    {
        socketConfig conf{loopback(), uint16_t(port_), 1, timeout, 8, 1, 0};
        int rc = -100;
        std::thread t([&] { rc = commsOpenClientSocket(&conf, client); });
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            peer_ = accept(listen_fd_, nullptr, nullptr);
            client_id_ = readId(peer_, 5000);
            if (!id.empty())
                sendRaw(peer_, id);
        }
        t.join();
        return rc;
    }
    int listen_fd_ = -1;
    int port_ = 0;
    int peer_ = -1;
    std::string client_id_;
};

TEST_F(ScriptedServer, FrameAndAckBytesOnTheWire)
{
    bSocket *client = nullptr;
    ASSERT_EQ(connect(std::string("Lumo/bridge/42") + '\0', 2, &client), 0);
    EXPECT_EQ(client_id_.back(), '\0');
    EXPECT_EQ(std::count(client_id_.begin(), client_id_.end(), '/'), 2);
    EXPECT_STREQ(client->other_guys_id, "Lumo/bridge/42");

    const std::string data = "0123456789";
    int rc = -100;
    std::thread t([&] { rc = commsSendMsg(client, data.data(), int(data.size())); });
    std::string wire = readRaw(peer_, 64, 5000);
    ASSERT_EQ(wire.size(), 64u); // 54-byte header and 10 data bytes
    EXPECT_EQ(wire.substr(0, 21), std::string("BESTART:000000000010") + '\0');
    EXPECT_EQ(wire[53], '\0');
    EXPECT_EQ(wire.substr(54), data);
    EXPECT_EQ(wire, frameBytes(data));
    const std::string ack = ackBytes(data);
    ASSERT_EQ(ack.size(), 33u);
    EXPECT_EQ(ack.back(), '\0');
    sendRaw(peer_, ack);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(readRaw(peer_, 1, 100).empty()); // nothing after the frame
    commsShutdownSocket(&client);
}

TEST_F(ScriptedServer, WrongOrMissingAckDropsTheConnection)
{
    const struct {
        const char *name;
        bool send_ack;
        bool corrupt;
        size_t length;
        int expected;
    } cases[] = {
        {"wrong ack", true, true, 33, COMMS_BAD_CHECKSUM},
        {"no ack (1 s timeout)", false, false, 0, COMMS_TIMED_OUT},
        {"short ack then silence", true, false, 20, COMMS_TIMED_OUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bSocket *client = nullptr;
        ASSERT_EQ(connect(std::string("Lumo/bridge/42") + '\0', 1, &client), 0);
        const std::string data = "event";
        int rc = -100;
        std::thread t([&] { rc = commsSendMsg(client, data.data(), int(data.size())); });
        EXPECT_EQ(readRaw(peer_, 54 + data.size(), 5000).size(), 54 + data.size());
        if (c.send_ack) {
            std::string ack = ackBytes(data);
            if (c.corrupt)
                ack[5] = ack[5] == 'a' ? 'b' : 'a';
            sendRaw(peer_, ack.substr(0, c.length));
        }
        t.join();
        EXPECT_EQ(rc, c.expected);
        // Dropped: later acks cannot be matched against later frames.
        EXPECT_TRUE(closedWithin(peer_, 2000));
        EXPECT_EQ(commsSendMsg(client, data.data(), int(data.size())), COMMS_BROKEN);
        int error = 0;
        EXPECT_EQ(commsWriteSelect(client, &error), COMMS_BROKEN);
        commsShutdownSocket(&client);
        close(peer_);
        peer_ = -1;
    }
}

TEST_F(ScriptedServer, ServerClosingDuringAckWaitIsBroken)
{
    bSocket *client = nullptr;
    ASSERT_EQ(connect(std::string("Lumo/bridge/42") + '\0', 2, &client), 0);
    int rc = -100;
    std::thread t([&] { rc = commsSendMsg(client, "abc", 3); });
    readRaw(peer_, 57, 5000);
    sendRaw(peer_, "0123456789");
    close(peer_);
    peer_ = -1;
    t.join();
    EXPECT_EQ(rc, COMMS_BROKEN);
    commsShutdownSocket(&client);
}

TEST_F(ScriptedServer, IdleProbeSeesTheServerGo)
{
    bSocket *client = nullptr;
    ASSERT_EQ(connect(std::string("Lumo/bridge/42") + '\0', 1, &client), 0);
    int error = 0;
    EXPECT_EQ(commsWriteSelect(client, &error), 1); // idle and healthy
    EXPECT_EQ(commsReadSelect(client, &error), COMMS_TIMED_OUT); // nothing to read within 1 s
    error = EPIPE;
    EXPECT_EQ(commsWriteSelect(client, &error), COMMS_BROKEN); // the caller's own error counts
    EXPECT_EQ(commsGetTransmitStream(client), 0);
    EXPECT_EQ(commsGetTransmitStream(client), -1); // one exists already

    close(peer_);
    peer_ = -1;
    error = 0;
    EXPECT_EQ(commsWriteSelect(client, &error), COMMS_BROKEN);
    EXPECT_EQ(commsReadSelect(client, &error), COMMS_BROKEN);
    commsShutdownSocket(&client); // closes the stream too
}

TEST_F(ScriptedServer, BadServerIdIsRefused)
{
    LogCapture log;
    const std::string ids[] = {
        std::string("no-slashes") + '\0',
        std::string("a/b/c/d") + '\0',
        std::string(1, '\0'),   // empty
        std::string(64, 'x'),   // no NUL within 64 bytes
    };
    for (const auto &id : ids) {
        bSocket *client = nullptr;
        EXPECT_EQ(connect(id, 2, &client), 5) << id;
        commsShutdownSocket(&client);
        close(peer_);
        peer_ = -1;
    }
    EXPECT_NE(log.Text().find("ret=-6.  Closing Connection."), std::string::npos);
}

TEST_F(ScriptedServer, SilentServerGivesUpAfterFourEmptyWaits)
{
    LogCapture log;
    bSocket *client = nullptr;
    EXPECT_EQ(connect("", 2, &client), 5);
    EXPECT_NE(log.Text().find("ret=-2.  Closing Connection."), std::string::npos);
    commsShutdownSocket(&client);
}

// ---- scripted client, real server -------------------------------------------

TEST(CommsReceive, GarbageBeforeTheFrameIsSkipped)
{
    TestServer server(2);
    int fd = rawPeer(server.port());
    ASSERT_GE(fd, 0);
    const std::string data = "payload after garbage";
    // Noise, including pieces of the marker (but never the whole marker: a
    // marker with a bad length drops the connection), ahead of a good frame.
    sendRaw(fd, "junk BESTAR BESTARTx BBESTART" + std::string(3000, 'z') + "BES");
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // read apart from the frame
    sendRaw(fd, frameBytes(data));
    EXPECT_EQ(readRaw(fd, 33, 5000), ackBytes(data));
    auto got = server.waitFor(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, COMMS_OK);
    EXPECT_EQ(got.back().data, data);
    close(fd);
}

// CPU time this process has used (all its threads), in seconds.
double processCpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// A peer in a child process that completes the id exchange and then sends
// nothing but garbage, as fast as the connection takes it, up to `limit`
// bytes. Exits 0 when the server cut it off, 1 when it could send it all.
pid_t garbagePeer(int port, size_t limit)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    alarm(120);
    const int fd = rawPeer(port, "Lumo/garbage/1");
    if (fd < 0)
        _exit(2);
    char junk[65536];
    memset(junk, 'z', sizeof(junk));
    for (size_t sent = 0; sent < limit;) {
        const ssize_t n = send(fd, junk, sizeof(junk), MSG_NOSIGNAL);
        if (n <= 0)
            _exit(0);
        sent += size_t(n);
    }
    _exit(1);
}

// Garbage is the peer's cost, not the receiver's: a connection whose bytes
// cannot begin a frame is closed with one Warning after a few reads, instead
// of being read 54 bytes at a time for as long as the peer sends. The cost is
// this process's own CPU time (the peer runs in a child).
TEST(CommsReceive, ConnectionSendingOnlyGarbageIsClosedAtOnceAndCostsNoProcessor)
{
    LogCapture log;
    TestServer server(2);
    const double before = processCpuSeconds();
    const pid_t peer = garbagePeer(server.port(), size_t(256) << 20);
    ASSERT_GT(peer, 0);
    const int status = testsupport::WaitChildBounded(peer, std::chrono::seconds(120));
    const double spent = processCpuSeconds() - before;
    EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << "the peer sent 256 MB of garbage without being cut off";
    EXPECT_LT(spent, 1.0) << "CPU seconds spent on the garbage";
    auto got = server.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, COMMS_BAD_FRAME);
    EXPECT_EQ(got[0].end, COMMS_END_LOGGED);
    EXPECT_TRUE(connectionsDrain(5000));
    const std::string text = log.Text();
    EXPECT_EQ(testsupport::CountOf(text, "Warning: Connection from 127.0.0.1:"), 1u) << text;
    EXPECT_NE(text.find("bytes that cannot begin a frame - closing the connection"), std::string::npos) << text;
}

// The caller's log tells a monitor that closed its connection in order
// from one that broke off.
TEST(CommsReceive, HowTheConnectionEndedIsTold)
{
    const struct {
        const char *name;
        std::string sent; // after one whole frame
        bool reset;       // close with a reset instead of in order
        int end;
    } cases[] = {
        {"closed in order between frames", "", false, COMMS_END_PEER_CLOSED},
        {"reset", "", true, COMMS_END_UNKNOWN},
        {"closed inside a frame", frameBytes("half").substr(0, 40), false, COMMS_END_UNKNOWN},
        {"closed after garbage", "noise", false, COMMS_END_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(2);
        int fd = rawPeer(server.port());
        ASSERT_GE(fd, 0);
        sendRaw(fd, frameBytes("whole"));
        EXPECT_EQ(readRaw(fd, 33, 5000), ackBytes("whole"));
        sendRaw(fd, c.sent);
        if (c.reset) {
            const linger now{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        }
        close(fd);
        auto got = server.waitFor(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].status, COMMS_OK);
        EXPECT_EQ(got[1].status, COMMS_BROKEN);
        EXPECT_EQ(got[1].end, c.end);
        EXPECT_TRUE(connectionsDrain(5000));
    }
}

TEST(CommsReceive, FlippedByteGetsNoAckAndTheConnectionStaysUsable)
{
    TestServer server(2);
    int fd = rawPeer(server.port());
    ASSERT_GE(fd, 0);
    std::string bad = frameBytes("0123456789");
    bad[60] ^= 0x20;
    sendRaw(fd, bad);
    auto got = server.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, COMMS_BAD_CHECKSUM);
    EXPECT_TRUE(readRaw(fd, 1, 300).empty()); // nothing is sent back

    sendRaw(fd, frameBytes("0123456789"));
    EXPECT_EQ(readRaw(fd, 33, 5000), ackBytes("0123456789"));
    got = server.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, COMMS_OK);
    close(fd);
}

TEST(CommsReceive, MalformedLengthDropsTheConnection)
{
    const std::string headers[] = {
        std::string("BESTART:999999999999") + '\0' + std::string(32, 'a') + '\0', // absurd
        std::string("BESTART:000000524289") + '\0' + std::string(32, 'a') + '\0', // one above the limit
        std::string("BESTART:0000000001x0") + '\0' + std::string(32, 'a') + '\0', // not digits
        std::string("BESTART: 00000000010") + '\0' + std::string(32, 'a') + '\0',
        std::string("BESTART:000000000010") + 'X' + std::string(32, 'a') + '\0', // NUL missing
    };
    for (const auto &h : headers) {
        TestServer server(2);
        int fd = rawPeer(server.port());
        ASSERT_GE(fd, 0);
        sendRaw(fd, h + "0123456789");
        auto got = server.waitFor(1);
        ASSERT_EQ(got.size(), 1u) << h;
        EXPECT_EQ(got[0].status, COMMS_BAD_FRAME);
        EXPECT_FALSE(got[0].has_data);
        EXPECT_TRUE(closedWithin(fd, 3000));
        close(fd);
    }
}

TEST(CommsReceive, PeerClosingMidFrameIsBrokenNotAMessage)
{
    const struct {
        const char *name;
        size_t keep;
    } cases[] = {{"inside the data", 54 + 10}, {"inside the header", 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(2);
        int fd = rawPeer(server.port());
        ASSERT_GE(fd, 0);
        sendRaw(fd, frameBytes(std::string(100, 'd')).substr(0, c.keep));
        close(fd);
        auto got = server.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, COMMS_BROKEN);
        EXPECT_FALSE(got[0].has_data);
        EXPECT_TRUE(connectionsDrain(5000));
    }
}

TEST(CommsReceive, NothingArrivingIsATimeoutNotAnEmptyMessage)
{
    TestServer server(1);
    int fd = rawPeer(server.port());
    ASSERT_GE(fd, 0);
    auto got = server.waitFor(1, 5000); // one timeout of about 1 s
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].status, COMMS_TIMED_OUT);
    EXPECT_FALSE(got[0].has_data);
    sendRaw(fd, frameBytes("late"));
    EXPECT_EQ(readRaw(fd, 33, 5000), ackBytes("late"));
    got = server.got();
    for (const auto &r : got)
        EXPECT_EQ(r.status == COMMS_OK, r.has_data);
    EXPECT_EQ(got.back().status, COMMS_OK);
    EXPECT_EQ(got.back().data, "late");
    close(fd);
}

TEST(CommsReceive, AckComesOnlyAfterTheReceiverStoredTheMessage)
{
    TestServer server(2);
    server.holdAcks();
    int fd = rawPeer(server.port());
    ASSERT_GE(fd, 0);
    sendRaw(fd, frameBytes("keep me"));
    auto got = server.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "keep me");     // received and stored ...
    EXPECT_TRUE(readRaw(fd, 1, 300).empty()); // ... but not acknowledged yet
    server.release();
    EXPECT_EQ(readRaw(fd, 33, 5000), ackBytes("keep me"));
    close(fd);
}

} // namespace
