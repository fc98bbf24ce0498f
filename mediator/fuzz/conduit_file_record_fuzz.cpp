// libFuzzer target for the IPDR file-record reader. The input fills a file
// record (the rest zero); an accepted record must write back to a file
// record that reads again to the same keys and values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ipdr_record.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto file = std::make_unique<ipdr_file_record>();
    std::memset(file.get(), 0, sizeof *file);
    std::memcpy(file.get(), data, size < sizeof *file ? size : sizeof *file);
    // Small inputs reach the counts and first slots too: spread them.
    if (size >= 12 && size < 340) {
        std::memcpy(&file->F_numSEs, data, 4);
        std::memcpy(&file->F_numSCs, data + 4, 4);
        std::memcpy(&file->F_numUEs, data + 8, 4);
    }

    // Reading from a stream goes through the same checks.
    FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (stream != nullptr) {
        ipdr_record *r = nullptr;
        if (ipdr_record_fromFileHandle(stream, &r) == 0)
            freeIpdrRecord(r, std::free);
        std::fclose(stream);
    }

    printIpdrFileRecord(0, file.get());
    ipdr_record *r = ipdr_record_fromStruct(file.get());
    if (r == nullptr)
        return 0;
    check(r->numSEs >= 0 && r->numSEs <= 64 && r->numSCs >= 0 && r->numSCs <= 64 && r->numUEs >= 0 &&
              r->numUEs <= 64,
          "counts within the slots");
    auto again = std::make_unique<ipdr_file_record>();
    check(ipdr_record_toStruct(r, again.get()) == 0, "an accepted record writes back");
    ipdr_record *r2 = ipdr_record_fromStruct(again.get());
    check(r2 != nullptr, "a written record reads back");
    check(ipdr_record_audit_hash_key(*r) == ipdr_record_audit_hash_key(*r2), "keys survive the round trip");
    for (int i = 0; i < r->numUEs; ++i)
        check(std::memcmp(&r->UEs[i].value, &r2->UEs[i].value, sizeof(double)) == 0, "UE values survive");
    ipdr_record *c = cloneIpdrRecord(r2, std::malloc);
    check(c != nullptr && ipdr_record_hash_key(*c) == ipdr_record_hash_key(*r2), "a clone has the same key");
    freeIpdrRecord(c, std::free);
    freeIpdrRecord(r2, std::free);
    freeIpdrRecord(r, std::free);
    return 0;
}
