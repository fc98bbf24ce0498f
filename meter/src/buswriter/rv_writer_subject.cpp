// One value as one subject element: nothing in it may split or widen the subject.
#include "rv_writer.h"

namespace {

bool needs_escape(unsigned char c)
{
    return c <= 0x20 || c == 0x7F || c == '.' || c == '*' || c == '>' || c == '%';
}

} // namespace

// Returns the full escaped length without the terminator, even when out is too small, so a result
// of size or more means the text was cut. For example "a.b" escapes to "a%2Eb": with size 4, out
// holds "a%2" and 5 is returned.
extern "C" size_t RVWriter_subject_element(const char *value, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    // Null and empty values both become "%00", so the element is never empty. No real value can
    // produce it, since a zero byte ends the string.
    if (value == nullptr || value[0] == '\0')
        value = nullptr;
    size_t len = 0;
    auto put = [&](char c) {
        if (len + 1 < size)
            out[len] = c;
        ++len;
    };
    if (value == nullptr) {
        put('%');
        put('0');
        put('0');
    } else {
        for (const char *p = value; *p != '\0'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (needs_escape(c)) {
                put('%');
                put(hex[c >> 4]);
                put(hex[c & 0x0F]);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
    if (size > 0)
        out[len < size ? len : size - 1] = '\0';
    return len;
}
