// The writer: places an item in the ring and moves readers it overruns.
#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "saf_queue.h"

namespace saf {

namespace {

// Moves the readers whose unread bytes the new item takes. The new item takes
// the ring from the old writer position `from` up to `next`, `consumed` bytes
// (on a wrap this includes the old tail, which is cleared). Returns 1 when a
// reader lost unread items.
int moveOverrunReaders(Queue &q, uint32_t from, uint32_t next, uint64_t consumed, bool wrap)
{
    int result = 0;
    for (int i = 0; i < q.numReaders; ++i) {
        Reader &r = q.readers[size_t(i)];
        if (r.pos == from && !r.lapped) {
            // Caught up: nothing unread. On a wrap its next item is at 0.
            if (wrap)
                r.pos = 0;
            continue;
        }
        // How far ahead of the writer the reader's unread bytes begin: 0 for a
        // reader a whole ring behind, whose oldest unread item is the first
        // thing the writer overwrites.
        const uint64_t ahead = (uint64_t(r.pos) + q.size - from) % q.size;
        if (ahead < consumed || consumed >= q.size) {
            // Its oldest unread items are overwritten: it continues with the
            // oldest item that survives, behind the new one, a whole ring to read.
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

uint64_t roomAhead(const Queue &q)
{
    const uint64_t from = q.writePos;
    const auto ahead = [&](uint64_t pos) { return (pos + q.size - from) % q.size; };
    uint64_t room = q.size;
    for (int i = 0; i < q.numReaders; ++i) {
        const Reader &r = q.readers[size_t(i)];
        // The item it holds can still be handed out again (its module failed
        // to send it), and must survive a crash until acknowledged.
        if (r.last != nullptr)
            room = std::min(room, ahead(r.lastStart));
        if (r.pos != from || r.lapped)
            room = std::min(room, ahead(r.pos));
    }
    return room;
}

int appendItem(Queue &q, const uint8_t *data, uint32_t len, uint32_t flags)
{
    const uint32_t from = q.writePos;
    uint64_t start = from;
    bool wrap = false;
    if (start + len + 45 >= uint64_t(q.size) - 1) {
        wrap = true;
        start = 0;
        q.wrapped = true;
    }
    // The item length is bounded so an item always fits at offset 0.
    const uint64_t next = nextItemStart(start, len);
    const uint64_t consumed = wrap ? (uint64_t(q.size) - from) + next : next - from;

    const int result = moveOverrunReaders(q, from, uint32_t(next), consumed, wrap);
    if (wrap)
        std::memset(q.base + from, 0, q.size - from);

    ItemHeader h;
    h.moduleFlags = flags;
    h.size = len;
    h.start = uint32_t(start);
    h.end = uint32_t(start + len + kHeaderSize - 1);
    h.sequence = q.seqNo++;
    h.checksum = itemChecksum(data, len);
    uint8_t *at = q.base + start;
    encodeHeader(h, at);
    std::memcpy(at + kHeaderSize, data, len);
    // Gap up to the next item: zero except its last byte.
    const uint64_t dataEnd = start + kHeaderSize + len;
    if (next - 1 > dataEnd)
        std::memset(q.base + dataEnd, 0, next - 1 - dataEnd);

    q.writePos = uint32_t(next);
    q.writeHint.store(uint32_t(next), std::memory_order_relaxed);
    return result;
}

}  // namespace saf
