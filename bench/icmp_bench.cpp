// ICMP echo engine: one sweep of N loopback hosts (one ping each) through
// the monitor's own sending thread, receiving thread and reply loop, beside
// fping -c1 over the same hosts in the same run and the same network
// namespace. Prints sweep time, loss, CPU time and peak memory of each, and
// the ratios.
//
// Usage (as root): icmp_bench [hosts, default 10000] [pings per second,
// default 10000]. The program re-runs itself inside `unshare -n` with lo up.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ElementList.h"
#include "IcmpMonitor.h"
#include "IcmpResult.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double seconds = 0, cpu = 0;
    long peakKb = 0;
    int answered = 0, lost = 0;
};

double CpuSeconds(const struct rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Host(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

Figures SweepEngine(int count, int pps)
{
    Figures f;
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    IcmpEngine &engine = icmpEngine();
    engine.icmpSocket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (engine.icmpSocket < 0) {
        perror("raw socket");
        exit(1);
    }
    int bytes = 4 << 20;
    setsockopt(engine.icmpSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    std::vector<std::unique_ptr<icmpQuery>> hosts;
    for (int i = 0; i < count; ++i) {
        hosts.emplace_back(allocQuery("bench"));
        icmpQuery *q = hosts.back().get();
        q->host = Host(i);
        q->numberPackets = 1;
        q->packetRetries = 0;
        q->timeout = 2;
        q->pollInterval = 3600;
        allocPingList(q);
        engine.hostTable.push_back(q);
    }
    std::atomic<int> done{0};
    engine.resultSink = [&](icmpQuery *q, const char *message) {
        List list = nullptr;
        if (buildIcmpElements(q, message, IcmpResultSettings{}, &list) == 0)
            list_pairs_free(list);
        f.answered += q->pingsResponded > 0 ? 1 : 0;
        finishPoll(q);
        done += 1;
    };
    engine.hostCount = count;
    engine.pingsPerSec = pps;
    engine.icmpIdentifier = int(getpid() % 64000);
    engine.acceptReplies = 1;
    startReceivingThread(engine);
    const auto start = Clock::now();
    engine.configChanged = 1; // one round of polls, then the sending thread ends
    engine.sendingThreadRunning = 1;
    engine.sender = std::thread([&engine] { sendingThread(engine); });
    processReplyLoop(engine);
    engine.sender.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    engine.engineUsable = 0;
    stopReceivingThread(engine, 5);
    close(engine.icmpSocket);
    f.lost = count - f.answered;
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    f.cpu = CpuSeconds(after) - CpuSeconds(before);
    f.peakKb = after.ru_maxrss;
    return f;
}

Figures SweepFping(int count, int pps)
{
    Figures f;
    char list[] = "/tmp/icmp_bench_hosts_XXXXXX";
    const int fd = mkstemp(list);
    std::string text;
    for (int i = 0; i < count; ++i)
        text += Host(i) + "\n";
    if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
        exit(1);
    close(fd);
    const std::string interval = std::to_string(1000.0 / pps);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", 1);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("fping", "fping", "-c1", "-q", "-t", "2000", "-i", interval.c_str(), "-f", list, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu = CpuSeconds(usage);
    f.peakKb = usage.ru_maxrss;
    unlink(list);
    // fping's exit status says whether every host answered; count losses
    // with a second, summarised run would cost another sweep, so the status
    // is reported as is: 0 all answered, 1 some lost.
    f.answered = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count : -1;
    f.lost = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        fprintf(stderr, "fping not found\n");
        exit(1);
    }
    return f;
}

void Print(const char *name, const Figures &f)
{
    printf("%-22s sweep %7.3f s  lost %6d  cpu %7.3f s  peak %7ld KB\n", name, f.seconds, f.lost, f.cpu, f.peakKb);
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    const int pps = argc > 2 ? atoi(argv[2]) : 10000;
    if (getenv("ICMP_BENCH_INSIDE") == nullptr) {
        if (geteuid() != 0) {
            fprintf(stderr, "icmp_bench needs root (raw sockets, a network namespace)\n");
            return 1;
        }
        setenv("ICMP_BENCH_INSIDE", "1", 1);
        std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("-n"), argv[0]};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        perror("unshare");
        return 1;
    }
    if (system("ip link set lo up") != 0)
        return 1;
    printf("ICMP sweep of %d loopback hosts, one ping each, %d pings per second\n", count, pps);
    const Figures fping = SweepFping(count, pps);
    const Figures engine = SweepEngine(count, pps);
    Print("fping -c1", fping);
    Print("pqa_m_icmp engine", engine);
    printf("ratios (engine / fping): sweep %.2f  cpu %.2f  peak memory %.2f\n", engine.seconds / fping.seconds,
           fping.cpu > 0 ? engine.cpu / fping.cpu : 0.0, fping.peakKb > 0 ? double(engine.peakKb) / fping.peakKb : 0.0);
    return 0;
}
