// Text helpers of the framework utilities.
#include "LumoUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "LumoCommsAddr.h"

extern "C" void checksumBytes(uint32_t *sum, const void *bytes, int n)
{
    if (sum == nullptr || bytes == nullptr)
        return;
    // Addition modulo 2^32 does not depend on order, so the bytes are taken
    // first to last in blocks: a page body goes through here byte by byte.
    const auto *p = static_cast<const signed char *>(bytes);
    uint32_t total = *sum;
    int i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Sixteen bytes at a time: flipping the top bit makes each signed byte
    // b the unsigned b + 128, which the sum-of-absolute-differences against
    // zero adds up in two 64-bit lanes; 128 per byte is taken off at the end.
    if (n >= 16) {
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i zero = _mm_setzero_si128();
        __m128i lanes = _mm_setzero_si128();
        __m128i lanes2 = _mm_setzero_si128();
        for (; i + 64 <= n; i += 64) {
            const auto *at = reinterpret_cast<const __m128i *>(p + i);
            const __m128i a = _mm_sad_epu8(_mm_xor_si128(_mm_loadu_si128(at), flip), zero);
            const __m128i b = _mm_sad_epu8(_mm_xor_si128(_mm_loadu_si128(at + 1), flip), zero);
            const __m128i c = _mm_sad_epu8(_mm_xor_si128(_mm_loadu_si128(at + 2), flip), zero);
            const __m128i d = _mm_sad_epu8(_mm_xor_si128(_mm_loadu_si128(at + 3), flip), zero);
            lanes = _mm_add_epi64(lanes, _mm_add_epi64(a, b));
            lanes2 = _mm_add_epi64(lanes2, _mm_add_epi64(c, d));
        }
        lanes = _mm_add_epi64(lanes, lanes2);
        for (; i + 16 <= n; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_xor_si128(block, flip), zero));
        }
        if (i + 8 <= n) { // eight more, the upper half of the register left zero
            const __m128i lowFlip = _mm_set_epi64x(0, static_cast<long long>(0x8080808080808080ULL));
            const __m128i block = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + i));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_xor_si128(block, lowFlip), zero));
            i += 8;
        }
        const uint64_t unsignedSum = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
                                     static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
        total += static_cast<uint32_t>(unsignedSum - 128u * static_cast<uint64_t>(i));
    }
#endif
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
