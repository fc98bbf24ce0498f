/*
 * Result-tree throughput for a tree shaped as a monitor's event (an "event"
 * root, a "data" child with about sixty text properties):
 *   - trees serialised, read back, and both, per second, each beside a flat
 *     baseline: the same sixty name/value texts appended NUL-terminated into
 *     one fresh string (the bytes without any tree or checksum);
 *   - the CRC-32's bytes per second beside zlib's crc32 on the same buffer.
 * Usage: tree_bench [trees]   (default 50000)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "BestRate.h"
#include "Quill.h"
#include "QuillCrc.h"
#include "QuillSerial.h"
#include "RealisticTree.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile uint64_t g_sink; // keeps results alive past the optimiser

void Report(const char *what, double rate, const char *unit, const char *baseline_what, double baseline)
{
    const double ratio = baseline > 0 ? rate / baseline : 0.0;
    printf("%-34s %14.0f %s   %-26s %14.0f %s   ratio %.3f\n", what, rate, unit, baseline_what, baseline, unit,
           ratio);
    // The line scripts/bench sums up.
    printf("ROW tree, %s (%s) | %.0f %s | %.0f %s | %s | %.3f\n", what, unit, rate, unit, baseline, unit,
           baseline_what, ratio);
}

} // namespace

int main(int argc, char **argv)
{
    long trees = argc > 1 ? std::atol(argv[1]) : 50000;
    if (trees <= 0) {
        fprintf(stderr, "usage: tree_bench [trees]\n");
        return 2;
    }

    QUILLHANDLE tree = makeRealisticTree();
    quillDATA *sample = Quill_serialiseQuill(tree);
    if (!sample || sample->data_size == 0) {
        fprintf(stderr, "tree_bench: cannot serialise the sample tree\n");
        return 1;
    }
    printf("realistic tree: %zu properties, %d serialised bytes\n", realisticElements().size(),
           sample->data_size);

    double write = testsupport::BestRate(trees, [&](long n) {
        for (long i = 0; i < n; ++i) {
            quillDATA *d = Quill_serialiseQuill(tree);
            g_sink = g_sink + static_cast<uint64_t>(d->data_size);
            Quill_DATAFree(d);
        }
    });
    double read = testsupport::BestRate(trees, [&](long n) {
        for (long i = 0; i < n; ++i) {
            QUILLHANDLE t = Quill_quilliseDATA(sample);
            g_sink = g_sink + static_cast<uint64_t>(Quill_getQuillCount(t));
            Quill_destroy(t);
        }
    });
    double both = testsupport::BestRate(trees, [&](long n) {
        for (long i = 0; i < n; ++i) {
            quillDATA *d = Quill_serialiseQuill(tree);
            QUILLHANDLE t = Quill_quilliseDATA(d);
            g_sink = g_sink + static_cast<uint64_t>(Quill_getQuillCount(t));
            Quill_destroy(t);
            Quill_DATAFree(d);
        }
    });
    const auto elements = realisticElements();
    double flat = testsupport::BestRate(trees, [&](long n) {
        for (long i = 0; i < n; ++i) {
            std::string out;
            for (const auto &[name, value] : elements) {
                out.append(name.c_str(), name.size() + 1);
                out.append(value.c_str(), value.size() + 1);
            }
            g_sink = g_sink + out.size();
        }
    });
    Report("serialise", write, "trees/s", "flat copy of the texts", flat);
    Report("read back", read, "trees/s", "flat copy of the texts", flat);
    Report("serialise + read back", both, "trees/s", "flat copy of the texts", flat);

    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    long blocks = 400;
    double ours = testsupport::BestRate(blocks, [&](long n) {
        uint32_t c = 0;
        for (long i = 0; i < n; ++i)
            c = LumoCrc32(c, block.data(), block.size());
        g_sink = g_sink + c;
    }) * static_cast<double>(block.size());
    double zlibs = testsupport::BestRate(blocks, [&](long n) {
        uLong c = 0;
        for (long i = 0; i < n; ++i)
            c = crc32(c, block.data(), static_cast<uInt>(block.size()));
        g_sink = g_sink + c;
    }) * static_cast<double>(block.size());
    if (LumoCrc32(0, block.data(), block.size()) != crc32(0, block.data(), static_cast<uInt>(block.size()))) {
        fprintf(stderr, "tree_bench: CRC differs from zlib\n");
        return 1;
    }
    Report("LumoCrc32", ours, "B/s", "zlib crc32", zlibs);

    Quill_DATAFree(sample);
    Quill_destroy(tree);
    return 0;
}
