// Base64: the text form's rules and the binary decoder's exact bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "LumoBase64.h"

namespace {

// Four characters for each started group of three bytes, plus the terminator: "foob" needs (4 + 2)
// / 3 * 4 + 1 = 9. The 'X' fill means the terminating zero has to come from the encoder.
std::string Encode(const std::string &text)
{
    std::vector<char> out((text.size() + 2) / 3 * 4 + 1, 'X');
    base64Encode(text.c_str(), out.data());
    return out.data();
}

std::string EncodeBytes(const std::vector<unsigned char> &bytes)
{
    size_t need = 0;
    // The first call has no buffer and only asks for the size, so -3 (does not fit) is the
    // expected answer; empty input needs no room and gives 0.
    EXPECT_EQ(base64EncodeBuffer(bytes.data(), bytes.size(), nullptr, 0, &need), bytes.empty() ? 0 : -3);
    // One byte more than needed leaves room for the terminator, which the resize below drops
    // again.
    std::string out(need + 1, '\0');
    EXPECT_EQ(base64EncodeBuffer(bytes.data(), bytes.size(), out.data(), out.size(), &need), 0);
    out.resize(need);
    return out;
}

// base64Decode as a std::string; "<none>" for no result.
std::string DecodeText(const char *text)
{
    char *decoded = base64Decode(text);
    if (decoded == nullptr)
        return "<none>";
    // Copied as a C string, so the result ends at the first zero byte. The decoder's buffer
    // belongs to the caller and is freed here.
    std::string result = decoded;
    free(decoded);
    return result;
}

// On failure `bytes` is left as it was; on success it receives exactly n bytes, zeros included.
bool DecodeBinary(const std::string &text, std::vector<unsigned char> &bytes)
{
    unsigned char *out = nullptr;
    size_t n = 0;
    if (lumo_base64_decode(text.data(), text.size(), &out, &n) != 0)
        return false;
    bytes.assign(out, out + n);
    // Reads one past the data, which relies on the decoder allocating at least n + 1 bytes.
    EXPECT_EQ(out[n], 0) << "a zero byte follows the data";
    free(out);
    return true;
}

TEST(Base64Encode, PublishedVectorsAndPadding)
{
    // The published test vectors: one or two bytes in the last group give
    // two or one padding characters, three bytes none.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:pa ss", "dXNlcjpwYSBzcw=="},
    };
    // Each pair is checked in both directions.
    for (const auto &[plain, encoded] : cases) {
        EXPECT_EQ(Encode(plain), encoded) << plain;
        EXPECT_EQ(DecodeText(encoded), plain) << encoded;
    }
}

TEST(Base64DecodeText, EndingsSkippingAndLimits)
{
    // What counts is the number of characters before the first "=", modulo four. "Zm9vYg=" has
    // six: one full group and two left over, which carry one more byte. A single one left over
    // holds only 6 bits, less than a byte.
    const std::pair<const char *, const char *> cases[] = {
        {"Zm9v\nYmFy", "foobar"},     // a line break changes nothing
        {"Zm9v\r\n Ym*Fy", "foobar"}, // nor does any other stray character
        {"Zm9vYg==", "foob"},
        {"Zm9vYg=", "foob"},          // "=" ends the input
        {"Zm9vYmE=trailing", "fooba"},
        {"Zm9vYmE", "<none>"},        // three left over without "="
        {"Zm9vYg", "<none>"},         // two left over without "="
        {"Zm9vY===", "<none>"},       // one left over is malformed
        {"Z", "<none>"},
        {"", ""},
        {"====", ""},
    };
    for (const auto &[encoded, plain] : cases)
        EXPECT_EQ(DecodeText(encoded), plain) << encoded;
    // Null input gives null, unlike empty input, which gives an empty string.
    EXPECT_EQ(base64Decode(nullptr), nullptr);
}

TEST(Base64DecodeText, StopsAtZeroByteAndRefusesMoreThan255Bytes)
{
    EXPECT_EQ(DecodeText(EncodeBytes({'a', 'b', 0, 'c', 'd'}).c_str()), "ab");

    // 255 bytes is the largest result accepted; the one byte added below turns it into a refusal.
    std::vector<unsigned char> bytes(255, 'x');
    EXPECT_EQ(DecodeText(EncodeBytes(bytes).c_str()), std::string(255, 'x'));
    bytes.push_back('y');
    EXPECT_EQ(DecodeText(EncodeBytes(bytes).c_str()), "<none>");
}

TEST(Base64DecodeBinary, RoundTripsEveryByteAtEveryLength)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // The short lengths cover the three possible remainders modulo three, and so no, one and two
    // padding characters; 255 to 257 straddle the text decoder's limit, which must not apply here.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u, 257u, 1000u, 4099u}) {
        std::vector<unsigned char> bytes(length);
        // Up to 256 bytes the values count up from 0; longer inputs are random.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(length <= 256 ? i : random());
        if (length > 2)
            bytes[1] = 0; // zero bytes are data here
        std::vector<unsigned char> decoded;
        ASSERT_TRUE(DecodeBinary(EncodeBytes(bytes), decoded)) << length;
        EXPECT_EQ(decoded, bytes) << length;
    }
}

TEST(Base64DecodeBinary, WhiteSpaceIsSkippedAndStraysAreRefused)
{
    std::vector<unsigned char> decoded;
    // White space is accepted before, inside and after the text, even behind the padding.
    ASSERT_TRUE(DecodeBinary(" Zm9v\r\nYmE=\n", decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "fooba");

    // Only the given length is read: the rest of the buffer is not looked at.
    const char text[] = "Zm9v!!!";
    unsigned char *out = nullptr;
    size_t n = 99;
    ASSERT_EQ(lumo_base64_decode(text, 4, &out, &n), 0);
    EXPECT_EQ(n, 3u);
    free(out);

    // The explicit length 9 keeps the embedded zero byte in the last input. Built from the plain
    // literal, the string would end after "Zm9v", which is valid.
    const std::string bad_inputs[] = {"Zm9v*YmFy", "Zm9vYmE=x", "Zm9vYmE", "Zm9vY===", std::string("Zm9v\0YmFy", 9)};
    for (const std::string &bad : bad_inputs) {
        // Both outputs are set afresh for each input, so the checks below show that a refusal
        // leaves them untouched.
        out = nullptr;
        n = 99;
        EXPECT_EQ(lumo_base64_decode(bad.data(), bad.size(), &out, &n), -1) << bad;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(n, 99u);
    }
    // Each pointer is null in turn while the other arguments stay usable.
    EXPECT_EQ(lumo_base64_decode(nullptr, 4, &out, &n), -1);
    EXPECT_EQ(lumo_base64_decode("Zm9v", 4, nullptr, &n), -1);
    EXPECT_EQ(lumo_base64_decode("Zm9v", 4, &out, nullptr), -1);
}

TEST(Base64EncodeBuffer, ReportsSizeAndTerminatesOnlyWithRoom)
{
    const unsigned char bytes[] = {'f', 'o', 'o', 'b'};
    size_t need = 0;
    // A null source is an error only with a length above zero.
    EXPECT_EQ(base64EncodeBuffer(nullptr, 3, nullptr, 0, &need), -7);
    EXPECT_EQ(base64EncodeBuffer(nullptr, 0, nullptr, 0, &need), 0);
    EXPECT_EQ(need, 0u);

    // Four bytes encode to eight characters, so this buffer holds the text but no terminator.
    char exact[8];
    memset(exact, '#', sizeof exact);
    // One byte short: the call fails but still reports the size needed.
    EXPECT_EQ(base64EncodeBuffer(bytes, 4, exact, 7, &need), -3);
    EXPECT_EQ(need, 8u);
    EXPECT_EQ(exact[0], '#') << "nothing written when it does not fit";
    EXPECT_EQ(base64EncodeBuffer(bytes, 4, exact, 8, &need), 0);
    // Built with a length because `exact` has no terminating zero.
    EXPECT_EQ(std::string(exact, 8), "Zm9vYg==");

    char roomy[9];
    memset(roomy, '#', sizeof roomy);
    // The ninth byte leaves room for the terminator. It was '#' before, so the string comparison
    // below depends on the encoder writing the zero. The size pointer may be null.
    EXPECT_EQ(base64EncodeBuffer(bytes, 4, roomy, sizeof roomy, nullptr), 0);
    EXPECT_STREQ(roomy, "Zm9vYg==");
}

TEST(Base64DecodeLine, PrefixLineEndsAndErrors)
{
    unsigned char buffer[16];
    // The leading "+ " and the line end are not part of the data; the return value is the number
    // of decoded bytes.
    EXPECT_EQ(base64DecodeLine("+ Zm9vYmFy\r\n", buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 6), "foobar");
    EXPECT_EQ(base64DecodeLine("Zm9vYg==", buffer, sizeof buffer), 4);
    // Missing padding is accepted here, while both other decoders refuse the same text.
    EXPECT_EQ(base64DecodeLine("Zm9vYmE", buffer, sizeof buffer), 5);
    EXPECT_EQ(base64DecodeLine("", buffer, sizeof buffer), 0);
    // A blank inside the data is an error, as is a single character left over on the next line.
    EXPECT_EQ(base64DecodeLine("Zm9v YmFy", buffer, sizeof buffer), -1);
    EXPECT_EQ(base64DecodeLine("Zm9vY", buffer, sizeof buffer), -1);
    // Six decoded bytes do not fit into five, and the result is -1 rather than a shortened count.
    EXPECT_EQ(base64DecodeLine("Zm9vYmFy", buffer, 5), -1) << "buffer full";
}

} // namespace
