/*
 * Result-tree throughput for a tree shaped as a monitor's event (an "event"
 * root, a "data" child with about sixty text properties):
 *   - trees serialised, read back, and both, per second, each beside a flat
 *     baseline: the same sixty name/value texts appended NUL-terminated into
 *     one fresh string (the bytes without any tree or checksum);
 *   - the CRC-32's bytes per second beside zlib's crc32 on the same buffer.
 * Each figure is timed in pairs with its baseline, the order alternating;
 * the rows give the medians of the pairs and their spread.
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

#include "Quill.h"
#include "QuillCrc.h"
#include "QuillSerial.h"
#include "RealisticTree.h"
#include "paired_rounds.h"

namespace {

volatile uint64_t g_sink; // keeps results alive past the optimiser

void Report(const char *what, const benchpairs::Pairs &pairs, const char *unit, const char *baseline_what)
{
    const std::string rate = benchpairs::Text(pairs.Measured(), "%.0f");
    const std::string baseline = benchpairs::Text(pairs.Baseline(), "%.0f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");
    printf("%-22s %s %s   %s %s %s   ratio %s\n", what, rate.c_str(), unit, baseline_what, baseline.c_str(), unit,
           ratio.c_str());
    // The line scripts/bench sums up.
    printf("ROW tree, %s (%s) | %s %s | %s %s | %s | %s\n", what, unit, rate.c_str(), unit, baseline.c_str(), unit,
           baseline_what, ratio.c_str());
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

    // Each path is timed in pairs with its baseline, the order alternating.
    constexpr int kPairs = 5;
    auto write = [&] {
        return benchpairs::RateOf(trees, [&] {
            for (long i = 0; i < trees; ++i) {
                quillDATA *d = Quill_serialiseQuill(tree);
                g_sink = g_sink + static_cast<uint64_t>(d->data_size);
                Quill_DATAFree(d);
            }
        });
    };
    auto read = [&] {
        return benchpairs::RateOf(trees, [&] {
            for (long i = 0; i < trees; ++i) {
                QUILLHANDLE t = Quill_quilliseDATA(sample);
                g_sink = g_sink + static_cast<uint64_t>(Quill_getQuillCount(t));
                Quill_destroy(t);
            }
        });
    };
    auto both = [&] {
        return benchpairs::RateOf(trees, [&] {
            for (long i = 0; i < trees; ++i) {
                quillDATA *d = Quill_serialiseQuill(tree);
                QUILLHANDLE t = Quill_quilliseDATA(d);
                g_sink = g_sink + static_cast<uint64_t>(Quill_getQuillCount(t));
                Quill_destroy(t);
                Quill_DATAFree(d);
            }
        });
    };
    const auto elements = realisticElements();
    auto flat = [&] {
        return benchpairs::RateOf(trees, [&] {
            for (long i = 0; i < trees; ++i) {
                std::string out;
                for (const auto &[name, value] : elements) {
                    out.append(name.c_str(), name.size() + 1);
                    out.append(value.c_str(), value.size() + 1);
                }
                g_sink = g_sink + out.size();
            }
        });
    };
    printf("%d pairs, each path beside its baseline (order alternating), median (min-max)\n", kPairs);
    Report("serialise", benchpairs::RunPairs(kPairs, write, flat), "trees/s", "flat copy of the texts");
    Report("read back", benchpairs::RunPairs(kPairs, read, flat), "trees/s", "flat copy of the texts");
    Report("serialise + read back", benchpairs::RunPairs(kPairs, both, flat), "trees/s", "flat copy of the texts");

    std::vector<unsigned char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    const long blocks = 400;
    const double bytes = static_cast<double>(block.size());
    auto ours = [&] {
        return benchpairs::RateOf(blocks, [&] {
            uint32_t c = 0;
            for (long i = 0; i < blocks; ++i)
                c = LumoCrc32(c, block.data(), block.size());
            g_sink = g_sink + c;
        }) * bytes;
    };
    auto zlibs = [&] {
        return benchpairs::RateOf(blocks, [&] {
            uLong c = 0;
            for (long i = 0; i < blocks; ++i)
                c = crc32(c, block.data(), static_cast<uInt>(block.size()));
            g_sink = g_sink + c;
        }) * bytes;
    };
    if (LumoCrc32(0, block.data(), block.size()) != crc32(0, block.data(), static_cast<uInt>(block.size()))) {
        fprintf(stderr, "tree_bench: CRC differs from zlib\n");
        return 1;
    }
    Report("LumoCrc32", benchpairs::RunPairs(kPairs, ours, zlibs), "B/s", "zlib crc32");

    Quill_DATAFree(sample);
    Quill_destroy(tree);
    return 0;
}
