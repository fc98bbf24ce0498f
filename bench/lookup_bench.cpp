/*
 * Enrichment lookup tables beside plain standard-library stand-ins built in
 * the same process from the same lines:
 *   - Memory: the process's resident memory with an IP table of N CIDR
 *     prefixes (/8 to /32, random, seeded) and full TCP and UDP port tables
 *     loaded, beside the same process before loading; and the heap bytes in
 *     use for the IP table (nodes, line records and their texts) beside one
 *     std::unordered_map per prefix length holding the same lines.
 *   - IP: lookups of random addresses per second, each address parsed with
 *     inet_pton on both sides, beside a longest-prefix search over those
 *     per-length maps; and lookup_ip with its own parse of the text.
 *   - Port: the table's load time beside reading the same file into two
 *     65536-slot arrays with a plain line loop; lookups per second (TCP and
 *     UDP in turn) beside std::unordered_map<int, std::string> per protocol.
 * Lines beginning "ROW " are the figures scripts/bench sums up.
 * Usage: lookup_bench [IP prefixes] [lookups]   (default 100000, 1000000)
 */
#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lookup_table_files.h"
#include "lookup_tables.h"
#include "paired_rounds.h"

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

// Heap bytes in use (small blocks and mapped ones).
long heap_kib()
{
    struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

// The address of a dotted quad, as both sides of the IP rows read it.
bool parse_address(const char *text, uint32_t &address)
{
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Pairs timed for each speed row, the order alternating.
constexpr int kPairs = 5;

// A speed row from pairs: medians with their spread.
void report_pairs(const char *row, const std::string &what, const benchpairs::Pairs &pairs, const char *baseline,
                  const char *unit)
{
    const std::string ours = benchpairs::Text(pairs.Measured(), "%.0f");
    const std::string theirs = benchpairs::Text(pairs.Baseline(), "%.0f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    std::printf("%-24s %s %s   %s %s %s   ratio %s\n", what.c_str(), ours.c_str(), unit, baseline, theirs.c_str(),
                unit, ratio.c_str());
    std::printf("ROW %s (%s) | %s %s | %s %s | %s | %s\n", row, unit, ours.c_str(), unit, theirs.c_str(), unit,
                baseline, ratio.c_str());
}

// One figure beside its baseline, for the reader, and as the ROW line
// named `row`.
void report(const char *row, const std::string &what, double ours, const char *baseline, double theirs,
            const char *unit)
{
    const double ratio = theirs > 0 ? ours / theirs : 0.0;
    std::printf("%-34s %14.0f %s   %-30s %14.0f %s   ratio %.3f\n", what.c_str(), ours, unit, baseline, theirs, unit,
                ratio);
    std::printf("ROW %s (%s) | %.0f %s | %.0f %s | %s | %.3f\n", row, unit, ours, unit, theirs, unit, baseline, ratio);
}

} // namespace

int main(int argc, char **argv)
{
    int prefixes = argc > 1 ? std::atoi(argv[1]) : 100000;
    long lookups = argc > 2 ? std::atol(argv[2]) : 1000000;
    if (prefixes <= 0)
        prefixes = 100000;
    if (lookups <= 0)
        lookups = 1000000;
    char dir[] = "/tmp/lookup_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    const std::string ip_file = std::string(dir) + "/ip.txt", port_file = std::string(dir) + "/ports.txt";
    const std::vector<benchlookup::IpPrefix> nets = benchlookup::WriteIpTable(ip_file, prefixes);
    const std::vector<benchlookup::PortLine> port_lines = benchlookup::WritePortTable(port_file);
    if (nets.empty() || port_lines.empty()) {
        std::fprintf(stderr, "cannot write the lookup files in %s\n", dir);
        return 1;
    }

    // Half the queries fall inside a prefix of the table, half anywhere.
    std::mt19937 random(23);
    std::vector<std::string> queries;
    for (int i = 0; i < 4096; ++i)
        queries.push_back(benchlookup::Dotted(i % 2 ? nets[random() % nets.size()].net | (random() & 255)
                                                    : uint32_t(random())));

    // The process with both tables loaded, beside itself before loading.
    const long before = rss_kib();
    const long heap_before = heap_kib();
    auto t0 = Clock::now();
    trie_ip_root trie{};
    if (initialise_ip_lookup_from_file(&trie, ip_file.c_str()) != 0)
        return 1;
    const double ip_load_s = seconds(t0);
    const long after_ip = rss_kib();
    const long trie_kib = heap_kib() - heap_before;
    auto *ports = new port_lookup_root;
    t0 = Clock::now();
    if (initialise_port_lookup_from_file(ports, port_file.c_str()) != 0)
        return 1;
    const double port_load_s = seconds(t0);
    const long loaded = rss_kib();
    std::printf("loaded %d IP prefixes in %.2f s (%d nodes), %zu port lines in %.3f s; trie %ld KiB in use, "
                "port tables %ld KiB\n",
                prefixes, ip_load_s, trie.node_count, port_lines.size(), port_load_s, trie_kib, loaded - after_ip);
    report("lookup tables loaded, RSS vs before loading",
           "RSS, " + std::to_string(prefixes) + " IP prefixes + TCP/UDP ports", double(loaded),
           "same process before loading", double(before), "KiB");

    // The maps hold what the table holds: each line's value and its pattern text.
    long mark = heap_kib();
    std::vector<std::unordered_map<uint32_t, std::pair<std::string, std::string>>> by_length(33);
    for (const benchlookup::IpPrefix &net : nets)
        by_length[size_t(net.length)][net.net] = {net.value,
                                                  benchlookup::Dotted(net.net) + "/" + std::to_string(net.length)};
    const long maps_kib = heap_kib() - mark;
    report("IP table heap in use vs per-length maps", "IP table memory", double(trie_kib),
           "per-length unordered_map", double(maps_kib > 0 ? maps_kib : 1), "KiB");

    size_t sink = 0;
    // Both sides parse the text with inet_pton, then search.
    auto trie_lookups = [&] {
        return benchpairs::RateOf(lookups, [&] {
            for (long i = 0; i < lookups; ++i) {
                uint32_t address;
                if (!parse_address(queries[size_t(i & 4095)].c_str(), address))
                    continue;
                trie_ip_index index{{int(address >> 24), int((address >> 16) & 255), int((address >> 8) & 255),
                                     int(address & 255)}};
                sink += lookup_ip_info(&trie, &index) != nullptr;
            }
        });
    };
    auto map_lookups = [&] {
        return benchpairs::RateOf(lookups, [&] {
            for (long i = 0; i < lookups; ++i) {
                uint32_t address;
                if (!parse_address(queries[size_t(i & 4095)].c_str(), address))
                    continue;
                for (int length = 32; length >= 0; --length) {
                    const uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
                    const auto &map = by_length[size_t(length)];
                    if (!map.empty() && map.count(address & mask)) {
                        ++sink;
                        break;
                    }
                }
            }
        });
    };
    auto own_parse_lookups = [&] {
        return benchpairs::RateOf(lookups, [&] {
            for (long i = 0; i < lookups; ++i)
                sink += lookup_ip(&trie, queries[size_t(i & 4095)].c_str()) != nullptr;
        });
    };
    std::printf("speed rows: %d pairs each, order alternating, median (min-max)\n", kPairs);
    report_pairs("IP lookups vs per-length maps (inet_pton both)", "IP lookups",
                 benchpairs::RunPairs(kPairs, trie_lookups, map_lookups), "per-length unordered_map", "/s");
    report_pairs("lookup_ip (own parse) vs maps (inet_pton)", "lookup_ip",
                 benchpairs::RunPairs(kPairs, own_parse_lookups, map_lookups), "per-length unordered_map", "/s");
    finalise_ip_lookup(&trie);

    // Loads of the port table per second, beside the port file read by a
    // plain line loop into two slot arrays.
    auto table_loads = [&] {
        return 1.0 / benchpairs::SecondsOf([&] {
                   auto *fresh = new port_lookup_root;
                   if (initialise_port_lookup_from_file(fresh, port_file.c_str()) == 0)
                       finalise_port_lookup(fresh);
                   delete fresh;
               });
    };
    auto loop_loads = [&] {
        return 1.0 / benchpairs::SecondsOf([&] {
                   std::vector<std::string> names;
                   std::vector<int> tcp_slots(65536, -1), udp_slots(65536, -1);
                   FILE *f = std::fopen(port_file.c_str(), "r");
                   char line[512];
                   while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
                       char protocol[8], name[256];
                       int first = 0, last = 0;
                       if (std::sscanf(line, "%7[a-z]:%d-%d\t%255s", protocol, &first, &last, name) != 4) {
                           if (std::sscanf(line, "%7[a-z]:%d\t%255s", protocol, &first, name) != 3)
                               continue;
                           last = first;
                       }
                       names.emplace_back(name);
                       std::vector<int> &slots = protocol[0] == 't' ? tcp_slots : udp_slots;
                       for (int p = first; p <= last && p < 65536; ++p)
                           slots[size_t(p)] = int(names.size() - 1);
                   }
                   if (f != nullptr)
                       std::fclose(f);
                   sink += names.size();
               });
    };
    report_pairs("port table loads vs plain line loop", "port table loads",
                 benchpairs::RunPairs(kPairs, table_loads, loop_loads), "fgets + sscanf into slot arrays", "/s");

    // The baseline holds the same names, later lines winning as in the table.
    std::unordered_map<int, std::string> tcp, udp;
    for (const benchlookup::PortLine &line : port_lines)
        for (int p = line.first; p <= line.last; ++p)
            (line.protocol == "tcp" ? tcp : udp)[p] = line.name;
    auto table_lookups = [&] {
        return benchpairs::RateOf(lookups, [&] {
            for (long i = 0; i < lookups; ++i)
                sink += lookup_port(ports, i & 1 ? "udp" : "tcp", uint16_t(i * 7919)) != nullptr;
        });
    };
    auto map_port_lookups = [&] {
        return benchpairs::RateOf(lookups, [&] {
            for (long i = 0; i < lookups; ++i)
                sink += (i & 1 ? udp : tcp).count(int(uint16_t(i * 7919)));
        });
    };
    report_pairs("port lookups vs unordered_map", "port lookups",
                 benchpairs::RunPairs(kPairs, table_lookups, map_port_lookups), "unordered_map<int, string>", "/s");
    finalise_port_lookup(ports);
    delete ports;

    std::printf("(checksum %zu)\n", sink);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
