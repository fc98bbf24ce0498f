/*
 * The collection's poll-time operations. Each entry keeps its compiled
 * expression and the matcher's state cache from the first line it is tried on
 * until the collection is destroyed, so a page of many lines compiles each
 * expression once and the cache warms across lines.
 */
#include "RegexpCollection.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "LumoZepMsg.h"
#include "RegexDfa.h"
#include "RegexMessages.h"
#include "RegexProgram.h"
#include "RegexpCollectionInternal.h"

using namespace lumo_regex;

namespace {

// Heap-allocated as one unit, so the addresses of block and program stay put when EnsureEngine
// hands the pointer to the entry. Keep the member order: destruction runs in reverse, so the
// matcher goes first, then the program it was built on, then the block the program was attached
// to.
struct EntryEngine {
    std::vector<unsigned char> block;
    Program program;
    std::unique_ptr<DfaMatcher> matcher;
};

EntryEngine *EngineOf(RegexpEntry *entry) { return static_cast<EntryEngine *>(entry->engine); }

// Compiles the entry's expression on first use. Null after a compile error,
// which is reported and logged.
EntryEngine *EnsureEngine(RegexpEntry *entry)
{
    // Only a fully built engine is stored in the entry, so a non-null pointer here is ready to
    // search with.
    if (entry->engine != nullptr)
        return EngineOf(entry);
    RegexError error = RegexError::OutOfSpace;
    try {
        // The unique_ptr owns the half-built engine until release(), so a failed compile, a failed
        // attach or an exception frees it and leaves entry->engine null.
        auto engine = std::make_unique<EntryEngine>();
        if (CompileExpression(entry->expression, &engine->block, &error) &&
            engine->program.Attach(engine->block.data(), &error)) {
            engine->matcher = std::make_unique<DfaMatcher>(engine->program);
            entry->engine = engine.release();
            return EngineOf(entry);
        }
    } catch (const std::bad_alloc &) {
        // Set again because the compile step may already have written another code into error
        // before the allocation failed.
        error = RegexError::OutOfSpace;
    }
    ReportRegexError(RegexErrorText(error));
    if (LumoZepMsgEnabled(LumoZepMSG_DEBUG))
        LumoZepMsgLog(LumoZepMSG_DEBUG, "Bad regular expression: '%s' - ", entry->expression);
    // Nothing here remembers the failure. The caller must set the bad mark, or the next line would
    // compile and report the same expression again.
    return nullptr;
}

// The match text comes from strdup and so needs free(), while the engine and the entry come from
// new. Both free() and delete accept the null pointers of an entry that never matched or was never
// tried.
void FreeEntry(RegexpEntry *entry)
{
    if (entry == nullptr)
        return;
    free(entry->match);
    delete EngineOf(entry);
    delete entry;
}

// prefix + name, cut to the longest element name.
void ElementName(char (&out)[REGEXP_ELEMENT_NAME_MAX + 1], const char *prefix, const char *name)
{
    // The prefix goes in uncut, so it must be shorter than the buffer. Only the name gives way:
    // "regexpStatus" takes 12 of the 79 characters and leaves 67 for the name.
    const size_t prefixLength = strlen(prefix);
    memcpy(out, prefix, prefixLength);
    lumo_regex::CopyCut(out + prefixLength, sizeof out - prefixLength, name, SIZE_MAX);
}

} // namespace

void lumo_regex::CopyCut(char *out, size_t room, const char *text, size_t available)
{
    // n + 1 < room keeps a byte for the NUL, and n is compared with available before text[n] is
    // read, so a field without a NUL is not overrun. With room 80 and a 100-character text, n
    // stops at 79. room must be at least 1, because the terminator is written in every case.
    size_t n = 0;
    if (text != nullptr)
        while (n + 1 < room && n < available && text[n] != '\0')
            ++n;
    if (n > 0)
        memcpy(out, text, n);
    out[n] = '\0';
}

int lumo_regex::AppendEntry(RegexpCollection *collection, const char *name, size_t nameAvailable,
                            const char *expression, size_t expressionAvailable, int bad)
{
    if (collection == nullptr || collection->count >= collection->capacity)
        return 0;
    // The parentheses value-initialize the entry. That matters because match, engine and the
    // matched and emitted marks are not set here, yet later code reads and frees them.
    auto *entry = new (std::nothrow) RegexpEntry();
    if (entry == nullptr)
        return 0;
    CopyCut(entry->name, sizeof entry->name, name, nameAvailable);
    CopyCut(entry->expression, sizeof entry->expression, expression, expressionAvailable);
    entry->bad = bad ? 1 : 0;
    // The count grows only once the entry is filled in, so a refused append leaves the collection
    // as it was.
    collection->entries[collection->count++] = entry;
    if (entry->bad)
        ++collection->failed;
    return 1;
}

extern "C" RegexpCollection *regexpCollectionCreate(int capacity)
{
    if (capacity < 0 || capacity > REGEXP_COLLECTION_MAX)
        return nullptr;
    auto *collection = new (std::nothrow) RegexpCollection();
    if (collection == nullptr)
        return nullptr;
    // The extra slot gives even a capacity of 0 a non-empty array. AppendEntry stops at capacity,
    // so the slot is not filled.
    collection->entries = new (std::nothrow) RegexpEntry *[static_cast<size_t>(capacity) + 1]();
    if (collection->entries == nullptr) {
        delete collection;
        return nullptr;
    }
    collection->capacity = capacity;
    return collection;
}

extern "C" int regexpCollectionDestroy(RegexpCollection **collection)
{
    if (collection == nullptr || *collection == nullptr)
        return 0;
    RegexpCollection *c = *collection;
    // Only the first count slots hold entries.
    for (int i = 0; i < c->count; ++i)
        FreeEntry(c->entries[i]);
    delete[] c->entries;
    delete c;
    *collection = nullptr;
    return 1;
}

extern "C" int regexpCollectionAdd(RegexpCollection *collection, const char *name,
                                   const char *expression)
{
    // SIZE_MAX leaves the terminating NUL and the field size as the only limits, so both texts
    // must be NUL-terminated or null.
    return AppendEntry(collection, name, SIZE_MAX, expression, SIZE_MAX, 0);
}

// Tries one line on the entries still undecided and returns how many it newly matched. An entry
// keeps the first line that matches it, because later lines skip it until a reset.
extern "C" int regexpCollectionMatch(RegexpCollection *collection, const char *text)
{
    if (collection == nullptr || text == nullptr)
        return 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const size_t length = strlen(text);
    int hits = 0;
    for (int i = 0; i < collection->count; ++i) {
        RegexpEntry *entry = collection->entries[i];
        // An empty expression is settled here and never reaches the compiler. The bad mark makes
        // it count in failed once, however many lines follow.
        if (entry->expression[0] == '\0') {
            entry->matched = 0;
            if (!entry->bad) {
                entry->bad = 1;
                ++collection->failed;
            }
            continue;
        }
        if (entry->matched || entry->bad)
            continue;
        EntryEngine *engine = EnsureEngine(entry);
        if (engine == nullptr) {
            // The bad mark stops further attempts, and failed lets a caller see when matched +
            // failed reaches count.
            entry->bad = 1;
            ++collection->failed;
            continue;
        }
        bool found = false;
        try {
            found = engine->matcher->Search(bytes, length);
        } catch (const std::bad_alloc &) {
            // Neither matched nor bad is set, so the entry stays open.
            found = false; // undecided: tried again on the next line
        }
        if (!found)
            continue;
        entry->matched = 1;
        free(entry->match);
        // The whole line is kept, not just the part that matched. If strdup returns null the entry
        // still counts as matched, and the results give "" as its text.
        entry->match = strdup(text);
        ++collection->matched;
        ++hits;
    }
    return hits;
}

// Hands over each entry's outcome once until the next reset and returns how many of those were
// matched. With one matched and one unmatched entry, three elements are added and the result is 1.
extern "C" int regexpCollectionResults(RegexpCollection *collection, void *elements,
                                       int emptyMatch, RegexpElementAdd add)
{
    if (collection == nullptr)
        return 0;
    if (add == nullptr)
        return -1;
    int reported = 0;
    char status[REGEXP_ELEMENT_NAME_MAX + 1];
    char match[REGEXP_ELEMENT_NAME_MAX + 1];
    for (int i = 0; i < collection->count; ++i) {
        RegexpEntry *entry = collection->entries[i];
        if (entry->emitted)
            continue;
        entry->emitted = 1;
        ElementName(status, "regexpStatus", entry->name);
        ElementName(match, "regexpMatch", entry->name);
        int rc;
        // Tested on the expression itself, so an empty one gives NONE even if no line was ever
        // fed.
        if (entry->expression[0] == '\0') {
            rc = add(elements, status, "NONE", 1);
            if (rc == 0 && emptyMatch)
                rc = add(elements, match, "", 1);
        } else if (entry->matched) {
            rc = add(elements, status, "MATCHED", 1);
            if (rc == 0)
                rc = add(elements, match, entry->match != nullptr ? entry->match : "", 1);
            ++reported;
        } else {
            // Covers expressions that did not compile as well as those that no line matched.
            rc = add(elements, status, "FAILED", 1);
        }
        // Stops at the first refused element. Those added before it stay in the caller's list.
        if (rc != 0)
            return -1;
    }
    return reported;
}

// Neither reads nor sets the emitted mark, so it can be called at any time and repeated.
extern "C" int regexpCollectionElements(RegexpCollection *collection, void *elements,
                                        RegexpElementAdd add)
{
    if (collection == nullptr)
        return 0;
    if (add == nullptr)
        return -1;
    char name[REGEXP_ELEMENT_NAME_MAX + 1];
    int added = 0;
    for (int i = 0; i < collection->count; ++i) {
        RegexpEntry *entry = collection->entries[i];
        ElementName(name, "regexp", entry->name);
        if (add(elements, name, entry->expression, 1) != 0)
            return -1;
        ++added;
    }
    return added;
}

// Prepares for another poll. Engine, bad and failed are left alone, so a broken expression is not
// compiled again and still counts as decided.
extern "C" int regexpCollectionReset(RegexpCollection *collection)
{
    if (collection == nullptr)
        return 0;
    for (int i = 0; i < collection->count; ++i) {
        RegexpEntry *entry = collection->entries[i];
        entry->matched = 0;
        entry->emitted = 0;
        free(entry->match);
        entry->match = nullptr;
    }
    collection->matched = 0;
    return 1;
}
