// Base64 encoding and the text and binary decoders.
#include "LumoBase64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Converts between bytes and Base64 text under rules that differ by caller. The encoders share
// EncodeInto, which adds no NUL and writes to storage already sized by EncodedLength. base64Decode
// and lumo_base64_decode share Decode but differ in stray characters and size limit;
// base64DecodeLine has its own loop, which takes unpadded tails and refuses blanks inside the
// data. The decoders collect into a vector first, so refused input leaves the caller's outputs
// untouched.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for anything else.
int SextetOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Rounds up to whole groups of three bytes, at four characters a group: 4 bytes give (4 + 2) / 3 *
// 4 = 8. The terminating NUL is not counted.
size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

void EncodeInto(const unsigned char *in, size_t n, char *out)
{
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // Leftover bytes sit at the top of the 24-bit value as if zeros followed, and '=' replaces the
    // characters without input bits: 'M' (77) gives the sextets 19 and 16, hence "TQ==".
    if (n - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
}

enum class Stray { Skip, Refuse };

// Shared decoder. Returns false for malformed input or when more than
// max_bytes would be produced (max_bytes 0: no limit).
bool Decode(const char *text, size_t len, Stray stray, size_t max_bytes,
            std::vector<unsigned char> &out)
{
    uint32_t group = 0;
    int have = 0;
    bool padded = false;
    size_t i = 0;
    for (; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            padded = true;
            break;
        }
        const int v = SextetOf(c);
        if (v < 0) {
            if (stray == Stray::Skip || IsWhite(c))
                continue;
            return false;
        }
        group = (group << 6) | uint32_t(v);
        if (++have == 4) {
            if (max_bytes != 0 && out.size() + 3 > max_bytes)
                return false;
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>(group >> 8));
            out.push_back(static_cast<unsigned char>(group));
            group = 0;
            have = 0;
        }
    }
    // Skip mode ignores whatever follows the first '='. Refuse mode accepts further '=' and white
    // space there, without counting them.
    if (padded && stray == Stray::Refuse) {
        for (; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c != '=' && !IsWhite(c))
                return false;
        }
    }
    if (have == 0)
        return true;
    // A lone character carries 6 bits, too few for a byte; a tail of two or three is complete only
    // with a '=' after it.
    if (have == 1 || !padded)
        return false;
    const size_t extra = have == 2 ? 1 : 2;
    if (max_bytes != 0 && out.size() + extra > max_bytes)
        return false;
    // Moves the tail to where a full group would have it: "TQ==" leaves 19 * 64 + 16 = 1232, which
    // shifted by 12 bits has the top byte 77, 'M'.
    group <<= 6 * (4 - have);
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (extra == 2)
        out.push_back(static_cast<unsigned char>(group >> 8));
    return true;
}

// The text form never yields more than this many bytes.
constexpr size_t kTextDecodeLimit = 255;

} // namespace

// A null text encodes as the empty string. The caller must provide EncodedLength(n) + 1 bytes, as
// no size is passed in.
extern "C" void base64Encode(const char *text, char *out)
{
    if (out == nullptr)
        return;
    const size_t n = text != nullptr ? strlen(text) : 0;
    EncodeInto(reinterpret_cast<const unsigned char *>(text), n, out);
    out[EncodedLength(n)] = '\0';
}

// The caller owns the malloc'ed result. More than 255 decoded bytes give null, not a shortened
// text; empty input gives an empty string.
extern "C" char *base64Decode(const char *text)
{
    if (text == nullptr)
        return nullptr;
    std::vector<unsigned char> bytes;
    if (!Decode(text, strlen(text), Stray::Skip, kTextDecodeLimit, bytes))
        return nullptr;
    // The result is a C string, so it ends at the first decoded zero byte.
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0)
        ++n;
    char *result = static_cast<char *>(malloc(n + 1));
    if (result == nullptr)
        return nullptr;
    if (n > 0)
        memcpy(result, bytes.data(), n);
    result[n] = '\0';
    return result;
}

extern "C" int lumo_base64_decode(const char *text, size_t len, unsigned char **out, size_t *out_len)
{
    if (text == nullptr || out == nullptr || out_len == nullptr)
        return -1;
    std::vector<unsigned char> bytes;
    if (!Decode(text, len, Stray::Refuse, 0, bytes))
        return -1;
    // The extra byte keeps the request above zero for empty data and holds a terminator that
    // out_len leaves out.
    unsigned char *result = static_cast<unsigned char *>(malloc(bytes.size() + 1));
    if (result == nullptr)
        return -1;
    if (!bytes.empty())
        memcpy(result, bytes.data(), bytes.size());
    result[bytes.size()] = 0;
    *out = result;
    *out_len = bytes.size();
    return 0;
}

extern "C" int base64EncodeBuffer(const unsigned char *in, size_t in_len, char *out, size_t out_size,
                                  size_t *encoded_len)
{
    if (in == nullptr && in_len != 0)
        return -7;
    const size_t need = EncodedLength(in_len);
    // Set before the size check, so a call with a null out and out_size 0 still learns the length
    // when it gets -3.
    if (encoded_len != nullptr)
        *encoded_len = need;
    if (out_size < need || (out == nullptr && out_size != 0))
        return -3;
    if (need != 0)
        EncodeInto(in, in_len, out);
    // The NUL is optional: 5 bytes need 8 characters, so out_size 8 succeeds unterminated and 9
    // adds the NUL.
    if (out_size > need)
        out[need] = '\0';
    return 0;
}

extern "C" int base64DecodeLine(const char *line, unsigned char *buffer, int size)
{
    if (line == nullptr || buffer == nullptr || size < 0)
        return -1;
    // '+' is also an alphabet character, so it counts as a prefix only with a blank behind it.
    if (line[0] == '+' && line[1] == ' ')
        line += 2;
    size_t len = 0;
    while (line[len] != '\0' && line[len] != '\r' && line[len] != '\n' && line[len] != '=')
        ++len;
    // Padding is optional in a line: decode as if the line ended with "=".
    std::vector<unsigned char> bytes;
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < len; ++i) {
        const int v = SextetOf(static_cast<unsigned char>(line[i]));
        if (v < 0)
            return -1;
        group = (group << 6) | uint32_t(v);
        if (++have == 4) {
            bytes.push_back(static_cast<unsigned char>(group >> 16));
            bytes.push_back(static_cast<unsigned char>(group >> 8));
            bytes.push_back(static_cast<unsigned char>(group));
            group = 0;
            have = 0;
        }
    }
    if (have == 1)
        return -1;
    if (have > 1) {
        group <<= 6 * (4 - have);
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (have == 3)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
    }
    if (bytes.size() > static_cast<size_t>(size))
        return -1;
    if (!bytes.empty())
        memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}
