// The operators' guide's logrotate stanza, as written (only the install
// directory is the test's own), run with the real logrotate again and again
// while a real pqa_m_bridge streams into two datalog files and the event
// log. Every rotated file is kept (a second link to it, made right after the
// run that rotated it, so logrotate's own compressing and removing go on as
// written); afterwards every event is found exactly once in the datalogs and
// exactly once in the event log, every datalog file is whole, and logrotate
// never had to put a file of the module's aside.
#include "BridgeHarness.h"
#include "DatalogTestFiles.h"

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <regex>

using namespace bridgetest;
using datalogtest::EachOnce;
using datalogtest::SeqsIn;
using datalogtest::XmlProblems;

namespace {

const std::string &kHeader = datalogtest::kSeqHeader;

// The stanza the guide gives for /etc/logrotate.d/tarnwell.
std::string GuideStanza()
{
    const std::string guide = ReadFile(LUMO_OPERATORS_GUIDE);
    std::smatch found;
    const std::regex block("```\\n *(/opt/tarnwell/var/vdx/lumo_logfile\\.dat [^`]*)```");
    if (!std::regex_search(guide, found, block))
        return "";
    // The block is indented as part of a list item in the guide.
    std::string stanza;
    for (std::string line : Lines(found[1].str()))
        stanza += line.erase(0, std::min(line.find_first_not_of(' '), std::size_t(2))) + "\n";
    return stanza;
}

std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The event numbers of one sender in event-log text.
std::vector<long> EventLogSeqs(const std::string &text, const std::string &sender)
{
    std::vector<long> seqs;
    const std::string mark = "sender=\"" + sender + "\"";
    for (const std::string &line : Lines(text)) {
        const size_t seq = line.find("seq=\"");
        if (line.find(mark) != std::string::npos && seq != std::string::npos)
            seqs.push_back(std::atol(line.c_str() + seq + 5));
    }
    return seqs;
}

TEST(DatalogLogrotate, TheGuidesStanzaLosesNoLineOfTheDatalogsOrTheEventLog)
{
    const std::string stanza = GuideStanza();
    ASSERT_NE(stanza, "") << "no logrotate stanza for the event log in the guide";
    ASSERT_NE(stanza.find("nocreate"), std::string::npos) << stanza;

    Home home;
    AddSeqTemplate(home);
    const std::string eventLog = home.Path("var/vdx/lumo_logfile.dat");
    WriteFile(home.Path("logfile.props"), "DataFile = " + eventLog + "\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}});
    const std::string conf = home.Path("logrotate.conf");
    WriteFile(conf, Replaced(stanza, "/opt/tarnwell", home.Root()));
    fs::permissions(conf, fs::perms(0644)); // logrotate refuses a writable configuration
    const std::string logrotate = testsupport::FindProgram({"/usr/sbin/logrotate", "/sbin/logrotate"});
    const std::string keptFolder = home.Path("kept");
    fs::create_directories(keptFolder);

    Bridge bridge(home, 0, {"-messagelevel", "info", "-qsize", "100000000"});
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Output();

    const std::vector<std::string> senders = {"rot1", "rot2"};
    std::vector<std::string> rotated = {eventLog};
    for (const std::string &sender : senders)
        rotated.push_back(home.Path("vdx/datalogs/bridge/" + sender + "/datalog.xml"));
    // Events stream until the last rotation; then the events acknowledged
    // by then are those looked for.
    constexpr int kRotations = 40;
    std::vector<std::unique_ptr<Sender>> streams;
    for (const std::string &sender : senders)
        streams.push_back(std::make_unique<Sender>(
            port, 1L << 40, [sender](long seq) { return SequencedEvent(sender, seq); }));

    // Rotated kRotations times, each time once the modules have
    // made every file again and written into it (so they write no more into
    // the one rotated before, which this run compresses). The copy each run
    // compresses is kept (as it is, decompressed at the end).
    auto kept = [&](const std::string &file, int n) {
        return keptFolder + "/" + fs::path(file).parent_path().filename().string() + "." +
               fs::path(file).filename().string() + "." + std::to_string(n);
    };
    auto allWritten = [&] {
        return std::all_of(rotated.begin(), rotated.end(), [](const std::string &file) {
            struct stat status = {};
            return stat(file.c_str(), &status) == 0 && status.st_size > 0;
        });
    };
    int runs = 0;
    while (runs < kRotations) {
        ASSERT_TRUE(WaitFor(allWritten, 60s)) << bridge.Log().substr(0, 4000);
        ASSERT_EQ(testsupport::RunProgram({logrotate, "-f", "-s", home.Path("logrotate.state"), conf},
                                          home.Path("logrotate.out"), 30s),
                  0)
            << ReadFile(home.Path("logrotate.out"));
        ++runs;
        for (const std::string &file : rotated)
            if (runs > 1)
                fs::copy_file(file + ".2.gz", kept(file, runs) + ".gz");
    }
    std::vector<long> acknowledged, sentAgain;
    for (auto &stream : streams) {
        acknowledged.push_back(stream->Acknowledged());
        sentAgain.push_back(stream->SentAgain());
        stream.reset();
    }
    // Then what the modules still write.
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    const std::string gzip = testsupport::FindProgram({"/usr/bin/gzip", "/bin/gzip"});
    for (const std::string &file : rotated) {
        for (int run = 2; run <= runs; ++run)
            ASSERT_EQ(testsupport::RunProgram({gzip, "-dc", kept(file, run) + ".gz"}, kept(file, run), 30s), 0);
        fs::copy_file(file + ".1", kept(file, runs + 1));
    }

    // Every event once in the datalogs, and once in the event log.
    auto textOf = [&](const std::string &live, const std::string &prefix) {
        std::string text = ReadFile(live);
        for (const auto &entry : fs::directory_iterator(keptFolder))
            if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.path().extension() != ".gz")
                text += ReadFile(entry.path());
        return text;
    };
    for (size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(senders[i]);
        const std::string datalog = rotated[i + 1];
        const std::string prefix = senders[i] + ".datalog.xml.";
        std::cout << acknowledged[i] << " events across " << runs << " rotations\n";
        EXPECT_EQ(EachOnce(SeqsIn(textOf(datalog, prefix)), acknowledged[i], sentAgain[i]), "");
        EXPECT_EQ(EachOnce(EventLogSeqs(textOf(eventLog, "vdx.lumo_logfile.dat."), senders[i]), acknowledged[i],
                           sentAgain[i]),
                  "");
        for (const auto &entry : fs::directory_iterator(keptFolder)) {
            if (entry.path().filename().string().rfind(prefix, 0) != 0 || entry.path().extension() == ".gz")
                continue;
            const std::string text = ReadFile(entry.path());
            EXPECT_EQ(text.rfind(kHeader, 0), 0u) << entry.path();
            EXPECT_EQ(XmlProblems(entry.path()), "") << entry.path();
        }
    }
    // Nothing of the module's was put aside by logrotate.
    for (const auto &entry : fs::recursive_directory_iterator(home.Root()))
        EXPECT_EQ(entry.path().string().find(".backup"), std::string::npos) << entry.path();
}

} // namespace
