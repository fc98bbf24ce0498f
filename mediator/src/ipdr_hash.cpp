// IPDR pools: keyed add with aggregation, flush and process, pool files.
#include "ipdr_hash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "mediator_constants.h"

namespace {

const size_t kStreamBuffer = 10000000;

// HashAlloc takes an unsigned int, so a larger size is refused here rather than cut: 0x100000001
// would otherwise ask for 1 byte.
void *pool_alloc(size_t size)
{
    return size > 0xFFFFFFFFu ? nullptr : HashAlloc(static_cast<unsigned int>(size));
}

// The record block came from HashAlloc through pool_alloc, hence HashFree. The header, arrays and
// texts inside it are released by freeIpdrRecord itself.
void free_held(void *item, void *)
{
    freeIpdrRecord(static_cast<ipdr_record *>(item), HashFree);
}

// Hashes the same key text that compare_records compares, so two records that compare equal also
// hash equal. A change to one of the two functions must be made in the other.
unsigned int hash_record(const void *record, void *)
{
    std::string key = ipdr_record_hash_key(*static_cast<const ipdr_record *>(record));
    return HashString2(key.c_str(), nullptr);
}

int compare_records(const void *a, const void *b, void *)
{
    return ipdr_record_hash_key(*static_cast<const ipdr_record *>(a))
        .compare(ipdr_record_hash_key(*static_cast<const ipdr_record *>(b)));
}

// Walk callback behind both flush and process: gives one filled record to the pool's handler or
// user handler, as the walk info says, and then resets it when the pool's caching is 0.
int hand_out(void *item, void *walk_data)
{
    auto *record = static_cast<ipdr_record *>(item);
    auto *info = static_cast<ipdr_hash_flush_info *>(walk_data);
    ipdr_hash *pool = info->poIpdrHash;
    // A record reset by an earlier walk stays in the table with its key but has had no new data
    // since; handing it out would report zeros.
    if (record->header == nullptr || record->header->aIsEmpty)
        return 0;
    if (info->nIsUseUserHandler) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "_writeIpdrRecordHashWalkFn - user handler");
        if (pool->user_handler != nullptr)
            pool->user_handler(record, info->pUserData);
        else
            LumoZepMsgLog(LumoZepMSG_ERROR, "_writeIpdrRecordHashWalkFn -  no handler");
        LumoZepMsgLog(LumoZepMSG_DEBUG, "_writeIpdrRecordHashWalkFn - user handler finished");
    } else if (pool->handler != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "_writeIpdrRecordHashWalkFn -  handler");
        pool->handler(record);
    } else {
        LumoZepMsgLog(LumoZepMSG_ERROR, "_writeIpdrRecordHashWalkFn -  no handler");
    }
    // The reset must come after the handler, which still needs the values. The record keeps its
    // identifiers, so the next add with the same key finds it and starts a new aggregation in it.
    if (pool->caching == 0) {
        flushIpdrRecord(record);
        LumoZepMsgLog(LumoZepMSG_ERROR, "_writeIpdrRecordHashWalkFn - flush");
    }
    return 0;
}

// The info lives on this stack frame, so hand_out can use it only while HashWalk runs. A pool
// without a table is walked as an empty one.
void walk(ipdr_hash *pool, void *user_data, int user, int sort, HashCmpFunc compare)
{
    if (pool->hash_table == nullptr)
        return;
    ipdr_hash_flush_info info{pool, user_data, user};
    HashWalk(pool->hash_table, hand_out, &info, sort, compare);
}

// Hands out the filled records and ends the interval. With caching other than 0 the records are
// then freed and the table emptied; with caching 0 they stay in the table, already reset one by
// one by hand_out.
int flush(ipdr_hash *pool, void *user_data, int user, int sort, HashCmpFunc compare)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_flush - hash: %s", pool->name);
    // The count is taken before it is cleared, as it is the return value. It counts the copies put
    // in the table since it was last cleared, not the updates of records already held.
    int entries = pool->hash_entries;
    pool->hash_entries = 0;
    walk(pool, user_data, user, sort, compare);
    if (pool->caching != 0) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_flush - no caching so flush");
        if (pool->hash_table != nullptr)
            HashFlush(pool->hash_table, free_held, nullptr);
        // hash_size follows the records in the table, so it falls to 0 only on this branch; with
        // caching 0 the keys are still there.
        pool->hash_size = 0;
    } else {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_flush - caching no flush");
    }
    return entries;
}

// A new file for writing: created 0640 (truncated when it exists), never
// through a symbolic link.
FILE *create_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    // The stream owns the descriptor only when fdopen succeeds; on failure it would leak unless
    // closed here.
    if (f == nullptr)
        close(fd);
    return f;
}

// Shared by ipdr_hash_store_in_file and its callback. ok starts true and can only turn false, so
// one failed record is enough to reject the whole file; path is used for the log text alone.
struct StoreWalk {
    FILE *file;
    const char *path;
    bool ok;
};

// Returns 0 after a failed write as well; the failure reaches the caller through store->ok, not
// through the return value.
int store_one(void *item, void *walk_data)
{
    auto *store = static_cast<StoreWalk *>(walk_data);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - storing");
    if (ipdr_record_toFileHandle(static_cast<ipdr_record *>(item), store->file) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_store_in_file - unable to write a record to %s",
                      store->path);
        store->ok = false;
    }
    return 0;
}

// The walk data is a pointer to the log level, which ipdr_hash_dump_pool_contents keeps on its
// stack during the walk.
int print_one(void *item, void *walk_data)
{
    printIpdrRecord(*static_cast<int *>(walk_data), static_cast<ipdr_record *>(item));
    return 0;
}

} // namespace

extern "C" {

// Sets up the usual pool, in which records are the same when their ipdr_record_hash_key texts are
// equal.
int ipdr_hash_initialise(ipdr_hash *pool)
{
    return ipdr_hash_initialise_with_functions(pool, hash_record, nullptr, compare_records, nullptr);
}

// The caller fills in name, size and caching first, as they are read here. hash and cmp must agree
// on which records are equal, or a held record will not be found again. The table pointer is
// overwritten, so the pool must not hold a table yet. Returns 0, or 1 when the table cannot be
// created.
int ipdr_hash_initialise_with_functions(ipdr_hash *pool, HashFunc hash, void *hash_data, HashCmpFunc cmp,
                                        void *cmp_data)
{
    pool->hash_size = 0;
    pool->hash_entries = 0;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_initialise - name: %s size: %d caching: %d", pool->name,
                  pool->size, pool->caching);
    // A size of 0 or below still gives one bucket; a negative size cast to unsigned would ask for
    // a huge table.
    unsigned int buckets = pool->size > 0 ? static_cast<unsigned int>(pool->size) : 1u;
    pool->hash_table = HashCreate(buckets, hash, hash_data, cmp, cmp_data);
    if (pool->hash_table == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_initialise - failed to create hash: %s", pool->name);
        return 1;
    }
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_initialise - ok");
    return 0;
}

} // extern "C"

namespace {

// Adds a record under its key. A fresh add starts a new aggregation; a
// record read back from a pool file keeps the state it was stored with (an
// average's count, its empty mark) as the copy of a new key.
int add_record(ipdr_hash *pool, const ipdr_record *record, bool fresh)
{
    // The header is needed later without a further check: the update path reads held->header
    // directly, which works because no record without one gets in here.
    if (record == nullptr || record->header == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_add - record without a header refused: %s",
                      pool->name);
        return 1;
    }
    // A key already in the pool is not stored twice: the new values are folded into the held
    // record and 3 is returned. A new key returns 2, a refusal or lack of memory 1.
    auto *held = static_cast<ipdr_record *>(HashFind(pool->hash_table, record));
    if (held != nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_add - update IPDR in hash: %s size:%d entries:%d",
                      pool->name, pool->hash_size, pool->hash_entries);
        // The first record after a reset sets the time of the new interval; later ones of the same
        // key are merged without changing it. The test must come before the aggregation, which
        // clears the mark.
        if (held->header->aIsEmpty)
            held->header->TimeStamp = record->header->TimeStamp;
        // The aggregation clears the empty mark, and only when it changed
        // something: a record of another shape leaves the held one as it was.
        ipdrrec_aggregateIpdrRecordPair(held, record);
        return 3;
    }
    // A deep copy: the caller's texts may change as soon as we return.
    ipdr_record *copy = cloneIpdrRecord(record, pool_alloc);
    // Nothing has been counted or inserted yet, so a failed copy leaves the pool as it was.
    if (copy == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_add - no memory for a copy: %s", pool->name);
        return 1;
    }
    pool->hash_size++;
    pool->hash_entries++;
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_add - new IPDR to hash: %s size:%d entries:%d",
                  pool->name, pool->hash_size, pool->hash_entries);
    // Runs on the copy, as the caller's record is const. Without it an average would start with
    // count 0 and its second value would replace the first instead of being averaged with it.
    if (fresh) {
        copy->header->aIsEmpty = 0;
        ipdr_record_initialiseAggregationStateTracking(copy);
    }
    // From here the pool owns the copy; it is released through free_held or ipdr_hash_remove.
    HashInsert(pool->hash_table, copy);
    return 2;
}

} // namespace

extern "C" {

int ipdr_hash_add(ipdr_hash *pool, const ipdr_record *record)
{
    return add_record(pool, record, true);
}

// Uses the pool's handler and gives no sort or compare function to the walk; ipdr_hash_flush_user
// goes to user_handler with the caller's data and sort instead.
int ipdr_hash_flush(ipdr_hash *pool) { return flush(pool, nullptr, 0, 0, nullptr); }

int ipdr_hash_flush_user(ipdr_hash *pool, void *user_data, int sort, HashCmpFunc compare)
{
    return flush(pool, user_data, 1, sort, compare);
}

// Hands out the records without ending the interval: nothing is removed and hash_entries is kept.
// With caching 0 the records handed out are still reset, because hand_out does that for any walk.
int ipdr_hash_process_all(ipdr_hash *pool)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_process_all - hash: %s", pool->name);
    walk(pool, nullptr, 0, 0, nullptr);
    return pool->hash_entries;
}

int ipdr_hash_process_all_user(ipdr_hash *pool, void *user_data, int sort, HashCmpFunc compare)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_process_all_user - hash: %s", pool->name);
    walk(pool, user_data, 1, sort, compare);
    return pool->hash_entries;
}

// The record only has to carry the fields that make up the key. The result still belongs to the
// pool: the caller must not free it, and it is gone after a remove, a finalise or a flush that
// empties the table.
ipdr_record *ipdr_hash_find(ipdr_hash *pool, const ipdr_record *record)
{
    if (pool->hash_table == nullptr)
        return nullptr;
    return static_cast<ipdr_record *>(HashFind(pool->hash_table, record));
}

// held must be the pool's own record, as returned by ipdr_hash_find, not a caller's record with
// the same key: its block is released with HashFree.
void ipdr_hash_remove(ipdr_hash *pool, ipdr_record *held)
{
    if (pool->hash_table == nullptr || held == nullptr)
        return;
    // The table lets go of the entry while the record can still be read; freeing first would leave
    // the table pointing at released memory.
    HashDelete(pool->hash_table, held);
    freeIpdrRecord(held, HashFree);
    if (pool->hash_size > 0)
        pool->hash_size--;
}

// Drops the records without calling a handler. The table itself stays, so the pool can be filled
// again at once.
void ipdr_hash_remove_all(ipdr_hash *pool)
{
    if (pool->hash_table != nullptr)
        HashFlush(pool->hash_table, free_held, nullptr);
    pool->hash_size = 0;
    pool->hash_entries = 0;
}

void ipdr_hash_finalise(ipdr_hash *pool)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_finalise - hash: %s", pool->name);
    if (pool->hash_table != nullptr)
        HashDestroy(pool->hash_table, free_held, nullptr);
    // With the pointer cleared, find, remove, walk, store and a second finalise treat the pool as
    // having no table. Adding again needs a new initialise.
    pool->hash_table = nullptr;
    pool->hash_size = 0;
    pool->hash_entries = 0;
}

// Meant to be given to ipdr_hash_initialise_with_functions together with
// ipdr_hash_compareWithAuditFields; both use the same audit key, so mixing one of them with the
// default function would break lookups.
unsigned int ipdr_hash_hashWithAuditFields(const void *record, void *)
{
    std::string key = ipdr_record_audit_hash_key(*static_cast<const ipdr_record *>(record));
    return HashString2(key.c_str(), nullptr);
}

int ipdr_hash_compareWithAuditFields(const void *a, const void *b, void *)
{
    return ipdr_record_audit_hash_key(*static_cast<const ipdr_record *>(a))
        .compare(ipdr_record_audit_hash_key(*static_cast<const ipdr_record *>(b)));
}

// Looks at the headers alone, so records that differ only in their identifiers compare equal. Both
// records need a header, as neither pointer is checked.
int ipdr_hash_compareAuditFieldsOnly(const void *a, const void *b, void *)
{
    return ipdr_header_audit_hash_key(*static_cast<const ipdr_record *>(a)->header)
        .compare(ipdr_header_audit_hash_key(*static_cast<const ipdr_record *>(b)->header));
}

// Writes the records to a temporary file and renames it over the pool file at the end, so a reader
// finds either the old file or the complete new one. The pool is not changed. Returns 0, or 1 with
// the old file left as it was.
int ipdr_hash_store_in_file(ipdr_hash *pool, const char *path)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_store_in_file -  writing %s to file %s", pool->name,
                  path);
    // In the same directory as the target, because rename cannot move a file to another file
    // system.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = create_file(tmp.c_str());
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_store_in_file - unable to open file %s", path);
        return 1;
    }
    // Without memory for the large buffer the stream keeps its default one, which is slower but
    // works. The buffer must outlive the stream, so fclose comes before this function returns.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBuffer]);
    if (buffer)
        setvbuf(f, buffer.get(), _IOFBF, kStreamBuffer);
    StoreWalk store{f, path, true};
    if (pool->hash_table != nullptr)
        HashWalk(pool->hash_table, store_one, &store, 0, nullptr);
    // A file without every record would lose the ones left out: the old file
    // stays in place unless every record was written.
    bool ok = store.ok && !std::ferror(f);
    // ok stands last so that the flush and the sync run even after an earlier failure. The data
    // has to be on disk before the rename, or a crash could leave the new name on an incomplete
    // file.
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    // fclose is called whatever ok says, since it also releases the stream; an error it reports
    // still counts as a failed write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path) != 0) {
        std::remove(tmp.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_store_in_file - unable to write file %s", path);
        return 1;
    }
    return 0;
}

// Adds the stored records to whatever the pool already holds. Returns how many were taken in,
// those merged into a held key included; a missing file is no error and gives 0.
int ipdr_hash_load_from_file(ipdr_hash *pool, const char *path, int maximum)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_load_from_file -  reading from file %s", path);
    // A store stopped before its rename leaves its part-written file beside
    // the pool file; the pool file itself is the old or the new whole one.
    const std::string tmp = std::string(path) + ".tmp";
    // In the usual case there is no such file and unlink fails, which is ignored.
    if (unlink(tmp.c_str()) == 0)
        LumoZepMsgLog(LumoZepMSG_WARNING, "IPDR HASH - ipdr_hash_load_from_file - removed %s left by an interrupted store",
                      tmp.c_str());
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_load_from_file - file not present");
        return 0;
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBuffer]);
    if (buffer)
        setvbuf(f, buffer.get(), _IOFBF, kStreamBuffer);
    auto block = std::make_unique<ipdr_file_record>();
    int count = 0;
    // The file is a plain row of blocks of one fixed size, so an incomplete block at the end just
    // ends the loop.
    while (std::fread(block.get(), sizeof(ipdr_file_record), 1, f) == 1) {
        ipdr_record *record = ipdr_record_fromStruct(block.get());
        // As the blocks have a fixed size, the next one can still be read after a bad one.
        if (record == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "IPDR HASH - ipdr_hash_load_from_file - bad file");
            continue;
        }
        // A stored record comes back as it was stored: an average keeps its
        // count, a record reset by a flush stays empty (it keeps its key but
        // is not handed out as a record of zeros).
        int added;
        // An empty record whose key is already held is counted but not added: aggregating it would
        // mix its zeros into the held values, so a minimum of 5 would drop to 0, and would clear
        // the empty mark.
        bool empty = record->header != nullptr && record->header->aIsEmpty;
        if (empty && ipdr_hash_find(pool, record) != nullptr)
            added = 3;
        else
            added = add_record(pool, record, false);
        // add_record made its own deep copy, so this one is finished with whatever the result was.
        // It was not allocated by the pool, hence std::free and not HashFree.
        freeIpdrRecord(record, std::free);
        if (added == 1)
            continue;
        ++count;
        // Checked after counting, so a maximum of 2 stops once the second record is in. A maximum
        // of 0 or below sets no limit.
        if (maximum > 0 && count >= maximum) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "IPDR HASH - ipdr_hash_load_from_file exceeded %d records", maximum);
            break;
        }
    }
    std::fclose(f);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_load_from_file - read %d ipdr records", count);
    return count;
}

// The buffer must have room for IPDR_HASH_NAME_SIZE bytes; a longer name is cut to fit. Directory
// and name are joined without a separator, so the directory text has to end with one. Returns the
// buffer it was given.
char *ipdr_hash_generate_filename(const char *name, char *buffer)
{
    std::snprintf(buffer, IPDR_HASH_NAME_SIZE, "%s%s.ipdr", get_wyt_var_dir(), name);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - ipdr_hash_generate_filename -pchFilename %s", buffer);
    return buffer;
}

void ipdr_hash_dump_pool(const ipdr_hash *pool)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - name         = %s", pool->name);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - caching      = %d", pool->caching);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - size         = %d", pool->size);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - hash_size    = %d", pool->hash_size);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - hash_entries = %d", pool->hash_entries);
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - handler      = %s", pool->handler ? "SET" : "NULL");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - user_handler = %s", pool->user_handler ? "SET" : "NULL");
    LumoZepMsgLog(LumoZepMSG_DEBUG, "IPDR HASH - dumpPool - hash_table   = %s", pool->hash_table ? "SET" : "NULL");
}

void ipdr_hash_dump_pool_contents(int level, ipdr_hash *pool)
{
    LumoZepMsgLog(level, "IPDR HASH - Dumping hash table contents");
    // Tested first so that a large table is not walked for messages that would not be logged.
    if (pool->hash_table == nullptr || !LumoZepMsgEnabled(level))
        return;
    HashWalk(pool->hash_table, print_one, &level, 0, nullptr);
}

} // extern "C"
