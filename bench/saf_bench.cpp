// Queue throughput: add + take + acknowledge of 1 KB items per second, beside
// plain write and pread of the same bytes to a file in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "LumoSAF.h"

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

// The same bytes written to a file and read back with pread, per item.
double fileRate(const std::string &file, const std::vector<char> &item, int count)
{
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::exit(1);
    std::vector<char> back(item.size());
    const auto start = Clock::now();
    off_t at = 0;
    const off_t wrapAt = 16 * 1024 * 1024;
    for (int i = 0; i < count; ++i) {
        if (at + off_t(item.size()) > wrapAt) {
            at = 0;
            lseek(fd, 0, SEEK_SET);
        }
        if (write(fd, item.data(), item.size()) != ssize_t(item.size()) ||
            pread(fd, back.data(), back.size(), at) != ssize_t(back.size()))
            std::exit(1);
        at += off_t(item.size());
    }
    const double rate = count / seconds(start);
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

    // Warm up both paths once, then measure.
    queueRate(std::string(dir) + "/q", item, count / 10);
    fileRate(std::string(dir) + "/f", item, count / 10);
    const double queue = queueRate(std::string(dir) + "/q", item, count);
    const double file = fileRate(std::string(dir) + "/f", item, count);

    std::printf("saf_bench: 1 KB items, %d each\n", count);
    std::printf("  queue add+take+acknowledge: %12.0f items/s\n", queue);
    std::printf("  plain write+pread:          %12.0f items/s\n", file);
    std::printf("  ratio queue/plain:          %12.2f\n", queue / file);
    std::filesystem::remove_all(dir);
    return 0;
}
