// IPDR record construction, copying and release. A record owns its header,
// its arrays and the value texts of its SE and SC entries.
#include "ipdr_record.h"

#include <cstdlib>
#include <cstring>

#include "LumoZepMsg.h"

namespace {

// The memory is zeroed, so pointers in new entries start as null and a half-filled array can be
// released. A count of 0 also gives null, so callers must look at the count to tell "nothing to
// allocate" from "no memory".
template <typename T>
T *alloc_array(int count)
{
    if (count <= 0)
        return nullptr;
    return static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
}

// Clearing each pointer lets the same entries be released again without a double free, which
// happens when a failed copy cleans up and its caller then frees the whole record.
void free_identifier_values(name_value_pair *entries, int count)
{
    if (entries == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        std::free(entries[i].value);
        entries[i].value = nullptr;
    }
}

// The texts go before the arrays that point to them, and the counts are cleared last because the
// loops need them. Afterwards the record is a valid one without entries. The header is left to
// freeIpdrRecord.
void release_internals(ipdr_record *r)
{
    free_identifier_values(r->SEs, r->numSEs);
    free_identifier_values(r->SCs, r->numSCs);
    std::free(r->SEs);
    std::free(r->SCs);
    std::free(r->UEs);
    std::free(r->AGG_UEs);
    r->SEs = r->SCs = nullptr;
    r->UEs = nullptr;
    r->AGG_UEs = nullptr;
    r->numSEs = r->numSCs = r->numUEs = 0;
}

// Clearing the whole field first guarantees a closing zero, as at most NVP_NAME_SIZE - 1
// characters are copied; a longer name is cut. A null name becomes an empty one.
void copy_name(char *dest, const char *name)
{
    std::memset(dest, 0, NVP_NAME_SIZE);
    if (name != nullptr)
        std::strncpy(dest, name, NVP_NAME_SIZE - 1);
}

void copy_field(char *dest, const char *text)
{
    std::memset(dest, 0, IPDR_TEXT_SIZE);
    if (text != nullptr)
        std::strncpy(dest, text, IPDR_TEXT_SIZE - 1);
}

// Copies the value texts of `count` entries; false (copies made so far freed) without memory.
bool copy_identifier_values(name_value_pair *dest, const name_value_pair *src, int count)
{
    for (int i = 0; i < count; ++i) {
        dest[i].value = nullptr;
        // An entry without a value stays without one; null and "" are kept apart in the copy.
        if (src[i].value == nullptr)
            continue;
        dest[i].value = strdup(src[i].value);
        if (dest[i].value == nullptr) {
            // Entry i holds null at this point, so only the entries before it need releasing.
            free_identifier_values(dest, i);
            return false;
        }
    }
    return true;
}

// Gives every entry an owned 512-byte buffer holding "".
bool give_empty_values(name_value_pair *entries, int count, const char *const *names)
{
    // On failure the buffers made so far stay in their entries, for the caller to release with the
    // record. A null names array gives empty names.
    for (int i = 0; i < count; ++i) {
        copy_name(entries[i].name, names == nullptr ? nullptr : names[i]);
        entries[i].value = static_cast<char *>(std::calloc(1, NVP_NAME_SIZE));
        if (entries[i].value == nullptr)
            return false;
    }
    return true;
}

// Returns 0 for the first entry whose name matches, ignoring case, and 1 for none. index is
// written only on a match, so callers must test the result before using it.
int find_identifier(const name_value_pair *entries, int count, const char *name, int *index)
{
    if (entries == nullptr || name == nullptr)
        return 1;
    for (int i = 0; i < count; ++i) {
        if (strncasecmp(entries[i].name, name, NVP_NAME_SIZE) == 0) {
            if (index != nullptr)
                *index = i;
            return 0;
        }
    }
    return 1;
}

} // namespace

extern "C" {

// Gives a record zeroed arrays for the three counts. The old pointers are overwritten without
// being freed, so the record must hold no arrays when this is called. On failure the record is
// left with null arrays and counts of 0. The header is not touched.
int allocateIpdrRecordInternals(int numSEs, int numSCs, int numUEs, ipdr_record *record)
{
    if (record == nullptr || numSEs < 0 || numSCs < 0 || numUEs < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate ipdr record internals");
        return 1;
    }
    record->numSEs = numSEs;
    record->numSCs = numSCs;
    record->numUEs = numUEs;
    record->SEs = alloc_array<name_value_pair>(numSEs);
    record->SCs = alloc_array<name_value_pair>(numSCs);
    record->UEs = alloc_array<name_float_value_pair>(numUEs);
    record->AGG_UEs = alloc_array<ue_aggregation>(numUEs);
    // A null array is a failure only when its count is above 0. UEs and AGG_UEs run in parallel,
    // one aggregation entry for each value, so both must be there.
    if ((numSEs > 0 && record->SEs == nullptr) || (numSCs > 0 && record->SCs == nullptr) ||
        (numUEs > 0 && (record->UEs == nullptr || record->AGG_UEs == nullptr))) {
        release_internals(record);
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate ipdr record internals");
        return 1;
    }
    return 0;
}

// Builds the record on the stack and moves it into the caller's block as the last step. The header
// is null; the caller adds one and later frees the block with the release function that matches
// alloc.
ipdr_record *_getNewIpdrRecordBody(int numSEs, int numSCs, int numUEs, ipdrAllocFunc alloc)
{
    // The internals come first, so a failure never leaves a block of the
    // caller's allocator behind (there is no matching release here).
    ipdr_record body{};
    if (alloc == nullptr || allocateIpdrRecordInternals(numSEs, numSCs, numUEs, &body) != 0)
        return nullptr;
    auto *r = static_cast<ipdr_record *>(alloc(sizeof(ipdr_record)));
    if (r == nullptr) {
        release_internals(&body);
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate ipdr_record struct");
        return nullptr;
    }
    *r = body;
    return r;
}

ipdr_record *getBlankIpdrRecordBody(int numSEs, int numSCs, int numUEs)
{
    auto *r = static_cast<ipdr_record *>(std::calloc(1, sizeof(ipdr_record)));
    // A failed allocateIpdrRecordInternals has already released its arrays, so only the struct is
    // left to free; std::free accepts null when calloc itself failed.
    if (r == nullptr || allocateIpdrRecordInternals(numSEs, numSCs, numUEs, r) != 0) {
        std::free(r);
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate memory for new Ipdr Record Body");
        return nullptr;
    }
    return r;
}

// Like getBlankIpdrRecordBody but with a zeroed header. The struct comes from calloc, so the
// record is to be freed with freeIpdrRecord and std::free.
ipdr_record *getBlankIpdrRecord(int numSEs, int numSCs, int numUEs)
{
    ipdr_record *r = getBlankIpdrRecordBody(numSEs, numSCs, numUEs);
    if (r == nullptr)
        return nullptr;
    r->header = static_cast<ipdr_header *>(std::calloc(1, sizeof(ipdr_header)));
    if (r->header == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate memory for new Ipdr Header");
        freeIpdrRecord(r, std::free);
        return nullptr;
    }
    return r;
}

// Builds a record with a filled header, names for its entries, "" as each SE and SC value and 0 as
// each UE value. The name arrays may be null, but one that is given must have as many elements as
// its count. The aggregation entries stay zeroed, so the caller sets their types.
ipdr_record *getBlankIpdrRecordWithContents(const char *Binary, const char *RunLocation,
                                            const char *Source, const char *Topic,
                                            const char *Analysis, int Sequence, time_t TimeStamp,
                                            time_t Period, int TimeZone, char aIsEmpty,
                                            int numSEs, const char *const *SEnames,
                                            int numSCs, const char *const *SCnames,
                                            int numUEs, const char *const *UEnames)
{
    ipdr_record *r = getBlankIpdrRecord(numSEs, numSCs, numUEs);
    if (r == nullptr)
        return nullptr;
    ipdr_header *h = r->header;
    copy_field(h->Binary, Binary);
    copy_field(h->RunLocation, RunLocation);
    copy_field(h->Source, Source);
    copy_field(h->Topic, Topic);
    copy_field(h->Analysis, Analysis);
    h->Sequence = Sequence;
    h->TimeStamp = TimeStamp;
    h->Period = Period;
    h->TimeZone = TimeZone;
    h->aIsEmpty = aIsEmpty;
    // When this stops halfway, the entries not reached still hold null from calloc, so
    // freeIpdrRecord can release the record as it is.
    if (!give_empty_values(r->SEs, numSEs, SEnames) || !give_empty_values(r->SCs, numSCs, SCnames)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR_RECORD - Couldn't allocate memory for new Ipdr Record Body");
        freeIpdrRecord(r, std::free);
        return nullptr;
    }
    for (int i = 0; i < numUEs; ++i) {
        copy_name(r->UEs[i].name, UEnames == nullptr ? nullptr : UEnames[i]);
        r->UEs[i].value = 0.0;
    }
    return r;
}

// Makes a deep copy that shares no memory with the source. The struct comes from alloc, while the
// header, arrays and texts come from the C heap; freeIpdrRecord therefore needs the release
// function that matches alloc.
ipdr_record *cloneIpdrRecord(const ipdr_record *record, ipdrAllocFunc alloc)
{
    if (record == nullptr || alloc == nullptr)
        return nullptr;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR RECORD - cloning se%d sc%d ue%d", record->numSEs,
                  record->numSCs, record->numUEs);
    // Everything owned is copied first; the block of the caller's allocator last.
    ipdr_record body{};
    bool ok = allocateIpdrRecordInternals(record->numSEs, record->numSCs, record->numUEs, &body) == 0;
    if (ok && record->header != nullptr) {
        body.header = cloneIpdrHeader(record->header);
        ok = body.header != nullptr;
        // cloneIpdrHeader clears the mark. Without this line a record reset by a flush would come
        // back from a pool file as a filled record of zeros.
        if (ok)
            body.header->aIsEmpty = record->header->aIsEmpty;
    }
    if (ok) {
        // Names are fixed arrays inside the entries and can be copied as bytes. The values are
        // pointers, so copying whole entries would leave two records owning the same text.
        for (int i = 0; i < record->numSEs; ++i)
            std::memcpy(body.SEs[i].name, record->SEs[i].name, NVP_NAME_SIZE);
        for (int i = 0; i < record->numSCs; ++i)
            std::memcpy(body.SCs[i].name, record->SCs[i].name, NVP_NAME_SIZE);
        ok = copy_identifier_values(body.SEs, record->SEs, record->numSEs) &&
             copy_identifier_values(body.SCs, record->SCs, record->numSCs);
    }
    // With no UEs both arrays are null, and memcpy must not be given null pointers even for 0
    // bytes.
    if (ok && record->numUEs > 0) {
        std::memcpy(body.UEs, record->UEs, sizeof(name_float_value_pair) * record->numUEs);
        std::memcpy(body.AGG_UEs, record->AGG_UEs, sizeof(ue_aggregation) * record->numUEs);
    }
    // alloc is called only after all other steps have succeeded, so no later failure has to give
    // its block back.
    ipdr_record *copy = ok ? static_cast<ipdr_record *>(alloc(sizeof(ipdr_record))) : nullptr;
    if (copy == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR RECORD - Couldn't allocate memory for IpdrRecord");
        // The null release function frees what body owns but not body itself, which lives on the
        // stack. Steps that were not reached left null pointers, which are skipped.
        freeIpdrRecord(&body, nullptr);
        return nullptr;
    }
    *copy = body;
    return copy;
}

// Makes dest equal to record while reusing the memory dest already has. dest must be a properly
// built record, as its pointers are freed or written through. Returns 1 without memory; dest can
// then be partly updated but can still be freed.
int copyIpdrRecordInto(ipdr_record *dest, const ipdr_record *record)
{
    if (dest == nullptr || record == nullptr)
        return 1;
    // One differing count rebuilds all the arrays: going from 2 SEs, 1 SC and 3 UEs to 2, 1 and 4
    // also drops the SE and SC buffers.
    if (dest->numSEs != record->numSEs || dest->numSCs != record->numSCs || dest->numUEs != record->numUEs) {
        release_internals(dest);
        if (allocateIpdrRecordInternals(record->numSEs, record->numSCs, record->numUEs, dest) != 0)
            return 1;
    }
    if (record->header == nullptr) {
        freeIpdrHeader(dest->header);
        dest->header = nullptr;
    } else {
        // The clone only supplies a block when dest has no header; the assignment below then
        // copies all fields, the empty mark included.
        if (dest->header == nullptr && (dest->header = cloneIpdrHeader(record->header)) == nullptr)
            return 1;
        *dest->header = *record->header;
    }
    // Each value lands in the buffer the entry already holds when it fits.
    auto copyEntries = [](name_value_pair *to, const name_value_pair *from, int count) {
        for (int i = 0; i < count; ++i) {
            std::memcpy(to[i].name, from[i].name, NVP_NAME_SIZE);
            if (from[i].value == nullptr) {
                std::free(to[i].value);
                to[i].value = nullptr;
                continue;
            }
            const size_t size = std::strlen(from[i].value) + 1;
            // The size of a buffer is not stored, so the length of its present text serves as a
            // lower limit: over "abcd" (5 bytes) the text "xyz" (4 bytes) fits, but putting "abcd"
            // back over "xyz" calls realloc although there is room.
            if (to[i].value == nullptr || std::strlen(to[i].value) + 1 < size) {
                char *grown = static_cast<char *>(std::realloc(to[i].value, size));
                // A failed realloc leaves the old buffer valid and still held by the entry, which
                // is why the result goes through a separate variable.
                if (grown == nullptr)
                    return false;
                to[i].value = grown;
            }
            std::memcpy(to[i].value, from[i].value, size);
        }
        return true;
    };
    if (!copyEntries(dest->SEs, record->SEs, record->numSEs) || !copyEntries(dest->SCs, record->SCs, record->numSCs))
        return 1;
    if (record->numUEs > 0) {
        std::memcpy(dest->UEs, record->UEs, sizeof(name_float_value_pair) * record->numUEs);
        std::memcpy(dest->AGG_UEs, record->AGG_UEs, sizeof(ue_aggregation) * record->numUEs);
    }
    return 0;
}

// Releases the header and everything inside the record, then the struct through release. That
// function must match the way the struct was allocated; null keeps the struct, for one on the
// stack or one to be reused. Returns 0 in all cases, a null record included.
int freeIpdrRecord(ipdr_record *record, ipdrFreeFunc release)
{
    if (record == nullptr)
        return 0;
    freeIpdrHeader(record->header);
    record->header = nullptr;
    release_internals(record);
    if (release != nullptr)
        release(record);
    return 0;
}

// Empties the values but keeps the header fields, the identifiers and the aggregation types, so
// the key stays the same. With state_a at 0 the next value of an average, minimum or maximum
// replaces the zero instead of being combined with it.
void flushIpdrRecord(ipdr_record *record)
{
    if (record == nullptr)
        return;
    if (record->header != nullptr)
        record->header->aIsEmpty = 1;
    for (int i = 0; i < record->numUEs; ++i) {
        record->UEs[i].value = 0.0;
        record->AGG_UEs[i].state_a = 0.0;
    }
}

int ipdr_record_setIdentifierValue(ipdr_record *record, int index, int kind, const char *text)
{
    if (record == nullptr)
        return 1;
    // A kind other than SE or SC gives null entries and is refused by the next test, so the count
    // chosen for it does not matter.
    name_value_pair *entries = kind == IPDR_KIND_SE ? record->SEs : kind == IPDR_KIND_SC ? record->SCs : nullptr;
    int count = kind == IPDR_KIND_SE ? record->numSEs : record->numSCs;
    if (entries == nullptr || index < 0 || index >= count)
        return 1;
    // The copy is made before the old value is freed: a failure then leaves the entry unchanged,
    // and text may even be the entry's own present value. A null text removes the value.
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return 1;
    std::free(entries[index].value);
    entries[index].value = copy;
    return 0;
}

int ipdr_record_getUeValueFromName(const ipdr_record *record, const char *name, double *out)
{
    int i;
    // i is set only when the name was found, so this test has to come before it is used. With a
    // null out the call just tells whether the name exists.
    if (ipdr_record_getUeArrayEltNumFromName(record, name, &i) != 0)
        return 1;
    if (out != nullptr)
        *out = record->UEs[i].value;
    return 0;
}

int ipdr_record_getSeValueFromName(const ipdr_record *record, const char *name, char *out, size_t size)
{
    int i;
    if (_ipdr_record_getSeArrayEltNumFromName(record, name, &i) != 0 || out == nullptr || size == 0)
        return 1;
    // An entry without a value reads as an empty text, so the result does not tell null from "".
    const char *v = record->SEs[i].value == nullptr ? "" : record->SEs[i].value;
    size_t n = std::strlen(v);
    // The text is copied whole or not at all, and its closing zero needs room too: "abc" fails
    // with size 3 and fits with size 4. On failure out is not written.
    if (n >= size)
        return 1;
    std::memcpy(out, v, n + 1);
    return 0;
}

int _ipdr_record_getSeArrayEltNumFromName(const ipdr_record *record, const char *name, int *index)
{
    return record == nullptr ? 1 : find_identifier(record->SEs, record->numSEs, name, index);
}

int _ipdr_record_getScArrayEltNumFromName(const ipdr_record *record, const char *name, int *index)
{
    return record == nullptr ? 1 : find_identifier(record->SCs, record->numSCs, name, index);
}

// The same search as find_identifier, written again because the UE entries are of another type:
// first match, case ignored, index written only on success.
int ipdr_record_getUeArrayEltNumFromName(const ipdr_record *record, const char *name, int *index)
{
    if (record == nullptr || record->UEs == nullptr || name == nullptr)
        return 1;
    for (int i = 0; i < record->numUEs; ++i) {
        if (strncasecmp(record->UEs[i].name, name, NVP_NAME_SIZE) == 0) {
            if (index != nullptr)
                *index = i;
            return 0;
        }
    }
    return 1;
}

// Searches the SCs first, so a name present in both arrays is reported as an SC. The index counts
// within the array named by kind, so the two results must be used together, for example in
// ipdr_record_getIdentifierValue.
int ipdr_record_getIdentifierArrayEltNumFromName(const ipdr_record *record, const char *name,
                                                 int *index, int *kind)
{
    if (_ipdr_record_getScArrayEltNumFromName(record, name, index) == 0) {
        if (kind != nullptr)
            *kind = IPDR_KIND_SC;
        return 0;
    }
    if (_ipdr_record_getSeArrayEltNumFromName(record, name, index) == 0) {
        if (kind != nullptr)
            *kind = IPDR_KIND_SE;
        return 0;
    }
    return 1;
}

// Returns the record's own text, not a copy: it must not be freed, and it may be gone after the
// value is set, the record copied into or freed. Null stands both for a bad index or kind and for
// an entry without a value.
const char *ipdr_record_getIdentifierValue(const ipdr_record *record, int index, int kind)
{
    if (record == nullptr || index < 0)
        return nullptr;
    if (kind == IPDR_KIND_SC && index < record->numSCs)
        return record->SCs[index].value;
    if (kind == IPDR_KIND_SE && index < record->numSEs)
        return record->SEs[index].value;
    return nullptr;
}

} // extern "C"
