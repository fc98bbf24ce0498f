/*
 * pqa_m_bridge for the benchmarks: a bridge with the given output modules in
 * an install directory of the caller's, serialised events, the monitor-side
 * senders that feed it (commsSendMsg, stop-and-wait, one thread per
 * connection, as a monitor's bridge link sends) and a process's VmRSS.
 *
 * Needs LUMO_BRIDGE_PROGRAM and LUMO_MODULE_DIR defined by the build, and
 * Lumocomms and lumo_test_support linked.
 */
#ifndef LUMO_BENCH_BRIDGE_RUN_H
#define LUMO_BENCH_BRIDGE_RUN_H

#include "ChildProcess.h"
#include "EventBytes.h"
#include "LumoComms.h"
#include "PropertiesFile.h"
#include "TempTree.h"
#include "TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchbridge {

// A process's resident memory in kB (VmRSS), 0 when it cannot be read.
inline long VmRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// pqa_m_bridge at message level info on an ephemeral loopback port, with
// `modules` (library value, settings file) in its module slots, run in
// `home` (TARNHOME), which must outlive it.
class BridgeRun {
public:
    // `moreProps`: further lines of its bridge.props.
    BridgeRun(const testsupport::InstallTree &home, const std::vector<std::pair<std::string, std::string>> &modules,
              int maxcca = 64, const std::string &moreProps = std::string())
        : home_(home)
    {
        testsupport::WriteProperties(home_.Path("etc/vdx/props/bridge.props"),
                                     testsupport::BridgeModuleSlots(modules), moreProps);
        process_.Start({LUMO_BRIDGE_PROGRAM, "-messagelevel", "info", "-socketport", "0", "-modulepath",
                        LUMO_MODULE_DIR, "-maxcca", std::to_string(maxcca), "-socketbacklog", "64"},
                       {.output = home_.Path("bridge.out"),
                        .truncateOutput = true,
                        .env = {"TARNHOME=" + home_.Root()}});
    }
    // SIGTERM with a minute to finish, then SIGKILL.
    ~BridgeRun() { process_.Stop(SIGTERM, std::chrono::seconds(60)); }
    BridgeRun(const BridgeRun &) = delete;
    BridgeRun &operator=(const BridgeRun &) = delete;

    pid_t Pid() const { return process_.Pid(); }
    std::string Log() const { return testsupport::ReadFile(home_.Path("log/vdx/bridge.log")); }
    // What the bridge wrote before its message log was set up, and its log.
    std::string Output() const { return testsupport::ReadFile(home_.Path("bridge.out")) + Log(); }

    // The listening port, or 0 when the bridge did not come up in 30 s.
    int Port() const
    {
        const std::string mark = "Listening on 127.0.0.1:";
        int port = 0;
        testsupport::WaitFor(
            [&] {
                const std::string log = Log();
                const size_t at = log.find(mark);
                if (at != std::string::npos)
                    port = std::atoi(log.c_str() + at + mark.size());
                return port > 0;
            },
            std::chrono::seconds(30));
        return port;
    }

private:
    const testsupport::InstallTree &home_;
    testsupport::ChildProcess process_;
};

// Sends events[c] over connection c to 127.0.0.1:port, every connection on
// a thread of its own, each event once, stop-and-wait; beforeSend(c, i) is
// called just before event i of connection c goes out, acknowledged(c, i)
// once its acknowledgement came. False when a connection could not be opened
// or a send failed.
inline bool SendAll(int port, const std::vector<std::vector<std::string>> &events,
                    const std::function<void(size_t, size_t)> &beforeSend = {},
                    const std::function<void(size_t, size_t)> &acknowledged = {})
{
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (size_t c = 0; c < events.size(); ++c) {
        senders.emplace_back([&, c] {
            socketConfig conf = {};
            conf.hostIP = htonl(INADDR_LOOPBACK);
            conf.port = uint16_t(port);
            conf.timeout = 10;
            bSocket *sock = nullptr;
            if (commsOpenClientSocket(&conf, &sock) != 0) {
                failed.store(true);
                commsShutdownSocket(&sock);
                return;
            }
            for (size_t i = 0; i < events[c].size(); ++i) {
                if (beforeSend)
                    beforeSend(c, i);
                if (commsSendMsg(sock, events[c][i].data(), int(events[c][i].size())) != 0) {
                    failed.store(true);
                    break;
                }
                if (acknowledged)
                    acknowledged(c, i);
            }
            commsShutdownSocket(&sock);
        });
    }
    for (auto &t : senders)
        t.join();
    return !failed.load();
}

} // namespace benchbridge

#endif
