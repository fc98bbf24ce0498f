// The public calls of the queue library and the table of the process's queues.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoSAF.h"
#include "LumoZepMsg.h"
#include "saf_file.h"
#include "saf_queue.h"
#include "saf_reader.h"

namespace saf {

Queue::~Queue()
{
    for (Reader &r : readers)
        freeItem(r);
    if (base != nullptr)
        ::munmap(base, size);
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The queues of the process. A call holds its own reference to the queue it
// works on, so safRemoveQ never frees a queue (or destroys its lock) under a
// thread that is still inside a call or waiting for the lock.
struct Registry {
    // Every queue call looks its queue up: shared, so the receive and
    // dispatch threads of a busy queue do not queue up here.
    std::shared_mutex mutex;
    std::array<std::shared_ptr<Queue>, SAF_MAX_QUEUES> queues;
    std::array<bool, SAF_MAX_QUEUES> reserved{};
};

// Never destroyed: threads of the program may still use a queue while the
// process exits; the system releases mappings and locks.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

std::shared_ptr<Queue> findQueue(int qNum)
{
    if (qNum < 0 || qNum >= SAF_MAX_QUEUES)
        return nullptr;
    Registry &reg = registry();
    std::shared_lock<std::shared_mutex> guard(reg.mutex);
    return reg.queues[size_t(qNum)];
}

int reserveSlot()
{
    Registry &reg = registry();
    std::lock_guard<std::shared_mutex> guard(reg.mutex);
    for (int i = 0; i < SAF_MAX_QUEUES; ++i) {
        if (!reg.reserved[size_t(i)]) {
            reg.reserved[size_t(i)] = true;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot)
{
    Registry &reg = registry();
    std::lock_guard<std::shared_mutex> guard(reg.mutex);
    reg.queues[size_t(slot)].reset();
    reg.reserved[size_t(slot)] = false;
}

// Takes the queue out of the table and frees its number, in one step, so two
// removals of the same number cannot free a number that a new queue has.
std::shared_ptr<Queue> takeQueue(int qNum)
{
    if (qNum < 0 || qNum >= SAF_MAX_QUEUES)
        return nullptr;
    Registry &reg = registry();
    std::lock_guard<std::shared_mutex> guard(reg.mutex);
    std::shared_ptr<Queue> q = std::move(reg.queues[size_t(qNum)]);
    if (q)
        reg.reserved[size_t(qNum)] = false;
    return q;
}

void publish(int slot, std::shared_ptr<Queue> q)
{
    Registry &reg = registry();
    std::lock_guard<std::shared_mutex> guard(reg.mutex);
    reg.queues[size_t(slot)] = std::move(q);
}

bool validReader(const Queue &q, int clientNum)
{
    return clientNum >= 0 && clientNum < SAF_MAX_READERS && q.readers[size_t(clientNum)].registered;
}

// A reader's call: its queue, locked. The queue is declared first so that it
// outlives the lock.
struct ReaderCall {
    std::shared_ptr<Queue> q;
    std::unique_lock<SpinThenSleepMutex> lock;
};

// How long a reader tries for the queue lock before it sleeps on it, and how
// long a writer lets waiting readers go first. A take or an add holds the lock
// for a microsecond or two; longer means its holder was preempted.
constexpr std::chrono::microseconds kReaderFirstLimit{20};

std::unique_lock<SpinThenSleepMutex> lockAsReader(Queue &q)
{
    q.readersWaiting.fetch_add(1);
    if (!q.qLock.tryLockSpinning(kReaderFirstLimit))
        q.qLock.lock();
    q.readersWaiting.fetch_sub(1);
    return std::unique_lock<SpinThenSleepMutex>(q.qLock, std::adopt_lock);
}

// Called by the writer holding writerGate, before it takes qLock.
void letWaitingReadersFirst(const Queue &q)
{
    if (q.readersWaiting.load() > 0)
        spinUntil(kReaderFirstLimit, [&q] { return q.readersWaiting.load() == 0; });
}

// Finds and locks the queue of reader `clientNum`; q is null (after logging)
// when the queue does not exist or the reader is not registered to it.
ReaderCall lockForReader(int qNum, int clientNum)
{
    ReaderCall call;
    call.q = findQueue(qNum);
    if (!call.q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        return call;
    }
    call.lock = lockAsReader(*call.q);
    if (!validReader(*call.q, clientNum)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Client %d not registered to queue %d", clientNum, qNum);
        call.lock.unlock();
        call.q.reset();
    }
    return call;
}

// Writes the mapping and the file to disk.
bool syncQueue(Queue &q)
{
    const bool ok = ::msync(q.base, q.size, MS_SYNC) == 0 && ::fsync(q.fd) == 0;
    if (!ok) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to sync map-disk file %s - %s", q.fileName.c_str(),
                      errorText(err).c_str());
    }
    return ok;
}

// Decides where the old items come from, before the live file is cleared:
// false after logging when the start must fail. `copy` is set when there is a
// recovery copy to rebuild from.
bool prepareRecovery(int fd, const std::string &name, int recover, bool &copy)
{
    const std::string rec = recoveryName(name);
    copy = false;
    if (!recover) {
        // The lock is ours, so dropping the old items touches no other process.
        return removeIfPresent(rec) && removeIfPresent(partialRecoveryName(name));
    }
    // A copy that was never completed: the live file is still intact.
    if (!removeIfPresent(partialRecoveryName(name)))
        return false;
    if (pathExists(rec)) {
        // A start died while recovering: its copy holds the items, the live
        // file only a part of them. A copy without a single intact item
        // cannot be that (the live file was only cleared once the copy was
        // complete), nor is a copy with a second name trusted (another name
        // could have put any items there, as the live file's own check
        // knows): either is kept aside, and the live file is recovered.
        const CopyCheck check = checkRecoveryCopy(rec);
        switch (check) {
        case CopyCheck::Sound:
            copy = true;
            return true;
        case CopyCheck::Failed:
            return false;
        case CopyCheck::Unsound:
        case CopyCheck::Linked:
            break;
        }
        const bool linked = check == CopyCheck::Linked;
        std::string aside;
        if (!setAside(rec, aside))
            return false;
        LumoZepMsgLog(LumoZepMSG_WARNING, "Recovery copy %s %s - kept as %s, recovering from %s", rec.c_str(),
                      linked ? "has more than one hard link" : "holds no intact item", aside.c_str(), name.c_str());
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant stat %s - %s", name.c_str(), errorText(err).c_str());
        return false;
    }
    if (st.st_size == 0)
        return true;
    LumoZepMsgLog(LumoZepMSG_INFO, "Preparing to recover %s", name.c_str());
    if (!writeRecoveryCopy(fd, name))
        return false;
    copy = true;
    return true;
}

// Maps the reset file and builds the queue record; null after logging.
std::shared_ptr<Queue> setUpQueue(int fd, const std::string &name, unsigned int size)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Creating map-disk file");
    std::shared_ptr<Queue> q(new (std::nothrow) Queue);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "_safSetupQ calloc failed");
        ::close(fd);
        return nullptr;
    }
    q->fileName = name;
    q->fd = fd;
    q->size = size;
    if (!resetFile(fd, name, size))
        return nullptr;
    void *base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to map memory to disk file %s - %s", name.c_str(),
                      errorText(err).c_str());
        return nullptr;
    }
    q->base = static_cast<uint8_t *>(base);
    return q;
}

// Rebuilds the queue from the recovery copy and deletes the copy once the
// rebuilt queue is on disk. False after logging: the copy is kept for the
// next start.
bool recoverQueue(Queue &q)
{
    const std::string rec = recoveryName(q.fileName);
    LumoZepMsgLog(LumoZepMSG_INFO, "Attempting to recover %s", q.fileName.c_str());
    unsigned passed = 0;
    unsigned damaged = 0;
    {
        QueueLock lock(q.qLock);
        if (!recoverFromCopy(q, rec, passed, damaged))
            return false;
    }
    if (damaged > 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "Recover - %u damaged items of %s left out (bad checksum)", damaged,
                      q.fileName.c_str());
    if (!syncQueue(q) || !removeIfPresent(rec))
        return false;
    syncDirectoryOf(q.fileName);
    LumoZepMsgLog(LumoZepMSG_INFO, "Recovery successful (%u items)", passed);
    return true;
}

std::shared_ptr<Queue> startQueue(const std::string &name, unsigned int size, int recover)
{
    int fd = -1;
    if (openAndLock(name, fd) != LockResult::Locked)
        return nullptr;
    // From here on the file is ours, and so is its recovery copy.
    bool copy = false;
    if (!prepareRecovery(fd, name, recover, copy)) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<Queue> q = setUpQueue(fd, name, size);
    if (!q)
        return nullptr;
    if (copy && !recoverQueue(*q))
        return nullptr;
    return q;
}

// Checks an add's arguments: the queue, or null with `refusal` set (logged).
std::shared_ptr<Queue> checkAdd(int qNum, const void *data, int len, int &refusal)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        refusal = SAF_ERR_NO_QUEUE;
        return nullptr;
    }
    if (len <= 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Attempted to add zero-length item to queue %d - discarded", qNum);
        refusal = SAF_ERR_EMPTY_ITEM;
        return nullptr;
    }
    if (data == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Attempted to add null data to queue %d - discarded", qNum);
        refusal = SAF_ERR_EMPTY_ITEM;
        return nullptr;
    }
    // Every reader takes items up to this size, and such an item always fits at
    // the start of the file after a wrap.
    if (uint64_t(len) > kMaxItemSize || uint64_t(len) + kHeaderSize + 45 >= q->size) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Attempted to add huge data to queue %d - discarded", qNum);
        refusal = SAF_ERR_ITEM_TOO_BIG;
        return nullptr;
    }
    return q;
}

enum class Added { Written, Overrun, NoRoom, Stopped };

// One try at writing an item. Without `mayOverwrite`, an item that would
// overwrite what a reader still needs is not written (NoRoom); a held writer
// passes `wanted`, the room it waits for (at least what the item needs).
struct Outcome {
    Added added;
    bool pause = false;  // the writer rate asks for a pause after this add
};

// The item is placed and published under qLock, and copied between the two
// without it (see reserveItem), so readers wait for no copy.
Outcome tryAppend(Queue &q, const uint8_t *data, uint32_t len, uint32_t checksum, bool mayOverwrite,
                  uint64_t wanted)
{
    std::lock_guard<SpinThenSleepMutex> gate(q.writerGate);
    letWaitingReadersFirst(q);
    Reservation place;
    {
        QueueLock lock(q.qLock);
        if (q.stopped)
            return {Added::Stopped};
        if (!mayOverwrite && !itemFits(q, len)) {
            // At most the whole ring: what it gets once nobody needs anything.
            if (wanted > 0)
                q.roomWanted = std::min<uint64_t>(std::max(bytesNeeded(q, len), wanted), q.size);
            return {Added::NoRoom};
        }
        place = reserveItem(q, len, q.registeredReaders(), checksum);
    }
    copyItem(q, place, data);
    QueueLock lock(q.qLock);
    publishItem(q, place);
    noteUnread(q);
    ++q.numWrites;
    return {place.overrun == 1 ? Added::Overrun : Added::Written,
            q.writeRate > 0 && q.numWrites % q.writeRate == 0};
}

// The result of an add, after the writer's pause when a rate is set.
int finishAdd(int qNum, Outcome outcome)
{
    switch (outcome.added) {
    case Added::Stopped:
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d is stopped - item discarded", qNum);
        return SAF_ERR_NO_QUEUE;
    case Added::NoRoom:
        return SAF_ERR_FULL;
    case Added::Written:
    case Added::Overrun:
        break;
    }
    if (outcome.pause)
        LumoCPUProtectWait(1);
    return outcome.added == Added::Overrun ? SAF_ADD_OVERRUN : SAF_ADD_WRITTEN;
}

// A reader has moved on (the caller holds qLock): whether a held writer
// now has the room it waits for.
bool roomForHeldWriter(const Queue &q)
{
    return q.writersHeld.load() > 0 && roomAhead(q) >= q.roomWanted;
}

// Wakes a held writer (after qLock is released).
void signalRoom(Queue &q)
{
    {
        std::lock_guard<std::mutex> room(q.roomMutex);
        ++q.roomSignal;
    }
    q.roomCv.notify_all();
}

// After a reader's step (the call still holds qLock): notes the step, releases
// the lock and wakes a held writer when the step made the room it waits for,
// and pacing writers once the unread bytes are down to their mark.
void wakeHeldWriter(ReaderCall &call, int clientNum)
{
    Queue &q = *call.q;
    q.lastStepMs[size_t(clientNum)].store(monotonicMs(), std::memory_order_relaxed);
    noteUnread(q);
    const bool wake = roomForHeldWriter(q) ||
                      (q.pacersWaiting.load() > 0 && q.unread.load() <= q.pacingLow.load());
    call.lock.unlock();
    if (wake)
        signalRoom(q);
}

// Passes the turn of the held writers on to the next ticket still waiting.
void passTurn(Queue &q)
{
    {
        std::lock_guard<std::mutex> hold(q.holdMutex);
        ++q.servedTicket;
        for (auto it = std::find(q.abandoned.begin(), q.abandoned.end(), q.servedTicket); it != q.abandoned.end();
             it = std::find(q.abandoned.begin(), q.abandoned.end(), q.servedTicket)) {
            q.abandoned.erase(it);
            ++q.servedTicket;
        }
    }
    q.holdCv.notify_all();
}

// How often a held writer asks its caller whether the item is still wanted.
constexpr std::chrono::milliseconds kWantedCheck{100};

// Registers reader `wanted` (-1: the lowest free number); its number or -1.
int registerReader(int qNum, int wanted)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid queue - cant register client");
        return -1;
    }
    // The new reader's bits go into every item of the ring: no add may be
    // copying one.
    std::lock_guard<SpinThenSleepMutex> gate(q->writerGate);
    QueueLock lock(q->qLock);
    if (q->stopped) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid queue - cant register client");
        return -1;
    }
    int c = wanted;
    if (c < 0)
        for (c = 0; c < SAF_MAX_READERS && q->readers[size_t(c)].registered; ++c) {
        }
    if (c >= SAF_MAX_READERS) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d has %d clients already - cant register client", qNum,
                      SAF_MAX_READERS);
        return -1;
    }
    if (q->readers[size_t(c)].registered) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Client %d of queue %d is registered already - cant register client", c,
                      qNum);
        return -1;
    }
    q->numReaders = std::max(q->numReaders, c + 1);
    q->registeredMask |= 1u << c;
    Reader &r = q->readers[size_t(c)];
    r = Reader{};
    r.registered = true;
    q->yielding[size_t(c)].store(false);
    q->lastStepMs[size_t(c)].store(monotonicMs());
    q->lost[size_t(c)] = 0;
    // Every item in the ring is handed out, oldest first: once the writer
    // has gone round (recovery into a smaller ring, or a long run before
    // this reader came), the oldest item follows the writer's position and
    // the reader has a whole ring to read.
    if (q->wrapped) {
        r.pos = q->writePos;
        r.lapped = true;
    }
    keepItemsForNewReader(*q, c);
    noteUnread(*q);
    return c;
}

}  // namespace

}  // namespace saf

using namespace saf;

extern "C" {

int safStartQ(const char *fileName, unsigned int size, int recover)
{
    if (fileName == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Map-disk file name is NULL, aborting");
        return -1;
    }
    if (size < SAF_MIN_FILE_SIZE) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Specified map-disk file %s size < %i. Too small, aborting", fileName,
                      int(SAF_MIN_FILE_SIZE));
        return -1;
    }
    const int slot = reserveSlot();
    if (slot < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant start queue %s - %d queues in use", fileName, SAF_MAX_QUEUES);
        return -1;
    }
    std::shared_ptr<Queue> q = startQueue(fileName, size, recover);
    if (!q) {
        releaseSlot(slot);
        return -1;
    }
    publish(slot, std::move(q));
    return slot;
}

int safRegisterClient(int qNum)
{
    return registerReader(qNum, -1);
}

int safRegisterClientNumber(int qNum, int clientNum)
{
    if (clientNum < 0 || clientNum >= SAF_MAX_READERS) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Invalid client number %d - cant register client", clientNum);
        return -1;
    }
    return registerReader(qNum, clientNum);
}

int safRecoveredOwed(int qNum, int oldReader)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q || oldReader < 0 || oldReader >= SAF_MAX_READERS)
        return -1;
    QueueLock lock(q->qLock);
    return int(q->recoveredOwed[size_t(oldReader)]);
}

int safRenumberRecovered(int qNum, const int *newReaderOf, unsigned int owedToAll)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q || newReaderOf == nullptr)
        return -1;
    std::array<int, SAF_MAX_READERS> newOf;
    std::copy(newReaderOf, newReaderOf + SAF_MAX_READERS, newOf.begin());
    std::lock_guard<SpinThenSleepMutex> gate(q->writerGate);
    QueueLock lock(q->qLock);
    renumberRecovered(*q, newOf, owedToAll);
    // On disk before the caller records what the bits now mean.
    return syncQueue(*q) ? 0 : -1;
}

int safKeepUnread(int qNum)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        return -1;
    }
    q->keepUnread = true;
    return 0;
}

int safUnreadBytes(int qNum)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q)
        return -1;
    return int(q->unread.load(std::memory_order_relaxed));
}

int safWaitForReaders(int qNum, unsigned int highMark, unsigned int lowMark, int waitMs)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q)
        return -1;
    if (q->unread.load(std::memory_order_relaxed) <= highMark)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    q->pacingLow.store(lowMark);
    q->pacersWaiting.fetch_add(1);
    std::unique_lock<std::mutex> room(q->roomMutex);
    // A reader's step that brings the count down bumps roomSignal; the
    // count is looked at again on every wake-up.
    const bool down = q->roomCv.wait_until(room, deadline, [&] {
        return q->unread.load() <= lowMark || q->stopped.load();
    });
    room.unlock();
    q->pacersWaiting.fetch_sub(1);
    return down ? 0 : 1;
}

int safSetReaderYielding(int qNum, int clientNum, int yielding)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q || clientNum < 0 || clientNum >= SAF_MAX_READERS)
        return -1;
    q->yielding[size_t(clientNum)].store(yielding != 0);
    {
        QueueLock lock(q->qLock);
        noteUnread(*q);
    }
    // Writers held for this reader's sake may go on now.
    if (yielding != 0)
        signalRoom(*q);
    return 0;
}

int safSetStallLimit(int qNum, int ms)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q)
        return -1;
    q->stallLimitMs.store(std::max(ms, 0));
    return 0;
}

long long safReaderLost(int qNum, int clientNum)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q || clientNum < 0 || clientNum >= SAF_MAX_READERS)
        return -1;
    QueueLock lock(q->qLock);
    return static_cast<long long>(q->lost[size_t(clientNum)]);
}

int safReaderYields(int qNum, int clientNum)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q || clientNum < 0 || clientNum >= SAF_MAX_READERS)
        return -1;
    return readerYields(*q, clientNum, monotonicMs()) ? 1 : 0;
}

int safAddItemToQ(int qNum, const void *data, int len)
{
    int refusal = 0;
    std::shared_ptr<Queue> q = checkAdd(qNum, data, len, refusal);
    if (!q)
        return refusal;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint32_t checksum = itemChecksum(bytes, uint32_t(len));
    prefaultAhead(*q, uint32_t(len));
    const Outcome outcome = tryAppend(*q, bytes, uint32_t(len), checksum, !q->keepUnread, 0);
    if (outcome.added == Added::NoRoom)
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Queue %d full - item of %d bytes refused, its readers have not yet taken the items it "
                      "would overwrite",
                      qNum, len);
    return finishAdd(qNum, outcome);
}

int safAddItemToQWaiting(int qNum, const void *data, int len, int waitMs)
{
    return safAddItemToQWaitingWhile(qNum, data, len, waitMs, nullptr, nullptr);
}

int safAddItemToQWaitingWhile(int qNum, const void *data, int len, int waitMs, int (*stillWanted)(void *),
                              void *arg)
{
    int refusal = 0;
    std::shared_ptr<Queue> q = checkAdd(qNum, data, len, refusal);
    if (!q)
        return refusal;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const uint32_t checksum = itemChecksum(bytes, uint32_t(len));
    prefaultAhead(*q, uint32_t(len));
    // While others are held, a new add joins them rather than taking the
    // room they wait for.
    if (q->writersHeld.load() == 0) {
        const Outcome outcome = tryAppend(*q, bytes, uint32_t(len), checksum, false, 0);
        if (outcome.added != Added::NoRoom)
            return finishAdd(qNum, outcome);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    // The next wait: up to the deadline, but short enough to ask the caller
    // again in time; false when the caller no longer wants the item.
    const auto nextWake = [&] { return std::min(deadline, std::chrono::steady_clock::now() + kWantedCheck); };
    const auto wanted = [&] { return stillWanted == nullptr || stillWanted(arg) != 0; };
    q->writersHeld.fetch_add(1);
    struct Release {
        Queue &q;
        ~Release() { q.writersHeld.fetch_sub(1); }
    } release{*q};
    // First come, first served: wait for this ticket's turn.
    uint64_t ticket;
    {
        std::unique_lock<std::mutex> hold(q->holdMutex);
        ticket = q->nextTicket++;
        for (;;) {
            if (q->servedTicket == ticket)
                break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || q->stopped.load() || !wanted()) {
                q->abandoned.push_back(ticket);
                return q->stopped.load() ? SAF_ERR_NO_QUEUE : SAF_ERR_FULL;
            }
            q->holdCv.wait_until(hold, nextWake());
        }
    }
    struct Turn {
        Queue &q;
        ~Turn() { passTurn(q); }
    } turn{*q};
    // Woken once the readers have freed a good part of the ring, so the held
    // writers then go in one after another while the readers work unhindered.
    const uint64_t batch = q->size / 16;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> room(q->roomMutex);
            seen = q->roomSignal;
        }
        const Outcome outcome = tryAppend(*q, bytes, uint32_t(len), checksum, false, batch);
        if (outcome.added != Added::NoRoom)
            return finishAdd(qNum, outcome);
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline || !wanted())
                return SAF_ERR_FULL;
            std::unique_lock<std::mutex> room(q->roomMutex);
            if (q->roomCv.wait_until(room, nextWake(), [&] { return q->roomSignal != seen || q->stopped; }))
                break;
            room.unlock();
            // A reader that stalls yields without a step of its own: look
            // at the room again now and then.
            if (q->stallLimitMs.load() > 0)
                break;
        }
    }
}

qData *safGetItemFromQ(int qNum, int clientNum)
{
    ReaderCall call = lockForReader(qNum, clientNum);
    if (!call.q)
        return nullptr;
    Queue *q = call.q.get();
    Reader &r = q->readers[size_t(clientNum)];
    if (r.last != nullptr) {
        r.last->again = 1;
        LumoZepMsgLog(LumoZepMSG_DEBUG, "safGetItem: Client %d re-reading item from queue %d", clientNum, qNum);
        return r.last;
    }
    if (q->stopped)
        return nullptr;
    qData *item = takeNext(*q, clientNum);
    wakeHeldWriter(call, clientNum);
    return item;
}

int safRemoveItemFromQ(int qNum, int clientNum)
{
    ReaderCall call = lockForReader(qNum, clientNum);
    if (!call.q)
        return -1;
    const bool acknowledged = acknowledge(*call.q, clientNum);
    wakeHeldWriter(call, clientNum);
    return acknowledged ? 0 : -1;
}

qData *safRemoveAndGetNextItem(int qNum, int clientNum)
{
    ReaderCall call = lockForReader(qNum, clientNum);
    if (!call.q || !acknowledge(*call.q, clientNum))
        return nullptr;
    qData *item = call.q->stopped ? nullptr : takeNext(*call.q, clientNum);
    wakeHeldWriter(call, clientNum);
    return item;
}

int safStopQ(int qNum)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        return -1;
    }
    // The lock stays: other threads may be waiting for it. It goes with the
    // queue record once nobody uses the queue any more. An add in progress
    // finishes first, so the file is synced with whole items.
    {
        std::lock_guard<SpinThenSleepMutex> gate(q->writerGate);
        QueueLock lock(q->qLock);
        q->stopped = true;
        syncQueue(*q);
    }
    signalRoom(*q);
    return 0;
}

int safRemoveQ(int qNum)
{
    std::shared_ptr<Queue> q = takeQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        return -1;
    }
    int rc = 0;
    {
        std::lock_guard<SpinThenSleepMutex> gate(q->writerGate);
        QueueLock lock(q->qLock);
        q->stopped = true;
        // Deleted while the file lock is still held, so no other process can
        // have started on it in between.
        if (::unlink(q->fileName.c_str()) != 0 && errno != ENOENT) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to remove disk map file %s", q->fileName.c_str());
            rc = -2;
        }
    }
    signalRoom(*q);
    return rc;
}

int safSetWriterRate(int qNum, unsigned long rate)
{
    std::shared_ptr<Queue> q = findQueue(qNum);
    if (!q) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Queue %d doesnt exist", qNum);
        return -1;
    }
    QueueLock lock(q->qLock);
    q->writeRate = rate;
    return 0;
}

const char *LumoSAF_getversion(void)
{
    return "1.1";
}

}  // extern "C"
