// Datalog files edited from outside while a real pqa_m_bridge streams into
// them: for each kind of edit (a rotation, cutting the file short in four
// ways, removal, moving its folder) an outside process edits the live file
// again and again. The bridge is held still (SIGSTOP) for each edit, so the
// edit lands between any two steps of the module's work while what the file
// held at that moment is known: it is kept (a copy, a second link, or the
// renamed file itself) and counted. Afterwards the union of all the files
// holds every event's line exactly once, and every file begins with its
// header, ends with the closing tag and holds no NUL byte.
//
// And a second writer of one datalogs folder, in the same bridge or in a
// second bridge, is refused at start while the first goes on intact.
#include "BridgeHarness.h"
#include "DatalogTestFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace bridgetest;
using datalogtest::EachOnce;
using datalogtest::SeqsIn;
using datalogtest::XmlProblems;

namespace {

// Events per kind of edit, and edits per kind: every edit comes after the
// module has written into the file again since the one before. The kinds
// run at once, each on its own sender and folder, in one bridge.
constexpr long kEvents = 20000;
constexpr int kEdits = 10;

const std::string &kHeader = datalogtest::kSeqHeader;

// Holds every thread of the process still until the object goes.
class Held {
public:
    explicit Held(pid_t pid) : pid_(pid)
    {
        kill(pid_, SIGSTOP);
        // Stopped once every thread shows "T"; bounded.
        for (int i = 0; i < 5000 && !AllStopped(); ++i)
            usleep(1000);
    }
    ~Held() { kill(pid_, SIGCONT); }

private:
    bool AllStopped() const
    {
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto &task : fs::directory_iterator(tasks)) {
            const std::string stat = ReadFile(task.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'T' && stat[close + 2] != 't'))
                return false;
        }
        return true;
    }
    pid_t pid_;
};

// A real program run to its end.
void Run(const std::vector<std::string> &argv, const std::string &log)
{
    EXPECT_EQ(testsupport::RunProgram(argv, log, 30s), 0) << argv[0];
}

void CopyFile(const std::string &from, const std::string &to) { WriteFile(to, ReadFile(from)); }

// Where an edit works: the live file, its folder, and a folder of its own
// for what the edit would otherwise destroy.
struct Place {
    std::string file;
    std::string folder;
    std::string kept;
    std::string log;
    int round;
    pid_t bridge;
    int open; // the live file, opened before the bridge was held
    long sentAgain = 0; // events the sender had to send again
    std::string Kept(const char *what) const { return kept + "/" + what + "." + std::to_string(round); }
    // What the live file holds now, read through the descriptor opened
    // earlier, so the copy itself opens nothing at the edit.
    void KeepWhatItHolds() const
    {
        std::string text;
        char block[65536];
        for (ssize_t n; (n = pread(open, block, sizeof block, off_t(text.size()))) > 0;)
            text.append(block, size_t(n));
        WriteFile(Kept("copy"), text);
    }
};

struct EditCase {
    const char *name;
    std::function<void(const Place &)> edit;
};

const EditCase kEditCases[] = {
    {"renamed away and a new empty file made (rotation)",
     [](const Place &p) {
         fs::rename(p.file, p.file + "." + std::to_string(p.round));
         const int fd = open(p.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
         EXPECT_GE(fd, 0);
         close(fd);
     }},
    {"renamed away, a new empty file made a moment later",
     [](const Place &p) {
         fs::rename(p.file, p.file + "." + std::to_string(p.round));
         kill(p.bridge, SIGCONT); // the module may be making its own new file meanwhile
         kill(p.bridge, SIGSTOP);
         const int fd = open(p.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
         EXPECT_GE(fd, 0);
         close(fd);
     }},
    {"truncate -s 0",
     [](const Place &p) {
         p.KeepWhatItHolds();
         Run({testsupport::FindProgram({"/usr/bin/truncate"}), "-s", "0", p.file}, p.log);
     }},
    {"truncate(2) by path",
     [](const Place &p) {
         p.KeepWhatItHolds();
         EXPECT_EQ(truncate(p.file.c_str(), 0), 0);
     }},
    {"copied, then cut short through the open file (copytruncate)",
     [](const Place &p) {
         const int fd = open(p.file.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         CopyFile(p.file, p.file + "." + std::to_string(p.round));
         EXPECT_EQ(ftruncate(fd, 0), 0);
         close(fd);
     }},
    {"removed (rm)",
     [](const Place &p) {
         fs::create_hard_link(p.file, p.Kept("removed"));
         Run({testsupport::FindProgram({"/usr/bin/rm", "/bin/rm"}), "-f", p.file}, p.log);
     }},
    {"its folder moved",
     [](const Place &p) { fs::rename(p.folder, p.folder + ".moved." + std::to_string(p.round)); }},
    {"emptied by a shell redirection (> file)",
     [](const Place &p) {
         p.KeepWhatItHolds();
         Run({testsupport::FindProgram({"/bin/sh"}), "-c", "> \"$0\"", p.file}, p.log);
     }},
};

// Every file of a case: below the profile folder those of its sender
// (moved folders too), and the kept ones.
std::vector<std::string> CaseFiles(const std::string &profile, const std::string &sender, const std::string &kept)
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(profile)) {
        const std::string relative = fs::relative(entry.path(), profile).string();
        if (entry.is_regular_file() &&
            (relative.rfind(sender + "/", 0) == 0 || relative.rfind(sender + ".moved.", 0) == 0))
            files.push_back(entry.path().string());
    }
    for (const auto &entry : fs::directory_iterator(kept))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// One kind of edit, kEdits times, while its sender streams kEvents events
// into the live file; edits of all kinds take turns holding the bridge.
void EditWhileStreaming(const EditCase &c, Place &place, int port, const Bridge &bridge, std::mutex &holding)
{
    const std::string sender = fs::path(place.folder).filename().string();
    Sender stream(port, kEvents, [&sender](long seq) { return SequencedEvent(sender, seq); });
    for (int round = 0; round < kEdits; ++round) {
        // Events keep coming, and the module has written into the live file
        // since the last edit.
        const long due = kEvents * (round + 1) / (kEdits + 2);
        ASSERT_TRUE(WaitFor([&] { return stream.Acknowledged() >= due; }, 300s)) << c.name;
        ASSERT_TRUE(WaitFor([&] { return !SeqsIn(ReadFile(place.file)).empty(); }, 300s)) << c.name;
        // Opened before the edit, and a line written since, so nothing the
        // edit itself does not do happens to the file at the edit.
        place.round = round;
        place.open = open(place.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(place.open, 0) << c.name;
        struct stat opened = {};
        fstat(place.open, &opened);
        const bool grew = WaitFor([&] {
            struct stat now = {};
            return fstat(place.open, &now) == 0 && now.st_size > opened.st_size;
        }, 300s);
        if (grew) {
            std::lock_guard<std::mutex> turn(holding);
            Held still(bridge.Pid());
            c.edit(place);
        }
        close(place.open);
        ASSERT_TRUE(grew) << c.name;
    }
    ASSERT_TRUE(stream.WaitDone(300s)) << c.name;
    place.sentAgain = stream.SentAgain();
}

TEST(DatalogOutsideEdits, EveryEditOfALiveFileKeepsEachLineOnceInAFileWithItsHeader)
{
    Home home;
    AddSeqTemplate(home);
    home.SetModules({{"libLumoModuleDatalog", "NONE"}});
    Bridge bridge(home, 0, {"-messagelevel", "info", "-qsize", "100000000"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Output();
    const std::string profile = home.Path("vdx/datalogs/bridge");

    // Every kind at once, each with its own sender and folder.
    std::vector<Place> places;
    for (size_t i = 0; i < std::size(kEditCases); ++i) {
        const std::string sender = "case" + std::to_string(i);
        places.push_back({profile + "/" + sender + "/datalog.xml", profile + "/" + sender,
                          home.Path("kept/" + sender), home.Path("tools.log"), 0, bridge.Pid(), -1});
        fs::create_directories(places.back().kept);
    }
    std::mutex holding;
    std::vector<std::thread> editors;
    for (size_t i = 0; i < std::size(kEditCases); ++i)
        editors.emplace_back(
            [&, i] { EditWhileStreaming(kEditCases[i], places[i], port, bridge, holding); });
    for (auto &editor : editors)
        editor.join();
    ASSERT_FALSE(HasFailure()) << bridge.Log().substr(0, 4000);

    for (size_t i = 0; i < std::size(kEditCases); ++i) {
        SCOPED_TRACE(kEditCases[i].name);
        const Place &place = places[i];
        const std::string sender = fs::path(place.folder).filename().string();
        // Every event in some file (the module has caught up).
        std::vector<long> seqs;
        std::vector<std::string> files;
        ASSERT_TRUE(WaitFor([&] {
            seqs.clear();
            files = CaseFiles(profile, sender, place.kept);
            for (const std::string &file : files) {
                const auto part = SeqsIn(ReadFile(file));
                seqs.insert(seqs.end(), part.begin(), part.end());
            }
            return std::count(seqs.begin(), seqs.end(), kEvents - 1) > 0;
        }, 120s)) << bridge.Log();

        EXPECT_EQ(EachOnce(seqs, kEvents, place.sentAgain), "")
            << "events not found exactly once (" << place.sentAgain << " sent again), of " << seqs.size() << " lines";
        for (const std::string &file : files) {
            SCOPED_TRACE(file);
            const std::string text = ReadFile(file);
            EXPECT_EQ(text.compare(0, kHeader.size(), kHeader), 0) << text.substr(0, 300);
            EXPECT_EQ(text.find('\0'), std::string::npos);
            EXPECT_TRUE(text.size() >= 11 && text.compare(text.size() - 11, 11, "</datalog>\n") == 0);
        }
        EXPECT_EQ(XmlProblems(place.file), "");
    }
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
}

TEST(DatalogOutsideEdits, SecondWriterOfADatalogsFolderIsRefusedAtStart)
{
    const std::string refusal = "is already written by another datalog module (in this bridge or another)";
    // Two datalog modules in one bridge: the second cannot start, and the
    // bridge stops rather than run with two writers.
    {
        Home home;
        home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleDatalog", "NONE"}});
        Bridge bridge(home, 0);
        const auto status = bridge.WaitExit(60s);
        ASSERT_TRUE(status.has_value()) << bridge.Output();
        EXPECT_NE(*status, 0);
        EXPECT_TRUE(bridge.Says(refusal)) << bridge.Output();
    }
    // A second bridge on the same install directory, while the first
    // streams: refused, and the first's file stays whole.
    Home home;
    AddSeqTemplate(home);
    home.SetModules({{"libLumoModuleDatalog", "NONE"}});
    Bridge first(home, 0);
    const int port = first.WaitUntilListening();
    ASSERT_GT(port, 0) << first.Output();
    constexpr long kCount = 2000;
    Sender stream(port, kCount, [](long seq) { return SequencedEvent("one", seq); });
    ASSERT_TRUE(WaitFor([&] { return stream.Acknowledged() >= kCount / 4; }, 60s));
    {
        // Its own queue file: only the datalogs folder is shared.
        Bridge second(home, 0, {"-qfile", home.Path("var/vdx/second.saf")});
        const auto status = second.WaitExit(60s);
        ASSERT_TRUE(status.has_value()) << second.Output();
        EXPECT_NE(*status, 0);
        EXPECT_TRUE(second.Says(refusal)) << second.Output();
    }
    ASSERT_TRUE(stream.WaitDone(120s));
    const std::string file = home.Path("vdx/datalogs/bridge/one/datalog.xml");
    ASSERT_TRUE(WaitFor([&] {
        const auto seqs = SeqsIn(ReadFile(file));
        return !seqs.empty() && seqs.back() == kCount - 1;
    }, 60s)) << first.Log();
    EXPECT_EQ(InOrderComplete(SeqsIn(ReadFile(file)), kCount, 2), "");
    EXPECT_EQ(XmlProblems(file), "");
    EXPECT_EQ(first.Stop(), 0) << first.Output();
}

} // namespace
