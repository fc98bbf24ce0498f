// IPDR pools: keys, aggregation, flush with both caching senses, handlers,
// sorted walks, remove, and pool files (also across a killed writer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CapturedLog.h"
#include "ipdr_hash.h"
#include "LumoZepMsg.h"
#include "mediator_constants.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// The position in these arrays is the index used to set and read a value: SE 0 is the user and SE
// 1 the host.
const char *const kSE[] = {"user", "host"};
const char *const kSC[] = {"class"};
const char *const kUE[] = {"octets"};

// Releases a record through freeIpdrRecord, so the tests can own records they pass to a pool; the
// pool keeps copies of its own.
struct RecordDeleter {
    void operator()(ipdr_record *r) const { freeIpdrRecord(r, std::free); }
};
using Record = std::unique_ptr<ipdr_record, RecordDeleter>;

// Builds a record whose header is the same for all callers except for Source and TimeStamp. Tests
// can so vary one part of the key at a time, and the octets of records with equal keys are summed.
Record make(const char *source, const char *se0, const char *se1, const char *sc, double octets,
            time_t stamp = 100)
{
    Record r(getBlankIpdrRecordWithContents("bin", "here", source, "topic", "analysis", 1, stamp, 60, 0, 0, 2,
                                            kSE, 1, kSC, 1, kUE));
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, se0);
    ipdr_record_setIdentifierValue(r.get(), 1, IPDR_KIND_SE, se1);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SC, sc);
    r->UEs[0].value = octets;
    r->AGG_UEs[0].type = IPDR_AGG_SUM;
    return r;
}

// Global, because the plain handler receives just the record and has no argument through which a
// test could pass its own list.
std::vector<std::string> handed;
// Turns a record into text such as "u/h=3", so that order and sums can be compared as strings. It
// reads SE 0 and SE 1, so it suits records with at least two SEs whose values are not null.
void collect(ipdr_record *r)
{
    handed.push_back(std::string(ipdr_record_getIdentifierValue(r, 0, IPDR_KIND_SE)) + "/" +
                     ipdr_record_getIdentifierValue(r, 1, IPDR_KIND_SE) + "=" +
                     std::to_string(static_cast<long long>(r->UEs[0].value)));
}
// Counts its calls through the user pointer, which must therefore point to an int, and then
// records the text like the plain handler.
void collect_user(ipdr_record *r, void *data)
{
    ++*static_cast<int *>(data);
    collect(r);
}

// Owns one pool per test. Tests call init themselves because they choose the caching flag, and
// some call it several times. TearDown finalises again after tests that have already done so, so
// ipdr_hash_finalise has to accept a finalised pool.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { handed.clear(); }
    void TearDown() override { ipdr_hash_finalise(&pool_); }
    // Clears and fills the pool, then initialises it. A pool still in use must be finalised first,
    // because the memset would lose the records it holds. A failed ASSERT here leaves init but not
    // the calling test.
    void init(int caching)
    {
        std::memset(&pool_, 0, sizeof(pool_));
        std::strcpy(pool_.name, "test_pool");
        pool_.handler = collect;
        pool_.user_handler = collect_user;
        pool_.caching = caching;
        pool_.size = 7;
        ASSERT_EQ(0, ipdr_hash_initialise(&pool_));
    }
    ipdr_hash pool_{};
};

// Adds two records to an empty pool for each case and checks whether they share an entry.
// ipdr_hash_add returns 2 for a new key and 3 for one already held, and a UE value is no part of
// the key.
TEST_F(PoolTest, KeysTellRecordsApart)
{
    struct Case {
        const char *what;
        Record a, b;
        bool same;
    };
    // The split cases are chosen so that their joined values are equal: "ab" with "c" and "a" with
    // "bc" both read "abc", and "u", "hc", "" reads "uhc" just like "u", "h", "c". A key that
    // joined values without marking the borders would merge them.
    Case cases[] = {
        {"only a UE differs", make("s", "u", "h", "c", 1), make("s", "u", "h", "c", 2), true},
        {"an SC differs", make("s", "u", "h", "c", 1), make("s", "u", "h", "d", 2), false},
        {"SE case differs", make("s", "u", "h", "c", 1), make("s", "U", "h", "c", 2), false},
        {"split between SEs", make("s", "ab", "c", "c", 1), make("s", "a", "bc", "c", 2), false},
        {"split between SE and SC", make("s", "u", "hc", "", 1), make("s", "u", "h", "c", 2), false},
        {"Source differs", make("s1", "u", "h", "c", 1), make("s2", "u", "h", "c", 2), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        init(1);
        EXPECT_EQ(2, ipdr_hash_add(&pool_, c.a.get()));
        EXPECT_EQ(c.same ? 3 : 2, ipdr_hash_add(&pool_, c.b.get()));
        EXPECT_EQ(c.same ? 1 : 2, pool_.hash_size);
        EXPECT_EQ(c.same ? 1 : 2, ipdr_hash_flush(&pool_));
        EXPECT_EQ(c.same ? 1u : 2u, handed.size());
        if (c.same) {
            EXPECT_EQ("u/h=3", handed[0]);
        }
        handed.clear();
        // Empties the pool before the next case calls init, which would otherwise wipe the
        // pointers to the held records.
        ipdr_hash_finalise(&pool_);
    }
}

TEST_F(PoolTest, HeldRecordsAreDeepCopies)
{
    init(1);
    Record r = make("s", "alice", "h1", "c", 5);
    ipdr_hash_add(&pool_, r.get());
    // The caller rewrites its template for the next message.
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "bob");
    std::strcpy(r->header->Source, "other");
    EXPECT_EQ(2, ipdr_hash_add(&pool_, r.get()));
    Record again = make("s", "alice", "h1", "c", 7);
    EXPECT_EQ(3, ipdr_hash_add(&pool_, again.get()));
    // Frees the caller's record before the flush, so a pool that had kept pointers into it would
    // read freed memory.
    r.reset();
    ipdr_hash_flush(&pool_);
    // No order is asked of this flush, so the texts are sorted before they are compared; alice
    // holds 5 + 7 = 12.
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ((std::vector<std::string>{"alice/h1=12", "bob/h1=5"}), handed);
}

// The sense of the flag is easy to misread: with caching 0 a flush resets the records and keeps
// them, with caching 1 it frees them.
TEST_F(PoolTest, CachingKeepsRecordsEmptiedAndNoCachingFreesThem)
{
    // caching 0: kept, reset, marked empty; a second flush hands out nothing.
    init(0);
    Record r = make("s", "u", "h", "c", 5, 100);
    ipdr_hash_add(&pool_, r.get());
    EXPECT_EQ(1, ipdr_hash_flush(&pool_));
    EXPECT_EQ(1, pool_.hash_size);
    // The pointer stays in use after the next add, which works because a kept record is filled
    // again in place.
    ipdr_record *held = ipdr_hash_find(&pool_, r.get());
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(1, held->header->aIsEmpty);
    EXPECT_EQ(0.0, held->UEs[0].value);
    EXPECT_EQ(0, ipdr_hash_flush(&pool_));
    EXPECT_EQ(1u, handed.size());
    // Filled again by the same key: the TimeStamp comes from the new record.
    Record later = make("s", "u", "h", "c", 9, 200);
    // Returns 3 because the emptied record still owns its key. The next flush gives 9 and not 14,
    // since the first flush had reset the sum.
    EXPECT_EQ(3, ipdr_hash_add(&pool_, later.get()));
    EXPECT_EQ(200, held->header->TimeStamp);
    ipdr_hash_flush(&pool_);
    EXPECT_EQ("u/h=9", handed.back());
    // Has to come before the second init, which clears the pool structure without freeing what it
    // holds.
    ipdr_hash_finalise(&pool_);

    // caching 1: the pool is empty after a flush.
    handed.clear();
    init(1);
    ipdr_hash_add(&pool_, r.get());
    EXPECT_EQ(1, ipdr_hash_flush(&pool_));
    EXPECT_EQ(0, pool_.hash_size);
    EXPECT_EQ(nullptr, ipdr_hash_find(&pool_, r.get()));
    EXPECT_EQ(0, ipdr_hash_flush(&pool_));
    EXPECT_EQ(1u, handed.size());
}

// Follows one pool through a plain walk, a sorted walk, a removal and a flush. Processing leaves
// the records in place, so the same four can be handed out again, while the flush empties the
// pool.
TEST_F(PoolTest, ProcessUserHandlerSortedWalkAndRemove)
{
    init(1);
    // Added out of order, so the sorted result further down cannot simply be the order of
    // insertion.
    for (const char *u : {"d", "b", "a", "c"}) {
        Record r = make("s", u, "h", "c", 1);
        ipdr_hash_add(&pool_, r.get());
    }
    EXPECT_EQ(4, ipdr_hash_process_all(&pool_));
    EXPECT_EQ(4, pool_.hash_entries) << "process keeps the count";
    EXPECT_EQ(4, pool_.hash_size) << "process frees nothing";
    handed.clear();
    int calls = 0;
    // The 1 asks for a sorted walk; with a null comparison the records come out here in the order
    // a, b, c, d.
    EXPECT_EQ(4, ipdr_hash_process_all_user(&pool_, &calls, 1, nullptr));
    EXPECT_EQ(4, calls);
    EXPECT_EQ((std::vector<std::string>{"a/h=1", "b/h=1", "c/h=1", "d/h=1"}), handed);

    Record key = make("s", "b", "h", "c", 0);
    // The removal is given the pointer of the held record, which the lookup provides; the key
    // record serves just to find it, so its octets of 0 do not matter.
    ipdr_hash_remove(&pool_, ipdr_hash_find(&pool_, key.get()));
    EXPECT_EQ(3, pool_.hash_size);
    EXPECT_EQ(nullptr, ipdr_hash_find(&pool_, key.get()));
    handed.clear();
    calls = 0;
    // The result is 4 although three records are handed out: the removal lowered hash_size, but
    // not the count that this call reports.
    EXPECT_EQ(4, ipdr_hash_flush_user(&pool_, &calls, 1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a/h=1", "c/h=1", "d/h=1"}), handed);
    EXPECT_EQ(0, pool_.hash_size);

    // Without a plain handler: an error per record, records still freed.
    pool_.handler = nullptr;
    Record r = make("s", "x", "h", "c", 1);
    ipdr_hash_add(&pool_, r.get());
    // The capture must exist before the flush, since the message is logged during it.
    LogCapture log;
    ipdr_hash_flush(&pool_);
    EXPECT_TRUE(log.Has("_writeIpdrRecordHashWalkFn -  no handler"));
    EXPECT_EQ(0, pool_.hash_size);
}

// With the audit functions TimeStamp becomes part of the key, so records that agree in everything
// else but the time stay separate and are not summed.
TEST_F(PoolTest, AuditFieldKeysSeparateTimesAndSortByThem)
{
    std::memset(&pool_, 0, sizeof(pool_));
    std::strcpy(pool_.name, "audit");
    pool_.handler = collect;
    pool_.user_handler = collect_user;
    pool_.caching = 1;
    pool_.size = 3;
    // Hash and comparison are replaced as a pair. Records that compare equal must also hash alike,
    // or a lookup would search in the wrong place.
    ASSERT_EQ(0, ipdr_hash_initialise_with_functions(&pool_, ipdr_hash_hashWithAuditFields, nullptr,
                                                     ipdr_hash_compareWithAuditFields, nullptr));
    Record late = make("s", "late", "h", "c", 1, 300);
    Record early = make("s", "early", "h", "c", 1, 100);
    Record early_again = make("s", "early", "h", "c", 1, 200);
    EXPECT_EQ(2, ipdr_hash_add(&pool_, late.get()));
    EXPECT_EQ(2, ipdr_hash_add(&pool_, early.get()));
    EXPECT_EQ(2, ipdr_hash_add(&pool_, early_again.get())) << "another TimeStamp is another key";
    int calls = 0;
    // Sorts by the audit fields, here the times 100, 200 and 300, so both "early" records come
    // before "late", although "late" was added first.
    ipdr_hash_flush_user(&pool_, &calls, 1, ipdr_hash_compareAuditFieldsOnly);
    EXPECT_EQ((std::vector<std::string>{"early/h=1", "early/h=1", "late/h=1"}), handed);
}

// A record of the given shape under the key Source "s", every SE and SC
// value taken from `values` in turn, every UE holding `value` with `agg`.
Record shaped(int ses, int scs, int ues, std::vector<const char *> values, double value = 1,
              int agg = IPDR_AGG_SUM)
{
    const char *const names[] = {"n0", "n1", "n2"};
    Record r(getBlankIpdrRecordWithContents("bin", "here", "s", "topic", "analysis", 1, 100, 60, 0, 0, ses, names,
                                            scs, names, ues, names));
    // Runs on from the SEs into the SCs, so {"x", "y"} becomes one SE and one SC in one shape, and
    // two SEs in another.
    size_t next = 0;
    for (int i = 0; i < ses; ++i)
        ipdr_record_setIdentifierValue(r.get(), i, IPDR_KIND_SE, values[next++]);
    for (int i = 0; i < scs; ++i)
        ipdr_record_setIdentifierValue(r.get(), i, IPDR_KIND_SC, values[next++]);
    for (int i = 0; i < ues; ++i) {
        r->UEs[i].value = value;
        r->AGG_UEs[i].type = agg;
    }
    return r;
}

// Used in place of collect, which reads SE 1; some records of the next test have a single SE.
int handed_count;
void count_handed(ipdr_record *) { ++handed_count; }

TEST_F(PoolTest, AddKeepsHeldRecordsAsTheAggregationLeavesThem)
{
    init(0);
    pool_.handler = count_handed;
    handed_count = 0;

    // SE[x] SC[y] and SE[x, y] SC[] are two keys; their values never merge.
    Record se_sc = shaped(1, 1, 1, {"x", "y"}, 5), se_se = shaped(2, 0, 1, {"x", "y"}, 7);
    EXPECT_EQ(2, ipdr_hash_add(&pool_, se_sc.get()));
    EXPECT_EQ(2, ipdr_hash_add(&pool_, se_se.get()));
    EXPECT_EQ(5.0, ipdr_hash_find(&pool_, se_sc.get())->UEs[0].value);
    EXPECT_EQ(2, ipdr_hash_flush(&pool_));
    EXPECT_EQ(2, handed_count);

    // Both are now held empty. A record of the same key with another UE
    // count aggregates nothing, so the held record stays empty and the next
    // flush hands out no record of zeros.
    Record other_shape = shaped(1, 1, 2, {"x", "y"}, 9);
    // The result is still 3: the number of UEs is no part of the key, so the held record is found
    // even though nothing is added to it.
    EXPECT_EQ(3, ipdr_hash_add(&pool_, other_shape.get()));
    EXPECT_EQ(1, ipdr_hash_find(&pool_, se_sc.get())->header->aIsEmpty);
    handed_count = 0;
    ipdr_hash_flush(&pool_);
    EXPECT_EQ(0, handed_count);

    // A record without a header is refused with an error, nothing held.
    ipdr_record *body = getBlankIpdrRecordBody(1, 1, 1);
    ASSERT_NE(nullptr, body);
    {
        LogCapture log;
        EXPECT_EQ(1, ipdr_hash_add(&pool_, body));
        EXPECT_TRUE(log.Has("IPDR HASH - ipdr_hash_add - record without a header refused: test_pool"));
    }
    freeIpdrRecord(body, std::free);
    // The two kept records are still counted, so the refused one changed nothing.
    EXPECT_EQ(2, pool_.hash_size);
}

// Adds a home directory of its own to the pool fixture. The generated pool file names lie in its
// "var" directory, so these tests can write, damage and delete files there.
class PoolFileTest : public PoolTest {
protected:
    testsupport::EnvironmentHome temp_{"LUMO_HOME", "conduit_home", {"var"},
                                       [] { initialise_mediator_constants(); }};
    // Reads temp_, so it has to be declared after it.
    const std::string home_ = temp_.path();
};

// A child process stores a pool and is killed at once; the parent then loads the file. That the
// records are all there shows that a finished store depends on no later shutdown step.
TEST_F(PoolFileTest, ReloadAfterKilledWriterKeepsRecordsApart)
{
    char path[IPDR_HASH_NAME_SIZE];
    ipdr_hash_generate_filename("test_pool", path);
    EXPECT_EQ(home_ + "/var/test_pool.ipdr", path);
    // The store must replace this text, not add to it: the size checked later is exactly three
    // records. The unnamed stream closes at the end of the statement, so the text is written
    // before the fork.
    std::ofstream(path) << "an older pool file";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        init(0);
        // Gives the keys "ab" with "c" and "a" with "bc", whose joined texts are equal, so the
        // reload also has to keep the borders between values.
        for (const char *u : {"ab", "a"}) {
            Record r = make("s", u, std::strlen(u) == 2 ? "c" : "bc", "k", 10);
            ipdr_hash_add(&pool_, r.get());
        }
        Record r = make("s", "zed", "h", "k", 4);
        ipdr_hash_add(&pool_, r.get());
        ipdr_hash_flush(&pool_); // one kept record is empty
        // The flush above reset all three records, and this add fills one of them again. The
        // reload therefore has to show 3 for it and not 13.
        Record again = make("s", "ab", "c", "k", 3);
        ipdr_hash_add(&pool_, again.get());
        int rc = ipdr_hash_store_in_file(&pool_, path);
        // The signal doubles as the sign of success. When the store fails, the child leaves by
        // _exit and the parent's WIFSIGNALED check fails. _exit also keeps the child from running
        // the rest of the test program.
        if (rc == 0)
            kill(getpid(), SIGKILL); // no clean shutdown
        _exit(rc);
    }
    int status = 0;
    // The parent waits before it looks at the file, or it could see a store still under way.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stored its pool, then was killed";

    struct stat st;
    ASSERT_EQ(0, stat(path, &st));
    // Emptied records are stored as well, so the file holds three blocks although one record has
    // data.
    EXPECT_EQ(3 * IPDR_FILE_RECORD_SIZE, st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 0777);

    init(0);
    // A limit of 0 lets the whole file in.
    EXPECT_EQ(3, ipdr_hash_load_from_file(&pool_, path, 0));
    EXPECT_EQ(3, pool_.hash_size) << "records stay apart after the reload";
    Record ab = make("s", "ab", "c", "k", 0), a = make("s", "a", "bc", "k", 0);
    ASSERT_NE(nullptr, ipdr_hash_find(&pool_, ab.get()));
    ASSERT_NE(nullptr, ipdr_hash_find(&pool_, a.get()));
    EXPECT_EQ(3.0, ipdr_hash_find(&pool_, ab.get())->UEs[0].value);
    // Hands out "ab/c" alone, which shows that the other two came back from the file marked as
    // empty.
    ipdr_hash_flush(&pool_);
    std::sort(handed.begin(), handed.end());
    // "a/bc" and "zed" were reset before the store: they come back empty.
    EXPECT_EQ(1, ipdr_hash_find(&pool_, a.get())->header->aIsEmpty);
    EXPECT_EQ((std::vector<std::string>{"ab/c=3"}), handed);
}

TEST_F(PoolFileTest, LoadLimitsBadBlocksAndMissingFile)
{
    char path[IPDR_HASH_NAME_SIZE];
    ipdr_hash_generate_filename("limits", path);
    init(1);
    EXPECT_EQ(0, ipdr_hash_load_from_file(&pool_, path, 0)) << "a missing file adds nothing";
    Record one = make("s", "1", "h", "c", 1), two = make("s", "2", "h", "c", 2);
    ipdr_hash_add(&pool_, one.get());
    ipdr_hash_add(&pool_, two.get());
    // This file of two records is used by all the loads that follow in the test.
    ASSERT_EQ(0, ipdr_hash_store_in_file(&pool_, path));
    ipdr_hash_finalise(&pool_);

    init(1);
    {
        LogCapture log;
        // The limit of 1 is below the two records in the file: one is loaded and the rest is
        // reported, not silently dropped.
        EXPECT_EQ(1, ipdr_hash_load_from_file(&pool_, path, 1));
        EXPECT_TRUE(log.Has("IPDR HASH - ipdr_hash_load_from_file exceeded 1 records"));
    }
    ipdr_hash_finalise(&pool_);

    // A block with a count outside 0..64 is reported and skipped; a
    // trailing partial block is ignored.
    {
        // Opened for both reading and writing, so the existing content is kept and a single field
        // can be changed in place.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offsetof(ipdr_file_record, F_numSEs));
        // One more than the 64 slots a block has. Writing it at the offset of F_numSEs damages the
        // first block and leaves the second whole.
        int32_t bad = 65;
        f.write(reinterpret_cast<const char *>(&bad), sizeof(bad));
        f.seekp(0, std::ios::end);
        f << "partial";
    }
    init(1);
    LogCapture log;
    // Of the two blocks the first is skipped and the second loaded. The seven bytes at the end are
    // less than a block and count for nothing.
    EXPECT_EQ(1, ipdr_hash_load_from_file(&pool_, path, 0));
    EXPECT_TRUE(log.Has("IPDR HASH - ipdr_hash_load_from_file - bad file"));
    EXPECT_EQ(1, pool_.hash_size);
}

// A store killed before its rename leaves "<pool file>.tmp": the next load
// removes it (with a warning), whether or not an older pool file is there,
// and reads only the pool file itself.
TEST_F(PoolFileTest, LoadRemovesThePartFileOfAnInterruptedStore)
{
    char path[IPDR_HASH_NAME_SIZE];
    ipdr_hash_generate_filename("interrupted", path);
    const std::string part = std::string(path) + ".tmp";
    init(1);
    Record one = make("s", "1", "h", "c", 1);
    ipdr_hash_add(&pool_, one.get());
    ASSERT_EQ(0, ipdr_hash_store_in_file(&pool_, path));
    ipdr_hash_finalise(&pool_);
    // The second pass deletes the pool file first, so the clean-up must also work when there is
    // nothing to load.
    for (bool pool_file : {true, false}) {
        SCOPED_TRACE(pool_file ? "beside the pool file" : "alone");
        if (!pool_file) {
            ASSERT_EQ(0, unlink(path));
        }
        // Longer than one block on purpose: if the load read this file, the block of "x" would
        // have an impossible count and be reported as a bad file, which the last check rules out.
        std::ofstream(part, std::ios::binary) << std::string(IPDR_FILE_RECORD_SIZE + 100, 'x');
        init(1);
        LogCapture log;
        EXPECT_EQ(pool_file ? 1 : 0, ipdr_hash_load_from_file(&pool_, path, 0));
        EXPECT_NE(0, access(part.c_str(), F_OK)) << "the part file is still there";
        EXPECT_TRUE(log.Has("IPDR HASH - ipdr_hash_load_from_file - removed " + part +
                            " left by an interrupted store"))
            << log.Text();
        EXPECT_FALSE(log.Has("bad file")) << log.Text();
        ipdr_hash_finalise(&pool_);
    }
}

// A store is all or nothing: one record that does not fit makes it fail, and the file from the
// earlier store stays as it was.
TEST_F(PoolFileTest, StoreThatCannotWriteEveryRecordFailsAndKeepsTheOldFile)
{
    char path[IPDR_HASH_NAME_SIZE];
    ipdr_hash_generate_filename("oversize", path);
    init(1);
    Record fits = make("s", "u", "h", "c", 1);
    ipdr_hash_add(&pool_, fits.get());
    ASSERT_EQ(0, ipdr_hash_store_in_file(&pool_, path));
    // 600 characters exceed the 512-byte field for name and value, so this record can be held in
    // the pool but not written to the file.
    Record too_long = make("s", std::string(600, 'x').c_str(), "h", "c", 2);
    // This record would fit, but it must not reach the file either; the lookup at the end checks
    // that.
    Record more = make("s", "v", "h", "c", 3);
    ipdr_hash_add(&pool_, too_long.get());
    ipdr_hash_add(&pool_, more.get());
    {
        LogCapture log;
        EXPECT_EQ(1, ipdr_hash_store_in_file(&pool_, path));
        EXPECT_TRUE(log.Has(std::string("IPDR HASH - ipdr_hash_store_in_file - unable to write file ") + path));
    }
    ipdr_hash_finalise(&pool_);
    init(1);
    EXPECT_EQ(1, ipdr_hash_load_from_file(&pool_, path, 0)) << "the file of the last good store";
    EXPECT_NE(nullptr, ipdr_hash_find(&pool_, fits.get()));
    EXPECT_EQ(nullptr, ipdr_hash_find(&pool_, more.get()));
    // After a failed store the ".tmp" file has to be gone as well, not just the pool file
    // untouched.
    EXPECT_NE(0, access((std::string(path) + ".tmp").c_str(), F_OK)) << "no partial file left behind";
}

// An average can go on after a reload if the number of values is stored with it. After 10, 20 and
// 30 the record holds 20 with a count of 3, and adding 40 gives (20 * 3 + 40) / 4 = 25. With the
// count lost, 20 and 40 could come out as 30.
TEST_F(PoolFileTest, StoredAveragesKeepTheirCount)
{
    // 10, 20, 30 then 40 average to 25 whether or not the pool was stored
    // and loaded after the third value.
    char path[IPDR_HASH_NAME_SIZE];
    ipdr_hash_generate_filename("averages", path);
    // The live pass sets the reference, and the pass with a reload must end with the same value
    // and count.
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "stored and loaded" : "live");
        init(0);
        for (double v : {10.0, 20.0, 30.0}) {
            Record r = shaped(1, 0, 1, {"k"}, v, IPDR_AGG_AVERAGE);
            ipdr_hash_add(&pool_, r.get());
        }
        if (reload) {
            ASSERT_EQ(0, ipdr_hash_store_in_file(&pool_, path));
            ipdr_hash_finalise(&pool_);
            init(0);
            ASSERT_EQ(1, ipdr_hash_load_from_file(&pool_, path, 0));
        }
        Record last = shaped(1, 0, 1, {"k"}, 40, IPDR_AGG_AVERAGE);
        EXPECT_EQ(3, ipdr_hash_add(&pool_, last.get()));
        ipdr_record *held = ipdr_hash_find(&pool_, last.get());
        ASSERT_NE(nullptr, held);
        EXPECT_DOUBLE_EQ(25.0, held->UEs[0].value);
        // state_a is the number of values averaged so far; it reaches 4 in both passes, so it must
        // have come through the file as 3.
        EXPECT_EQ(4.0, held->AGG_UEs[0].state_a);
        ipdr_hash_finalise(&pool_);
    }
}

TEST_F(PoolFileTest, StoreRefusesSymlinkAndReportsFailure)
{
    init(1);
    std::string target = home_ + "/elsewhere";
    std::string link = home_ + "/var/linked.ipdr";
    // The store writes to the ".tmp" name first, so the link is placed there and not at the pool
    // file's own name.
    ASSERT_EQ(0, symlink(target.c_str(), (link + ".tmp").c_str()));
    Record r = make("s", "u", "h", "c", 1);
    ipdr_hash_add(&pool_, r.get());
    EXPECT_EQ(1, ipdr_hash_store_in_file(&pool_, link.c_str()));
    struct stat st;
    // stat follows links and the target did not exist before, so a failure here means that the
    // store created nothing through the link.
    EXPECT_NE(0, stat(target.c_str(), &st)) << "nothing written through the link";
}

} // namespace
