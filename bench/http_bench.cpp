// The HTTP monitor beside curl, on the same URLs of the same local nginx in
// the same run:
//   1. the times of one poll of an https page (lookup, connect, handshake,
//      first byte, total): pqa_m_https in transaction mode against
//      curl -w, medians of the rounds;
//   2. a 10 MB download's bytes per second, request to last byte, plain
//      (pqa_m_http) and HTTPS (pqa_m_https), each against curl's request
//      to last byte on the same URL, in pairs taken in turns (medians of the
//      pairs with their spread);
//   3. polls per second of 30 concurrent tests against nginx (pqa_m_http in
//      daemon mode, every test polled each second, events received by a
//      bridge stand-in) with the monitor's CPU time per poll, beside curl's
//      CPU time per transfer, its start-up taken off: 30 in parallel with a
//      connection per transfer (as each poll connects afresh), and one at a
//      time at the monitor's pace with a connection each. (curl reusing its
//      connections does less work than a poll and is not shown.)
// nginx runs on a core of its own, the monitor and curl on the others (all
// within the cores the bench was given): over loopback the kernel otherwise
// often moves the server onto the client's core when the client connects,
// and the two then take turns on one core for the whole transfer, a pairing
// that no remote server has and that befalls either client by chance.
// Lines beginning "ROW " are the figures scripts/bench sums up.
//
// Usage: http_bench [rounds, default 15] [seconds of the concurrent run, default 10]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventReceiver.h"
#include "Peers.h"
#include "paired_rounds.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ran {
    int status = -1;
    std::string out;
    double cpuSeconds = 0; // user + system of the child
};

// Runs argv with `input` on its standard input; its standard output is
// returned, its error output goes to `log`.
Ran Run(const std::vector<std::string> &argv, const std::string &input, const std::string &work,
        const std::string &home = std::string())
{
    static int count = 0;
    const std::string base = work + "/run" + std::to_string(++count);
    testsupport::WriteFile(base + ".in", input);
    std::vector<char *> raw;
    for (const std::string &a : argv)
        raw.push_back(const_cast<char *>(a.c_str()));
    raw.push_back(nullptr);
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!home.empty())
            setenv("TARNHOME", home.c_str(), 1);
        dup2(open((base + ".in").c_str(), O_RDONLY), 0);
        dup2(open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(raw[0], raw.data());
        _exit(127);
    }
    Ran ran;
    rusage usage{};
    int status = 0;
    wait4(child, &status, 0, &usage);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    ran.out = testsupport::ReadFile(base + ".out");
    return ran;
}

std::map<std::string, std::string> ResultLines(const std::string &out)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find('\x1c');
        if (at != std::string::npos)
            values[line.substr(0, at)] = line.substr(at + 1);
    }
    return values;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The query line of one test for the HTTPS (29 fixed tokens) or HTTP
// build.
std::string QueryLine(bool https, const std::string &host, int port, const std::string &page)
{
    std::vector<std::string> t = {host, page, std::to_string(port), "", "10", "60", "0", "0", "GET", "", "", "", "", ""};
    if (https)
        t.insert(t.end(), {"", "", ""});
    t.insert(t.end(), {"", "false", "false", "", "", "", "", "", ""});
    std::string line;
    for (const std::string &token : t)
        line += (line.empty() ? "\"" : " \"") + token + "\"";
    return line + "\n\n";
}

double Number(const std::map<std::string, std::string> &values, const char *name)
{
    auto it = values.find(name);
    return it == values.end() ? -1 : atof(it->second.c_str());
}

void OnePoll(const std::string &work, int port, int rounds)
{
    const char *names[] = {"lookup", "connect", "handshake", "first byte", "total"};
    std::vector<double> ours[5], curls[5];
    const std::string url = "https://localhost:" + std::to_string(port) + "/index.html";
    for (int i = 0; i < rounds; ++i) {
        const Ran monitor = Run({LUMO_HTTPS_MONITOR, "-transx"}, QueryLine(true, "localhost", port, "/index.html"),
                                work, work + "/home");
        const auto v = ResultLines(monitor.out);
        if (v.count("sslHandshakeTime") == 0) {
            fprintf(stderr, "pqa_m_https failed:\n%s\n", monitor.out.c_str());
            exit(1);
        }
        const double lookup = Number(v, "lookupTime"), connect = Number(v, "connectTime"),
                     handshake = Number(v, "sslHandshakeTime"), response = Number(v, "responseTime");
        ours[0].push_back(lookup);
        ours[1].push_back(connect);
        ours[2].push_back(handshake);
        ours[3].push_back(response);
        ours[4].push_back(Number(v, "totalTime"));

        const Ran curl = Run({"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w",
                              "%{time_namelookup} %{time_connect} %{time_appconnect} %{time_starttransfer} "
                              "%{time_total}",
                              url},
                             "", work);
        double t[5] = {0, 0, 0, 0, 0};
        if (sscanf(curl.out.c_str(), "%lf %lf %lf %lf %lf", &t[0], &t[1], &t[2], &t[3], &t[4]) != 5) {
            fprintf(stderr, "curl failed: %s\n", curl.out.c_str());
            exit(1);
        }
        // curl's times are cumulative from the start; ours are per step.
        curls[0].push_back(t[0]);
        curls[1].push_back(t[1] - t[0]);
        curls[2].push_back(t[2] - t[1]);
        curls[3].push_back(t[3] - t[2]);
        curls[4].push_back(t[4]);
    }
    printf("One poll of %s, medians of %d rounds (milliseconds)\n", url.c_str(), rounds);
    printf("  %-12s %10s %10s %10s\n", "step", "monitor", "curl", "diff");
    for (int i = 0; i < 5; ++i) {
        const double a = Median(ours[i]) * 1000, b = Median(curls[i]) * 1000;
        printf("  %-12s %10.3f %10.3f %+10.3f\n", names[i], a, b, a - b);
    }
}

// One row line for scripts/bench's summary: what, ours, the baseline, the
// limit it stands for, ratio.
void Row(const char *what, double ours, double baseline, const char *unit, const char *limit)
{
    printf("ROW %s | %.3f %s | %.3f %s | %s | %.2f\n", what, ours, unit, baseline, unit, limit,
           baseline > 0 ? ours / baseline : 0);
}

// A 10 MB download, request to last byte, by the monitor and by curl in
// pairs, the order alternating (so both meet the same machine load): the
// medians of the pairs with their spread.
void Download(const std::string &work, bool https, int port, int rounds)
{
    const char *scheme = https ? "https" : "http";
    const std::string host = https ? "localhost" : "127.0.0.1";
    const std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/big.bin";
    std::vector<double> body, curlTotals;
    benchpairs::Pairs pairs; // request to last byte, bytes per second
    auto monitorRun = [&] {
        const Ran monitor = Run({https ? LUMO_HTTPS_MONITOR : LUMO_HTTP_MONITOR, "-transx"},
                                QueryLine(https, host, port, "/big.bin"), work, work + "/home");
        const auto v = ResultLines(monitor.out);
        const double bytes = Number(v, "bytesTransferred");
        if (bytes < 10e6) {
            fprintf(stderr, "%s download failed:\n%s\n", scheme, monitor.out.c_str());
            exit(1);
        }
        body.push_back(Number(v, "bytesPerSec"));
        return bytes / (Number(v, "responseTime") + Number(v, "downloadTime"));
    };
    auto curlRun = [&] {
        // curl's request to last byte: after its connect (and handshake).
        const Ran curl = Run({"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w",
                              "%{size_download} %{time_pretransfer} %{time_total} %{speed_download}", url},
                             "", work);
        double size = 0, pretransfer = 0, total = 0, speed = 0;
        if (sscanf(curl.out.c_str(), "%lf %lf %lf %lf", &size, &pretransfer, &total, &speed) != 4 || size < 10e6 ||
            total <= pretransfer) {
            fprintf(stderr, "curl download failed: %s\n", curl.out.c_str());
            exit(1);
        }
        curlTotals.push_back(speed);
        return size / (total - pretransfer);
    };
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            const double ours = monitorRun();
            pairs.Add(ours / 1e6, curlRun() / 1e6);
        } else {
            const double theirs = curlRun();
            pairs.Add(monitorRun() / 1e6, theirs / 1e6);
        }
    }
    const std::string ours = benchpairs::Text(pairs.Measured(), "%.1f");
    const std::string theirs = benchpairs::Text(pairs.Baseline(), "%.1f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.2f");
    printf("\n10 MB download of %s, %d pairs, order alternating (MB/s, median (min-max))\n", url.c_str(), rounds);
    printf("  request to last byte: the monitor's responseTime + downloadTime (request sent to first byte, then\n"
           "  its response reading to the last body byte; the few property reads between them are not in\n"
           "  either), curl's time_total - time_pretransfer; connect%s excluded for both\n",
           https ? " and handshake" : "");
    printf("  monitor, request to last byte %s   monitor body only %.1f\n", ours.c_str(), Median(body) / 1e6);
    printf("  curl, request to last byte    %s   curl with its connect (speed_download) %.1f\n", theirs.c_str(),
           Median(curlTotals) / 1e6);
    printf("  ratio monitor / curl, request to last byte: %s\n", ratio.c_str());
    printf("ROW %s | %s MB/s | %s MB/s | curl, request to last byte, same URL | %s\n",
           https ? "10 MB download, HTTPS (MB/s)" : "10 MB download, plain HTTP (MB/s)", ours.c_str(), theirs.c_str(),
           ratio.c_str());
}

std::string ProfileXml(int port, int tests)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<profile>\n <http>\n";
    for (int i = 0; i < tests; ++i)
        xml += "  <httpelement datalogpath=\"bench/" + std::to_string(i) +
               "\" useproxy=\"false\"><httpfields><server>127.0.0.1</server><page>/index.html?t=" +
               std::to_string(i) + "</page><port>" + std::to_string(port) +
               "</port><localip></localip><timeout>10</timeout><pollinterval>1</pollinterval><retests>0</retests>"
               "<retestinterval>0</retestinterval><command>GET</command><formname></formname>"
               "<authentication_type></authentication_type><domain></domain><username></username>"
               "<password></password><extra></extra></httpfields><proxydetails nocache=\"false\"><s></s><p></p>"
               "<a></a><d></d><u></u><w></w></proxydetails></httpelement>\n";
    return xml + " </http>\n</profile>\n";
}

// The CPU time of every thread the process has had, to the nanosecond (the
// clock ticks of /proc/<pid>/stat would be ten milliseconds, a tenth of a
// run's polls' time); /proc when the clock cannot be had.
double ProcessCpuSeconds(pid_t pid)
{
    clockid_t clock = 0;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0)
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    std::istringstream stat(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    while (stat >> field)
        fields.push_back(field);
    if (fields.size() < 15)
        return 0;
    return double(std::stoll(fields[13]) + std::stoll(fields[14])) / double(sysconf(_SC_CLK_TCK));
}

void Concurrent(const std::string &work, int port, int seconds)
{
    constexpr int kTests = 30;
    lumo::test::EventReceiver receiver;
    if (!receiver.Start()) {
        fprintf(stderr, "receiver did not start\n");
        exit(1);
    }
    const std::string home = work + "/daemon";
    for (const char *sub : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/profiles/active"})
        std::filesystem::create_directories(home + "/" + sub);
    testsupport::WriteFile(home + "/vdx/profiles/active/bench.xml", ProfileXml(port, kTests));
    testsupport::ChildProcess monitor({LUMO_HTTP_MONITOR, "-minpoll", "1", "-maxcca", "30", "-pause", "-bridgeport",
                                       std::to_string(receiver.Port())},
                                      {.output = home + "/monitor.out", .env = {"TARNHOME=" + home}});
    // Warm up: every test has polled.
    receiver.WaitFor("event", kTests, 30000);
    const size_t events0 = receiver.CountOfType("event");
    const double cpu0 = ProcessCpuSeconds(monitor.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const size_t events1 = receiver.CountOfType("event");
    const double cpu1 = ProcessCpuSeconds(monitor.Pid());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    monitor.Stop();
    const double polls = double(events1 - events0);

    // curl: the same number of transfers, 30 at a time, with a new connection
    // per transfer, as every poll of the monitor makes one; then one at a time at
    // the monitor's pace (a new connection each, --rate), so that curl too
    // sleeps and wakes between transfers. A poll does more than a transfer:
    // it also builds its result, stores it in the queue file and sends it to
    // the bridge, which waits for the acknowledgement; curl writes the body
    // to /dev/null. curl's start-up (a run of one transfer of the same kind,
    // the lowest of three) is taken off its CPU time, so that each figure is
    // the CPU of one transfer.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    const int transfers = std::max(300, int(polls));
    const int pace = std::max(1, int(polls / elapsed + 0.5));
    struct Baseline {
        const char *what;
        bool newConnections;
        bool paced;
        int transfers;
        double cpuPerTransfer = 0;
        double rate = 0;
    } baselines[] = {{"curl --parallel-max 30, a connection per transfer", true, false, transfers},
                     {"curl one at a time at the monitor's pace, a connection each", true, true,
                      std::max(60, int(polls))}};
    const auto curlArgs = [&url](const Baseline &b, int count, int pace) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s"};
        if (b.paced)
            argv.insert(argv.end(), {"--rate", std::to_string(pace) + "/s"});
        else
            argv.insert(argv.end(), {"--parallel", "--parallel-max", "30"});
        if (b.newConnections)
            argv.insert(argv.end(), {"-H", "Connection: close"});
        for (int i = 0; i < count; ++i)
            argv.insert(argv.end(), {"-o", "/dev/null", url + "?c=" + std::to_string(i)});
        return argv;
    };
    for (Baseline &b : baselines) {
        double startup = 1e9;
        for (int i = 0; i < 3; ++i)
            startup = std::min(startup, Run(curlArgs(b, 1, pace), "", work).cpuSeconds);
        const auto curlStart = Clock::now();
        const Ran curl = Run(curlArgs(b, b.transfers, pace), "", work);
        const double curlElapsed = std::chrono::duration<double>(Clock::now() - curlStart).count();
        // The single run held one transfer too: (all - single) / (n - 1).
        b.cpuPerTransfer = std::max(0.0, curl.cpuSeconds - startup) / (b.transfers - 1);
        b.rate = b.transfers / curlElapsed;
    }
    const double perPoll = polls > 0 ? (cpu1 - cpu0) / polls : 0;

    printf("\n%d concurrent tests polled every second (pqa_m_http daemon mode), %.1f s measured\n", kTests,
           elapsed);
    printf("  monitor: %.1f polls/s (limit of the poll interval: %d/s), CPU %.3f ms per poll\n", polls / elapsed,
           kTests, perPoll * 1000);
    printf("  a poll connects afresh and also queues its result and sends it to the bridge; curl's start-up is\n"
           "  taken off its figures; like each poll, every curl transfer makes a connection of its own.\n");
    for (const Baseline &b : baselines)
        printf("  %-62s %d transfers, %.1f transfers/s, CPU %.3f ms per transfer, monitor / curl %.2f\n", b.what,
               b.transfers, b.rate, b.cpuPerTransfer * 1000,
               b.cpuPerTransfer > 0 ? perPoll / b.cpuPerTransfer : 0);
    Row("CPU per poll vs curl, a connection each (ms)", perPoll * 1000, baselines[0].cpuPerTransfer * 1000, "ms",
        "curl CPU per transfer, 30 in parallel, start-up taken off");
    Row("CPU per poll vs curl paced, a connection each (ms)", perPoll * 1000, baselines[1].cpuPerTransfer * 1000,
        "ms", "curl CPU per transfer at the monitor's pace, start-up taken off");
}

// The cores this process may use, in order.
std::vector<int> AllowedCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cores.push_back(cpu);
    return cores;
}

// Binds this process (and what it starts from now on) to `cores`.
void BindTo(const std::vector<int> &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cores)
        CPU_SET(cpu, &set);
    if (!cores.empty() && sched_setaffinity(0, sizeof set, &set) != 0)
        perror("sched_setaffinity");
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
    try {
        testsupport::TempDir dir("lumo-http-bench");
        const std::string work = dir.path();
        std::filesystem::create_directories(work + "/home/log/vdx");
        const auto cert = testsupport::MakeCertificate(work, "server", {.subject = "/CN=localhost"});
        // The servers start on the last core; the clients get the others.
        const std::vector<int> cores = AllowedCores();
        const bool split = cores.size() >= 2;
        if (split)
            BindTo({cores.back()});
        testsupport::NginxPeer secure(work + "/secure", {.tls = true, .certificate = cert.certificate, .key = cert.key});
        testsupport::NginxPeer web(work + "/web");
        if (split) {
            BindTo(std::vector<int>(cores.begin(), cores.end() - 1));
            printf("nginx on core %d, the monitor and curl on the other %zu of the bench's cores\n\n", cores.back(),
                   cores.size() - 1);
        }
        std::string big(10 * 1000 * 1000, '\0');
        std::mt19937 random(7);
        for (char &c : big)
            c = char(random());
        web.writeFile("big.bin", big);
        secure.writeFile("big.bin", big);

        OnePoll(work, secure.port(), rounds);
        Download(work, false, web.port(), std::max(5, rounds / 2));
        Download(work, true, secure.port(), std::max(5, rounds / 2));
        Concurrent(work, web.port(), seconds);
    } catch (const std::exception &e) {
        fprintf(stderr, "http_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
