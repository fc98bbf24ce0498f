// Growable strings with a shared failure marker.
#include "LumoUtil.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
// Appends bytes to a heap string reached through a handle, where null means not yet started and
// the address of this record means failed. Once an append runs out of memory or int range, the
// text is freed and later appends return -1, so a caller can make several and check only the last.
// Freeing sets the handle to null, ready for a new string.
struct growstring gstr_failed = {nullptr, 0, 0};
}

namespace {

constexpr int kFirstCapacity = 100;
constexpr int kGrowthSlack = 101;

void Fail(struct growstring **handle)
{
    // The marker is a static object, so it must never reach free.
    struct growstring *record = *handle;
    if (record != nullptr && record != &gstr_failed) {
        free(record->buffer);
        free(record);
    }
    *handle = &gstr_failed;
}

} // namespace

extern "C" int growstring(struct growstring **handle, const char *bytes, int n)
{
    // Bad arguments are refused without marking the string failed, so its text survives. Null
    // bytes with n of 0 are accepted and can start an empty string.
    if (handle == nullptr || n < 0 || (bytes == nullptr && n > 0))
        return -1;
    if (*handle == &gstr_failed)
        return -1;

    if (*handle == nullptr) {
        auto *record = static_cast<struct growstring *>(malloc(sizeof(struct growstring)));
        char *buffer = static_cast<char *>(malloc(kFirstCapacity));
        if (record == nullptr || buffer == nullptr) {
            free(record);
            free(buffer);
            *handle = &gstr_failed;
            return -1;
        }
        buffer[0] = '\0';
        *record = {buffer, 0, kFirstCapacity};
        *handle = record;
    }

    struct growstring *record = *handle;
    // length + n + 1 > capacity, computed without overflowing an int.
    if (n > INT_MAX - 1 - record->length) {
        Fail(handle);
        return -1;
    }
    if (record->length + n + 1 > record->capacity) {
        if (n > INT_MAX - kGrowthSlack - record->capacity) {
            Fail(handle);
            return -1;
        }
        // Slack beyond the need spares a realloc on every short append: capacity 100, length 90
        // and n 20 need 111, so it grows to 221.
        const int capacity = record->capacity + n + kGrowthSlack;
        char *grown = static_cast<char *>(realloc(record->buffer, size_t(capacity)));
        if (grown == nullptr) {
            Fail(handle);
            return -1;
        }
        record->buffer = grown;
        record->capacity = capacity;
    }
    // memcpy may not be given a null pointer, even for zero bytes.
    if (n > 0)
        memcpy(record->buffer + record->length, bytes, size_t(n));
    record->length += n;
    record->buffer[record->length] = '\0';
    return 0;
}

extern "C" void growstring_free(struct growstring **handle)
{
    if (handle == nullptr)
        return;
    struct growstring *record = *handle;
    if (record != nullptr && record != &gstr_failed) {
        free(record->buffer);
        free(record);
    }
    *handle = nullptr;
}
