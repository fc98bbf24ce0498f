// The parts that read the core library's properties: the bridge address and
// the instance id's Name. Own executable: the property table is process-wide.
#include "comms_test_util.h"

#include "LumoZep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace commstest;

namespace {

class CommsProps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/comms_home_XXXXXX";
        home_ = mkdtemp(dir);
        setenv("TARNHOME", home_.c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("commstest", "test"), LumoZepOK);
    }
    static void TearDownTestSuite()
    {
        LumoZepShutdown();
        std::filesystem::remove_all(home_);
    }
    static std::string home_;
};
std::string CommsProps::home_;

TEST_F(CommsProps, BridgeAddressIsTheConfiguredOneOrNothing)
{
    LogCapture log(LumoZepMSG_WARNING);
    EXPECT_EQ(commsGetMyIPAddr(), loopback()); // the default, 127.0.0.1

    const struct {
        const char *value;
        uint32_t expected; // host order; 0 = refused
    } cases[] = {
        {"010.1.2.3", 0x0A010203u}, // decimal parts
        {"192.168.7.1", 0xC0A80701u},
        {"", 0x7F000001u},          // unset: loopback
        {"bridge.example", 0},      // not a dotted quad: no silent fallback
        {"10.0.0.256", 0},
        {"0.0.0.0", 0},             // would mean every interface
        {"255.255.255.255", 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(LumoZepPropSetValue("BridgeIPAddress", c.value), LumoZepOK);
        EXPECT_EQ(ntohl(commsGetMyIPAddr()), c.expected) << c.value;
    }
    EXPECT_NE(log.Text().find("BridgeIPAddress [bridge.example] is not a usable IPv4 address"), std::string::npos);
    LumoZepPropSetValue("BridgeIPAddress", "127.0.0.1");
}

TEST_F(CommsProps, InstanceIdComesFromName)
{
    const std::string pid = std::to_string(getpid());
    commsDestroySockets();
    EXPECT_EQ(std::string(commsGetInstanceId()), "Lumo/commstest/" + pid);

    ASSERT_EQ(LumoZepPropSetValue("Name", "webmon"), LumoZepOK);
    EXPECT_EQ(std::string(commsGetInstanceId()), "Lumo/commstest/" + pid); // built once
    commsDestroySockets();
    EXPECT_EQ(std::string(commsGetInstanceId()), "Lumo/webmon/" + pid);

    ASSERT_EQ(LumoZepPropSetValue("Name", std::string(80, 'm').c_str()), LumoZepOK);
    commsDestroySockets();
    const std::string id = commsGetInstanceId();
    EXPECT_LE(id.size(), 63u);
    EXPECT_EQ(id.substr(id.size() - pid.size() - 1), "/" + pid);
    EXPECT_EQ(std::count(id.begin(), id.end(), '/'), 2);
}

} // namespace
