// The Rendezvous writer publishing mapped records on a real nats-server,
// read back by a plain-socket subscriber.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "message_multiplexer.h"
#include "nats_peer.h"
#include "rv_writer.h"

using testsupport::LogCapture;

namespace {

using nats_peer::BusMessage;
using nats_peer::Field;

// Lets a unique_ptr own the record, so it is released on every way out of a test, including a
// failed ASSERT that returns early.
struct RecordFree {
    void operator()(ipdr_record *r) const { freeIpdrRecord(r, std::free); }
};
using Record = std::unique_ptr<ipdr_record, RecordFree>;

// Builds a record in two steps: the entry names go in when it is created, and the values are then
// set by index in the same order. A null identifier value stands for an entry without a value. The
// fixed 300 is the period that the tests expect in the Period field.
Record make_record(const char *source, const char *topic, const char *analysis, time_t stamp,
                   std::vector<std::pair<const char *, const char *>> ses = {},
                   std::vector<std::pair<const char *, const char *>> scs = {},
                   std::vector<std::pair<const char *, double>> ues = {})
{
    // The creating call wants plain arrays of names, so the first half of each pair is copied out.
    // The vectors have to live until that call is done.
    std::vector<const char *> se_names, sc_names, ue_names;
    for (auto &e : ses)
        se_names.push_back(e.first);
    for (auto &e : scs)
        sc_names.push_back(e.first);
    for (auto &e : ues)
        ue_names.push_back(e.first);
    Record r(getBlankIpdrRecordWithContents(
        "vexo", "site-a", source, topic, analysis, 0, stamp, 300, 0, 0, static_cast<int>(ses.size()),
        se_names.data(), static_cast<int>(scs.size()), sc_names.data(), static_cast<int>(ues.size()),
        ue_names.data()));
    for (size_t i = 0; i < ses.size(); ++i)
        ipdr_record_setIdentifierValue(r.get(), static_cast<int>(i), IPDR_KIND_SE, ses[i].second);
    for (size_t i = 0; i < scs.size(); ++i)
        ipdr_record_setIdentifierValue(r.get(), static_cast<int>(i), IPDR_KIND_SC, scs[i].second);
    for (size_t i = 0; i < ues.size(); ++i)
        r->UEs[i].value = ues[i].second;
    return r;
}

// Offers the record again every 100 ms, as the bridge offers a kept event,
// until it is sent (the writer reconnects by itself) or a minute has
// passed; the last result.
int OfferUntilSent(ipdr_record *record)
{
    // The lambda below overwrites this with the result of each try. Only RV_WRITE_SENT ends the
    // waiting early: a record that is dropped would be offered again until the minute is over, and
    // RV_WRITE_DROPPED would then be returned.
    int result = RV_WRITE_NOT_SENT;
    testsupport::WaitFor([&] { return (result = _writeRVIpdrRecord(record)) == RV_WRITE_SENT; },
                         std::chrono::seconds(60), std::chrono::milliseconds(100));
    return result;
}

module_props props_for(const std::string &daemon)
{
    module_props props;
    // Every setting starts out empty, so what a test does not fill in below is left to the
    // defaults.
    std::memset(&props, 0, sizeof props);
    props.rgchMessagelevel = LumoZepMSG_DEBUG;
    initialise_module_props(&props);
    std::snprintf(props.rgchName, sizeof props.rgchName, "%s", "meter one");
    std::snprintf(props.rgchDaemon, sizeof props.rgchDaemon, "%s", daemon.c_str());
    return props; // Network stays empty
}

// The dot separates subject levels and the star and > are wildcards, so each is written as % and
// two hex digits, and % itself likewise to keep the result unambiguous. An empty value and a null
// pointer both become %00, since a level cannot be empty. Bytes above ASCII pass unchanged.
TEST(RVWriterSubject, ElementEscapes)
{
    struct Case {
        const char *value;
        const char *element;
    } cases[] = {
        {"web", "web"},
        {"a.b", "a%2Eb"},
        {"*", "%2A"},
        {">", "%3E"},
        {"", "%00"},
        {nullptr, "%00"},
        {"50%", "50%25"},
        {"x y\t", "x%20y%09"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        char out[64];
        size_t len = RVWriter_subject_element(c.value, out, sizeof out);
        EXPECT_STREQ(c.element, out) << (c.value ? c.value : "(null)");
        EXPECT_EQ(std::strlen(c.element), len);
    }
    char small[4];
    // The return value is the length the whole result needs, 6 for two escaped dots, so a caller
    // sees that it was cut when the value is not below the buffer size. Only whole escapes are
    // written: the three characters of the first and the closing zero fill the four bytes.
    EXPECT_EQ(6u, RVWriter_subject_element("..", small, sizeof small)); // did not fit
    EXPECT_STREQ("%2E", small);
}

// The bus server is not there at start: the writer starts all the same
// with one warning naming the server, records are not sent (kept for
// another try, not dropped) and go out, once each, when the server is up.
TEST(RVWriterStart, AServerThatIsAwayDoesNotFailTheStart)
{
    nats_peer::NatsServer server; // its port held from here on, started below
    const int port = server.port();
    module_props props = props_for("tcp:" + std::to_string(port));
    LogCapture log;
    ASSERT_EQ(0, initialiseRVWriter_no_context(&props));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _createRVConnection - bus server 127.0.0.1:" + std::to_string(port) +
                        " not reachable yet: records wait until it is"));
    EXPECT_FALSE(log.Has("could not create BUS connection"));
    Record r = make_record("web", "dns", "daily", 1700000000);
    // Taking the failures also resets them. The result is ignored here, so that failures counted
    // earlier do not spoil the check two lines below.
    RVWriter_take_send_failures();
    EXPECT_EQ(RV_WRITE_NOT_SENT, _writeRVIpdrRecord(r.get()));
    EXPECT_EQ(1, RVWriter_take_send_failures());

    ASSERT_TRUE(server.start());
    nats_peer::Subscriber subscriber;
    // The subscription is made before the record is offered, because the server does not keep
    // messages for subscribers that come later.
    ASSERT_TRUE(subscriber.subscribe(port, "quellix.>"));
    ASSERT_EQ(RV_WRITE_SENT, OfferUntilSent(r.get()));
    BusMessage got;
    ASSERT_TRUE(subscriber.next(got));
    EXPECT_EQ("quellix.vhub.web.dns.daily", got.subject);
    EXPECT_FALSE(subscriber.next(got, 300)) << "a record that was not sent went out later";
    // The try made while the server was away is not counted as a message.
    EXPECT_EQ(1, RVWriter_get_message_count());
    finaliseRVWriter();
}

// Unlike a server that is merely away, a daemon setting that cannot be used makes the start return
// 1.
TEST(RVWriterStart, AnUnusableDaemonSettingFailsTheStart)
{
    module_props props = props_for("udp:9504");
    LogCapture log;
    EXPECT_EQ(1, initialiseRVWriter_no_context(&props));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _createRVConnection - Failed to create TIB/RV transport: Invalid argument"));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - initialiseRVWriter - could not create BUS connection"));
    Record r = make_record("web", "dns", "daily", 1700000000);
    RVWriter_take_send_failures();
    EXPECT_EQ(RV_WRITE_NOT_SENT, _writeRVIpdrRecord(r.get())); // kept for another try, not dropped
    EXPECT_EQ(1, RVWriter_take_send_failures());
    finaliseRVWriter(); // harmless after a failed start
}

// Each test gets its own server, a subscriber on it and a started writer. Records go in through
// the multiplexer and are read back from the bus, so the checks are made on what was really
// published and not on the writer's own state.
class Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<nats_peer::NatsServer>();
        ASSERT_TRUE(server->start());
        // Subscribed before the writer starts, so that nothing it publishes can be missed.
        ASSERT_TRUE(subscriber.subscribe(server->port(), "quellix.>"));
        module_props props = props_for(server->daemon());
        LogCapture log;
        ASSERT_EQ(0, initialiseRVWriter_no_context(&props));
        EXPECT_TRUE(log.Has("TIB/RV WRITER - Name property set to: meter one"));
        // props_for sets no service, so this value is a default.
        EXPECT_TRUE(log.Has("TIB/RV WRITER - Service property set to: 9504"));
        EXPECT_TRUE(log.Has("TIB/RV WRITER - Network property set to default: NULL"));
        EXPECT_TRUE(log.Has("TIB/RV WRITER - Daemon property set to: " + server->daemon()));
        EXPECT_TRUE(log.Has("TIB/RV WRITER - _createRVConnection - TIB/RV transport created"));
        message_multiplexer_initialise();
        message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, RVWriter_handle_ipdr_write_message);
        RVWriter_take_send_failures();
    }
    void TearDown() override
    {
        // The callback is removed before the writer is finalised, so that no message can be
        // dispatched to a writer that has shut down.
        message_multiplexer_unregister_callback(MESSAGE_TYPE_IPDR_WRITE);
        finaliseRVWriter();
        server->stop();
    }

    // Hands the record to the type-2 handler, as the mapping does.
    void post(ipdr_record *record)
    {
        // The container borrows the record, which still belongs to the caller. The dispatch gives
        // no result back, so tests learn of a failed send from RVWriter_take_send_failures.
        message_container m{};
        m.type = MESSAGE_TYPE_IPDR_WRITE;
        m.ipdr = record;
        message_multiplexer_handle_message(&m);
    }

    // Uses EXPECT because the ASSERT macros need a function that returns void. If nothing arrives,
    // the list may come back empty, so callers check its size or a found pointer before they use a
    // field.
    std::vector<Field> receive(std::string *subject = nullptr)
    {
        BusMessage got;
        std::vector<Field> fields;
        EXPECT_TRUE(subscriber.next(got));
        EXPECT_TRUE(nats_peer::decode(got.payload, fields));
        if (subject != nullptr)
            *subject = got.subject;
        return fields;
    }

    // The pointer refers to an element of the caller's vector and is valid only while that vector
    // lives and is not changed. A null return means that no field has this name.
    static const Field *find(const std::vector<Field> &fields, const std::string &name)
    {
        for (const Field &f : fields)
            if (f.name == name)
                return &f;
        return nullptr;
    }

    std::unique_ptr<nats_peer::NatsServer> server;
    nats_peer::Subscriber subscriber;
};

// Sequence numbers start at 11 and rise by 10 for records with the same time stamp. The fourth
// record has a new stamp, 300 seconds later, so it starts at 11 again.
TEST_F(Writer, SequenceRunsPerTimeStampOnTheRecordSubject)
{
    const time_t stamps[] = {1700000000, 1700000000, 1700000000, 1700000300};
    const int sequences[] = {11, 21, 31, 11};
    for (int i = 0; i < 4; ++i) {
        Record r = make_record("web", "dns", "daily", stamps[i]);
        post(r.get());
        std::string subject;
        std::vector<Field> fields = receive(&subject);
        EXPECT_EQ("quellix.vhub.web.dns.daily", subject);
        // A record without entries consists of its eight header fields alone. All have id 0; the
        // first five are text, type 1, and the last three are 32-bit integers, type 2.
        ASSERT_EQ(8u, fields.size());
        const char *names[] = {"Binary", "RunLocation", "Source", "Topic", "Analysis",
                               "Sequence", "TimeStamp", "Period"};
        for (int f = 0; f < 8; ++f) {
            EXPECT_EQ(names[f], fields[f].name);
            EXPECT_EQ(0, fields[f].id);
            EXPECT_EQ(f < 5 ? 1 : 2, fields[f].type);
        }
        EXPECT_EQ("vexo", fields[0].text);
        EXPECT_EQ("site-a", fields[1].text);
        EXPECT_EQ("web", fields[2].text);
        EXPECT_EQ(sequences[i], fields[5].i32) << "record " << i;
        EXPECT_EQ(stamps[i], fields[6].i32);
        EXPECT_EQ(300, fields[7].i32);
    }
    EXPECT_EQ(4, RVWriter_get_message_count());
    EXPECT_EQ(0, RVWriter_take_send_failures());
    LogCapture log;
    // Finalised here and not just in TearDown, so that the closing count of four messages can be
    // caught in the log.
    finaliseRVWriter();
    EXPECT_TRUE(log.Has("TIB/RV WRITER - finalising"));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - 4 messages written"));
    module_props props = props_for(server->daemon()); // TearDown finalises again
    ASSERT_EQ(0, initialiseRVWriter_no_context(&props));
}

// The id gives the group and the place in it: 100 onwards for the first group of identifiers, 200
// for the second and 300 for the measured values, so Host as the second of its group gets 101.
TEST_F(Writer, EntriesCarryTheirFieldIds)
{
    Record r = make_record("web", "dns", "daily", 1700000000, {{"ClientIP", "10.0.0.1"}, {"Host", nullptr}},
                           {{"Status", "ok"}},
                           {{"Bytes", 1234.5}, {"Time", FLT_MAX}, {"Huge", 1e300}});
    post(r.get());
    std::vector<Field> fields = receive();
    // Eight header fields plus 2 + 1 + 3 entries make 14, so the entries start at index 8.
    ASSERT_EQ(14u, fields.size());
    struct Expect {
        const char *name;
        int id;
        int type;
    } expect[] = {{"ClientIP", 100, 1}, {"Host", 101, 1},  {"Status", 200, 1},
                  {"Bytes", 300, 3},    {"Time", 301, 3},  {"Huge", 302, 3}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(expect[i].name, fields[8 + i].name);
        EXPECT_EQ(expect[i].id, fields[8 + i].id);
        EXPECT_EQ(expect[i].type, fields[8 + i].type);
    }
    EXPECT_EQ("10.0.0.1", fields[8].text);
    EXPECT_EQ("", fields[9].text); // no value
    EXPECT_EQ("ok", fields[10].text);
    // Values are sent as 32-bit floats. 1234.5 has an exact float form, so it can be compared for
    // equality.
    EXPECT_EQ(1234.5f, fields[11].f32);
    EXPECT_EQ(FLT_MAX, fields[12].f32); // UE without value
    // 1e300 is far beyond the range of a float and arrives as positive infinity, which keeps it
    // distinct from FLT_MAX.
    EXPECT_TRUE(std::isinf(fields[13].f32) && fields[13].f32 > 0);
}

// Whatever the values contain, the subject keeps its five levels, so a subscriber's pattern
// matches by position. Only the subject is escaped.
TEST_F(Writer, ValuesNeverAddSubjectLevels)
{
    struct Case {
        const char *source, *topic, *analysis, *subject;
    } cases[] = {
        {"web", "dns", "daily", "quellix.vhub.web.dns.daily"},
        {"a.b", "*", ">", "quellix.vhub.a%2Eb.%2A.%3E"},
        {"", "x y", "50%", "quellix.vhub.%00.x%20y.50%25"},
        {"..", "dns", "", "quellix.vhub.%2E%2E.dns.%00"},
    };
    for (const Case &c : cases) {
        Record r = make_record(c.source, c.topic, c.analysis, 1700000000);
        post(r.get());
        std::string subject;
        std::vector<Field> fields = receive(&subject);
        EXPECT_EQ(c.subject, subject);
        const Field *source = find(fields, "Source");
        ASSERT_NE(nullptr, source);
        EXPECT_EQ(c.source, source->text); // the field keeps the value as it is
    }
    EXPECT_EQ(0, RVWriter_get_bad_subject_count());
}

TEST_F(Writer, RecordWithoutLegalSubjectIsDroppedAndCounted)
{
    // 63 dots become 189 characters each, so the three elements alone need 567, far more than a
    // subject may have.
    std::string dots(63, '.'); // 189 characters escaped: three exceed 254
    Record bad = make_record(dots.c_str(), dots.c_str(), dots.c_str(), 1700000000);
    LogCapture log;
    // Dropped is a different result from not sent: another try would fail in the same way, so the
    // record is counted as a bad subject and not as a send failure.
    EXPECT_EQ(RV_WRITE_DROPPED, _writeRVIpdrRecord(bad.get()));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _buildIpdrRecordMsg - unable to set message subject"));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _writeRVIpdrRecord - could not create RV message from IPDR"));
    EXPECT_EQ(1, RVWriter_get_bad_subject_count());
    EXPECT_EQ(0, RVWriter_take_send_failures()); // dropped, not offered again

    Record good = make_record("web", "dns", "daily", 1700000000);
    EXPECT_EQ(RV_WRITE_SENT, _writeRVIpdrRecord(good.get()));
    std::string subject;
    std::vector<Field> fields = receive(&subject); // the dropped record never reached the bus
    EXPECT_EQ("quellix.vhub.web.dns.daily", subject);
    // The number is taken before the subject is built, so a dropped record leaves a gap: the good
    // one has the same time stamp and continues with 21.
    EXPECT_EQ(21, find(fields, "Sequence")->i32); // the dropped one used 11
    EXPECT_EQ(1, RVWriter_get_message_count());

    // The cast comes before the addition, which would overflow in a plain int. The short names
    // copied in below replace the 63 dots, so the subject is now legal and the time stamp alone
    // stops the record.
    bad->header->TimeStamp = static_cast<time_t>(INT32_MAX) + 1; // not a 32-bit time
    std::strcpy(bad->header->Source, "web");
    std::strcpy(bad->header->Topic, "dns");
    std::strcpy(bad->header->Analysis, "daily");
    EXPECT_EQ(RV_WRITE_DROPPED, _writeRVIpdrRecord(bad.get()));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _buildIpdrRecordMsg - unable to set TimeStamp"));
    // Failures to build a message have a counter of their own: the bad subject above is not
    // included in it.
    EXPECT_EQ(1, RVWriter_get_build_failure_count());
}

TEST_F(Writer, SendFailureIsReportedAndRecordGoesOutWhenServerReturns)
{
    Record r = make_record("web", "dns", "daily", 1700000000);
    // The writer has already connected, so this tests the loss of a working connection and not a
    // start without a server.
    server->stop();
    LogCapture log(LumoZepMSG_WARNING);
    post(r.get());
    EXPECT_EQ(1, RVWriter_take_send_failures()); // never success
    // The first call took the count and reset it, so one failure is not reported twice.
    EXPECT_EQ(0, RVWriter_take_send_failures());
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _writeRVIpdrRecordBus - unable to send message - "));
    EXPECT_TRUE(log.Has("TIB/RV WRITER - _writeRVIpdrRecord - could not send RV message"));
    EXPECT_EQ(0, RVWriter_get_message_count());

    ASSERT_TRUE(server->start());
    // A new subscriber is needed, since the first one's connection ended with the server. The
    // writer is not initialised again and has to reconnect by itself.
    nats_peer::Subscriber again;
    ASSERT_TRUE(again.subscribe(server->port(), "quellix.>"));
    ASSERT_EQ(RV_WRITE_SENT, OfferUntilSent(r.get()));
    BusMessage got;
    ASSERT_TRUE(again.next(got));
    EXPECT_EQ("quellix.vhub.web.dns.daily", got.subject);
    // The same record was tried at least twice, but only the try that succeeded counts.
    EXPECT_EQ(1, RVWriter_get_message_count());
}

// Records of one batch are published without waiting and confirmed once;
// while the server is away every one of them fails and the batch reports it.
TEST_F(Writer, ABatchIsConfirmedOnceAndFailsWhileTheServerIsAway)
{
    Record a = make_record("web", "dns", "daily", 1700000000);
    Record b = make_record("web", "dns", "weekly", 1700000000);
    // Between begin and end the two records go out without a wait for each. The result of the
    // batch is known only from RVWriter_end_batch, which therefore has to be called before the
    // checks.
    RVWriter_begin_batch();
    post(a.get());
    post(b.get());
    EXPECT_EQ(0, RVWriter_end_batch());
    EXPECT_EQ(0, RVWriter_take_send_failures());
    std::string subject;
    receive(&subject);
    EXPECT_EQ("quellix.vhub.web.dns.daily", subject);
    receive(&subject);
    EXPECT_EQ("quellix.vhub.web.dns.weekly", subject);
    EXPECT_EQ(2, RVWriter_get_message_count());
    EXPECT_EQ(0, RVWriter_end_batch()); // an empty batch waits for nothing

    server->stop();
    RVWriter_begin_batch();
    post(a.get());
    post(b.get());
    // The two records failed when they were posted, so nothing is left to confirm and the batch
    // itself returns 0. A caller has to look at the send failures as well: a 0 from here alone
    // does not mean that the records went out.
    EXPECT_EQ(0, RVWriter_end_batch()); // nothing was published
    EXPECT_EQ(2, RVWriter_take_send_failures());
    // Still the two messages of the first batch.
    EXPECT_EQ(2, RVWriter_get_message_count());
}

} // namespace
