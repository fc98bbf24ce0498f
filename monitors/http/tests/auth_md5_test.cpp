// MD5 and HMAC-MD5: the published test suites, and agreement with OpenSSL
// over many lengths (block and padding boundaries) and update splits.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "HttpAuth.h"
#include "auth_test_support.h"

namespace {

using authtest::Hex;

// Runs fixed texts and random bytes through md5Digest, hmacMd5 and the md5Init, md5Update,
// md5Final sequence, comparing digests as hex so that a mismatch is readable. The helpers serve
// the tables of known answers; the agreement tests call the functions directly and take the
// expected digest from OpenSSL. Their generators have fixed seeds, so a failing length fails again
// on the next run.
std::string Md5Hex(const std::string &text)
{
    unsigned char digest[16];
    md5Digest(text.data(), text.size(), digest);
    return Hex(digest, 16);
}

std::string HmacHex(const std::string &key, const std::string &data)
{
    unsigned char digest[16];
    // The data pair comes before the key pair, the reverse of this helper's own order. Both have
    // the same types, so a swap would still compile.
    hmacMd5(data.data(), data.size(), key.data(), key.size(), digest);
    return Hex(digest, 16);
}

// The generator is taken by reference so that each call moves it on; a copy would repeat the same
// bytes.
std::vector<unsigned char> RandomBytes(std::mt19937 &rng, size_t n)
{
    std::vector<unsigned char> out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

TEST(Md5, PublishedSuite)
{
    // The empty text hashes padding alone, while the million-character one fills exactly 15625
    // blocks of 64 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &[text, digest] : cases)
        EXPECT_EQ(Md5Hex(text), digest) << "length " << text.size();
}

TEST(Md5, AgreesWithOpenSslAcrossLengthsAndSplits)
{
    std::mt19937 rng(1321);
    // At 55 bytes the padding byte and the 8-byte length just fit one 64-byte block; at 56 they
    // need a second. The range reaches into the fifth block.
    for (size_t length = 0; length <= 300; ++length) {
        const auto data = RandomBytes(rng, length);
        unsigned char expected[16];
        unsigned int expectedLength = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &expectedLength, EVP_md5(), nullptr), 1);

        unsigned char oneShot[16];
        md5Digest(data.data(), data.size(), oneShot);
        ASSERT_EQ(Hex(oneShot, 16), Hex(expected, 16)) << "length " << length;

        // The same bytes fed in random pieces (including empty ones).
        Md5Context context;
        md5Init(&context);
        size_t pos = 0;
        while (pos < length) {
            // Pieces run from 0 to 69 bytes, so one can leave a block partly filled, complete it
            // or span more than a whole block.
            const size_t piece = std::min<size_t>(rng() % 70, length - pos);
            md5Update(&context, data.data() + pos, piece);
            pos += piece;
        }
        // A null pointer with length 0 must be accepted and must not alter the digest. For length
        // 0 this is the only update.
        md5Update(&context, nullptr, 0);
        unsigned char pieces[16];
        md5Final(pieces, &context);
        ASSERT_EQ(Hex(pieces, 16), Hex(expected, 16)) << "length " << length;
    }
}

TEST(HmacMd5, PublishedSuite)
{
    // The key is the 25 bytes 0x01 to 0x19.
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += static_cast<char>(i);
    // Every case compares all 16 digest bytes, the truncation one included. The 80-byte keys
    // exceed the 64-byte block, so HMAC hashes them first.
    const struct {
        std::string key, data, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HmacHex(c.key, c.data), c.digest) << c.data;
}

TEST(HmacMd5, AgreesWithOpenSslAcrossKeyLengths)
{
    std::mt19937 rng(2104);
    // Keys of up to 64 bytes are padded with zeros, and from 65 on they are hashed first; 63, 64
    // and 65 test both sides of that limit.
    for (size_t keyLength : {0, 1, 16, 63, 64, 65, 100, 200}) {
        // The inner hash puts a 64-byte key block before the data, so 55, 56 and 119 (64 + 55)
        // still meet the padding limit.
        for (size_t dataLength : {0, 1, 55, 56, 64, 119, 300}) {
            const auto key = RandomBytes(rng, keyLength);
            const auto data = RandomBytes(rng, dataLength);
            unsigned char expected[16];
            unsigned int expectedLength = 0;
            // An empty vector's data() may be null, so OpenSSL gets a real address with length 0.
            // hmacMd5 is given the vector's pointer as it is.
            static const unsigned char kNoKey = 0;
            ASSERT_NE(HMAC(EVP_md5(), keyLength ? key.data() : &kNoKey, static_cast<int>(keyLength),
                           data.data(), data.size(), expected, &expectedLength),
                      nullptr);
            unsigned char digest[16];
            hmacMd5(data.data(), data.size(), key.data(), key.size(), digest);
            // A mismatch does not stop the loops, so all 56 pairs of lengths are reported in one
            // run.
            EXPECT_EQ(Hex(digest, 16), Hex(expected, 16)) << "key " << keyLength << " data " << dataLength;
        }
    }
}

}  // namespace
