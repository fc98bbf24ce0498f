// Monitor-to-bridge protocol: frames per second and round-trip latency of
// commsSendMsg against a real listener, beside a raw TCP ping-pong of the same
// shape in the same run (the frame with its 54-byte header one way, a 33-byte
// acknowledgement back, no-delay on both ends, waits that spin as the
// protocol's do: ping_pong.h). The protocol is stop-and-wait, so the
// ping-pong is its ceiling.
//
// Usage: comms_bench [seconds per path and size, default 1.5]
#include "LoopbackPorts.h"
#include "LumoComms.h"
#include "ping_pong.h"
#include "paired_rounds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    size_t count = 0;
};

Result summarise(std::vector<double> &latencies_us, double elapsed_s)
{
    Result r;
    r.count = latencies_us.size();
    if (r.count == 0)
        return r;
    std::sort(latencies_us.begin(), latencies_us.end());
    r.per_second = double(r.count) / elapsed_s;
    r.p50_us = latencies_us[r.count / 2];
    r.p99_us = latencies_us[std::min(r.count - 1, r.count * 99 / 100)];
    return r;
}

// Latencies and busy time of one path, gathered over several slices.
struct Samples {
    std::vector<double> latencies_us;
    double seconds = 0;
    bool failed = false;
};

// Runs `once` repeatedly for about `seconds`, adding to `into`.
template <typename F> void slice(double seconds, Samples &into, F once)
{
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        const auto before = now;
        if (!once()) {
            into.failed = true;
            return;
        }
        now = Clock::now();
        into.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - before).count());
    }
    into.seconds += std::chrono::duration<double>(now - start).count();
}

// ---- the protocol ----------------------------------------------------------

volatile int g_stop = 0;

void *receiveAndAck(void *arg)
{
    bSocket *sock = static_cast<bSocket *>(arg);
    while (__atomic_load_n(&g_stop, __ATOMIC_ACQUIRE) == 0) {
        cData *msg = nullptr;
        if (commsRecvMsg(sock, &msg) != 0)
            break;
        const int status = msg->status;
        if (status == COMMS_OK)
            commsAckMsg(sock, msg);
        commsRecvFree(&msg);
        if (status == COMMS_BROKEN || status == COMMS_BAD_FRAME)
            break;
    }
    commsShutdownSocket(&sock);
    commsDecrementConnections(commsGetThreadID());
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 1.5;
    const size_t sizes[] = {200, 4096, 20480};

    serverThreadConfig config{};
    config.sConf = socketConfig{htonl(INADDR_LOOPBACK), 0, 8, 10, 256, 4, 0};
    config.acceptThreadFunction = receiveAndAck;
    config.signal_flag = &g_stop;
    std::thread listener([&] { commsServerThread(&config); });
    while (__atomic_load_n(&config.listen_port, __ATOMIC_ACQUIRE) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (config.listen_port < 0) {
        fprintf(stderr, "comms_bench: listener failed\n");
        return 1;
    }

    socketConfig client_conf{htonl(INADDR_LOOPBACK), uint16_t(config.listen_port), 1, 10, 256, 1, 0};
    bSocket *client = nullptr;
    if (commsOpenClientSocket(&client_conf, &client) != 0) {
        fprintf(stderr, "comms_bench: cannot connect\n");
        return 1;
    }

    printf("comms_bench: %.1f s per path and size; raw = TCP ping-pong of the same frame and a 33-byte reply,\n"
           "waiting as the protocol waits (a short spin while streaming)\n",
           seconds);
    printf("%8s %12s %12s %7s %10s %10s %10s %10s\n", "bytes", "comms/s", "raw/s", "ratio", "comms p50", "raw p50",
           "comms p99", "raw p99");
    // Both paths run in alternating short slices, so a change in the
    // machine's load affects both alike; the rows give the medians of the
    // slices' rates and ratios with their spread (the table above: totals).
    const int slices = 10;
    int status = 0;
    for (size_t size : sizes) {
        std::vector<char> data(size, 'd');
        benchpingpong::PingPong raw_link(size + COMMS_FRAME_HEADER_SIZE);
        auto comms_once = [&] { return commsSendMsg(client, data.data(), int(size)) == 0; };
        auto raw_once = [&] { return raw_link.Exchange(); };
        Samples warm, comms_samples, raw_samples;
        slice(0.1, warm, comms_once);
        slice(0.1, warm, raw_once);
        // Each pair of slices gives a rate of each path; the order alternates.
        benchpairs::Pairs pairs;
        for (int i = 0; i < slices; ++i) {
            const size_t comms_before = comms_samples.latencies_us.size(), raw_before = raw_samples.latencies_us.size();
            const double comms_s = comms_samples.seconds, raw_s = raw_samples.seconds;
            if (i % 2 == 0) {
                slice(seconds / slices, comms_samples, comms_once);
                slice(seconds / slices, raw_samples, raw_once);
            } else {
                slice(seconds / slices, raw_samples, raw_once);
                slice(seconds / slices, comms_samples, comms_once);
            }
            const double comms_rate = double(comms_samples.latencies_us.size() - comms_before) /
                                      std::max(comms_samples.seconds - comms_s, 1e-9);
            const double raw_rate =
                double(raw_samples.latencies_us.size() - raw_before) / std::max(raw_samples.seconds - raw_s, 1e-9);
            pairs.Add(comms_rate, raw_rate);
        }
        if (warm.failed || comms_samples.failed || raw_samples.failed) {
            fprintf(stderr, "comms_bench: a measurement failed at %zu bytes\n", size);
            status = 1;
            continue;
        }
        const Result comms = summarise(comms_samples.latencies_us, comms_samples.seconds);
        const Result raw = summarise(raw_samples.latencies_us, raw_samples.seconds);
        printf("%8zu %12.0f %12.0f %7.2f %8.1fus %8.1fus %8.1fus %8.1fus\n", size, comms.per_second, raw.per_second,
               comms.per_second / raw.per_second, comms.p50_us, raw.p50_us, comms.p99_us, raw.p99_us);
        printf("ROW comms, %zu-byte frames (frames/s) | %s frames/s | %s frames/s | stop-and-wait round trip "
               "(spinning ping-pong, same frame and ack) | %s\n",
               size, benchpairs::Text(pairs.Measured(), "%.0f").c_str(),
               benchpairs::Text(pairs.Baseline(), "%.0f").c_str(), benchpairs::Text(pairs.Ratio(), "%.3f").c_str());
    }

    commsShutdownSocket(&client);
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELEASE);
    listener.join();
    return status;
}
