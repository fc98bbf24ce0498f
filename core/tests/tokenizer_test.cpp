// LumoPl_parser: token sequences for white space, breaks, quotes, escapes,
// case folding and truncation; refusal of an area without room.
#include "LumoZepUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Replays tables of expected calls against LumoPl_parser and checks each output after each call. A
// Case holds one line, its delimiter sets and the Steps expected from it; TokenizerTable carries
// only the position from one call to the next, so a wrong position in one step spoils those after
// it. The plain tests at the end cover refused sizes and positions, and null optional arguments.
struct Step {
    int result;         // 0 with a token, 1 at the end of the line
    std::string token;
    char break_used;
    int position;       // after the call
    int quoted;
};

struct Case {
    const char *name;
    int case_flag;
    int size;
    std::string line;
    const char *white;
    const char *breaks;
    const char *quotes;
    char escape;
    int start;
    std::vector<Step> steps; // the calls in order; the last one returns 1
};

// googletest finds this by argument-dependent lookup, so a failing case is shown by its name
// instead of a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class TokenizerTable : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizerTable, GivesTokensInOrder)
{
    const Case &c = GetParam();
    int position = c.start;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &want = c.steps[i];
        // The area has exactly the size that is passed, and the '#' filling shows later whether
        // anything was written.
        std::vector<char> area(static_cast<size_t>(c.size), '#');
        // No step expects '?' or 7, so a call that leaves either output unset fails the
        // comparisons below.
        char break_used = '?';
        int quoted = 7;
        int before = position;
        int rc = LumoPl_parser(c.case_flag, area.data(), c.size, c.line.c_str(), c.white,
                               c.breaks, c.quotes, c.escape, &break_used, &position, &quoted);
        SCOPED_TRACE("call " + std::to_string(i + 1));
        // Stops the case at once, since the later steps depend on the position this call leaves.
        ASSERT_EQ(rc, want.result);
        EXPECT_EQ(break_used, want.break_used);
        EXPECT_EQ(quoted, want.quoted);
        // The end of the line still sets break_used and quoted, as checked above, but must leave
        // position and area alone. The token and position of such a step are not compared.
        if (rc == 1) {
            EXPECT_EQ(position, before);
            EXPECT_EQ(area[0], '#') << "nothing is written at the end of the line";
            continue;
        }
        // Reads up to the terminator, so a truncated token must be terminated inside the area as
        // well.
        EXPECT_EQ(std::string(area.data()), want.token);
        EXPECT_EQ(position, want.position);
    }
}

const char DQ[] = "\"";

// Each step reads result, token, break, position, quoted. In TruncatedTokenStillConsumed an area
// of 4 holds "abc" and the terminator, yet position becomes 8, just past the comma at index 7. A
// quote that ends a word is reported as the break but not consumed: x"y" gives position 1, so the
// next call starts on the quote and returns y as quoted. Case names become test names, so they
// must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizerTable,
    ::testing::Values(
        Case{"BreakBetweenTokens", 0, 64, "a^b", " ", "^", DQ, '\\', 0,
             {{0, "a", '^', 2, 0}, {0, "b", 0, 3, 0}, {1, "", 0, 3, 0}}},
        Case{"LeadingBreakGivesEmptyToken", 0, 64, "^x", " ", "^", DQ, '\\', 0,
             {{0, "", '^', 1, 0}, {0, "x", 0, 2, 0}, {1, "", 0, 2, 0}}},
        Case{"QuotedTokenThenWordAfterBlank", 0, 64, "\"a b\" c", " ", "^", DQ, '\\', 0,
             {{0, "a b", 0, 6, 1}, {0, "c", 0, 7, 0}, {1, "", 0, 7, 0}}},
        Case{"EscapeKeptAndBreakDisarmed", 0, 64, "a\\^b^c", " ", "^", DQ, '\\', 0,
             {{0, "a\\^b", '^', 5, 0}, {0, "c", 0, 6, 0}, {1, "", 0, 6, 0}}},
        Case{"UpperCaseStopsAtQuote", 1, 64, "ab\"cd\"", " ", "^", DQ, '\\', 0,
             {{0, "AB", '"', 2, 0}, {0, "cd", 0, 6, 1}, {1, "", 0, 6, 0}}},
        Case{"LowerCaseOutsideQuotesOnly", 2, 64, "AbC \"XY\"", " ", "^", DQ, '\\', 0,
             {{0, "abc", '"', 4, 0}, {0, "XY", 0, 8, 1}, {1, "", 0, 8, 0}}},
        Case{"CaseFlagUsesLowTwoBitsOnly", 4 | 1, 64, "ab", " ", "^", DQ, '\\', 0,
             {{0, "AB", 0, 2, 0}, {1, "", 0, 2, 0}}},
        Case{"TruncatedTokenStillConsumed", 0, 4, "abcdefg,h", " ", ",", DQ, '\\', 0,
             {{0, "abc", ',', 8, 0}, {0, "h", 0, 9, 0}, {1, "", 0, 9, 0}}},
        Case{"AreaOfOneGivesEmptyTokens", 0, 1, "abc,de", " ", ",", DQ, '\\', 0,
             {{0, "", ',', 4, 0}, {0, "", 0, 6, 0}, {1, "", 0, 6, 0}}},
        Case{"TruncatedQuotedToken", 0, 3, "\"a b c\"^d", " ", "^", DQ, '\\', 0,
             {{0, "a ", '^', 8, 1}, {0, "d", 0, 9, 0}, {1, "", 0, 9, 0}}},
        Case{"BreakInsideQuotesIsText", 0, 64, "\"a^b\"^c", " ", "^", DQ, '\\', 0,
             {{0, "a^b", '^', 6, 1}, {0, "c", 0, 7, 0}, {1, "", 0, 7, 0}}},
        Case{"OtherQuoteInsideQuotesIsText", 0, 64, "\"it's\" 'x\"y'", " ", "^", "\"'", '\\', 0,
             {{0, "it's", '\'', 7, 1}, {0, "x\"y", 0, 12, 1}, {1, "", 0, 12, 0}}},
        Case{"EscapedQuoteInsideQuotes", 0, 64, "\"a\\\"b\"", " ", "^", DQ, '\\', 0,
             {{0, "a\\\"b", 0, 6, 1}, {1, "", 0, 6, 0}}},
        Case{"EscapeAsLastCharacter", 0, 64, "ab\\", " ", "^", DQ, '\\', 0,
             {{0, "ab\\", 0, 3, 0}, {1, "", 0, 3, 0}}},
        Case{"EscapeAfterBlankStartsNextToken", 0, 64, "a \\b", " ", "^", DQ, '\\', 0,
             {{0, "a", 0, 2, 0}, {0, "\\b", 0, 4, 0}, {1, "", 0, 4, 0}}},
        Case{"NoEscapeCharacter", 0, 64, "a\\b", " ", "^", DQ, '\0', 0,
             {{0, "a\\b", 0, 3, 0}, {1, "", 0, 3, 0}}},
        Case{"QuoteRightAfterWordIsNotConsumed", 0, 64, "x\"y\"", " ", "^", DQ, '\\', 0,
             {{0, "x", '"', 1, 0}, {0, "y", 0, 4, 1}, {1, "", 0, 4, 0}}},
        Case{"WhiteOnlyGivesOneEmptyToken", 0, 64, "   ", " ", "^", DQ, '\\', 0,
             {{0, "", 0, 3, 0}, {1, "", 0, 3, 0}}},
        Case{"StartInTheMiddle", 0, 64, "a^bc", " ", "^", DQ, '\\', 2,
             {{0, "bc", 0, 4, 0}, {1, "", 0, 4, 0}}},
        Case{"EmptyLine", 0, 64, "", " ", "^", DQ, '\\', 0, {{1, "", 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A refusal returns 1, just like the end of the line. Only the outputs tell them apart: at the end
// break_used becomes 0, here it stays '?'.
TEST(Tokenizer, AreaWithoutRoomIsRefusedAndNothingChanges)
{
    for (int size : {0, -1, -100}) {
        char area[8];
        std::memset(area, 'X', sizeof area);
        char break_used = '?';
        int quoted = 7;
        int position = 0;
        EXPECT_EQ(LumoPl_parser(0, area, size, "abc", " ", "^", DQ, '\\', &break_used,
                                &position, &quoted),
                  1)
            << "size " << size;
        // Built with an explicit length because the filled area has no terminator.
        EXPECT_EQ(std::string(area, sizeof area), std::string(8, 'X'));
        EXPECT_EQ(break_used, '?');
        EXPECT_EQ(quoted, 7);
        EXPECT_EQ(position, 0);
    }
}

TEST(Tokenizer, PositionOutsideTheLineIsRefused)
{
    char area[8] = "keep";
    // The line has three characters, so position 3 would be its end; -1 and 4 are the nearest
    // values outside it.
    for (int start : {-1, 4, 1000}) {
        int position = start;
        EXPECT_EQ(LumoPl_parser(0, area, sizeof area, "abc", " ", "^", DQ, '\\', nullptr,
                                &position, nullptr),
                  1);
        EXPECT_EQ(position, start);
        EXPECT_STREQ(area, "keep");
    }
}

// Without a white or break set the blank is ordinary text, so "a b" comes back as one token and
// position ends at 3.
TEST(Tokenizer, OptionalOutputsMayBeNullAndSetsMayBeMissing)
{
    char area[8];
    int position = 0;
    // The area starts uninitialised, so a failed call must end the test before the area is read.
    ASSERT_EQ(LumoPl_parser(0, area, sizeof area, "a b", nullptr, nullptr, nullptr, '\0',
                            nullptr, &position, nullptr),
              0);
    EXPECT_STREQ(area, "a b");
    EXPECT_EQ(position, 3);
}

} // namespace
