/*
 * libLumoSAF: the store-and-forward queue.
 *
 * A queue is a ring of items in a disk file of fixed size that is mapped into
 * memory, so undelivered items survive a crash of the process and come back at
 * the next start. One writer adds items; up to SAF_MAX_READERS readers each take
 * every item in order and acknowledge it when they are done with it.
 *
 * Delivery promise
 *   - An item stays owed to a reader until that reader acknowledges it with
 *     safRemoveItemFromQ; taking it is not enough. Until then every take hands
 *     the same item out again (again = 1).
 *   - After a crash, or after an orderly safStopQ without safRemoveQ, the next
 *     safStartQ with recovery on adds again every item that some reader had not
 *     acknowledged, in the old order, with the reader bits it had: it is owed
 *     again to the readers of the same numbers that had not acknowledged it,
 *     and to no other (a reader that was ahead is not handed it again). The
 *     bit of a reader number the new run does not register stays, for a later
 *     run that registers it again; such an item holds no writer back and is
 *     overwritten when the ring comes round to it.
 *   - The ring has a fixed size: when a reader falls a whole file behind, the
 *     writer overwrites that reader's oldest unread items. The add that does so
 *     reports 1; the reader carries on with the oldest item that survived.
 *     A queue whose writer acknowledges each item to a sender that keeps it
 *     until then (safKeepUnread) never does so to a reader that is taking
 *     items: its adds wait for room or are refused instead
 *     (safAddItemToQWaiting). Only a reader that yields (safSetReaderYielding,
 *     safSetStallLimit) has its oldest unread items overwritten when the
 *     ring is full; they are counted for it (safReaderLost).
 *
 * The file
 *   Exactly `size` bytes, created 0600 without following a symbolic link, locked
 *   with flock for as long as the queue is started: one process per file. Items
 *   start at multiples of 4, the first at offset 0; each is a 40-byte header
 *   followed by the data. All numbers are 32-bit unsigned little-endian:
 *     0  8  mark          0x80 0x81 0x82 0x83 0x84 0x85 0x86 0x87
 *     8  8  mark text     "<Q^ITM>" and NUL
 *     16 4  moduleFlags   bit i set: reader i has not acknowledged the item
 *     20 4  size          length of the data
 *     24 4  start         file offset of this header
 *     28 4  end           start + size + 39 (the item's last byte)
 *     32 4  sequence      the writer's item counter, 0 for the first item of a run
 *     36 4  checksum      sum of the data bytes at offsets 0, 4, 8, ... taken as
 *                         signed bytes, with 32-bit wrap-around
 *     40 size data
 *   With E the offset just past the data, the next item starts at
 *   E - (E mod 4) + 4; the gap bytes are 0 except the last one.
 *   Recovery works from a copy of the file named "<file>REC", which lives only
 *   while a start is recovering; a start always finishes an interrupted
 *   recovery from that copy first. A copy that holds no intact item is not
 *   trusted: it is renamed "<file>REC.bad.<seconds since 1970>" (a Warning
 *   names it) and the live file is recovered instead; so is a copy with more
 *   than one hard link. Items whose data fails
 *   the checksum are never handed out: a take that skips one, and a recovery
 *   that leaves some out, say so at Warning level with the count.
 *   A queue file that is a symbolic link, not a regular file, or has more
 *   than one hard link is refused: the queue rewrites its file.
 *
 * Threads
 *   Every call may be made from any thread. Each queue has its own lock, held
 *   for a whole take or acknowledgement. Adds go one at a time, in the order
 *   they get in; an add holds the queue lock only to place its item and to
 *   make it visible, and copies the bytes between the two without it, so
 *   readers never wait for a copy and never see an item before it is whole.
 *   A reader is meant to be served by one thread at a time.
 *
 * Queue numbers are 0 to SAF_MAX_QUEUES - 1; a number that is out of range or
 * names no started queue is refused by every call. After safRemoveQ the number
 * may be given to a later queue.
 */
#ifndef LUMOSAF_H
#define LUMOSAF_H

#ifdef __cplusplus
extern "C" {
#endif

/* Queues per process and readers per queue. */
#define SAF_MAX_QUEUES 32
#define SAF_MAX_READERS 32
/* Smallest file size safStartQ accepts, in bytes. */
#define SAF_MIN_FILE_SIZE 1024000u
/* Largest item, in bytes: what every reader accepts. It also always fits into
 * a file of SAF_MIN_FILE_SIZE after a wrap. */
#define SAF_MAX_ITEM_SIZE 524288
/* Size of the item header in the file. */
#define SAF_ITEM_HEADER_SIZE 40

/* Results of safAddItemToQ. */
#define SAF_ADD_WRITTEN 0         /* the item is stored */
#define SAF_ADD_OVERRUN 1         /* stored; some reader lost unread items to it */
#define SAF_ERR_NO_QUEUE (-1)     /* no such queue, or it is stopped; nothing stored */
#define SAF_ERR_EMPTY_ITEM (-2)   /* no data or a length of 0 or less; nothing stored */
#define SAF_ERR_ITEM_TOO_BIG (-3) /* longer than SAF_MAX_ITEM_SIZE; nothing stored */
#define SAF_ERR_FULL (-4)         /* no room without overwriting what a reader still
                                     needs (see safKeepUnread); nothing stored */

/* An item handed to a reader. It belongs to the queue: the reader reads it and
 * gives it back with safRemoveItemFromQ; it must not free or keep it. */
typedef struct {
    char *data; /* a copy of the item's bytes, with a NUL after them */
    int len;    /* number of bytes, without the NUL */
    int again;  /* 1 when this item was handed out before and not acknowledged */
} qData;

/*
 * safStartQ: opens or creates the queue file `fileName` of `size` bytes and
 * starts a queue on it.
 *   recover 1: the items of the file that some reader had not acknowledged are
 *     added again, owed to the readers that had not acknowledged them (after a
 *     crash, or after a stop that left the file behind); the file is copied to "<file>REC"
 *     first, the live file cleared, and the copy deleted only once the rebuilt
 *     queue is complete and on disk. A copy left by a start that died while
 *     recovering is used instead of the file when it holds an intact item;
 *     otherwise it is set aside (see The file) and the file is recovered.
 *     When the owed items need more room than `size` (the size was lowered),
 *     the newest that fit are kept and Warning "Recovered items of <file> do
 *     not all fit into <size> bytes - the oldest <n> of <m> were dropped" says
 *     how many of the oldest had to go.
 *   recover 0: the file's old items are dropped (the file is locked first, so a
 *     file that another process uses is never touched).
 * Returns the queue number (0 or more), or -1 after logging why: no name, a size
 * below SAF_MIN_FILE_SIZE, another process (or another queue of this process)
 * holds the file, the file is a link or not a regular file, SAF_MAX_QUEUES
 * queues started already, or an I/O failure.
 */
int safStartQ(const char *fileName, unsigned int size, int recover);

/*
 * safRegisterClient: registers a new reader of queue `qNum`. It gets the
 * lowest number (0, 1, ...) not registered yet. A new reader is handed every
 * item in the ring, oldest first: from offset 0 up to the newest one, or, once
 * the writer has gone round the ring (a recovery into a ring smaller than the
 * old file, say), from the oldest item behind the writer all the way round.
 * Those items are kept for it until it acknowledges them, except the items
 * recovered at the start, which are owed to the readers they were owed to.
 * Returns the reader number, or -1 when the queue does not exist, is stopped,
 * or has SAF_MAX_READERS readers already.
 */
int safRegisterClient(int qNum);

/*
 * safRegisterClientNumber: as safRegisterClient, but registers reader number
 * `clientNum` (0 to SAF_MAX_READERS - 1), so a program can give a reader the
 * number it had in the run that wrote the file and the recovered items'
 * bits need no rewriting. -1 also when that number is registered already.
 */
int safRegisterClientNumber(int qNum, int clientNum);

/*
 * safRecoveredOwed: how many of the items recovered by safStartQ reader
 * `oldReader` of the run that wrote the file had not acknowledged (0 when
 * nothing was recovered). Lets a program that knows which reader was which
 * in that run say what a reader it no longer has did not take. -1 for an
 * invalid queue or reader number.
 */
int safRecoveredOwed(int qNum, int oldReader);

/*
 * safAddItemToQ: copies `len` bytes at `data` into queue `qNum` as one item owed
 * to every registered reader. The caller keeps its buffer.
 * Returns SAF_ADD_WRITTEN (0) or SAF_ADD_OVERRUN (1) when the item is stored;
 * a negative SAF_ERR_* code when nothing was stored (logged as an Error).
 * A refused item is never reported as stored.
 */
int safAddItemToQ(int qNum, const void *data, int len);

/*
 * safRenumberRecovered: for a program whose readers of this run are not
 * numbered as in the run that wrote the file: the items recovered by safStartQ
 * that reader b of that run had not acknowledged are owed to reader
 * newReaderOf[b] of this run instead (newReaderOf has SAF_MAX_READERS
 * entries; -1: to none), and every recovered item still owed to someone is
 * owed also to the readers whose bits are set in owedToAll (readers new in
 * this run). Call it before the readers take items. The file is written to
 * disk before it returns. Returns 0, or -1 for an invalid queue or when the
 * file could not be written to disk (logged).
 */
int safRenumberRecovered(int qNum, const int *newReaderOf, unsigned int owedToAll);

/*
 * safKeepUnread: from now on no add to queue `qNum` overwrites an item that a
 * registered reader that is not yielding has not acknowledged (nor the item a reader was handed and
 * has not acknowledged): safAddItemToQ refuses such an add with SAF_ERR_FULL
 * and logs Error "Queue %d full - item of %d bytes refused, its readers have
 * not yet taken the items it would overwrite". For a queue whose items were
 * acknowledged to a sender that keeps them until then (the bridge's).
 * Returns 0, or -1 for an invalid queue.
 */
int safKeepUnread(int qNum);

/*
 * safAddItemToQWaiting: adds as safAddItemToQ does, but never overwrites an
 * item that a registered reader still needs (as after safKeepUnread): when
 * there is no room, waits up to `waitMs` milliseconds for the readers to make
 * room (woken by their progress and by safStopQ). Writers that have to wait
 * go in one at a time, once the readers have freed a sixteenth of the ring or
 * the room the item needs, whichever is more, first come, first served; while
 * some wait, a new add waits behind them. An item that fits the ring is
 * stored once nobody needs the bytes it takes.
 * Returns SAF_ADD_WRITTEN (0) when stored, SAF_ADD_OVERRUN (1) when stored
 * over unread items of a yielding reader; SAF_ERR_FULL when `waitMs` passed
 * without room (nothing stored, nothing logged: the caller decides whether to
 * wait again); the other SAF_ERR_* codes as safAddItemToQ (logged).
 */
int safAddItemToQWaiting(int qNum, const void *data, int len, int waitMs);

/*
 * safAddItemToQWaitingWhile: safAddItemToQWaiting that also gives up, with
 * SAF_ERR_FULL and nothing stored, once stillWanted(arg) returns 0; it is
 * asked every 100 ms while the add waits (never while the item is written).
 * stillWanted may be null.
 */
int safAddItemToQWaitingWhile(int qNum, const void *data, int len, int waitMs, int (*stillWanted)(void *),
                              void *arg);

/*
 * safUnreadBytes: how much of queue `qNum`'s ring its slowest reader that is
 * not yielding has still to take (or holds unacknowledged), in bytes, as of
 * the last add or reader step; takes no lock. -1 for no such queue.
 */
int safUnreadBytes(int qNum);

/*
 * safWaitForReaders: pacing for a writer. When more than `highMark` bytes
 * are unread (safUnreadBytes), waits until the readers have brought that
 * down to `lowMark` or less, at most `waitMs` milliseconds; returns at once
 * otherwise. Readers that yield are not waited for.
 * Returns 0 (at or below the marks), 1 (waitMs passed), -1 (no such queue).
 */
int safWaitForReaders(int qNum, unsigned int highMark, unsigned int lowMark, int waitMs);

/*
 * safSetReaderYielding: with `yielding` 1, reader `clientNum` holds no add
 * back: an add that needs the bytes of its oldest unread items (or of the
 * item it holds) overwrites them, and the items it loses so are counted for
 * it (safReaderLost); it carries on with the oldest that survived, and the
 * item it holds stays with it. With 0 it is waited for again. For a reader
 * that cannot deliver for now. Returns 0, or -1 for an invalid queue or
 * reader number.
 */
int safSetReaderYielding(int qNum, int clientNum, int yielding);

/*
 * safSetStallLimit: a reader that has made no step (take or acknowledgement)
 * for more than `ms` milliseconds yields as with safSetReaderYielding until
 * its next step; 0 (the default) turns this off. Returns 0, or -1 for an
 * invalid queue.
 */
int safSetStallLimit(int qNum, int ms);

/*
 * safReaderYields: 1 when reader `clientNum` yields now (either way), 0 when
 * not, -1 for an invalid queue or reader number.
 */
int safReaderYields(int qNum, int clientNum);

/*
 * safReaderLost: the items reader `clientNum` lost to the writer since it
 * registered (see safSetReaderYielding); -1 for an invalid queue or reader.
 */
long long safReaderLost(int qNum, int clientNum);

/*
 * safGetItemFromQ: the next item for reader `clientNum` of queue `qNum`.
 * When the reader's previous item has not been acknowledged, that same item is
 * returned again with again = 1. Otherwise the next item in order, or NULL
 * when there is none, when the queue is stopped, or when queue or reader are
 * invalid. Damaged bytes in the file are skipped, never read past.
 */
qData *safGetItemFromQ(int qNum, int clientNum);

/*
 * safRemoveItemFromQ: acknowledges the item that reader `clientNum` was handed
 * last: clears the reader's bit in the item in the file (so it is not recovered
 * for this reader any more) and frees the qData; the next take reads on.
 * Returns 0, or -1 when queue or reader are invalid or no item is outstanding.
 * Works on a stopped queue too, so a reader can finish its last item.
 */
int safRemoveItemFromQ(int qNum, int clientNum);

/*
 * safRemoveAndGetNextItem: safRemoveItemFromQ followed by safGetItemFromQ for
 * the same reader, under one hold of the queue lock, so a reader that works
 * through a backlog waits for the lock once per item rather than twice while
 * the writers keep adding. The item is acknowledged exactly as by
 * safRemoveItemFromQ (also when no next item follows); the result is that of
 * safGetItemFromQ. NULL without acknowledging anything when queue or reader
 * are invalid or no item is outstanding.
 */
qData *safRemoveAndGetNextItem(int qNum, int clientNum);

/*
 * safStopQ: stops queue `qNum`: afterwards it refuses adds (SAF_ERR_NO_QUEUE) and
 * hands out no items; its contents are written to disk, after an add in
 * progress has finished. The file and its lock stay, so unacknowledged items
 * come back at the next start with recovery. Threads still inside a call on
 * the queue finish safely.
 * Returns 0, or -1 for an invalid queue.
 */
int safStopQ(int qNum);

/*
 * safRemoveQ: deletes the file of queue `qNum` (Error "Unable to remove disk map
 * file %s" when that fails), releases its lock and frees the queue; the number
 * is invalid afterwards and items handed out by it must not be used any more.
 * A queue that was not stopped is stopped first.
 * Returns 0, -1 for an invalid queue, -2 when the file could not be deleted
 * (the queue is released all the same).
 */
int safRemoveQ(int qNum);

/*
 * safSetWriterRate: with `rate` above 0 the writer pauses 1 ms after every
 * rate-th add; 0 turns throttling off. Returns 0, or -1 for an invalid queue.
 */
int safSetWriterRate(int qNum, unsigned long rate);

/* The library version, "1.1". */
const char *LumoSAF_getversion(void);

#ifdef __cplusplus
}
#endif
#endif
