// IPv4 address patterns: parsing, text forms and integer ranges. Parsing is
// done by a small cursor reader rather than sscanf, so every part is bounded
// and a number never overflows.
#include "ip_functions.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

// Converts IPv4 patterns between text, ip_func_address and host-order integers. The first "/",
// "-", "|" or "*" test that succeeds fixes a pattern's type, and a Cursor then reads its parts
// from left to right. Parts that were not read stay -1 and a star is 256, so the byte check before
// the integer conversions of a parsed address refuses both. Apart from the mask, integer and
// text-returning helpers, functions return 0 for success and 1 for failure.
constexpr int kMaxByte = 255;

// Reads a pattern the way the notation's "%d" formats would: a decimal part
// may have leading blanks, a sign and leading zeros, and whatever follows
// the last part the notation needs is not read. Unlike sscanf a part never
// overflows: its value is bounded while it is read.
class Cursor {
public:
    // Borrows the text, which must be non-null and outlive the cursor; callers test for null
    // first.
    explicit Cursor(const char *text) : p_(text) {}

    // Advances only on a match, so a failed test leaves the character for the next read.
    bool literal(char c)
    {
        if (*p_ != c)
            return false;
        ++p_;
        return true;
    }

    // A decimal part 0..max; false (and -1) otherwise.
    bool number(int &out, int max)
    {
        out = -1;
        while (*p_ == ' ' || (*p_ >= '\t' && *p_ <= '\r'))
            ++p_;
        bool negative = *p_ == '-';
        if (*p_ == '+' || *p_ == '-')
            ++p_;
        if (*p_ < '0' || *p_ > '9')
            return false;
        long v = 0;
        while (*p_ >= '0' && *p_ <= '9') {
            // Stops growing once past max while the remaining digits are still consumed: with max
            // 255, "99999" goes 9, 99, 999 and stays there, to be refused below.
            if (v <= max)
                v = v * 10 + (*p_ - '0');
            ++p_;
        }
        // The sign was remembered before it was skipped, so even "-0" is refused.
        if (negative || v > max)
            return false;
        out = static_cast<int>(v);
        return true;
    }

    // A STAR part, read as a run of digits and "*" with nothing skipped
    // before it: "*" is 256, digits their decimal value.
    bool star_part(int &out)
    {
        out = -1;
        if (literal('*')) {
            out = IP_STAR_PART;
            return true;
        }
        // Tested here because number() would accept leading blanks or a sign.
        if (*p_ < '0' || *p_ > '9')
            return false;
        return number(out, IP_STAR_PART);
    }

private:
    const char *p_;
};

// Stops at the first bad part, leaving later ones as the caller set them. The bound lets 256
// through in every notation; all_bytes refuses it later.
bool read_quad(Cursor &c, int *parts)
{
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !c.literal('.'))
            return false;
        if (!c.number(parts[i], IP_STAR_PART))
            return false;
    }
    return true;
}

void clear(ip_func_address *a)
{
    a->type = 0;
    for (int i = 0; i < 4; ++i)
        a->address[i] = a->address_endrange[i] = a->netmask[i] = -1;
    a->cidr_digits = -1;
}

// The order decides mixed texts: "10.*.0.0/16" counts as CIDR, and its "*" then fails to parse as
// a number.
int choose_type(const char *text)
{
    if (std::strchr(text, '/'))
        return IP_CIDR;
    if (std::strchr(text, '-'))
        return IP_RANGE;
    if (std::strchr(text, '|'))
        return IP_MASK;
    if (std::strchr(text, '*'))
        return IP_STAR;
    return IP_NORMAL;
}

bool all_bytes(const int *parts)
{
    for (int i = 0; i < 4; ++i)
        if (parts[i] < 0 || parts[i] > kMaxByte)
            return false;
    return true;
}

uint32_t to_integer(const int *p)
{
    return ip_functions_convert_bytes_to_integer(p[0], p[1], p[2], p[3]);
}

// snprintf returns the length the full text needs without its terminator, so a result equal to
// size was already cut.
bool fits(int n, size_t size)
{
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace

extern "C" {

uint32_t ip_functions_prefix_mask(int n)
{
    if (n <= 0 || n > 32)
        return 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For n = 8 the shift
    // gives 0x00FFFFFF and the mask is 0xFF000000.
    return n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
}

int ip_functions_convert_from_string(const char *text, ip_func_address *out)
{
    if (out == nullptr)
        return 1;
    // Cleared before the null test, so a failed call never leaves values from an earlier use.
    clear(out);
    if (text == nullptr)
        return 1;
    out->type = choose_type(text);
    Cursor c(text);
    bool ok = false;
    switch (out->type) {
    case IP_NORMAL:
        ok = read_quad(c, out->address);
        break;
    case IP_MASK:
        ok = read_quad(c, out->address) && c.literal('|') && read_quad(c, out->netmask);
        break;
    case IP_RANGE:
        ok = read_quad(c, out->address) && c.literal('-') && read_quad(c, out->address_endrange);
        break;
    case IP_CIDR:
        ok = read_quad(c, out->address) && c.literal('/') && c.number(out->cidr_digits, 32);
        break;
    case IP_STAR:
        ok = true;
        // "10.*.3.*" is stored as 10, 256, 3, 256.
        for (int i = 0; ok && i < 4; ++i)
            ok = (i == 0 || c.literal('.')) && c.star_part(out->address[i]);
        break;
    }
    return ok ? 0 : 1;
}

int ip_functions_convert_from_string_quick(const char *text, ip_func_address *out)
{
    if (out == nullptr)
        return 1;
    clear(out);
    out->type = IP_NORMAL;
    if (text == nullptr)
        return 1;
    Cursor c(text);
    return read_quad(c, out->address) ? 0 : 1;
}

int ip_functions_convert_to_string(char *buffer, size_t size, const ip_func_address *a)
{
    if (buffer == nullptr || size == 0 || a == nullptr)
        return 1;
    const int *p = a->address;
    int n;
    switch (a->type) {
    case IP_NORMAL:
        n = std::snprintf(buffer, size, "NORMAL %d.%d.%d.%d", p[0], p[1], p[2], p[3]);
        break;
    case IP_STAR: {
        char s[4][8];
        for (int i = 0; i < 4; ++i)
            ip_functions_process_output_string_byte(&p[i], s[i], sizeof s[i]);
        n = std::snprintf(buffer, size, "STAR %s.%s.%s.%s", s[0], s[1], s[2], s[3]);
        break;
    }
    case IP_CIDR:
        n = std::snprintf(buffer, size, "CIDR %d.%d.%d.%d/%d", p[0], p[1], p[2], p[3], a->cidr_digits);
        break;
    case IP_RANGE: {
        const int *e = a->address_endrange;
        n = std::snprintf(buffer, size, "RANGE %d.%d.%d.%d-%d.%d.%d.%d", p[0], p[1], p[2], p[3], e[0], e[1],
                          e[2], e[3]);
        break;
    }
    case IP_MASK: {
        const int *m = a->netmask;
        n = std::snprintf(buffer, size, "MASK %d.%d.%d.%d|%d.%d.%d.%d", p[0], p[1], p[2], p[3], m[0], m[1],
                          m[2], m[3]);
        break;
    }
    default:
        n = std::snprintf(buffer, size, "UNKNOWN");
        break;
    }
    // On failure the buffer may hold a cut text, not an empty one.
    return fits(n, size) ? 0 : 1;
}

int ip_functions_get_integer_range(uint32_t *first, uint32_t *last, const ip_func_address *a)
{
    if (first == nullptr || last == nullptr || a == nullptr || !all_bytes(a->address))
        return 1;
    uint32_t start = to_integer(a->address);
    switch (a->type) {
    case IP_NORMAL:
        *first = *last = start;
        return 0;
    case IP_RANGE:
        if (!all_bytes(a->address_endrange))
            return 1;
        *first = start;
        *last = to_integer(a->address_endrange);
        return 0;
    case IP_CIDR:
    case IP_MASK: {
        uint32_t mask;
        if (a->type == IP_CIDR) {
            // A caller may have filled the struct itself; prefix_mask turns a count outside 0..32
            // into mask 0, which would cover every address.
            if (a->cidr_digits < 0 || a->cidr_digits > 32)
                return 1;
            mask = ip_functions_prefix_mask(a->cidr_digits);
        } else {
            if (!all_bytes(a->netmask))
                return 1;
            mask = to_integer(a->netmask);
        }
        *first = start & mask;
        *last = *first + ~mask;
        return 0;
    }
    default:
        return 1;
    }
}

uint32_t ip_functions_convert_bytes_to_integer(int a, int b, int c, int d)
{
    return (static_cast<uint32_t>(a) << 24) + (static_cast<uint32_t>(b) << 16) +
           (static_cast<uint32_t>(c) << 8) + static_cast<uint32_t>(d);
}

// The type is ignored: a CIDR or range pattern gives the address written first, and a "*" part is
// refused.
int ip_functions_convert_to_integer(uint32_t *out, const ip_func_address *a)
{
    if (out == nullptr || a == nullptr || !all_bytes(a->address))
        return 1;
    *out = to_integer(a->address);
    return 0;
}

int ip_functions_convert_from_integer(const uint32_t *in, ip_func_address *out)
{
    if (in == nullptr || out == nullptr)
        return 1;
    clear(out);
    out->type = IP_NORMAL;
    return ip_functions_convert_bytes_from_integer(in, &out->address[0], &out->address[1], &out->address[2],
                                                   &out->address[3]);
}

int ip_functions_convert_bytes_from_integer(const uint32_t *in, int *a, int *b, int *c, int *d)
{
    if (in == nullptr || a == nullptr || b == nullptr || c == nullptr || d == nullptr)
        return 1;
    *a = static_cast<int>((*in >> 24) & 0xFF);
    *b = static_cast<int>((*in >> 16) & 0xFF);
    *c = static_cast<int>((*in >> 8) & 0xFF);
    *d = static_cast<int>(*in & 0xFF);
    return 0;
}

uint32_t ip_functions_quick_convert_string_to_integer(const char *text)
{
    if (text == nullptr)
        return 0;
    int parts[4] = {0, 0, 0, 0};
    Cursor c(text);
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !c.literal('.'))
            break;
        int v;
        if (!c.number(v, kMaxByte)) {
            // A part that is there but not a byte spoils the whole address
            // (256 would carry into the part before it).
            return 0;
        }
        parts[i] = v;
    }
    return to_integer(parts);
}

char *ip_functions_quick_convert_integer_to_string(const uint32_t *in, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    int a, b, c, d;
    if (ip_functions_convert_bytes_from_integer(in, &a, &b, &c, &d) != 0) {
        buffer[0] = '\0';
        return buffer;
    }
    // 16 bytes hold the longest address; a smaller buffer receives a cut text without notice.
    std::snprintf(buffer, size, "%d.%d.%d.%d", a, b, c, d);
    return buffer;
}

int ip_functions_process_input_string_byte(int *out, const char *part)
{
    if (out == nullptr)
        return 1;
    *out = -1;
    if (part == nullptr)
        return 1;
    if (std::strcmp(part, "*") == 0) {
        *out = IP_STAR_PART;
        return 0;
    }
    // One part on its own: digits and nothing else.
    if (part[0] < '0' || part[0] > '9' || part[std::strspn(part, "0123456789")] != '\0')
        return 1;
    // Only digits are left by now, so this read just applies the upper bound: "256" passes, "257"
    // does not.
    Cursor c(part);
    int v;
    if (!c.number(v, IP_STAR_PART))
        return 1;
    *out = v;
    return 0;
}

int ip_functions_process_output_string_byte(const int *in, char *buffer, size_t size)
{
    if (in == nullptr || buffer == nullptr || size == 0)
        return 1;
    int n = *in == IP_STAR_PART ? std::snprintf(buffer, size, "*") : std::snprintf(buffer, size, "%d", *in);
    return fits(n, size) ? 0 : 1;
}

// 0 means valid here, and 256 counts as valid because it stands for "*".
int ip_functions_validate_address_byte(int part)
{
    return part >= 0 && part <= IP_STAR_PART ? 0 : 1;
}

char *ip_inet_ntoIpNumber(uint32_t network_order, char *buffer, size_t size)
{
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%u", ntohl(network_order));
    return buffer;
}

} // extern "C"
