// A byte buffer that grows at the end. Growth at least doubles the room so a
// large tree is written in linear time.
#include "QuillInternal.h"
#include "QuillSerial.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Keeps bytes in one heap block that grows through a replaceable realloc function. A caller
// reserves room with LumoChunked_allocMore and fills it through the returned address; bytes are
// given back by lowering the count in use, which leaves the block allocated. Growth may move the
// block, so addresses handed out earlier must be taken again after a reservation.
quill::ReallocFn g_realloc = std::realloc;

constexpr size_t kDefaultUnit = 1024;

// Rounds n up to a multiple of unit; 0 when that overflows.
size_t roundUp(size_t n, size_t unit)
{
    size_t rest = n % unit;
    if (rest == 0)
        return n;
    // Zero can signal overflow because the caller passes a size above zero.
    return n > SIZE_MAX - (unit - rest) ? 0 : n + (unit - rest);
}

} // namespace

// The function is shared by all buffers in the process; null restores std::realloc.
void quill::setChunkedRealloc(ReallocFn fn)
{
    g_realloc = fn ? fn : std::realloc;
}

extern "C" {

LumoChunked *LumoChunked_new(size_t unit)
{
    auto *c = static_cast<LumoChunked *>(std::calloc(1, sizeof(LumoChunked)));
    if (!c)
        return nullptr;
    c->minimum_alloc = unit ? unit : kDefaultUnit;
    c->buffer = static_cast<char *>(g_realloc(nullptr, c->minimum_alloc));
    if (!c->buffer) {
        std::free(c);
        return nullptr;
    }
    c->buffer_octets = c->minimum_alloc;
    return c;
}

char *LumoChunked_allocMore(LumoChunked *c, size_t n)
{
    if (!c || n > SIZE_MAX - c->data_octets)
        return nullptr;
    size_t needed = c->data_octets + n;
    if (needed > c->buffer_octets) {
        // With 1000 of 1024 bytes used and n 2000, needed is 3000; doubling gives 2048, so want
        // becomes 3000 and rounds up to 3072.
        size_t want = c->buffer_octets > SIZE_MAX / 2 ? needed : c->buffer_octets * 2;
        if (want < needed)
            want = needed;
        want = roundUp(want, c->minimum_alloc);
        if (want == 0)
            return nullptr;
        auto *grown = static_cast<char *>(g_realloc(c->buffer, want));
        if (!grown)
            return nullptr;
        // Stored only after success, so a failed growth leaves the old block and both counts
        // intact.
        c->buffer = grown;
        c->buffer_octets = want;
    }
    char *start = c->buffer + c->data_octets;
    c->data_octets = needed;
    return start;
}

int LumoChunked_decreaseAlloc(LumoChunked *c, size_t n)
{
    if (!c || n > c->data_octets)
        return QUILL_EFAIL;
    c->data_octets -= n;
    return QUILL_OK;
}

void LumoChunked_makeEmpty(LumoChunked *c)
{
    if (c)
        c->data_octets = 0;
}

size_t LumoChunked_getSize(const LumoChunked *c)
{
    return c ? c->data_octets : 0;
}

char *LumoChunked_charPtr(const LumoChunked *c, size_t offset)
{
    return c && offset < c->data_octets ? c->buffer + offset : nullptr;
}

int LumoChunked_destroy(LumoChunked **c)
{
    if (c && *c) {
        std::free((*c)->buffer);
        std::free(*c);
        *c = nullptr;
    }
    return 0;
}

// Leaves the bytes allocated: the caller must have taken the buffer pointer beforehand and frees
// it later.
int LumoChunked_destroyShell(LumoChunked **c)
{
    if (c && *c) {
        std::free(*c);
        *c = nullptr;
    }
    return 0;
}

} // extern "C"
