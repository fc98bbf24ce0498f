// The listener: connection limit, id exchange on the connection's own thread,
// bad ids, and stopping.
#include "comms_server_fixture.h"

#include <gtest/gtest.h>

using namespace commstest;

namespace {

TEST(CommsListener, ConnectionBeyondTheLimitIsDroppedAndTheFirstIsServed)
{
    LogCapture log;
    TestServer server(2, 1);
    socketConfig conf = server.clientConfig(2);
    bSocket *first = nullptr;
    ASSERT_EQ(commsOpenClientSocket(&conf, &first), 0);
    ASSERT_TRUE(log.waitFor("Accepted connection from 127.0.0.1", 5000));

    bSocket *second = nullptr;
    // Closed before any id came: the exchange fails (5), or on a loaded
    // machine the close is already seen while sending the id (EPIPE).
    const int refused = commsOpenClientSocket(&conf, &second);
    EXPECT_TRUE(refused == 5 || refused == EPIPE || refused == ECONNRESET) << refused;
    EXPECT_TRUE(log.waitFor("Max connections already active - dropping connection", 5000));
    EXPECT_NE(log.text().find("Entering Max Connection State"), std::string::npos);
    commsShutdownSocket(&second);

    EXPECT_EQ(commsSendMsg(first, "still here", 10), 0);
    EXPECT_EQ(server.waitFor(1)[0].data, "still here");
    commsShutdownSocket(&first);
    EXPECT_TRUE(connectionsDrain(5000));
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
