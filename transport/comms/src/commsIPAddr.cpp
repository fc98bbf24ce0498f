// Dotted-quad checking and parsing (decimal parts only).
#include "LumoCommsAddr.h"

#include <arpa/inet.h>
#include <cstring>

// Checks that text is four decimal parts of 0 to 255, and converts it once it passes. The result
// is 0 for a good address, otherwise a code for the first rule broken; callers take 7, a character
// other than digit or dot, as a host name. The order matters: the dot checks come before the parts
// are walked, and the three-digit limit keeps the sums small.
extern "C" int commsValidateIPAddr(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return 8;

    const size_t length = strlen(text);
    int dots = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return 7;
    }
    if (text[length - 1] == '.' || strstr(text, "..") != nullptr)
        return 5;
    if (dots != 3 || text[0] == '.')
        return 2;

    // Four non-empty digit runs from here on.
    int part = 0;
    const char *p = text;
    while (*p != '\0') {
        size_t digits = strspn(p, "0123456789");
        if (digits > 3)
            return 3;
        p += digits;
        if (*p == '.')
            ++p;
    }
    p = text;
    for (part = 0; part < 4; ++part) {
        int value = 0;
        while (*p >= '0' && *p <= '9')
            value = value * 10 + (*p++ - '0');
        if (value > 255)
            return part == 0 ? 1 : 4;
        if (*p == '.')
            ++p;
    }
    return 0;
}

// Returns 1 with *address in network byte order, or 0 with it untouched. Validation first lets the
// loop below skip all checks.
extern "C" int commsParseDottedQuad(const char *text, uint32_t *address)
{
    if (commsValidateIPAddr(text) != 0 || address == nullptr)
        return 0;
    uint32_t host = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9')
            value = value * 10 + uint32_t(*p++ - '0');
        host = (host << 8) | value;
        if (*p == '.')
            ++p;
    }
    *address = htonl(host);
    return 1;
}
