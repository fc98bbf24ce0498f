// Escaping once: references kept, other markup escaped, bytes made UTF-8.
#include "DatalogXmlText.h"

#include <cstdint>

namespace lumo::datalog {

namespace {

// Escapes text for XML element content in one pass from left to right. AppendXmlText sorts each
// position into ASCII, a valid UTF-8 sequence or a stray byte, and asks KnownReference or
// Utf8Sequence how many bytes belong together. Both answer 0 for "not one of mine", and the text
// is then handled as a single byte. Whatever is recognised is copied whole, which keeps existing
// references from being escaped twice.
constexpr char32_t kReplacement = 0xFFFD;

// Characters XML 1.0 allows in a document.
bool IsXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Does no checking of its own, so c must be a character that UTF-8 may encode. U+00E9 gives C3 A9,
// and U+FFFD gives EF BF BD.
void AppendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at the start of text (2 to
// 4 bytes, no overlong forms, no surrogates, nothing above U+10FFFF) and its
// character; 0 when the lead byte does not start one.
std::size_t Utf8Sequence(std::string_view text, char32_t *c)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unconditionally, so text must not be empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0, lowest = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The lead byte alone does not settle the range: E0 80 80 decodes to 0, below 0x800, and F4 90
    // 80 80 to 0x110000.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *c = value;
    return length;
}

// The length of the reference that text (starting with "&") begins with,
// when XML resolves it without a document type; 0 otherwise.
std::size_t KnownReference(std::string_view text)
{
    for (std::string_view named : {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"})
        if (text.substr(0, named.size()) == named)
            return named.size();
    // The shortest numeric reference, such as "&#9;", has four characters; the size test also
    // makes reading text[2] valid.
    if (text.size() < 4 || text[1] != '#')
        return 0;
    // XML accepts only a lower-case x, so "&#X41;" fails at its "X" and its "&" gets escaped.
    const bool hex = text[2] == 'x';
    std::size_t i = hex ? 3 : 2;
    const std::size_t firstDigit = i;
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] != ';'; ++i) {
        const char d = text[i];
        int digit = -1;
        if (d >= '0' && d <= '9')
            digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            digit = d - 'A' + 10;
        if (digit < 0)
            return 0;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        if (value > 0x10FFFF)
            return 0; // also stops the sum from overflowing
    }
    // Refuses "&#;" without digits, a reference with no ";" and "&#0;", which names a forbidden
    // character.
    if (i == firstDigit || i == text.size() || !IsXmlChar(value))
        return 0;
    return i + 1;
}

} // namespace

std::string XmlText(std::string_view text)
{
    std::string out;
    AppendXmlText(out, text);
    return out;
}

// Keeps what out already holds. text must not point into out, since growing the string can move
// its storage.
void AppendXmlText(std::string &out, std::string_view text)
{
    out.reserve(out.size() + text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '&':
                if (std::size_t n = KnownReference(text.substr(i)); n > 0) {
                    out.append(text.substr(i, n));
                    i += n;
                    // Goes on with the outer loop, skipping the ++i below because i already stands
                    // past the reference. "&amp;lt;" thus keeps its "&amp;" and then copies "lt;"
                    // as plain text.
                    continue;
                }
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                // Each control byte gets its own blank, so CR LF becomes two.
                out += (c < 0x20 && c != '\t') ? ' ' : static_cast<char>(c);
                break;
            }
            ++i;
            continue;
        }
        char32_t decoded = 0;
        if (std::size_t n = Utf8Sequence(text.substr(i), &decoded); n > 0) {
            if (IsXmlChar(decoded))
                out.append(text.substr(i, n));
            else
                AppendUtf8(out, kReplacement);
            i += n;
            continue;
        }
        AppendUtf8(out, c); // not UTF-8: the byte as its Latin-1 character
        // Moves on by one byte only, so the bytes after a false lead are examined afresh: in "\xE9
        // &" the blank and the "&" are still handled as ASCII.
        ++i;
    }
}

} // namespace lumo::datalog
