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
#include "paired_rounds.h"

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

// A query line for a GETALL of `page` on the web server.
std::string GetAllQuery(int port, const std::string &page)
{
    return "\"127.0.0.1\" \"" + page + "\" \"" + std::to_string(port) +
           "\" \"\" \"10\" \"60\" \"0\" \"0\" \"GETALL\" \"\" \"\" \"\" \"\" \"\" \"\" "
           "\"false\" \"false\" \"\" \"\" \"\" \"\" \"\" \"\"\n"
           "status\x1cNot 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";
}

// The linked-object report of pages with 8,000 and 32,000 links (the first
// 999 fetched from a refusing port, the rest reported over the limit), timed
// in pairs with the order alternating: linear is a ratio of 4.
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
    const benchpairs::Pairs pairs =
        benchpairs::RunPairs(kReportRounds, [&] { return RunOnce(monitor, inputs[1], home).wall * 1e3; },
                             [&] { return RunOnce(monitor, inputs[0], home).wall * 1e3; });
    printf("GETALL linked-object report, %d pairs (order alternating), median (min-max)\n", kReportRounds);
    printf("  %6d links : wall %s ms\n", kSmall, benchpairs::Text(pairs.Baseline(), "%.2f").c_str());
    printf("  %6d links : wall %s ms\n", kLarge, benchpairs::Text(pairs.Measured(), "%.2f").c_str());
    printf("  ratio (32,000 / 8,000) : %s (linear: 4)\n", benchpairs::Text(pairs.Ratio(), "%.2f").c_str());
    printf("ROW GETALL report of %d links against %d links, wall (ms) | %s ms | %s ms | "
           "4 times the smaller page (linear) | %s\n",
           kLarge, kSmall, benchpairs::Text(pairs.Measured(), "%.2f").c_str(),
           benchpairs::Text(pairs.Baseline(), "%.2f").c_str(), benchpairs::Text(pairs.Ratio(), "%.3f").c_str());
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
    // Pairs, the order alternating; a round that fetched fewer URLs than the
    // page has gives no ratio, and the row says what it lost.
    benchpairs::Pairs wall, cpu;
    std::string lost;
    auto run = [&](const std::vector<std::string> &program, const std::string &in, const char *who) {
        const size_t before = requests();
        const Cost cost = RunOnce(program, in, home);
        const size_t fetched = requests() - before;
        if (fetched != urls.size())
            lost += std::string(lost.empty() ? "" : "; ") + who + " fetched " + std::to_string(fetched) + " of " +
                    std::to_string(urls.size());
        return std::make_pair(cost, fetched == urls.size());
    };
    for (int round = 0; round < kRounds; ++round) {
        std::pair<Cost, bool> a, b;
        if (round % 2 == 0) {
            a = run(monitor, input, "pqa_m_http");
            b = run(curl, "", "curl");
        } else {
            b = run(curl, "", "curl");
            a = run(monitor, input, "pqa_m_http");
        }
        if (a.second && b.second) {
            wall.Add(a.first.wall * 1e3, b.first.wall * 1e3);
            cpu.Add(a.first.cpu * 1e3, b.first.cpu * 1e3);
        }
    }
    const std::string left = lost.empty() ? "" : " over the whole pairs; left out: " + lost;
    auto ratio = [&](const benchpairs::Pairs &pairs) {
        return pairs.ratio.empty() ? "none - " + lost : benchpairs::Text(pairs.Ratio(), "%.3f") + left;
    };
    printf("GETALL of 1 page + %d objects, %d workers/connections, %d pairs (order alternating), median (min-max)\n",
           kObjects, kParallel, kRounds);
    printf("  pqa_m_http GETALL : wall %s ms  cpu %s ms\n", benchpairs::Text(wall.Measured(), "%.2f").c_str(),
           benchpairs::Text(cpu.Measured(), "%.2f").c_str());
    printf("  curl --parallel   : wall %s ms  cpu %s ms\n", benchpairs::Text(wall.Baseline(), "%.2f").c_str(),
           benchpairs::Text(cpu.Baseline(), "%.2f").c_str());
    printf("  ratio (ours/curl) : wall %s     cpu %s\n", ratio(wall).c_str(), ratio(cpu).c_str());
    // The lines scripts/bench sums up.
    printf("ROW GETALL page and %d objects, wall (ms) | %s ms | %s ms | curl --parallel fetching the same URLs | %s\n",
           kObjects, benchpairs::Text(wall.Measured(), "%.2f").c_str(),
           benchpairs::Text(wall.Baseline(), "%.2f").c_str(), ratio(wall).c_str());
    printf("ROW GETALL page and %d objects, CPU (ms) | %s ms | %s ms | curl --parallel fetching the same URLs | %s\n",
           kObjects, benchpairs::Text(cpu.Measured(), "%.2f").c_str(), benchpairs::Text(cpu.Baseline(), "%.2f").c_str(),
           ratio(cpu).c_str());
    return LinkedReportRows(web, dir.path(), home, monitor);
}
