// NTLM hashes and responses. DES and MD4 come from OpenSSL's low-level
// functions: OpenSSL 3 keeps them (marked deprecated) in libcrypto itself,
// while their EVP forms live only in the legacy provider, which would have
// to be loaded process-wide (or in a library context of our own) and be
// present on every machine. The deprecation marks are switched off for this
// file alone, before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

#include <cmath>
#include <cstring>

#include "NtlmInternal.h"

namespace ntlm {

namespace {

// Derives the password hashes and challenge responses of NTLM. lmHash and ntHash turn a password
// into 21 bytes, which ntlmCalcResponse splits into three DES keys to encrypt a challenge;
// essResponses does so with a challenge mixed from both sides. Version 2 uses HMAC-MD5 instead:
// ntlmV2Hash binds the NT hash to user and domain, and ntlmV2Response signs the challenge and a
// blob with the result. Multi-byte numbers are stored little-endian.
constexpr uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
// Seconds from 1601-01-01 to 1970-01-01.
constexpr long double kEpochDifference = 11644473600.0L;

void StoreLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreLe64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Spreads 56 key bits over eight bytes, seven in the upper bits of each, and leaves the lowest bit
// for odd parity. Input FF 00 ... gives FF 80 at first; parity then turns FF into FE and leaves 80
// alone.
void ntlmSetupDesKey(const uint8_t k[7], uint8_t key8[8])
{
    key8[0] = k[0];
    key8[1] = static_cast<uint8_t>((k[0] << 7) | (k[1] >> 1));
    key8[2] = static_cast<uint8_t>((k[1] << 6) | (k[2] >> 2));
    key8[3] = static_cast<uint8_t>((k[2] << 5) | (k[3] >> 3));
    key8[4] = static_cast<uint8_t>((k[3] << 4) | (k[4] >> 4));
    key8[5] = static_cast<uint8_t>((k[4] << 3) | (k[5] >> 5));
    key8[6] = static_cast<uint8_t>((k[5] << 2) | (k[6] >> 6));
    key8[7] = static_cast<uint8_t>(k[6] << 1);
    DES_cblock block;
    std::memcpy(block, key8, 8);
    DES_set_odd_parity(&block);
    std::memcpy(key8, block, 8);
    OPENSSL_cleanse(block, sizeof(block));
}

bool desEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8])
{
    DES_cblock key;
    ntlmSetupDesKey(key7, key);
    DES_key_schedule schedule;
    // The unchecked call accepts whatever key a password leads to; the checked one would refuse
    // keys that DES counts as weak.
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock input;
    DES_cblock output;
    std::memcpy(input, in, 8);
    DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
    std::memcpy(out, output, 8);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&schedule, sizeof(schedule));
    return true;
}

// An empty vector may hand over a null pointer, so empty input is hashed from a valid dummy
// address with length 0.
bool md4(const void *data, size_t length, uint8_t digest[16])
{
    static const unsigned char kEmpty = 0;
    const auto *bytes = length != 0 ? static_cast<const unsigned char *>(data) : &kEmpty;
    return MD4(bytes, length, digest) != nullptr;
}

// Each input byte becomes one unit with a zero high byte: "Ab" gives 41 00 62 00.
Bytes utf16le(const std::string &text)
{
    Bytes out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Compares plain letter ranges instead of calling toupper, so the process locale cannot change the
// result.
std::string upperAscii(const std::string &text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Changes only units whose high byte is zero and whose low byte is a to z. The bound i + 1 leaves
// an odd last byte untouched.
Bytes upperUtf16(const uint8_t *data, size_t length)
{
    Bytes out(data, data + length);
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        if (out[i + 1] == 0 && out[i] >= 'a' && out[i] <= 'z')
            out[i] = static_cast<uint8_t>(out[i] - 'a' + 'A');
    return out;
}

bool lmHash(const std::string &password, uint8_t out[21])
{
    uint8_t key[14] = {};
    const std::string upper = upperAscii(password);
    // Passwords over 14 bytes are cut and shorter ones stay zero-filled; each half of 7 bytes then
    // becomes one DES key.
    std::memcpy(key, upper.data(), upper.size() < sizeof(key) ? upper.size() : sizeof(key));
    const bool ok = desEncrypt(key, kLmMagic, out) && desEncrypt(key + 7, kLmMagic, out + 8);
    // The hash has 16 bytes, and 5 zeros bring it to the 21 that ntlmCalcResponse reads as three
    // keys of 7.
    std::memset(out + 16, 0, 5);
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

bool ntHash(const std::string &password, uint8_t out[21])
{
    Bytes unicode = utf16le(password);
    const bool ok = md4(unicode.data(), unicode.size(), out);
    std::memset(out + 16, 0, 5);
    if (!unicode.empty())
        OPENSSL_cleanse(unicode.data(), unicode.size());
    return ok;
}

// The same 8-byte challenge is encrypted under the keys at offsets 0, 7 and 14, giving 3 * 8 = 24
// bytes.
bool ntlmCalcResponse(const uint8_t keys[21], const uint8_t challenge[8], uint8_t out[24])
{
    return desEncrypt(keys, challenge, out) && desEncrypt(keys + 7, challenge, out + 8) &&
           desEncrypt(keys + 14, challenge, out + 16);
}

// The LM field only carries the client challenge, padded with zeros to 24 bytes, so that the
// server can repeat the calculation. The NT response encrypts the first 8 bytes of the MD5 over
// both challenges.
bool essResponses(const uint8_t ntHash21[21], const uint8_t serverChallenge[8],
                  const uint8_t clientChallenge[8], uint8_t lm[24], uint8_t nt[24])
{
    std::memcpy(lm, clientChallenge, 8);
    std::memset(lm + 8, 0, 16);
    uint8_t both[16];
    std::memcpy(both, serverChallenge, 8);
    std::memcpy(both + 8, clientChallenge, 8);
    uint8_t digest[16];
    md5Digest(both, sizeof(both), digest);
    return ntlmCalcResponse(ntHash21, digest, nt);
}

// The user name must already be in upper case; the domain is used exactly as given.
void ntlmV2Hash(const uint8_t ntHash16[16], const Bytes &userUpperUtf16, const Bytes &domainUtf16,
                uint8_t out[16])
{
    Bytes text(userUpperUtf16);
    text.insert(text.end(), domainUtf16.begin(), domainUtf16.end());
    hmacMd5(text.data(), text.size(), ntHash16, 16, out);
}

void ntlmV2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                    const uint8_t clientNonce[8], uint64_t timestamp, const uint8_t *targetInfo,
                    size_t targetInfoLength, uint8_t lm[24], Bytes &nt)
{
    // LMv2: HMAC over server challenge ‖ client nonce, then the nonce.
    uint8_t both[16];
    std::memcpy(both, serverChallenge, 8);
    std::memcpy(both + 8, clientNonce, 8);
    // The HMAC fills lm[0] to lm[15], and the nonce follows in the last 8 of the 24 bytes.
    hmacMd5(both, sizeof(both), v2Hash, 16, lm);
    std::memcpy(lm + 16, clientNonce, 8);

    // NTv2: proof (16) ‖ 01 01 00 00 ‖ 0 ‖ time ‖ nonce ‖ 0 ‖ target info ‖ 0.
    nt.assign(kV2FixedSize + targetInfoLength, 0);
    // The buffer starts out zeroed, so the reserved fields and the closing zeros need no writes of
    // their own. The first 16 bytes are kept for the proof.
    uint8_t *blob = nt.data() + 16;
    StoreLe32(blob, 0x00000101u);
    StoreLe64(blob + 8, timestamp);
    std::memcpy(blob + 16, clientNonce, 8);
    if (targetInfoLength != 0)
        std::memcpy(blob + 28, targetInfo, targetInfoLength);

    // The proof covers the server challenge followed by the blob.
    Bytes proofInput(8 + nt.size() - 16);
    std::memcpy(proofInput.data(), serverChallenge, 8);
    std::memcpy(proofInput.data() + 8, blob, nt.size() - 16);
    // Comes last because the proof depends on the finished blob; it lands in front of the blob and
    // is not part of its own input.
    hmacMd5(proofInput.data(), proofInput.size(), v2Hash, 16, nt.data());
}

// Counts in units of 100 ns since 1601, so 0 gives 116444736000000000 and 1 second gives 10000000
// more. Negative values and NaN are taken as 0.
uint64_t ntlmTimestamp(long double secondsSince1970)
{
    if (!(secondsSince1970 >= 0))
        secondsSince1970 = 0;
    return static_cast<uint64_t>(std::llround((secondsSince1970 + kEpochDifference) * 10000000.0L));
}

}  // namespace ntlm
