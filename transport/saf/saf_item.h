// The byte layout of one queue item in the file, and the checks that decide
// whether bytes found at an offset are an item that may be used.
#ifndef LUMOSAF_ITEM_H
#define LUMOSAF_ITEM_H

#include <cstddef>
#include <cstdint>

namespace saf {

constexpr std::size_t kMarkSize = 16;
constexpr std::size_t kOffFlags = 16;
constexpr std::size_t kOffSize = 20;
constexpr std::size_t kOffStart = 24;
constexpr std::size_t kOffEnd = 28;
constexpr std::size_t kOffSequence = 32;
constexpr std::size_t kOffChecksum = 36;
constexpr std::size_t kHeaderSize = 40;
static_assert(kOffChecksum + 4 == kHeaderSize, "item header is 40 bytes");
static_assert(kMarkSize == kOffFlags, "the mark fills the first 16 bytes");

constexpr uint32_t kMaxItemSize = 524288;

// The first 16 bytes of every header.
extern const uint8_t kMark[kMarkSize];

struct ItemHeader {
    uint32_t moduleFlags = 0;
    uint32_t size = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t sequence = 0;
    uint32_t checksum = 0;
};

uint32_t loadLE32(const uint8_t *p);
void storeLE32(uint8_t *p, uint32_t v);

// Writes mark, mark text and the fields to out[0..40).
void encodeHeader(const ItemHeader &h, uint8_t *out);
// Reads the fields of the header at p (the mark is not looked at).
ItemHeader decodeHeader(const uint8_t *p);
bool hasMark(const uint8_t *p);

// Sum of the bytes at offsets 0, 4, 8, ... below len, each a signed byte.
uint32_t itemChecksum(const uint8_t *data, uint32_t len);

// Offset of the item that follows an item of `len` data bytes at `start`:
// with E just past the data, E - (E mod 4) + 4.
uint64_t nextItemStart(uint64_t start, uint64_t len);

// What the bytes at an offset hold.
enum class ItemCheck {
    Intact,       // an item that can be used
    NotAnItem,    // no mark, or a header that no writer can have made
    BadChecksum,  // a well-formed header whose data no longer matches its checksum
};

// Checks the bytes at `offset` of a region of `regionSize` bytes: the mark,
// start equal to the offset, a size of 1 to kMaxItemSize, end matching, header
// and data inside the region, and then the checksum. Fills `h` unless the
// result is NotAnItem.
ItemCheck checkItem(const uint8_t *region, uint64_t regionSize, uint64_t offset, ItemHeader &h);

// True when checkItem finds an intact item; fills `h` then.
bool readValidItem(const uint8_t *region, uint64_t regionSize, uint64_t offset, ItemHeader &h);

}  // namespace saf

#endif
