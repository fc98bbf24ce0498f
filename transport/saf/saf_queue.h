// The queue record and the writer and reader steps shared by the public calls
// and by recovery.
#ifndef LUMOSAF_QUEUE_H
#define LUMOSAF_QUEUE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LumoDmr.h"
#include "LumoSAF.h"
#include "saf_item.h"
#include "saf_mutex.h"

namespace saf {

static_assert(kHeaderSize == SAF_ITEM_HEADER_SIZE, "the public header size matches the layout");
static_assert(kMaxItemSize == SAF_MAX_ITEM_SIZE, "the public item limit matches the reader's");
// The largest item always fits at offset 0 of the smallest file, with room for
// the writer's wrap test (start + length + 45 below the last byte).
static_assert(uint64_t(SAF_MAX_ITEM_SIZE) + 46 < SAF_MIN_FILE_SIZE - 1, "an item always fits after a wrap");

struct Reader {
    bool registered = false;
    // Where the reader's next scan begins: the start of the item after the one
    // it took last, or where it was moved to when the writer overran it.
    uint32_t pos = 0;
    // pos equals the writer's position, yet a whole ring is unread (the writer
    // has just filled up to this reader). Without it "full" and "empty" would
    // look the same.
    bool lapped = false;
    // The item handed out and not yet acknowledged (null, or &item), and
    // where it lives.
    qData *last = nullptr;
    qData item{};
    // The bytes of items up to kKeptDataSize are copied here, made at the
    // first take and kept: a reader takes one item at a time, and a fresh
    // allocation of this size per item made the allocator sweep its free
    // lists each time.
    std::unique_ptr<char[]> keptData;
    uint32_t lastStart = 0;
    uint32_t lastSequence = 0;
    // For the sequence trace.
    bool readAny = false;
    uint32_t lastSequenceRead = 0;
};

// Holds the queue lock for a scope.
using QueueLock = std::lock_guard<SpinThenSleepMutex>;

struct Queue {
    std::string fileName;
    int fd = -1;          // holds the file lock
    uint8_t *base = nullptr;
    uint32_t size = 0;
    uint32_t writePos = 0;  // where the next item goes
    // Set once the writer has gone round to offset 0: the oldest item then
    // follows writePos, not offset 0.
    bool wrapped = false;
    uint32_t seqNo = 0;
    // Per reader number of the run that wrote the file: the recovered items
    // that reader had not acknowledged.
    std::array<uint32_t, SAF_MAX_READERS> recoveredOwed{};
    // Items skipped because their data no longer matched the checksum.
    uint64_t badChecksums = 0;
    std::array<Reader, SAF_MAX_READERS> readers;
    int numReaders = 0;
    // Held for a whole add, take or acknowledge. No queue call takes it
    // twice, so a plain mutex serves: under many receive threads it hands
    // over in one step where a recursive one built of two locks queues its
    // owner behind the waiters' bookkeeping.
    SpinThenSleepMutex qLock;
    // Adds queue here first, so at most one writer at a time contends with
    // the readers for qLock: with many receive threads adding, a reader
    // would otherwise lose the lock to one writer after another.
    SpinThenSleepMutex writerGate;
    // Readers on their way to qLock. The writer holding writerGate lets them
    // have it first (for a bounded time): a module's dispatch thread that lost
    // the lock to one add after another slept on it for some 10 % of its
    // items, and each sleep let the backlog grow by a wake-up's delay.
    std::atomic<int> readersWaiting{0};
    // Where the next add will probably write, read without the lock, and the
    // last page of the file made writable ahead of the writer (see
    // prefaultAhead).
    std::atomic<uint32_t> writeHint{0};
    std::atomic<int64_t> prefaultedPage{-1};
    std::atomic<bool> stopped{false};
    // Set by safKeepUnread: no add overwrites what a reader still owes.
    std::atomic<bool> keepUnread{false};
    // Writers waiting for room (safAddItemToQWaiting). holdGate lets one of
    // them at a time wait on roomCv, so a reader's progress wakes one thread,
    // not every held writer. The first held writer sets roomWanted (bytes
    // ahead of the writer, under qLock); a reader that has made that much room
    // bumps roomSignal and wakes it.
    std::atomic<int> writersHeld{0};
    std::timed_mutex holdGate;
    std::mutex roomMutex;
    std::condition_variable roomCv;
    uint64_t roomSignal = 0;  // under roomMutex
    uint64_t roomWanted = 0;  // under qLock
    // Sequence numbers below this were given to items recovered at the start:
    // they keep the reader bits they had.
    uint32_t recoveredBelow = 0;
    unsigned long writeRate = 0;
    unsigned long numWrites = 0;

    Queue() = default;
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    // Unmaps, closes (releasing the file lock), frees items still handed out and
    // destroys the queue lock: only once no thread can be using the queue.
    ~Queue();

    // The bits of the readers registered in this run.
    uint32_t registeredReaders() const
    {
        return numReaders >= 32 ? UINT32_MAX : (1u << numReaders) - 1u;
    }
};

// Makes the pages the next add of `len` bytes will probably write present and
// writable, without the lock and without touching their bytes.
void prefaultAhead(Queue &q, uint32_t len);

// Writes one item with the given reader bits; the caller holds qLock and has
// checked the length (1 to kMaxItemSize). Returns 0, or 1 when a reader was
// overrun.
int appendItem(Queue &q, const uint8_t *data, uint32_t len, uint32_t flags);

// Bytes an add of `len` bytes takes from the writer's position on (the old
// tail included when it wraps); the caller holds qLock.
uint64_t bytesNeeded(const Queue &q, uint32_t len);

// Bytes from the writer's position up to the first byte some registered
// reader still needs (its next unread item, or the item it holds and has not
// acknowledged); the whole ring when every reader has everything. The caller
// holds qLock.
uint64_t roomAhead(const Queue &q);

// What a recovery copy holds.
enum class CopyCheck {
    Sound,    // at least one intact item: the copy is the one to recover from
    Unsound,  // not a regular file, empty, or no intact item anywhere
    Linked,   // more than one hard link: another name could have put it there
    Failed,   // could not be read (logged): nothing can be decided
};
CopyCheck checkRecoveryCopy(const std::string &recPath);

// Rebuilds the queue from the recovery copy `recPath`: re-adds, in the old
// order and with the reader bits it had, every intact item that some reader
// had not acknowledged. Sets `passed` to the number of intact items
// found and `damaged` to those left out for a bad checksum; logs a Warning
// with the count of the oldest items the ring had no room for. False after
// logging.
bool recoverFromCopy(Queue &q, const std::string &recPath, unsigned &passed, unsigned &damaged);

}  // namespace saf

#endif
