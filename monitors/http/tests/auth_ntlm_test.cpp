// The NTLM engine's hashes, responses and message layouts against the
// protocol's published example values, and its handling of crafted type-2
// messages.
#include <gtest/gtest.h>

#include <cstring>

#include "HttpAuth.h"
#include "NtlmInternal.h"
#include "auth_test_support.h"

namespace {

using authtest::Bytes;
using authtest::FromHex;
using authtest::Hex;

// The published example: user "User", domain "Domain", password "Password".
const Bytes kServerChallenge = FromHex("0123456789abcdef");
// A fixed value where a real exchange uses a random one; only so do the responses below come out
// the same each time.
const Bytes kClientChallenge = FromHex("aaaaaaaaaaaaaaaa");

// The empty text hashes nothing but padding, and the 80 digits run over the 64-byte block size, so
// a second block is processed too.
TEST(NtlmPrimitives, Md4PublishedSuite)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto &[text, digest] : cases) {
        uint8_t out[16];
        // An assertion, because out holds nothing defined when md4 fails.
        ASSERT_TRUE(ntlm::md4(text.data(), text.size(), out));
        EXPECT_EQ(Hex(out, 16), digest) << text;
    }
}

// A DES key is 56 bits spread over 8 bytes, seven in the upper bits of each, with the lowest bit
// making the count of ones odd. The first byte 0x12 holds the bits 0001001 for the key; as they
// contain two ones, the parity bit is set and the output byte is 0x13.
TEST(NtlmPrimitives, DesKeyHasOddParityAndKeepsTheKeyBits)
{
    const uint8_t key7[7] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
    uint8_t key8[8];
    ntlm::ntlmSetupDesKey(key7, key8);
    uint64_t bits = 0;
    for (uint8_t b : key8) {
        EXPECT_EQ(__builtin_popcount(b) % 2, 1) << std::hex << int(b);
        // Drops the parity bit and joins the eight 7-bit groups again, which gives 56 bits to
        // compare with the seven input bytes.
        bits = bits << 7 | (b >> 1);
    }
    uint64_t original = 0;
    for (uint8_t b : key7)
        original = original << 8 | b;
    EXPECT_EQ(bits, original);
}

// The hash buffers are 21 bytes: 16 of hash and 5 of zero padding. ntlmCalcResponse cuts them into
// three 7-byte DES keys and encrypts the 8-byte challenge with each, which makes the 24 bytes of
// the response.
TEST(NtlmPrimitives, PublishedHashesAndV1Responses)
{
    uint8_t lm[21];
    uint8_t nt[21];
    ASSERT_TRUE(ntlm::lmHash("Password", lm));
    ASSERT_TRUE(ntlm::ntHash("Password", nt));
    EXPECT_EQ(Hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(Hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
    // The padding is part of the third DES key, so anything but zeros here would change the last 8
    // bytes of the response.
    EXPECT_EQ(Hex(lm + 16, 5), "0000000000");

    uint8_t response[24];
    ASSERT_TRUE(ntlm::ntlmCalcResponse(lm, kServerChallenge.data(), response));
    EXPECT_EQ(Hex(response, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    ASSERT_TRUE(ntlm::ntlmCalcResponse(nt, kServerChallenge.data(), response));
    EXPECT_EQ(Hex(response, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    // The LM hash only sees the first 14 characters, upper-cased.
    uint8_t longer[21];
    // 19 characters in mixed case. Cut to 14 and upper-cased they are the text hashed next, so
    // both results must agree, padding included.
    ASSERT_TRUE(ntlm::lmHash("passwordPASSWORDxyz", longer));
    uint8_t cut[21];
    ASSERT_TRUE(ntlm::lmHash("PASSWORDPASSWO", cut));
    EXPECT_EQ(Hex(longer, 21), Hex(cut, 21));
}

// With extended session security the LM field no longer holds an LM response: it carries the
// 8-byte client challenge followed by 16 zeros. The NT response is computed over both challenges,
// so the server needs that field to check it.
TEST(NtlmPrimitives, PublishedExtendedSessionSecurityResponses)
{
    uint8_t nt[21];
    ASSERT_TRUE(ntlm::ntHash("Password", nt));
    uint8_t lmResponse[24];
    uint8_t ntResponse[24];
    ASSERT_TRUE(ntlm::essResponses(nt, kServerChallenge.data(), kClientChallenge.data(), lmResponse,
                                   ntResponse));
    EXPECT_EQ(Hex(lmResponse, 24), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(Hex(ntResponse, 24), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(NtlmPrimitives, PublishedV2Responses)
{
    uint8_t nt[21];
    ASSERT_TRUE(ntlm::ntHash("Password", nt));
    uint8_t v2Hash[16];
    // ntlmV2Hash takes the names as UTF-16LE and is handed the user already upper-cased, while the
    // domain keeps the case it is given. The same domain in other letters gives another hash.
    ntlm::ntlmV2Hash(nt, ntlm::utf16le("USER"), ntlm::utf16le("Domain"), v2Hash);
    EXPECT_EQ(Hex(v2Hash, 16), "0c868a403bfd7a93a3001ef22ef02e3f");

    const Bytes info = authtest::ExampleTargetInfo();
    uint8_t lm[24];
    Bytes ntResponse;
    // The timestamp is 0 here, so that the blob and the proof over it have fixed values.
    ntlm::ntlmV2Response(v2Hash, kServerChallenge.data(), kClientChallenge.data(), 0, info.data(),
                         info.size(), lm, ntResponse);
    // The LMv2 response is a 16-byte keyed hash followed by the client challenge itself.
    EXPECT_EQ(Hex(lm, 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // The 48 bytes around the target information are 16 of proof, 28 of fixed blob header and 4
    // zeros at the end.
    ASSERT_EQ(ntResponse.size(), info.size() + 48);
    EXPECT_EQ(Hex(ntResponse.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    // What follows the proof: version and reserved bytes (8), timestamp (8), client challenge (8),
    // four zeros, the target information and four more zeros.
    const Bytes blob(ntResponse.begin() + 16, ntResponse.end());
    EXPECT_EQ(Hex(blob), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" +
                             Hex(info) + "00000000");
}

TEST(NtlmPrimitives, TimestampCountsTenthsOfMicrosecondsSince1601)
{
    // The Unix epoch lies 11644473600 seconds after the start of 1601; times ten million units a
    // second that is the number here.
    EXPECT_EQ(ntlm::ntlmTimestamp(0), 116444736000000000ull);
    // One and a half seconds add 15000000 units.
    EXPECT_EQ(ntlm::ntlmTimestamp(1.5L), 116444736015000000ull);
    // 1.00000004 seconds are 10000000.4 units, and the 0.4 is dropped.
    EXPECT_EQ(ntlm::ntlmTimestamp(1.00000004L), 116444736010000000ull);  // rounded to the unit
}

// A type-1 message is a 32-byte header, then the workstation, then the domain, both in 8-bit
// characters and in the case given. In the first example the parts are 32 + 6 + 4 = 42 bytes, with
// the domain at 38 (0x26).
TEST(NtlmType1, LayoutWithDomainSlashAndWithout)
{
    Bytes message;
    ASSERT_EQ(ntlm::buildType1("myhost", "CORP\\ops", message), NTLM_OUTPUT_OK);
    EXPECT_EQ(Hex(message), "4e544c4d53535000" "01000000" "07b208a0"
                            "0400040026000000"    // domain: 4 bytes at 32 + 6
                            "0600060020000000"    // workstation: 6 bytes at 32
                            "6d79686f7374" "434f5250");

    // A user written corp/ops is split at the slash; no separator: no domain
    // (length 0, offset 4).
    ASSERT_EQ(ntlm::buildType1("myhost", "corp/ops", message), NTLM_OUTPUT_OK);
    EXPECT_EQ(authtest::Field(message, 16), Bytes({'c', 'o', 'r', 'p'}));
    ASSERT_EQ(ntlm::buildType1("myhost", "ops", message), NTLM_OUTPUT_OK);
    EXPECT_EQ(Hex(message.data() + 16, 8), "0000000004000000");
    // The header and the 6 bytes of "myhost", nothing after them.
    EXPECT_EQ(message.size(), 38u);

    // The limit is 512 bytes for the whole message: 32 + 400 + 80 just reaches it, and one more
    // character in the domain is refused.
    EXPECT_EQ(ntlm::buildType1(std::string(400, 'h'), std::string(80, 'd') + "\\u", message),
              NTLM_OUTPUT_OK);
    EXPECT_EQ(ntlm::buildType1(std::string(400, 'h'), std::string(81, 'd') + "\\u", message),
              NTLM_OUTPUT_TOO_BIG);
}

// Builds an input around the example challenge, password and client nonce. The result points into
// a type-2 message owned by this function, and the next call replaces that message, so only the
// input from the latest call may be used.
ntlm::Type3Input ExampleInput(uint32_t flags, const std::string &user, bool v2)
{
    // Static so that the pointer stored in the input stays good after the return.
    static Bytes type2;
    type2 = authtest::MakeType2(flags, kServerChallenge, authtest::ExampleTargetInfo());
    ntlm::Type3Input input;
    input.hostName = "WS01";
    input.userText = user;
    input.password = "Password";
    input.v2 = v2;
    input.type2 = type2.data();
    input.type2Length = type2.size();
    std::memcpy(input.clientNonce, kClientChallenge.data(), 8);
    return input;
}

// The names come right after the 64-byte header although the LM and NT descriptors stand first in
// it: 64 + 12 + 8 + 8 = 92 is where LM starts, NT follows at 116 and the message ends at 140. The
// user text names no domain, so the server's "Server" from the target information is used,
// upper-cased.
TEST(NtlmType3, V1LayoutWithDomainFromTargetInformation)
{
    Bytes message;
    ASSERT_EQ(ntlm::buildType3(ExampleInput(authtest::kBaseFlags | authtest::kFlagTargetInfo, "User", false),
                               message),
              NTLM_OUTPUT_OK);
    const std::string expected = std::string("4e544c4d53535000") + "03000000" +
                                 "180018005c000000" +  // LM: 24 at 92
                                 "1800180074000000" +  // NT: 24 at 116
                                 "0c000c0040000000" +  // domain "SERVER": 12 at 64
                                 "080008004c000000" +  // user "User": 8 at 76
                                 "0800080054000000" +  // workstation "WS01": 8 at 84
                                 "000000008c000000" +  // no session key, offset = total 140
                                 "058280a0" +          // flags without extended session security
                                 Hex(authtest::Utf16("SERVER")) + Hex(authtest::Utf16("User")) +
                                 Hex(authtest::Utf16("WS01")) +
                                 "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13" +
                                 "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";
    EXPECT_EQ(Hex(message), expected);
}

// The flag in the server's message is enough to switch an NTLMv1 answer to the extended form, and
// it is returned in the answer's own flags. A domain written in the user text wins over the one in
// the target information.
TEST(NtlmType3, ExtendedSessionSecurityWhenTheServerEchoesIt)
{
    Bytes message;
    ASSERT_EQ(ntlm::buildType3(ExampleInput(authtest::kBaseFlags | authtest::kFlagTargetInfo |
                                                authtest::kFlagEss,
                                            "corp\\User", false),
                               message),
              NTLM_OUTPUT_OK);
    // Offset 60 holds the flags. Compared with the plain answer's 0xa0808205 only the bit
    // 0x00080000 is added.
    EXPECT_EQ(authtest::ReadLe32(message, 60), 0xa0888205u);
    // The descriptors sit at fixed places: 12 for LM, 20 for NT, 28 for the domain, 36 for the
    // user and 44 for the workstation.
    EXPECT_EQ(Hex(authtest::Field(message, 28)), Hex(authtest::Utf16("CORP")));  // upper-cased
    EXPECT_EQ(Hex(authtest::Field(message, 36)), Hex(authtest::Utf16("User")));   // own case
    EXPECT_EQ(Hex(authtest::Field(message, 12)), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(Hex(authtest::Field(message, 20)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(NtlmType3, V2CarriesTheTargetInformationOrNone)
{
    Bytes message;
    ntlm::Type3Input input = ExampleInput(authtest::kBaseFlags | authtest::kFlagTargetInfo |
                                              authtest::kFlagEss,
                                          "Domain\\User", true);
    // Eight different bytes, so that a wrong byte order would show; the message must hold them
    // lowest first.
    input.timestamp = 0x0102030405060708ull;
    ASSERT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_OK);
    const Bytes info = authtest::ExampleTargetInfo();
    const Bytes nt = authtest::Field(message, 20);
    ASSERT_EQ(nt.size(), info.size() + 48);
    // From byte 16, behind the proof: 4 + 4 + 8 + 8 + 4 bytes of header, then the first 4 bytes of
    // the target information.
    EXPECT_EQ(Hex(nt.data() + 16, 32), "01010000" "00000000" "0807060504030201" "aaaaaaaaaaaaaaaa"
                                       "00000000" + Hex(info.data(), 4));
    // The server's target information starts at 16 + 28 = 44 and must come back unchanged, up to
    // the four closing zeros.
    EXPECT_EQ(Hex(Bytes(nt.begin() + 44, nt.end() - 4)), Hex(info));
    // The proof and LMv2 with the domain as sent (upper-cased).
    uint8_t ntHash[21];
    ASSERT_TRUE(ntlm::ntHash("Password", ntHash));
    uint8_t v2Hash[16];
    // The hash has to use the domain exactly as the message carries it. The server computes the
    // proof from the name it receives, and "Domain" would give a different hash than "DOMAIN".
    ntlm::ntlmV2Hash(ntHash, ntlm::utf16le("USER"), ntlm::utf16le("DOMAIN"), v2Hash);
    uint8_t lm[24];
    Bytes expectedNt;
    ntlm::ntlmV2Response(v2Hash, kServerChallenge.data(), kClientChallenge.data(), input.timestamp,
                         info.data(), info.size(), lm, expectedNt);
    EXPECT_EQ(Hex(nt), Hex(expectedNt));
    EXPECT_EQ(Hex(authtest::Field(message, 12)), Hex(lm, 24));

    // No target information announced: an empty one, never stray bytes.
    static Bytes bare;
    // The bytes would read as a pair with id 1 and length 4. If the missing flag were ignored,
    // ffffffff would turn up in the response and as the domain.
    bare = authtest::MakeType2(authtest::kBaseFlags, kServerChallenge, FromHex("01000400ffffffff"));
    input.type2 = bare.data();
    input.type2Length = bare.size();
    input.userText = "User";
    ASSERT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_OK);
    const Bytes emptyNt = authtest::Field(message, 20);
    ASSERT_EQ(emptyNt.size(), 48u);
    // The last four bytes of the blob header and the four closing zeros, with nothing in between.
    EXPECT_EQ(Hex(emptyNt.data() + 40, 8), "0000000000000000");
    EXPECT_TRUE(authtest::Field(message, 28).empty());  // no domain from anywhere
}

// The limit is 512 bytes for header, names and responses together. Each part can be small enough
// on its own and the sum still too large.
TEST(NtlmType3, SizeCheckCoversTheWholeMessage)
{
    Bytes message;
    // Domain, user and host reaching 448 bytes as UTF-16LE.
    ntlm::Type3Input input = ExampleInput(authtest::kBaseFlags | authtest::kFlagTargetInfo, "", false);
    input.hostName = std::string(100, 'h');
    // The names take 2 + 246 + 200 = 448 bytes, which with the 64-byte header already fill the 512
    // and leave no room for the 48 bytes of responses.
    input.userText = "D\\" + std::string(123, 'u');
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_TOO_BIG);
    // Names that just fit beside two 24-byte responses (400 bytes).
    input.userText = "D\\" + std::string(99, 'u');
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_OK);
    EXPECT_EQ(message.size(), 512u);
    input.userText = "D\\" + std::string(100, 'u');
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_TOO_BIG);

    // NTLMv2: the server's target information counts too.
    static Bytes type2;
    // 368 bytes: under the cap on its own, too much beside the names.
    Bytes info = authtest::AvPair(2, Bytes(360, 'x'));
    const Bytes end = authtest::AvPair(0, {});
    info.insert(info.end(), end.begin(), end.end());
    type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo, kServerChallenge, info);
    // The flags given here don't matter, since the type-2 message is replaced by the large one
    // right away.
    input = ExampleInput(0, "CORP\\ops", true);
    input.type2 = type2.data();
    input.type2Length = type2.size();
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_TOO_BIG);
    // The largest target information that fits beside empty names.
    info.assign(ntlm::kMaxTargetInfo, 0);
    type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo, kServerChallenge, info);
    input.type2 = type2.data();
    input.type2Length = type2.size();
    input.hostName = "";
    input.userText = "";
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_OK);
    EXPECT_EQ(message.size(), 512u);
    info.push_back(0);
    type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo, kServerChallenge, info);
    input.type2 = type2.data();
    input.type2Length = type2.size();
    EXPECT_EQ(ntlm::buildType3(input, message), NTLM_OUTPUT_TOO_BIG);
}

TEST(NtlmType2, CraftedMessagesAreRefused)
{
    const Bytes good = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo, kServerChallenge,
                                           authtest::ExampleTargetInfo());
    // Returns a copy of the good message with some bytes overwritten from the given position on;
    // the good one stays as it is for the next case.
    auto withLe = [&](size_t at, const Bytes &bytes) {
        Bytes m = good;
        std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<long>(at));
        return m;
    };
    // Each case breaks one thing. The target information's length stands at 40 and its offset at
    // 44. In the wrapping case the offset is 0xfffffff0: adding a length of 0x20 in 32 bits would
    // give 0x10 and look as if it lay inside, so the bounds check must not rely on such a sum.
    const struct {
        const char *name;
        Bytes message;
    } cases[] = {
        {"31 bytes", Bytes(good.begin(), good.begin() + 31)},
        {"wrong signature", withLe(0, {'N', 'T', 'L', 'M', 'S', 'S', 'X', 0})},
        {"type 3", withLe(8, {3, 0, 0, 0})},
        {"huge target-info length", withLe(40, {0xff, 0xff, 0xff, 0xff})},
        {"target-info offset outside", withLe(44, {0x00, 0x10, 0x00, 0x00})},
        {"target-info offset wrapping", withLe(44, {0xf0, 0xff, 0xff, 0xff})},
        {"target info announced, no room for its field", Bytes(good.begin(), good.begin() + 40)},
    };
    for (const auto &c : cases) {
        ntlm::Type2 parsed;
        EXPECT_FALSE(ntlm::parseType2(c.message.data(), c.message.size(), &parsed)) << c.name;
    }
    ntlm::Type2 parsed;
    // The untouched message parses, so the refusals above come from the changes and not from the
    // template.
    ASSERT_TRUE(ntlm::parseType2(good.data(), good.size(), &parsed));
    EXPECT_EQ(Hex(parsed.challenge, 8), "0123456789abcdef");
    EXPECT_EQ(parsed.targetInfoLength, authtest::ExampleTargetInfo().size());
    // Without the target-info flag the field is never looked at.
    const Bytes noInfo = withLe(20, {0x05, 0x82, 0x01, 0xa0});
    // The flag bytes are replaced by 0xa0018205, without target information, and 32 bytes are then
    // a complete message. parsed still holds the pointer from the call before, so the parser has
    // to clear it.
    ASSERT_TRUE(ntlm::parseType2(noInfo.data(), 32, &parsed));
    EXPECT_EQ(parsed.targetInfo, nullptr);
}

// A pair is a 2-byte id, a 2-byte length, both lowest byte first, and the value. The value
// returned points into the list that was searched, so that list must outlive its use.
TEST(NtlmType2, PairLookupStaysInsideTheData)
{
    const Bytes info = authtest::ExampleTargetInfo();
    const uint8_t *value = nullptr;
    size_t length = 0;
    ASSERT_TRUE(ntlm::ntlmFindAvPair(info.data(), info.size(), 1, &value, &length));
    EXPECT_EQ(Bytes(value, value + length), authtest::Utf16("Server"));
    EXPECT_FALSE(ntlm::ntlmFindAvPair(info.data(), info.size(), 5, &value, &length));
    // A pair longer than what remains, and a list cut inside a pair header.
    const Bytes overlong = FromHex("01002000410042");
    EXPECT_FALSE(ntlm::ntlmFindAvPair(overlong.data(), overlong.size(), 1, &value, &length));
    // Three bytes can't hold the 4-byte head of a pair.
    EXPECT_FALSE(ntlm::ntlmFindAvPair(info.data(), 3, 2, &value, &length));
    // The first pair with the id wins; nothing after the end marker counts.
    const Bytes twice = FromHex("010002004100" "010002004200" "00000000");
    ASSERT_TRUE(ntlm::ntlmFindAvPair(twice.data(), twice.size(), 1, &value, &length));
    EXPECT_EQ(value[0], 'A');
    const Bytes afterEnd = FromHex("00000000" "010002004100");
    EXPECT_FALSE(ntlm::ntlmFindAvPair(afterEnd.data(), afterEnd.size(), 1, &value, &length));
    // Only ASCII code units are upper-cased (U+0161 stays).
    EXPECT_EQ(Hex(ntlm::upperUtf16(FromHex("61006101").data(), 4)), "41006101");
}

// Drives one leg from no exchange to type-1 due to type-2 received. The steps build on each other:
// the same text is accepted or refused depending on the state left by the ones before.
TEST(NtlmInput, ChallengeTextsMoveTheStateOrNot)
{
    NtlmConnection connection{};
    // The zero bytes rule out string functions on the decoded message, which is why its length is
    // kept beside it, and a length of more than 255 would not survive in a single byte.
    const Bytes type2 = authtest::MakeType2(authtest::kBaseFlags | authtest::kFlagTargetInfo,
                                            kServerChallenge, Bytes(240, 0));  // zero bytes, > 255 in all
    const std::string encoded = authtest::Base64(type2);

    // Another scheme, or a name that merely begins with NTLM, is no error: the text is passed over
    // and the state stays.
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, "Basic realm=\"x\""), NTLM_INPUT_FINE);
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, "NTLMX"), NTLM_INPUT_FINE);
    EXPECT_EQ(connection.server.state, NTLM_STATE_NONE);
    // A type-2 message that answers no type-1 message.
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, ("NTLM " + encoded).c_str()), NTLM_INPUT_BAD);

    // Blanks in front, the case of the name and the line end don't matter. Only the leg that was
    // named moves; the proxy's stays untouched.
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, "  ntlm\r\n"), NTLM_INPUT_FINE);
    EXPECT_EQ(connection.server.state, NTLM_STATE_TYPE1_DUE);
    EXPECT_EQ(connection.proxy.state, NTLM_STATE_NONE);

    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, "NTLM not*base64"), NTLM_INPUT_BAD);
    // Correct base64 of a message cut to 20 bytes, less than the 32 a type-2 message needs.
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER,
                        ("NTLM " + authtest::Base64(Bytes(type2.begin(), type2.begin() + 20))).c_str()),
              NTLM_INPUT_BAD);
    // Neither refused text moved the state, so the proper type-2 message can still be taken next.
    EXPECT_EQ(connection.server.state, NTLM_STATE_TYPE1_DUE);

    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, ("NTLM " + encoded + " \r\n").c_str()),
              NTLM_INPUT_FINE);
    EXPECT_EQ(connection.server.state, NTLM_STATE_TYPE2);
    // Asserted first, because the comparison below reads as many bytes as type2 has.
    ASSERT_EQ(connection.server.type2Length, type2.size());
    EXPECT_EQ(Bytes(connection.server.type2, connection.server.type2 + type2.size()), type2);

    // A second bare challenge after the first is bad.
    EXPECT_EQ(ntlmInput(&connection, HTTP_AUTH_LEG_SERVER, "NTLM"), NTLM_INPUT_BAD);
    // Releases the stored type-2 message and clears the pointer to it.
    ntlmFree(&connection);
    EXPECT_EQ(connection.server.type2, nullptr);
}

}  // namespace
