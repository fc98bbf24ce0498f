/*
 * Reads a double or an int from the start of a text. Both readers strip white space and sign, mark
 * where the number ends, convert that span and apply the sign last. The output is zeroed first and
 * set only on success.
 */
#include "decimal_number.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <string>

namespace vexo {
namespace {

const char *skip_space(const char *p)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

const char *skip_digits(const char *p)
{
    while (*p >= '0' && *p <= '9')
        ++p;
    return p;
}

// Past the leading white space and the optional sign of `text`.
const char *skip_space_and_sign(const char *text, bool &negative)
{
    const char *p = skip_space(text);
    negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    return p;
}

} // namespace

bool read_decimal_prefix(const char *text, double &out)
{
    out = 0;
    if (text == nullptr)
        return false;
    bool negative;
    const char *p = skip_space_and_sign(text, negative);
    const char *start = p;
    const char *q = skip_digits(p);
    bool digits = q != p;
    if (*q == '.') {
        const char *r = skip_digits(q + 1);
        // At least one digit is needed on either side of the point, so "." alone fails.
        digits = digits || r != q + 1;
        q = r;
    }
    if (!digits)
        return false;
    if (*q == 'e' || *q == 'E') {
        const char *e = q + 1;
        if (*e == '+' || *e == '-')
            ++e;
        const char *r = skip_digits(e);
        // An exponent without digits is left out: "2e+x" reads 2.
        if (r != e)
            q = r;
    }
    double value = 0;
    // from_chars ignores the locale and takes no leading plus, hence the sign stripped beforehand.
    auto res = std::from_chars(start, q, value, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != q)
        return false;
    out = negative ? -value : value;
    return true;
}

bool read_integer_prefix(const char *text, int &out)
{
    out = 0;
    if (text == nullptr)
        return false;
    bool negative;
    const char *p = skip_space_and_sign(text, negative);
    const char *q = skip_digits(p);
    if (q == p)
        return false;
    long long value = 0;
    for (const char *d = p; d < q; ++d) {
        value = value * 10 + (*d - '0');
        // One above INT_MAX passes here so that "-2147483648" can be read; stopping early keeps
        // long digit runs from overflowing.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace vexo
