// Tree expressions: a recursive-descent parser that evaluates as it parses.
// Every failure ends as an NEXPR_ERROR result; nothing here ends the process.
#include "QuillExpr.h"
#include "QuillExprScanner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Computes the value of a text expression such as 2+$a@n*3 against a tree node, in one pass and
// without building a syntax tree. QuillExpression_evaluate allocates the result and runs a Parser,
// whose grammar methods look one token ahead and hand Values upwards, with resolve reading paths
// from the tree. store then puts the last Value into the result, while parse failures reach it
// through QuillExpressionerror. The flag below is shared by all evaluations and only switches
// tracing.
std::atomic<int> QuillExpressionDebugFlag{0};

// Parentheses nested deeper than this are refused rather than recursed into.
constexpr int kMaxNesting = 256;

using quill::expr::Tok;
using quill::expr::Token;

struct Value {
    QuillExpressionResultType type = NEXPR_UNDEFINED;
    long double number = 0;
    const char *text = nullptr; // borrowed from the tree for NEXPR_STRING
};

// Goes through the public conversion so that operands and finished results turn into numbers by
// the same rules. The text is only lent to r, which is never destroyed, so the tree keeps
// ownership.
long double numericValue(const Value &v)
{
    QuillExpressionResult r{};
    r.type = v.type;
    if (v.type == NEXPR_STRING)
        r.value.string = const_cast<char *>(v.text);
    else
        r.value.number = v.number;
    return QuillExpressionResult_getNumericValue(&r);
}

class Parser {
public:
    Parser(QuillExpression *param, bool debug) : param_(param), scanner_(param->expression, debug)
    {
        // The grammar methods expect look_ to hold the next unread token already, so the first one
        // is read here.
        advance();
    }

    // input: exp, and nothing after it.
    bool parse(Value &out)
    {
        if (!expression(out, 0))
            return false;
        // Without this check "2 3" would yield 2 and silently drop the rest.
        if (look_.kind != Tok::End)
            return fail("unexpected token after expression");
        return true;
    }

private:
    void advance() { look_ = scanner_.next(); }

    bool fail(const char *message)
    {
        QuillExpressionerror(param_, message);
        return false;
    }

    // exp: term { ("+" | "-") term }
    bool expression(Value &out, int depth)
    {
        if (!term(out, depth))
            return false;
        while (look_.kind == Tok::Plus || look_.kind == Tok::Minus) {
            Tok op = look_.kind;
            advance();
            Value rhs;
            if (!term(rhs, depth))
                return false;
            // Folding into out at once makes the operators left-associative: 8-3-2 is (8-3)-2 = 3.
            // As term has already consumed any * and /, 2+3*4 gives 14.
            out = combine(out, op, rhs);
        }
        return true;
    }

    // term: primary { ("*" | "/") primary }
    bool term(Value &out, int depth)
    {
        // A single operand passes through untouched, so an expression that is just a string path
        // gives a string result; combine turns whatever it meets into a number.
        if (!primary(out, depth))
            return false;
        while (look_.kind == Tok::Times || look_.kind == Tok::Divide) {
            Tok op = look_.kind;
            advance();
            Value rhs;
            if (!primary(rhs, depth))
                return false;
            out = combine(out, op, rhs);
        }
        return true;
    }

    // primary: NUMBER | PATH | "(" exp ")"
    bool primary(Value &out, int depth)
    {
        switch (look_.kind) {
        case Tok::Number:
            out = Value{NEXPR_LONG_DOUBLE, std::strtold(look_.text.c_str(), nullptr), nullptr};
            advance();
            return true;
        case Tok::Path:
            // The path must be resolved before advance(), which overwrites look_.text.
            out = resolve(look_.text);
            advance();
            return true;
        case Tok::Open:
            // depth counts the parentheses already open: 256 levels pass, the 257th is refused.
            if (depth >= kMaxNesting)
                return fail("expression nested too deeply");
            advance();
            if (!expression(out, depth + 1))
                return false;
            if (look_.kind != Tok::Close)
                return fail("missing )");
            advance();
            return true;
        default:
            return fail("operand expected");
        }
    }

    Value resolve(const std::string &path) const
    {
        // Text is tried before number. A path that finds neither is no error: it stays
        // NEXPR_UNDEFINED and counts as 0 in arithmetic.
        if (const void *text = Quill_getPropertyByPath(param_->n, path.c_str(), STRING_TYPE))
            return Value{NEXPR_STRING, 0, static_cast<const char *>(text)};
        if (const void *num = Quill_getPropertyByPath(param_->n, path.c_str(), NUMBER_TYPE))
            return Value{NEXPR_LONG_DOUBLE, static_cast<long double>(*static_cast<const long *>(num)), nullptr};
        return Value{};
    }

    static Value combine(const Value &a, Tok op, const Value &b)
    {
        long double x = numericValue(a), y = numericValue(b), r = 0;
        switch (op) {
        case Tok::Plus: r = x + y; break;
        case Tok::Minus: r = x - y; break;
        case Tok::Times: r = x * y; break;
        default: r = x / y; break; // a zero divisor gives inf or nan, as long double does
        }
        return Value{NEXPR_LONG_DOUBLE, r, nullptr};
    }

    QuillExpression *param_;
    quill::expr::Scanner scanner_;
    Token look_;
};

void store(QuillExpressionResult *r, const Value &v)
{
    r->type = v.type;
    if (v.type == NEXPR_STRING) {
        // An own copy, so the result outlives changes to the tree.
        r->value.string = strdup(v.text);
        // Tells QuillExpressionResult_destroy that the string is the result's own to free.
        r->isduplicate = r->value.string ? 1 : 0;
        if (!r->value.string)
            r->type = NEXPR_ERROR;
    } else {
        r->value.number = v.type == NEXPR_LONG_DOUBLE ? v.number : 0;
    }
}

} // namespace

extern "C" {

QuillExpressionResult *QuillExpression_evaluate(const char *expression, QUILLHANDLE node)
{
    auto *result = static_cast<QuillExpressionResult *>(std::calloc(1, sizeof(QuillExpressionResult)));
    if (!result)
        return nullptr;
    result->type = NEXPR_EMPTY;
    result->value.number = 0;
    QuillExpression param{expression, 0, node, result};
    if (!expression) {
        QuillExpressionerror(&param, "no expression");
        return result;
    }
    // Token strings allocate, and an exception must not leave through the C interface, so it
    // becomes an error result.
    try {
        Parser parser(&param, QuillExpressionDebugFlag.load(std::memory_order_relaxed) != 0);
        Value v;
        if (parser.parse(v))
            store(result, v);
    } catch (const std::bad_alloc &) {
        QuillExpressionerror(&param, "out of memory");
    }
    return result;
}

long double QuillExpressionResult_getNumericValue(const QuillExpressionResult *result)
{
    if (!result)
        return 0;
    if (result->type == NEXPR_LONG_DOUBLE)
        return result->value.number;
    if (result->type == NEXPR_STRING && result->value.string) {
        long double v = 0;
        // Only a leading number counts: "12px" gives 12 and "px" gives 0.
        return std::sscanf(result->value.string, "%Lf", &v) == 1 ? v : 0;
    }
    return 0;
}

// Takes the address of the caller's pointer and clears it, so a second call with the same variable
// does nothing.
void QuillExpressionResult_destroy(QuillExpressionResult **result)
{
    if (!result || !*result)
        return;
    if ((*result)->type == NEXPR_STRING && (*result)->isduplicate)
        std::free((*result)->value.string);
    std::free(*result);
    *result = nullptr;
}

void QuillExpression_setDebugMode(int flag)
{
    QuillExpressionDebugFlag.store(flag ? 1 : 0, std::memory_order_relaxed);
}

void QuillExpressionerror(QuillExpression *param, const char *message)
{
    if (!param)
        return;
    param->errorflag = 1;
    if (param->result) {
        // Must come before the type change: destroy frees only strings of type NEXPR_STRING, so a
        // copy left here would leak.
        if (param->result->type == NEXPR_STRING && param->result->isduplicate)
            std::free(param->result->value.string);
        param->result->type = NEXPR_ERROR;
        param->result->value.number = 0;
        param->result->isduplicate = 0;
    }
    if (QuillExpressionDebugFlag.load(std::memory_order_relaxed))
        std::printf("DEBUG: PARSER: parse error %s\n", message ? message : "");
}

} // extern "C"
