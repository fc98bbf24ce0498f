// NTLM message layouts: the type-1 message we send, the type-2 message we
// read, the type-3 message we answer with. All integers little-endian; a
// security buffer is {length u16, maximum length u16, offset u32}.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoBase64.h"
#include "NtlmInternal.h"

namespace ntlm {

namespace {

// The closing zero is part of the signature, and the comparison in parseType2 covers all eight
// bytes.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

uint16_t LoadLe16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t LoadLe32(const uint8_t *p)
{
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more shifted by 24 would not fit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Keeps only the low 16 bits, so callers must bound the length first. 0x0118 is stored as the
// bytes 18 01.
void StoreLe16(uint8_t *p, size_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void StoreLe32(uint8_t *p, size_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes eight bytes; the length and the maximum length are given the same value.
void StoreSecurityBuffer(uint8_t *p, size_t length, size_t offset)
{
    StoreLe16(p, length);
    StoreLe16(p + 2, length);
    StoreLe32(p + 4, offset);
}

void Wipe(Bytes &bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

// Writes to the result only on success. The target information is a pointer into the message, so
// the message must outlive the parsed struct.
bool parseType2(const uint8_t *message, size_t length, Type2 *out)
{
    // The minimum of 32 bytes covers each fixed read below, the last being the challenge in bytes
    // 24 to 31.
    if (message == nullptr || length < kType2MinimumSize)
        return false;
    if (std::memcmp(message, kSignature, sizeof(kSignature)) != 0 || LoadLe32(message + 8) != 2)
        return false;
    Type2 parsed;
    parsed.flags = LoadLe32(message + 20);
    std::memcpy(parsed.challenge, message + 24, 8);
    if (parsed.flags & kFlagTargetInfo) {
        // The target-information buffer field fills bytes 40 to 47, so a message announcing it
        // needs at least 48.
        if (length < 48)
            return false;
        const size_t infoLength = LoadLe16(message + 40);
        const size_t infoOffset = LoadLe32(message + 44);
        // Subtracting after the offset check avoids a sum that could wrap. With a length of 60 and
        // an offset of 48, 12 bytes are accepted and 13 are refused.
        if (infoOffset > length || infoLength > length - infoOffset)
            return false;
        parsed.targetInfo = message + infoOffset;
        parsed.targetInfoLength = infoLength;
    }
    *out = parsed;
    return true;
}

// On success the value points into the given data and may have length zero; on failure neither
// output is written.
bool ntlmFindAvPair(const uint8_t *info, size_t length, uint16_t id, const uint8_t **value,
                    size_t *valueLength)
{
    if (info == nullptr)
        return false;
    size_t pos = 0;
    // The position never passes the length, so the unsigned subtraction cannot wrap. A pair with 4
    // value bytes at position 0 moves it to 4, then to 8.
    while (length - pos >= 4) {
        const uint16_t pairId = LoadLe16(info + pos);
        const size_t pairLength = LoadLe16(info + pos + 2);
        pos += 4;
        if (pairId == 0 || pairLength > length - pos)  // end of list, or a pair past the data
            return false;
        if (pairId == id) {
            *value = info + pos;
            *valueLength = pairLength;
            return true;
        }
        pos += pairLength;
    }
    return false;
}

// A backslash wins even when a slash comes earlier: "a/b\\c" gives domain "a/b" and user "c". A
// leading separator gives an empty domain with hasDomain set, and buildType3 then does not fall
// back to the server's name.
UserParts splitUser(const std::string &userText)
{
    UserParts parts;
    size_t separator = userText.find('\\');
    if (separator == std::string::npos)
        separator = userText.find('/');
    if (separator == std::string::npos) {
        parts.user = userText;
        return parts;
    }
    parts.hasDomain = true;
    parts.domain = userText.substr(0, separator);
    parts.user = userText.substr(separator + 1);
    return parts;
}

// The names go in as 8-bit text, the host right after the header and then the domain. For host
// "PC1" and user "LAB\\ann" the host is at 32, the domain at 35 and the total is 38.
int buildType1(const std::string &hostName, const std::string &userText, Bytes &out)
{
    const UserParts parts = splitUser(userText);
    const size_t hostLength = hostName.size();
    const size_t domainLength = parts.hasDomain ? parts.domain.size() : 0;
    const size_t total = kType1HeaderSize + hostLength + domainLength;
    if (total > NTLM_MAX_MESSAGE)
        return NTLM_OUTPUT_TOO_BIG;

    out.assign(total, 0);
    uint8_t *m = out.data();
    std::memcpy(m, kSignature, sizeof(kSignature));
    StoreLe32(m + 8, 1);
    StoreLe32(m + 12, kType1Flags);
    StoreSecurityBuffer(m + 16, domainLength, parts.hasDomain ? kType1HeaderSize + hostLength : 4);
    StoreSecurityBuffer(m + 24, hostLength, kType1HeaderSize);
    std::memcpy(m + kType1HeaderSize, hostName.data(), hostLength);
    if (domainLength != 0)
        std::memcpy(m + kType1HeaderSize + hostLength, parts.domain.data(), domainLength);
    return NTLM_OUTPUT_OK;
}

// Sizes and checks everything first and fills the output last, so a failure leaves the caller's
// buffer as it was. NTLMv2 takes precedence when requested; otherwise the server's flag picks
// between extended session security and the plain LM and NT responses.
int buildType3(const Type3Input &input, Bytes &out)
{
    Type2 type2;
    if (!parseType2(input.type2, input.type2Length, &type2))
        return NTLM_OUTPUT_FAILED;

    // Names: an explicit domain is upper-cased; without one the server's
    // NetBIOS computer name from the target information stands in for it.
    const UserParts parts = splitUser(input.userText);
    Bytes domain;
    if (parts.hasDomain) {
        domain = utf16le(upperAscii(parts.domain));
    } else {
        size_t infoLength = 0;
        const uint8_t *info = ntlmTargetInfo(type2, &infoLength);
        const uint8_t *name = nullptr;
        size_t nameLength = 0;
        if (ntlmFindAvPair(info, infoLength, kAvNbComputerName, &name, &nameLength))
            domain = upperUtf16(name, nameLength);
    }
    const Bytes user = utf16le(parts.user);
    const Bytes host = utf16le(input.hostName);

    // The whole message must fit: names, both responses and, for NTLMv2,
    // the server-chosen target information (capped before anything is copied).
    const size_t names = domain.size() + user.size() + host.size();
    size_t ntLength = kResponseSize;
    if (input.v2) {
        if (type2.targetInfoLength > kMaxTargetInfo)
            return NTLM_OUTPUT_TOO_BIG;
        // With 100 bytes of target information the NT response takes 148 bytes, and the total
        // below becomes 64 + 24 + 148 = 236 plus the names.
        ntLength = kV2FixedSize + type2.targetInfoLength;
    }
    const size_t total = kType3HeaderSize + names + kResponseSize + ntLength;
    if (total > NTLM_MAX_MESSAGE)
        return NTLM_OUTPUT_TOO_BIG;

    const bool ess = (type2.flags & kFlagExtendedSessionSecurity) != 0;
    uint8_t hash[21];
    uint8_t lm[kResponseSize];
    Bytes nt;
    // The 16-byte hash comes padded with five zero bytes, because ntlmCalcResponse cuts its input
    // into three 7-byte keys. The NTLMv2 path uses only the first 16.
    bool ok = ntHash(input.password, hash);
    if (ok && input.v2) {
        // No target information announced: the NTv2 response carries none.
        uint8_t v2Hash[16];
        // The user is upper-cased only for the hash; the message carries it as typed. The domain
        // goes into both as the same bytes.
        ntlmV2Hash(hash, utf16le(upperAscii(parts.user)), domain, v2Hash);
        ntlmV2Response(v2Hash, type2.challenge, input.clientNonce, input.timestamp, type2.targetInfo,
                       type2.targetInfoLength, lm, nt);
        OPENSSL_cleanse(v2Hash, sizeof(v2Hash));
    } else if (ok && ess) {
        // The response functions write through a raw pointer, so the vector needs its full size
        // beforehand.
        nt.assign(kResponseSize, 0);
        ok = essResponses(hash, type2.challenge, input.clientNonce, lm, nt.data());
    } else if (ok) {
        nt.assign(kResponseSize, 0);
        uint8_t lmKeys[21];
        // The chain stops at the first failing step; the responses may then be unset, but the
        // check below returns before they are used.
        ok = lmHash(input.password, lmKeys) && ntlmCalcResponse(lmKeys, type2.challenge, lm) &&
             ntlmCalcResponse(hash, type2.challenge, nt.data());
        OPENSSL_cleanse(lmKeys, sizeof(lmKeys));
    }
    // The NT hash can stand in for the password in these calculations, so it is wiped as soon as
    // all branches are done with it.
    OPENSSL_cleanse(hash, sizeof(hash));
    // The size check protects the final copy, which reads ntLength bytes from this vector.
    if (!ok || nt.size() != ntLength) {
        Wipe(nt);
        return NTLM_OUTPUT_FAILED;
    }

    // The flags say which response form we used.
    uint32_t flags = kType3Flags;
    // Clearing the bit turns 0xa0888205 into 0xa0808205. It follows the server's flag, also when
    // NTLMv2 was used.
    if (!ess)
        flags &= ~kFlagExtendedSessionSecurity;

    // The payload order is domain, user, host, LM, NT. With 6 bytes for each name the offsets are
    // 64, 70, 76, 82 and 106; the names have an even length, being UTF-16.
    const size_t domainOffset = kType3HeaderSize;
    const size_t userOffset = domainOffset + domain.size();
    const size_t hostOffset = userOffset + user.size();
    const size_t lmOffset = hostOffset + host.size();
    const size_t ntOffset = lmOffset + kResponseSize;

    out.assign(total, 0);
    uint8_t *m = out.data();
    std::memcpy(m, kSignature, sizeof(kSignature));
    StoreLe32(m + 8, 3);
    StoreSecurityBuffer(m + 12, kResponseSize, lmOffset);
    StoreSecurityBuffer(m + 20, ntLength, ntOffset);
    StoreSecurityBuffer(m + 28, domain.size(), domainOffset);
    StoreSecurityBuffer(m + 36, user.size(), userOffset);
    StoreSecurityBuffer(m + 44, host.size(), hostOffset);
    StoreSecurityBuffer(m + 52, 0, total);  // no session key
    StoreLe32(m + 60, flags);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!domain.empty())
        std::memcpy(m + domainOffset, domain.data(), domain.size());
    if (!user.empty())
        std::memcpy(m + userOffset, user.data(), user.size());
    if (!host.empty())
        std::memcpy(m + hostOffset, host.data(), host.size());
    std::memcpy(m + lmOffset, lm, kResponseSize);
    std::memcpy(m + ntOffset, nt.data(), ntLength);
    // Wipes the local copies only. The responses remain in the output, which ntlmOutput wipes
    // after encoding it.
    OPENSSL_cleanse(lm, sizeof(lm));
    Wipe(nt);
    return NTLM_OUTPUT_OK;
}

char *headerText(int leg, const Bytes &message)
{
    size_t encodedLength = 0;
    // The first pass has no output buffer and only yields the encoded length; the second pass,
    // below, writes the text.
    base64EncodeBuffer(message.data(), message.size(), nullptr, 0, &encodedLength);
    const char *prefix = leg == HTTP_AUTH_LEG_PROXY ? "Proxy-" : "";
    const char *name = "Authorization: NTLM ";
    // The three extra bytes are for the carriage return, the line feed and the terminator.
    const size_t size = std::strlen(prefix) + std::strlen(name) + encodedLength + 3;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr)
        return nullptr;
    int used = std::snprintf(text, size, "%s%s", prefix, name);
    size_t written = 0;
    if (used < 0 || base64EncodeBuffer(message.data(), message.size(), text + used, size - used,
                                       &written) != 0) {
        std::free(text);
        return nullptr;
    }
    // Copies the literal's own zero byte as well, which terminates the text right after the line
    // break.
    std::memcpy(text + used + written, "\r\n", 3);
    return text;
}

}  // namespace ntlm
