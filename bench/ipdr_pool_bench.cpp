/*
 * IPDR pool files: store and load speed in MB/s beside a plain write and
 * read of the same bytes, in the same process on the same disk.
 *   - store: ipdr_hash_store_in_file (file records, temporary file, fsync,
 *     rename) against fwrite of an equal-sized buffer with fsync;
 *   - load: ipdr_hash_load_from_file into an empty pool against reading
 *     the same file as the pool does: one file record at a time into one
 *     reused block, through a stream buffer of the same 10000000 bytes.
 * Each is timed in pairs with its baseline, the order alternating; the rows
 * give the medians of the pairs and their spread.
 * Usage: ipdr_pool_bench [records]   (default 1000; a record is 100704 bytes)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipdr_hash.h"
#include "paired_rounds.h"

namespace {

constexpr int kPairs = 5;

void init_pool(ipdr_hash *pool)
{
    std::memset(pool, 0, sizeof(*pool));
    std::strcpy(pool->name, "bench");
    pool->caching = 1;
    pool->size = 1021;
    ipdr_hash_initialise(pool);
}

} // namespace

int main(int argc, char **argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (records <= 0)
        records = 1000;
    char dir_template[] = "/tmp/ipdr_pool_bench_XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string pool_file = dir + "/pool.ipdr", plain_file = dir + "/plain.bin";

    ipdr_hash pool;
    init_pool(&pool);
    const char *ses[] = {"user", "host"};
    const char *ues[] = {"octets", "packets"};
    for (int i = 0; i < records; ++i) {
        ipdr_record *r = getBlankIpdrRecordWithContents("bin", "here", "src", "topic", "an", 1, 1000, 60, 0, 0, 2,
                                                        ses, 0, nullptr, 2, ues);
        ipdr_record_setIdentifierValue(r, 0, IPDR_KIND_SE, ("user" + std::to_string(i)).c_str());
        ipdr_record_setIdentifierValue(r, 1, IPDR_KIND_SE, "host");
        r->UEs[0].value = i;
        ipdr_hash_add(&pool, r);
        freeIpdrRecord(r, std::free);
    }
    const double mb = static_cast<double>(records) * IPDR_FILE_RECORD_SIZE / 1e6;
    std::vector<char> bytes(static_cast<size_t>(records) * IPDR_FILE_RECORD_SIZE, 'x');

    // Megabytes per second of one run of `body`.
    auto mbPerSecond = [mb](const std::function<void()> &body) { return mb / benchpairs::SecondsOf(body); };
    auto store = [&] { return mbPerSecond([&] { ipdr_hash_store_in_file(&pool, pool_file.c_str()); }); };
    auto plain_write = [&] {
        return mbPerSecond([&] {
            FILE *f = std::fopen(plain_file.c_str(), "w");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fflush(f);
            fsync(fileno(f));
            std::fclose(f);
        });
    };
    int loaded = 0;
    auto load = [&] {
        return mbPerSecond([&] {
            ipdr_hash fresh;
            init_pool(&fresh);
            loaded = ipdr_hash_load_from_file(&fresh, pool_file.c_str(), 0);
            ipdr_hash_finalise(&fresh);
        });
    };
    std::vector<char> stream_buffer(10000000), block(IPDR_FILE_RECORD_SIZE);
    size_t blocks_read = 0;
    auto plain_read = [&] {
        return mbPerSecond([&] {
            FILE *f = std::fopen(pool_file.c_str(), "rb");
            if (f == nullptr)
                return;
            setvbuf(f, stream_buffer.data(), _IOFBF, stream_buffer.size());
            blocks_read = 0;
            while (std::fread(block.data(), block.size(), 1, f) == 1)
                ++blocks_read;
            std::fclose(f);
        });
    };
    // The pool file is there before the first load.
    ipdr_hash_store_in_file(&pool, pool_file.c_str());
    const benchpairs::Pairs stores = benchpairs::RunPairs(kPairs, store, plain_write);
    const benchpairs::Pairs loads = benchpairs::RunPairs(kPairs, load, plain_read);
    ipdr_hash_finalise(&pool);

    std::printf("records %d (%.1f MB), loaded back %d, %zu blocks read by the baseline; %d pairs, order "
                "alternating, median (min-max)\n",
                records, mb, loaded, blocks_read, kPairs);
    // Lines beginning "ROW " are the figures scripts/bench sums up.
    std::printf("ROW IPDR pool store vs plain write (MB/s) | %s MB/s | %s MB/s | plain write() of the same bytes | %s\n",
                benchpairs::Text(stores.Measured(), "%.1f").c_str(), benchpairs::Text(stores.Baseline(), "%.1f").c_str(),
                benchpairs::Text(stores.Ratio(), "%.2f").c_str());
    std::printf("ROW IPDR pool load vs block-by-block read (MB/s) | %s MB/s | %s MB/s | "
                "the same file read block by block into one reused block | %s\n",
                benchpairs::Text(loads.Measured(), "%.1f").c_str(), benchpairs::Text(loads.Baseline(), "%.1f").c_str(),
                benchpairs::Text(loads.Ratio(), "%.2f").c_str());
    std::remove(pool_file.c_str());
    std::remove(plain_file.c_str());
    rmdir(dir.c_str());
    return loaded == records ? 0 : 1;
}
