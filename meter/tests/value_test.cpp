// Value holders and the value readers of record files, including the one
// number rule ("0x10", "inf", "NAN").
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "record_file.h"
#include "value_holder.h"

namespace {

// Checks how a text or a float becomes a value_holder, how a holder is evaluated against a
// container of name/value pairs, and how the readers of bracketed or quoted record values convert
// their text. Creation cases sit in a table whose rows give the input, return code, type, stored
// string and number, and one loop runs them. The evaluation tests share a fixture that initialises
// a container per test, so pairs added in one cannot reach another. The reader tests call free
// functions directly, and several also check the outputs a failing call leaves behind.
struct CreateCase {
    const char *text;
    int rc, type;
    const char *string;
    double numeric;
};

TEST(ValueHolder, Create)
{
    // A single leading sign is stripped and selects token or constant, while a doubled sign gives
    // a literal with one sign removed. Text that is null, empty or only a sign returns 1, yet the
    // holder must still read as an empty literal with number 0. Only the leading numeric part
    // counts: " -1.5e2kb" gives -150, and "1e" gives 1 because no exponent digits follow.
    const CreateCase cases[] = {
        {"host1", 0, VALUE_HOLDER_LITERAL, "host1", 0},
        {"$from", 0, VALUE_HOLDER_TOKEN, "from", 0},
        {"@MeterName", 0, VALUE_HOLDER_CONSTANT, "MeterName", 0},
        {"$$5", 0, VALUE_HOLDER_LITERAL, "$5", 5}, // the written sign leads the amount
        {"@@2.5", 0, VALUE_HOLDER_LITERAL, "@2.5", 2.5},
        {"$$nan", 0, VALUE_HOLDER_LITERAL, "$nan", 0}, // "$nan" is not "NAN"
        {"@@x", 0, VALUE_HOLDER_LITERAL, "@x", 0},
        {"$", 1, VALUE_HOLDER_LITERAL, "", 0},
        {"@", 1, VALUE_HOLDER_LITERAL, "", 0},
        {"", 1, VALUE_HOLDER_LITERAL, "", 0},
        {nullptr, 1, VALUE_HOLDER_LITERAL, "", 0},
        {"42", 0, VALUE_HOLDER_LITERAL, "42", 42},
        {" -1.5e2kb", 0, VALUE_HOLDER_LITERAL, " -1.5e2kb", -150},
        {".5", 0, VALUE_HOLDER_LITERAL, ".5", 0.5},
        {"7.", 0, VALUE_HOLDER_LITERAL, "7.", 7},
        {"1e", 0, VALUE_HOLDER_LITERAL, "1e", 1},
        {"0x10", 0, VALUE_HOLDER_LITERAL, "0x10", 0}, // no hexadecimal
        {"inf", 0, VALUE_HOLDER_LITERAL, "inf", 0},   // no infinity
        {"infinity", 0, VALUE_HOLDER_LITERAL, "infinity", 0},
        {"nan", 0, VALUE_HOLDER_LITERAL, "nan", FLT_MAX}, // "NAN" in any case
        {"NaN", 0, VALUE_HOLDER_LITERAL, "NaN", FLT_MAX},
        {"NAN", 0, VALUE_HOLDER_LITERAL, "NAN", FLT_MAX},
        {"nanx", 0, VALUE_HOLDER_LITERAL, "nanx", 0},
        {"1e999", 0, VALUE_HOLDER_LITERAL, "1e999", 0}, // outside a double: no number
    };
    for (const CreateCase &c : cases) {
        value_holder h;
        // Non-zero filler makes a field that creation leaves unset show up as a mismatch, on the
        // failing rows too, instead of passing by a lucky zero.
        std::memset(&h, 'x', sizeof h);
        EXPECT_EQ(c.rc, value_holder_create_from_string(c.text, &h)) << (c.text ? c.text : "(null)");
        EXPECT_EQ(c.type, h.type) << (c.text ? c.text : "(null)");
        EXPECT_STREQ(c.string, h.string);
        EXPECT_EQ(c.numeric, h.numeric) << (c.text ? c.text : "(null)");
    }
    value_holder h;
    std::string long_text(600, 'a');
    value_holder_create_from_string(long_text.c_str(), &h);
    // The 600 characters are cut to 511, and strlen also depends on the terminator being written
    // after the cut.
    EXPECT_EQ(511u, std::strlen(h.string));
    value_holder_create_from_float(2.5, &h);
    EXPECT_STREQ("2.500000", h.string);
    EXPECT_EQ(2.5, h.numeric);
}

class Evaluate : public ::testing::Test {
protected:
    // A fatal ASSERT here makes gtest skip the test body, so no test works on a container that
    // failed to initialise.
    void SetUp() override { ASSERT_EQ(0, initialise_name_value_pair_container(&tokens)); }
    void TearDown() override { finalise_name_value_pair_container(&tokens); }
    name_value_pair_container tokens{};
};

TEST_F(Evaluate, TokenReferences)
{
    value_holder from;
    value_holder_create_from_string("$from", &from);
    // With no pair named "from", the quick form gives null, the not_null form the text "NULL", and
    // the forms with a status return 1. The outputs start as "x" and 9 to prove that a failing
    // call overwrites them.
    EXPECT_EQ(nullptr, value_holder_evaluate_string_quick(&tokens, &from));
    EXPECT_STREQ("NULL", value_holder_evaluate_string_quick_not_null(&tokens, &from));
    const char *out = "x";
    EXPECT_EQ(1, value_holder_evaluate_string(&tokens, &from, &out));
    EXPECT_EQ(nullptr, out);
    double d = 9;
    EXPECT_EQ(1, value_holder_evaluate_float(&tokens, &from, &d));
    EXPECT_EQ(0.0, d);
    EXPECT_EQ(0.0, value_holder_evaluate_quick_float(&tokens, &from));

    // The same holder now resolves, because the token is looked up at evaluation and not when the
    // holder is created.
    add_name_value(&tokens, "from", "host1");
    EXPECT_STREQ("host1", value_holder_evaluate_string_quick_not_null(&tokens, &from));
    EXPECT_EQ(0, value_holder_evaluate_string(&tokens, &from, &out));
    EXPECT_STREQ("host1", out);

    struct NumberCase {
        const char *token_value;
        double number;
    } numbers[] = {{"12.5ms", 12.5}, {"0x10", 0}, {"inf", 0}, {"nAn", FLT_MAX}, {"", 0}, {"-3", -3}};
    value_holder n;
    value_holder_create_from_string("$n", &n);
    for (auto &c : numbers) {
        // Leaves the current row's pair as the only "n", so the result does not depend on how
        // duplicate names are treated.
        flush_name_value_pair(&tokens);
        add_name_value(&tokens, "n", c.token_value);
        // A token that is found returns 0 even if its text is no number, as with "inf" or the
        // empty text; status 1 above meant a missing token.
        EXPECT_EQ(0, value_holder_evaluate_float(&tokens, &n, &d)) << c.token_value;
        EXPECT_EQ(c.number, d) << c.token_value;
    }
}

TEST_F(Evaluate, LiteralsAndConstants)
{
    value_holder lit, constant;
    value_holder_create_from_string("$$5", &lit);
    value_holder_create_from_string("@MeterName", &constant);
    // This pair shares the constant's name, so a mistaken lookup would yield "not used" instead of
    // "MeterName".
    add_name_value(&tokens, "MeterName", "not used");
    EXPECT_STREQ("$5", value_holder_evaluate_string_quick(&tokens, &lit));
    EXPECT_STREQ("MeterName", value_holder_evaluate_string_quick(&tokens, &constant)); // never resolved here
    double d;
    EXPECT_EQ(0, value_holder_evaluate_float(&tokens, &constant, &d));
    EXPECT_EQ(0.0, d);
    const char *s;
    // Without a container the return value is the holder's type, not a 0 or 1 status.
    EXPECT_EQ(VALUE_HOLDER_CONSTANT, value_holder_evaluate_string_no_context(&constant, &s));
    EXPECT_STREQ("MeterName", s);
    EXPECT_EQ(VALUE_HOLDER_LITERAL, value_holder_evaluate_float_no_context(&lit, &d));
    EXPECT_EQ(VALUE_HOLDER_CONSTANT, value_holder_get_type(&constant));

    char buf[16];
    value_holder x;
    value_holder_create_from_string("$x", &x);
    EXPECT_STREQ("$x", value_holder_pretty_print(&x, buf, sizeof buf));
    EXPECT_STREQ("@MeterName", value_holder_pretty_print(&constant, buf, sizeof buf));
    EXPECT_STREQ("$5", value_holder_pretty_print(&lit, buf, sizeof buf));
    x.type = 7;
    EXPECT_STREQ("ERROR", value_holder_pretty_print(&x, buf, sizeof buf));
    // Four bytes leave room for three characters and the terminator, so "@MeterName" is cut to
    // "@Me".
    char small[4];
    EXPECT_STREQ("@Me", value_holder_pretty_print(&constant, small, sizeof small));
}

TEST(ValueReaders, Numbers)
{
    int n = -1;
    EXPECT_EQ(0, get_numerical_value(&n, "( 42 )"));
    EXPECT_EQ(42, n);
    // The integer reader accepts a prefixed number but yields 0; the float reader below applies
    // the prefix. A value too large for an int returns 1 and also leaves 0.
    EXPECT_EQ(0, get_numerical_value(&n, "(k10)"));
    EXPECT_EQ(0, n);
    EXPECT_EQ(1, get_numerical_value(&n, "(99999999999)"));
    EXPECT_EQ(0, n);
    EXPECT_EQ(1, get_numerical_value(&n, nullptr));

    double d;
    // The k prefix multiplies by 1024, so "(k2)" is 2 * 1024 = 2048. Each further prefix step is a
    // factor of 1000: m1 is 1024 * 1000 and h1 is 1024 * 1000 * 1000.
    struct FloatCase {
        const char *text;
        double value;
    } floats[] = {{"(k2)", 2048}, {"(m1)", 1024000}, {"(h1)", 1024000000}, {"(10)", 10}, {"(0x10)", 0}, {"(x)", 0}};
    for (auto &c : floats) {
        EXPECT_EQ(0, get_float_value(&d, c.text)) << c.text;
        EXPECT_EQ(c.value, d) << c.text;
    }

    int lo, hi;
    // The bounds come out in ascending order however they are written, and a text without a second
    // bound fails with both set to 0.
    EXPECT_EQ(0, get_numerical_value_range(&lo, &hi, "(20-3)"));
    EXPECT_EQ(3, lo);
    EXPECT_EQ(20, hi);
    EXPECT_EQ(1, get_numerical_value_range(&lo, &hi, "(20)"));
    EXPECT_EQ(0, lo);
    EXPECT_EQ(0, hi);
}

TEST(ValueReaders, AddressesAndTexts)
{
    int a, b, c, d, mask;
    // A "*" is reported as 256, one above the largest octet, so it cannot be confused with a real
    // address part.
    EXPECT_EQ(0, get_ip_address(&a, &b, &c, &d, "(10.*.3.*)"));
    EXPECT_EQ(10, a);
    EXPECT_EQ(256, b);
    EXPECT_EQ(3, c);
    EXPECT_EQ(256, d);
    EXPECT_EQ(0, get_ip_address(&a, &b, &c, &d, "(DEFAULT)"));
    EXPECT_EQ(256, a);
    EXPECT_EQ(256, d);
    EXPECT_EQ(1, get_ip_address(&a, &b, &c, &d, "(1.2.3)"));
    EXPECT_EQ(0, get_special_ip_address(&a, &b, &c, &d, &mask, "(192.168.0.0/16)"));
    EXPECT_EQ(192, a);
    EXPECT_EQ(16, mask);
    EXPECT_EQ(1, get_special_ip_address(&a, &b, &c, &d, &mask, "(192.168.0.0)"));

    int p;
    struct ProtocolCase {
        const char *text;
        int value;
    } protocols[] = {{"'ICMP'", 3}, {"'tcp'", 1}, {"'udp'", 2}, {"''", 2}};
    for (auto &c : protocols) {
        EXPECT_EQ(0, get_protocol_value(&p, c.text));
        EXPECT_EQ(c.value, p) << c.text;
    }

    char buf[8];
    // Quotes inside the text are dropped, not collapsed to one: the doubled quote in "it''s"
    // leaves "its".
    EXPECT_EQ(0, get_string(buf, sizeof buf, "'it''s'"));
    EXPECT_STREQ("its", buf);
    EXPECT_EQ(1, get_string(buf, sizeof buf, "'longer than eight'"));
    EXPECT_EQ(1, get_string(buf, sizeof buf, nullptr));
    EXPECT_EQ(0, strip_char("a-b-c", buf, sizeof buf, '-'));
    EXPECT_STREQ("abc", buf);
}

TEST(ValueReaders, CompleteFields)
{
    parsed_record ref{}, rec{};
    auto field = [](parsed_record &r, const char *name, int kind) {
        // num_fields runs one ahead of the fields stored: the first call fills index 0 and sets it
        // to 2, the second fills index 1 and sets it to 3.
        parsed_field &f = r.fields[r.num_fields == 0 ? 0 : r.num_fields - 1];
        std::strcpy(f.field_name, name);
        f.field_type = kind;
        r.num_fields = (r.num_fields == 0 ? 1 : r.num_fields) + 1;
    };
    field(ref, "Port", VALUE_NUMBER);
    field(ref, "Source", VALUE_STRING);
    EXPECT_EQ(1, check_record_for_complete_fields(&rec, &ref)); // no fields
    // The fields are added in the opposite order to ref, so the check has to match them by name
    // and not by position.
    field(rec, "Source", VALUE_STRING);
    field(rec, "Port", VALUE_RANGE); // number, ALL and range count as one kind
    EXPECT_EQ(0, check_record_for_complete_fields(&rec, &ref));
    rec.fields[0].field_type = VALUE_ADDRESS;
    EXPECT_EQ(1, check_record_for_complete_fields(&rec, &ref));
}

} // namespace
