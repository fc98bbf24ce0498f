// The queue file's bytes: item header layout, gap rule, sequence, checksum,
// file size limits and how the file is created.
#include <sys/stat.h>

#include "saf_test_util.h"

using namespace saftest;

namespace {

// Adds items through the public queue calls, then reads the raw file back and compares bytes at
// fixed offsets, so a change of layout shows even when writer and reader still agree with each
// other. Other tests prepare the path first, as an oversized file, a symbolic link or a second
// hard link, and check whether the start succeeds and what it leaves on disk. The fixture owns the
// path and the queue handle; a start expected to succeed stores its result there so that teardown
// can end the queue.
const std::vector<uint8_t> kMarkBytes = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
                                         '<',  'Q',  '^',  'I',  'T',  'M',  '>',  0};

// Another file, holding "keep": the queue must never write it.
void writeKeep(const std::string &path)
{
    // A failed ASSERT ends only this helper, not the calling test; the caller's later comparison
    // with "keep" then fails as well.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
}

class QueueFileBytes : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A test whose starts were all refused leaves -1 here, and there is nothing to stop or
        // remove.
        if (q_ >= 0) {
            safStopQ(q_);
            safRemoveQ(q_);
        }
    }
    TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string file_ = dir_.file("queue");
    int q_ = -1;
};

TEST_F(QueueFileBytes, FirstItemsFollowTheHeaderLayoutAndGapRule)
{
    q_ = safStartQ(file_.c_str(), kFileSize, 1);
    ASSERT_GE(q_, 0);
    // Registered before the adds: reader 0 then owns bit 0 in the flags of both items, which gives
    // the 1 at offset 16.
    ASSERT_EQ(safRegisterClient(q_), 0);
    ASSERT_EQ(safAddItemToQ(q_, "ABCDEFGH", 8), SAF_ADD_WRITTEN);
    ASSERT_EQ(safAddItemToQ(q_, "xyz", 3), SAF_ADD_WRITTEN);

    const std::vector<uint8_t> b = readBytes(file_, 0, 120);
    ASSERT_EQ(b.size(), 120u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16), kMarkBytes);
    EXPECT_EQ(le32(b, 16), 1u) << "one registered reader owes the item";
    EXPECT_EQ(le32(b, 20), 8u);
    EXPECT_EQ(le32(b, 24), 0u) << "start";
    // The end is inclusive: 0 + 40 header bytes + 8 data bytes - 1 = 47.
    EXPECT_EQ(le32(b, 28), 47u) << "end";
    EXPECT_EQ(le32(b, 32), 0u) << "sequence";
    // Offsets 0 and 4 of the data are summed: 65 + 69 = 134.
    EXPECT_EQ(le32(b, 36), uint32_t('A' + 'E'));
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 48), "ABCDEFGH");
    // The gap runs from 48 to 51. Its last byte is not checked, because copyItem clears only the
    // bytes before it.
    EXPECT_EQ(b[48], 0);
    EXPECT_EQ(b[49], 0);
    EXPECT_EQ(b[50], 0);

    // E = 48, so the next item starts at 48 - 0 + 4 = 52.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 52, b.begin() + 68), kMarkBytes);
    EXPECT_EQ(le32(b, 52 + 20), 3u);
    EXPECT_EQ(le32(b, 52 + 24), 52u);
    EXPECT_EQ(le32(b, 52 + 28), 52u + 3 + 39);
    EXPECT_EQ(le32(b, 52 + 32), 1u);
    EXPECT_EQ(le32(b, 52 + 36), uint32_t('x'));
    // E = 95: the third item would start at 96.
    EXPECT_EQ(b[95], 0);
}

TEST_F(QueueFileBytes, ChecksumAddsEveryFourthByteAsSignedByte)
{
    struct Case {
        std::vector<uint8_t> data;
        uint32_t checksum;
    };
    const std::vector<Case> cases = {
        {{0x01}, 1u},
        {{0xFF}, 0xFFFFFFFFu},                                  // -1
        {{0x7F, 0, 0, 0, 0x80}, uint32_t(127 - 128)},           // offsets 0 and 4
        {{0x10, 0x20, 0x30, 0x40, 0x05, 0x60, 0x70}, 0x15u},    // bytes between are not counted
        {{0x80, 1, 2, 3, 0x80, 1, 2, 3, 0x80}, uint32_t(-384)},
    };
    q_ = safStartQ(file_.c_str(), kFileSize, 0);
    ASSERT_GE(q_, 0);
    size_t at = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(safAddItemToQ(q_, c.data.data(), int(c.data.size())), SAF_ADD_WRITTEN);
        const std::vector<uint8_t> h = readBytes(file_, at, 40);
        EXPECT_EQ(le32(h, 24), at);
        EXPECT_EQ(le32(h, 36), c.checksum) << "item at " << at;
        EXPECT_EQ(le32(h, 16), 0u) << "no reader registered";
        const size_t e = at + 40 + c.data.size();
        // The gap rule again, with at least one byte between items: the first item ends at e = 41,
        // so the next starts at 41 - 1 + 4 = 44; an e already on a multiple of 4 moves on a full 4
        // bytes.
        at = e - e % 4 + 4;
    }
}

TEST_F(QueueFileBytes, FileSizeLimitAndMode)
{
    EXPECT_EQ(safStartQ(file_.c_str(), kFileSize - 1, 1), -1);
    EXPECT_EQ(safStartQ(nullptr, kFileSize, 1), -1);
    q_ = safStartQ(file_.c_str(), kFileSize, 1);
    ASSERT_GE(q_, 0);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kFileSize));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_STREQ(LumoSAF_getversion(), "1.1");
}

TEST_F(QueueFileBytes, OldFileIsResizedAndTightenedToOwnerOnly)
{
    {
        const int fd = open(file_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The umask can take bits from the mode given to open; fchmod sets exactly 0644, so the
        // tightening has something to remove.
        ASSERT_EQ(fchmod(fd, 0644), 0);
        ASSERT_EQ(ftruncate(fd, 3 * kFileSize), 0);
        close(fd);
    }
    q_ = safStartQ(file_.c_str(), kFileSize, 0);
    ASSERT_GE(q_, 0);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kFileSize));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueFileBytes, SymbolicLinkIsNotFollowed)
{
    const std::string target = dir_.file("elsewhere");
    writeKeep(target);
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    for (int recover : {0, 1})
        EXPECT_EQ(safStartQ(file_.c_str(), kFileSize, recover), -1);
    // Asks for more than the four bytes written, so a target that had grown would fail the
    // comparison too.
    const std::vector<uint8_t> b = readBytes(target, 0, 100);
    EXPECT_EQ(std::string(b.begin(), b.end()), "keep");
}

// A second name for the queue file (made by mistake or on purpose) would let
// the queue rewrite another file's contents: such a file is refused, with or
// without recovery, and neither it nor a recovery copy is written.
TEST_F(QueueFileBytes, HardLinkedFileIsRefused)
{
    const std::string other = dir_.file("elsewhere");
    writeKeep(other);
    ASSERT_EQ(link(other.c_str(), file_.c_str()), 0);
    for (int recover : {0, 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(safStartQ(file_.c_str(), kFileSize, recover), -1) << "recover " << recover;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Failed to create map-disk file " + file_ + " - it has more than one hard link"),
                  std::string::npos)
            << log;
    }
    const std::vector<uint8_t> b = readBytes(other, 0, 100);
    EXPECT_EQ(std::string(b.begin(), b.end()), "keep");
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // Size and link count are unchanged, so the refusal came before any resize.
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_FALSE(std::filesystem::exists(file_ + "REC"));

    // Once the file has one name again it is an ordinary queue file.
    ASSERT_EQ(unlink(other.c_str()), 0);
    q_ = safStartQ(file_.c_str(), kFileSize, 0);
    EXPECT_GE(q_, 0);
}

}  // namespace
