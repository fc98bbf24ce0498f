// Tree expressions: the results of the expression table, and errors that must
// come back as NEXPR_ERROR instead of ending the process.
#include "Quill.h"
#include "QuillExpr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Lets a test that leaves early through an ASSERT still destroy its tree.
struct TreeDeleter {
    void operator()(Quill *q) const { Quill_destroy(q); }
};
using Tree = std::unique_ptr<Quill, TreeDeleter>;

class QuillExpr : public ::testing::Test {
protected:
    // Each test gets a fresh tree with two text properties and one number on the child, and one
    // text property on the root, so paths to either node and both value types can be tried.
    void SetUp() override
    {
        root.reset(Quill_create("event"));
        QUILLHANDLE data = Quill_create("data");
        Quill_setProperty(data, "ratio", "2.5", STRING_TYPE);
        Quill_setProperty(data, "word", "abc", STRING_TYPE);
        // NUMBER_TYPE takes the address of a long, where STRING_TYPE takes the text itself.
        long ten = 10;
        Quill_setProperty(data, "count", &ten, NUMBER_TYPE);
        Quill_addQuill(root.get(), data);
        Quill_setProperty(root.get(), "top", "4", STRING_TYPE);
    }

    struct Outcome {
        QuillExpressionResultType type;
        long double number;
        std::string text;
    };

    // Copies type, number and text out before the result is destroyed, so the tests never hold a
    // pointer into it. A null result is reported as NEXPR_MAX, which no case here expects.
    Outcome eval(const char *expression)
    {
        QuillExpressionResult *r = QuillExpression_evaluate(expression, root.get());
        EXPECT_NE(r, nullptr);
        if (!r)
            return {NEXPR_MAX, 0, ""};
        Outcome o{r->type, QuillExpressionResult_getNumericValue(r), ""};
        if (r->type == NEXPR_STRING) {
            // Text must be flagged as a duplicate, meaning the result does not lean on the tree's
            // own string.
            EXPECT_EQ(r->isduplicate, 1);
            o.text = r->value.string;
        }
        QuillExpressionResult_destroy(&r);
        EXPECT_EQ(r, nullptr);
        return o;
    }

    Tree root;
};

TEST_F(QuillExpr, Table)
{
    struct Case {
        const char *expression;
        QuillExpressionResultType type;
        long double number;
        const char *text;
    };
    // Operators of equal rank group from the left: 8-2-1 is 6-1 = 5, not 8-1 = 7, and 16/4/2 is 2,
    // not 8. A text property alone stays a string, but in arithmetic it becomes a number, so
    // ratio*2 is 5. A missing property alone is undefined yet counts as 0 in a sum.
    const Case cases[] = {
        {"1+2*3", NEXPR_LONG_DOUBLE, 7, nullptr},
        {"(1+2)*3", NEXPR_LONG_DOUBLE, 9, nullptr},
        {"8-2-1", NEXPR_LONG_DOUBLE, 5, nullptr},
        {"16/4/2", NEXPR_LONG_DOUBLE, 2, nullptr},
        {" 1.5 *\t2\n", NEXPR_LONG_DOUBLE, 3, nullptr},
        {"42", NEXPR_LONG_DOUBLE, 42, nullptr},
        {"((7))", NEXPR_LONG_DOUBLE, 7, nullptr},
        {"$data@ratio*2", NEXPR_LONG_DOUBLE, 5, nullptr},
        {"$data@ratio", NEXPR_STRING, 2.5L, "2.5"},
        {"($data@ratio)", NEXPR_STRING, 2.5L, "2.5"},
        {"$data@missing+1", NEXPR_LONG_DOUBLE, 1, nullptr},
        {"$data@missing", NEXPR_UNDEFINED, 0, nullptr},
        {"$data@count/4", NEXPR_LONG_DOUBLE, 2.5L, nullptr},
        {"$data@count", NEXPR_LONG_DOUBLE, 10, nullptr},
        {"$top+$@top", NEXPR_LONG_DOUBLE, 8, nullptr},
        {"$data@word+1", NEXPR_LONG_DOUBLE, 1, nullptr}, // text that is no number counts 0
        {"$data@count-1", NEXPR_LONG_DOUBLE, 9, nullptr}, // "-" ends a path
        {"$top/2", NEXPR_LONG_DOUBLE, 2, nullptr},        // so does "/" without "@"
        {"1 # + 2", NEXPR_LONG_DOUBLE, 3, nullptr},       // stray characters are ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        Outcome o = eval(c.expression);
        EXPECT_EQ(o.type, c.type);
        // Exact comparison works because all the expected values, such as 2.5, are exact in
        // binary.
        EXPECT_EQ(o.number, c.number);
        if (c.text) {
            EXPECT_EQ(o.text, c.text);
        }
    }
}

TEST_F(QuillExpr, SyntaxErrorsGiveTheErrorResult)
{
    // The parentheses balance, so only their depth can make this an error. It must come back as a
    // result rather than exhaust the stack.
    std::string deep(100000, '(');
    deep += "1";
    deep += std::string(100000, ')');
    // There is no unary minus, so "-1" fails like "*2" for want of a left operand; "1 2" and "$a
    // $b" lack an operator.
    for (const char *e : {"1+", "", "   ", "*2", "(1+2", "1+2)", "1 2", "-1", "()", "$a $b",
                          deep.c_str()}) {
        // Cut to 20 characters so the deep case does not print 200001 of them.
        SCOPED_TRACE(std::string(e).substr(0, 20));
        Outcome o = eval(e);
        EXPECT_EQ(o.type, NEXPR_ERROR);
        EXPECT_EQ(o.number, 0);
    }
    QuillExpressionResult *r = QuillExpression_evaluate(nullptr, root.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, NEXPR_ERROR);
    QuillExpressionResult_destroy(&r);
}

TEST_F(QuillExpr, ResultOutlivesTheTree)
{
    QuillExpressionResult *r = QuillExpression_evaluate("$data@word", root.get());
    // The tree goes before the text is read, so a pointer into it would dangle here.
    root.reset();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->type, NEXPR_STRING);
    EXPECT_STREQ(r->value.string, "abc");
    QuillExpressionResult_destroy(&r);
}

TEST_F(QuillExpr, DivisionByZeroGivesInfinity)
{
    Outcome o = eval("1/0");
    EXPECT_EQ(o.type, NEXPR_LONG_DOUBLE);
    // Floating-point division gives infinity, which exceeds any finite bound, instead of a trap.
    EXPECT_TRUE(o.number > 1e300L);
}

TEST(QuillExprDebug, TracesGoToStandardOutput)
{
    QuillExpression_setDebugMode(1);
    testing::internal::CaptureStdout();
    // No tree is needed here, since the expression names no path.
    QuillExpressionResult *r = QuillExpression_evaluate("1+", nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // Switched off before the assertions, so a failing ASSERT cannot leave tracing on for later
    // tests.
    QuillExpression_setDebugMode(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, NEXPR_ERROR);
    QuillExpressionResult_destroy(&r);
    EXPECT_NE(out.find("DEBUG: SCANNER: found a Number: 1\n"), std::string::npos);
    EXPECT_NE(out.find("DEBUG: SCANNER: found operator +\n"), std::string::npos);
    EXPECT_NE(out.find("DEBUG: PARSER: parse error"), std::string::npos);

    testing::internal::CaptureStdout();
    r = QuillExpression_evaluate("1 # 2", nullptr);
    // With tracing off even a stray character and a missing operator must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    QuillExpressionResult_destroy(&r);
}

} // namespace
