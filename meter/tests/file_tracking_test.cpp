// Tracked input files: start positions, saved positions, delete / roll /
// truncate detection, half-written lines and items, seek by text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CapturedLog.h"
#include "file_tracking.h"
#include "LumoZepMsg.h"
#include "mediator_constants.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Drives the file_tracking functions against real files below a temporary home and checks the line
// handed back, the result code, bytes_read and the saved position file. In these tests 0 means
// that a line or items were delivered, 1 that nothing is ready yet, and 2 that reading has ended.
// A follower settles where to start on its first read, normally at the end of the file, so a test
// that wants to see its own text creates the file, reads once, and appends afterwards. Closing or
// finalising saves the position unless a setting prevents it.
class FileTrackingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = temp_.path();
        input_ = home_ + "/in.log";
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next read. A missing file is created, which makes append("") the way to start from an
    // empty one.
    void append(const std::string &text)
    {
        std::ofstream(input_, std::ios::app | std::ios::binary) << text;
    }
    std::string read_file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // An empty return says nothing by itself: buf is copied only when the call gave 0, and callers
    // look at *result. The longest line used here, 249 characters and a newline, fits the 256
    // bytes with its terminator.
    std::string next_line(file_tracking *ft, int *result)
    {
        char buf[256];
        *result = file_tracking_get_line(ft, buf, sizeof(buf));
        return *result == 0 ? std::string(buf) : std::string();
    }
    ino_t inode_of(const std::string &path)
    {
        struct stat st;
        stat(path.c_str(), &st);
        return st.st_ino;
    }

    testsupport::EnvironmentHome temp_{"LUMO_HOME", "conduit_home", {"var"},
                                       [] { initialise_mediator_constants(); }};
    std::string home_;
    std::string input_;
};

TEST_F(FileTrackingTest, TrackFileNameReplacesSlashes)
{
    char buf[FILE_TRACKING_NAME_SIZE];
    get_track_file_name(buf, "/a/b\\c.log");
    EXPECT_EQ(home_ + "/var/track_a_b_c.log", buf);
}

TEST_F(FileTrackingTest, FollowStartsAtEndThenReadsAppendedLines)
{
    append(std::string(99, 'x') + "\n"); // 100 bytes already there
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    int r;
    next_line(&ft, &r);
    // The first read only takes up the place at the end, byte 100, and has no line to give; the
    // four bytes of "new\n" then bring it to 104.
    EXPECT_EQ(1, r);
    EXPECT_EQ(100, ft.bytes_read);
    append("new\n");
    EXPECT_EQ("new\n", next_line(&ft, &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ(104, ft.bytes_read);
    finalise_file_tracking(&ft);
}

TEST_F(FileTrackingTest, HalfWrittenLineWaitsForItsNewline)
{
    append("");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    int r;
    next_line(&ft, &r);
    append("first half");
    next_line(&ft, &r);
    EXPECT_EQ(1, r) << "a line without newline must not be handed on";
    EXPECT_EQ(0, ft.bytes_read);
    append(" second half\nnext\n");
    EXPECT_EQ("first half second half\n", next_line(&ft, &r));
    EXPECT_EQ("next\n", next_line(&ft, &r));
    next_line(&ft, &r);
    EXPECT_EQ(1, r);
    // The saved position covers only whole lines.
    append("partial");
    next_line(&ft, &r);
    file_tracking_close_file(&ft);
    EXPECT_EQ(std::to_string(inode_of(input_)) + " " + std::to_string(ft.bytes_read),
              read_file(ft.trackfilename));
    // The first line is 10 + 13 = 23 bytes and "next\n" adds 5, giving 28. The seven bytes of
    // "partial" stay uncounted, so a restart would read them again with the rest of their line.
    EXPECT_EQ(28, ft.bytes_read);
}

TEST_F(FileTrackingTest, SavedPositionResumesAndRolledFileStartsAtItsEnd)
{
    append("");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    int r;
    next_line(&ft, &r);
    append(std::string(249, 'a') + "\n");
    next_line(&ft, &r);
    ASSERT_EQ(250, ft.bytes_read);
    file_tracking_close_file(&ft);
    EXPECT_EQ(std::to_string(inode_of(input_)) + " 250", read_file(ft.trackfilename));
    EXPECT_FALSE(std::ifstream(std::string(ft.trackfilename) + ".tmp").good());

    append("while closed\n");
    // The inode still matches the saved one, so reading goes on from byte 250 and finds what was
    // written while the file was closed.
    EXPECT_EQ("while closed\n", next_line(&ft, &r));
    file_tracking_close_file(&ft);

    // Replaced meanwhile: the saved position belongs to another inode.
    std::string old = input_ + ".1";
    rename(input_.c_str(), old.c_str());
    // The renamed file still exists and keeps its inode, so the file created here must have
    // another one. Its 24 bytes are skipped, because the saved offset is not applied to it.
    append("old content in new file\n");
    {
        LogCapture log;
        next_line(&ft, &r);
        EXPECT_EQ(1, r);
        EXPECT_TRUE(log.Has("FILETRACKING - open file rolled (moved) - reverting"));
    }
    EXPECT_EQ(24, ft.bytes_read);
    finalise_file_tracking(&ft);
}

TEST_F(FileTrackingTest, NamedPositionIsSavedAndResumedOnlyWithinWhatWasRead)
{
    append("");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    int r;
    next_line(&ft, &r);
    append("first\nsecond\n");
    EXPECT_EQ("first\n", next_line(&ft, &r));
    EXPECT_EQ("second\n", next_line(&ft, &r));
    ASSERT_EQ(13, ft.bytes_read);
    // A place past what was read, or before the start, is refused and the
    // saved position stays as it was.
    EXPECT_EQ(0, set_position_tracking_at(&ft, 6));
    EXPECT_EQ(1, set_position_tracking_at(&ft, 14));
    EXPECT_EQ(1, set_position_tracking_at(&ft, -1));
    EXPECT_EQ(std::to_string(inode_of(input_)) + " 6", read_file(ft.trackfilename));
    // A restart (without the close, which would save the stream's place)
    // reads "second" again.
    file_tracking_set_postrack(&ft, 1);
    file_tracking_close_file(&ft);
    file_tracking again;
    initialise_file_tracking(&again, input_.c_str());
    EXPECT_EQ("second\n", next_line(&again, &r));
    finalise_file_tracking(&again);
    EXPECT_EQ(std::to_string(inode_of(input_)) + " 13", read_file(again.trackfilename));
}

struct ResetCase {
    const char *name;
    const char *message;
    const char *start; // what the new file begins with
    void (*change)(const std::string &path);
};

TEST_F(FileTrackingTest, DeletedRolledTruncatedFilesAreReadAgainFromStart)
{
    const ResetCase cases[] = {
        {"truncated", "FILETRACKING - check stats file truncated: 10 < 250", "bbbbbbbbbb",
         [](const std::string &p) { (void)truncate(p.c_str(), 10); }},
        {"rolled", "FILETRACKING - check stats file rolled", "0123456789",
         [](const std::string &p) { rename(p.c_str(), (p + ".1").c_str()); std::ofstream(p) << "0123456789"; }},
        {"deleted", "FILETRACKING - check stats file deleted", "0123456789",
         [](const std::string &p) { unlink(p.c_str()); }},
    };
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(input_.c_str());
        // A fresh empty file makes this case start at offset 0, whatever the previous one left
        // behind.
        append("");
        file_tracking ft;
        initialise_file_tracking(&ft, input_.c_str());
        int r;
        next_line(&ft, &r);
        append(std::string(249, 'b') + "\n");
        next_line(&ft, &r);
        ASSERT_EQ(250, ft.bytes_read);
        // Writes a position file first; otherwise its absence after the reset would prove nothing.
        set_position_tracking(&ft);
        c.change(input_);
        {
            LogCapture log;
            // The read that notices the change only resets the tracking and returns 1; new content
            // comes from a later read. The file was open here, so reading restarts at 0, whereas a
            // file replaced while closed starts at its end.
            next_line(&ft, &r);
            EXPECT_EQ(1, r);
            EXPECT_TRUE(log.Has(c.message)) << log.Text();
            EXPECT_TRUE(log.Has("FILETRACKING - check stats reseting file"));
        }
        EXPECT_EQ(nullptr, ft.handle);
        EXPECT_EQ(0, ft.startpos);
        EXPECT_FALSE(std::ifstream(ft.trackfilename).good()) << "position file removed";
        if (std::string(c.name) == "deleted") {
            next_line(&ft, &r);
            EXPECT_EQ(1, r);
            append("0123456789");
        }
        append("after\n");
        // c.start has no newline, so it comes back joined to the appended text only if reading
        // began at byte 0.
        EXPECT_EQ(std::string(c.start) + "after\n", next_line(&ft, &r));
        finalise_file_tracking(&ft);
    }
}

TEST_F(FileTrackingTest, ReadOnceStrategyEndsWithTerminate)
{
    append("one\ntwo\nlast without newline");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    // Strategy 1 reads from the beginning, hands on a last line that has no newline, and then
    // returns 2.
    file_tracking_set_strategy(&ft, 1);
    int r;
    EXPECT_EQ("one\n", next_line(&ft, &r));
    EXPECT_EQ("two\n", next_line(&ft, &r));
    EXPECT_EQ("last without newline", next_line(&ft, &r));
    next_line(&ft, &r);
    EXPECT_EQ(2, r);
    finalise_file_tracking(&ft);
    EXPECT_FALSE(std::ifstream(ft.trackfilename).good()) << "no position file with strategy 1";

    file_tracking missing;
    initialise_file_tracking(&missing, (home_ + "/none").c_str());
    next_line(&missing, &r);
    EXPECT_EQ(1, r);
    file_tracking_set_strategy(&missing, 1);
    next_line(&missing, &r);
    EXPECT_EQ(2, r);
}

TEST_F(FileTrackingTest, BinaryItemsWaitUntilWhole)
{
    append("");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    file_tracking_set_text_file(&ft, 0);
    EXPECT_EQ(0, file_tracking_get_text_file(&ft));
    char buf[16];
    size_t n = 99;
    EXPECT_EQ(1, file_tracking_get_binary(&ft, buf, 4, 4, &n));
    EXPECT_EQ(0u, n);
    append("AAAABBBBCC");
    EXPECT_EQ(0, file_tracking_get_binary(&ft, buf, 4, 4, &n));
    // Ten bytes hold two whole 4-byte items; bytes_read stops at 8 and the two spare bytes wait
    // until "CC" completes them.
    EXPECT_EQ(2u, n);
    EXPECT_EQ(8, ft.bytes_read);
    EXPECT_EQ(1, file_tracking_get_binary(&ft, buf, 4, 4, &n));
    append("CC");
    EXPECT_EQ(0, file_tracking_get_binary(&ft, buf, 4, 4, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ("CCCC", std::string(buf, 4));
    off_t where = -1;
    EXPECT_EQ(0, file_tracking_where_am_i(&ft, &where));
    EXPECT_EQ(12, where);
    finalise_file_tracking(&ft);
}

TEST_F(FileTrackingTest, SeekByTextAndAppended)
{
    append("alpha\nbeta\ngamma\n");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    file_tracking_set_startpos(&ft, 0);
    file_tracking_set_postrack(&ft, 1);
    EXPECT_EQ(0, file_tracking_strstr(&ft, "mm"));
    // "mm" lies inside gamma, yet the position is the start of that line: 6 + 5 = 11.
    EXPECT_EQ(11, ft.bytes_read);
    int r;
    EXPECT_EQ("gamma\n", next_line(&ft, &r));
    // A search without a match returns 0 as well, but leaves the position at the end of the file,
    // 17.
    EXPECT_EQ(0, file_tracking_strstr(&ft, "nowhere"));
    EXPECT_EQ(17, ft.bytes_read);
    EXPECT_EQ(0, file_tracking_appended_file(&ft, 0));
    append("delta\n");
    // Six bytes were added, and the call answers 1 only when the growth exceeds the number given:
    // 6 > 5, but not 6 > 6.
    EXPECT_EQ(1, file_tracking_appended_file(&ft, 5));
    EXPECT_EQ(0, file_tracking_appended_file(&ft, 6));
    finalise_file_tracking(&ft);
}

TEST_F(FileTrackingTest, CorruptPositionFileMeansNoSavedPosition)
{
    append("abc\n");
    file_tracking ft;
    initialise_file_tracking(&ft, input_.c_str());
    std::ofstream(ft.trackfilename) << "garbage";
    off_t ino, pos;
    EXPECT_EQ(1, get_position_tracking(&ft, &ino, &pos));
    int r;
    next_line(&ft, &r);
    EXPECT_EQ(4, ft.bytes_read);
    // Large positions and inodes survive the text form.
    std::ofstream(ft.trackfilename, std::ios::trunc) << "5000000000 6000000000";
    EXPECT_EQ(0, get_position_tracking(&ft, &ino, &pos));
    // Both numbers exceed 4294967295, so a 32-bit step in the parsing would change them.
    EXPECT_EQ(5000000000LL, static_cast<long long>(ino));
    EXPECT_EQ(6000000000LL, static_cast<long long>(pos));
    finalise_file_tracking(&ft);
}

} // namespace
