// The frame checksum, the acknowledgement text and the frame header layout.
#include "commsInternal.h"

#include "QuillCrc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumocomms {

namespace {
// Turns bytes into the 32 hex digits that a frame header carries, and writes and checks that
// header. One CRC is taken over the data and printed four times, each time altered by other
// constants. The acknowledgement sends those digits plus "OK" through the same routine, so both
// ends can work it out for themselves. Nothing is kept between calls, and output goes to buffers
// the caller has sized.
constexpr char kHex[] = "0123456789abcdef";

void putWord(uint32_t word, char *out)
{
    // Filled from the right, since the lowest four bits are the last digit: 0x1a becomes
    // "0000001a". No NUL is written; the caller adds it.
    for (int i = 7; i >= 0; --i) {
        out[i] = kHex[word & 0xFu];
        word >>= 4;
    }
}
} // namespace

void checksumText(const void *data, size_t len, char out[COMMS_CHECKSUM_SIZE])
{
    const uint32_t crc = LumoCrc32(0, data, len);
    putWord((crc & COMMS_CHECKSUM_MASK1) ^ COMMS_CHECKSUM_XOR1, out);
    putWord(crc ^ COMMS_CHECKSUM_XOR2, out + 8);
    putWord((crc & COMMS_CHECKSUM_MASK3) ^ COMMS_CHECKSUM_XOR3, out + 16);
    putWord(crc ^ COMMS_CHECKSUM_XOR4, out + 24);
    out[kChecksumDigits] = '\0';
}

void ackText(const char digits[kChecksumDigits], char out[COMMS_ACK_SIZE])
{
    char source[kChecksumDigits + 3];
    static_assert(sizeof(source) == 35, "the acknowledgement covers 35 bytes");
    memcpy(source, digits, kChecksumDigits);
    memcpy(source + kChecksumDigits, "OK", 3); // with its NUL
    checksumText(source, sizeof(source), out);
}

void buildHeader(uint32_t len, const char digits[kChecksumDigits], char out[COMMS_FRAME_HEADER_SIZE])
{
    memcpy(out, COMMS_FRAME_MARKER, kMarkerSize);
    uint32_t rest = len;
    // Leading zeros fill the field, so 345 becomes "000000000345".
    for (size_t i = kLengthDigits; i-- > 0;) {
        out[kLengthOffset + i] = char('0' + rest % 10);
        rest /= 10;
    }
    out[kFirstNulOffset] = '\0';
    memcpy(out + kChecksumOffset, digits, kChecksumDigits);
    out[kSecondNulOffset] = '\0';
}

bool parseHeader(const char header[COMMS_FRAME_HEADER_SIZE], uint32_t *len)
{
    if (memcmp(header, COMMS_FRAME_MARKER, kMarkerSize) != 0 || header[kFirstNulOffset] != '\0' ||
        header[kSecondNulOffset] != '\0')
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < kLengthDigits; ++i) {
        const char c = header[kLengthOffset + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0'); // 12 digits fit in 64 bits
    }
    // Tested before narrowing: twelve digits can exceed 32 bits. *len stays untouched on failure.
    if (value > COMMS_MAX_MESSAGE)
        return false;
    *len = uint32_t(value);
    return true;
}

} // namespace lumocomms

extern "C" uint32_t commsCrc32(const void *data, size_t len)
{
    return LumoCrc32(0, data, len);
}

extern "C" char *commsGetChecksum(const void *data, size_t len)
{
    // The caller owns the text and releases it with free().
    char *text = static_cast<char *>(malloc(COMMS_CHECKSUM_SIZE));
    if (text != nullptr)
        lumocomms::checksumText(data, len, text);
    return text;
}
