// Recovery at start and the file lock between processes. Each "earlier run"
// is a forked child that ends and so releases its file lock; the test process
// is the next run.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sys/stat.h>

#include "saf_test_util.h"

using namespace saftest;

namespace {

class Recovery : public ::testing::Test {
protected:
    void TearDown() override { removeQueue(); }
    // Stops and removes the queue this process started, with its file.
    void removeQueue()
    {
        if (q_ >= 0) {
            safStopQ(q_);
            safRemoveQ(q_);
        }
        q_ = -1;
    }
    // Starts the queue in this process with recovery on.
    void restart()
    {
        removeQueue();
        q_ = safStartQ(file_.c_str(), kFileSize, 1);
        ASSERT_GE(q_, 0);
    }
    std::string rec() const { return file_ + "REC"; }

    TempDir dir_;
    std::string file_ = dir_.file("queue");
    int q_ = -1;
};

// An earlier run: adds items from..to with one reader, acknowledges the
// first `acked` of them, takes the next one without acknowledging it, and
// stops in order (the file stays).
int earlierRun(const std::string &file, int from, int to, int acked)
{
    const int q = safStartQ(file.c_str(), kFileSize, 1);
    const int r = safRegisterClient(q);
    if (q < 0 || r != 0)
        return 10;
    for (int i = from; i <= to; ++i)
        if (addText(q, itemText(i)) != SAF_ADD_WRITTEN)
            return 11;
    for (int i = 0; i < acked; ++i) {
        if (safGetItemFromQ(q, r) == nullptr || safRemoveItemFromQ(q, r) != 0)
            return 12;
    }
    if (safGetItemFromQ(q, r) == nullptr)
        return 13;
    return safStopQ(q) == 0 ? 0 : 14;
}

void copyFile(const std::string &from, const std::string &to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The paths in `dir` whose names begin with `prefix`.
std::vector<std::string> filesStartingWith(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

// A later run in a child: recovers, drains reader 0 and stops in order, so
// the file stays. Returns the items it was handed.
std::vector<std::string> drainInChild(const std::string &file, const std::string &out)
{
    const int rc = inChild([&] {
        const int q = safStartQ(file.c_str(), kFileSize, 1);
        if (q < 0 || std::filesystem::exists(file + "REC"))
            return 1;
        std::ofstream lines(out);
        for (const std::string &s : drain(q, safRegisterClient(q)))
            lines << s << "\n";
        return safStopQ(q) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    std::vector<std::string> got;
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    return got;
}

// A later run in a child: recovers, registers `readers` readers, drains each
// in turn and stops in order, so the file stays. Returns what each reader was
// handed.
std::vector<std::vector<std::string>> drainReadersInChild(const std::string &file, int readers,
                                                          const std::string &out)
{
    const int rc = inChild([&] {
        const int q = safStartQ(file.c_str(), kFileSize, 1);
        if (q < 0)
            return 1;
        std::vector<int> numbers;
        for (int i = 0; i < readers; ++i)
            numbers.push_back(safRegisterClient(q));
        std::ofstream lines(out);
        for (int r : numbers)
            for (const std::string &s : drain(q, r))
                lines << r << " " << s << "\n";
        return safStopQ(q) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    std::vector<std::vector<std::string>> got(size_t(std::max(readers, 0)));
    std::ifstream lines(out);
    for (int r; lines >> r;) {
        std::string text;
        lines >> text;
        if (r >= 0 && r < readers)
            got[size_t(r)].push_back(text);
    }
    return got;
}

TEST_F(Recovery, OrderlyStopKeepsUnacknowledgedItemsForTheNextStart)
{
    ASSERT_EQ(inChild([&] { return earlierRun(file_, 1, 10, 4); }), 0);
    EXPECT_EQ(drainInChild(file_, dir_.file("out")), texts(5, 10))
        << "the taken but unacknowledged item 5 comes back, acknowledged ones do not";
    // Everything was acknowledged: the next start has nothing to deliver.
    restart();
    EXPECT_EQ(drain(q_, safRegisterClient(q_)), std::vector<std::string>{});
}

// Each recovered item keeps its reader bits: a reader of the next run is
// handed again what the reader of its number had not acknowledged, and
// nothing it had (no repeats to a reader that was ahead, nothing lost to one
// that was behind). A reader number the next run does not register keeps its
// items for a later run that has it again; a new reader number is owed none
// of the recovered items.
TEST_F(Recovery, EachReaderOfTheNextRunGetsWhatItStillOwed)
{
    struct Case {
        const char *name;
        std::vector<int> acked;  // items 1..10 acknowledged by each old reader, in order
        bool orderlyStop;        // else the old run ends like a crash
        std::vector<std::vector<std::string>> expected;  // for each reader of the next run
        std::vector<std::vector<std::string>> later;     // for two readers of the run after
    };
    const std::vector<Case> cases = {
        {"two readers crash, both restart", {6, 3}, false, {texts(7, 10), texts(4, 10)}, {{}, {}}},
        {"two readers stop in order, both restart", {8, 2}, true, {texts(9, 10), texts(3, 10)}, {{}, {}}},
        {"two readers crash, one restarts", {6, 3}, false, {texts(7, 10)}, {{}, texts(4, 10)}},
        {"one reader crashes, two restart", {4}, false, {texts(5, 10), {}}, {{}, {}}},
        {"every reader had everything", {10, 10}, false, {{}, {}}, {{}, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeQueue();
        ASSERT_EQ(inChild([&] {
                      const int q = safStartQ(file_.c_str(), kFileSize, 0);
                      std::vector<int> readers;
                      for (size_t i = 0; i < c.acked.size(); ++i)
                          readers.push_back(safRegisterClient(q));
                      for (int i = 1; i <= 10; ++i)
                          if (addText(q, itemText(i)) != SAF_ADD_WRITTEN)
                              return 1;
                      for (size_t i = 0; i < readers.size(); ++i)
                          for (int n = 0; n < c.acked[i]; ++n)
                              if (safGetItemFromQ(q, readers[i]) == nullptr ||
                                  safRemoveItemFromQ(q, readers[i]) != 0)
                                  return 2;
                      if (c.orderlyStop && safStopQ(q) != 0)
                          return 3;
                      return 0;
                  }),
                  0);
        const auto got = drainReadersInChild(file_, int(c.expected.size()), dir_.file("out"));
        EXPECT_EQ(got, c.expected);

        restart();
        const int r0 = safRegisterClient(q_);
        const int r1 = safRegisterClient(q_);
        EXPECT_EQ(drain(q_, r0), c.later[0]);
        EXPECT_EQ(drain(q_, r1), c.later[1]);
    }
}

// A recovery copy that holds no intact item cannot be a complete copy of the
// queue (the live file is cleared only after the copy is complete): trusting
// it would throw away the intact live queue. It is kept aside under a new name
// and the live queue is recovered.
TEST_F(Recovery, RecoveryCopyWithoutAnIntactItemNeverCostsTheLiveQueue)
{
    std::string garbage(70000, '\0');
    std::mt19937 rng(77);
    for (char &ch : garbage)
        ch = char(rng());
    struct Case {
        const char *name;
        std::function<void(const std::string &rec)> make;
        const char *why = "holds no intact item";
    };
    const std::vector<Case> cases = {
        {"garbage", [&](const std::string &rec) { std::ofstream(rec, std::ios::binary) << garbage; }},
        {"empty", [](const std::string &rec) { std::ofstream(rec, std::ios::binary).flush(); }},
        {"zeros of a whole queue file",
         [](const std::string &rec) {
             std::ofstream(rec, std::ios::binary).flush();
             std::filesystem::resize_file(rec, kFileSize);
         }},
        {"every item with a bad checksum",
         [&](const std::string &rec) {
             copyFile(file_, rec);
             for (int k = 0; k < 5; ++k)  // "item-N" items take 48 bytes each
                 writeBytes(rec, size_t(48 * k) + 40, {'#'});
         }},
        {"a symbolic link", [&](const std::string &rec) { std::filesystem::create_symlink(file_, rec); }},
        // A sound queue file of its own under another name: trusting the
        // link would replace the live items with its items.
        {"a hard link to another queue file",
         [&](const std::string &rec) {
             const std::string other = dir_.file("other");
             ASSERT_EQ(inChild([&] { return earlierRun(other, 100, 102, 0); }), 0);
             std::filesystem::create_hard_link(other, rec);
         },
         "has more than one hard link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeQueue();
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
            std::filesystem::remove(entry.path());
        // Five intact items in the live file, the first taken but not acknowledged.
        ASSERT_EQ(inChild([&] { return earlierRun(file_, 1, 5, 0); }), 0);
        c.make(rec());
        const std::string badContent = std::filesystem::is_symlink(rec()) ? "" : readAll(rec());

        testing::internal::CaptureStderr();
        restart();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(drain(q_, safRegisterClient(q_)), texts(1, 5)) << log;
        EXPECT_FALSE(std::filesystem::exists(rec()));
        const std::vector<std::string> aside = filesStartingWith(dir_.path(), "queueREC.bad.");
        ASSERT_EQ(aside.size(), 1u) << log;
        EXPECT_NE(log.find("Warning: Recovery copy " + rec() + " " + c.why + " - kept as " + aside[0] +
                           ", recovering from " + file_),
                  std::string::npos)
            << log;
        if (std::filesystem::is_symlink(aside[0]))
            EXPECT_EQ(std::filesystem::read_symlink(aside[0]), file_);
        else
            EXPECT_EQ(readAll(aside[0]), badContent) << "the bad copy is kept as it was";
    }
}

TEST_F(Recovery, ItemsComeBackInTheirOldOrderAfterTheRingWrapped)
{
    ASSERT_EQ(inChild([&] {
                  const int q = safStartQ(file_.c_str(), kFileSize, 1);
                  const int r = safRegisterClient(q);
                  const std::string pad(2000, 'w');
                  for (int i = 1; i <= 1200; ++i) {
                      if (addText(q, itemText(i) + ":" + pad) != SAF_ADD_WRITTEN)
                          return 1;
                      if (i <= 1100) {
                          safGetItemFromQ(q, r);
                          safRemoveItemFromQ(q, r);
                      }
                  }
                  return 0;
              }),
              0);
    restart();
    std::vector<std::string> got = drain(q_, safRegisterClient(q_));
    for (std::string &s : got)
        s = s.substr(0, s.find(':'));
    EXPECT_EQ(got, texts(1101, 1200));
}

// The operator lowered the queue size: the old file holds more owed items
// than the new ring. Every item that fits is handed out, oldest first and in
// order, to a reader registered after the recovery, and the Warning counts
// the oldest that had to go.
TEST_F(Recovery, RecoveryIntoASmallerRingHandsOutEveryItemThatFitsOldestFirst)
{
    const std::string pad(1000, 'w');
    const int items = 3 * int(kFileSize) / 1052;  // three small rings' worth
    ASSERT_EQ(inChild([&] {
                  const int q = safStartQ(file_.c_str(), 4 * kFileSize, 1);
                  if (q < 0 || safRegisterClient(q) != 0)
                      return 1;
                  for (int i = 1; i <= items; ++i)
                      if (addText(q, itemText(i) + ":" + pad) != SAF_ADD_WRITTEN)
                          return 2;
                  return safStopQ(q) == 0 ? 0 : 3;
              }),
              0);

    testing::internal::CaptureStderr();
    restart();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> got = drain(q_, safRegisterClient(q_));
    for (std::string &s : got)
        s = s.substr(0, s.find(':'));
    // Each item takes 1052 bytes of the ring.
    ASSERT_GE(got.size(), size_t(kFileSize / 1052 - 2)) << log;
    const int dropped = items - int(got.size());
    EXPECT_EQ(got, texts(dropped + 1, items));
    EXPECT_NE(log.find("Warning: Recovered items of " + file_ + " do not all fit into " + std::to_string(kFileSize) +
                       " bytes - the oldest " + std::to_string(dropped) + " of " + std::to_string(items) +
                       " were dropped"),
              std::string::npos)
        << log;

    // What was handed out was acknowledged: nothing comes back.
    restart();
    EXPECT_EQ(drain(q_, safRegisterClient(q_)), std::vector<std::string>{});
}

// A program whose readers changed between runs asks what each old reader
// had not acknowledged.
TEST_F(Recovery, OwedCountsOfTheEarlierRunsReaders)
{
    ASSERT_EQ(inChild([&] {
                  const int q = safStartQ(file_.c_str(), kFileSize, 1);
                  const int r0 = safRegisterClient(q);
                  const int r1 = safRegisterClient(q);
                  for (int i = 1; i <= 10; ++i)
                      addText(q, itemText(i));
                  for (int n = 0; n < 6; ++n) {
                      safGetItemFromQ(q, r0);
                      safRemoveItemFromQ(q, r0);
                  }
                  for (int n = 0; n < 3; ++n) {
                      safGetItemFromQ(q, r1);
                      safRemoveItemFromQ(q, r1);
                  }
                  safGetItemFromQ(q, r1);  // taken, not acknowledged: still owed
                  return 0;
              }),
              0);
    restart();
    EXPECT_EQ(safRecoveredOwed(q_, 0), 4);
    EXPECT_EQ(safRecoveredOwed(q_, 1), 7);
    EXPECT_EQ(safRecoveredOwed(q_, 2), 0);
    EXPECT_EQ(safRecoveredOwed(q_, -1), -1);
    EXPECT_EQ(safRecoveredOwed(q_ + 1, 0), -1);
}

// A start that died while re-adding items leaves the complete copy and a
// live file with only some items re-added. The next start must rebuild from
// the copy alone.
TEST_F(Recovery, CopyLeftByAnInterruptedRecoveryIsUsedFirst)
{
    ASSERT_EQ(inChild([&] { return earlierRun(file_, 1, 20, 5); }), 0);
    copyFile(file_, rec());
    const std::string partial = dir_.file("partial");
    ASSERT_EQ(inChild([&] { return earlierRun(partial, 6, 8, 0); }), 0);
    copyFile(partial, file_);

    restart();
    EXPECT_FALSE(std::filesystem::exists(rec()));
    EXPECT_EQ(drain(q_, safRegisterClient(q_)), texts(6, 20)) << "each item exactly once";
}

// A copy that was being written when the process died is incomplete; the
// live file was not yet touched and is the one to recover from.
TEST_F(Recovery, IncompleteCopyIsIgnored)
{
    ASSERT_EQ(inChild([&] { return earlierRun(file_, 1, 5, 2); }), 0);
    {
        std::ofstream part(file_ + "REC.part", std::ios::binary);
        part << "half a copy";
    }
    restart();
    EXPECT_FALSE(std::filesystem::exists(file_ + "REC.part"));
    EXPECT_EQ(drain(q_, safRegisterClient(q_)), texts(3, 5));
}

TEST_F(Recovery, NoRecoverDropsOldItemsAndCopies)
{
    ASSERT_EQ(inChild([&] { return earlierRun(file_, 1, 5, 0); }), 0);
    copyFile(file_, rec());
    q_ = safStartQ(file_.c_str(), kFileSize, 0);
    ASSERT_GE(q_, 0);
    EXPECT_FALSE(std::filesystem::exists(rec()));
    EXPECT_EQ(drain(q_, safRegisterClient(q_)), std::vector<std::string>{});
}

// The file lock keeps a second process off a queue in use, with or without
// recovery: it gets -1, and the first process's file is left as it was.
TEST_F(Recovery, SecondProcessIsRefusedAndCannotResetTheFile)
{
    q_ = safStartQ(file_.c_str(), kFileSize, 1);
    ASSERT_GE(q_, 0);
    const int r = safRegisterClient(q_);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(addText(q_, itemText(i)), 0);
    struct stat before;
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    // Another descriptor of the file, opened and closed in this process, must
    // not take the lock with it.
    const int other = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    close(other);

    for (int recover : {1, 0}) {
        const int rc = inChild([&] {
            testing::internal::CaptureStderr();
            const int q = safStartQ(file_.c_str(), kFileSize, recover);
            const std::string log = testing::internal::GetCapturedStderr();
            if (q != -1)
                return 1;
            return log.find("Cant use queue file " + file_ + " - in use by another process") !=
                           std::string::npos
                       ? 0
                       : 2;
        });
        EXPECT_EQ(rc, 0) << "recover " << recover;
    }
    struct stat after;
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(rec()));
    EXPECT_EQ(drain(q_, r), texts(1, 3));
}

TEST_F(Recovery, SameFileCannotBeStartedTwiceInOneProcess)
{
    q_ = safStartQ(file_.c_str(), kFileSize, 1);
    ASSERT_GE(q_, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(safStartQ(file_.c_str(), kFileSize, 0), -1);
    testing::internal::GetCapturedStderr();
}

// Damaged bytes in the file that is recovered: every header is checked before
// use, intact items come back, nothing is read outside the file.
TEST_F(Recovery, DamagedItemsAreLeftOutAndTheRestRecovered)
{
    ASSERT_EQ(inChild([&] { return earlierRun(file_, 10, 39, 0); }), 0);
    // "item-NN" items take 48 bytes each: item k (from 0) starts at 48 * k.
    struct Damage {
        int item;
        size_t field;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Damage> damage = {
        {2, 40, {'?'}},                            // data no longer matches the checksum
        {5, 20, le32Bytes(0xFFFFFF00u)},           // size beyond any file
        {8, 24, le32Bytes(4)},                     // start is not its own offset
        {11, 28, le32Bytes(kFileSize + 100)},      // end past the file
        {14, 3, {0x00}},                           // mark broken
        {17, 20, le32Bytes(6)},                    // size disagrees with end
    };
    for (const Damage &d : damage)
        writeBytes(file_, size_t(48 * d.item) + d.field, d.bytes);
    // A forged header at the very end of the file claiming data beyond it.
    std::vector<uint8_t> forged = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                                   '<',  'Q',  '^',  'I',  'T',  'M',  '>',  0};
    const uint32_t at = kFileSize - 40;
    for (uint32_t v : {1u, 64u, at, at + 64 + 39, 0u, 0u})
        for (uint8_t b : le32Bytes(v))
            forged.push_back(b);
    writeBytes(file_, at, forged);

    testing::internal::CaptureStderr();
    restart();
    const std::vector<std::string> got = drain(q_, safRegisterClient(q_));
    const std::string log = testing::internal::GetCapturedStderr();
    // The item whose data no longer matches is counted, not passed over in
    // silence; the broken headers are no items at all.
    EXPECT_NE(log.find("Warning: Recover - 1 damaged items of " + file_ + " left out (bad checksum)"),
              std::string::npos)
        << log;
    std::vector<std::string> expected;
    for (int i = 10; i <= 39; ++i) {
        const int k = i - 10;
        if (k != 2 && k != 5 && k != 8 && k != 11 && k != 14 && k != 17)
            expected.push_back(itemText(i));
    }
    EXPECT_EQ(got, expected);
}

// The checksum covers every fourth data byte, so these items carry their
// number in bytes 0 and 4: what survives damage can be told apart.
TEST_F(Recovery, RandomlyDamagedFilesNeverBreakRecovery)
{
    const int count = 500;
    ASSERT_EQ(inChild([&] {
                  const int q = safStartQ(file_.c_str(), kFileSize, 1);
                  safRegisterClient(q);
                  for (int n = 0; n < count; ++n) {
                      const char item[8] = {char(n >> 8), '-', '-', '-', char(n & 0xFF), '-', '-', '-'};
                      if (safAddItemToQ(q, item, 8) != SAF_ADD_WRITTEN)
                          return 1;
                  }
                  return 0;
              }),
              0);
    const std::string pristine = dir_.file("pristine");
    copyFile(file_, pristine);
    std::mt19937 rng(4242);
    std::uniform_int_distribution<size_t> where(0, count * 52 + 40);  // each item takes 52 bytes
    std::uniform_int_distribution<int> value(0, 255);
    for (int round = 0; round < 20; ++round) {
        copyFile(pristine, file_);
        for (int flips = 0; flips < 40; ++flips)
            writeBytes(file_, where(rng), {uint8_t(value(rng))});
        testing::internal::CaptureStderr();
        restart();
        const std::vector<std::string> got = drain(q_, safRegisterClient(q_));
        testing::internal::GetCapturedStderr();
        // Whatever survives is a subset of the items, each once, and in
        // order except where a flip hit an item's sequence field (not covered
        // by the checksum): the longest ordered run leaves out at most one
        // item per flip.
        std::vector<int> numbers;
        for (const std::string &s : got) {
            ASSERT_EQ(s.size(), 8u) << "round " << round;
            numbers.push_back(int(uint8_t(s[0])) << 8 | uint8_t(s[4]));
            ASSERT_LT(numbers.back(), count) << "round " << round;
        }
        std::vector<int> sorted = numbers;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "round " << round;
        std::vector<int> run;  // longest increasing subsequence
        for (int n : numbers) {
            auto at = std::lower_bound(run.begin(), run.end(), n);
            if (at == run.end())
                run.push_back(n);
            else
                *at = n;
        }
        EXPECT_GE(run.size() + 40, numbers.size()) << "round " << round;
        EXPECT_GT(got.size(), size_t(count) - 50) << "round " << round;
        safStopQ(q_);
        safRemoveQ(q_);
        q_ = -1;
    }
}

}  // namespace
