// One process's use of a queue: adding, taking, acknowledging, several
// readers, wrap and overrun, stopping, and damaged bytes in the live file.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "TestFiles.h"
#include "saf_test_util.h"

using namespace saftest;

namespace {

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        q_ = safStartQ(file_.c_str(), kFileSize, 0);
        ASSERT_GE(q_, 0);
    }
    void TearDown() override
    {
        if (q_ >= 0) {
            safStopQ(q_);
            safRemoveQ(q_);
        }
    }
    // Adds items until not even a small one fits, so the next add is held
    // (the refusals' Error lines are not shown).
    void fillToTheLastByte()
    {
        const std::string payload(2000, 'p');
        testing::internal::CaptureStderr();
        while (addText(q_, payload) == SAF_ADD_WRITTEN) {
        }
        while (addText(q_, "x") == SAF_ADD_WRITTEN) {
        }
        testing::internal::GetCapturedStderr();
    }
    uint32_t flagsAt(size_t offset) { return le32(readBytes(file_, offset + 16, 4), 0); }

    TempDir dir_;
    std::string file_ = dir_.file("queue");
    int q_ = -1;
};

TEST_F(Queue, RefusedItemsAreReportedAsFailuresAndNotStored)
{
    const int r = safRegisterClient(q_);
    std::vector<char> big(SAF_MAX_ITEM_SIZE + 1, 'b');
    struct Case {
        const char *name;
        const void *data;
        int len;
        int expected;
        const char *log;
    };
    const Case cases[] = {
        {"zero length", "x", 0, SAF_ERR_EMPTY_ITEM, "Attempted to add zero-length item to queue"},
        {"negative length", "x", -5, SAF_ERR_EMPTY_ITEM, "Attempted to add zero-length item to queue"},
        {"null data", nullptr, 4, SAF_ERR_EMPTY_ITEM, "Attempted to add null data to queue"},
        {"one byte over the limit", big.data(), SAF_MAX_ITEM_SIZE + 1, SAF_ERR_ITEM_TOO_BIG,
         "Attempted to add huge data to queue"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(safAddItemToQ(q_, c.data, c.len), c.expected) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.log), std::string::npos) << c.name;
    }
    EXPECT_EQ(safGetItemFromQ(q_, r), nullptr) << "nothing was stored";
    EXPECT_EQ(safAddItemToQ(q_ + 1, "x", 1), SAF_ERR_NO_QUEUE);
    EXPECT_EQ(safAddItemToQ(-1, "x", 1), SAF_ERR_NO_QUEUE);
    EXPECT_EQ(safAddItemToQ(SAF_MAX_QUEUES, "x", 1), SAF_ERR_NO_QUEUE);
}

TEST_F(Queue, LargestItemIsDeliveredIntact)
{
    const int r = safRegisterClient(q_);
    std::vector<char> big(SAF_MAX_ITEM_SIZE);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + 3);
    // Each one after the first has to wrap to the start of the file.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(safAddItemToQ(q_, big.data(), int(big.size())), SAF_ADD_WRITTEN);
        qData *item = safGetItemFromQ(q_, r);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->len, SAF_MAX_ITEM_SIZE);
        EXPECT_EQ(std::memcmp(item->data, big.data(), big.size()), 0);
        EXPECT_EQ(item->data[item->len], '\0');
        EXPECT_EQ(safRemoveItemFromQ(q_, r), 0);
    }
}

TEST_F(Queue, SmallAndLargeItemsInTurnArriveIntactForTwoReaders)
{
    // A reader copies items into storage it keeps between items when they
    // are small and into their own when they are large: each copy must hold
    // exactly its own item's bytes, whatever size came before it.
    const int a = safRegisterClient(q_);
    const int b = safRegisterClient(q_);
    const size_t sizes[] = {1, 16383, 16384, 70000, 5, 16385, 2, SAF_MAX_ITEM_SIZE, 3};
    std::vector<std::vector<char>> items;
    for (size_t n : sizes) {
        std::vector<char> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = char(n + i * 13);
        ASSERT_EQ(safAddItemToQ(q_, bytes.data(), int(n)), SAF_ADD_WRITTEN) << n;
        items.push_back(std::move(bytes));
        for (int reader : {a, b}) {
            qData *item = safGetItemFromQ(q_, reader);
            ASSERT_NE(item, nullptr) << n;
            ASSERT_EQ(size_t(item->len), n);
            EXPECT_EQ(std::memcmp(item->data, items.back().data(), n), 0) << n;
            EXPECT_EQ(item->data[n], '\0') << n;
            EXPECT_EQ(safRemoveItemFromQ(q_, reader), 0);
        }
    }
}

TEST_F(Queue, TakenItemIsHandedOutAgainUntilAcknowledged)
{
    const int r = safRegisterClient(q_);
    ASSERT_EQ(addText(q_, "first"), 0);
    ASSERT_EQ(addText(q_, "second"), 0);
    qData *a = safGetItemFromQ(q_, r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->data), "first");
    EXPECT_EQ(a->again, 0);
    qData *again = safGetItemFromQ(q_, r);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->data), "first");
    EXPECT_EQ(again->again, 1);
    EXPECT_EQ(safRemoveItemFromQ(q_, r), 0);
    qData *b = safGetItemFromQ(q_, r);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->data), "second");
    EXPECT_EQ(b->again, 0);
    EXPECT_EQ(safRemoveItemFromQ(q_, r), 0);
    EXPECT_EQ(safGetItemFromQ(q_, r), nullptr);
    EXPECT_EQ(safRemoveItemFromQ(q_, r), -1) << "nothing outstanding";
}

TEST_F(Queue, OnlyTheAcknowledgementClearsTheReadersBitInTheFile)
{
    const int r0 = safRegisterClient(q_);
    const int r1 = safRegisterClient(q_);
    ASSERT_EQ(addText(q_, "event"), 0);
    EXPECT_EQ(flagsAt(0), 3u);
    ASSERT_NE(safGetItemFromQ(q_, r1), nullptr);
    EXPECT_EQ(flagsAt(0), 3u) << "taking does not acknowledge";
    ASSERT_EQ(safRemoveItemFromQ(q_, r1), 0);
    EXPECT_EQ(flagsAt(0), 1u);
    // Reader 0 still gets it after reader 1 removed it.
    EXPECT_EQ(drain(q_, r0), std::vector<std::string>{"event"});
    EXPECT_EQ(flagsAt(0), 0u);
}

// A dispatch loop acknowledges and takes on in one call: the same items, in
// the same order, and the same bits in the file as the two separate calls.
TEST_F(Queue, AcknowledgeAndTakeNextInOneCallActsAsTheTwoCalls)
{
    const int r0 = safRegisterClient(q_);
    const int r1 = safRegisterClient(q_);
    EXPECT_EQ(safRemoveAndGetNextItem(q_, r0), nullptr) << "nothing outstanding: nothing to acknowledge";
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    EXPECT_EQ(safRemoveAndGetNextItem(q_, r0), nullptr) << "nothing taken yet: nothing is acknowledged or taken";
    EXPECT_EQ(flagsAt(0), 3u);

    std::vector<std::string> got;
    qData *item = safGetItemFromQ(q_, r0);
    while (item != nullptr) {
        got.emplace_back(item->data, size_t(item->len));
        EXPECT_EQ(item->again, 0);
        item = safRemoveAndGetNextItem(q_, r0);
    }
    EXPECT_EQ(got, texts(1, 3));
    EXPECT_EQ(flagsAt(0), 2u) << "reader 0 acknowledged the first item, reader 1 still owes it";
    EXPECT_EQ(safRemoveItemFromQ(q_, r0), -1) << "the last call acknowledged the last item too";
    EXPECT_EQ(drain(q_, r1), texts(1, 3));
    EXPECT_EQ(flagsAt(0), 0u);

    EXPECT_EQ(safRemoveAndGetNextItem(q_, r0 + 5), nullptr);
    EXPECT_EQ(safRemoveAndGetNextItem(SAF_MAX_QUEUES, r0), nullptr);
}

TEST_F(Queue, TwoReadersEachGetEveryItemInOrder)
{
    const int r0 = safRegisterClient(q_);
    const int r1 = safRegisterClient(q_);
    for (int i = 1; i <= 20; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    EXPECT_EQ(drain(q_, r0), texts(1, 20));
    for (int i = 21; i <= 30; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    EXPECT_EQ(drain(q_, r1), texts(1, 30));
    EXPECT_EQ(drain(q_, r0), texts(21, 30));
}

TEST_F(Queue, LateReaderGetsEarlierItemsAndTheyAreKeptForIt)
{
    const int r0 = safRegisterClient(q_);
    ASSERT_EQ(addText(q_, "before"), 0);
    EXPECT_EQ(flagsAt(0), 1u);
    const int r1 = safRegisterClient(q_);
    EXPECT_EQ(flagsAt(0), 3u) << "the item is owed to the new reader too";
    ASSERT_EQ(addText(q_, "after"), 0);
    EXPECT_EQ(drain(q_, r0), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(flagsAt(0), 2u);
    EXPECT_EQ(drain(q_, r1), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(flagsAt(0), 0u);
}

TEST_F(Queue, ReaderThatKeepsUpIsNeverOverrunAcrossWraps)
{
    const int r = safRegisterClient(q_);
    const std::string payload(1000, 'p');
    // About five times around the file.
    for (int i = 0; i < 5000; ++i) {
        const std::string text = itemText(i) + payload;
        ASSERT_EQ(addText(q_, text), SAF_ADD_WRITTEN) << "add " << i;
        qData *item = safGetItemFromQ(q_, r);
        ASSERT_NE(item, nullptr) << "take " << i;
        ASSERT_EQ(std::string(item->data, size_t(item->len)), text);
        ASSERT_EQ(safRemoveItemFromQ(q_, r), 0);
    }
    EXPECT_EQ(safGetItemFromQ(q_, r), nullptr);
}

TEST_F(Queue, WriterOverrunsIdleReaderWhileBusyReaderGetsEverything)
{
    const int busy = safRegisterClient(q_);
    const int idle = safRegisterClient(q_);
    const std::string payload(2000, 'p');
    int firstOverrun = -1;
    const int total = 1500;  // about three files' worth
    for (int i = 1; i <= total; ++i) {
        const int rc = addText(q_, itemText(i) + ":" + payload);
        ASSERT_TRUE(rc == SAF_ADD_WRITTEN || rc == SAF_ADD_OVERRUN) << rc;
        if (rc == SAF_ADD_OVERRUN && firstOverrun < 0)
            firstOverrun = i;
        qData *item = safGetItemFromQ(q_, busy);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(std::string(item->data, size_t(item->len)), itemText(i) + ":" + payload);
        ASSERT_EQ(safRemoveItemFromQ(q_, busy), 0);
    }
    ASSERT_GT(firstOverrun, 1) << "the idle reader must be overrun once the ring is full";
    // Roughly one file of 2 KB items fits before the ring is full.
    EXPECT_GT(firstOverrun, 400);
    EXPECT_LT(firstOverrun, 520);

    // The idle reader lost its oldest items and carries on with the oldest one
    // that survived, in order, up to the newest.
    std::vector<int> got;
    for (const std::string &s : drain(q_, idle))
        got.push_back(std::atoi(s.c_str() + 5));
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.front(), 1);
    EXPECT_EQ(got.back(), total);
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], got[i - 1] + 1) << "no gaps or repeats after the overrun";
    EXPECT_GT(got.size(), 400u) << "about a file's worth survives";
}

// A queue that keeps what its readers still need (the bridge's): once the
// ring is full, an add that would overwrite an unread item, or the item a
// reader holds unacknowledged, is refused or waits; nothing is overwritten.
TEST_F(Queue, KeptQueueRefusesOrHoldsAnAddThatWouldOverwriteWhatAReaderNeeds)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int fast = safRegisterClient(q_);
    const int slow = safRegisterClient(q_);
    const std::string payload(2000, 'p');
    auto text = [&](int i) { return itemText(i) + ":" + payload; };
    // Fill the ring; the fast reader takes everything, the slow one nothing.
    int written = 0;
    for (int rc = SAF_ADD_WRITTEN; rc == SAF_ADD_WRITTEN;) {
        testing::internal::CaptureStderr();
        rc = addText(q_, text(written + 1));
        const std::string said = testing::internal::GetCapturedStderr();
        if (rc == SAF_ADD_WRITTEN) {
            ++written;
            ASSERT_NE(safGetItemFromQ(q_, fast), nullptr);
            ASSERT_EQ(safRemoveItemFromQ(q_, fast), 0);
        } else {
            ASSERT_EQ(rc, SAF_ERR_FULL);
            EXPECT_NE(said.find("full - item of"), std::string::npos) << said;
        }
    }
    ASSERT_GT(written, 400);
    const std::string next = text(written + 1);
    // No progress: the waiting add gives up after its wait.
    EXPECT_EQ(safAddItemToQWaiting(q_, next.data(), int(next.size()), 10), SAF_ERR_FULL);
    // Taking the oldest item is not enough: the slow reader holds it.
    qData *held = safGetItemFromQ(q_, slow);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(held->data, size_t(held->len)), text(1));
    EXPECT_EQ(safAddItemToQWaiting(q_, next.data(), int(next.size()), 10), SAF_ERR_FULL);

    // A held add goes in once the slow reader acknowledges what it holds and
    // works through the ring.
    std::atomic<int> result{99};
    std::thread writer([&] { result = safAddItemToQWaiting(q_, next.data(), int(next.size()), 60000); });
    ASSERT_EQ(safRemoveItemFromQ(q_, slow), 0);
    std::vector<std::string> got = {text(1)};
    while (result.load() == 99) {
        qData *item = safGetItemFromQ(q_, slow);
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        got.emplace_back(item->data, size_t(item->len));
        ASSERT_EQ(safRemoveItemFromQ(q_, slow), 0);
    }
    writer.join();
    EXPECT_EQ(result.load(), SAF_ADD_WRITTEN);
    for (const std::string &s : drain(q_, slow))
        got.push_back(s);
    // Every item once, in order, the held one last.
    ASSERT_EQ(got.size(), size_t(written) + 1);
    for (int i = 1; i <= written + 1; ++i)
        ASSERT_EQ(got[size_t(i - 1)], text(i)) << "item " << i;
    EXPECT_EQ(drain(q_, fast), std::vector<std::string>{next});

    // A stop ends a wait at once.
    for (int i = 0; addText(q_, payload) == SAF_ADD_WRITTEN; ++i)
        ASSERT_LT(i, 1000);
    testing::internal::CaptureStderr();
    std::thread stopper([&] {
        while (safGetItemFromQ(q_, fast) != nullptr && safRemoveItemFromQ(q_, fast) == 0) {
        }
        safStopQ(q_);
    });
    EXPECT_EQ(safAddItemToQWaiting(q_, next.data(), int(next.size()), 600000), SAF_ERR_NO_QUEUE);
    stopper.join();
    testing::internal::GetCapturedStderr();
}

// Many writers held by one reader that works slowly: every item arrives once,
// each writer's in its order, and none is overwritten.
TEST_F(Queue, HeldWritersLoseNothingAndKeepTheirOrder)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int r = safRegisterClient(q_);
    constexpr int kWriters = 8;
    constexpr int kEach = 600;  // about eight rings of 1.5 KB items in all
    const std::string pad(1450, 'p');
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = std::to_string(w) + ":" + std::to_string(i) + ":" + pad;
                if (safAddItemToQWaiting(q_, text.data(), int(text.size()), 60000) != SAF_ADD_WRITTEN)
                    ++failures;
            }
        });
    }
    std::vector<int> next(kWriters, 0);
    int total = 0;
    while (total < kWriters * kEach && failures.load() == 0) {
        qData *item = safGetItemFromQ(q_, r);
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const int w = std::atoi(item->data);
        const int i = std::atoi(std::strchr(item->data, ':') + 1);
        ASSERT_TRUE(w >= 0 && w < kWriters);
        ASSERT_EQ(i, next[size_t(w)]) << "writer " << w;
        ++next[size_t(w)];
        ++total;
        ASSERT_EQ(safRemoveItemFromQ(q_, r), 0);
    }
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(total, kWriters * kEach);
    EXPECT_EQ(safGetItemFromQ(q_, r), nullptr);
}

// A reader that yields (its program cannot deliver) holds no add back: the
// full ring overwrites its oldest unread items and counts them, while the
// reader that takes every item loses none. The yielding reader keeps the
// item it holds and goes on with the oldest that survived, in order.
TEST_F(Queue, YieldingReaderIsOverwrittenAndCountedWhileATakingReaderLosesNothing)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int taking = safRegisterClient(q_);
    const int failing = safRegisterClient(q_);
    const std::string payload(2000, 'p');
    auto text = [&](int i) { return itemText(i) + ":" + payload; };
    ASSERT_EQ(addText(q_, text(0)), SAF_ADD_WRITTEN);
    qData *held = safGetItemFromQ(q_, failing);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(safSetReaderYielding(q_, failing, 1), 0);
    EXPECT_EQ(safReaderYields(q_, failing), 1);

    // Three rings' worth: no add waits, none is refused.
    constexpr int kItems = 1500;
    std::vector<std::string> got;
    for (int i = 1; i < kItems; ++i) {
        const std::string t = text(i);
        ASSERT_GE(safAddItemToQWaiting(q_, t.data(), int(t.size()), 0), SAF_ADD_WRITTEN) << i;
        for (const std::string &s : drain(q_, taking))
            got.push_back(s);
    }
    for (const std::string &s : drain(q_, taking))
        got.push_back(s);
    ASSERT_EQ(got.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(got[size_t(i)], text(i));

    const long long lost = safReaderLost(q_, failing);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(safReaderLost(q_, taking), 0);
    // Mended: the held item first, then the survivors, oldest first.
    ASSERT_EQ(safSetReaderYielding(q_, failing, 0), 0);
    held = safGetItemFromQ(q_, failing);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->again, 1);
    EXPECT_EQ(std::string(held->data, size_t(held->len)), text(0));
    ASSERT_EQ(safRemoveItemFromQ(q_, failing), 0);
    const std::vector<std::string> rest = drain(q_, failing);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), text(int(lost) + 1));
    EXPECT_EQ(rest.back(), text(kItems - 1));
    EXPECT_EQ(1 + lost + (long long)rest.size(), kItems);
    for (size_t i = 1; i < rest.size(); ++i)
        ASSERT_EQ(rest[i], text(int(lost) + 1 + int(i)));

    // No longer yielding: it is waited for again.
    int written = 0;
    while (addText(q_, text(kItems + written)) == SAF_ADD_WRITTEN) {
        ++written;
        drain(q_, taking);
        ASSERT_LT(written, 1000);
    }
    EXPECT_EQ(safReaderLost(q_, failing), lost);
}

// A reader that makes no step for longer than the stall limit yields until
// its next step; a held add then goes in.
TEST_F(Queue, StalledReaderYieldsUntilItsNextStep)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int stalled = safRegisterClient(q_);
    ASSERT_EQ(safSetStallLimit(q_, 200), 0);
    const std::string payload(2000, 'p');
    int written = 0;
    testing::internal::CaptureStderr();
    while (addText(q_, payload) == SAF_ADD_WRITTEN)
        ++written;
    testing::internal::GetCapturedStderr();
    ASSERT_GT(written, 400);
    EXPECT_EQ(safAddItemToQWaiting(q_, payload.data(), int(payload.size()), 60000), SAF_ADD_OVERRUN);
    EXPECT_EQ(safReaderYields(q_, stalled), 1);
    EXPECT_GT(safReaderLost(q_, stalled), 0);
    ASSERT_NE(safGetItemFromQ(q_, stalled), nullptr);
    EXPECT_EQ(safReaderYields(q_, stalled), 0);
}

// An item of more than half the ring is stored once the ring is empty, even
// when the writer stands past its middle (the old tail and the item are then
// more than a ring together).
TEST_F(Queue, ItemOfHalfTheRingIsStoredOnceNothingIsUnread)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int r = safRegisterClient(q_);
    // 50 items of 10,044 bytes: the writer stands at 502,200, where the
    // item must wrap and the old tail and the item take 1,024,132 bytes.
    const std::string filler(10000, 'f');
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(addText(q_, filler), SAF_ADD_WRITTEN);
    EXPECT_EQ(drain(q_, r).size(), 50u);
    const std::string big(SAF_MAX_ITEM_SIZE, 'B');
    EXPECT_EQ(safAddItemToQWaiting(q_, big.data(), int(big.size()), 1000), SAF_ADD_WRITTEN);
    const std::vector<std::string> got = drain(q_, r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
}

// Held writers go in in the order they came, whatever the order in which
// they are woken.
TEST_F(Queue, HeldWritersGoInInTheOrderTheyCame)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int r = safRegisterClient(q_);
    fillToTheLastByte();
    constexpr int kWriters = 6;
    std::array<std::atomic<bool>, kWriters> waiting{};
    struct Arg {
        std::atomic<bool> *flag;
    };
    std::vector<Arg> args;
    for (int w = 0; w < kWriters; ++w)
        args.push_back({&waiting[size_t(w)]});
    auto mark = [](void *arg) {
        static_cast<Arg *>(arg)->flag->store(true);
        return 1;
    };
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string text = "writer-" + std::to_string(w);
            if (safAddItemToQWaitingWhile(q_, text.data(), int(text.size()), 60000, mark, &args[size_t(w)]) !=
                SAF_ADD_WRITTEN)
                ++failures;
        });
        // The next comes only once this one waits with its turn.
        while (!waiting[size_t(w)].load())
            std::this_thread::yield();
    }
    std::vector<std::string> order;
    while (order.size() < size_t(kWriters) && failures.load() == 0) {
        qData *item = safGetItemFromQ(q_, r);
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        std::string text(item->data, size_t(item->len));
        if (text.rfind("writer-", 0) == 0)
            order.push_back(text);
        ASSERT_EQ(safRemoveItemFromQ(q_, r), 0);
    }
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> expected;
    for (int w = 0; w < kWriters; ++w)
        expected.push_back("writer-" + std::to_string(w));
    EXPECT_EQ(order, expected);
}

// A writer whose caller no longer wants the item gives up without storing it.
TEST_F(Queue, HeldWriterGivesUpWhenItsItemIsNoLongerWanted)
{
    ASSERT_EQ(safKeepUnread(q_), 0);
    const int r = safRegisterClient(q_);
    fillToTheLastByte();
    std::atomic<bool> wanted{true};
    std::atomic<int> result{99};
    const std::string text = "given-up";
    std::thread writer([&] {
        result = safAddItemToQWaitingWhile(q_, text.data(), int(text.size()), 600000,
                                           [](void *arg) { return static_cast<std::atomic<bool> *>(arg)->load() ? 1 : 0; },
                                           &wanted);
    });
    wanted.store(false);
    writer.join();
    EXPECT_EQ(result.load(), SAF_ERR_FULL);
    for (const std::string &s : drain(q_, r))
        ASSERT_NE(s, text);
}

TEST_F(Queue, StoppedQueueRefusesAddsAndHandsOutNothingButAcceptsAcknowledgement)
{
    const int r = safRegisterClient(q_);
    ASSERT_EQ(addText(q_, "one"), 0);
    ASSERT_EQ(addText(q_, "two"), 0);
    ASSERT_NE(safGetItemFromQ(q_, r), nullptr);
    ASSERT_EQ(safStopQ(q_), 0);
    EXPECT_EQ(addText(q_, "late"), SAF_ERR_NO_QUEUE);
    qData *again = safGetItemFromQ(q_, r);
    ASSERT_NE(again, nullptr) << "the outstanding item can still be finished";
    EXPECT_EQ(again->again, 1);
    EXPECT_EQ(safRemoveItemFromQ(q_, r), 0);
    EXPECT_EQ(flagsAt(0), 0u);
    EXPECT_EQ(safGetItemFromQ(q_, r), nullptr);
    EXPECT_EQ(safRegisterClient(q_), -1);
}

TEST_F(Queue, InvalidQueueAndReaderNumbersAreRefused)
{
    const int r = safRegisterClient(q_);
    EXPECT_EQ(safGetItemFromQ(q_, r + 1), nullptr);
    EXPECT_EQ(safGetItemFromQ(q_, -1), nullptr);
    EXPECT_EQ(safGetItemFromQ(q_, SAF_MAX_READERS), nullptr);
    EXPECT_EQ(safRemoveItemFromQ(q_, r + 1), -1);
    for (int bad : {-1, q_ + 1, SAF_MAX_QUEUES, 1000}) {
        EXPECT_EQ(safGetItemFromQ(bad, 0), nullptr);
        EXPECT_EQ(safRegisterClient(bad), -1);
        EXPECT_EQ(safRemoveItemFromQ(bad, 0), -1);
        EXPECT_EQ(safStopQ(bad), -1);
        EXPECT_EQ(safRemoveQ(bad), -1);
        EXPECT_EQ(safSetWriterRate(bad, 1), -1);
    }
    for (int i = 1; i < SAF_MAX_READERS; ++i)
        ASSERT_EQ(safRegisterClient(q_), i);
    EXPECT_EQ(safRegisterClient(q_), -1) << "32 readers at most";
}

TEST_F(Queue, WriterRateStillStoresEveryItem)
{
    const int r = safRegisterClient(q_);
    ASSERT_EQ(safSetWriterRate(q_, 2), 0);
    for (int i = 1; i <= 6; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    EXPECT_EQ(drain(q_, r), texts(1, 6));
}

TEST_F(Queue, RemoveDeletesTheFileAndFreesTheNumber)
{
    ASSERT_EQ(safStopQ(q_), 0);
    ASSERT_EQ(safRemoveQ(q_), 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(safStopQ(q_), -1);
    // The file lock went with it: the same file can be started again.
    const int again = safStartQ(file_.c_str(), kFileSize, 1);
    EXPECT_EQ(again, q_);
    q_ = again;
}

// Damaged bytes in the live file: a reader skips them and never reads outside
// the mapping (the sanitizer build turns a stray read into a failure).
TEST_F(Queue, DamagedHeadersInTheLiveFileAreSkipped)
{
    const int r = safRegisterClient(q_);
    for (int i = 1; i <= 6; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    // Each "item-N" item takes 48 bytes (40 + 6 data, next start at 48 * k).
    struct Damage {
        size_t at;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Damage> damage = {
        {0 * 48 + 20, le32Bytes(0xFFFFFFF0u)},        // item 1: size far past the file
        {1 * 48 + 24, le32Bytes(kFileSize - 8)},      // item 2: start not its offset
        {2 * 48 + 20, le32Bytes(SAF_MAX_ITEM_SIZE)},  // item 3: size too big for the end field
        {3 * 48 + 40, {'X'}},                         // item 4: data no longer matches its checksum
        {4 * 48 + 0, {0x00}},                         // item 5: mark broken
    };
    for (const Damage &d : damage)
        writeBytes(file_, d.at, d.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drain(q_, r), std::vector<std::string>{"item-6"});
    const std::string log = testing::internal::GetCapturedStderr();
    // Item 4 (sequence 3) had a sound header: its loss is reported.
    EXPECT_NE(log.find("Warning: safGetItem: item 3 at offset 144 of queue file " + file_ +
                       " has a bad checksum - skipped for client 0 (1 skipped so far)"),
              std::string::npos)
        << log;
    // The queue goes on working after the damage.
    ASSERT_EQ(addText(q_, "item-7"), 0);
    EXPECT_EQ(drain(q_, r), std::vector<std::string>{"item-7"});
}

// Writes a complete header at `at` whose checksum matches the file's bytes,
// so only the bounds checks can reject it.
void forgeHeader(const std::string &file, uint32_t at, uint32_t size)
{
    const std::vector<uint8_t> data = readBytes(file, at + 40, size);
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 4)
        sum += uint32_t(int32_t(int8_t(data[i])));
    std::vector<uint8_t> h = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                              '<',  'Q',  '^',  'I',  'T',  'M',  '>',  0};
    for (uint32_t v : {1u, size, at, at + size + 39, 0u, sum})
        for (uint8_t b : le32Bytes(v))
            h.push_back(b);
    writeBytes(file, at, h);
}

TEST_F(Queue, ForgedHeadersInsideADamagedItemAreNotUsed)
{
    const int r = safRegisterClient(q_);
    std::vector<char> big(SAF_MAX_ITEM_SIZE, 'd');
    ASSERT_EQ(safAddItemToQ(q_, big.data(), int(big.size())), 0);
    ASSERT_EQ(addText(q_, "after"), 0);
    writeBytes(file_, 0, {0});                        // the real header is broken
    forgeHeader(file_, 64, 600000 - 64 - 40);         // runs past the writer's position
    forgeHeader(file_, 500000, SAF_MAX_ITEM_SIZE);    // runs past the end of the file
    testing::internal::CaptureStderr();
    EXPECT_EQ(drain(q_, r), std::vector<std::string>{"after"});
    testing::internal::GetCapturedStderr();
}

// Item i of writer w: "w:i:" and filler that depends on both, so an item
// pieced together from two never reads as either.
std::string writerItem(int w, int i, size_t bytes)
{
    std::string text = std::to_string(w) + ":" + std::to_string(i) + ":";
    for (size_t k = 0; text.size() < bytes; ++k)
        text += char('a' + (size_t(w) * 7 + size_t(i) * 13 + k) % 26);
    return text;
}

// Several writers and two readers at once, in each way the queue is used: the
// items fit in the file; a ring lapped many times whose writers are held for
// room (the bridge); a ring lapped many times that overwrites what readers
// have not taken, while they hold each item a moment (a monitor whose bridge
// is slow). An add copies its item while readers take and acknowledge: every
// item a reader gets is whole, each writer's items come in the order added,
// no item is found damaged, and where nothing is overwritten each reader
// gets every item once.
TEST_F(Queue, ManyWritersAndTwoReadersAtOnceGetWholeItemsInEachWritersOrder)
{
    struct Case {
        const char *name;
        int writers;
        int perWriter;
        size_t itemBytes;
        bool keepUnread;  // writers wait for room, nothing is lost
        bool overwrites;  // the ring is lapped and readers lose items
    };
    const Case cases[] = {
        {"items fit in the file", 8, 1000, 12, false, false},
        {"ring lapped, writers held for room", 8, 1000, 1480, true, false},
        {"ring lapped, unread items overwritten", 8, 400, 20000, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        q_ = safStartQ(file_.c_str(), kFileSize, 0);
        ASSERT_GE(q_, 0);
        if (c.keepUnread) {
            ASSERT_EQ(safKeepUnread(q_), 0);
        }
        const int readers[] = {safRegisterClient(q_), safRegisterClient(q_)};
        testing::internal::CaptureStderr();
        std::atomic<bool> go{false};
        std::atomic<bool> writersDone{false};
        std::atomic<int> addFailures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < c.writers; ++w)
            writers.emplace_back([&, w] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < c.perWriter; ++i) {
                    const std::string text = writerItem(w, i, c.itemBytes);
                    const int rc = c.keepUnread ? safAddItemToQWaiting(q_, text.data(), int(text.size()), 60000)
                                                : addText(q_, text);
                    if (rc != SAF_ADD_WRITTEN && !(c.overwrites && rc == SAF_ADD_OVERRUN))
                        ++addFailures;
                }
            });
        struct Seen {
            std::vector<int> last;
            int count = 0;
            std::string fault;
        } seen[2];
        std::vector<std::thread> readerThreads;
        for (int k = 0; k < 2; ++k)
            readerThreads.emplace_back([&, k] {
                Seen &s = seen[k];
                s.last.assign(size_t(c.writers), -1);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                // After a fault the reader still takes everything, so held
                // writers are not left waiting.
                while (std::chrono::steady_clock::now() < deadline) {
                    const bool finished = writersDone;
                    qData *item = safGetItemFromQ(q_, readers[k]);
                    if (item == nullptr) {
                        if (finished)
                            break;
                        std::this_thread::yield();
                        continue;
                    }
                    const std::string text(item->data, size_t(item->len));
                    const int w = std::atoi(text.c_str());
                    const size_t colon = text.find(':');
                    const int i = colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
                    const bool inOrder = w >= 0 && w < c.writers && i > s.last[size_t(w)] &&
                                         (c.overwrites || i == s.last[size_t(w)] + 1);
                    if (!inOrder || text != writerItem(w, i, c.itemBytes)) {
                        if (s.fault.empty())
                            s.fault = "item " + std::to_string(s.count) + " is \"" + text.substr(0, 40) + "\"";
                    } else {
                        s.last[size_t(w)] = i;
                    }
                    ++s.count;
                    if (c.overwrites)
                        for (int y = 0; y < 20; ++y)
                            std::this_thread::yield();
                    safRemoveItemFromQ(q_, readers[k]);
                }
            });
        go = true;
        for (std::thread &t : writers)
            t.join();
        writersDone = true;
        for (std::thread &t : readerThreads)
            t.join();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(addFailures, 0);
        EXPECT_EQ(log.find("bad checksum"), std::string::npos) << log.substr(0, 2000);
        for (const Seen &s : seen) {
            EXPECT_EQ(s.fault, "");
            if (c.overwrites) {
                EXPECT_LT(s.count, c.writers * c.perWriter);  // the writers lapped the reader
                EXPECT_GT(s.count, 0);
            } else {
                EXPECT_EQ(s.count, c.writers * c.perWriter);
                EXPECT_EQ(s.last, std::vector<int>(size_t(c.writers), c.perWriter - 1));
            }
        }
    }
}

// Stopping and removing a queue while other threads are inside calls on it:
// they finish or get a refusal, never a destroyed lock or freed memory.
TEST_F(Queue, StopAndRemoveWhileOtherThreadsUseTheQueue)
{
    const int r = safRegisterClient(q_);
    const int r2 = safRegisterClient(q_);
    std::atomic<bool> go{false};
    std::atomic<bool> end{false};
    std::atomic<int> refused{0};
    // Calls each thread has made, so the stop comes while all of them are busy.
    std::array<std::atomic<long>, 3> calls{};
    std::vector<std::thread> threads;
    // The threads go on with the number after the removal (q_ is the
    // fixture's, which the main thread clears).
    const int q = q_;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; !end; ++i) {
                if (t == 0) {
                    if (refused == 0 && addText(q, "x" + std::to_string(i)) < 0)
                        ++refused;
                } else {
                    const int reader = t == 1 ? r : r2;
                    if (safGetItemFromQ(q, reader) != nullptr)
                        safRemoveItemFromQ(q, reader);
                }
                ++calls[size_t(t)];
            }
        });
    }
    const auto allBusy = [&] {
        return std::all_of(calls.begin(), calls.end(), [](const std::atomic<long> &n) { return n.load() > 100; });
    };
    // Calls after the removal log that the queue is gone.
    testing::internal::CaptureStderr();
    go = true;
    const bool busy = testsupport::WaitFor(allBusy, std::chrono::seconds(60));
    EXPECT_EQ(safStopQ(q_), 0);
    EXPECT_EQ(safRemoveQ(q_), 0);
    const int removed = q_;
    q_ = -1;
    // The writer's next add after the removal is refused.
    const bool told = testsupport::WaitFor([&] { return refused.load() > 0; }, std::chrono::seconds(60));
    end = true;
    for (std::thread &t : threads)
        t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(busy);
    EXPECT_TRUE(told);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(safGetItemFromQ(removed, r), nullptr);
}

}  // namespace

// A writer far faster than its one reader, which holds each item for a while
// before acknowledging it (a sender waiting for the far end): the ring is
// lapped again and again. Whenever the reader misses items, the writer said
// so (the add that overwrote them returned an overrun, which callers log),
// the reader goes on with the oldest item left, in order, and it is never
// left without an item while newer ones are in the ring.
TEST_F(Queue, ReaderLappedWithAnItemOutstandingGoesOnAndEveryLossIsReported)
{
    const int r = safRegisterClient(q_);
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int written = 0;
    int lastGot = 0;
    int lost = 0;
    bool holding = false;
    bool overrunSinceTake = false;
    for (int step = 0; step < 200000; ++step) {
        const uint32_t action = random(10);
        if (action < 6) {
            ++written;
            const int rc = addText(q_, itemText(written) + ":" + std::string(50 + random(3000), 'x'));
            ASSERT_TRUE(rc == SAF_ADD_WRITTEN || rc == SAF_ADD_OVERRUN) << rc;
            overrunSinceTake |= rc == SAF_ADD_OVERRUN;
        } else if (action < 8) {
            qData *item = safGetItemFromQ(q_, r);
            if (item == nullptr) {
                ASSERT_EQ(lastGot, written) << "the reader stalled at step " << step;
                continue;
            }
            holding = true;
            if (item->again != 0)
                continue;
            const int n = std::atoi(item->data + 5);
            ASSERT_GT(n, lastGot) << "step " << step;
            if (n != lastGot + 1) {
                ASSERT_TRUE(overrunSinceTake) << "items " << lastGot + 1 << " to " << n - 1 << " lost unreported";
                lost += n - lastGot - 1;
            }
            lastGot = n;
            overrunSinceTake = false;
        } else if (holding) {
            ASSERT_EQ(safRemoveItemFromQ(q_, r), 0);
            holding = false;
        }
    }
    if (holding)
        safRemoveItemFromQ(q_, r);
    const std::vector<std::string> rest = drain(q_, r);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().substr(0, rest.back().find(':')), itemText(written));
    EXPECT_GT(lost, 0) << "the writer lapped the reader";
}
