// The listener: connection limit, id exchange on the connection's own thread,
// bad ids, and stopping.
#include "comms_server_fixture.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(log.waitFor("Max connections already active - closing the connection from 127.0.0.1:", 5000));
    EXPECT_NE(log.text().find("no frame in "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("dropping connection"), std::string::npos);
    EXPECT_EQ(commsSendMsg(newcomer, "second", 6), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // distinct last-frame times
    EXPECT_EQ(commsSendMsg(working, "third", 5), 0);

    // Both slots now hold connections that delivered; the one idle longest
    // (newcomer: its last frame is older than working's) makes room.
    bSocket *fourth = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &fourth), 0);
    EXPECT_EQ(commsSendMsg(fourth, "fourth", 6), 0);
    EXPECT_TRUE(log.waitFor("idle for ", 5000)) << log.text();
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
    EXPECT_TRUE(log.waitFor("Frame from 127.0.0.1:", 2000));
    EXPECT_NE(log.text().find("did not arrive whole in time - closing the connection"), std::string::npos);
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
    std::vector<int> peers;
    for (int i = 0; i < 5; ++i)
        peers.push_back(rawPeer(server->port())); // id, then nothing
    int trickler = rawPeer(server->port());
    ASSERT_GE(trickler, 0);
    sendRaw(trickler, frameBytes("never finished").substr(0, 30));
    int half = rawConnect(server->port()); // not even an id
    ASSERT_TRUE(WaitForCount(7, 5000));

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
}

TEST(CommsListener, SilentPeerDoesNotHoldUpOtherConnections)
{
    LogCapture log;
    TestServer server(2);
    int silent = rawConnect(server.port()); // connects and never sends its id
    ASSERT_GE(silent, 0);
    // Let the listener accept it first, as it would in the field.
    ASSERT_TRUE(log.waitFor("Spawning connection thread", 5000));

    socketConfig conf = server.clientConfig(2);
    bSocket *client = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &client), 0);
    EXPECT_EQ(commsSendMsg(client, "served meanwhile", 16), 0);
    // The silent peer's exchange (four empty waits of about 1 s) is still
    // running: the other connection was served while it waited.
    EXPECT_EQ(log.text().find("ret=-2."), std::string::npos);
    EXPECT_FALSE(readId(silent, 5000).empty()); // the server's id came meanwhile

    // Then it gives up on the silent peer.
    EXPECT_TRUE(closedWithin(silent, 10000));
    EXPECT_TRUE(log.waitFor("Failed to exchange Instance Id with 127.0.0.1:", 2000));
    EXPECT_NE(log.text().find("ret=-2.\t Closing Connection."), std::string::npos);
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
    EXPECT_TRUE(log.waitFor("ret=-6.\t Closing Connection.", 2000));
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
    EXPECT_NE(log.text().find("Official numConnections is 1, our count is 1"), std::string::npos);
    EXPECT_EQ(commsDecrementConnections(commsGetThreadID()), 0);
    EXPECT_EQ(commsDecrementConnections(commsGetThreadID()), -1);
    EXPECT_NE(log.text().find("UNFOUND TID - end of list"), std::string::npos);
    EXPECT_EQ(commsGetNumConnections(), 0);
}

} // namespace
