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
#include <vector>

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
    // Where the next item goes. Readers read up to here, so an item becomes
    // visible only when an add moves it past its bytes (publishItem).
    uint32_t writePos = 0;
    // The span an add has reserved and is filling without qLock: copyBytes
    // bytes from copyFrom on, around the ring; copyBytes is 0 when no add is
    // in progress. Only that add touches these bytes.
    uint32_t copyFrom = 0;
    uint64_t copyBytes = 0;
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
    // One past the highest registered reader number; the numbers below it
    // that are not registered have registered == false.
    int numReaders = 0;
    uint32_t registeredMask = 0;
    // Held for a whole take or acknowledge, and for the placing and the
    // publishing of an add (not for its copy). No queue call takes it
    // twice, so a plain mutex serves: under many receive threads it hands
    // over in one step where a recursive one built of two locks queues its
    // owner behind the waiters' bookkeeping.
    SpinThenSleepMutex qLock;
    // Held for a whole add, taken before qLock: adds go one at a time, so at
    // most one writer contends with the readers for qLock (with many receive
    // threads adding, a reader would otherwise lose the lock to one writer
    // after another), and at most one span is being copied.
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
    // Held writers are served in the order they came: each draws a ticket
    // and waits until it is the one served (under holdMutex). A writer that
    // gives up before its turn leaves its ticket in `abandoned`, so the turn
    // passes over it.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    uint64_t nextTicket = 0;           // under holdMutex
    uint64_t servedTicket = 0;         // under holdMutex
    std::vector<uint64_t> abandoned;   // under holdMutex
    std::mutex roomMutex;
    std::condition_variable roomCv;
    uint64_t roomSignal = 0;  // under roomMutex
    uint64_t roomWanted = 0;  // under qLock
    // Readers that may be overwritten (a failing module's): set by their
    // program, or reached by making no step for stallLimitMs while owing.
    // An add never waits for them, and a full ring overwrites their oldest
    // unread items; `lost` counts those per reader (under qLock).
    std::array<std::atomic<bool>, SAF_MAX_READERS> yielding{};
    std::array<std::atomic<int64_t>, SAF_MAX_READERS> lastStepMs{};
    std::atomic<int64_t> stallLimitMs{0};
    std::array<uint64_t, SAF_MAX_READERS> lost{};
    // Bytes the slowest reader that is not yielding has still to take,
    // stored after every add and every reader step, so writers can pace
    // themselves without the lock. Pacers wait on roomCv until it is at
    // most pacingLow.
    std::atomic<uint64_t> unread{0};
    std::atomic<int> pacersWaiting{0};
    std::atomic<uint64_t> pacingLow{0};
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
        return registeredMask;
    }
};

// Makes the pages the next add of `len` bytes will probably write present and
// writable, without the lock and without touching their bytes.
void prefaultAhead(Queue &q, uint32_t len);

// An add in three steps, so that the bytes are copied without qLock:
//   reserveItem (qLock held): places the item, moves the readers it overruns
//     and records the span as being copied; writePos stays, so no reader
//     reads into the span.
//   copyItem (writerGate held, qLock not): clears the old mark at the item's
//     start, the old tail on a wrap, and copies the data and the gap.
//   publishItem (qLock held): writes the header and moves writePos past the
//     item, which makes it visible to readers.
// writerGate is held across all three, so adds stay in order and calls that
// look at the whole ring (registering a reader, stopping) take it to see no
// half-copied item. A process killed before the publish leaves no header at
// the item's start: recovery never takes it.
struct Reservation {
    uint32_t from = 0;      // writePos before the add
    uint32_t next = 0;      // writePos after it
    uint64_t consumed = 0;  // bytes from `from` up to `next` around the ring
    bool wrap = false;      // the item goes to offset 0; the old tail is cleared
    int overrun = 0;        // 1 when a reader lost unread items
    ItemHeader header;
};
Reservation reserveItem(Queue &q, uint32_t len, uint32_t flags, uint32_t checksum);
void copyItem(Queue &q, const Reservation &place, const uint8_t *data);
void publishItem(Queue &q, const Reservation &place);

// Whether `len` bytes from `offset` on overlap the span an add is copying
// (the caller holds qLock): a reader must not touch them.
bool beingCopied(const Queue &q, uint64_t offset, uint64_t len);

// The three steps in one, for a caller that has the queue to itself
// (recovery); it holds qLock and has checked the length (1 to kMaxItemSize).
// Returns 0, or 1 when a reader was overrun.
int appendItem(Queue &q, const uint8_t *data, uint32_t len, uint32_t flags);

// Bytes an add of `len` bytes takes from the writer's position on (the old
// tail included when it wraps); the caller holds qLock.
uint64_t bytesNeeded(const Queue &q, uint32_t len);

// Bytes from the writer's position up to the first byte some registered
// reader that is not yielding still needs (its next unread item, or the item
// it holds and has not acknowledged); the whole ring when every such reader
// has everything. The caller holds qLock.
uint64_t roomAhead(const Queue &q);

// Whether an add of `len` bytes fits without overwriting what a reader that
// is not yielding needs (the caller holds qLock).
bool itemFits(const Queue &q, uint32_t len);

// Whether reader i may be overwritten now (see Queue::yielding).
bool readerYields(const Queue &q, int i, int64_t nowMs);

// Milliseconds of a monotonic clock.
int64_t monotonicMs();

// Stores the unread count for pacing (the caller holds qLock).
void noteUnread(Queue &q);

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
