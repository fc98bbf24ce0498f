// The echo engine without privileges: packet layout and checksum, pacing,
// matching of replies and errors, timeouts and retries, statistics, and
// the rule that a poll completes exactly once.
#include <gtest/gtest.h>

#include <memory>

#include "CapturedLog.h"
#include "IcmpFakeIo.h"
#include "IcmpMonitor.h"
#include "IcmpResult.h"
#include "LumoZepMsg.h"

namespace {

// Lookup handed to the engine in place of a resolver: it only parses dotted addresses. A name such
// as no.such.host.invalid makes inet_pton return something other than 1, so the result is 0, which
// startPoll treats as a failed lookup. No test depends on a name server.
in_addr_t DottedOnly(const char *host)
{
    struct in_addr address {};
    return inet_pton(AF_INET, host, &address) == 1 ? address.s_addr : 0;
}

// Times have two units: interval is in milliseconds (500 makes the second ping due after 0.5 s),
// timeout is in seconds. retries counts the tries after the first one, so 2 allows three sends.
// Designated initialisers must name the members in this order.
struct HostSettings {
    int packets = 1;
    int interval = 1;
    int retries = 0;
    double timeout = 1.0;
    int size = 64;
};

// Builds a host that startPoll can take, owned by the caller until Add moves it into the fixture.
// The 60-second pollInterval is the same for each host and is what the new-poll test counts
// against.
std::unique_ptr<icmpQuery> MakeHost(const char *host, HostSettings s = {})
{
    std::unique_ptr<icmpQuery> query(allocQuery("p"));
    query->host = host;
    query->numberPackets = s.packets;
    query->packetInterval = s.interval;
    query->packetRetries = s.retries;
    query->timeout = s.timeout;
    query->packetSize = s.size;
    query->pollInterval = 60;
    // The list is allocated last because its length comes from numberPackets, set above. The check
    // is an EXPECT since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(allocPingList(query.get()), 0);
    return query;
}

// Engine wired to the fake system, with both sides of the reply path driven from one thread. hosts
// owns the queries while engine.hostTable holds plain pointers to them, so the table has to be
// cleared before hosts is. io is declared before engine, and so outlives it, because the engine
// keeps its address.
class EngineTest : public ::testing::Test {
protected:
    FakeIcmpIo io;
    IcmpEngine engine;
    SinkLog sinks;
    std::vector<std::unique_ptr<icmpQuery>> hosts;

    void SetUp() override
    {
        engine.io = &io;
        // The fake ignores the socket number in its calls, so this needs no open descriptor.
        engine.icmpSocket = 3;
        // Requests carry this identifier in bytes 4 and 5, and a reply with another one is dropped
        // before it is queued.
        engine.icmpIdentifier = 4242;
        // The sink notes the message and then calls finishPoll, so a completed poll is also closed
        // and its host can be polled again. It captures the address of sinks, which therefore has
        // to stay in place.
        engine.resultSink = sinks.sink();
        // While this is 0 acceptDatagram refuses even a matching reply.
        engine.acceptReplies = 1;
    }

    // Appends the host to the table, so the order of Add calls decides its index, which its
    // requests carry as their sequence number. The returned pointer stays valid when the vectors
    // grow, because the query itself lives on the heap.
    icmpQuery *Add(std::unique_ptr<icmpQuery> host)
    {
        hosts.push_back(std::move(host));
        engine.hostTable.push_back(hosts.back().get());
        // Has to follow the table's size: a reply whose sequence equals the count names no host.
        engine.hostCount = int(engine.hostTable.size());
        return hosts.back().get();
    }

    // Queues and processes one datagram as the two threads would.
    int Deliver(const std::vector<uint8_t> &datagram, const char *from = "127.0.0.9")
    {
        // The result is taken before processReplies empties the list: 1 when the datagram was
        // queued, 0 when it was dropped at once. The receive time is the fake clock, so a round
        // trip is exactly what the test advanced since the send.
        const int queued = acceptDatagram(engine, datagram.data(), datagram.size(), Address(from), io.now());
        processReplies(engine);
        return queued;
    }

    int Start(icmpQuery *host) { return startPoll(engine, host, HostIndex(host), DottedOnly, "lookup failed"); }

    // Finds the index by pointer, so two hosts with equal settings are still told apart. A host
    // that was not added gives -1.
    int HostIndex(icmpQuery *host)
    {
        for (size_t i = 0; i < engine.hostTable.size(); ++i)
            if (engine.hostTable[i] == host)
                return int(i);
        return -1;
    }
};

// Reads two bytes in the machine's own order, with memcpy because the offset need not be aligned.
// Comparing the result with 4242 directly therefore also states that the engine stores the field
// without swapping it.
uint16_t Word(const std::vector<uint8_t> &b, size_t at)
{
    uint16_t w;
    memcpy(&w, b.data() + at, 2);
    return w;
}

// The four-byte counterpart of Word, again in the machine's own order.
uint32_t Long(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t w;
    memcpy(&w, b.data() + at, 4);
    return w;
}

// ---- Layout and checksum ----

TEST(IcmpChecksum, MatchesTheWorkedExampleAndVerifiesToZero)
{
    // The worked example of RFC 1071: the sum is ddf2, the checksum 220d.
    const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    const uint16_t checksum = icmpChecksum(example, sizeof example);
    uint8_t stored[2];
    // Compared as bytes in memory, not as a number: on a little-endian machine the returned value
    // is 0x0d22, while the bytes that go into the packet are 22 0d on either kind.
    memcpy(stored, &checksum, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);
    // An odd length pads the last byte with zero.
    const uint8_t odd[] = {0x00, 0x01, 0xf2};
    const uint8_t padded[] = {0x00, 0x01, 0xf2, 0x00};
    EXPECT_EQ(icmpChecksum(odd, 3), icmpChecksum(padded, 4));
}

TEST_F(EngineTest, EchoRequestIsLaidOutByteByByte)
{
    // Fills index 0, so that the host examined has index 1 and a sequence left at zero would show.
    Add(MakeHost("10.0.0.1"));
    icmpQuery *host = Add(MakeHost("10.0.0.2", {.packets = 2, .interval = 1, .size = 100}));
    host->typeOfService = 0x10;
    ASSERT_EQ(Start(host), 0);
    // Ten milliseconds pass the one-millisecond interval, so the second ping is due, and its time
    // stamp differs from the first one's.
    io.advance(0.01);
    ASSERT_EQ(sendEchoRequest(engine, host, 1), 1);
    ASSERT_EQ(io.sent.size(), 2u);
    for (int ping = 0; ping < 2; ++ping) {
        const std::vector<uint8_t> &p = io.sent[size_t(ping)].bytes;
        ASSERT_EQ(p.size(), 100u);
        EXPECT_EQ(p[0], 8);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(icmpChecksum(p.data(), p.size()), 0) << "checksum must verify";
        EXPECT_EQ(Word(p, 4), 4242);
        EXPECT_EQ(Word(p, 6), 1) << "sequence is the host index";
        EXPECT_EQ(icmpStampEqual(p.data() + 8, host->ping_list[size_t(ping)].time_sent), 1);
        // The stamp must give back time_sent exactly, not nearly, because a reply is matched to
        // its ping by comparing the two.
        EXPECT_EQ(icmpStampRead(p.data() + 8), host->ping_list[size_t(ping)].time_sent);
        EXPECT_EQ(Word(p, 18), 0);
        EXPECT_EQ(Long(p, 20), 1u);
        EXPECT_EQ(Long(p, 24), uint32_t(ping));
        // The fixed fields end at byte 28; the rest, up to the packet size of 100, is zero
        // filling.
        for (size_t i = 28; i < p.size(); ++i)
            ASSERT_EQ(p[i], 0) << "byte " << i;
        // The fake records the last value set before the send, so this also holds the engine to
        // setting the type of service first.
        EXPECT_EQ(io.sent[size_t(ping)].tos, 0x10);
        EXPECT_EQ(io.sent[size_t(ping)].to.sin_addr.s_addr, DottedOnly("10.0.0.2"));
    }
}

TEST_F(EngineTest, PacketSizeBelowTheHeadersIsRaisedTo28)
{
    // 27 is one byte too few for the layout, whose last field, the ping index, takes bytes 24 to
    // 27. The raised size is written back to the host's packetSize as well.
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.size = 27}));
    ASSERT_EQ(Start(host), 0);
    ASSERT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(io.sent[0].bytes.size(), 28u);
    EXPECT_EQ(host->packetSize, 28);
}

// ---- Pacing ----

TEST(IcmpPacingTable, PingsPerSecondGivesBatchAndWait)
{
    // visits is how many hosts are visited between two sleeps, wait the length of a sleep in
    // milliseconds. Up to 1000 a second the wait alone sets the pace: 100 gives 1000 / 100 = 10
    // ms. Above that the wait stays at 1 ms and the batch grows, rounded down: 2500 gives 2. Zero
    // and negative rates fall back to one visit a second.
    struct Case {
        int pps, visits, wait;
    } const cases[] = {{0, 1, 1000}, {1, 1, 1000}, {-5, 1, 1000}, {2, 1, 500},
                       {100, 1, 10}, {1000, 1, 1},  {2500, 2, 1}, {10000, 10, 1}};
    for (const Case &c : cases) {
        const IcmpPacing pacing = icmpPacing(c.pps);
        EXPECT_EQ(pacing.visits, c.visits) << c.pps;
        EXPECT_EQ(pacing.waitMs, c.wait) << c.pps;
    }
}

TEST_F(EngineTest, SendingPassesCountVisitsAcrossPasses)
{
    for (int i = 0; i < 5; ++i)
        Add(MakeHost(("10.0.1." + std::to_string(i + 1)).c_str()));
    // The counter belongs to the caller so that a batch can run on from one pass into the next.
    int visits = 0;
    const IcmpPacing fast = icmpPacing(2500);
    EXPECT_EQ(sendingPass(engine, fast, &visits, false, DottedOnly), 5) << "every host is in its poll";
    EXPECT_EQ(io.sent.size(), 5u);
    // Batches of two end after visits 2 and 4; the fifth visit is left over in the counter.
    EXPECT_EQ(io.sleeps, (std::vector<int>{1, 1}));
    sendingPass(engine, fast, &visits, false, DottedOnly);
    // This pass makes visits 6 to 10 and sleeps after 6, 8 and 10, three more than the two before.
    // Visits count even when nothing is sent; otherwise a table with nothing due would be run
    // through without a pause.
    EXPECT_EQ(io.sleeps.size(), 5u) << "ten visits in batches of two";
    EXPECT_EQ(io.sent.size(), 5u) << "nothing more is due";

    io.sleeps.clear();
    int slow = 0;
    sendingPass(engine, icmpPacing(-5), &slow, true, DottedOnly);
    // One visit per batch, so each of the five hosts is followed by a full second's sleep. The
    // fake only notes the sleeps here and the clock stands still.
    EXPECT_EQ(io.sleeps, (std::vector<int>(5, 1000)));
}

TEST_F(EngineTest, PingsOfOnePollBecomeDueAtTheirOffsets)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.packets = 3, .interval = 500, .timeout = 5}));
    ASSERT_EQ(Start(host), 0);
    EXPECT_EQ(io.sent.size(), 1u);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 0) << "second ping not due before 0.5 s";
    io.advance(0.49);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 0);
    io.advance(0.02);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 1);
    // The clock is now 1.00 s past the start of the poll, but only 0.49 s past the second send.
    // The third ping is due all the same, since offsets run from the start of the poll: 0, 0.5 and
    // 1.0 s. A late ping does not push back those after it.
    io.advance(0.49);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 1);
    EXPECT_EQ(io.sent.size(), 3u);
    EXPECT_EQ(host->outstanding, 3);
}

TEST_F(EngineTest, NewPollStartsOnlyAfterItsInterval)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1"));
    int visits = 0;
    sendingPass(engine, icmpPacing(1000), &visits, false, DottedOnly);
    // The reply ends the poll. Without it the host would still be in its first poll and the later
    // passes could not show the interval at work.
    Deliver(EchoReplyFor(io.sent[0].bytes));
    ASSERT_EQ(sinks.calls.size(), 1u);
    io.advance(59);
    sendingPass(engine, icmpPacing(1000), &visits, false, DottedOnly);
    EXPECT_EQ(io.sent.size(), 1u);
    // Exactly 60 s now: the interval is inclusive, 59 was too early.
    io.advance(1);
    sendingPass(engine, icmpPacing(1000), &visits, false, DottedOnly);
    EXPECT_EQ(io.sent.size(), 2u);
    // While failures are counted the retest interval applies.
    host->consecutiveFailures = 1;
    host->failureRetests = 2;
    host->failureRetestInterval = 5;
    // One failure is counted with two retests set, so 5 s replaces the usual 60.
    EXPECT_EQ(icmpPollInterval(host), 5);
}

TEST_F(EngineTest, UnresolvableHostIsForwardedWithoutEnteringThePoll)
{
    icmpQuery *host = Add(MakeHost("no.such.host.invalid"));
    // A failed lookup is not an error of startPoll: it returns 0 and hands the text given as its
    // last argument to the sink.
    ASSERT_EQ(Start(host), 0);
    ASSERT_EQ(sinks.calls.size(), 1u);
    EXPECT_EQ(sinks.calls[0].second, "lookup failed");
    EXPECT_EQ(host->inPoll.load(), POLL_IDLE);
    EXPECT_TRUE(io.sent.empty());
    // The attempt has its start time, while lookupTime stays at -1 because no address was found.
    EXPECT_NE(host->startTime, -1);
    EXPECT_EQ(host->lookupTime, -1);
}

// Kept outside the lookup because that takes nothing but the host name. The poll lambda sets it
// before each call, so no value is carried over.
bool g_resolves = false;
in_addr_t ResolvesWhenTold(const char *) { return g_resolves ? htonl(0x0a000009) : 0; }

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A host that cannot be resolved is said once, with its entry's place, not
// at every poll; once it resolves again a new failure is said again.
TEST_F(EngineTest, UnresolvableHostIsSaidOnceUntilItResolves)
{
    icmpQuery *host = Add(MakeHost("gone.example"));
    host->configFile = "/p/hosts.xml";
    host->fileLine = 12;
    const std::string said = "gone.example: Unable to locate host entry (entry at line 12 of configuration file "
                             "/p/hosts.xml)";
    testsupport::MessageLogFile log(LumoZepMSG_WARNING);
    // Runs one whole poll and leaves the host idle, so that the next can start. A failed lookup
    // ends the poll by itself; a resolved host needs its single ping answered.
    auto poll = [&](bool resolves) {
        g_resolves = resolves;
        ASSERT_EQ(startPoll(engine, host, 0, ResolvesWhenTold, "lookup failed"), 0);
        if (resolves) {
            io.advance(0.001L);
            Deliver(EchoReplyFor(io.sent.back().bytes));
        }
        ASSERT_EQ(host->inPoll.load(), POLL_IDLE);
    };
    for (int i = 0; i < 3; ++i)
        poll(false);
    EXPECT_EQ(Count(log.Text(), said), 1u) << log.Text();
    EXPECT_EQ(sinks.calls.size(), 3u) << "every failed lookup still gives its result";
    poll(true);
    poll(false);
    poll(false);
    // The log is read from its beginning each time, so 2 means one line from the first three
    // failures and one from the two after the success.
    EXPECT_EQ(Count(log.Text(), said), 2u) << log.Text();
    // The same count without the entry's place: no shorter form of the message was written besides
    // the full one.
    EXPECT_EQ(Count(log.Text(), "Unable to locate host entry"), 2u) << log.Text();
}

// ---- Matching ----

TEST_F(EngineTest, RepliesAndErrorsAreMatchedThroughTheirDatagrams)
{
    // PING_SENT with an empty message stands for a datagram that changed nothing: the ping is
    // still open and no result was forwarded. The other rows end the only ping, and with it the
    // poll.
    struct Case {
        const char *name;
        int kind; // 0 reply, 1 error quoting all, 2 error quoting 8 bytes
        int type;
        int expectStatus;
        const char *expectMessage;
    } const cases[] = {
        {"echo reply", 0, 0, PING_RESPONDED, "Echo reply"},
        {"unreachable", 1, 3, PING_FAILED, "Destination unreachable"},
        {"source quench", 1, 4, PING_FAILED, "Source quench"},
        {"time exceeded", 1, 11, PING_FAILED, "Time exceeded"},
        {"parameter problem", 1, 12, PING_FAILED, "Parameter problem"},
        {"unreachable quoting 8 bytes", 2, 3, PING_SENT, ""},
        {"redirect", 1, 5, PING_SENT, ""},
        {"timestamp reply", 0, 14, PING_SENT, ""},
        {"echo request", 0, 8, PING_SENT, ""},
        {"unknown type", 0, 42, PING_SENT, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The table goes first because it points into hosts. Starting each case from an empty
        // table also puts the new host back at index 0.
        engine.hostTable.clear();
        hosts.clear();
        io.sent.clear();
        sinks.calls.clear();
        icmpQuery *host = Add(MakeHost("10.0.0.1"));
        ASSERT_EQ(Start(host), 0);
        io.advance(0.002);
        std::vector<uint8_t> datagram;
        if (c.kind == 0) {
            datagram = EchoReplyFor(io.sent[0].bytes);
            // Byte 20 is the ICMP type, the first byte after the 20-byte IP header.
            datagram[20] = uint8_t(c.type);
        } else {
            // Eight quoted bytes hold the identifier and the sequence but neither the time stamp
            // nor the ping index, so such an error cannot be tied to a ping.
            datagram = ErrorFor(c.type, io.sent[0].bytes, c.kind == 2 ? 8 : 0);
        }
        // The sender is not the polled host, as when a router answers. Matching goes by the
        // contents of the datagram, and the sender is recorded as the responder.
        Deliver(datagram, "10.0.0.254");
        const ping_element &ping = host->ping_list[0];
        EXPECT_EQ(ping.status, c.expectStatus);
        EXPECT_STREQ(ping.message, c.expectMessage);
        if (c.expectStatus == PING_RESPONDED) {
            EXPECT_NEAR(double(ping.round_trip_time), 0.002, 1e-9);
            EXPECT_EQ(dottedAddress(ping.responder), "10.0.0.254");
        }
        EXPECT_EQ(sinks.calls.size(), c.expectStatus == PING_SENT ? 0u : 1u);
    }
}

TEST_F(EngineTest, RepliesThatNameNoPingOfOursAreDropped)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.packets = 2, .interval = 1, .timeout = 1}));
    ASSERT_EQ(Start(host), 0);
    // Each datagram below is this one with a single field spoiled. Offsets are written as 20 for
    // the IP header plus the place in the ICMP message.
    const std::vector<uint8_t> good = EchoReplyFor(io.sent[0].bytes);

    std::vector<uint8_t> foreign = good;
    foreign[20 + 4] ^= 0x01;
    EXPECT_EQ(Deliver(foreign), 0) << "another identifier never reaches the list";

    std::vector<uint8_t> sequence = good;
    // The table holds one host, so 1 is the first index past its end. The datagram is still
    // queued, as only processReplies looks the host up.
    const uint16_t count = 1;
    memcpy(sequence.data() + 26, &count, 2);
    EXPECT_EQ(Deliver(sequence), 1);

    std::vector<uint8_t> pingIndex = good;
    // The poll has pings 0 and 1, so 2 is the first index past the list.
    const uint32_t two = 2;
    memcpy(pingIndex.data() + 20 + 24, &two, 4);
    Deliver(pingIndex);

    std::vector<uint8_t> stamp = good;
    // One changed bit in the stamp is enough: the reply then belongs to some other send of this
    // ping.
    stamp[20 + 8] ^= 0x01;
    Deliver(stamp);

    // 20 + 7 bytes, one short of a whole ICMP header.
    std::vector<uint8_t> tooShort(good.begin(), good.begin() + 27);
    EXPECT_EQ(Deliver(tooShort), 0);

    EXPECT_EQ(host->ping_list[0].status, PING_SENT);
    io.advance(1.5);
    Deliver(good);
    // The unspoiled reply comes after 1.5 s against a timeout of 1 s. It is refused but does not
    // fail the ping; that is left to checkPingTimeouts.
    EXPECT_EQ(host->ping_list[0].status, PING_SENT) << "later than the timeout";
    EXPECT_EQ(host->respondedCount, 0);
}

TEST_F(EngineTest, DoubleReplyAndLateErrorNeitherCountNorForwardAgain)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.packets = 2, .interval = 1, .timeout = 2}));
    ASSERT_EQ(Start(host), 0);
    const std::vector<uint8_t> first = EchoReplyFor(io.sent[0].bytes);
    io.advance(0.01);
    Deliver(first);
    // The repeat changes only the message. Counting it would make finishedCount 2 and end the poll
    // while the second ping is unanswered.
    Deliver(first);
    EXPECT_STREQ(host->ping_list[0].message, "Double echo reply");
    EXPECT_EQ(host->respondedCount, 1);
    EXPECT_EQ(host->finishedCount, 1);
    EXPECT_TRUE(sinks.calls.empty()) << "the second ping is still open";
    // Still the time of the first answer.
    EXPECT_NEAR(double(host->ping_list[0].round_trip_time), 0.01, 1e-9);

    ASSERT_EQ(sendEchoRequest(engine, host, 0), 1);
    io.advance(0.03);
    Deliver(EchoReplyFor(io.sent[1].bytes));
    ASSERT_EQ(sinks.calls.size(), 1u);
    EXPECT_EQ(sinks.calls[0].second, "Pings Complete");
    EXPECT_EQ(host->pingsResponded, 2);

    // Three events that reach a poll already finished: a repeated reply, an error for a ping that
    // was answered, and a timeout sweep. None may call the sink again or turn an answered ping
    // into a failed one.
    Deliver(EchoReplyFor(io.sent[1].bytes));
    Deliver(ErrorFor(3, io.sent[0].bytes));
    checkPingTimeouts(engine, host);
    EXPECT_EQ(sinks.calls.size(), 1u) << "a finished poll is forwarded exactly once";
    EXPECT_EQ(host->ping_list[0].status, PING_RESPONDED);
    EXPECT_EQ(host->respondedCount, 2);
    EXPECT_EQ(host->outstanding, 0);
}

// ---- Timeouts, retries and failed sends ----

TEST_F(EngineTest, TimedOutPingIsSentAgainUntilItsAttemptsAreUsed)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.retries = 2, .timeout = 1}));
    ASSERT_EQ(Start(host), 0);
    // Two retries make three attempts. After the first two the ping goes back to pending and
    // leaves the outstanding count, so it can be sent again at once; the third failure is final
    // and ends the poll.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(io.sent.size(), size_t(attempt));
        // A reply later than the timeout is refused; the sweep fails the try.
        io.advance(1.5);
        Deliver(EchoReplyFor(io.sent.back().bytes));
        checkPingTimeouts(engine, host);
        if (attempt < 3) {
            EXPECT_EQ(host->ping_list[0].status, PING_PENDING);
            EXPECT_EQ(host->outstanding, 0);
            EXPECT_EQ(sendEchoRequest(engine, host, 0), 1);
        }
    }
    EXPECT_EQ(host->ping_list[0].status, PING_FAILED);
    EXPECT_EQ(host->ping_list[0].attempts_made, 3);
    EXPECT_STREQ(host->ping_list[0].message, "Timed out");
    ASSERT_EQ(sinks.calls.size(), 1u);
    EXPECT_EQ(host->pingsFailed, 1);
    // With no answer at all the percentage is -1, not 0.
    EXPECT_EQ(host->respondPercent, -1);
}

TEST_F(EngineTest, FailingSendsFinishEachPingAfterItsAttempts)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.packets = 2, .interval = 1, .retries = 1}));
    // Two pings with two attempts each use up exactly four failures. A fifth send would succeed
    // and spoil the expected states.
    for (int i = 0; i < 4; ++i)
        io.sendResults.push_back({-1, ENETUNREACH});
    ASSERT_EQ(Start(host), 0);
    int guard = 0;
    // The guard bounds the loop, so a poll that does not finish fails the check below instead of
    // hanging.
    while (sinks.calls.empty() && guard++ < 10) {
        io.advance(0.01);
        sendEchoRequest(engine, host, 0);
    }
    ASSERT_EQ(sinks.calls.size(), 1u);
    for (const ping_element &ping : host->ping_list) {
        EXPECT_EQ(ping.status, PING_FAILED);
        EXPECT_EQ(ping.attempts_made, 2);
        EXPECT_STREQ(ping.message, "ICMP echo failed");
    }
    EXPECT_EQ(host->outstanding, 0);
    EXPECT_EQ(host->pingsFailed, 2);
}

TEST_F(EngineTest, InterruptedSendLeavesThePingPendingWithoutAnAttempt)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1"));
    // EAGAIN is met by the send inside Start, EINTR by the next one. Both leave the ping as if it
    // had not been tried, so it keeps its full number of attempts.
    io.sendResults.push_back({-1, EAGAIN});
    io.sendResults.push_back({-1, EINTR});
    ASSERT_EQ(Start(host), 0);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 0);
    EXPECT_EQ(host->ping_list[0].status, PING_PENDING);
    EXPECT_EQ(host->ping_list[0].attempts_made, 0);
    EXPECT_EQ(host->ping_list[0].time_sent, -1);
    EXPECT_EQ(host->outstanding, 0);
    EXPECT_EQ(sendEchoRequest(engine, host, 0), 1);
    EXPECT_EQ(host->ping_list[0].attempts_made, 1);

    // A short send is a failed attempt.
    icmpQuery *other = Add(MakeHost("10.0.0.2"));
    // Ten bytes of 64 went out. The host has no retries, so the one failed attempt ends its poll;
    // the single sink call below is this host's, as the first is still waiting for its answer.
    io.sendResults.push_back({10, 0});
    ASSERT_EQ(Start(other), 0);
    EXPECT_EQ(other->ping_list[0].status, PING_FAILED);
    EXPECT_EQ(sinks.calls.size(), 1u);
}

// ---- Statistics ----

TEST(IcmpStatistics, AverageSpreadJitterAndRespondPercent)
{
    // Jitter is the mean difference between neighbouring answers: 10, 30 and 20 ms differ by 20
    // and 10, which gives 15 ms. It needs two answers, otherwise it is -1. The percentage is taken
    // over answered and failed pings only, so one answered, one lost and one never sent give 50.
    struct Case {
        const char *name;
        std::vector<long double> rtts; // -1: failed ping, -2: never sent
        int responded, failed;
        long double average, minimum, maximum, jitter, percent;
    } const cases[] = {
        {"three answers", {0.010L, 0.030L, 0.020L}, 3, 0, 0.02L, 0.01L, 0.03L, 0.015L, 100},
        {"first timed out", {-1, 0.010L, 0.030L}, 2, 1, 0.02L, 0.01L, 0.03L, 0.02L, 200.0L / 3},
        {"one answer", {-1, 0.5L}, 1, 1, 0.5L, 0.5L, 0.5L, -1, 50},
        {"no answer", {-1, -1}, 0, 2, -1, -1, -1, -1, -1},
        // A poll closed early: pings never sent count for nothing.
        {"two never sent", {0.010L, -2, -2}, 1, 0, 0.01L, 0.01L, 0.01L, -1, 100},
        {"one lost, one never sent", {0.010L, -1, -2}, 1, 1, 0.01L, 0.01L, 0.01L, -1, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ping_element> pings(c.rtts.size());
        for (size_t i = 0; i < pings.size(); ++i) {
            // The test for -2 has to come first, because -2 is also below zero and would otherwise
            // count as a failed ping.
            pings[i].status = c.rtts[i] == -2 ? PING_PENDING : c.rtts[i] < 0 ? PING_FAILED : PING_RESPONDED;
            pings[i].round_trip_time = c.rtts[i];
        }
        int responded = 0, failed = 0;
        long double average, minimum = -1, maximum, percent, jitter;
        ASSERT_EQ(computePingStatistics(pings.data(), int(pings.size()), &responded, &failed, &average, &minimum,
                                        &maximum, &percent, &jitter),
                  0);
        EXPECT_EQ(responded, c.responded);
        EXPECT_EQ(failed, c.failed);
        EXPECT_NEAR(double(average), double(c.average), 1e-12);
        EXPECT_NEAR(double(minimum), double(c.minimum), 1e-12);
        EXPECT_NEAR(double(maximum), double(c.maximum), 1e-12);
        EXPECT_NEAR(double(jitter), double(c.jitter), 1e-12);
        EXPECT_NEAR(double(percent), double(c.percent), 1e-9);
    }
    int r, f;
    long double a, b, c, d, e;
    // A missing list is refused with -1, even though a length of 3 is claimed.
    EXPECT_EQ(computePingStatistics(nullptr, 3, &r, &f, &a, &b, &c, &d, &e), -1);
}

// ---- Ping list bounds ----

TEST(IcmpPingList, IndexesOutsideTheListFail)
{
    std::unique_ptr<icmpQuery> host(allocQuery(nullptr));
    host->numberPackets = 3;
    // The order is numberPackets, allocPingList, initPingList; the last fails with -1 while there
    // is no list to fill.
    EXPECT_EQ(initPingList(host.get()), -1) << "no list yet";
    ASSERT_EQ(allocPingList(host.get()), 0);
    ASSERT_EQ(initPingList(host.get()), 0);
    // Valid indexes are 0 to 2. The length and -1 are the nearest values outside on either side.
    EXPECT_EQ(getPingElement(host.get(), 3), nullptr);
    EXPECT_EQ(getPingElement(host.get(), -1), nullptr);
    EXPECT_EQ(markPingSent(host.get(), 3, 1.0L), -1);
    // Attempts are the retries plus the first send: 5 + 1.
    EXPECT_EQ(host->ping_list[1].attempts_allowed, 6) << "default retries 5";
    // The address family doubles as the mark that nobody has answered yet.
    EXPECT_EQ(host->ping_list[2].responder.sin_family, PING_NO_RESPONDER);
}

// ---- Reply list bound ----

TEST_F(EngineTest, ReplyListIsBounded)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1"));
    ASSERT_EQ(Start(host), 0);
    const std::vector<uint8_t> reply = EchoReplyFor(io.sent[0].bytes);
    // processReplies is not called in between, so the list fills up and the last ten datagrams
    // find no room.
    for (int i = 0; i < ICMP_REPLY_LIST_MAX + 10; ++i)
        acceptDatagram(engine, reply.data(), reply.size(), Address("10.0.0.1"), io.now());
    EXPECT_EQ(engine.reply_list.size(), size_t(ICMP_REPLY_LIST_MAX));
    EXPECT_EQ(engine.reply_list.dropped(), 10u);
    testsupport::MessageLogFile log(LumoZepMSG_WARNING);
    processReplies(engine);
    EXPECT_EQ(engine.reply_list.size(), 0u);
    // All the queued replies name the same ping: the first completes the poll and the others are
    // repeats.
    EXPECT_EQ(sinks.calls.size(), 1u);
    // The overflow is said once, with its count, once it has ended.
    io.advance(2);
    processReplies(engine);
    processReplies(engine);
    const std::string text = log.Text();
    const std::string line = "Reply list full (8192 replies) - 10 replies were dropped";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
    // The list is empty again, so the refusal comes from the flag alone and not from the bound.
    engine.acceptReplies = 0;
    EXPECT_EQ(acceptDatagram(engine, reply.data(), reply.size(), Address("10.0.0.1"), io.now()), 0);
}

// Under a burst the list holds only what can match a ping of ours: our own
// requests seen on loopback, other programs' echoes and ignored types are
// dropped by the receiving thread.
TEST_F(EngineTest, OnlyDatagramsThatCanMatchReachTheReplyList)
{
    icmpQuery *host = Add(MakeHost("10.0.0.1", {.packets = 2, .interval = 1, .timeout = 1}));
    ASSERT_EQ(Start(host), 0);
    const std::vector<uint8_t> request = io.sent[0].bytes;
    std::vector<uint8_t> otherRequest = request;
    // A bare ICMP message, so the identifier is at byte 4; in otherReply below it comes after the
    // IP header, at 20 + 4.
    otherRequest[4] ^= 0x01;
    std::vector<uint8_t> timestampReply = request;
    timestampReply[0] = 14;
    std::vector<uint8_t> redirect = request;
    redirect[0] = 5;
    std::vector<uint8_t> otherReply = EchoReplyFor(request);
    otherReply[20 + 4] ^= 0x01;
    const struct {
        const char *name;
        std::vector<uint8_t> datagram;
        size_t queued;
    } cases[] = {
        {"our own request looped back", WithIpHeader(request), 0},
        {"another program's request", WithIpHeader(otherRequest), 0},
        {"timestamp reply", WithIpHeader(timestampReply), 0},
        {"redirect", WithIpHeader(redirect), 0},
        {"another program's reply", otherReply, 0},
        {"our reply", EchoReplyFor(request), 1},
        {"an error quoting our request", ErrorFor(3, request), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        engine.reply_list.clear();
        // Called directly instead of through Deliver, which would empty the list before its size
        // could be read.
        acceptDatagram(engine, c.datagram.data(), c.datagram.size(), Address("127.0.0.9"), io.now());
        EXPECT_EQ(engine.reply_list.size(), c.queued);
    }
}

// A reload holds new polls back only for a short while; then every open
// poll is closed: it sends nothing more, and ends once the pings it has sent
// have ended. A poll reports what its host showed: replies already taken
// count, a sent ping gets its answer or its "Timed out", and a ping never
// sent is no lost ping.
TEST_F(EngineTest, ReloadClosesOpenPollsThatThenEndWithThePingsTheySent)
{
    icmpQuery *quick = Add(MakeHost("10.0.0.1"));
    // One ping a second, each answered at once, except that the sixth and
    // later pings get no answer: a poll of 10 seconds with a 30-second
    // timeout, far longer than the reload's hold.
    icmpQuery *host = Add(MakeHost("10.0.0.2", {.packets = 10, .interval = 1000, .retries = 2, .timeout = 30}));
    ASSERT_EQ(Start(host), 0);
    // Makes the quick host look polled just now, so with its 60-second interval it is not due and
    // the thread has only one open poll to close.
    quick->lastPollStart = io.wallSeconds();
    size_t answered = 0;
    // The thread function runs in the test's own thread. Time passes only in its sleeps, and
    // onSleep does there the work of the main thread.
    io.clockFollowsSleeps = true;
    io.sleepLimit = 100000; // stops the thread should it never end
    io.onSleep = [&] {
        // The main thread: the replies queued, then this host's timeouts.
        for (; answered < io.sent.size() && answered < 5; ++answered)
            acceptDatagram(engine, EchoReplyFor(io.sent[answered].bytes).data(),
                           EchoReplyFor(io.sent[answered].bytes).size(), Address("10.0.0.2"), io.now());
        processReplies(engine);
        checkPingTimeouts(engine, host);
    };
    engine.configChanged = 1;
    // Set here as by whoever starts the thread; the thread sets it back to 0 when it ends, which
    // is checked below.
    engine.sendingThreadRunning = 1;
    testsupport::MessageLogFile log(LumoZepMSG_WARNING);
    const long double start = io.now();
    sendingThread(engine);
    const bool stopped = monitorStopFlag() != 0;
    // The flag is global and is raised by the fake when the sleep limit is reached. It is lowered
    // again so that later tests do not start with a stop request.
    __atomic_store_n(&signal_flag, 0, __ATOMIC_SEQ_CST);
    EXPECT_FALSE(stopped) << "the sending thread ended on its own";
    EXPECT_EQ(engine.sendingThreadRunning.load(), 0);
    EXPECT_TRUE(log.Has("Polls abandoned for a configuration change: 1; ended at once: 0; ending with the pings "
                        "they have sent: 1")) << log.Text();
    EXPECT_GE(io.now() - start, 30.0L) << "the last ping sent had its timeout";
    // At most nine pings go out, the ninth 8 s after the start, so with its 30-second timeout the
    // poll ends at about 38 s at the latest.
    EXPECT_LT(io.now() - start, 40.0L);

    ASSERT_EQ(sinks.calls.size(), 1u);
    EXPECT_EQ(sinks.calls[0].first, host);
    EXPECT_EQ(sinks.calls[0].second, "Pings Complete");
    // How many pings leave depends on the length of the hold, so the expectations are worked out
    // from this count instead of a fixed number.
    const int sent = int(io.sent.size());
    ASSERT_GE(sent, 6) << "pings went out during the hold";
    ASSERT_LT(sent, 10) << "nothing went out after the close, retries included";
    EXPECT_EQ(host->pingsResponded, 5);
    EXPECT_EQ(host->pingsFailed, sent - 5);
    // Five answers among the pings sent, cut to a whole number on both sides: with 7 sent, 71. The
    // pings that stayed behind are left out.
    EXPECT_EQ(int(host->respondPercent), 500 / sent);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const ping_element &ping = host->ping_list[size_t(i)];
        const int want = i < 5 ? PING_RESPONDED : i < sent ? PING_FAILED : PING_PENDING;
        EXPECT_EQ(ping.status, want);
        // One attempt even for the timed-out pings, although two retries were allowed: their
        // timeouts came after the close.
        EXPECT_EQ(ping.attempts_made, i < sent ? 1 : 0);
        if (want == PING_FAILED) {
            EXPECT_STREQ(ping.message, "Timed out");
        }
    }
}

// What a closed poll reports, host by host: a reply queued before the close
// counts; a ping that failed and waits to be sent again keeps its failure
// and is not sent again; a silent host is "Timed out"; a poll whose only
// ping never left gives no result.
TEST_F(EngineTest, ClosedPollReportsWhatItsHostShowed)
{
    icmpQuery *answering = Add(MakeHost("10.0.0.1", {.packets = 10, .interval = 1000, .timeout = 5}));
    icmpQuery *silent = Add(MakeHost("10.0.0.2", {.packets = 3, .interval = 1, .retries = 2, .timeout = 2}));
    icmpQuery *unsent = Add(MakeHost("10.0.0.3"));
    ASSERT_EQ(Start(answering), 0);
    ASSERT_EQ(Start(silent), 0);
    // Used up by the send inside Start(unsent), which leaves that ping pending without an attempt.
    io.sendResults.push_back({-1, EAGAIN});
    ASSERT_EQ(Start(unsent), 0);
    ASSERT_EQ(unsent->ping_list[0].attempts_made, 0);
    // The silent host's three pings time out once each; the first is sent
    // again.
    io.advance(0.002L);
    sendEchoRequest(engine, silent, 1);
    sendEchoRequest(engine, silent, 1);
    io.advance(2.1L);
    checkPingTimeouts(engine, silent);
    // Now the first ping is on its second attempt, while the other two have failed once and wait
    // for a resend.
    ASSERT_EQ(sendEchoRequest(engine, silent, 1), 1);
    // Three first sends and one resend.
    const size_t silentSends = 4;
    // The answering host: its first ping answered and taken, its second
    // answered and queued but not yet taken.
    ASSERT_EQ(sendEchoRequest(engine, answering, 0), 1);
    Deliver(EchoReplyFor(io.sent[0].bytes), "10.0.0.1");
    const std::vector<uint8_t> queued = EchoReplyFor(io.sent.back().bytes);
    // Queued without processReplies, so that the reply is in the list but not yet counted when the
    // polls are closed.
    ASSERT_EQ(acceptDatagram(engine, queued.data(), queued.size(), Address("10.0.0.1"), io.now()), 1);

    testsupport::MessageLogFile log(LumoZepMSG_WARNING);
    EXPECT_EQ(abandonOpenPolls(engine), 3);
    EXPECT_EQ(answering->inPoll.load(), POLL_RUNNING) << "its second ping is still open";
    EXPECT_EQ(unsent->inPoll.load(), POLL_IDLE);
    // A second later further pings of the answering host would be due, so the zeros below come
    // from the close and not from the pacing.
    io.advance(1.0L);
    const size_t sends = io.sent.size();
    EXPECT_EQ(sendEchoRequest(engine, answering, 0), 0);
    EXPECT_EQ(sendEchoRequest(engine, silent, 1), 0);
    processReplies(engine);
    io.advance(2.1L);
    checkPingTimeouts(engine, silent);
    checkPingTimeouts(engine, answering);
    EXPECT_EQ(io.sent.size(), sends) << "a closed poll sends nothing";
    // The answering host's two sends and the silent host's four. The EAGAIN attempt is absent
    // because the fake records no send that returns an error.
    EXPECT_EQ(sends, 1 + silentSends + 1);

    ASSERT_EQ(sinks.calls.size(), 2u) << "the poll whose ping never left has nothing to report";
    EXPECT_EQ(answering->pingsResponded, 2);
    EXPECT_EQ(answering->pingsFailed, 0);
    // Eight of the ten pings were never sent and do not lower the percentage.
    EXPECT_EQ(int(answering->respondPercent), 100);
    EXPECT_EQ(silent->pingsResponded, 0);
    // Two pings keep the timeout they had before the close; the first times out on its second
    // attempt and is not given its third.
    EXPECT_EQ(silent->pingsFailed, 3);
    EXPECT_EQ(silent->respondPercent, -1);
    for (const ping_element &ping : silent->ping_list) {
        EXPECT_EQ(ping.status, PING_FAILED);
        EXPECT_STREQ(ping.message, "Timed out");
    }
    EXPECT_EQ(silent->ping_list[0].attempts_made, 2);
    for (const auto &call : sinks.calls)
        EXPECT_NE(call.first, unsent);
    // One line for the edit, with the counts: the poll whose ping never
    // left ended at once, the other two wait for their sent pings.
    const std::string text = log.Text();
    // The newline is part of the search, so nothing may follow the last count on the line.
    const std::string line = "Polls abandoned for a configuration change: 3; ended at once: 1; ending with the pings "
                             "they have sent: 2\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // First and last position are equal only if the word occurs once, so the three polls share a
    // single line.
    EXPECT_EQ(text.find("abandoned"), text.rfind("abandoned")) << text;
}

} // namespace
