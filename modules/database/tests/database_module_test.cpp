// libLumoModuleDatabase loaded as the bridge loads it: the breadth-first walk
// of event trees into token messages, its property file checks, events
// mapped to records that a type-2 handler of the test receives, and records
// published by the module's own writer on a real nats-server.
#include <cfloat>
#include <map>

#include "ModuleHarness.h"
#include "delivery_status.h"
#include "message_multiplexer.h"
#include "nats_peer.h"

namespace {

using namespace lumo::moduletest;
using Tokens = std::map<std::string, std::string>;

std::vector<Tokens> gMessages;

void KeepTokens(name_value_pair *entry, void *user)
{
    if (entry->name[0] != '\0')
        (*static_cast<Tokens *>(user))[entry->name] = entry->value != nullptr ? entry->value : "(null)";
}

// Stands in for the mapping on message type 1: keeps each message's tokens.
void CaptureTokens(message_container *message)
{
    Tokens tokens;
    process_all_nvp(message->tokens, KeepTokens, &tokens);
    gMessages.push_back(tokens);
}

struct Record {
    std::string Binary, RunLocation, Source, host;
    double rtt = -1;
    time_t stamp = 0;
};
std::vector<Record> gRecords;
bool gRefuse = false;

// Stands in for the bus writer on message type 2.
void CaptureRecord(message_container *message)
{
    if (gRefuse) {
        message_delivery_report_failure();
        return;
    }
    const ipdr_record *r = message->ipdr;
    Record record{r->header->Binary, r->header->RunLocation, r->header->Source,
                  r->numSEs > 0 && r->SEs[0].value ? r->SEs[0].value : "", r->numUEs > 0 ? r->UEs[0].value : -1,
                  r->header->TimeStamp};
    gRecords.push_back(record);
}

const char *const kMapping = "VHUB {\n"
                             "  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
                             "  header: 'Period=60'\n"
                             "  SE: 'host=$monitorHost' UE: 'rtt=$rtt'\n"
                             "}\n";

class DatabaseModuleTest : public ::testing::Test {
protected:
    // One bus for the suite: the module's writer needs a server to start.
    static void SetUpTestSuite()
    {
        server_ = new nats_peer::NatsServer();
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        home_ = ProcessHome::Path();
        WriteFile(home_ + "/etc/metering.rec", kMapping);
        WriteProps(server_->daemon());
        gMessages.clear();
        gRecords.clear();
        gRefuse = false;
    }
    // A module started with the property file, with the test's handler on `type`.
    std::unique_ptr<LoadedModule> Start(int type, message_container_handler_fn handler)
    {
        auto module = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, (home_ + "/etc/database.props").c_str());
        EXPECT_TRUE(module->Loaded()) << module->LoadError();
        EXPECT_EQ(module->Init(), LUMO_MODULE_SUCCESS) << module->LastError();
        message_multiplexer_register_callback(type, handler);
        return module;
    }
    void WriteProps(const std::string &daemon)
    {
        WriteFile(home_ + "/etc/database.props", "# metering\nMapping.File: \"" + home_ +
                                                     "/etc/metering.rec\"\nTibRv.Daemon: \"" + daemon + "\"\n");
    }
    static nats_peer::NatsServer *server_;
    std::string home_;
};
nats_peer::NatsServer *DatabaseModuleTest::server_ = nullptr;

// A tree with numbered nodes: children of `parent` are added in order.
QUILLHANDLE Node(QUILLHANDLE parent, const char *type, const Properties &properties)
{
    QUILLHANDLE node = Quill_create(type);
    for (const auto &[name, value] : properties)
        Quill_setProperty(node, name.c_str(), value.c_str(), STRING_TYPE);
    if (parent != nullptr)
        Quill_addQuill(parent, node);
    return node;
}

TEST_F(DatabaseModuleTest, AMonitorEventGivesExactlyOneMessageWithTheModulesTokens)
{
    auto module = Start(MESSAGE_TYPE_TOKENS, CaptureTokens);
    Tree event = MakeEvent({{"monitorHost", "host1"}, {"rtt", "12"}, {"_urls_", "x"}});
    ASSERT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gMessages.size(), 1u);
    const Tokens expected{{"monitorHost", "host1"}, {"rtt", "12"},  {"_urls_", "x"},   {"from", "host1"},
                          {"pollId", gMessages[0]["pollId"]}, {"myId", "1"}, {"parentId", "0"}};
    EXPECT_EQ(gMessages[0], expected);

    // The node's own from stays; without monitorHost and from: "unknown".
    ASSERT_EQ(module->Offer(MakeEvent({{"from", "mine"}, {"monitorHost", "host1"}}).get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(module->Offer(MakeEvent({{"rtt", "3"}}).get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gMessages.size(), 3u);
    EXPECT_EQ(gMessages[1]["from"], "mine");
    EXPECT_EQ(gMessages[2]["from"], "unknown");
    EXPECT_EQ(std::stoi(gMessages[1]["pollId"]), std::stoi(gMessages[0]["pollId"]) + 1);

    // A watch event is not metered and does not count.
    ASSERT_EQ(module->Offer(MakeWatch("Running ...", 0, "VDX").get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(module->Offer(MakeEvent({{"rtt", "4"}}).get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gMessages.size(), 4u);
    EXPECT_EQ(std::stoi(gMessages[3]["pollId"]), std::stoi(gMessages[2]["pollId"]) + 1);
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

TEST_F(DatabaseModuleTest, TheWalkIsBreadthFirstFromTheRootsFirstChildAndSkipsNologSubtrees)
{
    auto module = Start(MESSAGE_TYPE_TOKENS, CaptureTokens);
    Tree event(Quill_create("event"));
    QUILLHANDLE data = Node(event.get(), "data", {{"name", "data"}});
    QUILLHANDLE a = Node(data, "page", {{"name", "a"}});
    Node(data, "page", {{"name", "c"}});
    Node(a, "item", {{"name", "b"}});
    QUILLHANDLE hidden = Node(data, "page", {{"name", "hidden"}, {"_nolog_", ""}});
    Node(hidden, "item", {{"name", "under hidden"}});
    Node(event.get(), "other", {{"name", "second root child"}});
    long number = 42;
    Quill_setProperty(a, "bytes", &number, NUMBER_TYPE);

    ASSERT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    std::vector<std::string> seen;
    for (Tokens &t : gMessages)
        seen.push_back(t["name"] + " " + t["myId"] + "/" + t["parentId"]);
    EXPECT_EQ(seen, (std::vector<std::string>{"data 1/0", "a 2/1", "c 3/1", "b 5/2"}));
    EXPECT_EQ(gMessages[1]["bytes"], "42");

    // A root without children gives nothing; an event without type is refused.
    Tree bare(Quill_create("event"));
    ASSERT_EQ(module->Offer(bare.get()), LUMO_MODULE_SUCCESS);
    EXPECT_EQ(gMessages.size(), 4u);
    Tree untyped(Quill_create(nullptr));
    if (untyped != nullptr) {
        EXPECT_EQ(module->Customise(untyped.get()), LUMO_MODULE_FAILURE);
    }
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

TEST_F(DatabaseModuleTest, ThePollIdRunsFrom0To65535AndWraps)
{
    auto module = Start(MESSAGE_TYPE_TOKENS, CaptureTokens);
    Tree event = MakeEvent({{"rtt", "1"}});
    ASSERT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    int start = std::stoi(gMessages[0]["pollId"]);
    for (int i = 1; i <= 65536 - start; ++i)
        ASSERT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    EXPECT_EQ(gMessages[gMessages.size() - 2]["pollId"], "65535");
    EXPECT_EQ(gMessages.back()["pollId"], "0");
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

TEST_F(DatabaseModuleTest, APropertyFileMustBeNamed)
{
    for (const char *propFile : {static_cast<const char *>(nullptr), "NONE", "", "/nonexistent/db.props"}) {
        SCOPED_TRACE(propFile != nullptr ? propFile : "(null)");
        LogCapture log(home_ + "/log.txt");
        LoadedModule module(LUMO_MODULE_PATH, propFile);
        ASSERT_TRUE(module.Loaded()) << module.LoadError();
        EXPECT_EQ(module.Init(), LUMO_MODULE_FAILURE);
        EXPECT_EQ(module.LastError(), "");
        EXPECT_NE(log.Text().find("DB MODULE - initModule: failed to open props file"), std::string::npos);
    }
}

// The error text names the record file, the line and the reason of the
// first refusal: the bridge repeats it where a service manager keeps it.
TEST_F(DatabaseModuleTest, ABadMappingFailsTheStartWithAnErrorTextNamingItsCause)
{
    const std::string file = home_ + "/etc/metering.rec";
    const struct {
        const char *what, *records, *cause;
    } cases[] = {
        {"mapping refused", "VHUB { header: 'host=x' }\n",
         " line 1: MAPPING - PARSE - mapping_record_handler - unable to process header line host=x"},
        {"syntax error", "# rules\nVHUB {\n  header: 'Source=web' ;\n}\n", " line 3: parse error"},
        {"enrichment refused", "ENRICH {\n  nosuch: 'x=1'\n}\n",
         " line 2: ENRICHMENT - parse_enrichment_modules - unknown module nosuch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(file, c.records);
        LoadedModule module(LUMO_MODULE_PATH, (home_ + "/etc/database.props").c_str());
        ASSERT_TRUE(module.Loaded());
        EXPECT_EQ(module.Init(), LUMO_MODULE_FAILURE);
        EXPECT_EQ(module.LastError().rfind("DB MODULE - initModule: initialise_ipdr_mapping_no_context() failed - "
                                           "record file " + file + c.cause, 0),
                  0u)
            << module.LastError();
    }
}

TEST_F(DatabaseModuleTest, EventsAreMappedToRecordsAndARefusedRecordKeepsTheEvent)
{
    auto module = Start(MESSAGE_TYPE_IPDR_WRITE, CaptureRecord);
    Tree event = MakeEvent({{"monitorHost", "host1"}, {"rtt", "12.5"}});
    ASSERT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].Binary, "database_module");
    EXPECT_EQ(gRecords[0].RunLocation, "host1");
    EXPECT_EQ(gRecords[0].Source, "web");
    EXPECT_EQ(gRecords[0].host, "host1");
    EXPECT_EQ(gRecords[0].rtt, 12.5);

    // The writer cannot send: the module's send fails and the bridge keeps
    // the event; offered again once the writer is back, it goes out.
    gRefuse = true;
    EXPECT_EQ(module->Offer(event.get()), LUMO_MODULE_FAILURE);
    gRefuse = false;
    EXPECT_EQ(module->Offer(event.get()), LUMO_MODULE_SUCCESS);
    EXPECT_EQ(gRecords.size(), 2u);
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

// The module's own writer publishes each record; while the server is away
// the send fails (the bridge would keep the event), and once the writer has
// reconnected the same event goes out.
TEST_F(DatabaseModuleTest, RecordsArePublishedOnTheBusAndAFailedSendKeepsTheEvent)
{
    auto module = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, (home_ + "/etc/database.props").c_str());
    ASSERT_TRUE(module->Loaded()) << module->LoadError();
    ASSERT_EQ(module->Init(), LUMO_MODULE_SUCCESS) << module->LastError();
    auto subscriber = std::make_unique<nats_peer::Subscriber>();
    ASSERT_TRUE(subscriber->subscribe(server_->port(), "quellix.vhub.>"));

    auto expectRecord = [&](const char *host, float rtt) {
        nats_peer::BusMessage message;
        ASSERT_TRUE(subscriber->next(message));
        EXPECT_EQ(message.subject, "quellix.vhub.web.dns.daily");
        std::vector<nats_peer::Field> fields;
        ASSERT_TRUE(nats_peer::decode(message.payload, fields));
        std::map<std::string, nats_peer::Field> byName;
        for (const nats_peer::Field &f : fields)
            byName[f.name] = f;
        EXPECT_EQ(byName["host"].text, host);
        EXPECT_EQ(byName["host"].id, 100);
        EXPECT_EQ(byName["rtt"].f32, rtt);
        EXPECT_EQ(byName["rtt"].id, 300);
        EXPECT_EQ(byName["Sequence"].i32 % 10, 1);
    };
    ASSERT_EQ(module->Offer(MakeEvent({{"monitorHost", "host1"}, {"rtt", "12.5"}}).get()), LUMO_MODULE_SUCCESS);
    expectRecord("host1", 12.5f);

    server_->stop();
    subscriber.reset();
    Tree kept = MakeEvent({{"monitorHost", "host2"}, {"rtt", "3"}});
    const unsigned long failures = message_delivery_failure_count();
    EXPECT_EQ(module->Offer(kept.get()), LUMO_MODULE_FAILURE);
    EXPECT_GT(message_delivery_failure_count(), failures);

    ASSERT_TRUE(server_->start());
    subscriber = std::make_unique<nats_peer::Subscriber>();
    ASSERT_TRUE(subscriber->subscribe(server_->port(), "quellix.vhub.>"));
    int result = LUMO_MODULE_FAILURE;
    for (int i = 0; i < 100 && result != LUMO_MODULE_SUCCESS; ++i) { // the writer reconnects by itself
        result = module->Offer(kept.get());
        if (result != LUMO_MODULE_SUCCESS)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(result, LUMO_MODULE_SUCCESS);
    expectRecord("host2", 3.0f);
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

// A record that can never get a legal subject (escaped, it is longer than a
// subject may be) is dropped and counted; the event is not kept for it.
TEST_F(DatabaseModuleTest, ARecordWithoutALegalSubjectIsDroppedNotRetried)
{
    WriteFile(home_ + "/etc/metering.rec", "VHUB {\n  header: 'Source=$dots' header: 'Topic=$dots'\n"
                                           "  header: 'Analysis=daily' header: 'Period=60' UE: 'rtt=$rtt'\n}\n");
    LoadedModule module(LUMO_MODULE_PATH, (home_ + "/etc/database.props").c_str());
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Init(), LUMO_MODULE_SUCCESS) << module.LastError();
    const unsigned long dropped = message_delivery_dropped_count();
    EXPECT_EQ(module.Offer(MakeEvent({{"dots", std::string(60, '.')}, {"rtt", "1"}}).get()),
              LUMO_MODULE_SUCCESS);
    EXPECT_EQ(message_delivery_dropped_count(), dropped + 1);
    EXPECT_EQ(module.Shutdown(), LUMO_MODULE_SUCCESS);
}

// The bus server is away at start: the module starts all the same (the
// bridge's other outputs go on), one warning names the server, and events
// fail (the bridge keeps them) until it is reached.
TEST_F(DatabaseModuleTest, AWriterWhoseServerIsAwayStartsAndKeepsEvents)
{
    nats_peer::NatsServer away; // its port held, never started
    const int port = away.port();
    WriteProps(away.daemon());
    LogCapture log(home_ + "/away.log");
    LoadedModule module(LUMO_MODULE_PATH, (home_ + "/etc/database.props").c_str());
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Init(), LUMO_MODULE_SUCCESS) << module.LastError();
    EXPECT_TRUE(log.Has("bus server 127.0.0.1:" + std::to_string(port) + " not reachable yet: records wait"))
        << log.Text();
    EXPECT_EQ(module.Offer(MakeEvent({{"monitorHost", "host1"}, {"rtt", "1"}}).get()), LUMO_MODULE_FAILURE);
    EXPECT_TRUE(log.Has("not delivered, event kept"));
    EXPECT_EQ(module.Shutdown(), LUMO_MODULE_SUCCESS);
}

// An event offered again after a failed send keeps the time of its first
// offering in its records; another event, or the same one offered anew
// after it went out, gets the time it is offered at.
TEST_F(DatabaseModuleTest, ARetriedEventKeepsTheTimeOfItsFirstOffering)
{
    auto module = Start(MESSAGE_TYPE_IPDR_WRITE, CaptureRecord);
    auto nextSecond = [](time_t after) {
        while (time(nullptr) <= after) // bounded: the clock moves on within a second
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    Tree kept = MakeEvent({{"monitorHost", "host1"}, {"rtt", "1"}});
    Tree other = MakeEvent({{"monitorHost", "host2"}, {"rtt", "2"}});

    gRefuse = true;
    const time_t firstFrom = time(nullptr);
    EXPECT_EQ(module->Offer(kept.get()), LUMO_MODULE_FAILURE);
    const time_t firstTo = time(nullptr);
    nextSecond(firstTo);
    EXPECT_EQ(module->Offer(kept.get()), LUMO_MODULE_FAILURE);
    nextSecond(time(nullptr));
    gRefuse = false;
    const time_t retried = time(nullptr);
    ASSERT_EQ(module->Offer(kept.get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_GE(gRecords[0].stamp, firstFrom);
    EXPECT_LE(gRecords[0].stamp, firstTo);
    EXPECT_LT(gRecords[0].stamp, retried);

    // Sent once, the same event offered again is a new offering.
    nextSecond(time(nullptr));
    const time_t again = time(nullptr);
    ASSERT_EQ(module->Offer(kept.get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gRecords.size(), 2u);
    EXPECT_GE(gRecords[1].stamp, again);

    // A failed event followed by a different one: the other has its own time.
    gRefuse = true;
    EXPECT_EQ(module->Offer(kept.get()), LUMO_MODULE_FAILURE);
    nextSecond(time(nullptr));
    gRefuse = false;
    const time_t otherAt = time(nullptr);
    ASSERT_EQ(module->Offer(other.get()), LUMO_MODULE_SUCCESS);
    ASSERT_EQ(gRecords.size(), 3u);
    EXPECT_EQ(gRecords[2].host, "host2");
    EXPECT_GE(gRecords[2].stamp, otherAt);
    EXPECT_EQ(module->Shutdown(), LUMO_MODULE_SUCCESS);
}

} // namespace
