// Queue throughput: add + take + acknowledge of 1 KB items per second, beside
// a copy of the same bytes into and out of a ring in a mapped file in the
// same run, timed in interleaved pairs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "LumoSAF.h"
#include "paired_rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Items per second through the queue: one writer, one reader that takes and
// acknowledges each item right after it was added.
double queueRate(const std::string &file, const std::vector<char> &item, int count)
{
    const int q = safStartQ(file.c_str(), 16u * 1024 * 1024, 0);
    const int r = safRegisterClient(q);
    if (q < 0 || r < 0) {
        std::fprintf(stderr, "cannot start the queue in %s\n", file.c_str());
        std::exit(1);
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (safAddItemToQ(q, item.data(), int(item.size())) < 0)
            std::exit(1);
        qData *got = safGetItemFromQ(q, r);
        if (got == nullptr || got->len != int(item.size()))
            std::exit(1);
        safRemoveItemFromQ(q, r);
    }
    const double rate = count / seconds(start);
    safStopQ(q);
    safRemoveQ(q);
    return rate;
}

// The same bytes copied into a ring in a file mapped shared (a length word
// and the item, wrapping at the end) and copied out again, per item: what a
// queue kept in a mapped file does at the least, with no system call.
double ringRate(const std::string &file, const std::vector<char> &item, int count)
{
    constexpr size_t kRing = 16u * 1024 * 1024;
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(kRing)) != 0)
        std::exit(1);
    auto *ring = static_cast<char *>(mmap(nullptr, kRing, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ring == MAP_FAILED)
        std::exit(1);
    std::vector<char> back(item.size());
    const auto start = Clock::now();
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t length = uint32_t(item.size());
        if (at + sizeof length + length > kRing)
            at = 0;
        std::memcpy(ring + at, &length, sizeof length);
        std::memcpy(ring + at + sizeof length, item.data(), length);
        uint32_t got = 0;
        std::memcpy(&got, ring + at, sizeof got);
        std::memcpy(back.data(), ring + at + sizeof got, got);
        at += sizeof length + length;
    }
    const double rate = count / seconds(start);
    if (back != item)
        std::exit(1);
    munmap(ring, kRing);
    close(fd);
    unlink(file.c_str());
    return rate;
}

}  // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    char tmpl[] = "/tmp/saf_bench_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr)
        return 1;
    std::vector<char> item(1024);
    for (size_t i = 0; i < item.size(); ++i)
        item[i] = char('a' + i % 26);

    // Warm up both paths once, then time them in pairs, the order
    // alternating: the row gives the medians of the pairs and their spread.
    queueRate(std::string(dir) + "/q", item, count / 10);
    ringRate(std::string(dir) + "/f", item, count / 10);
    constexpr int kPairs = 5;
    const benchpairs::Pairs pairs =
        benchpairs::RunPairs(kPairs, [&] { return queueRate(std::string(dir) + "/q", item, count); },
                             [&] { return ringRate(std::string(dir) + "/f", item, count); });
    const std::string queue = benchpairs::Text(pairs.Measured(), "%.0f");
    const std::string file = benchpairs::Text(pairs.Baseline(), "%.0f");
    const std::string ratio = benchpairs::Text(pairs.Ratio(), "%.3f");

    std::printf("saf_bench: 1 KB items, %d each; %d pairs, order alternating, median (min-max)\n", count, kPairs);
    std::printf("  queue add+take+acknowledge:         %s items/s\n", queue.c_str());
    std::printf("  copy into and out of a mapped ring: %s items/s\n", file.c_str());
    std::printf("  ratio queue/ring:                   %s\n", ratio.c_str());
    std::printf("ROW queue add+take+acknowledge, 1 KB items (items/s) | %s items/s | %s items/s | copy into and out "
                "of a mapped ring | %s\n",
                queue.c_str(), file.c_str(), ratio.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
