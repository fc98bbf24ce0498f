// Matching: the answers of the syntax, the match the rules choose, agreement
// with an independent backtracking engine, and linear time on hostile input.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "LumoRegexp.h"
#include "RegexDfa.h"
#include "RegexPike.h"
#include "RegexProgram.h"
#include "RegexSyntax.h"

namespace {

class Compiled {
public:
    explicit Compiled(const char *expression) : p_(LumoRegComp(expression)) {}
    ~Compiled() { LumoRegFree(p_); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    const LumoRegexp *get() const { return p_; }

private:
    LumoRegexp *p_;
};

struct MatchCase {
    const char *expression;
    const char *text;
    int matches;
};

const MatchCase kMatchCases[] = {
    {"^abc", "abcdef", 1},
    {"^abc", "xabc", 0},
    {"a|b", "xb", 1},
    {"[^0-9]", "123", 0},
    {"[^0-9]", "12a", 1},
    {"", "anything", 1},
    {"", "", 1},
    {"^$", "", 1},
    {"^$", "x", 0},
    {"a$", "ba", 1},
    {"a$", "ab", 0},
    {"a.c", "abc", 1},
    {"a.c", "ac", 0},
    {"a.b", "a\nb", 1},     // "." takes a line feed too
    {"ab*c", "ac", 1},
    {"ab+c", "ac", 0},
    {"ab?c", "abbc", 0},
    {"a{2}", "a{2}", 1},    // braces are plain characters
    {"a{2}", "aa", 0},
    {"\\.", "ab", 0},
    {"\\.", "a.b", 1},
    {"\\n", "n", 1},        // backslash and a letter is the letter
    {"[]a]", "]", 1},
    {"[]a]", "b", 0},
    {"[^]a]", "]", 0},
    {"[^]a]", "b", 1},
    {"[a-]", "-", 1},
    {"[-a]", "-", 1},
    {"[a-c-e]", "d", 1},    // the second range starts at the end of the first
    {"[a-c-e]", "-", 0},
    {"[]-a]", "^", 1},      // "]" first, then a range from it
    {"a^b", "a^b", 0},      // "^" is an anchor wherever it stands
    {"a\\^b", "a^b", 1},
    {"a$b", "a$b", 0},
    {"b|^a", "ca", 0},
    {"b|^a", "ab", 1},
    {"^?a", "ba", 1},
    {"x(a|)y", "xy", 1},
    {"x(|a)y", "xay", 1},
    {"(a|b)*c", "ababc", 1},
    {"caf\xc3\xa9", "un caf\xc3\xa9 noir", 1},
    {"[\xc3][\xa9]", "caf\xc3\xa9", 1},
    {"[^\x01-\x7f]", "plain ascii", 0},
};

TEST(RegexMatch, TableOfMatchAnswers)
{
    for (const MatchCase &c : kMatchCases) {
        Compiled re(c.expression);
        ASSERT_NE(re.get(), nullptr) << c.expression;
        EXPECT_EQ(LumoRegExec(re.get(), c.text), c.matches) << c.expression << " on " << c.text;
        LumoRegSpan spans[LUMO_REG_NSUBEXP];
        EXPECT_EQ(LumoRegExecSpans(re.get(), c.text, spans), c.matches)
            << c.expression << " on " << c.text;
    }
}

struct SpanCase {
    const char *expression;
    const char *text;
    long start, end;
};

const SpanCase kSpanCases[] = {
    {"a|ab", "xab", 1, 2},          // the first branch that leads to a match
    {"ab|a", "xab", 1, 3},
    {"a*", "baa", 0, 0},            // leftmost, even when empty
    {"a+", "baa", 1, 3},            // as long as possible
    {"(a|ab)(c|bcd)", "abcd", 0, 4},
    {"x*y?", "xxz", 0, 2},
    {"[0-9]+", "abc 123 45", 4, 7},
    {"a.*b", "a1b2b3", 0, 5},
};

TEST(RegexMatch, LeftmostMatchPrefersEarlierBranchesAndLongerRepeats)
{
    for (const SpanCase &c : kSpanCases) {
        Compiled re(c.expression);
        LumoRegSpan spans[LUMO_REG_NSUBEXP];
        ASSERT_EQ(LumoRegExecSpans(re.get(), c.text, spans), 1) << c.expression;
        EXPECT_EQ(spans[0].start, c.start) << c.expression;
        EXPECT_EQ(spans[0].end, c.end) << c.expression;
    }
    Compiled groups("(a+)(b+)|(c)");
    LumoRegSpan spans[LUMO_REG_NSUBEXP];
    ASSERT_EQ(LumoRegExecSpans(groups.get(), "xaabbb", spans), 1);
    EXPECT_EQ(spans[1].start, 1);
    EXPECT_EQ(spans[1].end, 3);
    EXPECT_EQ(spans[2].start, 3);
    EXPECT_EQ(spans[2].end, 6);
    EXPECT_EQ(spans[3].start, -1);
    EXPECT_EQ(spans[9].start, -1);
}

// Random expressions over a small alphabet, in the subset whose meaning is the
// same in ECMAScript, checked against the standard library's backtracking
// engine: the match answer and the whole-match span.
class ExpressionGenerator {
public:
    explicit ExpressionGenerator(unsigned seed) : rng_(seed) {}

    std::string Expression()
    {
        groups_ = 0;
        return Alternation(0);
    }
    std::string Text()
    {
        std::string s;
        const int n = Pick(12);
        for (int i = 0; i < n; ++i)
            s.push_back("abc"[Pick(3)]);
        return s;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string Alternation(int depth)
    {
        std::string s = Branch(depth);
        while (Pick(4) == 0)
            s += "|" + Branch(depth);
        return s;
    }
    std::string Branch(int depth)
    {
        std::string s;
        const int n = Pick(4);
        for (int i = 0; i < n; ++i)
            s += Piece(depth);
        return s;
    }
    std::string Piece(int depth)
    {
        std::string s = Atom(depth);
        if (s == "^" || s == "$")
            return s;
        switch (Pick(5)) {
        case 0: return s + "*";
        case 1: return s + "+";
        case 2: return s + "?";
        default: return s;
        }
    }
    std::string Atom(int depth)
    {
        switch (Pick(depth < 3 && groups_ < 9 ? 10 : 8)) {
        case 0: return ".";
        case 1: return "[ab]";
        case 2: return "[^a]";
        case 3: return Pick(6) == 0 ? "^" : "$";
        case 4: return "[a-b]";
        case 5: return "a";
        case 6: return "b";
        case 7: return "c";
        default:
            ++groups_;
            return "(" + Alternation(depth + 1) + ")";
        }
    }

    std::mt19937 rng_;
    int groups_ = 0;
};

TEST(RegexMatch, AgreesWithBacktrackingEngineOnRandomExpressions)
{
    ExpressionGenerator gen(20240611);
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string expression = gen.Expression();
        testing::internal::CaptureStderr();
        LumoRegexp *compiled = LumoRegComp(expression.c_str());
        testing::internal::GetCapturedStderr();
        if (compiled == nullptr)
            continue; // refused forms (empty operands) are covered elsewhere
        const std::regex reference(expression, std::regex::ECMAScript);
        for (int t = 0; t < 12; ++t) {
            const std::string text = gen.Text();
            std::smatch m;
            const bool expected = std::regex_search(text, m, reference);
            LumoRegSpan spans[LUMO_REG_NSUBEXP];
            ASSERT_EQ(LumoRegExec(compiled, text.c_str()), expected ? 1 : 0)
                << expression << " on '" << text << "'";
            ASSERT_EQ(LumoRegExecSpans(compiled, text.c_str(), spans), expected ? 1 : 0)
                << expression << " on '" << text << "'";
            if (expected) {
                EXPECT_EQ(spans[0].start, m.position(0)) << expression << " on '" << text << "'";
                EXPECT_EQ(spans[0].end, m.position(0) + m.length(0))
                    << expression << " on '" << text << "'";
            }
            ++compared;
        }
        LumoRegFree(compiled);
    }
    EXPECT_GT(compared, 10000);
}

// Patterns that make a backtracking engine run for exponential time on each
// starting offset. Here they finish in one pass; the test timeout bounds it.
TEST(RegexMatch, HostilePatternsOnOneMegabyteFinish)
{
    const size_t kSize = 1 << 20;
    struct Hostile {
        const char *expression;
        std::string text;
    };
    const Hostile cases[] = {
        {"(a+)+b", std::string(kSize, 'a') + "cb"},
        {"(x+x+)+y", std::string(kSize, 'x') + "zy"},
        {"(a|aa)+c", std::string(kSize, 'a') + "bc"},
        {"(.*a)(.*a)(.*a)(.*a)(.*a)b", std::string(kSize, 'a') + "cb"},
    };
    for (const Hostile &h : cases) {
        Compiled re(h.expression);
        ASSERT_NE(re.get(), nullptr);
        EXPECT_EQ(LumoRegExec(re.get(), h.text.c_str()), 0) << h.expression;
        std::string matching = h.text;
        matching[kSize] = matching[kSize - 1];
        EXPECT_EQ(LumoRegExec(re.get(), matching.c_str()), 1) << h.expression;
        // The span search is linear too; a backtracking search would not end
        // even on this shorter tail.
        const char *tail = h.text.c_str() + kSize - (1 << 14);
        EXPECT_EQ(LumoRegExecSpans(re.get(), tail, nullptr), 0) << h.expression;
    }
}

// An expression whose DFA has about 2^17 states outgrows the matcher's cache:
// the cache is dropped and rebuilt, memory stays bounded and the answers stay
// right.
TEST(RegexMatch, StateCacheOverflowKeepsAnswersRight)
{
    std::string expression = "[ab]*a";
    for (int i = 0; i < 16; ++i)
        expression += "[ab]";
    expression += "c";
    std::vector<unsigned char> block;
    lumo_regex::RegexError error;
    ASSERT_TRUE(lumo_regex::CompileExpression(expression.c_str(), &block, &error));
    lumo_regex::Program program;
    ASSERT_TRUE(program.Attach(block.data(), &error));

    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < (1 << 14); ++i)
        text.push_back((rng() & 1) ? 'a' : 'b');
    const std::string miss = text + std::string(18, 'b') + "c";
    const std::string hit = text + "a" + std::string(16, 'b') + "c";

    lumo_regex::DfaMatcher matcher(program, 16 * 1024);
    auto bytes = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
    EXPECT_FALSE(matcher.Search(bytes(miss), miss.size()));
    EXPECT_TRUE(matcher.Search(bytes(hit), hit.size()));
    EXPECT_GT(matcher.flushes(), 0u);

    long spans[2 * lumo_regex::kMaxGroups];
    EXPECT_FALSE(lumo_regex::PikeSearch(program, bytes(miss), miss.size(), spans));
    EXPECT_TRUE(lumo_regex::PikeSearch(program, bytes(hit), hit.size(), spans));
    EXPECT_EQ(spans[1], static_cast<long>(hit.size()));
}

} // namespace
