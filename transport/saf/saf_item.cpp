/*
 * Turns item headers into fixed little-endian bytes and back, and decides whether bytes at an
 * offset form a usable item. checkItem tests the mark, then the decoded fields, and only then the
 * data, so no unchecked size drives a read. Nothing here keeps state or locks, so callers must
 * hold the bytes still.
 */
#include "saf_item.h"

#include <cstring>

namespace saf {

const uint8_t kMark[kMarkSize] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                                  '<',  'Q',  '^',  'I',  'T',  'M',  '>',  '\0'};

uint32_t loadLE32(const uint8_t *p)
{
    // Widening before the shift keeps a high top byte out of int's sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeLE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void encodeHeader(const ItemHeader &h, uint8_t *out)
{
    std::memcpy(out, kMark, kMarkSize);
    storeLE32(out + kOffFlags, h.moduleFlags);
    storeLE32(out + kOffSize, h.size);
    storeLE32(out + kOffStart, h.start);
    storeLE32(out + kOffEnd, h.end);
    storeLE32(out + kOffSequence, h.sequence);
    storeLE32(out + kOffChecksum, h.checksum);
}

ItemHeader decodeHeader(const uint8_t *p)
{
    ItemHeader h;
    h.moduleFlags = loadLE32(p + kOffFlags);
    h.size = loadLE32(p + kOffSize);
    h.start = loadLE32(p + kOffStart);
    h.end = loadLE32(p + kOffEnd);
    h.sequence = loadLE32(p + kOffSequence);
    h.checksum = loadLE32(p + kOffChecksum);
    return h;
}

bool hasMark(const uint8_t *p)
{
    return std::memcmp(p, kMark, kMarkSize) == 0;
}

uint32_t itemChecksum(const uint8_t *data, uint32_t len)
{
    uint32_t sum = 0;
    // Bytes are sign-extended, so 0xFF adds 0xFFFFFFFF, lowering the sum by one modulo 2^32.
    for (uint32_t i = 0; i < len; i += 4)
        sum += uint32_t(int32_t(int8_t(data[i])));
    return sum;
}

uint64_t nextItemStart(uint64_t start, uint64_t len)
{
    const uint64_t e = start + kHeaderSize + len;
    // An aligned end still moves on by 4: from start 0, 5 data bytes give 48, but 8 give 52.
    return e - e % 4 + 4;
}

ItemCheck checkItem(const uint8_t *region, uint64_t regionSize, uint64_t offset, ItemHeader &h)
{
    // Testing the offset first keeps the unsigned subtraction from wrapping.
    if (offset > regionSize || regionSize - offset < kHeaderSize)
        return ItemCheck::NotAnItem;
    const uint8_t *p = region + offset;
    if (!hasMark(p))
        return ItemCheck::NotAnItem;
    const ItemHeader found = decodeHeader(p);
    if (found.start != offset || found.size == 0 || found.size > kMaxItemSize)
        return ItemCheck::NotAnItem;
    // The end is inclusive: 8 data bytes at offset 0 end at 47.
    if (uint64_t(found.end) != offset + found.size + kHeaderSize - 1)
        return ItemCheck::NotAnItem;
    if (regionSize - offset - kHeaderSize < found.size)
        return ItemCheck::NotAnItem;
    // Filled before the checksum test so takeNext can report a damaged item.
    h = found;
    if (itemChecksum(p + kHeaderSize, found.size) != found.checksum)
        return ItemCheck::BadChecksum;
    return ItemCheck::Intact;
}

bool readValidItem(const uint8_t *region, uint64_t regionSize, uint64_t offset, ItemHeader &h)
{
    // A local header leaves the caller's untouched on a bad checksum.
    ItemHeader found;
    if (checkItem(region, regionSize, offset, found) != ItemCheck::Intact)
        return false;
    h = found;
    return true;
}

}  // namespace saf
