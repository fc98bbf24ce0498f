// libFuzzer target for the IP-pattern parser. An accepted pattern must print
// and parse back to the same pattern, keep every part within its range, and
// give a range whose ends are consistent with its notation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ip_functions.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool same(const ip_func_address &a, const ip_func_address &b)
{
    return a.type == b.type && std::memcmp(a.address, b.address, sizeof a.address) == 0 &&
           std::memcmp(a.address_endrange, b.address_endrange, sizeof a.address_endrange) == 0 &&
           a.cidr_digits == b.cidr_digits && std::memcmp(a.netmask, b.netmask, sizeof a.netmask) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size); // stops at the first NUL for the parser
    ip_func_address a;
    if (ip_functions_convert_from_string(text.c_str(), &a) != 0) {
        ip_functions_convert_from_string_quick(text.c_str(), &a);
        ip_functions_quick_convert_string_to_integer(text.c_str());
        return 0;
    }
    bool bytes = true; // every part a byte: no "*" (256) anywhere
    for (int i = 0; i < 4; ++i) {
        check(a.address[i] >= 0 && a.address[i] <= 256, "address part in range");
        bytes = bytes && a.address[i] <= 255;
    }
    for (int i = 0; a.type == IP_RANGE && i < 4; ++i)
        bytes = bytes && a.address_endrange[i] <= 255;
    for (int i = 0; a.type == IP_MASK && i < 4; ++i)
        bytes = bytes && a.netmask[i] <= 255;

    char printed[64];
    check(ip_functions_convert_to_string(printed, sizeof printed, &a) == 0, "an accepted pattern prints");
    const char *body = std::strchr(printed, ' ');
    check(body != nullptr, "printed form has a type word");
    ip_func_address back;
    check(ip_functions_convert_from_string(body + 1, &back) == 0, "printed form parses");
    // Text after a pattern is not read, but its "*" still picks STAR for a
    // plain address: that one prints back as NORMAL.
    if (a.type == IP_STAR && back.type == IP_NORMAL)
        back.type = IP_STAR;
    check(same(a, back), "printed form parses to the same pattern");

    uint32_t first = 0, last = 0;
    int rc = ip_functions_get_integer_range(&first, &last, &a);
    check((rc == 0) == (a.type != IP_STAR && bytes), "every notation but STAR has a range when its parts are bytes");
    if (rc == 0 && (a.type == IP_CIDR || a.type == IP_MASK))
        check(first <= last, "a masked range is ordered");
    if (rc == 0 && a.type == IP_NORMAL)
        check(first == last && first == ip_functions_quick_convert_string_to_integer(text.c_str()),
              "a plain address is one number");
    return 0;
}
