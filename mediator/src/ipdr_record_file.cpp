// The fixed 100704-byte file form of an IPDR record. The layout is the
// native 32-bit little-endian one; it is written and read as one block.
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "LumoZepMsg.h"
#include "ipdr_record.h"
#include "ipdr_record_internal.h"
#include "mediator_files.h"

// Converts IPDR records between their in-memory form and one fixed-size block, and moves that
// block through stdio streams. Writing runs from ipdr_record_toFile through
// ipdr_record_toFileHandle to ipdr_record_toStruct; reading runs from ipdr_record_fromFileHandle
// to ipdr_record_fromStruct. The block goes out as raw memory, so these asserts stop the build
// when a type change would alter the bytes on disk. On the way in, counts and packed text lengths
// are checked before anything is indexed by them.
static_assert(std::endian::native == std::endian::little, "the file record is little-endian");
static_assert(std::numeric_limits<double>::is_iec559, "UE values are IEEE doubles");
static_assert(sizeof(ipdr_file_identifier) == 516);
static_assert(sizeof(ipdr_file_ue) == 520);
static_assert(sizeof(ipdr_file_aggregation) == 16);
static_assert(sizeof(ipdr_file_record) == IPDR_FILE_RECORD_SIZE);
static_assert(offsetof(ipdr_file_record, Binary) == 0);
static_assert(offsetof(ipdr_file_record, RunLocation) == 64);
static_assert(offsetof(ipdr_file_record, Source) == 128);
static_assert(offsetof(ipdr_file_record, Topic) == 192);
static_assert(offsetof(ipdr_file_record, Analysis) == 256);
static_assert(offsetof(ipdr_file_record, Sequence) == 320);
static_assert(offsetof(ipdr_file_record, TimeStamp) == 324);
static_assert(offsetof(ipdr_file_record, Period) == 328);
static_assert(offsetof(ipdr_file_record, TimeZone) == 332);
static_assert(offsetof(ipdr_file_record, aIsEmpty) == 336);
static_assert(offsetof(ipdr_file_record, F_numSEs) == 340);
static_assert(offsetof(ipdr_file_record, F_SEs) == 344);
// The lists leave no gaps: 64 slots of 516 bytes take 33024 bytes, and 344 + 33024 = 33368, where
// the next count starts.
static_assert(offsetof(ipdr_file_record, F_numSCs) == 33368);
static_assert(offsetof(ipdr_file_record, F_SCs) == 33372);
static_assert(offsetof(ipdr_file_record, F_numUEs) == 66396);
// 66400 is a multiple of 8, so the doubles in the UE slots need no padding before them whether the
// platform aligns doubles to 4 or to 8 bytes.
static_assert(offsetof(ipdr_file_record, F_UEs) == 66400);
static_assert(offsetof(ipdr_file_record, F_AGG_UEs) == 99680);

namespace {

// Takes a long long so that a wide value is compared before it is narrowed: 2147483647 passes,
// 2147483648 does not. The casts in ipdr_record_toStruct depend on this check.
bool fits_int32(long long v)
{
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Text of a fixed field, at most size-1 bytes, always terminated in dest.
void field_out(char *dest, const char *src, size_t size)
{
    // The bound keeps the read inside a source field that has no terminator. Size must be at least
    // 1, since size - 1 would wrap around on 0.
    size_t n = strnlen(src, size - 1);
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

// The name and the value packed into the slot's name field.
bool identifier_out(ipdr_file_identifier &slot, const name_value_pair &entry)
{
    // No terminator is written after the name: the slot must arrive zeroed, as
    // ipdr_record_toStruct leaves it, and that zero byte separates the name from the value.
    size_t name_len = strnlen(entry.name, NVP_NAME_SIZE - 1);
    std::memcpy(slot.name, entry.name, name_len);
    if (entry.value == nullptr) {
        // -1 keeps a null value apart from an empty text, whose length is 0; identifier_in turns
        // it back into a null pointer.
        slot.value_len = -1;
        return true;
    }
    size_t value_len = std::strlen(entry.value);
    // Both terminators count. Name "cell" with value "A7" needs 4 + 1 + 2 + 1 = 8 bytes. A pair
    // that does not fit is refused, not cut, so a key value is never shortened silently.
    if (name_len + 1 + value_len + 1 > NVP_NAME_SIZE)
        return false;
    std::memcpy(slot.name + name_len + 1, entry.value, value_len);
    slot.value_len = static_cast<int32_t>(value_len);
    return true;
}

// Stops at the first entry that does not fit and leaves the earlier slots and the count filled in,
// so the caller has to clear the block on false.
bool identifiers_out(ipdr_file_identifier *slots, int32_t *count, const name_value_pair *entries, int n)
{
    if (n < 0 || n > IPDR_FILE_MAX_ENTRIES)
        return false;
    *count = n;
    for (int i = 0; i < n; ++i)
        if (!identifier_out(slots[i], entries[i]))
            return false;
    return true;
}

// Reads one slot back into an entry whose value is a new heap text.
bool identifier_in(name_value_pair &entry, const ipdr_file_identifier &slot)
{
    // Searches the whole field, so a result equal to the field size means that no terminator was
    // found.
    size_t name_len = strnlen(slot.name, NVP_NAME_SIZE);
    if (name_len >= NVP_NAME_SIZE)
        return false; // no terminator inside the field
    std::memcpy(entry.name, slot.name, name_len);
    entry.name[name_len] = '\0';
    if (slot.value_len == -1) {
        entry.value = nullptr;
        return true;
    }
    // The negative test comes first because the cast would turn a negative length into a huge one.
    // Once the sum has passed, text[len] below lies inside the name field.
    if (slot.value_len < 0 || name_len + 1 + static_cast<size_t>(slot.value_len) + 1 > NVP_NAME_SIZE)
        return false;
    const char *text = slot.name + name_len + 1;
    size_t len = static_cast<size_t>(slot.value_len);
    // The stored length must match the text exactly. With value_len 3 over the bytes 'A', '7', 0,
    // strnlen gives 2 and the slot is refused.
    if (strnlen(text, len) != len || text[len] != '\0')
        return false;
    // The caller owns this memory and releases it with std::free. On a false return entry.value is
    // left untouched, so it should be null beforehand if the caller frees it regardless.
    entry.value = static_cast<char *>(std::malloc(len + 1));
    if (entry.value == nullptr)
        return false;
    std::memcpy(entry.value, text, len + 1);
    return true;
}

// The header fields of a file record; texts read only within their fields.
void header_in(ipdr_header &h, const ipdr_file_record &f)
{
    field_out(h.Binary, f.Binary, IPDR_TEXT_SIZE);
    field_out(h.RunLocation, f.RunLocation, IPDR_TEXT_SIZE);
    field_out(h.Source, f.Source, IPDR_TEXT_SIZE);
    field_out(h.Topic, f.Topic, IPDR_TEXT_SIZE);
    field_out(h.Analysis, f.Analysis, IPDR_TEXT_SIZE);
    h.Sequence = f.Sequence;
    h.TimeStamp = f.TimeStamp;
    h.Period = f.Period;
    h.TimeZone = f.TimeZone;
    h.aIsEmpty = f.aIsEmpty;
}

bool count_sound(int32_t n)
{
    return n >= 0 && n <= IPDR_FILE_MAX_ENTRIES;
}

} // namespace

extern "C" {

// Returns 0 with a filled block, or 1. After a failure a non-null block is all zeros, never half a
// record.
int ipdr_record_toStruct(const ipdr_record *record, ipdr_file_record *file)
{
    if (file == nullptr)
        return 1;
    // Beyond clearing unused slots, which would otherwise carry old heap bytes into the file, this
    // supplies the terminators that identifier_out does not write.
    std::memset(file, 0, sizeof(*file));
    if (record == nullptr || record->header == nullptr)
        return 1;
    const ipdr_header &h = *record->header;
    // Checked ahead of the narrowing casts and the UE loop; the SE and SC counts are checked in
    // identifiers_out.
    if (!fits_int32(h.TimeStamp) || !fits_int32(h.Period) || record->numUEs < 0 ||
        record->numUEs > IPDR_FILE_MAX_ENTRIES) {
        std::memset(file, 0, sizeof(*file));
        return 1;
    }
    field_out(file->Binary, h.Binary, IPDR_TEXT_SIZE);
    field_out(file->RunLocation, h.RunLocation, IPDR_TEXT_SIZE);
    field_out(file->Source, h.Source, IPDR_TEXT_SIZE);
    field_out(file->Topic, h.Topic, IPDR_TEXT_SIZE);
    field_out(file->Analysis, h.Analysis, IPDR_TEXT_SIZE);
    file->Sequence = h.Sequence;
    file->TimeStamp = static_cast<int32_t>(h.TimeStamp);
    file->Period = static_cast<int32_t>(h.Period);
    file->TimeZone = h.TimeZone;
    file->aIsEmpty = h.aIsEmpty;
    if (!identifiers_out(file->F_SEs, &file->F_numSEs, record->SEs, record->numSEs) ||
        !identifiers_out(file->F_SCs, &file->F_numSCs, record->SCs, record->numSCs)) {
        std::memset(file, 0, sizeof(*file));
        return 1;
    }
    file->F_numUEs = record->numUEs;
    // UEs and AGG_UEs run in parallel, so both arrays need numUEs entries. An over-long UE name is
    // cut here, whereas an identifier that does not fit fails the whole record.
    for (int i = 0; i < record->numUEs; ++i) {
        field_out(file->F_UEs[i].name, record->UEs[i].name, NVP_NAME_SIZE);
        file->F_UEs[i].value = record->UEs[i].value;
        file->F_AGG_UEs[i].type = record->AGG_UEs[i].type;
        file->F_AGG_UEs[i].exporttype = record->AGG_UEs[i].exporttype;
        file->F_AGG_UEs[i].state_a = record->AGG_UEs[i].state_a;
    }
    return 0;
}

// Returns a new record that the caller frees, or null when a count or slot is unsound or memory
// runs out. The counts are tested before they size the allocation.
ipdr_record *ipdr_record_fromStruct(const ipdr_file_record *f)
{
    if (f == nullptr || !count_sound(f->F_numSEs) || !count_sound(f->F_numSCs) || !count_sound(f->F_numUEs))
        return nullptr;
    ipdr_record *r = getBlankIpdrRecord(f->F_numSEs, f->F_numSCs, f->F_numUEs);
    if (r == nullptr)
        return nullptr;
    header_in(*r->header, *f);
    // The flag ends both loops at the first bad slot, so there is a single place that frees the
    // partly filled record.
    bool ok = true;
    for (int i = 0; ok && i < r->numSEs; ++i)
        ok = identifier_in(r->SEs[i], f->F_SEs[i]);
    for (int i = 0; ok && i < r->numSCs; ++i)
        ok = identifier_in(r->SCs[i], f->F_SCs[i]);
    if (!ok) {
        // std::free matches the malloc in identifier_in that produced the values.
        freeIpdrRecord(r, std::free);
        return nullptr;
    }
    for (int i = 0; i < r->numUEs; ++i) {
        field_out(r->UEs[i].name, f->F_UEs[i].name, NVP_NAME_SIZE);
        r->UEs[i].value = f->F_UEs[i].value;
        r->AGG_UEs[i].type = f->F_AGG_UEs[i].type;
        r->AGG_UEs[i].exporttype = f->F_AGG_UEs[i].exporttype;
        r->AGG_UEs[i].state_a = f->F_AGG_UEs[i].state_a;
    }
    return r;
}

int ipdr_record_toFileHandle(const ipdr_record *record, FILE *stream)
{
    if (stream == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR RECORD - ipdr_record_toFileHandle - null file pointer");
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR RECORD - ipdr_record_toFileHandle - writing record");
    // The block is about 100 KB, so the heap keeps it off the calling thread's stack.
    auto *file = static_cast<ipdr_file_record *>(std::malloc(sizeof(ipdr_file_record)));
    if (file == nullptr)
        return 1;
    int rc = ipdr_record_toStruct(record, file);
    if (rc != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR RECORD - ipdr_record_toFileHandle - record does not fit a file record, not written");
    // One item of full size: fwrite returns 1 only if it took the whole block. The bytes may still
    // sit in the stream's buffer, and the stream stays open for the caller.
    if (rc == 0 && std::fwrite(file, sizeof(*file), 1, stream) != 1)
        rc = 1;
    std::free(file);
    return rc;
}

int ipdr_record_toFile(const ipdr_record *record, const char *path)
{
    FILE *stream = mediator_open_append(path);
    if (stream == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR RECORD - ipdr_record_toFile - couldn't open file %s",
                      path == nullptr ? "(null)" : path);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR RECORD - ipdr_record_toFile - writing record");
    int rc = ipdr_record_toFileHandle(record, stream);
    // Closing flushes the buffer, so a full disk may show up only here; the result has to count as
    // a failed write even after a good fwrite.
    if (std::fclose(stream) != 0)
        rc = 1;
    return rc;
}

// Reads the next record from the stream's current position. End of file, a short block and a
// refused block all return 1 with *out null.
int ipdr_record_fromFileHandle(FILE *stream, ipdr_record **out)
{
    if (stream == nullptr || out == nullptr)
        return 1;
    *out = nullptr;
    auto *file = static_cast<ipdr_file_record *>(std::malloc(sizeof(ipdr_file_record)));
    if (file == nullptr)
        return 1;
    // A partial block at the end of the file counts as zero items and is never converted.
    if (std::fread(file, sizeof(*file), 1, stream) == 1)
        *out = ipdr_record_fromStruct(file);
    std::free(file);
    return *out == nullptr ? 1 : 0;
}

// Prints straight from the block without building a record, so a block that ipdr_record_fromStruct
// would refuse can still be inspected.
void printIpdrFileRecord(int level, const ipdr_file_record *f)
{
    if (f == nullptr || !LumoZepMsgEnabled(level))
        return;
    // Counts come from a file: print only what lies inside the slots.
    auto clamp = [](int32_t n) { return n < 0 ? 0 : (n > IPDR_FILE_MAX_ENTRIES ? IPDR_FILE_MAX_ENTRIES : n); };
    ipdr_header h{};
    header_in(h, *f);
    LumoZepMsgLog(level, "<FileMediatorIpdrRecord>");
    printIpdrHeader(level, &h);
    LumoZepMsgLog(level, "<Body>");
    const char *kinds[2] = {"SE", "SC"};
    const int32_t counts[2] = {f->F_numSEs, f->F_numSCs};
    const ipdr_file_identifier *slots[2] = {f->F_SEs, f->F_SCs};
    for (int k = 0; k < 2; ++k) {
        // The raw count is printed while the loop uses the clamped one: a stored 70 shows as 70,
        // followed by 64 lines.
        LumoZepMsgLog(level, "num%ss: %d", kinds[k], counts[k]);
        for (int i = 0; i < clamp(counts[k]); ++i) {
            // Zeroed so that the free below gets a null pointer when the slot is unsound.
            name_value_pair e{};
            bool sound = identifier_in(e, slots[k][i]);
            // The precision bounds the read for a name without a terminator; otherwise the zero
            // after the name ends it before the packed value.
            LumoZepMsgLog(level, "\t<v name=\"%s_%.*s\">%s</v>", kinds[k], NVP_NAME_SIZE - 1, slots[k][i].name,
                          sound && e.value != nullptr ? e.value : "");
            std::free(e.value);
        }
    }
    LumoZepMsgLog(level, "numUEs: %d", f->F_numUEs);
    for (int i = 0; i < clamp(f->F_numUEs); ++i) {
        char name[NVP_NAME_SIZE];
        field_out(name, f->F_UEs[i].name, NVP_NAME_SIZE);
        conduit::print_ue(level, name, f->F_UEs[i].value);
    }
    LumoZepMsgLog(level, "</Body>");
    LumoZepMsgLog(level, "</FileMediatorIpdrRecord>");
}

} // extern "C"
