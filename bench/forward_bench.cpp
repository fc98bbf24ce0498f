// Forwarding throughput: events per second from a poll's element list to a
// receiver (init_elements, forward_elements with classification, the
// monitor's queue, the sender thread, the protocol, the receiver rebuilding
// the tree), with an empty test on 30 connection threads at once (MaxCCA
// 30). Beside it, in the same run: the transport's own frame rate, frames of
// the same size sent with commsSendMsg to the same receiver.
//
// Usage: forward_bench [events, default 20000]
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "EventReceiver.h"
#include "ForwardTestSupport.h"
#include "LumoBridgeLink.h"
#include "LumoComms.h"
#include "LumoZepInit.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 30;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Frames per second of the bare protocol to the receiver.
double FrameRate(int port, const std::vector<char> &frame, int count, lumo::test::EventReceiver &receiver)
{
    socketConfig conf{};
    conf.hostIP = htonl(INADDR_LOOPBACK);
    conf.port = static_cast<uint16_t>(port);
    conf.timeout = 10;
    bSocket *sock = nullptr;
    if (commsOpenClientSocket(&conf, &sock) != 0) {
        if (sock != nullptr)
            commsShutdownSocket(&sock);
        return 0;
    }
    receiver.Clear();
    const auto start = Clock::now();
    int sent = 0;
    for (; sent < count; ++sent) {
        if (commsSendMsg(sock, frame.data(), int(frame.size())) != 0)
            break;
    }
    const double elapsed = Seconds(start);
    commsShutdownSocket(&sock);
    return sent / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    const int events = argc > 1 ? atoi(argv[1]) : 20000;
    lumo::test::TempHome home;
    setenv("TARNHOME", home.Path().c_str(), 1);
    if (LumoZepInitialise("ftest", "forward bench") != LumoZepOK || LumoZepMonitorInitialise() != LumoZepOK)
        return 1;
    FILE *log = fopen(home.File("bench.log").c_str(), "a");
    LumoZepMsgSetStream(log != nullptr ? log : stderr);
    LumoZepMsgSetLevel(LumoZepMSG_WARNING);
    bridgeLinkSetTypeName("ftest");
    if (bridgeLinkDefine() != 0)
        return 1;

    lumo::test::EventReceiver receiver;
    if (!receiver.Start())
        return 1;
    // Room for every event: the sender is stop-and-wait and the producers
    // are faster, so a small ring would overwrite unsent events.
    LumoZepPropSetValue("QSize", 256 * 1024 * 1024);
    LumoZepPropSetValue("BridgePort", receiver.Port());
    if (connectToBridge() != 0)
        return 1;

    std::vector<QueryNode *> nodes;
    for (int i = 0; i < kThreads; ++i)
        nodes.push_back(lumo::test::MakeTestNode("shop.example", "0"));
    const int perThread = events / kThreads;
    const int total = perThread * kThreads;

    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                lumo::test::ForwardPoll(nodes[size_t(t)], {}); // the empty test
        });
    }
    for (auto &t : threads)
        t.join();
    const double queued = Seconds(start);
    const size_t atQueued = receiver.CountOfType("event");
    const bool all = receiver.WaitFor("event", size_t(total), 600000);
    const double delivered = Seconds(start);
    const size_t got = receiver.CountOfType("event");

    disconnectFromBridge();
    // The baseline sends the bytes of a real forwarded event.
    const std::string last = receiver.LastMessage();
    const std::vector<char> frame(last.begin(), last.end());
    const double frames = FrameRate(receiver.Port(), frame, total, receiver);
    receiver.Stop();
    for (QueryNode *node : nodes)
        free_query_node(node);

    const double rate = got / delivered;
    printf("forward_bench: %d connection threads, %d events of about %zu bytes\n", kThreads, total,
           frame.size());
    printf("  forwarded (element list to receiver): %10.0f events/s  (queued in %.2f s, delivered in %.2f s%s)\n",
           rate, queued, delivered, all ? "" : ", NOT ALL DELIVERED");
    printf("  sender alone, after the last add    : %10.0f events/s\n",
           delivered > queued ? double(got - atQueued) / (delivered - queued) : 0.0);
    printf("  transport frames (commsSendMsg)     : %10.0f frames/s\n", frames);
    // A run that lost events gives no speed ratio: it says what it lost.
    char ratio[96];
    if (all)
        std::snprintf(ratio, sizeof ratio, "%.3f", frames > 0 ? rate / frames : 0.0);
    else
        std::snprintf(ratio, sizeof ratio, "none - %zu of %d events delivered", got, total);
    printf("  ratio forwarded/frames              : %10s\n", ratio);
    // The line scripts/bench sums up.
    printf("ROW forwarding, %d connection threads (events/s) | %.0f events/s | %.0f frames/s | commsSendMsg of the "
           "same frames | %s\n",
           kThreads, rate, frames, ratio);
    LumoZepMsgSetStream(stderr);
    if (log != nullptr)
        fclose(log);
    return all ? 0 : 1;
}
