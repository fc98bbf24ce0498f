// IPDR headers and records: construction, ownership, clone, lookups, keys,
// comparisons, the tagged dump, aggregation and the table name.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "ipdr_record.h"
#include "LumoZepMsg.h"

using testsupport::LogCapture;

namespace {

// Builds records through make, changes them with ipdr_record_setIdentifierValue or by writing
// fields, calls one group of record functions and compares the outcome. Record ties each heap
// record to freeIpdrRecord with std::free, so the buffers and the struct go when a test ends, even
// after a failed ASSERT. That is why the clone is given std::malloc. A log capture has to exist
// before the call whose messages it checks. A UE value of FLT_MAX means no value in the dump and
// aggregation tests.
struct RecordDeleter {
    void operator()(ipdr_record *r) const { freeIpdrRecord(r, std::free); }
};
using Record = std::unique_ptr<ipdr_record, RecordDeleter>;

// The counts take names from the front of each table: make(2, 1, 2) gives SEs host and user, SC
// class, UEs bytes and time. ses and ues may not exceed 3, nor scs 2. The new record's empty flag
// is set.
Record make(int ses, int scs, int ues, const char *source = "src", const char *topic = "top",
            const char *analysis = "ana")
{
    static const char *const se[] = {"host", "user", "s3"};
    static const char *const sc[] = {"class", "c2"};
    static const char *const ue[] = {"bytes", "time", "u3"};
    return Record(getBlankIpdrRecordWithContents("bin", "loc", source, topic, analysis, 7, 1000, 300, 2, 1,
                                                 ses, se, scs, sc, ues, ue));
}

TEST(IpdrRecord, BlankWithContentsOwnsItsValueBuffers)
{
    Record r = make(2, 1, 2);
    ASSERT_TRUE(r);
    EXPECT_STREQ("src", r->header->Source);
    EXPECT_EQ(300, r->header->Period);
    EXPECT_STREQ("user", r->SEs[1].name);
    ASSERT_NE(nullptr, r->SEs[1].value);
    EXPECT_STREQ("", r->SEs[1].value);
    EXPECT_EQ(0.0, r->UEs[1].value);
    EXPECT_EQ(0, ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "h1"));
    EXPECT_EQ(1, ipdr_record_setIdentifierValue(r.get(), 2, IPDR_KIND_SE, "x"));
    EXPECT_EQ(1, ipdr_record_setIdentifierValue(r.get(), 0, 3, "x"));
    // freeIpdrRecord releases the buffers: the leak checker of the sanitizer build sees it.
}

TEST(IpdrRecord, CloneIsDeep)
{
    Record r = make(2, 1, 2);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "h1");
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SC, "gold");
    r->UEs[0].value = 12.5;
    r->AGG_UEs[0].type = IPDR_AGG_SUM;
    Record c(cloneIpdrRecord(r.get(), std::malloc));
    ASSERT_TRUE(c);
    EXPECT_NE(r->header, c->header);
    // Equal text at a different address: a shared buffer would be freed twice, once by each owner.
    EXPECT_NE(r->SEs[0].value, c->SEs[0].value);
    EXPECT_STREQ("h1", c->SEs[0].value);
    EXPECT_STREQ("gold", c->SCs[0].value);
    EXPECT_EQ(12.5, c->UEs[0].value);
    EXPECT_EQ(IPDR_AGG_SUM, c->AGG_UEs[0].type);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "changed");
    EXPECT_STREQ("h1", c->SEs[0].value);
    r.reset(); // the clone outlives the original
    EXPECT_STREQ("gold", c->SCs[0].value);

    ipdr_header h{};
    std::strcpy(h.Source, "s");
    h.aIsEmpty = 1;
    ipdr_header *hc = cloneIpdrHeader(&h);
    EXPECT_STREQ("s", hc->Source);
    // The clone does not carry the empty flag over: 1 in the source becomes 0 here.
    EXPECT_EQ(0, hc->aIsEmpty);
    freeIpdrHeader(hc);
}

// A record copied again and again into the same destination (as the
// mapping hands each message's record on): every copy is whole and deep,
// whether the values grow, shrink or vanish and whatever the shape.
TEST(IpdrRecord, CopyIntoReusesTheDestinationAndIsDeepEveryTime)
{
    // Starts zeroed, so the first copy finds no pointers to reuse and has to allocate.
    ipdr_record dest{};
    Record r = make(2, 1, 2);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "h1");
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SC, "gold");
    r->UEs[1].value = 3.5;
    ASSERT_EQ(0, copyIpdrRecordInto(&dest, r.get()));
    EXPECT_NE(r->header, dest.header);
    EXPECT_NE(r->SEs[0].value, dest.SEs[0].value);
    EXPECT_STREQ("h1", dest.SEs[0].value);
    EXPECT_STREQ("gold", dest.SCs[0].value);
    EXPECT_EQ(3.5, dest.UEs[1].value);

    // The second copy meets buffers left by the first: 400 characters replace the two of h1, and s
    // replaces gold.
    const std::string longer(400, 'x');
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, longer.c_str());
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SC, "s");
    // Freed by hand before the pointer is nulled, or the buffer would leak. The copy must then
    // turn the destination's existing empty string into null rather than keep it.
    std::free(r->SEs[1].value);
    r->SEs[1].value = nullptr;
    r->header->TimeStamp = 2000;
    ASSERT_EQ(0, copyIpdrRecordInto(&dest, r.get()));
    EXPECT_EQ(longer, dest.SEs[0].value);
    EXPECT_STREQ("s", dest.SCs[0].value);
    EXPECT_EQ(nullptr, dest.SEs[1].value);
    EXPECT_EQ(2000, dest.header->TimeStamp);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "changed");
    EXPECT_EQ(longer, dest.SEs[0].value);

    Record other = make(3, 0, 1, "web");
    ASSERT_EQ(0, copyIpdrRecordInto(&dest, other.get()));
    EXPECT_EQ(3, dest.numSEs);
    EXPECT_EQ(0, dest.numSCs);
    EXPECT_EQ(1, dest.numUEs);
    EXPECT_STREQ("s3", dest.SEs[2].name);
    EXPECT_STREQ("web", dest.header->Source);
    // dest itself is on the stack, so no deallocator is passed for the struct; what it points to
    // is still released.
    freeIpdrRecord(&dest, nullptr); // the leak checker of the sanitizer build sees the rest
}

TEST(IpdrRecord, LookupsIgnoreCaseAndPreferSc)
{
    Record r = make(2, 2, 2);
    ipdr_record_setIdentifierValue(r.get(), 1, IPDR_KIND_SE, "alice");
    std::strcpy(r->SCs[1].name, "USER"); // the same name as SE 1
    r->UEs[1].value = 4.0;
    double v = 0;
    EXPECT_EQ(0, ipdr_record_getUeValueFromName(r.get(), "TIME", &v));
    EXPECT_EQ(4.0, v);
    EXPECT_EQ(1, ipdr_record_getUeValueFromName(r.get(), "nope", &v));
    char buf[8];
    EXPECT_EQ(0, ipdr_record_getSeValueFromName(r.get(), "User", buf, sizeof buf));
    EXPECT_STREQ("alice", buf);
    char tiny[4] = "xyz";
    EXPECT_EQ(1, ipdr_record_getSeValueFromName(r.get(), "user", tiny, sizeof tiny)); // does not fit
    int index = -1, kind = 0;
    // Both candidates sit at index 1, so the kind is what shows that the SC was preferred.
    EXPECT_EQ(0, ipdr_record_getIdentifierArrayEltNumFromName(r.get(), "user", &index, &kind));
    EXPECT_EQ(1, index);
    EXPECT_EQ(IPDR_KIND_SC, kind);
    EXPECT_EQ(0, ipdr_record_getIdentifierArrayEltNumFromName(r.get(), "host", &index, &kind));
    EXPECT_EQ(IPDR_KIND_SE, kind);
    EXPECT_EQ(1, ipdr_record_getIdentifierArrayEltNumFromName(r.get(), "none", &index, &kind));
    EXPECT_STREQ("alice", ipdr_record_getIdentifierValue(r.get(), 1, IPDR_KIND_SE));
    EXPECT_EQ(nullptr, ipdr_record_getIdentifierValue(r.get(), 1, 9));
    EXPECT_EQ(nullptr, ipdr_record_getIdentifierValue(r.get(), 5, IPDR_KIND_SE));
}

// getIpdrHashString returns the length the whole key needs, even when it cuts the text to fit. A
// result below the buffer size therefore proves that the keys compared in these tests are
// complete.
std::string record_key(const ipdr_record *r)
{
    char buf[256];
    size_t n = getIpdrHashString(r, buf, sizeof buf);
    EXPECT_LT(n, sizeof buf);
    return buf;
}

TEST(IpdrRecord, KeysCannotCollideByConcatenation)
{
    // header: Source, Analysis, Topic order, each length-prefixed
    Record abc = make(0, 0, 0, "a", "b", "c");
    EXPECT_EQ("1:a1:c1:b0;0;", record_key(abc.get()));

    // Joined without lengths in the order Source, Analysis, Topic, all four would read abc. With
    // the prefixes the first starts 2:ab0:1:c and the second 1:a0:2:bc, so four distinct keys must
    // remain in the set.
    struct Split {
        const char *source, *topic, *analysis;
    } splits[] = {{"ab", "c", ""}, {"a", "bc", ""}, {"a", "", "bc"}, {"abc", "", ""}};
    std::set<std::string> keys;
    for (auto &s : splits)
        keys.insert(record_key(make(0, 0, 0, s.source, s.topic, s.analysis).get()));
    EXPECT_EQ(4u, keys.size());

    Record x = make(2, 0, 0), y = make(2, 0, 0);
    ipdr_record_setIdentifierValue(x.get(), 0, IPDR_KIND_SE, "ab");
    ipdr_record_setIdentifierValue(x.get(), 1, IPDR_KIND_SE, "c");
    ipdr_record_setIdentifierValue(y.get(), 0, IPDR_KIND_SE, "a");
    ipdr_record_setIdentifierValue(y.get(), 1, IPDR_KIND_SE, "bc");
    EXPECT_NE(record_key(x.get()), record_key(y.get()));
    // Leaves both records with a in SE 0, so the sole difference is SE 1, null in y and an empty
    // string in x.
    ipdr_record_setIdentifierValue(y.get(), 1, IPDR_KIND_SE, nullptr);
    ipdr_record_setIdentifierValue(x.get(), 1, IPDR_KIND_SE, "");
    ipdr_record_setIdentifierValue(x.get(), 0, IPDR_KIND_SE, "a");
    EXPECT_NE(record_key(x.get()), record_key(y.get())); // null differs from ""

    // Where the SEs end and the SCs begin: SE[x] SC[y] is not SE[x, y] SC[].
    Record se_sc = make(1, 1, 0), se_se = make(2, 0, 0);
    ipdr_record_setIdentifierValue(se_sc.get(), 0, IPDR_KIND_SE, "x");
    ipdr_record_setIdentifierValue(se_sc.get(), 0, IPDR_KIND_SC, "y");
    ipdr_record_setIdentifierValue(se_se.get(), 0, IPDR_KIND_SE, "x");
    ipdr_record_setIdentifierValue(se_se.get(), 1, IPDR_KIND_SE, "y");
    EXPECT_NE(record_key(se_sc.get()), record_key(se_se.get()));

    // Audit fields: 1|23 and 12|3 give different keys.
    Record p = make(0, 0, 0), q = make(0, 0, 0);
    p->header->TimeZone = 1;
    p->header->Period = 23;
    q->header->TimeZone = 12;
    q->header->Period = 3;
    char kp[128], kq[128];
    ipdr_record_getHashStringWithAuditFields(p.get(), kp, sizeof kp);
    ipdr_record_getHashStringWithAuditFields(q.get(), kq, sizeof kq);
    EXPECT_STRNE(kp, kq);
    EXPECT_EQ(std::string(kp), ipdr_record_audit_hash_key(*p));
}

TEST(IpdrRecord, KeysReportTheirLengthAndNeverOverrun)
{
    Record r = make(1, 0, 0);
    std::string value(1000, 'v');
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, value.c_str());
    std::string full = ipdr_record_hash_key(*r);
    char small[16];
    // Filled with X, so the strlen of 15 below shows that a terminator was written in the last
    // byte instead of relying on bytes already zero.
    std::memset(small, 'X', sizeof small);
    EXPECT_EQ(full.size(), getIpdrHashString(r.get(), small, sizeof small));
    EXPECT_EQ(15u, std::strlen(small));
    std::string big(full.size() + 1, '\0');
    EXPECT_EQ(full.size(), getIpdrHashString(r.get(), big.data(), big.size()));
    // Compared through c_str because big also counts the terminator byte in its size, which would
    // make the two strings unequal.
    EXPECT_EQ(full, big.c_str());
}

TEST(IpdrRecord, HeaderComparisons)
{
    // Source decides before Topic: in the second case a sorts before b although topic x sorts
    // after a.
    struct Case {
        const char *a_source, *a_topic, *b_source, *b_topic;
        int sign;
    } cases[] = {{"a", "x", "a", "x", 0}, {"a", "x", "b", "a", -1}, {"a", "y", "a", "x", 1}};
    for (auto &c : cases) {
        ipdr_header a{}, b{};
        std::strcpy(a.Source, c.a_source);
        std::strcpy(a.Topic, c.a_topic);
        std::strcpy(b.Source, c.b_source);
        std::strcpy(b.Topic, c.b_topic);
        int r = ipdr_header_cmp(&a, &b);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a_source << c.a_topic;
    }
    ipdr_header a{}, b{};
    a.TimeStamp = 5;
    b.TimeStamp = 6;
    std::strcpy(a.Source, "z"); // audit fields decide before the plain fields
    LogCapture log;
    EXPECT_EQ(-1, ipdr_header_cmpWithAuditFields(&a, &b));
    EXPECT_TRUE(log.Has("Comparing two headers (below) result: -1"));
    std::strcpy(b.RunLocation, "r");
    EXPECT_LT(ipdr_header_cmpWithAuditFields(&a, &b), 0);
}

TEST(IpdrRecord, TaggedDump)
{
    Record r = make(1, 1, 2);
    ipdr_record_setIdentifierValue(r.get(), 0, IPDR_KIND_SE, "h1");
    r->UEs[0].value = FLT_MAX;
    r->UEs[1].value = 1.5;
    LogCapture log;
    printIpdrRecord(LumoZepMSG_INFO, r.get());
    std::string text = log.Text();
    // Each fragment is searched for separately in the captured text, so their order is not
    // checked.
    for (const char *line : {"<MediatorIpdrRecord>", "<Header>", "\t<Source>src</Source>",
                             "\t<TimeStamp>1000</TimeStamp>", "\t<IsEmpty>1</IsEmpty>", "<Body>", "numSEs: 1",
                             "\t<v name=\"SE_host\">h1</v>", "\t<v name=\"SC_class\"></v>", "numUEs: 2",
                             "\t<v name=\"UE_bytes\">NAN</v>", "\t<v name=\"UE_time\">1.500000</v>",
                             "</MediatorIpdrRecord>"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
}

// One UE's run: held begins at start, each entry of fresh is aggregated in turn, then value is
// expected in the UE and state in state_a. For an average, state counts the values so far: 10 with
// 20 gives 15 and 2, then 30 gives (15 * 2 + 30) / 3 = 20 and 3. Minimum and maximum end at 1, sum
// and last at 0.
struct AggCase {
    int type;
    double start;
    std::vector<double> fresh;
    double value;
    double state;
};

TEST(IpdrRecord, PairAggregation)
{
    const AggCase cases[] = {
        {IPDR_AGG_AVERAGE, 10, {20}, 15, 2},
        {IPDR_AGG_AVERAGE, 10, {20, 30}, 20, 3},
        {IPDR_AGG_MINIMUM, 5, {3}, 3, 1},
        {IPDR_AGG_MINIMUM, 5, {FLT_MAX}, 5, 1},
        {IPDR_AGG_MAXIMUM, 5, {3, 9}, 9, 1},
        {IPDR_AGG_SUM, 1, {2, 3}, 6, 0},
        {IPDR_AGG_LAST, 1, {2, 7}, 7, 0},
        {IPDR_AGG_AVERAGE, FLT_MAX, {8}, 8, 1}, // started without a value
        {IPDR_AGG_DEFAULT, 4, {8}, 4, 0},       // no rule: unchanged (internal error)
    };
    for (const AggCase &c : cases) {
        Record held = make(0, 0, 1), fresh = make(0, 0, 1);
        held->AGG_UEs[0].type = c.type;
        held->UEs[0].value = c.start;
        // Must follow the type and starting value, as the counting depends on both: an average
        // from 10 has state 2 after one fresh value, one from FLT_MAX has 1.
        ipdr_record_initialiseAggregationStateTracking(held.get());
        for (double v : c.fresh) {
            fresh->UEs[0].value = v;
            ASSERT_EQ(0, ipdrrec_aggregateIpdrRecordPair(held.get(), fresh.get()));
        }
        EXPECT_DOUBLE_EQ(c.value, held->UEs[0].value) << "type " << c.type;
        EXPECT_DOUBLE_EQ(c.state, held->AGG_UEs[0].state_a) << "type " << c.type;
        // make sets the flag to 1; a successful aggregation clears it, even for the default type,
        // which leaves the value alone.
        EXPECT_EQ(0, held->header->aIsEmpty);
    }
    LogCapture log;
    Record held = make(0, 0, 1), fresh = make(0, 0, 1);
    held->AGG_UEs[0].type = IPDR_AGG_MINIMUM;
    held->UEs[0].value = 5;
    ipdr_record_initialiseAggregationStateTracking(held.get());
    fresh->UEs[0].value = FLT_MAX;
    ipdrrec_aggregateIpdrRecordPair(held.get(), fresh.get());
    EXPECT_TRUE(log.Has("AGGREGATION - aggregating Ipdr ue - NO - name: bytes type 3 orig:5.000000 new: NAN"));

    Record two = make(0, 0, 2), three = make(0, 0, 3);
    two->UEs[0].value = 1;
    // Records with 2 and 3 UEs do not pair up: the call fails without changing the held record's
    // value or its empty flag.
    EXPECT_EQ(1, ipdrrec_aggregateIpdrRecordPair(two.get(), three.get()));
    EXPECT_EQ(1, two->UEs[0].value);
    EXPECT_EQ(1, two->header->aIsEmpty);
}

TEST(IpdrRecord, FlushAndAggregationNames)
{
    Record r = make(0, 0, 2);
    r->UEs[0].value = 3;
    r->AGG_UEs[0].state_a = 2;
    // Set to 0 because a new record already has 1; otherwise the check after the flush would prove
    // nothing.
    r->header->aIsEmpty = 0;
    flushIpdrRecord(r.get());
    EXPECT_EQ(0, r->UEs[0].value);
    EXPECT_EQ(0, r->AGG_UEs[0].state_a);
    EXPECT_EQ(1, r->header->aIsEmpty);

    const char *names[] = {"null", "sum", "average", "minimum", "maximum", "last", "default", "null"};
    // Ids 1 to 6 have names; 0 and 7, just outside at either end, both give the text null, not a
    // null pointer.
    for (int id = 0; id <= 7; ++id)
        EXPECT_STREQ(names[id], getAggregationStringFromId(id));
    EXPECT_EQ(IPDR_AGG_AVERAGE, getAggregationIdFromString("AVERAGE"));
    EXPECT_EQ(0, getAggregationIdFromString("median"));
}

TEST(IpdrRecord, TableNameAndResults)
{
    char buf[32];
    // Vhub_ is 5 characters, and src_top_ana adds 11. The 8-byte buffer below also reports 16 but
    // holds 7 characters and a terminator, so a result not below the size means a cut name.
    EXPECT_EQ(16u, table_name_getFromSourceTopicAnalysis("src", "top", "ana", buf, sizeof buf));
    EXPECT_STREQ("Vhub_src_top_ana", buf);
    char small[8];
    EXPECT_EQ(16u, table_name_getFromSourceTopicAnalysis("src", "top", "ana", small, sizeof small));
    EXPECT_STREQ("Vhub_sr", small);

    auto res = std::make_unique<result>();
    res->num_results = 2;
    std::strcpy(res->results[0], "first");
    std::strcpy(res->results[1], "second");
    LogCapture log;
    dump_results(res.get());
    EXPECT_TRUE(log.Has("RESULTS"));
    EXPECT_TRUE(log.Has("  1  second"));
}

} // namespace
