// Support routines: the random generator, IFO frames through a pipe, time
// conversion, run-as user and group (as root, in forked children), the
// oidgroups work copy and the text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "LumoSupport.h"
#include "TempTree.h"

namespace fs = std::filesystem;

namespace {

// ---- helpers ----

// Runs body in a forked child (process-wide state stays apart); the child's
// exit status is 0 when body returned true. Bounded wait.
bool InChild(const std::function<bool()> &body, int timeout_seconds = 60)
{
    // The callback given to RunInChild returns nothing, so a false result has to leave as exit
    // status 1 here. _exit skips the stdio flush, hence the fflush before it, which keeps whatever
    // the body printed.
    const auto run = [&] {
        const bool passed = body();
        fflush(nullptr);
        if (!passed)
            _exit(1);
    };
    return testsupport::ExitedWith(testsupport::RunInChild(run, std::chrono::seconds(timeout_seconds)), 0);
}

// A fresh directory under the system's temp dir, removed at the end.
struct TempDir : testsupport::TempDir {
    // The base is built before the path member, so its path can be copied in the initialiser. The
    // call is qualified because the member path hides the base function of the same name.
    TempDir() : testsupport::TempDir("lumo-support"), path(testsupport::TempDir::path()) {}
    fs::path path;
};

// Widened to 64 bits before the multiplication: a 32-bit seed times 16807 can need 47 bits, and a
// wrapped product would give a wrong remainder.
uint32_t MinstdReference(uint32_t seed) { return uint32_t(uint64_t(seed) * 16807u % 0x7FFFFFFFu); }

// Square and multiply, taking the exponent's bits from the lowest up. For 3^5 mod 7 the result
// goes 1, 3, 3, 5 while base goes 3, 2, 4. The modulus must not exceed 2^32, or a product of two
// remainders could overflow 64 bits.
uint64_t ModPow(uint64_t base, uint64_t exponent, uint64_t modulus)
{
    uint64_t result = 1;
    base %= modulus;
    while (exponent > 0) {
        if (exponent & 1)
            result = result * base % modulus;
        base = base * base % modulus;
        exponent >>= 1;
    }
    return result;
}

// ---- random numbers ----

TEST(Random, StepMatchesTheMinimalStandardGenerator)
{
    ranSetSeed(0);
    EXPECT_EQ(ranNext(), 16807u) << "seed 0 becomes 1; the first value from 1 is 16807";
    ranSetSeed(1);
    uint32_t value = 0;
    for (int i = 0; i < 10000; ++i)
        value = ranNext();
    EXPECT_EQ(value, 1043618065u) << "the published 10000th value from seed 1";

    // A fixed seed gives the same 2000 extra values on each run, so a failure can be repeated.
    std::mt19937 random(11);
    // Edge values: the smallest states, both sides of the 15-bit and 16-bit boundaries where split
    // arithmetic has to carry, and 0x7FFFFFFE, the largest valid state.
    std::vector<uint32_t> seeds = {1, 2, 16807, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFE, 0x7FFF0000};
    // The remainder is 0 to 0x7FFFFFFD, so adding 1 covers exactly the valid states and leaves out
    // both 0 and the modulus.
    for (int i = 0; i < 2000; ++i)
        seeds.push_back(1 + random() % 0x7FFFFFFE);
    for (uint32_t seed : seeds)
        ASSERT_EQ(ranStep(seed), MinstdReference(seed)) << seed;
}

TEST(Random, SeedKeepsLow31BitsAndNeverSticksAtZero)
{
    // Without the top bit this seed is 5, so the first value must be 5 x 16807 = 84035.
    ranSetSeed(0x80000005u);
    EXPECT_EQ(ranNext(), MinstdReference(5));
    // 2^31-1 is the modulus: taken as is it would give 0 for ever.
    ranSetSeed(0x7FFFFFFFu);
    EXPECT_EQ(ranNext(), 16807u);
    // Masked to 31 bits this is 0x7FFFFFFF again, so it must end up like the case above, with the
    // first value of seed 1.
    ranSetSeed(0xFFFFFFFFu);
    EXPECT_EQ(ranNext(), 16807u);
}

TEST(Random, ValuesStayStrictlyInsideZeroAndOne)
{
    const uint64_t m = 0x7FFFFFFF;
    // The modulus is prime, so 16807^(m-2) is the inverse of 16807 (Fermat). Multiplying a wanted
    // value by it steps the generator backwards and gives the seed that comes just before.
    const uint64_t inverse = ModPow(16807, m - 2, m);
    // Seeds whose next value is the largest (2^31-2) and the smallest (1).
    const uint32_t before_largest = uint32_t((m - 1) * inverse % m);
    // Checks the backward step first; if the seed were wrong, the rounding check below would pass
    // without ever meeting the largest value.
    ASSERT_EQ(ranStep(before_largest), 0x7FFFFFFEu);
    ranSetSeed(before_largest);
    float values[2] = {};
    rannums(values, 1);
    EXPECT_LT(values[0], 1.0f) << "2^31-2 x 2^-31 rounds to 1.0 in single precision";
    EXPECT_GT(values[0], 0.999f);

    // The wanted next value is 1, and 1 x inverse is the inverse itself.
    const uint32_t before_smallest = uint32_t(inverse);
    ASSERT_EQ(ranStep(before_smallest), 1u);
    ranSetSeed(before_smallest);
    rannums(values, 1);
    EXPECT_GT(values[0], 0.0f);

    ranSetSeed(12345);
    std::vector<float> many(100000);
    rannums(many.data(), int(many.size()));
    for (float v : many)
        ASSERT_TRUE(v > 0.0f && v < 1.0f) << v;
    rannums(nullptr, 3); // nothing to fill, nothing happens
}

TEST(Random, InitSeedsFromTheClock)
{
    // The clock is read on both sides of ranInit because the second may change in between; a seed
    // from any second in that closed range is accepted.
    const uint32_t before = uint32_t(time(nullptr));
    ranInit();
    const uint32_t value = ranNext();
    const uint32_t after = uint32_t(time(nullptr));
    bool matched = false;
    for (uint32_t t = before; t <= after; ++t)
        matched = matched || value == ranStep(t & 0x7FFFFFFF);
    EXPECT_TRUE(matched);
}

TEST(Random, ConcurrentCallersNeverShareAStep)
{
    // The lock is created and the seed set before any thread starts, so the 20000 draws form one
    // unbroken run from 777.
    ASSERT_EQ(ranCreateLock(), 0);
    ranSetSeed(777);
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own vector, and the outer vector keeps its size, so the
    // collecting itself needs no lock.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i)
                drawn[t].push_back(ranNext());
        });
    for (auto &thread : threads)
        thread.join();
    std::set<uint32_t> seen;
    for (const auto &values : drawn)
        seen.insert(values.begin(), values.end());
    // Sets are compared because the order of draws depends on scheduling. The generator visits all
    // 2^31-2 states before repeating, so 20000 steps give 20000 different values; two threads
    // sharing a step would leave seen with fewer.
    std::set<uint32_t> expected;
    uint32_t seed = 777;
    for (int i = 0; i < kThreads * kEach; ++i)
        expected.insert(seed = ranStep(seed));
    EXPECT_EQ(seen, expected);
}

// ---- IFO frames ----

// Feeds bytes into a pipe from a thread and reads one frame from the other end.
unsigned char *ReadFrameFrom(const std::vector<unsigned char> &bytes, uint32_t limit)
{
    // Returns what readIfoBlob gave, which the caller must free, or null when the frame is refused
    // or no pipe could be made.
    int fds[2];
    if (pipe(fds) != 0)
        return nullptr;
    // A pipe holds a limited amount, so writing a large frame from the reading thread would block
    // for ever. Capturing bytes by reference is fine because the thread is joined before the
    // function returns.
    std::thread writer([&bytes, fd = fds[1]] {
        size_t done = 0;
        // write may take only part of the data, so the loop goes on from the bytes already
        // accepted.
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        // Closing the write end is what gives the reader its end of file; without it a short frame
        // would leave the reader waiting and the drain loop would never finish.
        close(fd);
    });
    FILE *in = fdopen(fds[0], "rb");
    unsigned char *frame = readIfoBlob(in, limit);
    // Drain what the reader left so the writer never blocks.
    char sink[4096];
    while (fread(sink, 1, sizeof sink, in) > 0) {
    }
    // The drain loop ended at end of file, so the writer is done with the pipe. fclose also closes
    // fds[0], which the stream took over.
    fclose(in);
    writer.join();
    return frame;
}

std::vector<unsigned char> Header(const char magic[4], uint32_t length, const std::string &name)
{
    // Builds a raw header without newIfoBlob, so tests can make headers that it would not produce.
    // Bytes 0-3 hold the magic, 8-11 the length and 12-61 the name; everything else stays zero.
    // Nothing is checked here.
    std::vector<unsigned char> h(IFO_HEADER_SIZE, 0);
    memcpy(h.data(), magic, 4);
    // Lowest byte first on any machine: 300 is 0x12C and becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        h[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    memcpy(h.data() + 12, name.data(), std::min<size_t>(name.size(), 50));
    return h;
}

TEST(IfoFrame, WrittenFrameHasTheExactHeaderAndReadsBack)
{
    unsigned char *frame = newIfoBlob("regexps", 300);
    ASSERT_NE(frame, nullptr);
    // The payload counts 0 to 255 and starts again, so lost or moved bytes show up in the
    // comparison.
    for (int i = 0; i < 300; ++i)
        ifoBlobPayload(frame)[i] = static_cast<unsigned char>(i);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *out = fdopen(fds[1], "wb");
    ASSERT_EQ(writeIfoBlob(frame, out), 0);
    // fclose flushes the buffered frame and closes the write end, so the read loop below can reach
    // end of file. A frame this small fits into the pipe, which is why no writer thread is needed.
    fclose(out);
    // One byte more than expected, so that a frame written too long makes got too large instead of
    // going unnoticed.
    std::vector<unsigned char> wire(IFO_HEADER_SIZE + 300 + 1);
    size_t got = 0;
    for (ssize_t n; (n = read(fds[0], wire.data() + got, wire.size() - got)) > 0;)
        got += size_t(n);
    close(fds[0]);
    ASSERT_EQ(got, size_t(IFO_HEADER_SIZE + 300));
    wire.resize(got);

    // The length bytes 0x2C, 0x01 are 300 in little-endian order. Elements not listed are zero,
    // which also demands zero padding after the name.
    const unsigned char expected[IFO_HEADER_SIZE] = {
        'I', 'F', 'O', 0,  0, 0, 0, 0,  0x2C, 0x01, 0, 0,  'r', 'e', 'g', 'e', 'x', 'p', 's'};
    EXPECT_EQ(std::vector<unsigned char>(wire.begin(), wire.begin() + IFO_HEADER_SIZE),
              std::vector<unsigned char>(expected, expected + IFO_HEADER_SIZE));

    unsigned char *back = ReadFrameFrom(wire, 100000);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ifoBlobLength(back), 300u);
    EXPECT_STREQ(ifoBlobName(back), "regexps");
    EXPECT_EQ(memcmp(back, frame, IFO_HEADER_SIZE + 300), 0);
    free(back);
    free(frame);
}

TEST(IfoFrame, NewFrameCutsTheNameAndRefusesAnEmptyPayload)
{
    EXPECT_EQ(newIfoBlob("x", 0), nullptr);
    // The name field has 50 bytes, so 49 characters of the 80 remain and the NUL falls on byte 12
    // + 49 = 61. Bytes 62 and 63 are padding before the payload at 64.
    const std::string long_name(80, 'n');
    unsigned char *frame = newIfoBlob(long_name.c_str(), 1);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(std::string(ifoBlobName(frame)), std::string(49, 'n'));
    EXPECT_EQ(frame[61], 0);
    EXPECT_EQ(frame[62], 0);
    EXPECT_EQ(frame[63], 0);
    EXPECT_EQ(frame[64], 0) << "payload zeroed";
    free(frame);
}

TEST(IfoFrame, LargestAcceptedPayloadPassesThroughAPipe)
{
    // The length equals the limit, which must still be accepted. It is also more than a Linux pipe
    // holds by default (65536 bytes), so the reader has to put the frame together from several
    // reads.
    std::vector<unsigned char> bytes = Header("IFO", 100000, "big");
    for (int i = 0; i < 100000; ++i)
        bytes.push_back(static_cast<unsigned char>(i * 7));
    unsigned char *frame = ReadFrameFrom(bytes, 100000);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(memcmp(ifoBlobPayload(frame), bytes.data() + IFO_HEADER_SIZE, 100000), 0);
    free(frame);
}

TEST(IfoFrame, BadFramesAreRefused)
{
    // Appends a payload whose size is independent of the length in the header, so the two can be
    // made to disagree.
    auto with_payload = [](std::vector<unsigned char> header, size_t payload) {
        header.resize(header.size() + payload, 'p');
        return header;
    };
    // The header is cut off at 40 bytes, in the middle of the name field.
    std::vector<unsigned char> short_header = Header("IFO", 4, "n");
    short_header.resize(40);
    // Fills all 50 name bytes, 12 to 61, leaving no room for a terminator; reading such a name as
    // a C string would run past its field.
    std::vector<unsigned char> no_nul_name = Header("IFO", 4, "");
    std::fill(no_nul_name.begin() + 12, no_nul_name.begin() + 62, 'a');
    struct Case {
        const char *why;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"length 0", with_payload(Header("IFO", 0, "n"), 4)},
        {"length above the limit", with_payload(Header("IFO", 1001, "n"), 1001)},
        {"other magic", with_payload(Header("IFX", 4, "n"), 4)},
        {"magic text longer than IFO", with_payload(Header("IFOX", 4, "n"), 4)},
        {"short header", short_header},
        {"short payload", with_payload(Header("IFO", 10, "n"), 9)},
        {"name without NUL", with_payload(no_nul_name, 4)},
        {"nothing", {}},
    };
    // The limit is 1000, so the length 1001 is one too many although its payload is complete. In
    // each case only the stated reason can cause the refusal.
    for (const auto &c : cases) {
        unsigned char *frame = ReadFrameFrom(c.bytes, 1000);
        EXPECT_EQ(frame, nullptr) << c.why;
        free(frame);
    }
}

// ---- time ----

struct tm Tm(int year, int mon, int mday, int hour, int min, int sec, int isdst)
{
    // The empty initialiser zeroes the remaining fields too. Months count from 0, and the year is
    // stored as given, since the tests pass both years since 1900 and full years.
    struct tm t {};
    t.tm_year = year;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = isdst;
    return t;
}

time_t Utc(struct tm t)
{
    // Works on its own copy, because timegm normalises the structure it is given.
    t.tm_isdst = 0;
    return timegm(&t);
}

TEST(TmToEpochSeconds, ValidDatesMatchTheUtcConversion)
{
    // Years come in both forms: 100 and 2000 are the same leap year, and 500 means 2400, also a
    // leap year. Second 60 is allowed and rolls over, so 2016-12-31 23:59:60 equals 2017-01-01
    // 00:00:00.
    const struct tm valid[] = {
        Tm(70, 0, 1, 0, 0, 0, 0),       Tm(100, 1, 29, 23, 59, 59, 0), Tm(2000, 1, 29, 23, 59, 59, 0),
        Tm(124, 11, 31, 12, 30, 15, 0), Tm(2024, 11, 31, 12, 30, 15, 0), Tm(500, 1, 29, 0, 0, 0, 0),
        Tm(999, 5, 30, 1, 2, 3, 0),     Tm(116, 11, 31, 23, 59, 60, 0),
    };
    for (struct tm t : valid) {
        struct tm expected = t;
        // timegm wants years since 1900, so a full year is converted first: 2024 becomes 124,
        // while 124 stays as it is.
        if (expected.tm_year >= 1970)
            expected.tm_year -= 1900;
        EXPECT_EQ(tmToEpochSeconds(&t), Utc(expected)) << t.tm_year << "-" << t.tm_mon << "-" << t.tm_mday;
    }
    // A literal result, so this check does not depend on timegm being the reference.
    struct tm leap = Tm(100, 1, 29, 23, 59, 59, 0);
    EXPECT_EQ(tmToEpochSeconds(&leap), 951868799);
}

TEST(TmToEpochSeconds, EveryFieldIsChecked)
{
    // 101 is 2001 and 200 is 2100, neither a leap year. 69 and 1969 lie before the epoch, and 1000
    // falls between the two accepted year forms. The last entry is valid by its fields, but 00:30
    // less one hour of daylight saving is -1800, before the epoch.
    const struct tm invalid[] = {
        Tm(101, 1, 29, 0, 0, 0, 0),  Tm(200, 1, 29, 0, 0, 0, 0), Tm(69, 0, 1, 0, 0, 0, 0),
        Tm(1969, 0, 1, 0, 0, 0, 0),  Tm(1000, 0, 1, 0, 0, 0, 0), Tm(-5, 0, 1, 0, 0, 0, 0),
        Tm(10000, 0, 1, 0, 0, 0, 0), Tm(100, 12, 1, 0, 0, 0, 0), Tm(100, -1, 1, 0, 0, 0, 0),
        Tm(100, 0, 0, 0, 0, 0, 0),   Tm(100, 3, 31, 0, 0, 0, 0), Tm(100, 0, 1, 24, 0, 0, 0),
        Tm(100, 0, 1, -1, 0, 0, 0),  Tm(100, 0, 1, 0, 60, 0, 0), Tm(100, 0, 1, 0, -1, 0, 0),
        Tm(100, 0, 1, 0, 0, 61, 0),  Tm(100, 0, 1, 0, 0, -1, 0), Tm(70, 0, 1, 0, 30, 0, 1),
    };
    for (struct tm t : invalid)
        EXPECT_EQ(tmToEpochSeconds(&t), -1) << t.tm_year << "-" << t.tm_mon << "-" << t.tm_mday << " " << t.tm_hour
                                            << ":" << t.tm_min << ":" << t.tm_sec << " dst " << t.tm_isdst;
    EXPECT_EQ(tmToEpochSeconds(nullptr), -1);
}

TEST(TmToEpochSeconds, DaylightFlag)
{
    // With the flag set, 12:00 is taken as summer time, one hour ahead, so the expected result is
    // 11:00 UTC.
    struct tm summer = Tm(124, 6, 1, 12, 0, 0, 1);
    const time_t utc = Utc(summer);
    EXPECT_EQ(tmToEpochSeconds(&summer), utc - 3600);

    // "Unknown" must not shift a UTC time, even where the local zone has
    // daylight saving.
    EXPECT_TRUE(InChild([&] {
        // The zone is changed only in the child, so later tests keep theirs. July has daylight
        // saving under this rule, so a conversion through local time would be hours off.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        struct tm unknown = Tm(124, 6, 1, 12, 0, 0, -1);
        return tmToEpochSeconds(&unknown) == utc && unknown.tm_isdst == 0;
    }));
}

// ---- run-as user and group ----

bool RunningAsRoot()
{
    return geteuid() == 0;
}

struct passwd *Nobody()
{
    // getpwnam returns static storage that a later lookup may overwrite, so the tests copy the ids
    // out at once. It is null when the user does not exist.
    return getpwnam("nobody");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself. The do-while makes it a single statement.
#define REQUIRE_ROOT_AND_NOBODY()                                                                                  \
    do {                                                                                                           \
        if (!RunningAsRoot())                                                                                      \
            GTEST_SKIP() << "SKIPPED LOUDLY: switching user and group needs root; run this suite as root to test " \
                            "it";                                                                                  \
        if (Nobody() == nullptr)                                                                                   \
            GTEST_SKIP() << "SKIPPED LOUDLY: no user 'nobody' on this machine";                                    \
    } while (0)

TEST(Permissions, OwnershipNeedsInitialisedIds)
{
    TempDir dir;
    const std::string file = (dir.path / "log").string();
    std::ofstream(file) << "x";
    // The recorded ids are process-wide, so each check gets its own child and starts from the
    // uninitialised value -1.
    EXPECT_TRUE(InChild([&] { return file_permissions_initialised_ok == -1 && ChangeFileOwnership(file.c_str()) == -1; }));
    // With neither name given the expected result is 2, distinct from success and failure.
    // Changing ownership then succeeds for a real path, but a null path is still refused.
    EXPECT_TRUE(InChild([&] {
        return InitFileUserGroupIDs(nullptr, nullptr) == 2 && ChangeFileOwnership(file.c_str()) == 0 &&
               ChangeFileOwnership(nullptr) == -1;
    }));
    // An unknown user must leave the flag at -1, so that a later ownership change is refused too.
    EXPECT_TRUE(InChild([&] {
        return InitFileUserGroupIDs("no-such-user-lumo", nullptr) == -1 && file_permissions_initialised_ok == -1 &&
               ChangeFileOwnership(file.c_str()) == -1;
    }));
    EXPECT_TRUE(InChild([&] { return InitFileUserGroupIDs(nullptr, "no-such-group-lumo") == -1; }));
}

TEST(Permissions, InitRecordsUserAndGroupIds)
{
    if (Nobody() == nullptr)
        GTEST_SKIP() << "SKIPPED LOUDLY: no user 'nobody' on this machine";
    const uid_t uid = Nobody()->pw_uid;
    const gid_t gid = Nobody()->pw_gid;
    // Without a group name, the user's own primary group is recorded.
    EXPECT_TRUE(InChild([&] {
        return InitFileUserGroupIDs("nobody", nullptr) == 0 && permissions_user_id == uid &&
               permissions_group_id == gid;
    }));
    // A named group takes the place of the primary one; root has group id 0.
    EXPECT_TRUE(InChild([&] {
        return InitFileUserGroupIDs("nobody", "root") == 0 && permissions_user_id == uid &&
               permissions_group_id == 0;
    }));
}

TEST(Permissions, OwnershipChangesThroughTheDescriptorNeverALink)
{
    REQUIRE_ROOT_AND_NOBODY();
    TempDir dir;
    const std::string file = (dir.path / "monitor.log").string();
    const std::string other = (dir.path / "victim").string();
    const std::string link = (dir.path / "link.log").string();
    std::ofstream(file) << "log";
    std::ofstream(other) << "not ours";
    // The link points at a file still owned by root, so following it would show as a changed owner
    // on the target.
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    const uid_t uid = Nobody()->pw_uid;

    EXPECT_TRUE(InChild([&] {
        if (InitFileUserGroupIDs("nobody", nullptr) != 0)
            return false;
        const bool changed = ChangeFileOwnership(file.c_str()) == 0;
        const bool link_refused = ChangeFileOwnership(link.c_str()) == -1;
        const bool missing_ok = ChangeFileOwnership((dir.path / "absent").c_str()) == 0;
        // The same target that was refused through the link is accepted through a descriptor
        // opened on the file itself.
        const int fd = open(other.c_str(), O_RDONLY);
        const bool by_fd = ChangeFileOwnershipFd(fd) == 0;
        close(fd);
        return changed && link_refused && missing_ok && by_fd;
    }));
    struct stat st {};
    // The child's recorded ids are gone by now, but its changes on disk remain, so the parent can
    // check them.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // lstat looks at the link itself; stat would follow it and report the target's owner.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the link itself is left alone";
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "changed only through its own descriptor";
}

TEST(Permissions, SwitchDropsRootForGood)
{
    REQUIRE_ROOT_AND_NOBODY();
    const uid_t uid = Nobody()->pw_uid;
    const gid_t gid = Nobody()->pw_gid;
    EXPECT_TRUE(InChild([&] {
        if (SetEffectiveUserGroupIDs("nobody", nullptr) != 0)
            return false;
        // All three ids matter: a saved id still at 0 would let the process take root back with
        // seteuid(0).
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        getresuid(&ru, &eu, &su);
        getresgid(&rg, &eg, &sg);
        gid_t groups[64];
        // Supplementary groups outlive a plain setgid, so group 0 must be gone from this list too.
        // getgroups gives -1 on failure, and n is tested first so that the search never gets a
        // negative range.
        const int n = getgroups(64, groups);
        const bool no_root_group = n >= 0 && std::find(groups, groups + n, gid_t(0)) == groups + n;
        return ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid && no_root_group &&
               setuid(0) != 0 && seteuid(0) != 0 && setgid(0) != 0;
    }));
    // An explicit group replaces the user's default group.
    EXPECT_TRUE(InChild([&] {
        const struct group *daemon_group = getgrnam("daemon");
        if (daemon_group == nullptr)
            return true;
        // The id is copied before the switch, because further group lookups may reuse the storage
        // behind daemon_group.
        const gid_t wanted = daemon_group->gr_gid;
        if (SetEffectiveUserGroupIDs("nobody", "daemon") != 0)
            return false;
        return getegid() == wanted && getgid() == wanted && geteuid() == uid && setuid(0) != 0;
    }));
    // A failed lookup switches nothing.
    EXPECT_TRUE(InChild([&] {
        // In the second call the user is valid and only the group is unknown, so both names must
        // be resolved before any id changes; otherwise the child would no longer be root.
        return SetEffectiveUserGroupIDs("no-such-user-lumo", nullptr) == -1 && geteuid() == 0 &&
               SetEffectiveUserGroupIDs("nobody", "no-such-group-lumo") == -1 && geteuid() == 0;
    }));
}

// ---- oidgroups work copy ----

TEST(OidGroups, WorkCopyFollowsTheFile)
{
    TempDir home;
    fs::create_directories(home.path / "vdx/profiles/default");
    fs::create_directories(home.path / "var/vdx");
    const fs::path source = home.path / "vdx/profiles/default/oidgroups.xml";
    const fs::path work = home.path / "var/vdx/.oidgroups.wrk";
    auto slurp = [](const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Runs in a child because TARNHOME is changed. The stages build on each other: no file, first
    // copy, shorter replacement, then the source removed.
    EXPECT_TRUE(InChild([&] {
        setenv("TARNHOME", home.path.c_str(), 1);
        if (checkOidGroupsFile() != 0 || fs::exists(work))
            return false; // no file yet: nothing to copy
        std::string first(5000, 'a');
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is copied.
        std::ofstream(source, std::ios::binary) << first;
        if (checkOidGroupsFile() != 0 || slurp(work) != first)
            return false;
        std::string second = "<oidgroups/>\n";
        // 13 bytes replace 5000, so a copy that did not cut the old work file would keep 4987
        // stale bytes and fail the comparison.
        std::ofstream(source, std::ios::binary | std::ios::trunc) << second;
        if (checkOidGroupsFile() != 0 || slurp(work) != second)
            return false;
        struct stat st {};
        if (stat(work.c_str(), &st) != 0 || (st.st_mode & 0777) != 0640)
            return false;
        // Once the source is gone the call still succeeds, and the last work copy must stay as it
        // was.
        fs::remove(source);
        return checkOidGroupsFile() == 0 && slurp(work) == second;
    }));
}

// ---- text helpers ----

std::string Owned(char *text)
{
    // Takes over the malloc'ed text and frees it. The marker keeps a null result apart from an
    // empty string, which the collapseBlanks checks rely on.
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

TEST(SupportText, BlanksEscapesAndAscii)
{
    EXPECT_EQ(Owned(collapseBlanks("  a \t b   c  ")), "a b c");
    EXPECT_EQ(Owned(collapseBlanks("")), "");
    EXPECT_EQ(Owned(collapseBlanks(nullptr)), "<null>");
    // Each non-printable byte becomes a backslash and two lower-case hex digits, so TAB turns into
    // \09; the ordinary space is kept.
    EXPECT_EQ(Owned(escapeNonPrintable("a\tb\x7f\xff ok")), "a\\09b\\7f\\ff ok");
    EXPECT_EQ(checkAscii("plain text"), 0);
    EXPECT_EQ(checkAscii("caf\xc3\xa9"), -1);
    EXPECT_EQ(checkAscii(nullptr), -1);
}

TEST(SupportText, Fields)
{
    // A writable array, since nextField gets a pointer to the cursor and moves through the text.
    // Either character in the set separates, and a run of them counts once, so no empty fields
    // come back.
    char text[] = ",,one,,two three";
    char *cursor = text;
    EXPECT_STREQ(nextField(&cursor, ", "), "one");
    EXPECT_STREQ(nextField(&cursor, ", "), "two");
    EXPECT_STREQ(nextField(&cursor, ", "), "three");
    EXPECT_EQ(nextField(&cursor, ", "), nullptr);

    char out[8];
    // Fields count from 1, and here each comma separates: field 3 of "a,b,,d" is empty and gives
    // -1, yet field 4 is still "d", without the newline. The 8-byte buffer cuts "long-field" to 7
    // characters plus the NUL.
    const struct {
        const char *text;
        int n;
        int result;
        const char *field;
    } plain[] = {
        {"a,b,,d\n", 2, 0, "b"}, {"a,b,,d\n", 3, -1, ""}, {"a,b,,d\n", 4, 0, "d"},
        {"a,b,,d\n", 5, -1, ""}, {"a,b", 0, -1, ""},      {"long-field,x", 1, 0, "long-fi"},
    };
    for (const auto &c : plain) {
        EXPECT_EQ(copyField(c.text, ",", c.n, out, sizeof out), c.result) << c.text << " #" << c.n;
        // out is reused from case to case, so a failed call must empty it; otherwise the previous
        // field would still be there.
        EXPECT_STREQ(out, c.field) << c.text << " #" << c.n;
    }
    // Unlike copyField, a run of blanks is one separator and leading blanks are skipped. Quotes
    // hold "b c" together and are not part of the result.
    const struct {
        const char *text;
        int n;
        int result;
        const char *field;
    } quoted[] = {
        {"  a   \"b c\"  d\n", 1, 0, "a"}, {"  a   \"b c\"  d\n", 2, 0, "b c"},
        {"  a   \"b c\"  d\n", 3, 0, "d"}, {"  a   \"b c\"  d\n", 4, -1, ""},
    };
    for (const auto &c : quoted) {
        EXPECT_EQ(copyQuotedField(c.text, " ", c.n, out, sizeof out), c.result) << c.text << " #" << c.n;
        EXPECT_STREQ(out, c.field) << c.text << " #" << c.n;
    }
}

TEST(SupportText, WordsAndQuotes)
{
    // Both helpers edit the text in place, so they need arrays and not string literals.
    char word[] = " \t first second";
    firstWord(word);
    EXPECT_STREQ(word, "first");
    // Leading quotes of either kind go, and the text ends at the next quote, so the rest after it
    // is dropped as well.
    char quoted[] = "\"'value' rest";
    stripQuotes(quoted);
    EXPECT_STREQ(quoted, "value");
    char bare[] = "bare";
    stripQuotes(bare);
    EXPECT_STREQ(bare, "bare");
    emptyStep();
}

} // namespace
