// The daemon's configuration files: first read, change, removal, and the
// host table rebuilt from them with its 65535-host bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "IcmpMonitor.h"
#include "LumoZepMsg.h"

namespace {

std::string Profile(const std::vector<std::string> &hosts)
{
    std::string text = "<?xml version=\"1.0\"?>\n<profile><icmp>\n";
    for (const std::string &host : hosts)
        text += "<icmpelement><icmpfields><host>" + host +
                "</host><a>1</a><a>1</a><a>1</a><a>64</a><a>0</a><a>0</a><a>60</a><a>0</a><a>0</a><extra/>"
                "</icmpfields></icmpelement>\n";
    return text + "</icmp></profile>\n";
}

class ConfigTest : public ::testing::Test {
protected:
    std::string dir;
    IcmpEngine engine;

    void SetUp() override
    {
        char pattern[] = "/tmp/icmp_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        icmpConfigFiles().clear();
    }
    void TearDown() override
    {
        icmpConfigFiles().clear();
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    void Write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/" + name) << text;
    }
    std::vector<std::string> Hosts()
    {
        std::vector<std::string> hosts;
        for (const IcmpConfigFile &file : icmpConfigFiles())
            for (const IcmpQueryPtr &host : file.hosts)
                hosts.push_back(host->host);
        return hosts;
    }
};

TEST_F(ConfigTest, FilesAreReadRereadWhenChangedAndDroppedWhenRemoved)
{
    Write("a.xml", Profile({"10.0.0.1", "10.0.0.2"}));
    Write("b.xml", Profile({"10.0.1.1"}) + "<broken");
    for (const char *name : {"a.xml", "b.xml", "missing.xml"}) {
        IcmpConfigFile file;
        file.path = dir + "/" + name;
        icmpConfigFiles().push_back(std::move(file));
    }
    icmpCheckConfigFiles(engine);
    EXPECT_EQ(engine.configChanged.load(), 1);
    ASSERT_EQ(icmpConfigFiles().size(), 2u) << "a missing file is dropped";
    EXPECT_EQ(Hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"})) << "an XML error gives no host";
    EXPECT_EQ(rebuildHostTable(engine), 2);
    EXPECT_EQ(engine.hostTable[1]->host, "10.0.0.2");

    engine.configChanged = 0;
    icmpCheckConfigFiles(engine);
    EXPECT_EQ(engine.configChanged.load(), 0) << "nothing changed";

    sleep(1); // a new modification time
    Write("a.xml", Profile({"10.0.0.9"}));
    FILE *log = tmpfile();
    LumoZepMsgSetLevel(LumoZepMSG_INFO);
    LumoZepMsgSetStream(log);
    icmpCheckConfigFiles(engine);
    unlink((dir + "/a.xml").c_str());
    icmpCheckConfigFiles(engine);
    LumoZepMsgSetStream(stderr);
    rewind(log);
    std::string text(8192, '\0');
    text.resize(fread(text.data(), 1, text.size(), log));
    fclose(log);
    EXPECT_NE(text.find("Configuration file " + dir + "/a.xml has changed"), std::string::npos) << text;
    EXPECT_NE(text.find("Configuration file " + dir + "/a.xml has been removed"), std::string::npos) << text;
    EXPECT_EQ(engine.configChanged.load(), 1);
    EXPECT_TRUE(Hosts().empty());
}

TEST_F(ConfigTest, HostTableHoldsAtMost65535Hosts)
{
    IcmpConfigFile file;
    file.path = dir + "/many.xml";
    for (int i = 0; i < 70000; ++i) {
        file.hosts.emplace_back(allocQuery(nullptr));
        file.hosts.back()->host = std::to_string(i);
    }
    icmpConfigFiles().push_back(std::move(file));
    EXPECT_EQ(countQueries(), 70000);
    FILE *log = tmpfile();
    LumoZepMsgSetStream(log);
    EXPECT_EQ(rebuildHostTable(engine), 65535);
    LumoZepMsgSetStream(stderr);
    rewind(log);
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), log));
    fclose(log);
    EXPECT_NE(text.find("Ignoring 4465 entries from configuration files"), std::string::npos) << text;
    EXPECT_EQ(engine.hostTable.back()->host, "65534");
}

} // namespace
