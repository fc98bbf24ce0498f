// CRC-32 (reflected 0xEDB88320). Long runs are folded 64 bytes per step with
// carry-less multiplication where the CPU has it; everything else goes through
// slicing-by-16 tables built at compile time.
#include "QuillCrc.h"
#include "QuillCrcInternal.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables makeTables()
{
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int s = 1; s < kSlices; ++s)
            t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFFu];
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u, "CRC table generated wrongly");

inline uint32_t load32le(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The four bytes of w, each through its slice table (slice s + 3 for the low byte).
inline uint32_t fold4(uint32_t w, int s)
{
    const auto &t = kTables;
    return t[s + 3][w & 0xFF] ^ t[s + 2][(w >> 8) & 0xFF] ^ t[s + 1][(w >> 16) & 0xFF] ^ t[s][w >> 24];
}

} // namespace

namespace quill::crc {

uint32_t tableUpdate(uint32_t c, const unsigned char *p, size_t len)
{
    while (len >= 16) {
        c = fold4(load32le(p) ^ c, 12) ^ fold4(load32le(p + 4), 8) ^ fold4(load32le(p + 8), 4) ^
            fold4(load32le(p + 12), 0);
        p += 16;
        len -= 16;
    }
    while (len--)
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__)

bool haveFolding()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return have;
}

#define QUILL_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

QUILL_FOLD_TARGET static inline __m128i load(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// x times both halves of k, folded onto the next 128 bits.
QUILL_FOLD_TARGET static inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folding constants for the reflected polynomial: x^(4*128+32), x^(4*128-32),
// x^(128+32), x^(128-32), x^64 (mod P, bit-reflected), then P and its Barrett
// quotient u = x^64 / P.
QUILL_FOLD_TARGET uint32_t foldUpdate(uint32_t reg, const unsigned char *p, size_t len)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        len -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        len -= 16;
    }

    // 128 bits to 64.
    __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    __m128i hi = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), hi);

    // Barrett reduction to 32 bits.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#else

bool haveFolding()
{
    return false;
}

uint32_t foldUpdate(uint32_t reg, const unsigned char *p, size_t len)
{
    return tableUpdate(reg, p, len);
}

#endif

} // namespace quill::crc

extern "C" uint32_t LumoCrc32(uint32_t crc, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint32_t reg = ~crc;
    if (len >= 64 && quill::crc::haveFolding()) {
        size_t run = len & ~size_t(15);
        reg = quill::crc::foldUpdate(reg, p, run);
        p += run;
        len -= run;
    }
    return ~quill::crc::tableUpdate(reg, p, len);
}
