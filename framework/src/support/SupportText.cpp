// Small text helpers of the support routines (fields, blanks, quotes).
#include "LumoSupport.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "LumoZepEscape.h"
#include "LumoZepMsg.h"

namespace {

// Splits, cuts and copies C strings, with three kinds of ownership. collapseBlanks and
// escapeNonPrintable return a heap copy made by HeapCopy, copyField and copyQuotedField fill the
// caller's buffer through StoreField, and nextField, firstWord and stripQuotes rewrite the text
// they are given. Nothing is remembered between calls here: nextField keeps its place in the
// caller's cursor.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// strchr also finds the terminator, so without the first test the end of the text would count as a
// delimiter and the skipping loops would run past it.
bool IsDelimiter(char c, const char *delimiters) { return c != '\0' && strchr(delimiters, c) != nullptr; }

// Copies `field` into out (size bytes, terminated): 0, or -1 when empty.
int StoreField(const std::string &field, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    // One byte is kept for the terminator, and a longer value is cut without an error: "abcdef"
    // with size 4 stores "abc" and returns 0.
    const size_t n = field.size() < size - 1 ? field.size() : size - 1;
    memcpy(out, field.data(), n);
    out[n] = '\0';
    return n > 0 ? 0 : -1;
}

// The caller owns the copy and releases it with free; null means malloc failed.
char *HeapCopy(const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy != nullptr)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

extern "C" int checkAscii(const char *text)
{
    if (text == nullptr)
        return -1;
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 128 up are negative, so the comparison needs the cast.
        if (static_cast<unsigned char>(*p) >= 128) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Non-ascii characters found in string %s", text);
            return -1;
        }
    }
    return 0;
}

extern "C" size_t writeBytes(const void *buffer, size_t n, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr)
        return 0;
    return fwrite(buffer, 1, n, stream);
}

extern "C" char *collapseBlanks(const char *text)
{
    if (text == nullptr)
        return nullptr;
    std::string result;
    try {
        result.reserve(strlen(text));
        bool pending_blank = false;
        for (const char *p = text; *p != '\0'; ++p) {
            if (IsBlank(*p)) {
                // A blank is only noted here and written when another character follows. Leading
                // blanks vanish because result is still empty, trailing ones because nothing
                // follows: "  a \t b " becomes "a b".
                pending_blank = !result.empty();
                continue;
            }
            if (pending_blank)
                result.push_back(' ');
            pending_blank = false;
            result.push_back(*p);
        }
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for string to format");
        return nullptr;
    }
    char *copy = HeapCopy(result);
    if (copy == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to allocate memory for copy of formatted string");
    return copy;
}

extern "C" char *escapeNonPrintable(const char *text)
{
    if (text == nullptr)
        return nullptr;
    try {
        std::string result;
        for (const char *p = text; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (IsPrintable(c)) {
                result.push_back(char(c));
            } else {
                char escaped[3];
                LumoZepHexEscape(c, escaped);
                // Appended by size, since the three bytes carry no terminator.
                result.append(escaped, sizeof escaped);
            }
        }
        return HeapCopy(result);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Works in place, so the text must be writable, and the returned field points into it. A run of
// delimiters counts as one: ",a,,b" split at "," gives "a", then "b", then null.
extern "C" char *nextField(char **cursor, const char *delimiters)
{
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr)
        return nullptr;
    char *start = *cursor + strspn(*cursor, delimiters);
    if (*start == '\0') {
        *cursor = start;
        return nullptr;
    }
    char *end = start + strcspn(start, delimiters);
    // At the end of the text the cursor stays on the terminator, so the next call returns null
    // instead of reading beyond it.
    if (*end != '\0')
        *end++ = '\0';
    *cursor = end;
    return start;
}

// Fields count from 1 and each delimiter ends one, so empty fields keep their number: in "a,,b"
// field 2 is empty and returns -1, field 3 is "b".
extern "C" int copyField(const char *text, const char *delimiters, int n, char *out, size_t size)
{
    // Cleared before the other checks, so a failing call leaves an empty string rather than old
    // contents.
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (text == nullptr || delimiters == nullptr || n < 1)
        return -1;
    const char *p = text;
    for (int field = 1; field < n; ++field) {
        while (*p != '\0' && !IsDelimiter(*p, delimiters))
            ++p;
        if (*p == '\0')
            return -1;
        ++p;
    }
    std::string value;
    for (; *p != '\0' && !IsDelimiter(*p, delimiters); ++p) {
        if (*p != '\n')
            value.push_back(*p);
    }
    return StoreField(value, out, size);
}

// Unlike copyField, a run of delimiters counts as one and those between double quotes belong to
// the field. With a blank as delimiter, field 2 of x "a b" c is a b, without the quotes.
extern "C" int copyQuotedField(const char *text, const char *delimiters, int n, char *out, size_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (text == nullptr || delimiters == nullptr || n < 1)
        return -1;
    const char *p = text;
    int field = 1;
    std::string value;
    bool quoted = false;
    while (IsDelimiter(*p, delimiters))
        ++p;
    for (; *p != '\0'; ++p) {
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && IsDelimiter(*p, delimiters)) {
            // Stops on the last delimiter of the run; the loop's own ++p then lands on the next
            // field.
            while (IsDelimiter(p[1], delimiters))
                ++p;
            if (field == n)
                break;
            ++field;
            continue;
        }
        if (field == n && *p != '\n')
            value.push_back(*p);
    }
    if (field != n)
        return -1;
    return StoreField(value, out, size);
}

extern "C" void firstWord(char *text)
{
    if (text == nullptr)
        return;
    const char *start = text;
    while (IsBlank(*start))
        ++start;
    size_t n = 0;
    while (start[n] != '\0' && !IsBlank(start[n]))
        ++n;
    // Source and target overlap in the same buffer when blanks were skipped, which memcpy does not
    // allow.
    memmove(text, start, n);
    text[n] = '\0';
}

extern "C" void stripQuotes(char *text)
{
    if (text == nullptr)
        return;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "stripQuotes: before - %s", text);
    const char *start = text;
    while (*start == '"' || *start == '\'')
        ++start;
    // The text ends at the next quote of either kind, and whatever follows is dropped: "ab" cd
    // becomes ab.
    const size_t n = strcspn(start, "\"'");
    memmove(text, start, n);
    text[n] = '\0';
    LumoZepMsgLog(LumoZepMSG_DEBUG, "stripQuotes: after - %s", text);
}

extern "C" void emptyStep(void) {}
