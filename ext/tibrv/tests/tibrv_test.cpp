// libtibrv against a real nats-server: subjects, daemon settings, the wire
// form as a plain-socket subscriber reads it, and sends while the server is
// away and after it returns.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <memory>

#include "nats_peer.h"
#include "tibrv.h"

namespace {

using nats_peer::BusMessage;
using nats_peer::Field;

// Drives the C API through two layered fixtures: Library pairs one open with one close around a
// test, and Bus adds a running server, a subscriber, a transport and one reusable message. A bus
// test fills that message, sets its subject, publishes or sends it, then decodes what the
// subscriber received. Tests that bring the server up or back poll with WaitFor, because the
// client reconnects in the background. Opens and closes must balance, since the count is shared by
// the whole process and CallsBeforeOpenFail needs it at zero.
class Library : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TIBRV_OK, tibrv_Open()); }
    // This brings the open count back to zero, so it also drops the transports a test left in the
    // table; no test here destroys its own.
    void TearDown() override { EXPECT_EQ(TIBRV_OK, tibrv_Close()); }
};

// A subject is made of non-empty parts split by dots, without wildcards, blanks or control
// characters. A wildcard is refused even inside a part ("a.b*c"), while "a%2Eb.c" passes because
// the percent form is taken as ordinary characters.
TEST(TibrvSubject, SendSubjectRules)
{
    struct Case {
        const char *subject;
        bool ok;
    } cases[] = {
        {"quellix.vhub.web.dns.daily", true},
        {"a", true},
        {"a%2Eb.c", true},
        {"", false},
        {".a", false},
        {"a.", false},
        {"a..b", false},
        {"a.*.b", false},
        {"a.>", false},
        {"a.b*c", false},
        {"a b", false},
        {"a\tb", false},
        {"a\x7f", false},
    };
    // No fixture here: messages can be created and given a subject while the library is closed.
    tibrvMsg message = nullptr;
    ASSERT_EQ(TIBRV_OK, tibrvMsg_Create(&message));
    for (const Case &c : cases) {
        tibrv_status status = tibrvMsg_SetSendSubject(message, c.subject);
        EXPECT_EQ(c.ok ? TIBRV_OK : TIBRV_INVALID_SUBJECT, status) << "'" << c.subject << "'";
    }
    // The length limit lies between these two lines: 255 characters pass and 256 do not.
    EXPECT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, std::string(255, 'a').c_str()));
    EXPECT_EQ(TIBRV_INVALID_SUBJECT, tibrvMsg_SetSendSubject(message, std::string(256, 'a').c_str()));
    EXPECT_EQ(TIBRV_INVALID_SUBJECT, tibrvMsg_SetSendSubject(message, nullptr));
    EXPECT_EQ(TIBRV_OK, tibrvMsg_Destroy(message));
    EXPECT_STREQ("Invalid subject", tibrvStatus_GetText(TIBRV_INVALID_SUBJECT));
}

TEST(TibrvOpen, CallsBeforeOpenFail)
{
    // Starts at 7 so that the zero checked below proves the failed call cleared the handle. The
    // daemon setting has to be a valid one, since it is parsed before the open count is looked at
    // and a bad one would give TIBRV_INVALID_ARG instead.
    tibrvTransport transport = 7;
    EXPECT_EQ(TIBRV_NOT_INITIALIZED, tibrvTransport_Create(&transport, nullptr, nullptr, "tcp:9"));
    EXPECT_EQ(0u, transport);
    // A close without an open is refused and leaves the count at zero.
    EXPECT_EQ(TIBRV_NOT_INITIALIZED, tibrv_Close());
    EXPECT_STRNE("", tibrvStatus_GetText(TIBRV_NOT_INITIALIZED));
}

TEST_F(Library, BadDaemonSettingsAreRefused)
{
    // Covers a missing or different scheme, missing and empty ports, ports just outside 1 to
    // 65535, trailing letters, an empty host, a blank or slash in the host, bad bracketed hosts
    // and too many colons. All are refused while parsing, before any connection is tried.
    const char *bad[] = {"9504",          "udp:9504",     "tcp:",          "tcp:0",
                         "tcp:65536",     "tcp:12x",      "tcp:host:",     "tcp::9504",
                         "tcp:a b:9504",  "tcp:[::1]",    "tcp:[zz]:9504", "tcp:h/x:9504",
                         "tcp:1:2:3"};
    for (const char *daemon : bad) {
        tibrvTransport transport = 0;
        tibrv_status status = tibrvTransport_Create(&transport, "9504", nullptr, daemon);
        EXPECT_EQ(TIBRV_INVALID_ARG, status) << daemon;
        EXPECT_STRNE("", tibrvStatus_GetText(status));
        EXPECT_EQ(0u, transport);
    }
}

// The server is not there yet: the transport is made all the same, every
// send fails at once and keeps nothing, and once the server is up the
// library connects by itself and sends go out, each exactly once.
TEST_F(Library, ATransportIsCreatedWithoutItsServerAndSendsOnceItComes)
{
    nats_peer::NatsServer server; // its port held from here on, started below
    const int port = server.port();
    tibrvTransport transport = 0;
    std::string daemon = "tcp:" + std::to_string(port);
    // The client reports NATS_NOT_YET_CONNECTED here, which creation accepts as success while
    // attempts go on in the background.
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Create(&transport, nullptr, "", daemon.c_str()));
    EXPECT_NE(0u, transport);
    // The address points into the transport's own string, so it can be read only while the
    // transport exists.
    const char *address = nullptr;
    ASSERT_EQ(TIBRV_OK, tibrvTransport_GetDaemonAddress(transport, &address));
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), address);

    tibrvMsg message = nullptr;
    ASSERT_EQ(TIBRV_OK, tibrvMsg_Create(&message));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.early"));
    // Publish refuses unless the client is connected, so nothing is queued. Had these three been
    // kept, they would show up as extra messages at the end of the test.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TIBRV_DAEMON_NOT_CONNECTED, tibrvTransport_Send(transport, message));
    // Even with nothing waiting to be confirmed, a confirmation needs a live connection.
    EXPECT_EQ(TIBRV_DAEMON_NOT_CONNECTED, tibrvTransport_Confirm(transport));

    ASSERT_TRUE(server.start());
    nats_peer::Subscriber subscriber;
    // Subscribe before the first send can succeed: the server does not keep messages for
    // subscribers that come later.
    ASSERT_TRUE(subscriber.subscribe(port, "quellix.>"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return tibrvTransport_Send(transport, message) == TIBRV_OK; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(100)));
    BusMessage got;
    ASSERT_TRUE(subscriber.next(got));
    EXPECT_EQ("quellix.early", got.subject);
    // Only a timeout can show that no message comes, so a passing run waits out these 300 ms.
    EXPECT_FALSE(subscriber.next(got, 300)) << "a refused send went out later: " << got.subject;
    EXPECT_EQ(TIBRV_OK, tibrvMsg_Destroy(message));
}

class Bus : public Library {
protected:
    void SetUp() override
    {
        // The library must be open first, or creating the transport fails with
        // TIBRV_NOT_INITIALIZED.
        Library::SetUp();
        server = std::make_unique<nats_peer::NatsServer>();
        const int port = server->port();
        // With the server up before the transport is made, the tests can send at once instead of
        // polling for a connection.
        ASSERT_TRUE(server->start());
        // Only subjects that begin with "quellix." reach this subscriber, so tests must send under
        // that prefix.
        ASSERT_TRUE(subscriber.subscribe(port, "quellix.>"));
        std::string daemon = "tcp:" + std::to_string(port); // host defaults to 127.0.0.1
        ASSERT_EQ(TIBRV_OK, tibrvTransport_Create(&transport, "9504", nullptr, daemon.c_str()));
        ASSERT_EQ(TIBRV_OK, tibrvTransport_SetDescription(transport, "meter one"));
        ASSERT_EQ(TIBRV_OK, tibrvMsg_Create(&message));
    }
    void TearDown() override
    {
        EXPECT_EQ(TIBRV_OK, tibrvMsg_Destroy(message));
        // Closing while the server still runs ends the connection before the client has a loss to
        // recover from.
        Library::TearDown(); // ends the transport too
        server->stop();
    }

    std::unique_ptr<nats_peer::NatsServer> server;
    nats_peer::Subscriber subscriber;
    // Zero is never a valid handle: numbering starts at 1 and skips 0 when it wraps.
    tibrvTransport transport = 0;
    tibrvMsg message = nullptr;
};

TEST_F(Bus, FieldsReachSubscriberInOrder)
{
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddStringEx(message, "Source", "web", 0));
    // A null name and a null text are both accepted and arrive as empty strings; id 7 identifies
    // the field.
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddStringEx(message, nullptr, nullptr, 7));
    // Field text is free of the subject rules, so dots and wildcards pass. The space after \xa9
    // also ends the hex escape, which would otherwise swallow the "a".
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddStringEx(message, "utf8", "caf\xc3\xa9 a.b*>", 100));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddI32Ex(message, "Sequence", 11, 0));
    // Lowest int32 value and highest 16-bit id, to catch a lost sign or a narrowed field.
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddI32Ex(message, "neg", INT32_MIN, 65535));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddF32Ex(message, "bytes", FLT_MAX, 300));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddF32Ex(message, "rtt", -1.5f, 301));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.vhub.web.dns.daily"));
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Send(transport, message));

    BusMessage got;
    ASSERT_TRUE(subscriber.next(got));
    EXPECT_EQ("quellix.vhub.web.dns.daily", got.subject);
    std::vector<Field> fields;
    // decode fails on leftover bytes, so success also shows that nothing follows the last field.
    ASSERT_TRUE(nats_peer::decode(got.payload, fields));
    ASSERT_EQ(7u, fields.size());
    EXPECT_EQ("Source", fields[0].name);
    EXPECT_EQ(1, fields[0].type);
    EXPECT_EQ("web", fields[0].text);
    EXPECT_EQ(0, fields[0].id);
    EXPECT_EQ("", fields[1].name);
    EXPECT_EQ("", fields[1].text);
    EXPECT_EQ(7, fields[1].id);
    EXPECT_EQ("caf\xc3\xa9 a.b*>", fields[2].text);
    EXPECT_EQ(100, fields[2].id);
    EXPECT_EQ(2, fields[3].type);
    EXPECT_EQ(11, fields[3].i32);
    EXPECT_EQ(INT32_MIN, fields[4].i32);
    EXPECT_EQ(65535, fields[4].id);
    EXPECT_EQ(3, fields[5].type);
    // Exact comparison is right for floats here, because their 32 bits travel unchanged.
    EXPECT_EQ(FLT_MAX, fields[5].f32);
    EXPECT_EQ(300, fields[5].id);
    EXPECT_EQ(-1.5f, fields[6].f32);

    // Reset empties fields and subject; the message is reused.
    ASSERT_EQ(TIBRV_OK, tibrvMsg_Reset(message));
    // The missing subject is found before anything is published, so the next message the
    // subscriber sees is "quellix.second".
    EXPECT_EQ(TIBRV_NO_SUBJECT, tibrvTransport_Send(transport, message));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.second"));
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Send(transport, message));
    ASSERT_TRUE(subscriber.next(got));
    EXPECT_EQ("quellix.second", got.subject);
    ASSERT_TRUE(nats_peer::decode(got.payload, fields));
    // A message without fields is valid: its payload is 6 bytes, the 4-byte mark and a 2-byte
    // count of 0.
    EXPECT_TRUE(fields.empty());
}

TEST_F(Bus, BadHandlesAndMessages)
{
    EXPECT_EQ(TIBRV_INVALID_MSG, tibrvTransport_Send(transport, nullptr));
    // Without a subject the next call would stop at TIBRV_NO_SUBJECT and never look up the handle.
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.x"));
    EXPECT_EQ(TIBRV_INVALID_TRANSPORT, tibrvTransport_Send(transport + 1000, message));
    EXPECT_EQ(TIBRV_INVALID_MSG, tibrvMsg_AddI32Ex(nullptr, "a", 1, 0));
    EXPECT_EQ(TIBRV_INVALID_ARG, tibrvMsg_Create(nullptr));
    EXPECT_EQ(TIBRV_INVALID_TRANSPORT, tibrvTransport_SetDescription(0, "x"));
}

// Several messages published and confirmed once arrive in order; the
// confirmation waits for all of them.
TEST_F(Bus, PublishedMessagesAreConfirmedTogether)
{
    for (int n = 1; n <= 3; ++n) {
        // Reset drops the subject along with the fields, so both are set again in each round.
        ASSERT_EQ(TIBRV_OK, tibrvMsg_Reset(message));
        ASSERT_EQ(TIBRV_OK, tibrvMsg_AddI32Ex(message, "n", n, 0));
        ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.batch"));
        ASSERT_EQ(TIBRV_OK, tibrvTransport_Publish(transport, message));
    }
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Confirm(transport));
    for (int n = 1; n <= 3; ++n) {
        BusMessage got;
        ASSERT_TRUE(subscriber.next(got));
        std::vector<Field> fields;
        ASSERT_TRUE(nats_peer::decode(got.payload, fields));
        ASSERT_EQ(1u, fields.size());
        EXPECT_EQ(n, fields[0].i32);
    }
    EXPECT_EQ(TIBRV_INVALID_TRANSPORT, tibrvTransport_Confirm(transport + 1000));
    EXPECT_EQ(TIBRV_INVALID_ARG, tibrvTransport_GetDaemonAddress(transport, nullptr));
}

TEST_F(Bus, SendFailsWhileServerIsAwayAndWorksAfterItReturns)
{
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddI32Ex(message, "n", 1, 0));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.a"));
    // A first successful send shows that the later failures come from the stopped server.
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Send(transport, message));
    BusMessage got;
    ASSERT_TRUE(subscriber.next(got));

    server->stop();
    // The result depends on timing: a client that has seen the loss refuses the publish, while one
    // that has not may accept it and then fail in the write or the confirmation.
    tibrv_status status = tibrvTransport_Send(transport, message);
    EXPECT_NE(TIBRV_OK, status);
    EXPECT_TRUE(status == TIBRV_DAEMON_NOT_CONNECTED || status == TIBRV_SEND_FAILED) << status;
    EXPECT_NE(TIBRV_OK, tibrvTransport_Send(transport, message)); // still away

    ASSERT_TRUE(server->start());
    // The first subscriber's connection ended with the server, so a new one is needed, in place
    // before the sends resume.
    nats_peer::Subscriber again;
    ASSERT_TRUE(again.subscribe(server->port(), "quellix.>"));
    // The library reconnects by itself.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tibrvTransport_Send(transport, message) == TIBRV_OK; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(100)));
    ASSERT_TRUE(again.next(got));
    EXPECT_EQ("quellix.a", got.subject);
}

// Messages published on a connection that was lost are not confirmed by
// the server's answer on the next one: they may have been lost with it.
TEST_F(Bus, AConfirmationOnALaterConnectionDoesNotCoverEarlierMessages)
{
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.a"));
    // Published but not confirmed, which makes the transport remember the connection number, 0 if
    // it has never reconnected. Later publishes leave that number alone until a confirmation
    // clears it.
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Publish(transport, message));
    server->stop();
    // Publishes are refused once the library has seen the connection go.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return tibrvTransport_Publish(transport, message) == TIBRV_DAEMON_NOT_CONNECTED; },
        std::chrono::seconds(60)));
    ASSERT_TRUE(server->start());
    // Once a publish goes out again the library is connected anew.
    ASSERT_TRUE(testsupport::WaitFor([&] { return tibrvTransport_Publish(transport, message) == TIBRV_OK; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(100)));
    // The server does answer, but on a later connection: after one reconnect the number is 1
    // against the remembered 0, so the confirmation is refused.
    EXPECT_EQ(TIBRV_DAEMON_NOT_CONNECTED, tibrvTransport_Confirm(transport));
    // Offered again, they are confirmed on the connection they went out on.
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Publish(transport, message));
    // The failed confirmation cleared the mark, so the publish above recorded the current
    // connection and the numbers now agree.
    EXPECT_EQ(TIBRV_OK, tibrvTransport_Confirm(transport));
}

// A reader in another language, written from the header's description only.
TEST_F(Bus, PythonSubscriberReadsTheWireForm)
{
    // Bounds generous enough for python3 to start on a busy machine: they
    // end as soon as the tool has spoken.
    testsupport::ChildProcess tool({testsupport::FindProgram({"/usr/bin/python3", "python3"}), TIBRV_LISTEN_TOOL,
                                    "127.0.0.1:" + std::to_string(server->port()), "quellix.py", "1"},
                                   {.pipeStdout = true});
    std::string line;
    // Nothing may be sent before the tool says it is ready, or the message could pass before its
    // subscription exists.
    ASSERT_TRUE(tool.ReadLine(line, std::chrono::seconds(60)));
    EXPECT_EQ("ready", line);
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddStringEx(message, "Source", "web", 0));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddI32Ex(message, "Sequence", -11, 0));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddF32Ex(message, "Bytes", FLT_MAX, 300));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_AddF32Ex(message, "rtt", -1.5f, 301));
    ASSERT_EQ(TIBRV_OK, tibrvMsg_SetSendSubject(message, "quellix.py"));
    ASSERT_EQ(TIBRV_OK, tibrvTransport_Send(transport, message));
    EXPECT_TRUE(tool.ReadLine(line, std::chrono::seconds(60)));
    // Fields print as name[id]=value. FLT_MAX has this many digits because Python widens the
    // 32-bit value to a double.
    EXPECT_EQ("quellix.py Source[0]='web' Sequence[0]=-11 Bytes[300]=3.4028234663852886e+38 "
              "rtt[301]=-1.5",
              line);
    ASSERT_TRUE(tool.WaitExit(std::chrono::seconds(60)));
    EXPECT_EQ(0, tool.ExitCode());
}

} // namespace
