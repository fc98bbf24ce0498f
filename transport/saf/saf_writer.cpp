// The writer: places an item in the ring and moves readers it overruns.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "saf_queue.h"

namespace saf {

namespace {

// Items owed to reader `reader` among the `span` bytes from `pos` on, around
// the ring: what it loses when the writer overwrites them. A header is
// trusted by its mark and its own offset; the data is not read.
uint64_t owedItemsIn(const Queue &q, int reader, uint64_t pos, uint64_t span)
{
    uint64_t count = 0;
    while (span > 0) {
        if (q.size - pos < kHeaderSize) {
            span -= std::min<uint64_t>(span, q.size - pos);
            pos = 0;
            continue;
        }
        uint64_t step = 4;
        if (hasMark(q.base + pos)) {
            const ItemHeader h = decodeHeader(q.base + pos);
            if (h.start == pos && h.size >= 1 && h.size <= kMaxItemSize) {
                if ((h.moduleFlags >> reader) & 1u)
                    ++count;
                step = nextItemStart(pos, h.size) - pos;
            }
        }
        step = std::min(step, span);
        span -= step;
        pos += step;
        if (pos >= q.size)
            pos = 0;
    }
    return count;
}

// Moves the readers whose unread bytes the new item takes. The new item takes
// the ring from the old writer position `from` up to `next`, `consumed` bytes
// (on a wrap this includes the old tail, which is cleared). Returns 1 when a
// reader lost unread items, and counts them for it. A reader that has read
// everything stays at `from` until the item is published (see publishItem).
int moveOverrunReaders(Queue &q, uint32_t from, uint32_t next, uint64_t consumed)
{
    int result = 0;
    for (int i = 0; i < q.numReaders; ++i) {
        Reader &r = q.readers[size_t(i)];
        if (!r.registered || (r.pos == from && !r.lapped))
            continue;
        // How far ahead of the writer the reader's unread bytes begin: 0 for a
        // reader a whole ring behind, whose oldest unread item is the first
        // thing the writer overwrites.
        const uint64_t ahead = (uint64_t(r.pos) + q.size - from) % q.size;
        if (ahead < consumed || consumed >= q.size) {
            // Its oldest unread items are overwritten: it continues with the
            // oldest item that survives, behind the new one, a whole ring to read.
            const uint64_t span = consumed >= q.size ? q.size : consumed - ahead;
            q.lost[size_t(i)] += owedItemsIn(q, i, r.pos, span);
            r.pos = next;
            r.lapped = true;
            result = 1;
        } else if (ahead == consumed) {
            // Its next item starts right after the new one: nothing lost, but
            // the ring is full for it.
            r.lapped = true;
        }
    }
    return result;
}

}  // namespace

void prefaultAhead(Queue &q, uint32_t len)
{
    // A write into a page of the mapping that is not yet present and writable
    // (first use, or cleaned by writeback since) faults, and under the queue
    // lock that fault stalls every other writer and reader. Asking the kernel
    // for the pages up to one past the next item first, once per page, moves
    // that work out of the lock; the bytes are not touched, so a concurrent
    // add is safe.
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t start = q.writeHint.load(std::memory_order_relaxed);
    if (start + len + 45 >= uint64_t(q.size) - 1)
        start = 0;
    const uint64_t first = start / page;
    const uint64_t last = std::min((start + kHeaderSize + len + 4) / page + 1, (uint64_t(q.size) - 1) / page);
    int64_t done = q.prefaultedPage.load(std::memory_order_relaxed);
    if (done == int64_t(last) || !q.prefaultedPage.compare_exchange_strong(done, int64_t(last)))
        return;
    // A kernel without the call refuses it; the write then faults as before.
    (void)::madvise(q.base + first * page, size_t((last - first + 1) * page), MADV_POPULATE_WRITE);
}

uint64_t bytesNeeded(const Queue &q, uint32_t len)
{
    const uint64_t from = q.writePos;
    if (from + len + 45 >= uint64_t(q.size) - 1)
        return (uint64_t(q.size) - from) + nextItemStart(0, len);
    return nextItemStart(from, len) - from;
}

int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool readerYields(const Queue &q, int i, int64_t nowMs)
{
    if (q.yielding[size_t(i)].load(std::memory_order_relaxed))
        return true;
    const int64_t limit = q.stallLimitMs.load(std::memory_order_relaxed);
    return limit > 0 && nowMs - q.lastStepMs[size_t(i)].load(std::memory_order_relaxed) > limit;
}

uint64_t roomAhead(const Queue &q)
{
    const uint64_t from = q.writePos;
    const auto ahead = [&](uint64_t pos) { return (pos + q.size - from) % q.size; };
    const int64_t now = q.stallLimitMs.load(std::memory_order_relaxed) > 0 ? monotonicMs() : 0;
    uint64_t room = q.size;
    for (int i = 0; i < q.numReaders; ++i) {
        const Reader &r = q.readers[size_t(i)];
        if (!r.registered || readerYields(q, i, now))
            continue;
        // The item it holds can still be handed out again (its module failed
        // to send it), and must survive a crash until acknowledged.
        if (r.last != nullptr)
            room = std::min(room, ahead(r.lastStart));
        if (r.pos != from || r.lapped)
            room = std::min(room, ahead(r.pos));
    }
    return room;
}

bool itemFits(const Queue &q, uint32_t len)
{
    // With nothing needed anywhere, the whole ring is free: an item that
    // wraps fits even when the old tail and the item are more than a ring.
    const uint64_t room = roomAhead(q);
    return room >= q.size || bytesNeeded(q, len) <= room;
}

void noteUnread(Queue &q)
{
    // Ordered with the pacers' count (wakeHeldWriter, safWaitForReaders), so
    // a pacer that starts to wait either sees the new count or is woken.
    q.unread.store(uint64_t(q.size) - roomAhead(q));
}

Reservation reserveItem(Queue &q, uint32_t len, uint32_t flags, uint32_t checksum)
{
    Reservation place;
    place.from = q.writePos;
    uint64_t start = place.from;
    if (start + len + 45 >= uint64_t(q.size) - 1) {
        place.wrap = true;
        start = 0;
    }
    // The item length is bounded so an item always fits at offset 0.
    const uint64_t next = nextItemStart(start, len);
    place.next = uint32_t(next);
    place.consumed = place.wrap ? (uint64_t(q.size) - place.from) + next : next - place.from;
    place.overrun = moveOverrunReaders(q, place.from, place.next, place.consumed);
    place.header.moduleFlags = flags;
    place.header.size = len;
    place.header.start = uint32_t(start);
    place.header.end = uint32_t(start + len + kHeaderSize - 1);
    place.header.sequence = q.seqNo++;
    place.header.checksum = checksum;
    q.copyFrom = place.from;
    q.copyBytes = place.consumed;
    return place;
}

void copyItem(Queue &q, const Reservation &place, const uint8_t *data)
{
    const uint64_t start = place.header.start;
    // An old header left at the item's start would stand over new data if the
    // process died before the publish; without its mark no scan takes it.
    q.base[start] = 0;
    if (place.wrap)
        std::memset(q.base + place.from, 0, q.size - place.from);
    const uint64_t dataEnd = start + kHeaderSize + place.header.size;
    std::memcpy(q.base + start + kHeaderSize, data, place.header.size);
    // Gap up to the next item: zero except its last byte.
    if (place.next - 1 > dataEnd)
        std::memset(q.base + dataEnd, 0, place.next - 1 - dataEnd);
}

void publishItem(Queue &q, const Reservation &place)
{
    encodeHeader(place.header, q.base + place.header.start);
    q.writePos = place.next;
    q.writeHint.store(place.next, std::memory_order_relaxed);
    q.copyBytes = 0;
    if (place.wrap) {
        q.wrapped = true;
        // A reader that had read everything goes on at the new item.
        for (int i = 0; i < q.numReaders; ++i) {
            Reader &r = q.readers[size_t(i)];
            if (r.registered && r.pos == place.from && !r.lapped)
                r.pos = 0;
        }
    }
}

bool beingCopied(const Queue &q, uint64_t offset, uint64_t len)
{
    if (q.copyBytes == 0)
        return false;
    // Distance of the range's first byte past the start of the span; a range
    // that begins before the span but runs into it counts too.
    const uint64_t past = (offset + q.size - q.copyFrom) % q.size;
    return past < q.copyBytes || past + len > q.size;
}

int appendItem(Queue &q, const uint8_t *data, uint32_t len, uint32_t flags)
{
    const Reservation place = reserveItem(q, len, flags, itemChecksum(data, len));
    copyItem(q, place, data);
    publishItem(q, place);
    return place.overrun;
}

}  // namespace saf
