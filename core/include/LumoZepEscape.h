/* How the logs write a byte they do not show raw. */
#ifndef LUMOZEP_ESCAPE_H
#define LUMOZEP_ESCAPE_H

/*
 * The escape of byte `c`: a backslash and two lower-case hexadecimal digits
 * (ESC is written "\1b"), as the message log's callers show control
 * characters. `out` receives the three characters, without a terminator.
 */
static inline void LumoZepHexEscape(unsigned char c, char out[3])
{
    static const char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = kHex[c >> 4];
    out[2] = kHex[c & 15];
}

#endif
