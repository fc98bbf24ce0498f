/*
 * Test support for running pqa_m_bridge as a child process: an install
 * directory of its own, the bridge's properties file, the program started
 * and stopped with signals, and senders that deliver serialised event trees
 * to it over loopback with the monitors' at-least-once rule (an event is
 * sent again, over a new connection, until the bridge acknowledges it).
 *
 * Needs LUMO_BRIDGE_PROGRAM and LUMO_MODULE_DIR defined by the build, and
 * lumo_test_support linked (files, trees, children and ports come from it).
 */
#ifndef LUMO_BRIDGE_HARNESS_H
#define LUMO_BRIDGE_HARNESS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "EventBytes.h"
#include "LoopbackPorts.h"
#include "LumoComms.h"
#include "PropertiesFile.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "XmlCheck.h"

namespace bridgetest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::CountOf;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::ReadFolder;
using testsupport::WaitFor;
using testsupport::WriteFile;
using testsupport::XmlProblems;

inline std::string ModuleFile(const std::string &name) { return std::string(LUMO_MODULE_DIR) + "/" + name + ".so"; }

// A fresh install directory (TARNHOME) with the folders the bridge and the
// modules use; removed afterwards.
class Home : public testsupport::InstallTree {
public:
    Home() : InstallTree("lumo_bridge", {"vdx/datalogs/default"}) {}

    std::string QueueFile() const { return Path("var/vdx/lumo_bridge.saf"); }
    std::string LogFile() const { return Path("log/vdx/bridge.log"); }

    // The bridge's properties file: module slots in order (library value,
    // settings file), every other slot "NONE"; then any further lines.
    void SetModules(const std::vector<std::pair<std::string, std::string>> &slots,
                    const std::string &more = std::string()) const
    {
        testsupport::WriteProperties(Path("etc/vdx/props/bridge.props"), testsupport::BridgeModuleSlots(slots), more);
    }

    // A recorder module's settings file (see modules/RecorderModule.cpp).
    std::string RecorderSettings(const std::string &name, const std::string &extra = std::string()) const
    {
        const std::string path = Path(name + ".settings");
        WriteFile(path, "record " + Path(name + ".record") + "\n" + extra);
        return path;
    }
    std::vector<std::string> Recorded(const std::string &name) const { return Lines(ReadFile(Path(name + ".record"))); }
};

// pqa_m_bridge as a child process with the message log at Debug level.
// Its log file is appended to across runs; each Bridge reads only what its
// own run wrote.
class Bridge {
public:
    // env: "NAME=value" settings added to the bridge's environment.
    Bridge(const Home &home, int port, std::vector<std::string> args = {}, std::vector<std::string> env = {})
        : home_(home)
    {
        logStart_ = fs::exists(home.LogFile()) ? fs::file_size(home.LogFile()) : 0;
        outStart_ = fs::exists(home.Path("bridge.out")) ? fs::file_size(home.Path("bridge.out")) : 0;
        std::vector<std::string> argv = {LUMO_BRIDGE_PROGRAM, "-messagelevel", "debug", "-socketport",
                                         std::to_string(port), "-sockettimeout", "2", "-modulepath", LUMO_MODULE_DIR};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.begin(), "TARNHOME=" + home.Root());
        try {
            process_.Start(argv, {.output = home.Path("bridge.out"), .env = env});
        } catch (const testsupport::SupportError &e) {
            ADD_FAILURE() << e.what();
        }
    }
    // A bridge still running at the end is killed, as a crash would end it.
    ~Bridge() { process_.Kill(); }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    pid_t Pid() const { return process_.Pid(); }

    // What this run has written to the message log.
    std::string Log() const { return testsupport::ReadFrom(home_.LogFile(), logStart_); }
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }
    // What this run wrote to its standard output and error: the lines logged
    // before the message log is set up land there.
    std::string Output() const { return testsupport::ReadFrom(home_.Path("bridge.out"), outStart_); }
    bool Says(const std::string &text) const { return LogHas(text) || Output().find(text) != std::string::npos; }
    bool WaitForLog(const std::string &text, std::chrono::milliseconds timeout = 30s) const
    {
        return WaitFor([&] { return LogHas(text); }, timeout);
    }
    // Waits until the bridge listens; its port, or 0.
    int WaitUntilListening(std::chrono::milliseconds timeout = 30s)
    {
        const std::string mark = "Listening on 127.0.0.1:";
        int port = 0;
        WaitFor(
            [&] {
                const std::string log = Log();
                const size_t at = log.find(mark);
                if (at != std::string::npos)
                    port = std::atoi(log.c_str() + at + mark.size());
                return port > 0 || Exited();
            },
            timeout);
        return port;
    }

    // Exit status once the process has ended (-1 for a signal), else nullopt.
    std::optional<int> Status() { return process_.ExitCode(); }
    bool Exited() { return Status().has_value(); }
    // Waits for the end; the exit status, or nullopt when it did not end in time.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 60s)
    {
        process_.WaitExit(timeout);
        return Status();
    }
    // SIGTERM, then the exit status.
    std::optional<int> Stop(std::chrono::milliseconds timeout = 60s)
    {
        process_.Signal(SIGTERM);
        return WaitExit(timeout);
    }
    void Kill() { process_.Kill(); }

private:
    const Home &home_;
    testsupport::ChildProcess process_;
    uintmax_t logStart_ = 0;
    uintmax_t outStart_ = 0;
};

// ---- Events ------------------------------------------------------------------

// The event a sender sends as number seq: what the datalog module needs, plus
// sender and seq, padded with an ignored property to about `pad` bytes, and
// any `extra` properties.
inline std::string SequencedEvent(const std::string &sender, long seq, size_t pad = 0,
                                  const std::vector<std::pair<std::string, std::string>> &extra = {})
{
    std::vector<std::pair<std::string, std::string>> data = {
        {"type", "seqtest"},
        {"datalog", "1"},
        {"datalogFormat", "$seq (count)|$sender (name)|"},
        {"datalogNameFormat", "never"},
        {"profile", "bridge"},
        {"datalogpath", sender},
        {"time", std::to_string(1700000000 + seq)},
        {"totalTime", "0.5"},
        {"serviceLevel", "1"},
        {"resultString", "OK"},
        {"sender", sender},
        {"seq", std::to_string(seq)},
    };
    data.insert(data.end(), extra.begin(), extra.end());
    if (pad > 0)
        data.push_back({"_pad", std::string(pad, 'p')});
    return testsupport::EventBytes(data);
}

// The ids marked "MARKsender/seq/" in a file (the event log's lines), per
// sender, in file order.
inline std::map<std::string, std::vector<long>> EventLogSeqs(const std::string &mark, const std::string &path)
{
    std::map<std::string, std::vector<long>> seqs;
    const std::string text = ReadFile(path);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const size_t from = at + mark.size();
        const size_t slash = text.find('/', from);
        if (slash == std::string::npos)
            break;
        seqs[text.substr(from, slash - from)].push_back(std::atol(text.c_str() + slash + 1));
    }
    return seqs;
}

// The sequence numbers in the lines of a datalog file of such events, in
// file order.
inline std::vector<long> DatalogSeqs(const std::string &path)
{
    std::vector<long> seqs;
    const std::string open = "<datalogelement>";
    for (const std::string &line : Lines(ReadFile(path))) {
        if (line.rfind(open, 0) != 0)
            continue;
        // time|totalTime|serviceLevel|resultString|seq|sender
        size_t at = open.size();
        for (int field = 0; field < 4 && at != std::string::npos; ++field)
            at = line.find('|', at) + 1;
        seqs.push_back(std::atol(line.c_str() + at));
    }
    return seqs;
}

// The datalog template for events of type "seqtest".
inline void AddSeqTemplate(const Home &home)
{
    WriteFile(home.Path("vdx/datalogs/default/seqtest_datalog.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"seqtest\">\n");
}

// Delivers events to 127.0.0.1:port the way a monitor's bridge link does:
// one at a time, each sent again over a new connection until acknowledged.
class Sender {
public:
    // make(seq) gives the bytes of event seq.
    Sender(int port, long count, std::function<std::string(long)> make)
        : port_(port), count_(count), make_(std::move(make))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Sender()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    long Acknowledged() const { return acknowledged_.load(); }
    // Sends whose acknowledgement did not come (the connection broke or the
    // wait ran out): each such event is sent again and may then be stored
    // twice, as a monitor's would.
    long SentAgain() const { return sentAgain_.load(); }
    bool Done() const { return acknowledged_.load() == count_; }
    // Waits until every event is acknowledged.
    bool WaitDone(std::chrono::milliseconds timeout = 60s) const
    {
        return WaitFor([&] { return Done(); }, timeout);
    }

private:
    void Run()
    {
        socketConfig conf = {};
        conf.hostIP = htonl(INADDR_LOOPBACK);
        conf.port = static_cast<uint16_t>(port_);
        conf.timeout = 5;
        bSocket *sock = nullptr;
        for (long seq = 0; seq < count_ && !stop_.load(); ++seq) {
            const std::string bytes = make_(seq);
            while (!stop_.load()) {
                if (sock == nullptr && commsOpenClientSocket(&conf, &sock) != 0) {
                    commsShutdownSocket(&sock);
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                if (commsSendMsg(sock, bytes.data(), int(bytes.size())) == 0) {
                    ++acknowledged_;
                    break;
                }
                ++sentAgain_;
                commsShutdownSocket(&sock);
            }
        }
        if (sock != nullptr)
            commsShutdownSocket(&sock);
    }

    int port_;
    long count_;
    std::function<std::string(long)> make_;
    std::atomic<long> acknowledged_{0};
    std::atomic<long> sentAgain_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Numbers recorded for one sender in a recorder's lines ("event <sender> <seq>").
inline std::vector<long> SeqsOf(const std::vector<std::string> &lines, const std::string &sender)
{
    std::vector<long> seqs;
    const std::string prefix = "event " + sender + " ";
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0)
            seqs.push_back(std::atol(line.c_str() + prefix.size()));
    return seqs;
}

// "" when seqs holds every number from 0 to count-1 in order, each at least
// once, with repeats only right where a delivery was interrupted (at most
// `maxRepeats` in all, and never going back); else what is wrong.
inline std::string InOrderComplete(const std::vector<long> &seqs, long count, size_t maxRepeats)
{
    long expected = 0;
    size_t repeats = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] == expected) {
            ++expected;
        } else if (seqs[i] < expected && seqs[i] >= expected - 2) {
            ++repeats; // seen already: delivered again after an interruption
        } else {
            return "at position " + std::to_string(i) + " got " + std::to_string(seqs[i]) + ", expected " +
                   std::to_string(expected);
        }
    }
    if (expected != count)
        return "only " + std::to_string(expected) + " of " + std::to_string(count) + " arrived";
    if (repeats > maxRepeats)
        return std::to_string(repeats) + " repeats";
    return "";
}

} // namespace bridgetest

#endif
