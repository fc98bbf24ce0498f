/*
 * The flat form's payload, laid out byte by byte (32-bit little-endian words)
 * so it reads the same on every build. The reader treats its input as
 * untrusted: it comes from another program on standard input.
 */
#include <cstdint>
#include <cstring>

#include "RegexpCollection.h"
#include "RegexpCollectionInternal.h"

namespace {

constexpr size_t kNameField = 80;
constexpr size_t kExpressionField = 512;

// Offsets inside the payload and inside one entry.
constexpr size_t kCountAt = 0;
constexpr size_t kMatchedAt = 4;
constexpr size_t kFailedAt = 8;
constexpr size_t kCapacityAt = 12;
// The writer puts 0 in this word and the reader does not look at it. The same holds for the match
// slot of an entry.
constexpr size_t kEntriesSlotAt = 16;
constexpr size_t kEntryNameAt = 0;
constexpr size_t kEntryExpressionAt = kEntryNameAt + kNameField;
constexpr size_t kEntryMatchedAt = kEntryExpressionAt + kExpressionField;
constexpr size_t kEntryEmittedAt = kEntryMatchedAt + 4;
constexpr size_t kEntryBadAt = kEntryEmittedAt + 4;
// Each offset builds on the one before: name 0, expression 80, matched 592, emitted 596, bad 600,
// match slot 604, which makes 608 bytes in all.
constexpr size_t kEntryMatchSlotAt = kEntryBadAt + 4;

// These checks stop the build if a field or a limit changes without the layout following it.
static_assert(kEntriesSlotAt + 4 == REGEXP_PAYLOAD_HEADER, "payload header is 20 bytes");
static_assert(kEntryMatchSlotAt + 4 == REGEXP_PAYLOAD_ENTRY, "payload entry is 608 bytes");
static_assert(kNameField == REGEXP_NAME_MAX + 1 && kExpressionField == REGEXP_EXPRESSION_MAX + 1,
              "fields hold the longest texts and their NUL");

// Shifting writes the low byte first whatever the host's byte order, and p needs no alignment: 258
// becomes 02 01 00 00.
void Put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t Get32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before the shift. Left as a promoted int, a byte of 128 or
    // more shifted by 24 would reach the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

extern "C" size_t regexpCollectionPayloadLength(const RegexpCollection *collection)
{
    if (collection == nullptr)
        return 0;
    // An empty collection still takes the 20-byte header; two entries give 20 + 2 * 608 = 1236.
    return REGEXP_PAYLOAD_HEADER + REGEXP_PAYLOAD_ENTRY * static_cast<size_t>(collection->count);
}

extern "C" long regexpCollectionWritePayload(const RegexpCollection *collection,
                                             unsigned char *out, size_t outLength)
{
    const size_t length = regexpCollectionPayloadLength(collection);
    // All refusals come before the first write, so on -1 the buffer is untouched.
    if (collection == nullptr || out == nullptr || outLength < length)
        return -1;
    // Besides ending the texts, this leaves each entry's matched and emitted words and its match
    // slot at 0, so no poll state travels with the payload.
    memset(out, 0, length);
    Put32(out + kCountAt, static_cast<uint32_t>(collection->count));
    // Zero agrees with the entries, whose matched words are zero too.
    Put32(out + kMatchedAt, 0);
    Put32(out + kFailedAt, static_cast<uint32_t>(collection->failed));
    Put32(out + kCapacityAt, static_cast<uint32_t>(collection->capacity));
    Put32(out + kEntriesSlotAt, 0);
    for (int i = 0; i < collection->count; ++i) {
        const RegexpEntry *entry = collection->entries[i];
        unsigned char *e = out + REGEXP_PAYLOAD_HEADER + REGEXP_PAYLOAD_ENTRY * static_cast<size_t>(i);
        // The fields are zeroed, so copying at most field - 1 bytes terminates.
        memcpy(e + kEntryNameAt, entry->name, strnlen(entry->name, kNameField - 1));
        memcpy(e + kEntryExpressionAt, entry->expression,
               strnlen(entry->expression, kExpressionField - 1));
        Put32(e + kEntryBadAt, entry->bad ? 1u : 0u);
    }
    return static_cast<long>(length);
}

// Builds a new collection that the caller must destroy, or returns null. Compiling waits until the
// first match, so a broken expression is accepted here.
extern "C" RegexpCollection *regexpCollectionReadPayload(const unsigned char *payload,
                                                         size_t length)
{
    if (payload == nullptr || length < REGEXP_PAYLOAD_HEADER)
        return nullptr;
    const auto count = static_cast<int32_t>(Get32(payload + kCountAt));
    const auto capacity = static_cast<int32_t>(Get32(payload + kCapacityAt));
    // The words were cast to signed, so one with its top bit set turns negative and is refused.
    // Bounding count by capacity also keeps the size computed next small.
    if (count < 0 || capacity < 0 || capacity > REGEXP_COLLECTION_MAX || count > capacity)
        return nullptr;
    // Every read in the loop below relies on this check. Bytes after the last entry are ignored.
    if (length < REGEXP_PAYLOAD_HEADER + REGEXP_PAYLOAD_ENTRY * static_cast<size_t>(count))
        return nullptr;

    // The original capacity is kept, so more entries can be added where count is below it.
    RegexpCollection *collection = regexpCollectionCreate(capacity);
    if (collection == nullptr)
        return nullptr;
    // matched and the header's failed are not taken over: failed is recounted
    // from the entries' bad marks as they are added.
    for (int32_t i = 0; i < count; ++i) {
        const unsigned char *e =
            payload + REGEXP_PAYLOAD_HEADER + REGEXP_PAYLOAD_ENTRY * static_cast<size_t>(i);
        const int bad = Get32(e + kEntryBadAt) != 0 ? 1 : 0;
        // The field sizes are passed as limits because a field may lack its NUL: 80 non-zero name
        // bytes give a 79-character name.
        if (!lumo_regex::AppendEntry(collection,
                                     reinterpret_cast<const char *>(e + kEntryNameAt), kNameField,
                                     reinterpret_cast<const char *>(e + kEntryExpressionAt),
                                     kExpressionField, bad)) {
            // Frees the entries added so far, so the caller gets the full collection or nothing.
            regexpCollectionDestroy(&collection);
            return nullptr;
        }
    }
    return collection;
}
