/*
 * Lookup table files for the metering benchmarks, generated the same way
 * every run (seeded), with the lines kept so that a baseline can be built
 * from exactly what the file holds.
 *
 *   IP table:   "a.b.c.d/len<TAB>vN", random prefixes /8 to /32.
 *   Port table: every TCP and UDP port 0-65535 named, in blocks of 256
 *               ("tcp:0-255<TAB>tcp-block0"), then every 7th port named on
 *               its own line ("tcp:8<TAB>tcp-8"), later lines winning.
 */
#ifndef LUMO_BENCH_LOOKUP_TABLE_FILES_H
#define LUMO_BENCH_LOOKUP_TABLE_FILES_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace benchlookup {

inline std::string Dotted(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

struct IpPrefix {
    uint32_t net;
    int length;
    std::string value;
};

// Writes `count` random prefixes to path; the prefixes in file order, or
// an empty list when the file cannot be written.
inline std::vector<IpPrefix> WriteIpTable(const std::string &path, int count, uint32_t seed = 19)
{
    std::mt19937 random(seed);
    std::vector<IpPrefix> prefixes;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return prefixes;
    for (int i = 0; i < count; ++i) {
        const int length = 8 + int(random() % 25);
        const uint32_t mask = ~uint32_t(0) << (32 - length);
        prefixes.push_back({uint32_t(random()) & mask, length, "v" + std::to_string(i)});
        std::fprintf(f, "%s/%d\t%s\n", Dotted(prefixes.back().net).c_str(), length, prefixes.back().value.c_str());
    }
    if (std::fclose(f) != 0)
        prefixes.clear();
    return prefixes;
}

struct PortLine {
    std::string protocol;
    int first, last;
    std::string name;
};

// Writes the full TCP and UDP tables to path; the lines in file order, or
// an empty list when the file cannot be written.
inline std::vector<PortLine> WritePortTable(const std::string &path)
{
    std::vector<PortLine> lines;
    for (const char *protocol : {"tcp", "udp"})
        for (int block = 0; block < 256; ++block)
            lines.push_back({protocol, block * 256, block * 256 + 255,
                             std::string(protocol) + "-block" + std::to_string(block)});
    for (const char *protocol : {"tcp", "udp"})
        for (int port = 1; port < 65536; port += 7)
            lines.push_back({protocol, port, port, std::string(protocol) + "-" + std::to_string(port)});
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return {};
    for (const PortLine &line : lines) {
        if (line.first == line.last)
            std::fprintf(f, "%s:%d\t%s\n", line.protocol.c_str(), line.first, line.name.c_str());
        else
            std::fprintf(f, "%s:%d-%d\t%s\n", line.protocol.c_str(), line.first, line.last, line.name.c_str());
    }
    if (std::fclose(f) != 0)
        lines.clear();
    return lines;
}

} // namespace benchlookup

#endif
