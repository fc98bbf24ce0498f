// The NTLM engine's inner steps: hashes, responses, message layouts.
// Inputs that the public calls take from the system (host name, client
// nonce, time stamp) are explicit here, so the layouts can be checked
// against fixed values.
#ifndef LUMO_HTTP_NTLM_INTERNAL_H
#define LUMO_HTTP_NTLM_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "HttpAuth.h"

namespace ntlm {

using Bytes = std::vector<uint8_t>;

// Message flags.
constexpr uint32_t kFlagExtendedSessionSecurity = 0x00080000u;
constexpr uint32_t kFlagTargetInfo = 0x00800000u;
// Unicode, OEM, request target, NTLM, domain and workstation supplied,
// always sign, extended session security, 128-bit, 56-bit.
constexpr uint32_t kType1Flags = 0xa008b207u;
// Unicode, request target, NTLM, always sign, extended session security,
// target information, 128-bit, 56-bit.
constexpr uint32_t kType3Flags = 0xa0888205u;

constexpr size_t kType1HeaderSize = 32;
constexpr size_t kType2MinimumSize = 32;
constexpr size_t kType3HeaderSize = 64;
constexpr size_t kResponseSize = 24;
constexpr size_t kV2FixedSize = 48;  // NTv2 response without the target information
// The most target information a type-3 message can carry beside its own
// header and the LMv2 response (before any names): the cap on what a
// server's type-2 message may make us copy.
constexpr size_t kMaxTargetInfo = NTLM_MAX_MESSAGE - kType3HeaderSize - kResponseSize - kV2FixedSize;
// Target-information pair of the server's NetBIOS computer name.
constexpr uint16_t kAvNbComputerName = 1;

// ---- primitives (OpenSSL DES and MD4) ----

// Spreads 56 key bits over 8 bytes, 7 bits each, with odd parity.
void ntlmSetupDesKey(const uint8_t key7[7], uint8_t key8[8]);
// One DES-ECB block with the 7-byte key.
bool desEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]);
bool md4(const void *data, size_t length, uint8_t digest[16]);

// ---- hashes and responses ----

// Each 8-bit character followed by a zero byte.
Bytes utf16le(const std::string &text);
// ASCII letters upper-cased, other bytes as they are.
std::string upperAscii(const std::string &text);
// UTF-16LE code units below 0x80 upper-cased.
Bytes upperUtf16(const uint8_t *data, size_t length);

// LM hash (16 bytes) followed by 5 zero bytes.
bool lmHash(const std::string &password, uint8_t out[21]);
// NT hash (MD4 of the UTF-16LE password, 16 bytes) followed by 5 zero bytes.
bool ntHash(const std::string &password, uint8_t out[21]);
// Three DES encryptions of the challenge with keys from bytes 0-6, 7-13, 14-20.
bool ntlmCalcResponse(const uint8_t keys[21], const uint8_t challenge[8], uint8_t out[24]);
// NTLMv1 with extended session security: LM = client challenge and 16 zero
// bytes; NT = ntlmCalcResponse over MD5(server ‖ client challenge)[0..8].
bool essResponses(const uint8_t ntHash21[21], const uint8_t serverChallenge[8],
                  const uint8_t clientChallenge[8], uint8_t lm[24], uint8_t nt[24]);
// HMAC-MD5 with the NT hash as key over the user (upper-cased, UTF-16LE) and
// the domain bytes as given (UTF-16LE).
void ntlmV2Hash(const uint8_t ntHash16[16], const Bytes &userUpperUtf16, const Bytes &domainUtf16,
                uint8_t out[16]);
// LMv2 (24 bytes) and NTv2 (target-information length + 48 bytes).
void ntlmV2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                    const uint8_t clientNonce[8], uint64_t timestamp, const uint8_t *targetInfo,
                    size_t targetInfoLength, uint8_t lm[24], Bytes &nt);
// 100-nanosecond units since 1601 from seconds since 1970, rounded.
uint64_t ntlmTimestamp(long double secondsSince1970);

// ---- messages ----

struct Type2 {
    uint32_t flags = 0;
    uint8_t challenge[8] = {};
    const uint8_t *targetInfo = nullptr;  // inside the message; null when not announced
    size_t targetInfoLength = 0;
};

// Checks a received type-2 message and points into it. False for a wrong
// signature or type, fewer than 32 bytes, or announced target information
// whose buffer field or bytes lie outside the message.
bool parseType2(const uint8_t *message, size_t length, Type2 *out);
// ntlmTargetInfo: the announced target information of a parsed message.
inline const uint8_t *ntlmTargetInfo(const Type2 &type2, size_t *length)
{
    *length = type2.targetInfoLength;
    return type2.targetInfo;
}
// The first pair with `id`; never reads past `length`. False when absent.
bool ntlmFindAvPair(const uint8_t *info, size_t length, uint16_t id, const uint8_t **value,
                    size_t *valueLength);

// The user text split at the first backslash, else at the first "/".
struct UserParts {
    bool hasDomain = false;
    std::string domain;
    std::string user;
};
UserParts splitUser(const std::string &userText);

// The type-1 message; NTLM_OUTPUT_TOO_BIG past NTLM_MAX_MESSAGE.
int buildType1(const std::string &hostName, const std::string &userText, Bytes &out);

struct Type3Input {
    std::string hostName;
    std::string userText;
    std::string password;
    bool v2 = false;
    const uint8_t *type2 = nullptr;
    size_t type2Length = 0;
    uint8_t clientNonce[8] = {};
    uint64_t timestamp = 0;
};
// The type-3 message; an NtlmOutputResult (TOO_BIG when the whole message
// would pass NTLM_MAX_MESSAGE, FAILED for an unusable type-2 message).
int buildType3(const Type3Input &input, Bytes &out);

// "<prefix>Authorization: NTLM <base64>\r\n" as a malloc'd text, or null.
char *headerText(int leg, const Bytes &message);

}  // namespace ntlm

#endif
