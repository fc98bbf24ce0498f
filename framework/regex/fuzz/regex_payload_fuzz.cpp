// Input: a collection payload from outside. Reading must never crash; what is
// read must write back and read again to the same collection, and be usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "RegexpCollection.h"

namespace {
int Ignore(void *, const char *, const char *, int) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RegexpCollection *c = regexpCollectionReadPayload(data, size);
    if (c == nullptr)
        return 0;
    if (c->count > c->capacity || c->capacity > REGEXP_COLLECTION_MAX)
        abort();
    std::vector<unsigned char> out(regexpCollectionPayloadLength(c));
    if (regexpCollectionWritePayload(c, out.data(), out.size()) != static_cast<long>(out.size()))
        abort();
    RegexpCollection *again = regexpCollectionReadPayload(out.data(), out.size());
    if (again == nullptr || again->count != c->count || again->failed != c->failed)
        abort();
    for (int i = 0; i < c->count; ++i)
        if (strcmp(c->entries[i]->name, again->entries[i]->name) != 0 ||
            strcmp(c->entries[i]->expression, again->entries[i]->expression) != 0)
            abort();
    regexpCollectionMatch(c, "<title>fuzz</title>");
    regexpCollectionResults(c, nullptr, 1, Ignore);
    regexpCollectionElements(c, nullptr, Ignore);
    regexpCollectionDestroy(&again);
    regexpCollectionDestroy(&c);
    return 0;
}
