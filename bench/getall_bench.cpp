// GETALL of a page with 200 linked images (pqa_m_http, one transaction-mode
// run each) beside curl fetching the same 201 URLs in parallel, both against
// the same nginx on loopback in the same run: wall time and CPU time.
//
// Then the linked-object report of pages with 8,000 and 32,000 links: the
// first 999 pages are fetched (from a port that refuses, so the fetches are
// short), every later one is reported at once as "Too many page elements";
// the 32,000-link run against the 8,000-link one, interleaved, should take
// about 4 times as long (a report linear in the pages).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Peers.h"

namespace {

constexpr int kObjects = 200;
constexpr int kRounds = 7;
constexpr int kParallel = 3;  // the monitor's default GETALL worker count

struct Cost {
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds of the child
};

double Seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs argv with stdin from `input` (or /dev/null) and its output thrown
// away; its wall and CPU time. Exits the bench when it fails.
Cost RunOnce(std::vector<std::string> argv, const std::string &input, const std::string &home)
{
    std::vector<char *> raw;
    for (std::string &a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setenv("TARNHOME", home.c_str(), 1);
        dup2(open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY), 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(raw[0], raw.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Cost cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed (status %d)\n", argv.front().c_str(), status);
        exit(1);
    }
    return cost;
}

// The spread of a list of figures: (largest - smallest) / median.
double Spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    return median > 0 ? (values.back() - values.front()) / median : 0.0;
}

Cost Median(std::vector<Cost> costs)
{
    Cost m;
    std::vector<double> wall, cpu;
    for (const Cost &c : costs) {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    m.wall = wall[wall.size() / 2];
    m.cpu = cpu[cpu.size() / 2];
    return m;
}

// A query line for a GETALL of `page` on the web server.
std::string GetAllQuery(int port, const std::string &page)
{
    return "\"127.0.0.1\" \"" + page + "\" \"" + std::to_string(port) +
           "\" \"\" \"10\" \"60\" \"0\" \"0\" \"GETALL\" \"\" \"\" \"\" \"\" \"\" \"\" "
           "\"false\" \"false\" \"\" \"\" \"\" \"\" \"\" \"\"\n"
           "status\x1cNot 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";
}

int LinkedReportRows(const testsupport::NginxPeer &web, const std::string &dir, const std::string &home,
                     const std::vector<std::string> &monitor)
{
    constexpr int kSmall = 8000, kLarge = 32000, kReportRounds = 5;
    const testsupport::ClosedPort refusing;
    const std::string target = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/o";
    std::string inputs[2];
    for (int which = 0; which < 2; ++which) {
        const int links = which == 0 ? kSmall : kLarge;
        std::string html = "<html><body>\n";
        for (int i = 0; i < links; ++i)
            html += "<img src=\"" + target + std::to_string(i) + ".gif\">\n";
        const std::string page = "links" + std::to_string(links) + ".html";
        web.writeFile(page, html + "</body></html>\n");
        inputs[which] = dir + "/links" + std::to_string(links) + ".in";
        testsupport::WriteFile(inputs[which], GetAllQuery(web.port(), "/" + page));
    }
    RunOnce(monitor, inputs[0], home); // warm-up
    std::vector<double> small, large;
    for (int round = 0; round < kReportRounds; ++round) {
        small.push_back(RunOnce(monitor, inputs[0], home).wall);
        large.push_back(RunOnce(monitor, inputs[1], home).wall);
    }
    std::vector<Cost> smallCosts, largeCosts;
    for (double w : small)
        smallCosts.push_back({w, 0});
    for (double w : large)
        largeCosts.push_back({w, 0});
    const double a = Median(largeCosts).wall;
    const double b = Median(smallCosts).wall;
    printf("GETALL linked-object report, median of %d interleaved runs (spread = (max - min) / median)\n",
           kReportRounds);
    printf("  %6d links : wall %8.2f ms  spread %.2f\n", kSmall, b * 1e3, Spread(small));
    printf("  %6d links : wall %8.2f ms  spread %.2f\n", kLarge, a * 1e3, Spread(large));
    printf("  ratio (32,000 / 8,000) : %.2f (linear: 4)\n", a / b);
    printf("ROW GETALL report of %d links against %d links, wall (ms) | %.2f ms | %.2f ms | "
           "4 times the smaller page (linear) | %.3f\n",
           kLarge, kSmall, a * 1e3, b * 1e3, a / b);
    return 0;
}

} // namespace

int main()
{
    testsupport::TempDir dir("lumo-getall-bench");
    testsupport::NginxPeer web(dir.path() + "/web");
    std::string html = "<html><body>\n";
    std::vector<std::string> urls;
    const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
    urls.push_back(origin + "/page.html");
    for (int i = 0; i < kObjects; ++i) {
        const std::string name = "img/" + std::to_string(i) + ".gif";
        web.writeFile(name, std::string(2048, 'g'));
        html += "<img src=\"" + name + "\">\n";
        urls.push_back(origin + "/" + name);
    }
    web.writeFile("page.html", html + "</body></html>\n");

    const std::string home = dir.path() + "/home";
    std::filesystem::create_directories(home + "/log/vdx");
    const std::string input = dir.path() + "/query.in";
    testsupport::WriteFile(input, "\"127.0.0.1\" \"/page.html\" \"" + std::to_string(web.port()) +
                                    "\" \"\" \"10\" \"60\" \"0\" \"0\" \"GETALL\" \"\" \"\" \"\" \"\" \"\" \"\" "
                                    "\"false\" \"false\" \"\" \"\" \"\" \"\" \"\" \"\"\n"
                                    "status\x1cNot 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n");
    std::vector<std::string> monitor = {LUMO_HTTP_MONITOR, "-transx", "-messagelevel", "error",
                                              "-messagelog", dir.path() + "/monitor.log"};
    std::vector<std::string> curl = {testsupport::FindProgram({"/usr/bin/curl", "curl"}), "-s", "--parallel",
                                     "--parallel-max", std::to_string(kParallel)};
    for (const std::string &url : urls)
        curl.insert(curl.end(), {"-o", "/dev/null", url});

    // One warm-up each (checked: every URL fetched), then alternate so both
    // see the same machine state.
    const auto requests = [&web] {
        const std::string log = web.accessLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    for (const std::vector<std::string> *program : {&monitor, &curl}) {
        const size_t before = requests();
        RunOnce(*program, program == &monitor ? input : "", home);
        if (requests() - before != urls.size()) {
            fprintf(stderr, "%s fetched %zu of %zu URLs\n", program->front().c_str(), requests() - before,
                    urls.size());
            return 1;
        }
    }
    std::vector<Cost> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(RunOnce(monitor, input, home));
        theirs.push_back(RunOnce(curl, "", home));
    }
    const Cost a = Median(ours);
    const Cost b = Median(theirs);
    printf("GETALL of 1 page + %d objects, %d workers/connections, median of %d runs\n", kObjects, kParallel,
           kRounds);
    printf("  pqa_m_http GETALL : wall %8.2f ms  cpu %8.2f ms\n", a.wall * 1e3, a.cpu * 1e3);
    printf("  curl --parallel   : wall %8.2f ms  cpu %8.2f ms\n", b.wall * 1e3, b.cpu * 1e3);
    printf("  ratio (ours/curl) : wall %8.2f     cpu %8.2f\n", a.wall / b.wall, b.cpu > 0 ? a.cpu / b.cpu : 0.0);
    // The lines scripts/bench sums up.
    printf("ROW GETALL page and %d objects, wall (ms) | %.2f ms | %.2f ms | curl --parallel fetching the same URLs | "
           "%.3f\n",
           kObjects, a.wall * 1e3, b.wall * 1e3, a.wall / b.wall);
    printf("ROW GETALL page and %d objects, CPU (ms) | %.2f ms | %.2f ms | curl --parallel fetching the same URLs | "
           "%.3f\n",
           kObjects, a.cpu * 1e3, b.cpu * 1e3, b.cpu > 0 ? a.cpu / b.cpu : 0.0);
    return LinkedReportRows(web, dir.path(), home, monitor);
}
