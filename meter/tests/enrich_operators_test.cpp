// Enrichment operators: comparisons, address functions, arithmetic with the
// random generator, strings, assignment and the dump file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "CapturedLog.h"
#include "enrich_operators.h"
#include "LumoZepMsg.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// The result follows strcmp, with 0 for a condition that holds. eq compares numbers, so 1.0 equals
// 1, while cmp compares text. gt is numeric too: 2 is not above 10, though as text it would sort
// after it. An empty string is contained in any text.
TEST(ConditionalEnrich, OperatorsAndNegation)
{
    struct {
        const char *op, *a, *b;
        int expected; // 0 holds
    } cases[] = {
        {"eq", "1.0", "1", 0},        {"cmp", "1.0", "1", 1},      {"CMP", "abc", "abc", 0},
        {"gt", "abc", "xyz", 1},      {"!gt", "abc", "xyz", 0},    {"gt", "2", "10", 1},
        {"gteq", "5", "5", 0},        {"lt", "-1", "0", 0},        {"lteq", "3", "2", 1},
        {"contains", "abcdef", "cd", 0}, {"contains", "abc", "", 0}, {"contains", "abc", "x", 1},
        {"!eq", "5", "5.0", 1},       {"!eq", "5", "6", 0},
    };
    for (auto &c : cases) {
        // A fresh root for each case, since initialising stores the operator and its negation
        // there.
        cond_enrich_root root{};
        ASSERT_EQ(initialise_conditional_enrich(&root, c.op), 0) << c.op;
        EXPECT_EQ(conditional_enrich(&root, c.a, c.b), c.expected) << c.a << " " << c.op << " " << c.b;
    }
    LogCapture log(LumoZepMSG_ERROR);
    cond_enrich_root bad{};
    EXPECT_EQ(initialise_conditional_enrich(&bad, "like"), 1);
    EXPECT_TRUE(log.Has("CONDITIONAL ENRICH - initialise - bad operator like"));
    // Evaluating with a refused operator reports that the condition does not hold, even for equal
    // values.
    EXPECT_EQ(conditional_enrich(&bad, "a", "a"), 1);
    cond_enrich_root bad_negated{};
    EXPECT_EQ(initialise_conditional_enrich(&bad_negated, "!like"), 1);
    // Negation is applied to that result as well, so a refused "!like" holds for every pair.
    // Callers must check what initialise returns.
    EXPECT_EQ(conditional_enrich(&bad_negated, "a", "b"), 0);

    char buf[16];
    // The symbols tell the two equalities apart: numeric eq is shown as "=", text cmp as "eq", and
    // negation adds "!" in front.
    std::map<std::string, std::string> symbols = {{"eq", "="}, {"!cmp", "!eq"}, {"gteq", ">="}, {"contains", "contains"}};
    for (auto &[op, symbol] : symbols) {
        cond_enrich_root root{};
        initialise_conditional_enrich(&root, op.c_str());
        EXPECT_STREQ(dump_conditional_enrich(&root, buf), symbol.c_str());
    }
}

// DOMAINIP keeps as many octets as the address class has for its network: one for 10 and 127, two
// for 172, three for 192, and the whole address for 230. IPNUMBER gives 16777216 + 2 * 65536 + 3 *
// 256 + 4 = 16909060 for 1.2.3.4. IPSTRING turns 4294967296, one past the largest address, into
// 0.0.0.0.
TEST(FunctionEnrich, AddressAndNameFunctions)
{
    struct {
        const char *function, *param, *expected;
    } cases[] = {
        {"DOMAINIP", "10.1.2.3", "10.*.*.*"},     {"DOMAINIP", "172.16.5.4", "172.16.*.*"},
        {"domainip", "192.168.1.7", "192.168.1.*"}, {"DOMAINIP", "127.0.0.1", "127.*.*.*"},
        {"DOMAINIP", "230.1.2.3", "230.1.2.3"},   {"DOMAINIP", "alpha.beta", "NULL"},
        {"DOMAINHOST", "alpha.beta.gamma", "beta.gamma"}, {"DOMAINHOST", "alpha", "unknown"},
        {"DOMAINHOST", "10.1.2.3", "NULL"},       {"IP", "host.example", "NULL"},
        {"IP", "10.1.2.3", "10.1.2.3"},           {"IP", "1.2.3", "NULL"}, // 5 characters: a host name
        {"HOST", "1.2.3", "1.2.3"},               {"HOST", "10.1.2.3", "NULL"},
        {"IPNUMBER", "1.2.3.4", "16909060"},      {"IPSTRING", "16909060", "1.2.3.4"},
        {"IPSTRING", "3232235777", "192.168.1.1"}, {"IPSTRING", "4294967295", "255.255.255.255"},
        {"IPSTRING", "4294967296", "0.0.0.0"},    {"SUBNET24", "10.20.30.40", "10.20.30.*"},
        {"SUBNET24", "name", "NULL"},
    };
    for (auto &c : cases) {
        function_enrich_root root{};
        ASSERT_EQ(initialise_function_enrich(nullptr, &root, c.function), 0) << c.function;
        char result[ENRICH_RESULT_SIZE];
        // A separate copy to compare with afterwards: a function that splits the address in place
        // would leave it changed.
        std::string param = c.param;
        EXPECT_STREQ(function_enrich(&root, param.c_str(), result), c.expected) << c.function << "(" << c.param << ")";
        EXPECT_EQ(param, c.param); // the parameter keeps its dots
    }
    function_enrich_root unknown{};
    // An unknown function is refused at initialise, yet evaluating it still fills the result, with
    // the text "NULL".
    EXPECT_EQ(initialise_function_enrich(nullptr, &unknown, "RESOLVE"), 1);
    char result[ENRICH_RESULT_SIZE];
    EXPECT_STREQ(function_enrich(&unknown, "x", result), "NULL");
}

// Division by zero gives 0 instead of infinity. percentage gives b as a share of a, so 8 and 2
// make 25, and a zero base with b at 7 counts as 100.
TEST(MathEnrich, OperatorsAndTheirEdges)
{
    struct {
        const char *op;
        double a, b, expected;
    } cases[] = {
        {"add", 1.5, 2, 3.5},        {"subtract", 1, 3, -2},   {"multiply", 3, 4, 12},
        {"divide", 9, 3, 3},         {"divide", 9, 0, 0},      {"divide", 0, 5, 0},
        {"minimum", 2, 1, 1},        {"maximum", 2, 1, 2},     {"average", 3, 4, 3.5},
        {"percentage", 0, 7, 100},   {"percentage", 8, 0, 0},  {"percentage", 8, 2, 25},
    };
    for (auto &c : cases) {
        math_enrich_root root{};
        ASSERT_EQ(initialise_math_enrich(&root, c.op), 0) << c.op;
        EXPECT_DOUBLE_EQ(math_enrich(&root, c.a, c.b), c.expected) << c.op;
    }
    math_enrich_root bad{};
    EXPECT_EQ(initialise_math_enrich(&bad, "power"), 1);
    // A refused operator evaluates to 0, which looks like a real result, so only the return value
    // of initialise tells them apart.
    EXPECT_EQ(math_enrich(&bad, 2, 3), 0);
}

// Started from 1, this generator has a known 10000th value, so one comparison covers the
// multiplier, the modulus and the handling of overflow.
TEST(MathEnrich, ParkMillerPublishedCheck)
{
    math_enrich_seed(1);
    int32_t value = 0;
    for (int i = 0; i < 10000; ++i)
        value = math_enrich_next_random();
    EXPECT_EQ(value, 1043618065);
    // A multiplicative generator seeded with 0 would return 0 for ever. The first draw of 16807
    // shows that seed 0 acts as seed 1.
    math_enrich_seed(0);
    EXPECT_EQ(math_enrich_next_random(), 16807);
}

TEST(MathEnrich, RandomStaysInRangeAndIsUniform)
{
    math_enrich_root root{};
    ASSERT_EQ(initialise_math_enrich(&root, "random"), 0);
    // The fixed seed makes every run draw the same numbers, so the tolerance below cannot fail by
    // chance.
    math_enrich_seed(12345);
    // Seven slots let a face index its own count. Slot 0 stays unused.
    int counts[7] = {};
    const int draws = 60000;
    for (int i = 0; i < draws; ++i) {
        double v = math_enrich(&root, 1, 6);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 6);
        ASSERT_EQ(v, double(int(v)));
        ++counts[int(v)];
    }
    for (int face = 1; face <= 6; ++face) // 10000 expected; 5 sigma is about 460
        EXPECT_NEAR(counts[face], draws / 6, 500) << face;

    // Edges: one value, swapped bounds, widths beyond one draw.
    struct {
        // low and high are the bounds a result may reach. 6 and 1 are put in order, 2.9 and 3.9
        // lose their fractions and give 2 to 3, and 1e300 is limited to the 32-bit range. The full
        // range has 2^32 values, more than one 31-bit draw can cover.
        double a, b, low, high;
    } edges[] = {
        {5, 5, 5, 5}, {6, 1, 1, 6}, {-2147483648.0, 2147483647.0, -2147483648.0, 2147483647.0},
        {0, 2147483647.0, 0, 2147483647.0}, {1e300, -1e300, -2147483648.0, 2147483647.0}, {2.9, 3.9, 2, 3},
    };
    for (auto &e : edges)
        for (int i = 0; i < 200; ++i) {
            double v = math_enrich(&root, e.a, e.b);
            ASSERT_GE(v, e.low) << e.a << " " << e.b;
            ASSERT_LE(v, e.high) << e.a << " " << e.b;
        }
}

// remainder returns what follows b when a starts with it. "xabc" has "abc" only further in, so the
// result is empty, while an empty b leaves a whole.
TEST(StringAndAssignEnrich, Operations)
{
    struct {
        const char *op, *a, *b, *expected;
    } cases[] = {
        {"cat", "abc", "def", "abcdef"},     {"remainder", "abcdef", "abc", "def"},
        {"REMAINDER", "xabc", "abc", ""},    {"remainder", "abc", "", "abc"},
    };
    char result[ENRICH_RESULT_SIZE];
    for (auto &c : cases) {
        string_enrich_root root{};
        ASSERT_EQ(initialise_string_enrich(&root, c.op), 0);
        EXPECT_STREQ(string_enrich(&root, c.a, c.b, result), c.expected) << c.op;
    }
    // 600 characters already overrun the result buffer, so the text is cut at 511 and the appended
    // "y" is lost.
    std::string long_text(600, 'x');
    string_enrich_root cat{};
    initialise_string_enrich(&cat, "cat");
    EXPECT_EQ(std::string(string_enrich(&cat, long_text.c_str(), "y", result)).size(), 511u);
    string_enrich_root bad{};
    EXPECT_EQ(initialise_string_enrich(&bad, "upper"), 1);
    // A refused string operator yields an empty string, unlike the "NULL" of function_enrich.
    EXPECT_STREQ(string_enrich(&bad, "a", "b", result), "");

    // Takes no operator word, so there is none to refuse. The value is copied to the result as it
    // stands.
    assign_enrich_root assign{};
    EXPECT_EQ(initialise_assign_enrich(&assign), 0);
    EXPECT_STREQ(assign_enrich(&assign, "value", result), "value");
}

TEST(DumpEnrich, AppendsOneLinePerCallWithoutForgedLines)
{
    testsupport::TempDir temp("dump_test");
    const std::string dir = temp.path();
    dump_enrich_root root{};
    ASSERT_EQ(initialise_dump_enrich(&root, (dir + "/dump.txt").c_str()), 0);
    do_dump_enrich(root.filename, "first");
    // Line breaks inside the text are removed and one is added at the end, so a value cannot pose
    // as a second entry.
    do_dump_enrich(root.filename, "evil\nFORGED LINE\r\n");
    // Reads the file with no closing call first, so each dump has to have written its line out by
    // the time it returns.
    std::ifstream in(dir + "/dump.txt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nevilFORGED LINE\n");
    struct stat st {};
    ASSERT_EQ(stat(root.filename, &st), 0);
    // The mask drops the file type bits. 0640 lets the owner write and the group read, and gives
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A symbolic link is not followed; a refused name gets no file.
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
    {
        LogCapture log(LumoZepMSG_ERROR);
        do_dump_enrich((dir + "/link").c_str(), "x");
        EXPECT_TRUE(log.Has("ENRICHMENT - dump_enrich - failed to open file")) << log.Text();
    }
    EXPECT_NE(access((dir + "/target").c_str(), F_OK), 0);
    dump_enrich_root refused{};
    EXPECT_EQ(initialise_dump_enrich(&refused, "../dump.txt"), 1);
    // The refused name is not stored, so no later dump can pick it up from the root.
    EXPECT_STREQ(refused.filename, "");
}

} // namespace
