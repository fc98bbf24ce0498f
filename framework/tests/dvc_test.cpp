// Discrete-value classification: rule sets classified from the text form,
// value types, the single tests, the status keywords and XML escaping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Dvc.h"
#include "ElementList.h"

namespace {

// The members stand in the order of the text form. They are strings, so a case can also hold an
// empty field name or words the parser does not know.
struct Rule {
    std::string field, description, condition, value, type, status, group;
};

// The one-line text form: fields split by 0x1C, records ended by 0x1D.
std::string TextForm(const std::vector<Rule> &rules)
{
    std::string text;
    for (const Rule &r : rules) {
        // Six fields each end in 0x1C and the group closes the record, so kSlowFailed becomes
        // totalTime, slow, >, 5, INTEGER, FAILED and 1 with six separators between them and a
        // final 0x1D.
        for (const std::string *f : {&r.field, &r.description, &r.condition, &r.value, &r.type, &r.status})
            text += *f + '\x1C';
        text += r.group + '\x1D';
    }
    return text + "\n";
}

// Owns the element list of one case and frees it at scope end. list_pairs_add gets the address of
// the member, so read the member after adding, not a copy taken earlier.
struct Elements {
    List list = ListCreate();
    Elements(std::initializer_list<std::pair<const char *, const char *>> pairs)
    {
        for (const auto &p : pairs)
            list_pairs_add(&list, p.first, p.second, 1);
    }
    ~Elements() { list_pairs_free(list); }
};

struct ClassifyCase {
    const char *what;
    std::vector<Rule> rules;
    std::vector<std::pair<const char *, const char *>> elements;
    int ignore_unmatched;
    int status;
    const char *reason;
};

// Used as a pair with the next rule: totalTime 7 satisfies both and gives FAILED, 3 satisfies just
// the second and gives MARGINAL, 1 satisfies neither and leaves the default.
const Rule kSlowFailed{"totalTime", "slow", ">", "5", "INTEGER", "FAILED", "1"};
const Rule kSlowishMarginal{"totalTime", "slowish", ">", "2", "INTEGER", "MARGINAL", "2"};

// Rules with the same group number are joined by "and": with code 200 the first rule fails, and
// totalTime 9 > 0 does not rescue the group. Groups are walked in order, and on equal status the
// earlier one keeps its reason.
const ClassifyCase kClassifyCases[] = {
    {"first group fails, second holds", {kSlowFailed, kSlowishMarginal}, {{"totalTime", "3"}}, 0,
     DVC_MARGINAL, "slowish"},
    {"first group holds and is FAILED", {kSlowFailed, kSlowishMarginal}, {{"totalTime", "7"}}, 0, DVC_FAILED,
     "slow"},
    {"no group holds: the default of the text form (GOOD)", {kSlowFailed, kSlowishMarginal},
     {{"totalTime", "1"}}, 0, DVC_GOOD, "Default status"},
    {"first rule of a group false: the group offers nothing",
     {{"code", "bad code", "=", "500", "INTEGER", "FAILED", "1"},
      {"totalTime", "and slow", ">", "0", "INTEGER", "FAILED", "1"}},
     {{"code", "200"}, {"totalTime", "9"}}, 0, DVC_GOOD, "Default status"},
    {"all rules of a group hold: descriptions joined",
     {{"code", "bad code", "=", "500", "INTEGER", "FAILED", "1"},
      {"totalTime", "slow", ">", "0", "INTEGER", "FAILED", "1"}},
     {{"code", "500"}, {"totalTime", "9"}}, 0, DVC_FAILED, "bad code and slow"},
    {"missing element counts as holding", {{"missing", "no data", "=", "1", "INTEGER", "MARGINAL", "1"}}, {}, 0,
     DVC_MARGINAL, "no data"},
    {"missing element skips its group when ignoring unmatched",
     {{"missing", "no data", "=", "1", "INTEGER", "MARGINAL", "1"}}, {}, 1, DVC_GOOD, "Default status"},
    {"a FAILED group ends the walk before a corrupt rule",
     {kSlowFailed, {"", "corrupt", "=", "1", "INTEGER", "GOOD", "2"}}, {{"totalTime", "9"}}, 0, DVC_FAILED,
     "slow"},
    {"a rule without field name is corrupt data", {{"", "corrupt", "=", "1", "INTEGER", "GOOD", "2"}}, {}, 0,
     DVC_UNKNOWN, "Service Level Calculation failed. Data corrupted"},
    {"a later group of equal status does not replace the first",
     {{"a", "first", "=", "1", "INTEGER", "MARGINAL", "1"}, {"b", "second", "=", "1", "INTEGER", "MARGINAL", "2"}},
     {{"a", "1"}, {"b", "1"}}, 0, DVC_MARGINAL, "first"},
    {"reason is XML-escaped", {{"totalTime", "time < 5 & \"ok\"", "<", "5", "INTEGER", "GOOD", "1"}},
     {{"totalTime", "1"}}, 0, DVC_GOOD, "time &lt; 5 &amp; &quot;ok&quot;"},
    {"string rule keeps its blanks", {{"status", "page missing", "=", "Not Found", "STRING", "FAILED", "1"}},
     {{"status", "Not Found"}}, 0, DVC_FAILED, "page missing"},
    {"real pair OUTSIDE", {{"rtt", "rtt out of band", "OUTSIDE", "1.5,2.5", "REAL_PAIR", "MARGINAL", "1"}},
     {{"rtt", "2.6"}}, 0, DVC_MARGINAL, "rtt out of band"},
    {"ignore rule alone offers nothing", {{"x", "ignored", "IGNORE", "", "STRING", "FAILED", "1"}},
     {{"x", "1"}}, 0, DVC_GOOD, "Default status"},
};

// The instantiated suite is called Cases/Classify, so the plain TEST(Classify, ...) cases below
// form a separate suite without a parameter.
class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, GivesLevelAndReason)
{
    const ClassifyCase &c = GetParam();
    // processDvcInfo takes a writable char pointer, so the text is a local string, which also
    // outlasts the holder built from it.
    std::string text = TextForm(c.rules);
    DvcHolder *holder = processDvcInfo(text.data());
    ASSERT_NE(holder, nullptr);
    Elements elements{};
    for (const auto &p : c.elements)
        list_pairs_add(&elements.list, p.first, p.second, 1);
    // This setting lives outside the holder and would carry over to later cases, so it is put back
    // to 0 before the checks.
    dvcSetIgnoreUnmatched(c.ignore_unmatched);
    DvcResult result{};
    classifyDvc(holder, elements.list, &result);
    dvcSetIgnoreUnmatched(0);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_STREQ(result.reason, c.reason) << c.what;
    freeDvcHolder(holder);
}

INSTANTIATE_TEST_SUITE_P(Cases, Classify, ::testing::ValuesIn(kClassifyCases));

// Text without a record end still gives a holder, not null; the error shows up in the
// classification, as UNKNOWN with a reason of its own.
TEST(Classify, TextFormWithoutRecordIsCorrupt)
{
    char text[] = "no separator at all\n";
    DvcHolder *holder = processDvcInfo(text);
    ASSERT_NE(holder, nullptr);
    Elements elements{{"a", "1"}};
    DvcResult result{};
    classifyDvc(holder, elements.list, &result);
    EXPECT_EQ(result.status, DVC_UNKNOWN);
    EXPECT_STREQ(result.reason, "Service Level Calculation failed. Data corrupted");
    freeDvcHolder(holder);
}

// A null holder is accepted and gives UNKNOWN, unlike a rule set in which no group holds, which
// gives the GOOD default. The reason text is the same for both.
TEST(Classify, TestWithoutRulesIsUnknownWithDefaultReason)
{
    Elements elements{{"totalTime", "1"}};
    DvcResult result{};
    classifyDvc(nullptr, elements.list, &result);
    EXPECT_EQ(result.status, DVC_UNKNOWN);
    EXPECT_STREQ(result.reason, "Default status");
}

TEST(Classify, LongReasonStaysWithinItsBuffer)
{
    // '<' escapes to four characters, so one description needs 2800 and the two joined need more
    // than 5600.
    const std::string description(700, '<'); // every character becomes an entity
    std::string text = TextForm({{"a", description, "=", "1", "INTEGER", "FAILED", "1"},
                                 {"b", description, "=", "1", "INTEGER", "FAILED", "1"}});
    DvcHolder *holder = processDvcInfo(text.data());
    Elements elements{{"a", "1"}, {"b", "1"}};
    DvcResult result{};
    classifyDvc(holder, elements.list, &result);
    EXPECT_EQ(result.status, DVC_FAILED);
    EXPECT_LE(strlen(result.reason), size_t(DVC_REASON_MAX));
    // A remainder would mean that an entity was cut in the middle, which would leave malformed XML
    // in the reason.
    EXPECT_EQ(strlen(result.reason) % 4, 0u); // whole entities only
    freeDvcHolder(holder);
}

TEST(TextForm, ParsesEveryFieldAndAtMostNineRecords)
{
    std::string text = TextForm({{"rtt", "band", "BETWEEN", "1, 3", "INTEGER_PAIR", "GOOD", "4"},
                                 {"loss", "lossy", "bogus", "2.5", "REAL", "whatever", "5"}});
    DvcHolder *holder = processDvcInfo(text.data());
    ASSERT_NE(holder, nullptr);
    // The text form has no field for a default status, so the parser supplies GOOD.
    EXPECT_EQ(holder->defaultStatus, DVC_GOOD);
    const DvcCondition *r = holder->first;
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->fieldName, "rtt");
    EXPECT_STREQ(r->description, "band");
    EXPECT_EQ(r->condition, DVC_BETWEEN);
    EXPECT_EQ(r->valueType, DVC_INTEGER_PAIR);
    EXPECT_EQ(r->integer[0], 1);
    EXPECT_EQ(r->integer[1], 3);
    EXPECT_EQ(r->status, DVC_GOOD);
    EXPECT_EQ(r->groupLabel, 4);
    r = r->next;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->condition, DVC_IGNORE); // unknown word
    EXPECT_DOUBLE_EQ(r->real[0], 2.5);
    EXPECT_EQ(r->status, DVC_UNKNOWN);   // unknown word
    EXPECT_EQ(r->next, nullptr);
    freeDvcHolder(holder);

    // Twelve records exceed the limit: the parser keeps DVC_TEXT_FORM_RECORDS of them and still
    // returns a usable holder.
    std::vector<Rule> many(12, kSlowFailed);
    text = TextForm(many);
    holder = processDvcInfo(text.data());
    int count = 0;
    for (r = holder->first; r != nullptr; r = r->next)
        ++count;
    EXPECT_EQ(count, DVC_TEXT_FORM_RECORDS);
    freeDvcHolder(holder);
}

struct TypeCase {
    const char *value;
    int condition;
    int type;
    const char *after; // the value once blanks are removed
};

// The condition takes part in the choice: two numbers make a pair with BETWEEN or OUTSIDE, but
// "1,2" with DVC_EQ is an integer. One real number makes the whole pair real, and an incomplete
// pair such as "1," falls back to a string. Strings keep their inner blanks, as "5 x" shows.
const TypeCase kTypeCases[] = {
    {"1, 2", DVC_BETWEEN, DVC_INTEGER_PAIR, "1,2"},
    {"1.5,2", DVC_BETWEEN, DVC_REAL_PAIR, "1.5,2"},
    {"1,2", DVC_EQ, DVC_INTEGER, "1,2"},
    {"1,2,3", DVC_OUTSIDE, DVC_INTEGER_PAIR, "1,2,3"},
    {"abc", DVC_GT, DVC_STRING, "abc"},
    {"1.2.3", DVC_EQ, DVC_STRING, "1.2.3"},
    {"1,", DVC_BETWEEN, DVC_STRING, "1,"},
    {" -3 ", DVC_LT, DVC_INTEGER, "-3"},
    {"2.5", DVC_GT, DVC_REAL, "2.5"},
    {"5", DVC_IGNORE, DVC_INTEGER, "5"},
    {"5 x", DVC_CONTAINS, DVC_STRING, "5 x"},
};

TEST(ValueType, TableOfValues)
{
    for (const TypeCase &c : kTypeCases) {
        // A fresh copy for each row, because dvcValueType removes blanks in place. The std::string
        // does not learn of its new length, so the check below compares through c_str up to the
        // NUL.
        std::string value = c.value;
        EXPECT_EQ(dvcValueType(value.data(), value.size(), c.condition), c.type) << c.value;
        EXPECT_STREQ(value.c_str(), c.after) << c.value;
    }
}

TEST(ValueType, RuleKeepsItsTextAndParsesNumbersWithoutBlanks)
{
    DvcHolder *holder = dvcHolderCreate(DVC_UNKNOWN);
    DvcCondition *rule = dvcHolderAddRule(holder);
    // Set before the value, because dvcSetRuleValue chooses the type from both: without BETWEEN
    // the two numbers would not form a pair.
    rule->condition = DVC_BETWEEN;
    ASSERT_EQ(dvcSetRuleValue(rule, "10 , 2 000"), 0);
    // The rule keeps the text as written; blanks are dropped just for the numbers, so "2 000" is
    // parsed as 2000.
    EXPECT_STREQ(rule->value, "10 , 2 000");
    EXPECT_EQ(rule->valueType, DVC_INTEGER_PAIR);
    EXPECT_EQ(rule->integer[0], 10);
    EXPECT_EQ(rule->integer[1], 2000);
    freeDvcHolder(holder);
}

// The holds member follows the return value of evaluateDvcCondition, where 0 means that the
// condition holds, the reverse of a C truth value.
struct EvalCase {
    int type;
    int condition;
    const char *rule_value;
    const char *element;
    int holds; // 0 holds, 1 not
};

// BETWEEN includes its bounds: 3 holds for "1,3" and 4 does not. A condition that does not fit the
// type, such as DVC_GT on strings or DVC_EQ on a pair, counts as not holding, and so does the
// unknown type 7.
const EvalCase kEvalCases[] = {
    {DVC_STRING, DVC_EQ, "ok", "ok", 0},           {DVC_STRING, DVC_EQ, "ok", "OK", 1},
    {DVC_STRING, DVC_NEQ, "ok", "OK", 0},          {DVC_STRING, DVC_CONTAINS, "rr", "error", 0},
    {DVC_STRING, DVC_NCONTAINS, "rr", "error", 1}, {DVC_STRING, DVC_GT, "a", "b", 1},
    {DVC_INTEGER, DVC_EQ, "5", "5", 0},            {DVC_INTEGER, DVC_NEQ, "5", "5", 1},
    {DVC_INTEGER, DVC_GT, "5", "6", 0},            {DVC_INTEGER, DVC_LT, "5", "6", 1},
    {DVC_INTEGER, DVC_LT_EQ, "5", "5", 0},         {DVC_INTEGER, DVC_GT_EQ, "5", "4", 1},
    {DVC_INTEGER, DVC_BETWEEN, "5", "5", 1},       {DVC_REAL, DVC_GT, "2.5", "2.51", 0},
    {DVC_REAL, DVC_LT_EQ, "2.5", "2.5", 0},        {DVC_REAL, DVC_CONTAINS, "2.5", "2.5", 1},
    {DVC_INTEGER_PAIR, DVC_BETWEEN, "1,3", "3", 0}, {DVC_INTEGER_PAIR, DVC_BETWEEN, "1,3", "4", 1},
    {DVC_INTEGER_PAIR, DVC_OUTSIDE, "1,3", "0", 0}, {DVC_INTEGER_PAIR, DVC_EQ, "1,3", "2", 1},
    {DVC_REAL_PAIR, DVC_BETWEEN, "1.5,2.5", "2.5", 0}, {DVC_REAL_PAIR, DVC_OUTSIDE, "1.5,2.5", "2", 1},
    {7, DVC_EQ, "1", "1", 1},
};

TEST(Evaluate, TableOfConditions)
{
    for (const EvalCase &c : kEvalCases) {
        DvcHolder *holder = dvcHolderCreate(DVC_UNKNOWN);
        DvcCondition *rule = dvcHolderAddRule(holder);
        rule->condition = c.condition;
        dvcSetRuleValue(rule, c.rule_value); // numbers parsed as for a profile rule
        // Overrides the type dvcSetRuleValue derived, so that rows can combine types and
        // conditions it would not produce: "1,3" with DVC_EQ would become an integer, not a pair.
        rule->valueType = c.type;
        EXPECT_EQ(evaluateDvcCondition(c.element, rule), c.holds)
            << "type " << c.type << " cond " << c.condition << " " << c.rule_value << " vs " << c.element;
        freeDvcHolder(holder);
    }
}

TEST(StatusKeyword, PrefixOfTheKeywordSelectsIt)
{
    // The second argument is the fallback for a word that does not match. In these first four rows
    // it differs from the expected status, so a pass proves a real match.
    EXPECT_EQ(dvcStatusFromPrefix("MARG", DVC_UNKNOWN), DVC_MARGINAL);
    EXPECT_EQ(dvcStatusFromPrefix("F", DVC_GOOD), DVC_FAILED);
    EXPECT_EQ(dvcStatusFromPrefix("GOOD", DVC_FAILED), DVC_GOOD);
    EXPECT_EQ(dvcStatusFromPrefix("U", DVC_FAILED), DVC_UNKNOWN);
    // Longer than the keyword, so it is not a prefix of it and the fallback comes back. The empty
    // string below gives the fallback too, although it is formally a prefix of each keyword.
    EXPECT_EQ(dvcStatusFromPrefix("GOODNESS", DVC_MARGINAL), DVC_MARGINAL);
    EXPECT_EQ(dvcStatusFromPrefix("", DVC_MARGINAL), DVC_MARGINAL);
    EXPECT_EQ(dvcStatusFromPrefix("failed", DVC_GOOD), DVC_GOOD); // case matters
    EXPECT_EQ(dvcConditionFromKeyword("GT_EQ"), DVC_GT_EQ);
    // Condition keywords are case-sensitive as well, but there is no fallback argument: an unknown
    // word gives DVC_IGNORE.
    EXPECT_EQ(dvcConditionFromKeyword("gt"), DVC_IGNORE);
    EXPECT_STREQ(dvcStatusName(DVC_MARGINAL), "marginal");
    EXPECT_STREQ(dvcStatusName(42), "unknown");
}

TEST(XmlEscape, StopsAtTheFirstPieceThatDoesNotFit)
{
    // The size includes the terminating NUL: "abc" in 3 bytes leaves room for two letters, and in
    // 1 byte for none.
    struct {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"a<b", 6, "a"},          {"a<b", 7, "a&lt;b"}, {"'\"&>", 64, "&apos;&quot;&amp;&gt;"},
        {"abc", 3, "ab"},         {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // Filled with X so that a missing terminator shows up in the comparison instead of being
        // hidden by a zero byte.
        memset(out, 'X', sizeof out);
        xmlEscape(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in << " in " << c.size;
    }
}

} // namespace
