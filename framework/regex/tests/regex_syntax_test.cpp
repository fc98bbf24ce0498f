// What the compiler accepts and the exact error texts it reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LumoRegexp.h"

namespace {

// Compiles and returns what was written to standard error ("" when none).
std::string CompileMessage(const char *expression, void *(*allocate)(size_t) = nullptr)
{
    // The capture covers the compile alone, so the returned text is exactly what the compiler
    // wrote.
    testing::internal::CaptureStderr();
    LumoRegexp *compiled =
        allocate != nullptr ? LumoRegCompAlloc(expression, allocate) : LumoRegComp(expression);
    std::string message = testing::internal::GetCapturedStderr();
    // Holds for every expression tried: a null result comes with a message, and a compiled one
    // comes in silence.
    EXPECT_EQ(compiled == nullptr, !message.empty()) << expression;
    LumoRegFree(compiled);
    return message;
}

// The full line as printed, prefix and newline included. Tests compare it whole, so any extra
// output fails them.
std::string Error(const char *text) { return std::string("regexp(3): ") + text + "\n"; }

struct Case {
    const char *expression;
    const char *error; // nullptr: accepted
};

// Neighbouring rows mark the limits. Nine groups pass and ten fail, nested or side by side. An
// operand that can match nothing may take ? but not * or +, so "(a*)?" passes and "(a*)*" fails. A
// ] directly after [ or [^ is a member of the set, which leaves "[]" without its end.
const Case kCases[] = {
    // Accepted forms, including the corners of the grammar.
    {"", nullptr},
    {"abc", nullptr},
    {"a|", nullptr},
    {"|", nullptr},
    {"()", nullptr},
    {"()?", nullptr},
    {"(a*)?", nullptr},
    {"^?a", nullptr},
    {"(a+)+b", nullptr},
    {"(x+x+)+y", nullptr},
    {"a{2,3}", nullptr},
    {"[]a]", nullptr},
    {"[^]a]", nullptr},
    {"[a-]", nullptr},
    {"[-a]", nullptr},
    {"[a-a]", nullptr},
    {"\\(\\)\\*", nullptr},
    {"(((((((((a)))))))))", nullptr},
    // Errors.
    {"a(b", "unterminated ()"},
    {"(", "unterminated ()"},
    {"((a)", "unterminated ()"},
    {"a)b", "unmatched ()"},
    {")", "unmatched ()"},
    {"(a))", "unmatched ()"},
    {"((((((((((a))))))))))", "too many ()"},
    {"()()()()()()()()()()", "too many ()"},
    {"a**", "nested *?+"},
    {"a*?", "nested *?+"},
    {"(ab)+*", "nested *?+"},
    {"(a*)*", "*+ operand could be empty"},
    {"(a*)+", "*+ operand could be empty"},
    {"(a|)*", "*+ operand could be empty"},
    {"()+", "*+ operand could be empty"},
    {"^*", "*+ operand could be empty"},
    {"$+", "*+ operand could be empty"},
    {"(a?)*", "*+ operand could be empty"},
    {"[z-a]", "invalid [] range"},
    {"[abc", "unmatched []"},
    {"[]", "unmatched []"},
    {"[^]", "unmatched []"},
    {"[a-", "unmatched []"},
    {"*a", "?+* follows nothing"},
    {"a|*b", "?+* follows nothing"},
    {"(+a)", "?+* follows nothing"},
    {"?", "?+* follows nothing"},
    {"a\\", "trailing \\"},
};

TEST(RegexSyntax, TableOfAcceptedAndRefusedExpressions)
{
    for (const Case &c : kCases) {
        // An accepted expression expects the empty string, so one comparison covers both kinds of
        // row.
        const std::string expected = c.error != nullptr ? Error(c.error) : "";
        EXPECT_EQ(CompileMessage(c.expression), expected) << "expression: " << c.expression;
    }
}

TEST(RegexSyntax, NullExpression)
{
    EXPECT_EQ(CompileMessage(nullptr), Error("NULL argument to regcomp"));
}

// A run of n plain characters takes n + 11 bytes of the classic compiled form,
// which must stay below 32767.
TEST(RegexSyntax, SizeLimitSitsAtTheClassicBoundary)
{
    // 32755 + 11 = 32766 is the largest size that fits; one more character gives 32767 and is
    // refused.
    std::string fits(32755, 'a');
    std::string tooBig(32756, 'a');
    EXPECT_EQ(CompileMessage(fits.c_str()), "");
    EXPECT_EQ(CompileMessage(tooBig.c_str()), Error("regexp too big"));

    // A bracket range counts every byte it lists.
    std::string ranges;
    // Each range is 5 characters of text but lists 255 bytes, so 200 of them come to 51000 bytes
    // from a 1000-character expression.
    for (int i = 0; i < 200; ++i)
        ranges += "[\x01-\xff]";
    EXPECT_EQ(CompileMessage(ranges.c_str()), Error("regexp too big"));
}

TEST(RegexSyntax, AllocationFailureIsOutOfSpace)
{
    // The return type is spelled out because a lambda returning nullptr would otherwise not
    // convert to the allocator's function type.
    EXPECT_EQ(CompileMessage("abc", [](size_t) -> void * { return nullptr; }), Error("out of space"));
}

TEST(RegexSyntax, CompiledFormThroughCallersAllocator)
{
    // Static, because a lambda passed as a plain function pointer can't capture a local. It is set
    // to zero separately so that a repeated run of the test counts afresh.
    static int calls;
    calls = 0;
    LumoRegexp *compiled = LumoRegCompAlloc("b+c", [](size_t n) {
        ++calls;
        return malloc(n);
    });
    ASSERT_NE(compiled, nullptr);
    // A single allocation means the compiled form is one block, which is why the plain free below
    // releases all of it.
    EXPECT_EQ(calls, 1);
    // The mark at the start of a compiled block, in octal (156 decimal). The next test overwrites
    // it to have the block refused.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(compiled)[0], 0234);
    // The match starts at the second character, so the search isn't tied to the start of the text.
    EXPECT_EQ(LumoRegExec(compiled, "abbc"), 1);
    free(compiled);
}

TEST(RegexSyntax, ExecRefusesNullAndForeignBlocks)
{
    LumoRegexp *compiled = LumoRegComp("a");
    ASSERT_NE(compiled, nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(LumoRegExec(compiled, nullptr), 0);
    EXPECT_EQ(LumoRegExec(nullptr, "a"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Error("NULL argument to regexec") + Error("NULL argument to regexec"));

    // With the mark gone, both exec functions must return 0 and report the block once each, rather
    // than run it.
    reinterpret_cast<unsigned char *>(compiled)[0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LumoRegExec(compiled, "a"), 0);
    EXPECT_EQ(LumoRegExecSpans(compiled, "a", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Error("corrupted regexp") + Error("corrupted regexp"));
    LumoRegFree(compiled);
}

} // namespace
