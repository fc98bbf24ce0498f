// The 100704-byte file record: offsets in the bytes written, a write/read
// round trip, slots beyond the counts, and unsound records refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ipdr_record.h"
#include "TempTree.h"

namespace {

// Lets a unique_ptr own a record, so records are released through freeIpdrRecord even when an
// ASSERT leaves the test early.
struct RecordDeleter {
    void operator()(ipdr_record *r) const { freeIpdrRecord(r, std::free); }
};
using Record = std::unique_ptr<ipdr_record, RecordDeleter>;

// Builds the record the tests below write, read and damage. It mixes a set value with a null one,
// a negative header number and two different aggregations, so that a swapped or dropped field
// shows up in the comparisons.
Record sample()
{
    const char *se[] = {"host", "user"};
    const char *sc[] = {"class"};
    const char *ue[] = {"bytes", "time"};
    Record r(getBlankIpdrRecordWithContents("bin", "loc", "src", "top", "ana", 7, 1700000000, 300, -2, 0, 2, se,
                                            1, sc, 2, ue));
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "h1");
    // A null value has to stay distinct from a text through the file; it is stored with length -1
    // and comes back as nullptr.
    ipdr_record_setIdentifierValue(r.get(), 1, IPDR_KIND_SE, nullptr);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SC, "gold");
    r->UEs[0].value = 1234.5;
    r->UEs[1].value = FLT_MAX;
    // The members are type, exporttype and state_a, in that order. The second line below puts 3
    // and 4 in the last two, and they are checked at offsets 99700 and 99704.
    r->AGG_UEs[0] = {IPDR_AGG_SUM, 2, 0};
    r->AGG_UEs[1] = {IPDR_AGG_AVERAGE, 3, 4};
    return r;
}

// Gives each test its own directory and a path for the record file. The member type is written
// with its namespace because this fixture has the same short name.
class TempDir : public ::testing::Test {
protected:
    std::vector<unsigned char> bytes()
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    // Members are initialised in the order of declaration, so temp_ has to come before dir, and
    // dir before path.
    testsupport::TempDir temp_{"conduit_file"};
    std::string dir = temp_.path();
    std::string path = dir + "/records.ipdr";
};

// Puts a number together from little-endian bytes whatever the byte order of the host. The top
// byte is made unsigned first, since shifting a byte of 128 or more by 24 would overflow an int.
// The bytes FE FF FF FF give -2.
int32_t i32_at(const std::vector<unsigned char> &b, size_t off)
{
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}

// Copies the bytes instead of casting the pointer, which would break the aliasing rules. Unlike
// i32_at it takes the host's byte order.
double f64_at(const std::vector<unsigned char> &b, size_t off)
{
    double d;
    std::memcpy(&d, &b[off], 8);
    return d;
}

TEST_F(TempDir, BytesSitAtTheirOffsets)
{
    Record r = sample();
    ASSERT_EQ(0, ipdr_record_toFile(r.get(), path.c_str()));
    auto b = bytes();
    // The size follows from the layout: 344 + 64 * 516 = 33368 reaches the SC count, 33372 + 64 *
    // 516 = 66396 the UE count, 66400 + 64 * 520 = 99680 the aggregation slots, and 64 * 16 bytes
    // more make 100704.
    ASSERT_EQ(100704u, b.size());
    struct Text {
        size_t offset;
        const char *text;
    } texts[] = {{0, "bin"}, {64, "loc"}, {128, "src"}, {192, "top"}, {256, "ana"},
                 {344, "host"}, {344 + 516, "user"}, {33372, "class"}, {66400, "bytes"}, {66400 + 520, "time"}};
    for (auto &t : texts)
        EXPECT_STREQ(t.text, reinterpret_cast<const char *>(&b[t.offset])) << t.offset;
    struct Int {
        size_t offset;
        int32_t value;
    } ints[] = {{320, 7}, {324, 1700000000}, {328, 300}, {332, -2}, {340, 2}, {33368, 1}, {66396, 2},
                {99680, IPDR_AGG_SUM}, {99684, 2}, {99696, IPDR_AGG_AVERAGE}, {99700, 3}};
    for (auto &i : ints)
        EXPECT_EQ(i.value, i32_at(b, i.offset)) << i.offset;
    EXPECT_EQ(0, b[336]); // aIsEmpty
    EXPECT_EQ(1234.5, f64_at(b, 66400 + 512));
    EXPECT_EQ(static_cast<double>(FLT_MAX), f64_at(b, 66400 + 520 + 512));
    EXPECT_EQ(4.0, f64_at(b, 99696 + 8));
    // The SE value travels after the name's terminator; its field gives the length.
    EXPECT_STREQ("h1", reinterpret_cast<const char *>(&b[344 + 5]));
    // An identifier slot is 512 bytes of text followed by a four-byte length. The length covers
    // the value alone, so "h1" gives 2.
    EXPECT_EQ(2, i32_at(b, 344 + 512));
    EXPECT_EQ(-1, i32_at(b, 344 + 516 + 512)); // null value
    // Slots 2..63 of the SEs are zero.
    for (size_t off = 344 + 2 * 516; off < 33368; ++off)
        ASSERT_EQ(0, b[off]) << off;

    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

// Writes the same record twice, then reads both back through one handle, which shows that the
// second write was added behind the first and that each read consumes exactly one block.
TEST_F(TempDir, WriteReadRoundTrip)
{
    Record r = sample();
    ASSERT_EQ(0, ipdr_record_toFile(r.get(), path.c_str()));
    ASSERT_EQ(0, ipdr_record_toFile(r.get(), path.c_str())); // appended
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    for (int n = 0; n < 2; ++n) {
        ipdr_record *raw = nullptr;
        ASSERT_EQ(0, ipdr_record_fromFileHandle(f, &raw));
        // Takes over the record that the read allocated, so it is freed at the end of each pass.
        Record back(raw);
        EXPECT_EQ(ipdr_record_audit_hash_key(*r), ipdr_record_audit_hash_key(*back));
        EXPECT_STREQ("bin", back->header->Binary);
        EXPECT_EQ(7, back->header->Sequence);
        EXPECT_STREQ("h1", back->SEs[0].value);
        EXPECT_EQ(nullptr, back->SEs[1].value);
        EXPECT_STREQ("gold", back->SCs[0].value);
        EXPECT_EQ(1234.5, back->UEs[0].value);
        EXPECT_EQ(static_cast<double>(FLT_MAX), back->UEs[1].value);
        EXPECT_EQ(4.0, back->AGG_UEs[1].state_a);
        EXPECT_EQ(3, back->AGG_UEs[1].exporttype);
    }
    ipdr_record *none = nullptr;
    EXPECT_EQ(1, ipdr_record_fromFileHandle(f, &none)); // end of the file
    std::fclose(f);
}

TEST_F(TempDir, SymbolicLinkIsNotFollowed)
{
    std::string target = dir + "/target";
    // The link points to a file that does not exist. A write that followed the link would create
    // it, and access, which follows links too, would then find it.
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    Record r = sample();
    EXPECT_EQ(1, ipdr_record_toFile(r.get(), path.c_str()));
    EXPECT_NE(0, access(target.c_str(), F_OK));
}

TEST(IpdrFileRecord, RecordsThatDoNotFitAreRefused)
{
    auto file = std::make_unique<ipdr_file_record>();
    // The file has 64 slots of each kind, so 65 is the first count that does not fit.
    Record many(getBlankIpdrRecord(65, 0, 0));
    EXPECT_EQ(1, ipdr_record_toStruct(many.get(), file.get()));
    Record many_ues(getBlankIpdrRecord(0, 0, 65));
    EXPECT_EQ(1, ipdr_record_toStruct(many_ues.get(), file.get()));

    Record wide = sample();
    // "host" with its terminator takes 5 bytes, and 600 more make 605, beyond the 512 that name
    // and value share.
    std::string long_value(600, 'v'); // name + value beyond the 512-byte field
    ipdr_record_setIdentifierValue(wide.get(), 0, IPDR_KIND_SE, long_value.c_str());
    EXPECT_EQ(1, ipdr_record_toStruct(wide.get(), file.get()));
    EXPECT_EQ(0, file->F_numSEs); // left zeroed

    Record late = sample();
    // The file keeps the time in four bytes. The cast comes before the addition, because adding 1
    // to INT32_MAX as an int would overflow.
    late->header->TimeStamp = static_cast<time_t>(INT32_MAX) + 1;
    EXPECT_EQ(1, ipdr_record_toStruct(late.get(), file.get()));
    EXPECT_EQ(1, ipdr_record_toFileHandle(late.get(), nullptr));
}

TEST(IpdrFileRecord, UnsoundFileRecordsAreRefused)
{
    Record r = sample();
    auto good = std::make_unique<ipdr_file_record>();
    ASSERT_EQ(0, ipdr_record_toStruct(r.get(), good.get()));
    // Each case changes one thing in a sound record, so a refusal can be put down to that change.
    // The lambdas capture nothing, which is what lets them be stored as plain function pointers.
    // In the last case "h1" is two characters long while its length field says 1.
    struct Damage {
        const char *what;
        void (*apply)(ipdr_file_record &);
    } cases[] = {
        {"negative SE count", [](ipdr_file_record &f) { f.F_numSEs = -1; }},
        {"65 SCs", [](ipdr_file_record &f) { f.F_numSCs = 65; }},
        {"huge UE count", [](ipdr_file_record &f) { f.F_numUEs = 1 << 30; }},
        {"name without terminator", [](ipdr_file_record &f) { std::memset(f.F_SEs[0].name, 'x', 512); }},
        {"value length past the field", [](ipdr_file_record &f) { f.F_SEs[0].value_len = 600; }},
        {"value length below -1", [](ipdr_file_record &f) { f.F_SCs[0].value_len = -5; }},
        {"value longer than it says", [](ipdr_file_record &f) { f.F_SEs[0].value_len = 1; }},
    };
    for (auto &c : cases) {
        // Works on a fresh copy, so the damage of one case does not carry over to the next.
        auto bad = std::make_unique<ipdr_file_record>(*good);
        c.apply(*bad);
        EXPECT_EQ(nullptr, ipdr_record_fromStruct(bad.get())) << c.what;
    }
    // Header texts without a terminator are read within their fields only.
    auto open_text = std::make_unique<ipdr_file_record>(*good);
    std::memset(open_text->Source, 's', sizeof open_text->Source);
    Record back(ipdr_record_fromStruct(open_text.get()));
    ASSERT_TRUE(back);
    // The field has 64 bytes, all filled with "s"; one is given up for the terminator, which
    // leaves 63 characters.
    EXPECT_EQ(63u, std::strlen(back->header->Source));
}

} // namespace
