// Behaviour of the intrusive hash table and list.
#include "HashTable.h"
#include "List.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Only key takes part in hashing and comparing, so seq can show which of several equal records an
// operation returned.
struct Rec {
    int key;
    int seq;  // tells equal keys apart
};

// Using the key as its own hash lets a test choose the chain: with 4 chains, key 7 lands in chain
// 7 % 4 = 3.
unsigned int rec_hash(const void *item, void *)
{
    return static_cast<unsigned int>(static_cast<const Rec *>(item)->key);
}

// Yields -1, 0 or 1 without the overflow that ka - kb could have.
int rec_cmp(const void *a, const void *b, void *)
{
    const int ka = static_cast<const Rec *>(a)->key;
    const int kb = static_cast<const Rec *>(b)->key;
    return (ka > kb) - (ka < kb);
}

int rec_cmp_desc(const void *a, const void *b, void *data)
{
    return -rec_cmp(a, b, data);
}

// The counter is optional: the fixture's teardown passes null, while tests that check how many
// items were handed over pass an int.
void free_hash_rec(void *item, void *counter)
{
    if (counter != nullptr)
        ++*static_cast<int *>(counter);
    HashFree(item);
}

Rec *new_hash_rec(int key, int seq = 0)
{
    auto *r = static_cast<Rec *>(HashAlloc(sizeof(Rec)));
    r->key = key;
    r->seq = seq;
    return r;
}

// Records made here go back through ListFree and those of new_hash_rec through HashFree, since
// each module steps back over its own header.
Rec *new_list_rec(int key, int seq = 0)
{
    auto *r = static_cast<Rec *>(ListAlloc(sizeof(Rec)));
    r->key = key;
    r->seq = seq;
    return r;
}

// Walk callback that records what it saw and returns a fixed result.
struct Visits {
    std::vector<int> keys;
    // 0 keeps a walk going; tests set 1 to ask for a stop at the first item.
    int result = 0;
};

int record_visit(void *item, void *data)
{
    auto *v = static_cast<Visits *>(data);
    v->keys.push_back(static_cast<Rec *>(item)->key);
    return v->result;
}

// Four chains are few enough that small keys collide on purpose. Teardown frees whatever is still
// linked, so a test frees only what it has unlinked itself.
class HashFixture : public ::testing::Test {
protected:
    void SetUp() override { table = HashCreate(4, rec_hash, nullptr, rec_cmp, nullptr); }
    void TearDown() override { HashDestroy(table, free_hash_rec, nullptr); }
    HashTable table = nullptr;
};

TEST(HashString, KnownValues)
{
    struct Case {
        const char *text;
        unsigned int sum;
        unsigned int elf;
    };
    // The 16-letter text reaches the fold in HashString2, which starts at the seventh byte, where
    // 97 shifted left by 24 sets the top bits. The last row would differ if bytes were read as
    // signed: its sum is 255 + 254 + ... + 248 = 2012.
    const Case cases[] = {
        {"", 0, 0},
        {"a", 97, 97},
        {"abc", 294, 26499},
        {"abcdefghijklmnop", 1672, 196715280},
        // bytes above 127 count as unsigned
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", 2012, 249350776},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HashString1(c.text, nullptr), c.sum) << c.text;
        EXPECT_EQ(HashString2(c.text, nullptr), c.elf) << c.text;
    }
}

TEST(HashCreate, ZeroChainsIsRefused)
{
    EXPECT_EQ(HashCreate(0, rec_hash, nullptr, rec_cmp, nullptr), nullptr);
}

TEST_F(HashFixture, EmptyWalkCallsNothing)
{
    Visits v;
    EXPECT_EQ(HashWalk(table, record_visit, &v, 0, nullptr), 1);
    // The sorted form must report success too, although it has no array to allocate.
    EXPECT_EQ(HashWalk(table, record_visit, &v, 1, nullptr), 1);
    EXPECT_TRUE(v.keys.empty());
}

TEST_F(HashFixture, EqualItemsStackNewestFirst)
{
    Rec *first = new_hash_rec(7, 1);
    Rec *second = new_hash_rec(7, 2);
    HashInsert(table, new_hash_rec(3));  // same chain (7 % 4), different key
    HashInsert(table, first);
    HashInsert(table, second);

    // The seq of 0 matches neither record, which shows that only the key decides.
    Rec key{7, 0};
    EXPECT_EQ(HashFind(table, &key), second);
    EXPECT_EQ(HashNext(table, second), first);
    // The chain is second, first, then key 3, so this search has to pass over an unequal item
    // before giving up.
    EXPECT_EQ(HashNext(table, first), nullptr);

    HashDelete(table, second);
    HashFree(second);
    EXPECT_EQ(HashFind(table, &key), first);
    EXPECT_EQ(HashNumItems(table), 2u);
}

TEST_F(HashFixture, DeleteAtAnyChainPosition)
{
    // Keys 1, 5, 9 share chain 1; the chain holds them newest first.
    for (int victim : {1, 5, 9}) {
        // The chain becomes 9, 5, 1, so the three victims are its tail, its middle and its head in
        // turn. The head case writes to the table's own slot and the tail case has no follower to
        // repair.
        for (int k : {1, 5, 9})
            HashInsert(table, new_hash_rec(k));
        Rec key{victim, 0};
        void *item = HashFind(table, &key);
        ASSERT_NE(item, nullptr);
        HashDelete(table, item);
        HashFree(item);
        EXPECT_EQ(HashFind(table, &key), nullptr) << victim;
        for (int k : {1, 5, 9}) {
            Rec other{k, 0};
            if (k != victim) {
                EXPECT_NE(HashFind(table, &other), nullptr) << victim << " " << k;
            }
        }
        EXPECT_EQ(HashNumItems(table), 2u);
        int freed = 0;
        // Empties the table for the next victim. Two callbacks show that the links still reach
        // both survivors and agree with the count.
        HashFlush(table, free_hash_rec, &freed);
        EXPECT_EQ(freed, 2);
        EXPECT_EQ(HashNumItems(table), 0u);
    }
}

TEST_F(HashFixture, UnsortedStopEndsOneChainSortedStopEndsWalk)
{
    // Two items in each of chains 0..3.
    for (int k = 0; k < 8; ++k)
        HashInsert(table, new_hash_rec(k));

    Visits unsorted;
    unsorted.result = 1;
    // The result is 1 even though the callback asked to stop: it reports whether the walk could
    // run, not whether it finished.
    EXPECT_EQ(HashWalk(table, record_visit, &unsorted, 0, nullptr), 1);
    // Chain 0 holds 4 then 0, chain 1 holds 5 then 1, and so on, so stopping each chain at its
    // head leaves the later keys.
    EXPECT_EQ(unsorted.keys, (std::vector<int>{4, 5, 6, 7}));  // head of each chain

    Visits sorted;
    sorted.result = 1;
    EXPECT_EQ(HashWalk(table, record_visit, &sorted, 1, nullptr), 1);
    EXPECT_EQ(sorted.keys, (std::vector<int>{0}));
}

TEST_F(HashFixture, SortedWalkOrdersByTableOrAlternativeCompare)
{
    // 5 and 9 share chain 1, so the expected orders cannot come from walking the chains alone.
    for (int k : {5, 2, 9, 0, 7})
        HashInsert(table, new_hash_rec(k));
    Visits up;
    EXPECT_EQ(HashWalk(table, record_visit, &up, 1, nullptr), 1);
    EXPECT_EQ(up.keys, (std::vector<int>{0, 2, 5, 7, 9}));
    Visits down;
    EXPECT_EQ(HashWalk(table, record_visit, &down, 1, rec_cmp_desc), 1);
    EXPECT_EQ(down.keys, (std::vector<int>{9, 7, 5, 2, 0}));
}

TEST_F(HashFixture, SortedWalkNeverWritesPastItsArray)
{
    for (int k = 0; k < 3; ++k)
        HashInsert(table, new_hash_rec(k));
    // The sort array now has room for two pointers while three items are linked. Collecting gives
    // up at the third, before the first callback, so nothing is recorded.
    table->numsyms = 2;  // count out of step with the chains
    Visits v;
    EXPECT_EQ(HashWalk(table, record_visit, &v, 1, nullptr), 0);
    EXPECT_TRUE(v.keys.empty());
    table->numsyms = 3;
}

// The first member starts at -1 for "nothing seen", so keys must not be negative. Ascending, 3
// followed by 1 sets it to -2, and neither branch changes it after that, so a later key cannot
// hide the failure. Equal neighbours pass.
int check_order(void *item, void *data)
{
    auto *state = static_cast<std::pair<int, bool> *>(data);  // {last key, ascending}
    const int k = static_cast<Rec *>(item)->key;
    if (state->first >= 0 && (state->second ? k < state->first : k > state->first))
        state->first = -2;  // sticky failure
    else if (state->first != -2)
        state->first = k;
    return 0;
}

// Both threads only read the table, so they need no lock. They sort in opposite directions, so a
// comparison shared between walks would show up as a wrong order in one of them.
TEST_F(HashFixture, ConcurrentSortedWalksKeepTheirOwnOrder)
{
    for (int k = 0; k < 64; ++k)
        HashInsert(table, new_hash_rec(k));
    // Atomic because both walkers may add to it.
    std::atomic<int> failures{0};
    auto walker = [&](bool ascending) {
        for (int i = 0; i < 300; ++i) {
            std::pair<int, bool> state{-1, ascending};
            // Null selects the table's own comparison, which is ascending.
            HashWalk(table, check_order, &state, 1, ascending ? nullptr : rec_cmp_desc);
            if (state.first == -2)
                ++failures;
        }
    };
    std::thread a(walker, true), b(walker, false);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

// Allocator that can be told to fail, counting what it hands out.
struct CountingHeap {
    // The state is static because the allocation callbacks are plain function pointers with no
    // context argument. It outlives a test, so each test using it resets both members first. live
    // counts blocks, not bytes.
    static inline int live = 0;
    static inline bool fail = false;
    static void *alloc(unsigned int n)
    {
        if (fail)
            return nullptr;
        ++live;
        return std::malloc(n);
    }
    static void release(void *p)
    {
        --live;
        std::free(p);
    }
};

// Items from HashSrvAlloc must go back through the matching release function, which receives the
// start of the block, header included.
void srv_free_rec(void *item, void *)
{
    HashSrvFree(item, CountingHeap::release);
}

TEST(HashSrv, CallerAllocatorCarriesTableItemsAndSortArray)
{
    CountingHeap::live = 0;
    CountingHeap::fail = false;
    HashTable t = HashSrvCreate(3, rec_hash, nullptr, rec_cmp, nullptr, CountingHeap::alloc);
    ASSERT_NE(t, nullptr);
    for (int k : {4, 1, 3}) {
        auto *r = static_cast<Rec *>(HashSrvAlloc(sizeof(Rec), CountingHeap::alloc));
        r->key = k;
        HashInsert(t, r);
    }
    // One block holds the table with its chain heads, and each of the three items is another.
    EXPECT_EQ(CountingHeap::live, 4);

    Visits v;
    EXPECT_EQ(HashSrvWalk(t, record_visit, &v, 1, nullptr, CountingHeap::alloc,
                          CountingHeap::release),
              1);
    EXPECT_EQ(v.keys, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(CountingHeap::live, 4);  // sort array returned

    // Only new allocations fail from here; the table and its items stay valid, so the sorted walk
    // fails solely for want of its array.
    CountingHeap::fail = true;
    Visits none;
    EXPECT_EQ(HashSrvWalk(t, record_visit, &none, 1, nullptr, CountingHeap::alloc,
                          CountingHeap::release),
              0);
    EXPECT_TRUE(none.keys.empty());
    EXPECT_EQ(HashSrvAlloc(8, CountingHeap::alloc), nullptr);
    CountingHeap::fail = false;

    // Releases the three items and then the table, so the balance returns to zero only if each
    // block goes back once.
    HashSrvDestroy(t, srv_free_rec, nullptr, CountingHeap::release);
    EXPECT_EQ(CountingHeap::live, 0);
}

// Null for odd keys tells HashCopy to leave the item out. The number behind seq arrives through
// client_data and marks the records made here.
void *copy_even(void *item, void *seq)
{
    const Rec *r = static_cast<Rec *>(item);
    return r->key % 2 == 0 ? new_hash_rec(r->key, *static_cast<int *>(seq)) : nullptr;
}

TEST_F(HashFixture, CopyKeepsShapeAndSkipsNullCopies)
{
    for (int k = 0; k < 6; ++k)
        HashInsert(table, new_hash_rec(k));
    int seq = 42;
    HashTable copy = HashCopy(table, copy_even, &seq);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, table->size);
    EXPECT_EQ(copy->hash, table->hash);
    EXPECT_EQ(copy->cmp, table->cmp);
    // Keys 0, 2 and 4 are copied; 1, 3 and 5 are dropped.
    EXPECT_EQ(HashNumItems(copy), 3u);
    for (int k = 0; k < 6; ++k) {
        Rec key{k, 0};
        auto *found = static_cast<Rec *>(HashFind(copy, &key));
        if (k % 2 == 0) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->seq, 42);
            // The copy must hold its own record, as both tables are destroyed and would otherwise
            // free the same one twice.
            EXPECT_NE(found, HashFind(table, &key));
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
    // The fixture's teardown knows only the source table, so the copy has to be destroyed here.
    HashDestroy(copy, free_hash_rec, nullptr);
}

// ---- list ----

std::vector<Rec> list_contents(List list)
{
    // Records are copied by value, so the result remains usable after the items are freed. Only
    // next links are followed.
    std::vector<Rec> out;
    for (void *p = ListFirst(list); p != nullptr; p = ListNext(p))
        out.push_back(*static_cast<Rec *>(p));
    return out;
}

std::vector<int> list_keys(List list)
{
    std::vector<int> keys;
    for (const Rec &r : list_contents(list))
        keys.push_back(r.key);
    return keys;
}

// ListFree already has the destroy callback's signature, so teardown passes it directly.
class ListFixture : public ::testing::Test {
protected:
    void SetUp() override { list = ListCreate(); }
    void TearDown() override { ListDestroy(list, ListFree, nullptr); }
    void append(std::initializer_list<int> keys)
    {
        // The tail is asked for again on each round. On an empty list it is the head sentinel, so
        // the first item needs no special case.
        for (int k : keys)
            ListInsertAfter(list, new_list_rec(k), ListTail(list));
    }
    List list = nullptr;
};

TEST_F(ListFixture, AppendToEmptyThroughTail)
{
    EXPECT_EQ(ListFirst(list), nullptr);
    EXPECT_EQ(ListLast(list), nullptr);
    EXPECT_EQ(ListTail(list), ListHead(list));

    Rec *only = new_list_rec(1);
    ListInsertAfter(list, only, ListTail(list));
    EXPECT_EQ(ListFirst(list), only);
    EXPECT_EQ(ListLast(list), only);
    // The neighbours are the sentinels, which link to themselves and are therefore reported as
    // null.
    EXPECT_EQ(ListNext(only), nullptr);
    EXPECT_EQ(ListPrev(only), nullptr);
    EXPECT_EQ(ListNumItems(list), 1u);
}

TEST_F(ListFixture, DeleteNextOfHeadTakesTheFirst)
{
    append({1, 2, 3});
    // The head sentinel stands in as the item before the first. The returned record is unlinked
    // and belongs to the test.
    auto *first = static_cast<Rec *>(ListDeleteNext(list, ListHead(list)));
    EXPECT_EQ(first->key, 1);
    ListFree(first, nullptr);
    EXPECT_EQ(list_keys(list), (std::vector<int>{2, 3}));
    EXPECT_EQ(ListNumItems(list), 2u);
    // Item 2 must now link back to the head sentinel and not to the freed item 1.
    EXPECT_EQ(ListPrev(ListFirst(list)), nullptr);
}

TEST_F(ListFixture, InsertAndDeleteKeepBothDirections)
{
    append({2, 4});
    // The list grows from 2 4 to 1 2 4, then 1 2 3 4, then 0 1 2 3 4.
    ListInsertAfter(list, new_list_rec(1), ListHead(list));  // new first
    ListInsertBefore(list, new_list_rec(3), ListLast(list));
    ListInsertBefore(list, new_list_rec(0), ListFirst(list));
    EXPECT_EQ(list_keys(list), (std::vector<int>{0, 1, 2, 3, 4}));

    // Two steps from 0 reach 2. With that gone, the item behind the first is 1, which leaves 0 3
    // 4.
    void *middle = ListNext(ListNext(ListFirst(list)));
    ListDelete(list, middle);
    ListFree(middle, nullptr);
    ListFree(ListDeleteNext(list, ListFirst(list)), nullptr);  // removes 1

    // This pass uses only prev links while list_keys uses only next links, so a deletion that
    // repaired one direction alone would be caught.
    std::vector<int> backwards;
    for (void *p = ListLast(list); p != nullptr; p = ListPrev(p))
        backwards.push_back(static_cast<Rec *>(p)->key);
    EXPECT_EQ(list_keys(list), (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(backwards, (std::vector<int>{4, 3, 0}));
    EXPECT_EQ(ListNumItems(list), 3u);
}

// ListDestroy only hands items over, so the callback has to free them, and must read the key
// before it does.
void record_destroy(void *item, void *order)
{
    static_cast<std::vector<int> *>(order)->push_back(static_cast<Rec *>(item)->key);
    ListFree(item, nullptr);
}

TEST(ListDestroy, FreesFirstToLast)
{
    List list = ListCreate();
    for (int k : {3, 1, 2})
        ListInsertAfter(list, new_list_rec(k), ListTail(list));
    std::vector<int> order;
    ListDestroy(list, record_destroy, &order);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

// Dereferences its data, so the sort must pass that pointer through to each comparison.
int count_cmp(const void *a, const void *b, void *calls)
{
    ++*static_cast<int *>(calls);
    return rec_cmp(a, b, nullptr);
}

TEST_F(ListFixture, MergeSortIsStableAndRelinksPrev)
{
    // Covers an empty list, a single item, full powers of two and sizes that leave a short or
    // unpaired run. With 17 items the sort makes five passes, for run lengths 1, 2, 4, 8 and 16.
    for (unsigned int n : {0u, 1u, 2u, 3u, 5u, 8u, 17u, 100u}) {
        std::vector<Rec> expected;
        // The seed depends only on n, so each run sorts the same data. Unsigned arithmetic makes
        // the wraparound well defined.
        unsigned int seed = n * 7919u + 1u;
        for (unsigned int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Takes higher bits because the lowest bits of such a generator repeat after short
            // periods.
            const int key = static_cast<int>((seed >> 16) % 4);  // many equal keys
            // seq is the insertion position, so a stable sort must leave it rising among equal
            // keys.
            expected.push_back({key, static_cast<int>(i)});
            ListInsertAfter(list, new_list_rec(key, static_cast<int>(i)), ListTail(list));
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Rec &a, const Rec &b) { return a.key < b.key; });

        int calls = 0;
        ListMergeSort(list, count_cmp, &calls);

        const std::vector<Rec> got = list_contents(list);
        // Stops the test on a length mismatch, since the loop below indexes both vectors.
        ASSERT_EQ(got.size(), expected.size()) << n;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, expected[i].key) << n << " @" << i;
            EXPECT_EQ(got[i].seq, expected[i].seq) << n << " @" << i;
        }
        // Merging sets only next links and rebuilds prev in a final pass. Reading backwards and
        // comparing with the reversed forward order exposes a stale prev.
        std::vector<int> backwards;
        for (void *p = ListLast(list); p != nullptr; p = ListPrev(p))
            backwards.push_back(static_cast<Rec *>(p)->seq);
        std::vector<int> forwards;
        for (const Rec &r : got)
            forwards.push_back(r.seq);
        std::reverse(forwards.begin(), forwards.end());
        EXPECT_EQ(backwards, forwards) << n;
        EXPECT_EQ(ListNumItems(list), n);

        // Appending after the sort uses the rebuilt tail link.
        ListInsertAfter(list, new_list_rec(99), ListTail(list));
        EXPECT_EQ(static_cast<Rec *>(ListLast(list))->key, 99);
        // The fixture's list is reused for the next size, so it has to be empty again.
        while (ListNumItems(list) > 0)
            ListFree(ListDeleteNext(list, ListHead(list)), nullptr);
    }
}

TEST(ListSrv, CallerAllocatorCarriesListAndItems)
{
    CountingHeap::live = 0;
    CountingHeap::fail = false;
    List list = ListSrvCreate(CountingHeap::alloc);
    ASSERT_NE(list, nullptr);
    for (int k : {1, 2}) {
        auto *r = static_cast<Rec *>(ListSrvAlloc(sizeof(Rec), CountingHeap::alloc));
        r->key = k;
        ListInsertAfter(list, r, ListTail(list));
    }
    // One block for the list and one for each of two items; the sentinels are part of the list
    // record.
    EXPECT_EQ(CountingHeap::live, 3);
    // The lambda captures nothing, so it converts to the plain function pointer the callback type
    // requires.
    ListSrvDestroy(
        list, [](void *item, void *) { ListSrvFree(item, CountingHeap::release); }, nullptr,
        CountingHeap::release);
    EXPECT_EQ(CountingHeap::live, 0);

    // Both calls must pass the allocator's null on, without setting up a list or stepping past a
    // header.
    CountingHeap::fail = true;
    EXPECT_EQ(ListSrvCreate(CountingHeap::alloc), nullptr);
    EXPECT_EQ(ListSrvAlloc(4, CountingHeap::alloc), nullptr);
    CountingHeap::fail = false;
}

}  // namespace
