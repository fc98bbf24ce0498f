// Records behind the Quill handles, shared by the library's sources only.
#ifndef LUMO_QUILLINTERNAL_H
#define LUMO_QUILLINTERNAL_H

#include "HashTable.h"
#include "List.h"
#include "Quill.h"

#include <cstddef>

// A node is allocated as a list item so it can sit in its parent's children list.
struct _Quill {
    char *type;          // own copy, or null for a node without type
    HashTable props;     // QuillNVP items, 10 chains keyed by the byte sum of the name
    List children;       // child nodes in the order they were added
    HashTable typeCount; // QuillTypeCount items, 10 chains
    QUILLHANDLE parent;
};

union _QuillValue {
    char *_string; // STRING_TYPE, own copy
    long _number;  // NUMBER_TYPE
    int _boolean;  // never stored
};

struct QuillNVP {
    char *name;
    QuillDataType valueType;
    _QuillValue value;
};

struct QuillTypeCount {
    char *type; // own copy; "NULL" counts the children without type
    long count;
};

namespace quill {

constexpr unsigned kChains = 10;

// Calls fn(prop) for every property of node in property order. An exception
// from fn is not let through the container's C walk: it is caught, the rest of
// the walk does nothing, and false is returned.
template <typename Fn> bool forEachProperty(QUILLHANDLE node, Fn fn)
{
    struct Ctx {
        Fn *fn;
        bool failed;
    } ctx{&fn, false};
    HashWalk(
        node->props,
        [](void *item, void *data) -> int {
            auto *c = static_cast<Ctx *>(data);
            if (c->failed)
                return 0;
            try {
                (*c->fn)(static_cast<QuillNVP *>(item));
            } catch (...) {
                c->failed = true;
            }
            return 0;
        },
        &ctx, 0, nullptr);
    return !ctx.failed;
}

// Test seam: the allocator LumoChunked grows through (realloc by default).
using ReallocFn = void *(*)(void *, size_t);
__attribute__((visibility("hidden"))) void setChunkedRealloc(ReallocFn fn);

} // namespace quill

#endif
