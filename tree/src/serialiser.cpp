// Writing a tree as its serialised bytes: pre-order NUL-terminated items with
// the CRC folded in as the bytes are appended, then the trailer.
#include "QuillCrc.h"
#include "QuillInternal.h"
#include "QuillSerial.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kGrowthUnit = 1024;
// A 64-bit long prints as at most 20 characters, so "%ld" and its NUL fit and the subtraction in
// Quill_propertySerialiser cannot wrap.
constexpr size_t kNumberRoom = 32;

// "S" + 11 digits + "M" + NUL.
static_assert(sizeof("S00000000000M") == QUILL_TRAILER_SIZE, "trailer must be 14 bytes");

// The NUL is copied with the text, so "event" takes 6 bytes. The bytes enter the CRC at once,
// after which Quill_serialisedDecreaseAlloc no longer takes them back.
bool appendItem(SerialisedQuill *state, const char *text)
{
    size_t len = std::strlen(text);
    char *dst = Quill_serialisedAlloc(state, len + 1);
    if (!dst)
        return false;
    std::memcpy(dst, text, len + 1);
    Quill_serialisedUpdateIntegrity(state);
    return true;
}

// True when the subtree under node is no deeper than limit levels.
bool depthWithin(QUILLHANDLE node, int limit)
{
    // The limit counts the node itself: with limit 1 a leaf passes, but a child would be tried
    // with 0 and fail. This also bounds the recursion on a very deep tree.
    if (limit <= 0)
        return false;
    for (void *it = ListFirst(node->children); it; it = ListNext(it))
        if (!depthWithin(static_cast<QUILLHANDLE>(it), limit - 1))
            return false;
    return true;
}

} // namespace

extern "C" {

SerialisedQuill *SerialisedQuill_new(size_t unit)
{
    auto *s = static_cast<SerialisedQuill *>(std::calloc(1, sizeof(SerialisedQuill)));
    if (!s)
        return nullptr;
    if (!(s->buffer = LumoChunked_new(unit))) {
        std::free(s);
        return nullptr;
    }
    s->crc = LumoCrc32(0, nullptr, 0);
    return s;
}

int SerialisedQuill_destroy(SerialisedQuill **state)
{
    if (state && *state) {
        LumoChunked_destroy(&(*state)->buffer);
        std::free(*state);
        *state = nullptr;
    }
    return 0;
}

// Leaves the chunked buffer alone, so the caller must have released or handed over state->buffer
// first.
int SerialisedQuill_destroyShell(SerialisedQuill **state)
{
    if (state && *state) {
        std::free(*state);
        *state = nullptr;
    }
    return 0;
}

char *Quill_serialisedAlloc(SerialisedQuill *state, size_t n)
{
    return state ? LumoChunked_allocMore(state->buffer, n) : nullptr;
}

int Quill_serialisedDecreaseAlloc(SerialisedQuill *state, size_t n)
{
    // Bytes already folded into the CRC cannot be given back.
    if (!state || n > state->buffer->data_octets - state->crc_pos)
        return QUILL_EFAIL;
    return LumoChunked_decreaseAlloc(state->buffer, n);
}

void Quill_serialisedUpdateIntegrity(SerialisedQuill *state)
{
    if (!state)
        return;
    // Only the bytes from crc_pos to the end are new. A second call with nothing appended leaves
    // the CRC as it was.
    size_t end = state->buffer->data_octets;
    if (end > state->crc_pos)
        state->crc = LumoCrc32(state->crc, state->buffer->buffer + state->crc_pos, end - state->crc_pos);
    state->crc_pos = end;
}

int Quill_propertySerialiser(const QuillNVP *p, SerialisedQuill *state)
{
    if (!p || !state)
        return QUILL_EFAIL;
    if (!appendItem(state, "P") || !appendItem(state, p->name))
        return QUILL_EFAIL;
    if (p->valueType == STRING_TYPE)
        return appendItem(state, p->value._string) ? QUILL_OK : QUILL_EFAIL;
    char *dst = Quill_serialisedAlloc(state, kNumberRoom);
    if (!dst)
        return QUILL_EFAIL;
    int len = std::snprintf(dst, kNumberRoom, "%ld", p->value._number);
    // The unused room goes back before the CRC update, since folded bytes are refused and
    // unwritten ones would spoil the sum. For -5, len is 2, so 29 of the 32 bytes are returned and
    // "-5" with its NUL stays.
    Quill_serialisedDecreaseAlloc(state, kNumberRoom - static_cast<size_t>(len) - 1);
    Quill_serialisedUpdateIntegrity(state);
    return QUILL_OK;
}

int Quill_nodeSerialiser(QUILLHANDLE node, int visit, void *output)
{
    auto *state = static_cast<SerialisedQuill *>(output);
    // Type and properties are written on the way down and the closing "L" on the way up, so the
    // children's items lie between them.
    if (visit == QUILL_VISIT_BEFORE) {
        // A node without type is written with an empty type so the items stay in step.
        if (!appendItem(state, "C") || !appendItem(state, node->type ? node->type : ""))
            return QUILL_EFAIL;
        int rc = QUILL_OK;
        quill::forEachProperty(node, [&](QuillNVP *p) {
            // The first failure is kept and later properties are skipped, so nothing more is
            // appended after a gap.
            if (rc == QUILL_OK)
                rc = Quill_propertySerialiser(p, state);
        });
        return rc;
    }
    if (visit == QUILL_VISIT_AFTER)
        return appendItem(state, "L") ? QUILL_OK : QUILL_EFAIL;
    return QUILL_OK;
}

SerialisedQuill *SerialisedQuill_createFromQuill(QUILLHANDLE node)
{
    // A tree the reader would refuse is not written either.
    if (!node || !depthWithin(node, QUILL_MAX_DEPTH))
        return nullptr;
    SerialisedQuill *state = SerialisedQuill_new(kGrowthUnit);
    if (!state)
        return nullptr;
    // Destroying the state also sets it to null, so a failed walk returns null below.
    if (Quill_walk(node, Quill_nodeSerialiser, QUILL_ORDER_BEFORE | QUILL_ORDER_AFTER, state) != 0)
        SerialisedQuill_destroy(&state);
    return state;
}

quillDATA *Quill_serialiseQuill(QUILLHANDLE root)
{
    // Allocated first so that later failures can return a zeroed result with size 0 and a null
    // buffer. Null itself means that this allocation failed.
    auto *data = static_cast<quillDATA *>(std::calloc(1, sizeof(quillDATA)));
    if (!data)
        return nullptr;
    SerialisedQuill *state = SerialisedQuill_createFromQuill(root);
    if (!state)
        return data;
    char trailer[QUILL_TRAILER_SIZE];
    // The CRC is read before the trailer is appended and so covers the items alone. Its largest
    // value has 10 digits; padding to 11 keeps the length at 13 plus NUL.
    int len = std::snprintf(trailer, sizeof trailer, "S%.11" PRIu32 "M", state->crc);
    char *dst = Quill_serialisedAlloc(state, sizeof trailer);
    // data_size is an int, so a longer buffer is refused before the cast below.
    if (len != QUILL_TRAILER_SIZE - 1 || !dst || state->buffer->data_octets > INT_MAX) {
        SerialisedQuill_destroy(&state);
        return data;
    }
    std::memcpy(dst, trailer, sizeof trailer);
    data->data_size = static_cast<int>(state->buffer->data_octets);
    data->buffer = state->buffer->buffer;
    // The bytes now belong to data and are freed by Quill_DATAFree, so only the two wrappers are
    // released here.
    LumoChunked_destroyShell(&state->buffer);
    SerialisedQuill_destroyShell(&state);
    return data;
}

void Quill_DATAFree(quillDATA *data)
{
    if (!data)
        return;
    std::free(data->buffer);
    std::free(data);
}

} // extern "C"
