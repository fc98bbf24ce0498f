// The daemon's configuration files: first read, change, removal, and the
// host table rebuilt from them with its 65535-host bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CapturedLog.h"
#include "TempTree.h"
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
    testsupport::TempDir folder{"icmp_config"};
    std::string dir = folder.path();
    IcmpEngine engine;

    void SetUp() override { icmpConfigFiles().clear(); }
    void TearDown() override { icmpConfigFiles().clear(); }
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
    std::string text;
    {
        testsupport::LogCapture log;
        LumoZepMsgSetLevel(LumoZepMSG_INFO);
        icmpCheckConfigFiles(engine);
        unlink((dir + "/a.xml").c_str());
        icmpCheckConfigFiles(engine);
        text = log.Text();
    }
    EXPECT_NE(text.find("Configuration file " + dir + "/a.xml has changed"), std::string::npos) << text;
    EXPECT_NE(text.find("Configuration file " + dir + "/a.xml has been removed"), std::string::npos) << text;
    EXPECT_EQ(engine.configChanged.load(), 1);
    EXPECT_TRUE(Hosts().empty());
}

// An unresolvable host is said once per change of its entry: reading its
// file again, for an edit elsewhere, leaves it quiet; an edit of the entry
// itself has it said again, at its new line.
TEST_F(ConfigTest, UnresolvableHostIsSaidAgainOnlyWhenItsEntryChanges)
{
    IcmpConfigFile file;
    file.path = dir + "/a.xml";
    Write("a.xml", Profile({"gone.invalid", "lost.invalid"}));
    ASSERT_EQ(readIcmpConfigFile(file), 0);
    ASSERT_EQ(file.hosts.size(), 2u);
    testsupport::LogCapture log;
    for (IcmpQueryPtr &host : file.hosts)
        noteHostLookup(host.get(), false);
    const std::string path = file.path;
    EXPECT_TRUE(log.Has("gone.invalid: Unable to locate host entry (entry at line 3 of configuration file " + path +
                        ")")) << log.Text();
    EXPECT_TRUE(log.Has("lost.invalid: Unable to locate host entry (entry at line 4 of configuration file " + path +
                        ")")) << log.Text();
    log.Take();

    // A new host first, and the second entry edited.
    std::string edited = Profile({"10.0.0.1", "gone.invalid", "lost.invalid"});
    const size_t lost = edited.find("lost.invalid</host><a>1</a>");
    ASSERT_NE(lost, std::string::npos);
    edited.replace(lost, strlen("lost.invalid</host><a>1</a>"), "lost.invalid</host><a>2</a>");
    Write("a.xml", edited);
    ASSERT_EQ(readIcmpConfigFile(file), 0);
    ASSERT_EQ(file.hosts.size(), 3u);
    for (IcmpQueryPtr &host : file.hosts)
        if (host->host != "10.0.0.1")
            noteHostLookup(host.get(), false);
    const std::string said = log.Take();
    EXPECT_EQ(said.find("gone.invalid"), std::string::npos) << said;
    EXPECT_NE(said.find("lost.invalid: Unable to locate host entry (entry at line 5 of configuration file " + path +
                        ")"), std::string::npos) << said;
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
    std::string text;
    {
        testsupport::LogCapture log;
        EXPECT_EQ(rebuildHostTable(engine), 65535);
        text = log.Text();
    }
    EXPECT_NE(text.find("Ignoring 4465 entries from configuration files"), std::string::npos) << text;
    EXPECT_EQ(engine.hostTable.back()->host, "65534");
}

// The run loop builds a new table under the configuration mutex while a
// check waits for that mutex; the check then finds the file edited again
// before the table's first poll. It frees none of the entries the table
// points to: it waits for the table's polls (here that wait ends at once,
// the engine stopping, and leaves the file for a later check).
TEST_F(ConfigTest, CheckRightAfterARebuildFreesNothingTheNewTableHolds)
{
    Write("a.xml", Profile({"10.0.0.1", "10.0.0.2"}));
    IcmpConfigFile file;
    file.path = dir + "/a.xml";
    icmpConfigFiles().push_back(std::move(file));
    icmpCheckConfigFiles(engine);
    ASSERT_EQ(takeNewHostTable(engine), 2);
    EXPECT_EQ(engine.configChanged.load(), 0);
    const std::vector<icmpQuery *> table = engine.hostTable;

    Write("a.xml", Profile({"10.0.0.9"})); // another size: a change
    engine.engineUsable = 0;
    icmpCheckConfigFiles(engine);
    engine.engineUsable = 1;
    EXPECT_EQ(engine.configChanged.load(), 1) << "the edit is seen";
    std::vector<icmpQuery *> held;
    for (const IcmpQueryPtr &host : icmpConfigFiles().at(0).hosts)
        held.push_back(host.get());
    EXPECT_EQ(held, table) << "the entries of the new table are still the file's";

    // The table's last poll has ended: the next check reads the edit.
    engine.acceptReplies = 0;
    icmpCheckConfigFiles(engine);
    EXPECT_EQ(Hosts(), std::vector<std::string>{"10.0.0.9"});
}

} // namespace
