// A minimal monitor process for the bridge-link tests: it starts the bridge
// link the way a monitor does, forwards polls of one test through the
// framework and stops the link on SIGTERM (or at once), so queue recovery,
// ordering and SIGKILL can be exercised across real processes.
//
// Usage: bridgelink_monitor_driver HOME [options] [-- monitor options]
//   --values a,b,c   one poll per value (totalTime), numbered by "seq"
//   --seq-start N    number of the first poll (default 1)
//   --retests N      failure retests of the test (default 0)
//   --qsize N        QSize property
//   --hold           after the polls print "QUEUED" and wait for SIGTERM
//   --cycles N       start and stop the link N times first
// Monitor options go to the command-line processing (-bridgeport,
// -norecover, -qfile, -previousfields ...). The message log is HOME/driver.log
// at Debug level. Exit status: 0, 14 when the link cannot start, 2 for a
// usage or set-up failure.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ForwardTestSupport.h"
#include "LumoBridgeLink.h"
#include "LumoForward.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

std::vector<std::string> SplitValues(const std::string &text)
{
    std::vector<std::string> values;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const size_t comma = text.find(',', start);
        values.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string home = argv[1];
    std::vector<std::string> values;
    int seqStart = 1;
    std::string retests = "0";
    int qsize = -1;
    bool hold = false;
    int cycles = 0;
    std::vector<char *> monitorArgs = {argv[0]};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--values")
            values = SplitValues(next());
        else if (arg == "--seq-start")
            seqStart = atoi(next().c_str());
        else if (arg == "--retests")
            retests = next();
        else if (arg == "--qsize")
            qsize = atoi(next().c_str());
        else if (arg == "--hold")
            hold = true;
        else if (arg == "--cycles")
            cycles = atoi(next().c_str());
        else if (arg == "--") {
            for (++i; i < argc; ++i)
                monitorArgs.push_back(argv[i]);
        } else
            return 2;
    }

    // SIGTERM is taken with sigwait; blocked before any thread exists.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);

    setenv("TARNHOME", home.c_str(), 1);
    if (LumoZepInitialise("ftest", "forward test driver") != LumoZepOK ||
        LumoZepMonitorInitialise() != LumoZepOK)
        return 2;
    FILE *log = fopen((home + "/driver.log").c_str(), "a");
    if (log == nullptr)
        return 2;
    setvbuf(log, nullptr, _IOLBF, 0);
    LumoZepMsgSetStream(log);
    LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    bridgeLinkSetTypeName("ftest");
    if (bridgeLinkDefine() != 0 || previousFieldsDefine() != 0)
        return 2;
    if (LumoZepArgumentProcess(int(monitorArgs.size()), monitorArgs.data()) != LumoZepOK)
        return 2;
    if (previousFieldsInit() != 0)
        return 2;
    if (qsize >= 0 && LumoZepPropSetValue("QSize", qsize) != LumoZepOK)
        return 2;

    for (int i = 0; i < cycles; ++i) {
        if (bridgeLinkStart() != 1)
            return 14;
        bridgeLinkStop();
    }

    if (connectToBridge() != 0)
        return 14;

    QueryNode *node = lumo::test::MakeTestNode("shop.example", retests.c_str());
    for (size_t i = 0; i < values.size(); ++i)
        lumo::test::ForwardPoll(node, {{"totalTime", values[i]},
                                       {"seq", std::to_string(seqStart + int(i))}});

    if (hold) {
        printf("QUEUED\n");
        fflush(stdout);
        int sig = 0;
        sigwait(&term, &sig);
    }
    if (bridgeLinkIsStarted())
        sendWatchEvent("ftest", getQueueID(), 5, "Going Down ...");
    disconnectFromBridge();
    free_query_node(node);
    previousFieldsTerm();
    LumoZepMsgSetStream(stderr);
    fclose(log);
    return 0;
}
