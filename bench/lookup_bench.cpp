/*
 * Enrichment lookup tables beside plain standard-library stand-ins built in
 * the same process from the same lines:
 *   - IP: a table of N CIDR prefixes (/8 to /32, random, seeded); lookups of
 *     random addresses per second, beside a longest-prefix search over one
 *     std::unordered_map per prefix length; resident memory of the loaded
 *     trie beside that of the maps.
 *   - Port: full TCP and UDP tables ("tcp:-", "udp:-" and single ports);
 *     lookups per second beside std::unordered_map<int, std::string>.
 * Usage: lookup_bench [IP prefixes] [lookups]   (default 100000, 2000000)
 */
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lookup_tables.h"

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string dotted(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void report(const char *what, double ours, const char *baseline, double theirs, const char *unit)
{
    std::printf("%-26s %14.0f %s   %-30s %14.0f %s   ratio %.3f\n", what, ours, unit, baseline, theirs, unit,
                ours / theirs);
}

} // namespace

int main(int argc, char **argv)
{
    int prefixes = argc > 1 ? std::atoi(argv[1]) : 100000;
    long lookups = argc > 2 ? std::atol(argv[2]) : 2000000;
    if (prefixes <= 0)
        prefixes = 100000;
    if (lookups <= 0)
        lookups = 2000000;
    char dir[] = "/tmp/lookup_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    std::string ip_file = std::string(dir) + "/ip.txt", port_file = std::string(dir) + "/ports.txt";

    std::mt19937 random(19);
    std::vector<std::pair<uint32_t, int>> nets;
    {
        FILE *f = std::fopen(ip_file.c_str(), "w");
        for (int i = 0; i < prefixes; ++i) {
            int length = 8 + int(random() % 25);
            uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
            uint32_t net = uint32_t(random()) & mask;
            nets.emplace_back(net, length);
            std::fprintf(f, "%s/%d\tv%d\n", dotted(net).c_str(), length, i);
        }
        std::fclose(f);
    }
    std::vector<std::string> queries;
    for (int i = 0; i < 4096; ++i)
        queries.push_back(dotted(i % 2 ? nets[random() % nets.size()].first | (random() & 255) : uint32_t(random())));

    long before = rss_kib();
    trie_ip_root trie{};
    if (initialise_ip_lookup_from_file(&trie, ip_file.c_str()) != 0)
        return 1;
    long trie_kib = rss_kib() - before;

    before = rss_kib();
    std::vector<std::unordered_map<uint32_t, std::string>> by_length(33);
    for (size_t i = 0; i < nets.size(); ++i)
        by_length[nets[i].second][nets[i].first] = "v" + std::to_string(i);
    long maps_kib = rss_kib() - before;

    size_t sink = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < lookups; ++i)
        sink += lookup_ip(&trie, queries[i & 4095].c_str()) != nullptr;
    double ours = seconds(t0);
    t0 = Clock::now();
    for (long i = 0; i < lookups; ++i) {
        // The baseline parses the same text, then searches from /32 down.
        unsigned a, b, c, d;
        std::sscanf(queries[i & 4095].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        uint32_t address = (a << 24) | (b << 16) | (c << 8) | d;
        for (int length = 32; length >= 0; --length) {
            uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
            auto &map = by_length[length];
            if (!map.empty() && map.count(address & mask)) {
                ++sink;
                break;
            }
        }
    }
    double theirs = seconds(t0);
    report("IP lookups", lookups / ours, "per-length unordered_map", lookups / theirs, "/s");
    report("IP table RSS", double(trie_kib), "per-length unordered_map RSS", double(maps_kib > 0 ? maps_kib : 1),
           "KiB");
    finalise_ip_lookup(&trie);

    {
        FILE *f = std::fopen(port_file.c_str(), "w");
        std::fprintf(f, "tcp:-\tanytcp\nudp:-\tanyudp\n");
        for (int p = 1; p < 65536; p += 7)
            std::fprintf(f, "%s:%d\tsvc%d\n", p % 2 ? "tcp" : "udp", p, p);
        std::fclose(f);
    }
    auto *ports = new port_lookup_root;
    if (initialise_port_lookup_from_file(ports, port_file.c_str()) != 0)
        return 1;
    std::unordered_map<int, std::string> tcp;
    for (int p = 1; p < 65536; ++p)
        tcp[p] = p % 7 == 1 && p % 2 ? "svc" + std::to_string(p) : "anytcp";
    t0 = Clock::now();
    for (long i = 0; i < lookups; ++i)
        sink += lookup_port(ports, "tcp", uint16_t(i * 7919)) != nullptr;
    ours = seconds(t0);
    t0 = Clock::now();
    for (long i = 0; i < lookups; ++i)
        sink += tcp.count(int(uint16_t(i * 7919)));
    theirs = seconds(t0);
    report("port lookups", lookups / ours, "unordered_map<int, string>", lookups / theirs, "/s");
    finalise_port_lookup(ports);
    delete ports;

    std::printf("(checksum %zu)\n", sink);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return 0;
}
