// IP-address patterns: notations and their precedence, part rules, text
// forms, integer ranges and the conversions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "ip_functions.h"

namespace {

// One row of the parse table. The type is compared even when rc is 1, so a row also fixes which
// notation a refused text was taken for.
struct ParseCase {
    const char *text;
    int rc;
    int type;
    const char *printed; // text form when parsed
};

TEST(IpPatterns, ParseAndPrint)
{
    const ParseCase cases[] = {
        {"10.0.0.0/8", 0, IP_CIDR, "CIDR 10.0.0.0/8"},
        {"10.1.2.3/33", 1, IP_CIDR, nullptr},
        {"10.256.0.0/16", 0, IP_CIDR, "CIDR 10.256.0.0/16"}, // its range is refused (IntegerRanges)
        {"10.0.*.*", 0, IP_STAR, "STAR 10.0.*.*"},
        {"*.*.*.*", 0, IP_STAR, "STAR *.*.*.*"},
        {"10.256.*.1", 0, IP_STAR, "STAR 10.*.*.1"}, // a written 256 stands for "*"
        {" 10.0.*.*", 1, IP_STAR, nullptr},          // a STAR part has nothing before it
        {"10.0.*.* # lan", 0, IP_STAR, "STAR 10.0.*.*"},
        {"10.0.0.0/8 # lan", 0, IP_CIDR, "CIDR 10.0.0.0/8"}, // text after the pattern is not read
        {"10.0.0.0/ 8", 0, IP_CIDR, "CIDR 10.0.0.0/8"},
        {"10.0.0.0/033", 1, IP_CIDR, nullptr},
        {"1.2.3.4abc", 0, IP_NORMAL, "NORMAL 1.2.3.4"},
        {" 1.2.3.4", 0, IP_NORMAL, "NORMAL 1.2.3.4"},
        {"+1.2.3.+4", 0, IP_NORMAL, "NORMAL 1.2.3.4"},
        {"1.2.3.99999999999999999999", 1, IP_NORMAL, nullptr}, // bounded, never overflows
        {"1.2.3.257", 1, IP_NORMAL, nullptr},
        {"1.2.3.4 |255.0.0.0", 1, IP_MASK, nullptr},
        {"192.168.0.1|255.255.255.0", 0, IP_MASK, "MASK 192.168.0.1|255.255.255.0"},
        {"1.2.3.4-1.2.3.9", 0, IP_RANGE, "RANGE 1.2.3.4-1.2.3.9"},
        {"1.2.3.4-5.6.7.*", 1, IP_RANGE, nullptr}, // "-" outranks "*"
        {"1.2.3.0/24-1.2.4.0", 0, IP_CIDR, "CIDR 1.2.3.0/24"}, // "/" outranks "-"
        {"1.2.3.4-1.2.3.5|255.0.0.0", 0, IP_RANGE, "RANGE 1.2.3.4-1.2.3.5"}, // "-" outranks "|"
        {"1.2.3.4|255.*.0.0", 1, IP_MASK, nullptr},  // "|" outranks "*"
        {"1.2.3", 1, IP_NORMAL, nullptr},
        {"1.2.3.256", 0, IP_NORMAL, "NORMAL 1.2.3.256"}, // 256 is accepted everywhere
        {"1.2.3.4", 0, IP_NORMAL, "NORMAL 1.2.3.4"},
        {"1.2.3.0004", 0, IP_NORMAL, "NORMAL 1.2.3.4"}, // leading zeros, still decimal
        {"010.0.0.1", 0, IP_NORMAL, "NORMAL 10.0.0.1"},
        {"", 1, IP_NORMAL, nullptr},
        {"a.b.c.d", 1, IP_NORMAL, nullptr},
    };
    for (const ParseCase &c : cases) {
        ip_func_address a;
        EXPECT_EQ(c.rc, ip_functions_convert_from_string(c.text, &a)) << c.text;
        EXPECT_EQ(c.type, a.type) << c.text;
        // Refused rows carry a null text, because a failed parse leaves nothing to print.
        if (c.printed != nullptr) {
            char buf[64];
            ASSERT_EQ(0, ip_functions_convert_to_string(buf, sizeof buf, &a));
            EXPECT_STREQ(c.printed, buf);
        }
    }
}

// Two markers must stay distinct: 256 is a part written as "*", while -1 is a part the text did
// not supply. A star pattern therefore leaves the prefix length, netmask and end of range at -1,
// and the refused "1.2.3" leaves its fourth part at -1.
TEST(IpPatterns, UnusedPartsHoldMinusOne)
{
    ip_func_address a;
    ASSERT_EQ(0, ip_functions_convert_from_string("10.0.*.*", &a));
    EXPECT_EQ(10, a.address[0]);
    EXPECT_EQ(256, a.address[2]);
    EXPECT_EQ(-1, a.cidr_digits);
    EXPECT_EQ(-1, a.netmask[0]);
    EXPECT_EQ(-1, a.address_endrange[3]);
    EXPECT_EQ(1, ip_functions_convert_from_string("1.2.3", &a));
    EXPECT_EQ(-1, a.address[3]);
}

struct RangeCase {
    const char *text;
    int rc;
    uint32_t first, last;
};

TEST(IpPatterns, IntegerRanges)
{
    const RangeCase cases[] = {
        {"10.0.0.0/8", 0, 167772160u, 184549375u},
        {"10.1.2.3/32", 0, 167838211u, 167838211u},
        {"0.0.0.0/0", 0, 0u, 0xFFFFFFFFu},
        {"255.255.255.255/1", 0, 0x80000000u, 0xFFFFFFFFu},
        {"192.168.0.1|255.255.255.0", 0, 3232235520u, 3232235775u},
        {"1.2.3.4", 0, 16909060u, 16909060u},
        {"1.2.3.9-1.2.3.4", 0, 16909065u, 16909060u}, // no order check
        {"10.*.*.*", 1, 0, 0},
        {"10.256.0.0/16", 1, 0, 0}, // no carry into the next octet
        {"1.2.3.256", 1, 0, 0},
        {"1.2.3.4-1.2.3.256", 1, 0, 0},
    };
    for (const RangeCase &c : cases) {
        ip_func_address a;
        // Each row must parse, including those refused below. Wildcards and the value 256 are
        // legal in a pattern, and it is the range step that turns them down.
        ASSERT_EQ(0, ip_functions_convert_from_string(c.text, &a)) << c.text;
        uint32_t first = 0, last = 0;
        EXPECT_EQ(c.rc, ip_functions_get_integer_range(&first, &last, &a)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.first, first) << c.text;
            EXPECT_EQ(c.last, last) << c.text;
        }
    }
}

TEST(IpPatterns, Conversions)
{
    EXPECT_EQ(16909060u, ip_functions_quick_convert_string_to_integer("1.2.3.4"));
    EXPECT_EQ(16908288u, ip_functions_quick_convert_string_to_integer("1.2")); // missing parts 0
    EXPECT_EQ(0u, ip_functions_quick_convert_string_to_integer("1.256.3.4"));
    EXPECT_EQ(0xFFFFFFFFu, ip_functions_quick_convert_string_to_integer("255.255.255.255"));
    uint32_t n = 16909060u;
    char buf[16];
    EXPECT_STREQ("1.2.3.4", ip_functions_quick_convert_integer_to_string(&n, buf, sizeof buf));
    char small[5];
    // Five bytes hold four characters and the terminator, so the text is cut after "1.2." and
    // still ends properly.
    EXPECT_STREQ("1.2.", ip_functions_quick_convert_integer_to_string(&n, small, sizeof small));
    EXPECT_EQ(0xC0A80001u, ip_functions_convert_bytes_to_integer(192, 168, 0, 1)); // high bit set, no overflow

    ip_func_address a;
    // Goes from integer to pattern and back; the same number must return, which fixes one octet
    // order for both directions.
    ASSERT_EQ(0, ip_functions_convert_from_integer(&n, &a));
    EXPECT_EQ(IP_NORMAL, a.type);
    uint32_t back = 0;
    ASSERT_EQ(0, ip_functions_convert_to_integer(&back, &a));
    EXPECT_EQ(n, back);
    ASSERT_EQ(0, ip_functions_convert_from_string("1.*.3.4", &a));
    // A pattern with a wildcard stands for many addresses and has no single integer, so the
    // conversion reports 1.
    EXPECT_EQ(1, ip_functions_convert_to_integer(&back, &a));

    ASSERT_EQ(0, ip_functions_convert_from_string_quick("9.8.7.6", &a));
    EXPECT_EQ(9, a.address[0]);
    EXPECT_EQ(1, ip_functions_convert_from_string_quick("9.8.7", &a));
    ASSERT_EQ(0, ip_functions_convert_from_string_quick("9.8.7.256", &a)); // 256 in the quick form too
    EXPECT_EQ(256, a.address[3]);
    // The quick parser accepted 256 as a part, but the conversion to an integer still refuses it,
    // as it does for "*".
    EXPECT_EQ(1, ip_functions_convert_to_integer(&back, &a));

    // The argument is in network byte order, hence htonl for 16909060. The all-ones value below
    // reads the same in either order and needs no swap.
    EXPECT_STREQ("16909060", ip_inet_ntoIpNumber(htonl(16909060u), buf, sizeof buf));
    EXPECT_STREQ("4294967295", ip_inet_ntoIpNumber(0xFFFFFFFFu, buf, sizeof buf));
}

TEST(IpPatterns, PartHelpers)
{
    int v;
    EXPECT_EQ(0, ip_functions_process_input_string_byte(&v, "*"));
    EXPECT_EQ(256, v);
    EXPECT_EQ(0, ip_functions_process_input_string_byte(&v, "17"));
    EXPECT_EQ(17, v);
    EXPECT_EQ(1, ip_functions_process_input_string_byte(&v, "17x"));
    char buf[8];
    int star = 256, seven = 7;
    ip_functions_process_output_string_byte(&star, buf, sizeof buf);
    EXPECT_STREQ("*", buf);
    ip_functions_process_output_string_byte(&seven, buf, sizeof buf);
    EXPECT_STREQ("7", buf);
    // Zero means accepted. The upper limit is 256 rather than 255 because 256 stands for the
    // wildcard.
    EXPECT_EQ(0, ip_functions_validate_address_byte(256));
    EXPECT_EQ(1, ip_functions_validate_address_byte(257));
    EXPECT_EQ(1, ip_functions_validate_address_byte(-1));
    // Prefix lengths 0 and 32 are the edges: shifting a 32-bit value by 32 is undefined in C++, so
    // a mask made with one plain shift would not give 0 here.
    EXPECT_EQ(0u, ip_functions_prefix_mask(0));
    EXPECT_EQ(0xFF000000u, ip_functions_prefix_mask(8));
    EXPECT_EQ(0xFFFFFFFFu, ip_functions_prefix_mask(32));

    // A type outside the known notations still prints and returns 0. "UNKNOWN" takes seven
    // characters and a terminator, which fills the eight bytes of buf exactly.
    ip_func_address unknown{};
    unknown.type = 9;
    EXPECT_EQ(0, ip_functions_convert_to_string(buf, sizeof buf, &unknown));
    EXPECT_STREQ("UNKNOWN", buf);
    ip_func_address a;
    // The full text, "RANGE " and two addresses of 15 characters joined by "-", is 37 characters
    // long and far exceeds the ten bytes given below.
    ip_functions_convert_from_string("255.255.255.255-255.255.255.255", &a);
    char tiny[10];
    EXPECT_EQ(1, ip_functions_convert_to_string(tiny, sizeof tiny, &a)); // cut, never past the buffer
    // The length of 9 shows that the terminator was written in the last byte of the buffer.
    EXPECT_EQ(9u, std::string(tiny).size());
}

} // namespace
