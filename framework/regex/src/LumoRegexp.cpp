/*
 * The C interface of the engine: compile into one flat block, match with a
 * per-call matcher so that a compiled form can be shared between threads.
 */
#include "LumoRegexp.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "RegexDfa.h"
#include "RegexMessages.h"
#include "RegexPike.h"
#include "RegexProgram.h"
#include "RegexSyntax.h"

using namespace lumo_regex;

namespace {

void *MallocAllocate(size_t size) { return malloc(size); }

// The matcher of one call needs little room: lines are short.
constexpr size_t kCallBudget = 64 * 1024;

// Shared gate of both match functions: it reports the reason itself, so a caller that gets false
// just returns 0. The null test comes first because Attach and the later strlen need real
// pointers.
bool AttachChecked(const LumoRegexp *compiled, const char *text, Program *program)
{
    if (compiled == nullptr || text == nullptr) {
        ReportRegexError(RegexErrorText(RegexError::NullExecArgument));
        return false;
    }
    RegexError error;
    if (!program->Attach(compiled, &error)) {
        ReportRegexError(RegexErrorText(error));
        return false;
    }
    return true;
}

} // namespace

extern "C" LumoRegexp *LumoRegCompAlloc(const char *expression, void *(*allocate)(size_t))
{
    std::vector<unsigned char> block;
    RegexError error;
    // An exception must not leave a function that C code may call, so running out of memory while
    // compiling becomes the same report and null result as a refused allocation.
    try {
        if (!CompileExpression(expression, &block, &error)) {
            ReportRegexError(RegexErrorText(error));
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        ReportRegexError(RegexErrorText(RegexError::OutOfSpace));
        return nullptr;
    }
    // Allocating only after a successful compile means a bad expression never reaches the caller's
    // allocator, and a null here leaves nothing to release, since the vector frees itself. A null
    // function pointer selects malloc.
    void *out = (allocate != nullptr ? allocate : MallocAllocate)(block.size());
    if (out == nullptr) {
        ReportRegexError(RegexErrorText(RegexError::OutOfSpace));
        return nullptr;
    }
    // The bytes move to a new address, so the compiled form must not contain pointers into itself.
    memcpy(out, block.data(), block.size());
    return static_cast<LumoRegexp *>(out);
}

extern "C" LumoRegexp *LumoRegComp(const char *expression)
{
    return LumoRegCompAlloc(expression, MallocAllocate);
}

// One free is enough because the compiled form is a single flat block.
extern "C" void LumoRegFree(LumoRegexp *compiled) { free(compiled); }

extern "C" int LumoRegExec(const LumoRegexp *compiled, const char *text)
{
    Program program;
    if (!AttachChecked(compiled, text, &program))
        return 0;
    try {
        // The matcher and its working memory live only for this call, so concurrent calls share
        // just the compiled block.
        DfaMatcher matcher(program, kCallBudget);
        return matcher.Search(reinterpret_cast<const unsigned char *>(text), strlen(text)) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        ReportRegexError(RegexErrorText(RegexError::OutOfSpace));
        return 0;
    }
}

extern "C" int LumoRegExecSpans(const LumoRegexp *compiled, const char *text,
                                LumoRegSpan spans[LUMO_REG_NSUBEXP])
{
    Program program;
    if (!AttachChecked(compiled, text, &program))
        return 0;
    // Start and end offsets alternate: group 3 is read from offsets[6] and offsets[7]. kMaxGroups
    // must therefore be at least LUMO_REG_NSUBEXP.
    long offsets[2 * kMaxGroups];
    try {
        if (!PikeSearch(program, reinterpret_cast<const unsigned char *>(text), strlen(text),
                        offsets))
            return 0;
    } catch (const std::bad_alloc &) {
        ReportRegexError(RegexErrorText(RegexError::OutOfSpace));
        return 0;
    }
    // With null spans only the result is returned; without a match the caller's array stays
    // untouched.
    if (spans != nullptr) {
        for (int g = 0; g < LUMO_REG_NSUBEXP; ++g) {
            spans[g].start = offsets[2 * g];
            spans[g].end = offsets[2 * g + 1];
        }
    }
    return 1;
}
