// A real pqa_m_bridge whose datalog module meets a file it may not open
// (owned by another user, as one left by a run by hand as root is for the
// service user) and a symbolic link in a file's place, while a third test
// streams: the third test's lines all arrive meanwhile, the two files' lines
// are held, none dropped and the link never followed, and once the files
// are mended their lines arrive in order (the link's at its next line, the
// other's at the module's periodic try). Each trouble is said once.
#include "BridgeHarness.h"
#include "DatalogTestFiles.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace bridgetest;
using datalogtest::SeqsIn;
using datalogtest::XmlProblems;

namespace {

const std::string &kHeader = datalogtest::kSeqHeader;
const std::string kClosing = "</datalog>\n";

// The bridge started from here on cannot open files whatever their modes,
// as a bridge running as its service user cannot. Nothing to take away
// for a test not run as root.
bool BridgeWithoutFileOverride()
{
    if (geteuid() != 0)
        return true;
    return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

TEST(DatalogHeldLines, OneFileThatCannotTakeLinesHoldsBackNoOtherAndLosesNone)
{
    ASSERT_TRUE(BridgeWithoutFileOverride());
    Home home;
    AddSeqTemplate(home);
    WriteFile(home.Path("logfile.props"), "DataFile = " + home.Path("events.dat") + "\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}});
    const std::string profile = home.Path("vdx/datalogs/bridge");
    const std::string blocked = profile + "/blocked/datalog.xml", linked = profile + "/linked/datalog.xml",
                      flowing = profile + "/flowing/datalog.xml", elsewhere = home.Path("elsewhere.xml");
    fs::create_directories(profile + "/blocked");
    fs::create_directories(profile + "/linked");
    WriteFile(blocked, kHeader + kClosing);
    ASSERT_EQ(chown(blocked.c_str(), 65534, 65534), 0);
    fs::permissions(blocked, fs::perms(0600));
    WriteFile(elsewhere, kHeader + kClosing);
    fs::create_symlink(elsewhere, linked);

    Bridge bridge(home, 0, {"-messagelevel", "warn"}); // the installed level
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Output();

    constexpr long kHeld = 2000, kFlowing = 20000, kMore = 100;
    {
        Sender toBlocked(port, kHeld, [](long seq) { return SequencedEvent("blocked", seq); });
        Sender toLinked(port, kHeld, [](long seq) { return SequencedEvent("linked", seq); });
        Sender toFlowing(port, kFlowing, [](long seq) { return SequencedEvent("flowing", seq); });
        // Every line of the flowing test arrives while the two files cannot
        // take theirs.
        ASSERT_TRUE(WaitFor([&] {
            const auto seqs = SeqsIn(ReadFile(flowing));
            return !seqs.empty() && seqs.back() == kFlowing - 1;
        }, 300s)) << bridge.Log().substr(0, 4000);
        EXPECT_EQ(InOrderComplete(SeqsIn(ReadFile(flowing)), kFlowing, 2), "");
        ASSERT_TRUE(toBlocked.WaitDone(120s));
        ASSERT_TRUE(toLinked.WaitDone(120s));
    }
    EXPECT_EQ(ReadFile(elsewhere), kHeader + kClosing); // never followed
    EXPECT_TRUE(fs::is_symlink(linked));

    // Mended: the file handed back, the link taken away.
    ASSERT_EQ(chown(blocked.c_str(), 0, 0), 0);
    fs::remove(linked);
    // Only the linked test sends more: the blocked test's lines arrive at
    // the module's periodic try, with no event coming.
    Sender moreLinked(port, kMore, [](long seq) { return SequencedEvent("linked", kHeld + seq); });
    for (const auto &[file, count] : {std::pair{blocked, kHeld}, std::pair{linked, kHeld + kMore}}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(WaitFor([&] {
            const auto seqs = SeqsIn(ReadFile(file));
            return !seqs.empty() && seqs.back() == count - 1;
        }, 120s)) << bridge.Log().substr(0, 4000);
        EXPECT_EQ(InOrderComplete(SeqsIn(ReadFile(file)), count, 2), "");
        EXPECT_EQ(ReadFile(file).rfind(kHeader, 0), 0u);
        EXPECT_EQ(XmlProblems(file), "");
        EXPECT_EQ(bridge.Log().find("Module 1 on queue 0 failed to send event"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(elsewhere), kHeader + kClosing);
    ASSERT_TRUE(moreLinked.WaitDone(120s));
    EXPECT_FALSE(fs::exists(home.Path("vdx/datalogs/.held")));
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    // Each trouble said once, in the log and as a status event, and its end
    // once.
    const std::string events = ReadFile(home.Path("events.dat"));
    const std::string log = bridge.Log();
    for (const std::string &said :
         {"Unable to open datalog file '" + blocked + "' Permission denied - its lines are held in '",
          "Unable to open datalog file '" + linked + "' a symbolic link, not followed - its lines are held in '"}) {
        EXPECT_EQ(CountOf(log, said), 1u) << said;
        EXPECT_EQ(CountOf(events, said), 1u) << said;
    }
    for (const std::string &file : {blocked, linked})
        EXPECT_EQ(CountOf(log, "DataLog '" + file + "' takes lines again"), 1u) << file;
}

} // namespace
