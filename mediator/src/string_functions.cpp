// String helpers with bounded output.
#include "string_functions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoZepMsg.h"

namespace {

// Builds results in a std::string first and copies them out through sf_copyBounded, which refuses
// a text that doesn't fit instead of cutting it. Since the result is complete before the output is
// written, the join and replace functions may write over their own input. The array helpers return
// malloc'd memory that the caller frees, closed by -1 or a null pointer.
int copy_out(const std::string &s, char *out, size_t size)
{
    return sf_copyBounded(out, size, s.data(), s.size());
}

} // namespace

extern "C" {

int sf_copyBounded(char *out, size_t size, const char *text, size_t length)
{
    if (out == nullptr || size == 0)
        return 1;
    // The terminator needs a byte of its own, so three characters need a size of at least 4. On
    // refusal the output becomes an empty text.
    if (text == nullptr || length >= size) {
        out[0] = '\0';
        return 1;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return 0;
}

int sf_joinArray(const char *const *texts, int count, char separator, char *out, size_t size)
{
    std::string joined;
    for (int i = 0; i < count; ++i) {
        joined += texts[i] == nullptr ? "" : texts[i];
        joined += separator;
    }
    // The returned length is taken before the last separator is removed: joining a and b with a
    // comma writes `a,b` but returns 4. An empty list gives 0.
    int full = static_cast<int>(joined.size());
    if (!joined.empty())
        joined.pop_back();
    return copy_out(joined, out, size) == 0 ? full : -1;
}

int sf_startsWith(const char *text, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return std::strlen(text) >= n && std::memcmp(text, prefix, n) == 0 ? 1 : 0;
}

int sf_endsWith(const char *text, const char *suffix)
{
    size_t t = std::strlen(text), n = std::strlen(suffix);
    // The length check comes first, so the comparison never starts before the text.
    return t >= n && std::memcmp(text + t - n, suffix, n) == 0 ? 1 : 0;
}

int sf_replaceCharInString(char c, const char *replacement, const char *in, char *out, size_t size)
{
    std::string s;
    for (const char *p = in; *p != '\0'; ++p) {
        if (*p == c)
            s += replacement;
        else
            s += *p;
    }
    return copy_out(s, out, size);
}

void sf_replaceCharInSameString(char c, char with, char *text)
{
    for (char *p = text; *p != '\0'; ++p)
        if (*p == c)
            *p = with;
}

char *stringToLower(char *text)
{
    // The cast keeps characters above 127 from reaching tolower as negative values, which it
    // doesn't accept.
    for (char *p = text; *p != '\0'; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

char *stringToUpper(char *text)
{
    for (char *p = text; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

int isStringMemberOfArray(const char *text, const char *const *texts, int count)
{
    // Null entries of the array are skipped, but text itself must not be null.
    for (int i = 0; i < count; ++i)
        if (texts[i] != nullptr && std::strcmp(text, texts[i]) == 0)
            return 1;
    return 0;
}

// Lists the positions in texts whose string also occurs in set, in rising order: texts a, b, c
// with set c, a gives 0, 2, -1.
int *buildStringIndicesArray(const char *const *texts, int count, const char *const *set, int set_count)
{
    // One extra element holds the closing -1, even when nothing matches or count is negative.
    auto *out = static_cast<int *>(std::malloc(sizeof(int) * (static_cast<size_t>(count < 0 ? 0 : count) + 1)));
    if (out == nullptr)
        return nullptr;
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (isStringMemberOfArray(texts[i], set, set_count))
            out[n++] = i;
    out[n] = -1;
    return out;
}

void sortStringArray(char **texts, int count)
{
    // Reorders the pointers, not the characters, by byte value; null entries are not allowed.
    std::sort(texts, texts + count, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
}

char **sf_duplicateStringArray(const char *const *texts, int count)
{
    // The zeroed extra element leaves the array null-terminated.
    auto **out = static_cast<char **>(std::calloc(static_cast<size_t>(count < 0 ? 0 : count) + 1, sizeof(char *)));
    for (int i = 0; out != nullptr && i < count; ++i) {
        out[i] = strdup(texts[i] == nullptr ? "" : texts[i]);
        if (out[i] == nullptr) {
            // Frees the copies made so far, so the caller gets either a full array or null.
            for (int j = 0; j < i; ++j)
                std::free(out[j]);
            std::free(out);
            out = nullptr;
        }
    }
    if (out == nullptr)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Couldn't allocate memory for string array");
    return out;
}

} // extern "C"
