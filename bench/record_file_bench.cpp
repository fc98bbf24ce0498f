/*
 * Record-file parsing speed beside a plain line loop over the same bytes,
 * both in this process on the same in-memory file:
 *   - MB/s and record files per second through the scanner and grammar;
 *   - MB/s of a loop that only splits the bytes into lines and counts them.
 * Usage: record_file_bench [records]   (default 2000 records per file)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "record_file.h"

namespace {

using Clock = std::chrono::steady_clock;

long g_records = 0;
long g_errors = 0;
void on_record(parsed_record *) { ++g_records; }
void on_error(const char *, int) { ++g_errors; }

// Best of three runs, in seconds per pass.
double Best(int passes, const std::function<void()> &body)
{
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < passes; ++i)
            body();
        double s = std::chrono::duration<double>(Clock::now() - start).count() / passes;
        if (s < best)
            best = s;
    }
    return best;
}

std::string MakeFile(int records)
{
    std::string s = "# generated record file\n";
    for (int i = 0; i < records; ++i) {
        s += i % 2 ? "VHUB {\n" : "ENRICH {\n";
        s += "    Source: 'web', Topic: 'http', Analysis: 'rate'\n";
        s += "    Hosts: (10.*.0." + std::to_string(i % 250) + ")  Net: (10.0.0.0/8)\n";
        s += "    Port: (" + std::to_string(8000 + i % 100) + ") Size: (k64) Span: (1-9) Kind: (ALL)\n";
        s += "    Note: 'record number " + std::to_string(i) + "'  # trailing comment\n";
        s += "}\n";
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    int records = argc > 1 ? atoi(argv[1]) : 2000;
    if (records <= 0)
        records = 2000;
    const std::string file = MakeFile(records);
    const double mb = file.size() / 1e6;
    const int passes = 20;

    double parse = Best(passes, [&] {
        pull_records_from_memory(file.data(), file.size(), on_record, on_error);
    });
    if (g_errors != 0 || g_records != static_cast<long>(records) * passes * 3) {
        fprintf(stderr, "unexpected parse result: %ld records, %ld errors\n", g_records, g_errors);
        return 1;
    }

    volatile long lines_seen = 0;
    double loop = Best(passes, [&] {
        long lines = 0;
        const char *p = file.data(), *end = p + file.size();
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
            if (nl == nullptr)
                break;
            ++lines;
            p = nl + 1;
        }
        lines_seen = lines;
    });

    printf("record file: %d records, %.2f MB\n", records, mb);
    printf("%-34s %10.1f MB/s %10.1f files/s   %-22s %10.1f MB/s   ratio %.3f\n", "scanner and grammar",
           mb / parse, 1 / parse, "plain line loop", mb / loop, loop / parse);
    // The line scripts/bench sums up.
    printf("ROW record file, scanner and grammar (MB/s) | %.1f MB/s | %.1f MB/s | a plain loop over the same lines "
           "| %.3f\n",
           mb / parse, mb / loop, loop / parse);
    return 0;
}
