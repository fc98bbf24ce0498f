// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the NTLMv2 responses.
// Written from the published algorithms; words are little-endian.
#include "HttpAuth.h"

#include <cstring>

#include <openssl/crypto.h>

namespace {

// Computes MD5 over data that arrives in pieces, and HMAC-MD5 on top of it. A context goes through
// md5Init, any number of md5Update calls and one md5Final; md5Digest wraps these for a single
// buffer. md5Update gathers input into 64-byte blocks and hands each full one to Transform, which
// mixes it into the four state words. The byte count in the context also tells how full its buffer
// is, so the two must change together.
constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

// Rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Building the word from single bytes works for unaligned input and on hosts of either byte order.
// The casts come before the shifts so that a high byte shifted by 24 cannot overflow a signed int.
inline uint32_t LoadLe32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        // Each round of 16 steps has its own mixing function and its own order of reading the
        // words. Step 17 is in round 1, reads word (5 * 17 + 1) % 16 = 6 and rotates by
        // kShift[1][1] = 9.
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        const uint32_t rotated = Rotl(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding to the old state, not replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" void md5Init(Md5Context *context)
{
    std::memcpy(context->state, kInit, sizeof(kInit));
    context->count = 0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

// Takes pieces of any size. With 60 bytes buffered and 10 more coming in, 4 complete the block,
// which is transformed, and the other 6 start the next buffer.
extern "C" void md5Update(Md5Context *context, const void *data, size_t length)
{
    if (length == 0)
        return;
    const auto *in = static_cast<const unsigned char *>(data);
    size_t used = static_cast<size_t>(context->count % 64);
    context->count += length;

    if (used != 0) {
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(context->buffer + used, in, take);
        used += take;
        in += take;
        length -= take;
        // The block is still incomplete, so the input is used up and stays buffered for the next
        // call.
        if (used < 64)
            return;
        Transform(context->state, context->buffer);
    }
    // Whole blocks are read straight from the input without passing through the buffer.
    while (length >= 64) {
        Transform(context->state, in);
        in += 64;
        length -= 64;
    }
    if (length != 0)
        std::memcpy(context->buffer, in, length);
}

// Ends the message and writes 16 bytes. The context is zeroed afterwards and needs md5Init before
// it is used again.
extern "C" void md5Final(unsigned char digest[16], Md5Context *context)
{
    // Pad with 0x80 and zeros to 56 bytes mod 64, then the bit count (64-bit LE).
    const uint64_t bits = context->count * 8;
    // The bit count is taken above because the padding itself goes through md5Update and raises
    // the count. At most 64 bytes of this array are used, when 56 bytes are buffered.
    unsigned char tail[72] = {0x80};
    const size_t used = static_cast<size_t>(context->count % 64);
    // The 8 length bytes must end a block: 3 buffered bytes get 53 of padding, making 56 + 8 = 64,
    // while 60 get 60, making 120 + 8 = 128.
    const size_t padding = used < 56 ? 56 - used : 120 - used;
    unsigned char length[8];
    StoreLe32(length, static_cast<uint32_t>(bits));
    StoreLe32(length + 4, static_cast<uint32_t>(bits >> 32));
    md5Update(context, tail, padding);
    md5Update(context, length, sizeof(length));
    for (int i = 0; i < 4; ++i)
        StoreLe32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof(*context));
}

extern "C" void md5Digest(const void *data, size_t length, unsigned char digest[16])
{
    Md5Context context;
    md5Init(&context);
    md5Update(&context, data, length);
    md5Final(digest, &context);
}

// HMAC hashes the data behind the key block XORed with 0x36, then that digest behind the key block
// XORed with 0x5c.
extern "C" void hmacMd5(const void *data, size_t dataLength, const void *key, size_t keyLength,
                        unsigned char digest[16])
{
    unsigned char block[64] = {};
    // A key over 64 bytes is replaced by its 16-byte digest; a shorter one is used as it is.
    // Either way zeros fill the rest of the block.
    if (keyLength > sizeof(block))
        md5Digest(key, keyLength, block);
    else if (keyLength != 0)
        std::memcpy(block, key, keyLength);

    unsigned char pad[64];
    unsigned char inner[16];
    Md5Context context;

    for (size_t i = 0; i < sizeof(pad); ++i)
        pad[i] = block[i] ^ 0x36;
    md5Init(&context);
    md5Update(&context, pad, sizeof(pad));
    md5Update(&context, data, dataLength);
    md5Final(inner, &context);

    for (size_t i = 0; i < sizeof(pad); ++i)
        pad[i] = block[i] ^ 0x5c;
    md5Init(&context);
    md5Update(&context, pad, sizeof(pad));
    md5Update(&context, inner, sizeof(inner));
    md5Final(digest, &context);

    // The key block is secret material (an NT hash): do not leave it on the stack.
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
}
