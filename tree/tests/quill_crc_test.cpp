// The CRC-32 against its check value and against zlib's crc32, through the
// public function and through each of its two paths. Links the library's
// objects to reach the paths.
#include "QuillCrc.h"
#include "QuillCrcInternal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

std::vector<unsigned char> randomBytes(size_t n)
{
    // The fixed seed makes a failure repeat with the same bytes on every run.
    std::mt19937 rng(12345);
    std::vector<unsigned char> bytes(n);
    for (auto &b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

TEST(QuillCrc, CheckValues)
{
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
    EXPECT_EQ(LumoCrc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(LumoCrc32(0, nullptr, 0), 0u);
    EXPECT_EQ(LumoCrc32(0, "a", 1), 0xE8B7BE43u);
}

TEST(QuillCrc, MatchesZlibAtEveryLengthAlignmentAndSplit)
{
    const auto bytes = randomBytes(5000);
    // Each length up to 300 is tried, then steps of 97 up to 4180. With the largest offset, 15,
    // that ends at byte 4195 of the 5000.
    for (size_t len = 0; len <= 4200; len += (len < 300 ? 1 : 97)) {
        for (size_t offset : {0, 1, 3, 8, 15}) {
            const unsigned char *p = bytes.data() + offset;
            uLong z = crc32(0L, p, static_cast<uInt>(len));
            ASSERT_EQ(LumoCrc32(0, p, len), z) << len << "@" << offset;
            // Feeding the first result into the second call must equal one pass, which the
            // serialiser needs as it sums item by item. Length 10 is split at 3 and at 8.
            for (size_t split : {len / 3, len - len / 5}) {
                uint32_t part = LumoCrc32(LumoCrc32(0, p, split), p + split, len - split);
                ASSERT_EQ(part, z) << len << "@" << offset << " split " << split;
            }
        }
    }
}

TEST(QuillCrc, BothPathsAgreeWithZlib)
{
    const auto bytes = randomBytes(70000);
    for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 65536, 69999}) {
        uLong z = crc32(0L, bytes.data(), static_cast<uInt>(len));
        // The path functions work on the inverted register, so the test inverts on the way in and
        // out. Length 0 gives ~~0u, which is 0 as in zlib.
        EXPECT_EQ(~quill::crc::tableUpdate(~0u, bytes.data(), len), z) << len;
    }
    // The skip leaves the test, so it comes after the table checks, which thus run on every CPU.
    if (!quill::crc::haveFolding())
        GTEST_SKIP() << "no carry-less multiply on this CPU; the table path is what runs";
    // The folding path is given only multiples of 16 from 64 upwards.
    for (size_t len = 64; len <= 4096; len += 16) {
        for (size_t offset : {0, 5}) {
            const unsigned char *p = bytes.data() + offset;
            uLong z = crc32(0L, p, static_cast<uInt>(len));
            ASSERT_EQ(~quill::crc::foldUpdate(~0u, p, len), z) << len << "@" << offset;
        }
    }
}

} // namespace
