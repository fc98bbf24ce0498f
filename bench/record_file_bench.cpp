/*
 * Record-file parsing speed beside a plain line loop over the same bytes,
 * both in this process on the same in-memory file:
 *   - MB/s and record files per second through the scanner and grammar;
 *   - MB/s of a loop that only splits the bytes into lines and counts them.
 * Then record files on disk holding one 10 MB run of letters, digits,
 * quotes or parentheses (refused with one parse error): milliseconds per MB
 * to read and refuse each, beside reading the same file line by line with
 * getline.
 * Each figure is timed in pairs with its baseline, the order alternating;
 * the rows give the medians of the pairs and their spread.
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

#include <vector>

#include "paired_rounds.h"
#include "record_file.h"

namespace {

long g_records = 0;
long g_errors = 0;
void on_record(parsed_record *) { ++g_records; }
void on_error(const char *, int) { ++g_errors; }

constexpr int kPairs = 5;

// Seconds per pass of `passes` runs of `body`.
double PerPass(int passes, const std::function<void()> &body)
{
    return benchpairs::SecondsOf([&] {
               for (int i = 0; i < passes; ++i)
                   body();
           }) /
           passes;
}

// The figures of the pairs in another unit: `scale` / each figure.
std::vector<double> Inverted(const std::vector<double> &values, double scale)
{
    std::vector<double> out;
    for (double v : values)
        out.push_back(v > 0 ? scale / v : 0.0);
    return out;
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
    const double mb = (size + 32) / 1e6;
    volatile long lines_seen = 0;
    // Pairs of speeds (MB/s): the parse beside getline over the same file.
    const benchpairs::Pairs pairs = benchpairs::RunPairs(
        kPairs, [&] { return mb / PerPass(1, [&] { pull_records_from_file(path, on_record, on_error); }); },
        [&] {
            return mb / PerPass(1, [&] {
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
        });
    bool refused_once = g_errors - errors_before == kPairs && g_records - records_before == 2 * kPairs;
    unlink(path);
    if (!refused_once) {
        fprintf(stderr, "a run of %s: unexpected parse result\n", what);
        return false;
    }
    const std::string parse = benchpairs::Text(Inverted(pairs.measured, 1e3), "%.2f");
    const std::string lines = benchpairs::Text(Inverted(pairs.baseline, 1e3), "%.2f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    printf("%-24s %s ms/MB   getline %s ms/MB   ratio %s\n", (std::string("10 MB run of ") + what).c_str(),
           parse.c_str(), lines.c_str(), ratio.c_str());
    printf("ROW record file with a 10 MB run of %s, read and refused (ms/MB) | %s ms/MB | %s ms/MB | reading the "
           "same file line by line with getline | %s\n",
           what, parse.c_str(), lines.c_str(), ratio.c_str());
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

    volatile long lines_seen = 0;
    // Pairs of speeds (MB/s): the scanner and grammar beside a plain line loop.
    const benchpairs::Pairs pairs = benchpairs::RunPairs(
        kPairs,
        [&] {
            return mb / PerPass(passes, [&] { pull_records_from_memory(file.data(), file.size(), on_record, on_error); });
        },
        [&] {
            return mb / PerPass(passes, [&] {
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
        });
    if (g_errors != 0 || g_records != static_cast<long>(records) * passes * kPairs) {
        fprintf(stderr, "unexpected parse result: %ld records, %ld errors\n", g_records, g_errors);
        return 1;
    }

    const std::string parse = benchpairs::Text(pairs.Measured(), "%.1f");
    const std::string loop = benchpairs::Text(pairs.Baseline(), "%.1f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    printf("record file: %d records, %.2f MB; %d pairs, order alternating, median (min-max)\n", records, mb, kPairs);
    printf("%-20s %s MB/s (%s s/file)   plain line loop %s MB/s   ratio %s\n", "scanner and grammar", parse.c_str(),
           benchpairs::Text(Inverted(pairs.measured, mb), "%.4f").c_str(), loop.c_str(), ratio.c_str());
    // The line scripts/bench sums up.
    printf("ROW record file, scanner and grammar (MB/s) | %s MB/s | %s MB/s | a plain loop over the same lines | %s\n",
           parse.c_str(), loop.c_str(), ratio.c_str());

    bool ok = true;
    const std::pair<const char *, char> runs[] = {
        {"letters", 'x'}, {"digits", '7'}, {"quotes", '\''}, {"parentheses", '('}};
    for (const auto &[what, c] : runs)
        ok = ReportRun(what, c) && ok;
    return ok ? 0 : 1;
}
