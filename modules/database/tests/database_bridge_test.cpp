// libLumoModuleDatabase inside a real pqa_m_bridge: events sent over loopback
// are walked, mapped and handed on as records, one per event and mapping.
// No record writer is linked into the module yet: the mapping reports each
// record undelivered and the bridge keeps the event and offers it again.
#include "BridgeHarness.h"

using namespace bridgetest;

namespace {

TEST(DatabaseBridgeTest, EveryEventOfAMonitorIsMappedInsideTheBridge)
{
    Home home;
    WriteFile(home.Path("etc/metering.rec"),
              "VHUB {\n  header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"
              "  header: 'Period=60' SE: 'host=$sender' UE: 'seq=$seq'\n}\n");
    WriteFile(home.Path("etc/database.props"), "Mapping.File: \"" + home.Path("etc/metering.rec") + "\"\n");
    home.SetModules({{"libLumoModuleDatabase", home.Path("etc/database.props")}});
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log() << bridge.Output();

    constexpr long kCount = 5;
    Sender sender(port, kCount, [](long seq) { return SequencedEvent("alpha", seq); });
    EXPECT_TRUE(sender.WaitDone());
    // The first event is walked and mapped, kept, and offered again.
    EXPECT_TRUE(WaitFor([&] {
        return CountOf(bridge.Log(), "DB MODULE - sendEvent: records of event 0 not delivered, event kept") >= 2;
    })) << bridge.Log();
    EXPECT_TRUE(bridge.LogHas("READER - nvp: myId = 1"));
    EXPECT_TRUE(bridge.LogHas("READER - nvp: sender = alpha"));
    EXPECT_TRUE(bridge.LogHas("MAPPING - _process_token_message - no record writer, record not sent"));
    EXPECT_FALSE(bridge.LogHas("records of event 1 not delivered")); // nothing overtakes the kept event
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
}

} // namespace
