// The listener: connection limit, id exchange on the connection's own thread,
// bad ids, and stopping.
#include "comms_server_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <memory>

using namespace commstest;

namespace {

bool WaitForCount(int n, int ms)
{
    for (int i = 0; i < ms / 20 && commsGetNumConnections() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return commsGetNumConnections() == n;
}

TEST(CommsListener, FullListenerMakesRoomBySilentThenIdlestConnectionAndServesTheNewOne)
{
    LogCapture log;
    TestServer server(10, 2);
    socketConfig conf = server.clientConfig(5);

    // Slot 1: a monitor that has delivered a frame. Slot 2: a peer that sent
    // its id and then nothing, connected later (so less idle by the clock).
    bSocket *working = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &working), 0);
    ASSERT_EQ(commsSendMsg(working, "first", 5), 0);
    int silent = rawPeer(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(WaitForCount(2, 5000));

    // A third connection is not turned away: the silent peer makes room,
    // not the monitor that works.
    bSocket *newcomer = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &newcomer), 0);
    EXPECT_TRUE(closedWithin(silent, 5000));
    EXPECT_TRUE(log.WaitFor("Max connections already active - closing the connection from 127.0.0.1:", std::chrono::milliseconds(5000)));
    EXPECT_NE(log.Text().find("no frame in "), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("dropping connection"), std::string::npos);
    EXPECT_EQ(commsSendMsg(newcomer, "second", 6), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // distinct last-frame times
    EXPECT_EQ(commsSendMsg(working, "third", 5), 0);

    // Both slots now hold connections that delivered; the one idle longest
    // (newcomer: its last frame is older than working's) makes room.
    bSocket *fourth = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &fourth), 0);
    EXPECT_EQ(commsSendMsg(fourth, "fourth", 6), 0);
    EXPECT_TRUE(log.WaitFor("idle for ", std::chrono::milliseconds(5000))) << log.Text();
    EXPECT_NE(commsSendMsg(newcomer, "lost?", 5), 0); // closed: its sender keeps the item
    EXPECT_EQ(commsSendMsg(working, "fifth", 5), 0);

    std::vector<std::string> data;
    for (const Received &r : server.waitFor(5))
        if (r.status == COMMS_OK)
            data.push_back(r.data);
    EXPECT_EQ(data, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
    close(silent);
    for (bSocket **s : {&working, &newcomer, &fourth})
        commsShutdownSocket(s);
    EXPECT_TRUE(connectionsDrain(5000));
}

int localPort(int fd)
{
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size);
    return ntohs(own.sin_port);
}

// A connection that has sent bytes that cannot begin a frame goes before a
// silent one, even one that has waited longer.
TEST(CommsListener, GarbageSenderIsTheFirstToMakeRoom)
{
    LogCapture log;
    TestServer server(10, 2);
    int silent = rawPeer(server.port());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(WaitForCount(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // distinct accept times
    int garbler = rawPeer(server.port());
    ASSERT_GE(garbler, 0);
    sendRaw(garbler, "GET / HTTP/1.0\r\n\r\n"); // below the garbage limit: still open
    ASSERT_TRUE(WaitForCount(2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the receive see the bytes

    socketConfig conf = server.clientConfig(5);
    bSocket *monitor = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &monitor), 0);
    EXPECT_TRUE(closedWithin(garbler, 5000));
    EXPECT_TRUE(log.WaitFor("to make room", std::chrono::milliseconds(5000)));
    EXPECT_NE(log.Text().find("closing the connection from 127.0.0.1:" + std::to_string(localPort(garbler)) +
                              " (garbage, no frame in "),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(commsSendMsg(monitor, "served", 6), 0);
    close(silent);
    close(garbler);
    commsShutdownSocket(&monitor);
    EXPECT_TRUE(connectionsDrain(5000));
}

// A peer that sends frames and never reads the acknowledgements, until the
// receiver's acknowledgement can no longer be written (its send buffer and
// the peer's receive buffer are full) and the receiver stops reading.
int nonReadingPeer(int port)
{
    int fd = rawPeer(port);
    if (fd < 0)
        return -1;
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string frames;
    for (int i = 0; i < 1000; ++i)
        frames += frameBytes("never read " + std::to_string(i));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int round = 0; round < 2000; ++round) {
        for (size_t sent = 0; sent < frames.size();) {
            const ssize_t n = send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                return fd; // the receiver has stopped reading
        }
    }
    return fd;
}

TEST(CommsListener, FrameTrickledBelowThePauseLimitIsCutOffByTheFrameLimit)
{
    LogCapture log;
    TestServer server(2, 8, 3); // pauses up to 2 s, a whole frame within 3 s
    int fd = rawPeer(server.port());
    ASSERT_GE(fd, 0);
    // One byte every 0.5 s: never a pause long enough for the 2 s limit,
    // which alone would let this frame hold the connection for ever.
    const std::string frame = frameBytes("trickled");
    bool closed = false;
    for (size_t i = 0; i < frame.size() && !closed; ++i) {
        if (send(fd, frame.data() + i, 1, MSG_NOSIGNAL) != 1)
            break;
        closed = closedWithin(fd, 500);
    }
    EXPECT_TRUE(closed || closedWithin(fd, 5000));
    EXPECT_TRUE(log.WaitFor("Frame from 127.0.0.1:", std::chrono::milliseconds(2000)));
    EXPECT_NE(log.Text().find("did not arrive whole in time - closing the connection"), std::string::npos);
    close(fd);
    for (const Received &r : server.got())
        EXPECT_NE(r.status, COMMS_OK);

    // A frame that keeps coming steadily is unaffected.
    socketConfig conf = server.clientConfig(5);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    EXPECT_EQ(commsSendMsg(client, "whole", 5), 0);
    commsShutdownSocket(&client);
    EXPECT_TRUE(connectionsDrain(5000));
}

TEST(CommsListener, StopEndsEveryConnectionWhateverItsPeerDoes)
{
    // Waits long enough that, without being told, these connections would
    // hold the listener far beyond the bounded wait below.
    std::unique_ptr<TestServer> server(new TestServer(60, 8, 600));
    // Blocked in sending an acknowledgement for the whole wait below.
    std::vector<int> deaf;
    for (int i = 0; i < 2; ++i)
        deaf.push_back(nonReadingPeer(server->port()));
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(rawPeer(server->port())); // id, then nothing
    int trickler = rawPeer(server->port());
    ASSERT_GE(trickler, 0);
    sendRaw(trickler, frameBytes("never finished").substr(0, 30));
    int half = rawConnect(server->port()); // not even an id
    ASSERT_TRUE(WaitForCount(8, 5000));

    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    stopped.wait();
    EXPECT_EQ(commsGetNumConnections(), 0);
    for (int fd : peers) {
        EXPECT_TRUE(closedWithin(fd, 2000));
        close(fd);
    }
    close(trickler);
    close(half);
    for (int fd : deaf)
        close(fd);
}

TEST(CommsListener, SilentPeerDoesNotHoldUpOtherConnections)
{
    LogCapture log;
    TestServer server(2);
    int silent = rawConnect(server.port()); // connects and never sends its id
    ASSERT_GE(silent, 0);
    // Let the listener accept it first, as it would in the field.
    ASSERT_TRUE(log.WaitFor("Spawning connection thread", std::chrono::milliseconds(5000)));

    socketConfig conf = server.clientConfig(2);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    EXPECT_EQ(commsSendMsg(client, "served meanwhile", 16), 0);
    // The silent peer's exchange (four empty waits of about 1 s) is still
    // running: the other connection was served while it waited.
    EXPECT_EQ(log.Text().find("ret=-2."), std::string::npos);
    EXPECT_FALSE(readId(silent, 5000).empty()); // the server's id came meanwhile

    // Then it gives up on the silent peer.
    EXPECT_TRUE(closedWithin(silent, 10000));
    EXPECT_TRUE(log.WaitFor("Failed to exchange Instance Id with 127.0.0.1:", std::chrono::milliseconds(2000)));
    EXPECT_NE(log.Text().find("ret=-2.\t Closing Connection."), std::string::npos);
    close(silent);
    commsShutdownSocket(&client);
    EXPECT_TRUE(connectionsDrain(5000));
}

TEST(CommsListener, BadClientIdClosesThatConnectionOnly)
{
    LogCapture log;
    TestServer server(2);
    int fd = rawConnect(server.port());
    ASSERT_GE(fd, 0);
    sendRaw(fd, std::string("Lumo/no-pid") + '\0');
    EXPECT_TRUE(closedWithin(fd, 5000));
    EXPECT_TRUE(log.WaitFor("ret=-6.\t Closing Connection.", std::chrono::milliseconds(2000)));
    close(fd);
    EXPECT_TRUE(connectionsDrain(5000));
    EXPECT_TRUE(server.got().empty()); // the connection function never ran

    socketConfig conf = server.clientConfig(2);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    EXPECT_EQ(commsSendMsg(client, "ok", 2), 0);
    commsShutdownSocket(&client);
}

TEST(CommsListener, StopFlagEndsTheListenerAfterItsConnections)
{
    std::unique_ptr<TestServer> server(new TestServer(1));
    const int port = server->port();
    int fd = rawPeer(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(commsGetNumConnections(), 1);
    server.reset(); // sets the flag, joins the listener
    EXPECT_EQ(commsGetNumConnections(), 0);
    EXPECT_TRUE(closedWithin(fd, 3000));
    close(fd);
    EXPECT_EQ(rawConnect(port), -1); // the listening socket is gone
}

TEST(CommsConnections, ListBookkeeping)
{
    LogCapture log;
    EXPECT_EQ(commsGetNumConnections(), 0);
    ASSERT_EQ(commsIncrementConnections(commsGetThreadID(), nullptr), 0);
    EXPECT_EQ(commsGetNumConnections(), 1);
    commsDisplayConnections(1);
    EXPECT_NE(log.Text().find("Official numConnections is 1, our count is 1"), std::string::npos);
    EXPECT_EQ(commsDecrementConnections(commsGetThreadID()), 0);
    EXPECT_EQ(commsDecrementConnections(commsGetThreadID()), -1);
    EXPECT_NE(log.Text().find("UNFOUND TID - end of list"), std::string::npos);
    EXPECT_EQ(commsGetNumConnections(), 0);
}

} // namespace
