// Text helpers of the framework utilities.
#include "LumoUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

#include "LumoCommsAddr.h"

extern "C" void checksumBytes(uint32_t *sum, const void *bytes, int n)
{
    if (sum == nullptr || bytes == nullptr)
        return;
    // Addition modulo 2^32 does not depend on order, so the bytes are taken
    // first to last in fixed-size blocks, which the compiler turns into
    // vector code: a page body goes through here byte by byte.
    const auto *p = static_cast<const signed char *>(bytes);
    constexpr int kBlock = 64;
    uint32_t total = *sum;
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        int32_t block = 0; // at most 64 * 128 in magnitude
        for (int k = 0; k < kBlock; ++k)
            block += p[i + k];
        total += static_cast<uint32_t>(block);
    }
    for (; i < n; ++i)
        total += static_cast<uint32_t>(static_cast<int32_t>(p[i]));
    *sum = total;
}

extern "C" int removeChar(char *text, char c)
{
    if (text == nullptr)
        return -1;
    // In place: the write position never passes the read position.
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in) {
        if (*in == c) {
            ++in;
            if (*in == '\0')
                break;
        }
        *out++ = *in;
    }
    *out = '\0';
    return 0;
}

extern "C" int isCommentLine(const char *line)
{
    return line != nullptr && line[0] == '#' ? 1 : 0;
}

extern "C" char *prependString(char *text, const char *prefix, size_t size)
{
    // Without the buffer's size the result could run past it.
    if (text == nullptr || prefix == nullptr || size == 0)
        return nullptr;
    std::string joined;
    try {
        joined.reserve(strlen(prefix) + strnlen(text, size));
        joined.append(prefix);
        joined.append(text, strnlen(text, size));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    const size_t keep = size >= 2 ? std::min(joined.size(), size - 2) : 0;
    memcpy(text, joined.data(), keep);
    memset(text + keep, 0, size - keep);
    return text;
}

extern "C" char *findCharBackwards(const char *start, const char *from, int c)
{
    if (start == nullptr || from == nullptr || from < start)
        return nullptr;
    for (const char *p = from;; --p) {
        if (*p == static_cast<char>(c))
            return const_cast<char *>(p);
        if (p == start)
            return nullptr;
    }
}

extern "C" char *stristr(const char *text, const char *word)
{
    if (text == nullptr || word == nullptr)
        return nullptr;
    const size_t n = strlen(word);
    for (const char *p = text;; ++p) {
        if (strncasecmp(p, word, n) == 0)
            return const_cast<char *>(p);
        if (*p == '\0')
            return nullptr;
    }
}

extern "C" int checkDottedQuad(const char *text)
{
    return commsValidateIPAddr(text);
}
