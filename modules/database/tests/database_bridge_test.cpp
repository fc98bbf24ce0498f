// libLumoModuleDatabase inside a real pqa_m_bridge: events sent over loopback
// are walked, mapped and handed on as records, one per event and mapping.
// No record writer is linked into the module yet, so the records reach the
// multiplexer's type-2 slot, which the bridge's log shows.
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
    const std::string record = "MAPPING - _process_token_message - generating message type 2";
    EXPECT_TRUE(WaitFor([&] { return CountOf(bridge.Log(), record) == size_t(kCount); })) << bridge.Log();
    EXPECT_EQ(CountOf(bridge.Log(), "MESSAGE MULTIPLEXER - handling message type 1"), size_t(kCount));
    EXPECT_TRUE(bridge.LogHas("READER - nvp: myId = 1"));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
}

} // namespace
