// The readers: finding a reader's next item, handing it out, acknowledging it,
// and keeping the items a new reader will be handed for it.
#include <algorithm>
#include <cstring>
#include <new>

#include "LumoZepMsg.h"
#include "saf_reader.h"

namespace saf {

namespace {

// Bytes from the reader's position up to the writer's, around the ring.
uint64_t unreadBytes(const Queue &q, const Reader &r)
{
    if (r.pos < q.writePos)
        return q.writePos - r.pos;
    if (r.pos > q.writePos)
        return uint64_t(q.size) - r.pos + q.writePos;
    return r.lapped ? q.size : 0;
}

bool readerBitSet(uint32_t flags, int reader)
{
    return (flags >> reader) & 1u;
}

constexpr size_t kKeptDataSize = 16 * 1024;

qData *copyOut(Reader &r, const uint8_t *data, uint32_t len)
{
    const size_t need = size_t(len) + 1;
    char *bytes = nullptr;
    if (need <= kKeptDataSize) {
        if (!r.keptData)
            r.keptData.reset(new (std::nothrow) char[kKeptDataSize]);
        bytes = r.keptData.get();
    } else {
        bytes = new (std::nothrow) char[need];
    }
    if (bytes == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "safGetItem: Failed to calloc() item data: %d bytes", int(len) + 1);
        return nullptr;
    }
    std::memcpy(bytes, data, len);
    bytes[len] = '\0';
    r.item.data = bytes;
    r.item.len = int(len);
    r.item.again = 0;
    return &r.item;
}

void traceSequence(const Queue &q, Reader &r, const ItemHeader &h, uint32_t readerPos)
{
    if (r.readAny && h.sequence != 0 && h.sequence < r.lastSequenceRead &&
        LumoZepMsgEnabled(LumoZepMSG_DEBUG)) {
        LumoZepMsgLog(LumoZepMSG_DEBUG,
                      "safGetItem: Sequence error! CurrentSeq [%ld] PreviousSeq [%ld] (Base=0, WriterPos=%d, "
                      "End=%d, ReaderPos=%d). Item size=%ld, start=%ld and end=%ld)",
                      long(h.sequence), long(r.lastSequenceRead), int(q.writePos), int(q.size - 1),
                      int(readerPos), long(h.size), long(h.start), long(h.end));
    }
    r.readAny = true;
    r.lastSequenceRead = h.sequence;
}

// Damaged data is never handed out, and never passed over in silence.
void reportBadChecksum(Queue &q, int readerNum, const ItemHeader &h)
{
    ++q.badChecksums;
    LumoZepMsgLog(LumoZepMSG_WARNING,
                  "safGetItem: item %u at offset %u of queue file %s has a bad checksum - skipped for client %d "
                  "(%llu skipped so far)",
                  unsigned(h.sequence), unsigned(h.start), q.fileName.c_str(), readerNum,
                  static_cast<unsigned long long>(q.badChecksums));
}

}  // namespace

void freeItem(Reader &r)
{
    if (r.last != nullptr && r.last->data != r.keptData.get())
        delete[] r.last->data;
    r.item = qData{};
    r.last = nullptr;
}

qData *takeNext(Queue &q, int readerNum)
{
    Reader &r = q.readers[size_t(readerNum)];
    uint64_t remaining = unreadBytes(q, r);
    uint64_t pos = r.pos;
    while (remaining > 0) {
        if (q.size - pos < kHeaderSize) {
            // No item starts this close to the end: the ring goes on at 0.
            remaining -= std::min<uint64_t>(remaining, q.size - pos);
            pos = 0;
            continue;
        }
        ItemHeader h;
        if (hasMark(q.base + pos)) {
            const ItemCheck check = checkItem(q.base, q.size, pos, h);
            const bool valid = check == ItemCheck::Intact;
            const uint64_t next = check != ItemCheck::NotAnItem ? nextItemStart(pos, h.size) : 0;
            if (check == ItemCheck::BadChecksum && next - pos <= remaining)
                reportBadChecksum(q, readerNum, h);
            if (valid && next - pos <= remaining) {
                const uint64_t step = std::min<uint64_t>(next, q.size) - pos;
                if (readerBitSet(h.moduleFlags, readerNum)) {
                    qData *item = copyOut(r, q.base + pos + kHeaderSize, h.size);
                    if (item == nullptr)
                        return nullptr;
                    traceSequence(q, r, h, uint32_t(pos));
                    r.last = item;
                    r.lastStart = h.start;
                    r.lastSequence = h.sequence;
                    r.pos = next >= q.size ? 0 : uint32_t(next);
                    r.lapped = false;
                    return item;
                }
                // Not owed to this reader: it has acknowledged the item.
                remaining -= step;
                pos += step;
                if (pos >= q.size)
                    pos = 0;
                continue;
            }
            const ItemHeader raw = decodeHeader(q.base + pos);
            if (raw.start == pos && raw.size > kMaxItemSize) {
                LumoZepMsgLog(LumoZepMSG_ERROR, "safGetItem: item size is not believable: %d bytes > max %d. IGNORING",
                              int(raw.size), int(kMaxItemSize) + 1);
            } else if (check == ItemCheck::NotAnItem && LumoZepMsgEnabled(LumoZepMSG_DEBUG)) {
                LumoZepMsgLog(LumoZepMSG_DEBUG, "safGetItem: damaged item at offset %u of queue file %s skipped",
                              unsigned(pos), q.fileName.c_str());
            }
        }
        // Items start at multiples of 4.
        const uint64_t step = std::min<uint64_t>(4, remaining);
        remaining -= step;
        pos += step;
        if (pos >= q.size)
            pos = 0;
    }
    // Nothing to read: remember how far the scan got, so damaged bytes are not
    // scanned again.
    r.pos = uint32_t(pos);
    if (r.pos == q.writePos)
        r.lapped = false;
    return nullptr;
}

bool acknowledge(Queue &q, int readerNum)
{
    Reader &r = q.readers[size_t(readerNum)];
    if (r.last == nullptr)
        return false;
    // The ring may have overwritten the item since it was handed out (or an
    // add may be copying over it now); then there is no bit left to clear.
    const uint64_t at = r.lastStart;
    if (uint64_t(q.size) - at >= kHeaderSize && !beingCopied(q, at, kHeaderSize) && hasMark(q.base + at)) {
        const ItemHeader h = decodeHeader(q.base + at);
        if (h.start == r.lastStart && h.sequence == r.lastSequence && h.size == uint32_t(r.last->len)) {
            // Bits of reader numbers this run does not have (a recovered
            // item) stay for a later run that has them again.
            storeLE32(q.base + at + kOffFlags, h.moduleFlags & ~(1u << readerNum));
        }
    }
    freeItem(r);
    return true;
}

namespace {

// Calls found(offset, header) for every intact item that lies wholly in
// [from, to).
template <typename Found>
void forItemsBetween(Queue &q, uint64_t from, uint64_t to, Found found)
{
    uint64_t pos = from;
    while (pos < to) {
        ItemHeader h;
        if (readValidItem(q.base, q.size, pos, h)) {
            const uint64_t next = nextItemStart(pos, h.size);
            if (next <= to) {
                found(pos, h);
                pos = next;
                continue;
            }
        }
        pos += 4;
    }
}

// Every item in the ring: from offset 0 up to the writer, and after a wrap
// also the older ones behind the writer, up to the end.
template <typename Found>
void forItemsInRing(Queue &q, Found found)
{
    forItemsBetween(q, 0, q.writePos, found);
    if (q.wrapped)
        forItemsBetween(q, q.writePos, q.size, found);
}

}  // namespace

void keepItemsForNewReader(Queue &q, int readerNum)
{
    // The recovered items keep the bits of the run that wrote them.
    forItemsInRing(q, [&](uint64_t pos, const ItemHeader &h) {
        if (h.sequence >= q.recoveredBelow)
            storeLE32(q.base + pos + kOffFlags, h.moduleFlags | (1u << readerNum));
    });
}

void renumberRecovered(Queue &q, const std::array<int, SAF_MAX_READERS> &newOf, uint32_t owedToAll)
{
    forItemsInRing(q, [&](uint64_t pos, const ItemHeader &h) {
        if (h.sequence >= q.recoveredBelow || h.moduleFlags == 0)
            return;
        uint32_t flags = owedToAll;
        for (int b = 0; b < SAF_MAX_READERS; ++b)
            if (((h.moduleFlags >> b) & 1u) && newOf[size_t(b)] >= 0 && newOf[size_t(b)] < SAF_MAX_READERS)
                flags |= 1u << newOf[size_t(b)];
        storeLE32(q.base + pos + kOffFlags, flags);
    });
}

}  // namespace saf
