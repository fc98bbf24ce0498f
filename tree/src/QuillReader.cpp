// Rebuilding a tree from serialised bytes. The bytes may come from the
// network: the trailer is checked first, every item must end inside the data,
// and nesting is bounded so no input can exhaust the stack.
#include "QuillCrc.h"
#include "QuillInternal.h"
#include "QuillSerial.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool isItem(const char *item, const char *want)
{
    return std::strcmp(item, want) == 0;
}

// Reads one node record; the first item has already been checked to begin
// with "C" by the caller when depth > 1 (it is exactly "C" there).
QUILLHANDLE readNode(const SerialisedQuill *state, const char **pos, int depth)
{
    if (depth > QUILL_MAX_DEPTH)
        return nullptr;
    const char *item = Quill_serialisedPeekItem(state, pos);
    if (!item || item[0] != 'C')
        return nullptr;
    const char *type = Quill_serialisedPeekItem(state, pos);
    if (!type)
        return nullptr;
    QUILLHANDLE node = Quill_create(type);
    if (!node)
        return nullptr;
    for (;;) {
        const char *before = *pos;
        item = Quill_serialisedPeekItem(state, pos);
        if (!item)
            return node; // a record cut short keeps what it holds
        if (isItem(item, "C")) {
            *pos = before;
            QUILLHANDLE child = readNode(state, pos, depth + 1);
            if (!child || Quill_addQuill(node, child) != QUILL_OK) {
                Quill_destroy(child);
                Quill_destroy(node);
                return nullptr;
            }
        } else if (isItem(item, "P")) {
            const char *name = Quill_serialisedPeekItem(state, pos);
            const char *value = name ? Quill_serialisedPeekItem(state, pos) : nullptr;
            if (!value || Quill_setProperty(node, name, value, STRING_TYPE) != QUILL_OK) {
                Quill_destroy(node);
                return nullptr;
            }
        } else if (isItem(item, "L")) {
            return node;
        }
    }
}

void printItems(const SerialisedQuill *state)
{
    const char *pos = nullptr;
    while (const char *item = Quill_serialisedPeekItem(state, &pos))
        std::printf("SN Item: %s\n", item);
}

} // namespace

extern "C" {

const char *Quill_serialisedPeekItem(const SerialisedQuill *state, const char **pos)
{
    if (!state || !state->buffer || !pos)
        return nullptr;
    const char *begin = state->buffer->buffer;
    const char *end = begin + state->buffer->data_octets;
    const char *at = *pos ? *pos : begin;
    if (!begin || at < begin || at >= end)
        return nullptr;
    const void *nul = std::memchr(at, '\0', static_cast<size_t>(end - at));
    if (!nul)
        return nullptr;
    *pos = static_cast<const char *>(nul) + 1;
    return at;
}

QUILLHANDLE Quill_createFromSerialised(const SerialisedQuill *state, const char **pos)
{
    const char *start = nullptr;
    return readNode(state, pos ? pos : &start, 1);
}

QUILLHANDLE Quill_quilliseDATA(const quillDATA *data)
{
    if (!data || !data->buffer || data->data_size < QUILL_TRAILER_SIZE)
        return nullptr;
    size_t body = static_cast<size_t>(data->data_size) - QUILL_TRAILER_SIZE;
    char expected[QUILL_TRAILER_SIZE];
    std::snprintf(expected, sizeof expected, "S%.11" PRIu32 "M", LumoCrc32(0, data->buffer, body));
    if (std::memcmp(expected, data->buffer + body, QUILL_TRAILER_SIZE) != 0)
        return nullptr;
    // Read in place: a view over the caller's bytes, the trailer excluded.
    LumoChunked view{data->buffer, body, body, 1};
    SerialisedQuill state{&view, 0, body};
    const char *pos = nullptr;
    return readNode(&state, &pos, 1);
}

void SerialisedQuill_print(const SerialisedQuill *state)
{
    printItems(state);
}

void quillDATA_print(const quillDATA *data)
{
    if (!data || !data->buffer || data->data_size <= 0)
        return;
    size_t size = static_cast<size_t>(data->data_size);
    LumoChunked view{data->buffer, size, size, 1};
    SerialisedQuill state{&view, 0, size};
    printItems(&state);
}

} // extern "C"
