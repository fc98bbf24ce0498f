// Backslash escapes of the property dump and their inverse.
#include "LumoZepInternal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns control characters, quotes and backslashes into two-character escapes and back, each
// direction returning a new block that the caller frees. Expanding an escaped text gives the
// original again, and it also accepts three-digit octal escapes, which escaping does not produce.
// A separate count of trailing backslashes tells the scanner whether a quote is escaped.
bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

extern "C" {

char *LumoZepEscapeString(const char *text)
{
    if (!text)
        return nullptr;
    const std::size_t length = std::strlen(text);
    // In the worst case each character becomes two, plus the terminator: a text of 3 characters
    // gets 7 bytes.
    char *out = static_cast<char *>(std::malloc(2 * length + 1));
    if (!out)
        return nullptr;
    std::size_t n = 0;
    for (const char *p = text; *p; ++p) {
        char letter = 0;
        switch (static_cast<unsigned char>(*p)) {
        case 7: letter = 'a'; break;
        case 8: letter = 'b'; break;
        case 9: letter = 't'; break;
        case 10: letter = 'n'; break;
        case 11: letter = 'v'; break;
        case 12: letter = 'f'; break;
        case 13: letter = 'r'; break;
        case 27: letter = 'e'; break;
        case '"':
        case '\'':
        case '\\': letter = *p; break;
        default: break;
        }
        // Zero means that no escape applies, so other bytes, including those above 127, are copied
        // unchanged.
        if (letter) {
            out[n++] = '\\';
            out[n++] = letter;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    // Trim to the length used; the larger block is still valid if this fails.
    char *trimmed = static_cast<char *>(std::realloc(out, n + 1));
    return trimmed ? trimmed : out;
}

char *LumoZepExpandString(const char *text)
{
    if (!text)
        return nullptr;
    // The result is never longer than the input, because an escape takes at least two characters
    // and yields one.
    char *out = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    if (!out)
        return nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; text[i]; ++i) {
        if (text[i] != '\\') {
            out[n++] = text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == '\0')
            break; // a lone backslash at the end has nothing to escape
        char byte = 0;
        switch (next) {
        case 'a': byte = 7; break;
        case 'b': byte = 8; break;
        case 'e': byte = 27; break;
        case 'f': byte = 12; break;
        case 'n': byte = 10; break;
        case 'r': byte = 13; break;
        case 't': byte = 9; break;
        case 'v': byte = 11; break;
        default: break;
        }
        if (byte) {
            out[n++] = byte;
            // A first digit of at most 3 keeps the value within a byte: \377 is 255 and \101 is 64
            // + 0 + 1 = 65, an "A". The tests run left to right and stop at the terminator, so
            // nothing behind it is read.
            ++i;
        } else if (next >= '0' && next <= '3' && isOctal(text[i + 2]) && isOctal(text[i + 3])) {
            out[n++] = static_cast<char>(((next - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                         (text[i + 3] - '0'));
            i += 3;
        } else {
            // "\\" gives one backslash; before anything else the backslash is dropped.
            out[n++] = next;
            ++i;
        }
    }
    out[n] = '\0';
    return out;
}

// Counts the backslashes directly before position length, walking backwards, so text needs no
// terminator. An odd count means that the character at that position is escaped: one backslash
// escapes a quote, while two are an escaped backslash and leave the quote bare.
int _LumoZepPropCountEscapes(const char *text, int length)
{
    if (!text)
        return 0;
    int count = 0;
    for (int i = length - 1; i >= 0 && text[i] == '\\'; --i)
        ++count;
    return count;
}

} // extern "C"
