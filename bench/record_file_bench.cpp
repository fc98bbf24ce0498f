/*
 * Record-file parsing speed beside a plain line loop over the same bytes,
 * both in this process on the same in-memory file:
 *   - MB/s and record files per second through the scanner and grammar;
 *   - MB/s of a loop that only splits the bytes into lines and counts them.
 * Then record files on disk holding one 10 MB run of letters, digits,
 * quotes or parentheses (refused with one parse error): milliseconds per MB
 * to read and refuse each, beside reading the same file line by line with
 * getline.
 * Usage: record_file_bench [records]   (default 2000 records per file)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>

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

// Milliseconds per MB to read and parse a file holding one long run of `c`
// between two records, beside reading the file line by line with getline.
bool ReportRun(const char *what, char c)
{
    const size_t size = 10u << 20;
    char path[] = "/tmp/record_file_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    FILE *out = fdopen(fd, "w");
    const std::string run(size, c);
    fprintf(out, "VHUB { a: 'x' }\n%s\nVHUB { b: 'y' }\n", run.c_str());
    fclose(out);
    long records_before = g_records, errors_before = g_errors;
    double parse = Best(1, [&] { pull_records_from_file(path, on_record, on_error); });
    bool refused_once = g_errors - errors_before == 3 && g_records - records_before == 6;
    volatile long lines_seen = 0;
    double lines = Best(1, [&] {
        FILE *in = fopen(path, "r");
        char *line = nullptr;
        size_t capacity = 0;
        long n = 0;
        while (getline(&line, &capacity, in) > 0)
            ++n;
        free(line);
        fclose(in);
        lines_seen = n;
    });
    unlink(path);
    if (!refused_once) {
        fprintf(stderr, "a run of %s: unexpected parse result\n", what);
        return false;
    }
    const double mb = (size + 32) / 1e6;
    printf("%-34s %10.2f ms/MB   %-22s %10.2f ms/MB   ratio %.3f\n", (std::string("10 MB run of ") + what).c_str(),
           parse * 1e3 / mb, "getline", lines * 1e3 / mb, lines / parse);
    printf("ROW record file with a 10 MB run of %s, read and refused (ms/MB) | %.2f ms/MB | %.2f ms/MB | reading the "
           "same file line by line with getline | %.3f\n",
           what, parse * 1e3 / mb, lines * 1e3 / mb, lines / parse);
    return true;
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

    bool ok = true;
    const std::pair<const char *, char> runs[] = {
        {"letters", 'x'}, {"digits", '7'}, {"quotes", '\''}, {"parentheses", '('}};
    for (const auto &[what, c] : runs)
        ok = ReportRun(what, c) && ok;
    return ok ? 0 : 1;
}
