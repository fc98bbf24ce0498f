// Data-source status records: one entry per source, the status record's
// shape, the times handed out, and keys that do not collide by splitting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "data_source_support.h"

namespace {

// Holds copies of what the handler is given, so the assertions can run after
// data_source_support_process_all has returned without relying on the record still being alive.
struct Seen {
    std::string source;
    long period;
    std::map<std::string, std::string> values; // SE and SC names to values
    // Stays -1 unless the record has exactly one UE and that UE is named "RP".
    double rp;
};
std::vector<Seen> seen;

// SC names are stored with the prefix "SC:", so an SE and an SC of the same name stay separate in
// one map. Each value goes into a std::string, so it must not be null.
void collect(ipdr_record *r)
{
    Seen s{r->header->Source, static_cast<long>(r->header->Period), {}, -1};
    for (int i = 0; i < r->numSEs; ++i)
        s.values[r->SEs[i].name] = ipdr_record_getIdentifierValue(r, i, IPDR_KIND_SE);
    for (int i = 0; i < r->numSCs; ++i)
        s.values[std::string("SC:") + r->SCs[i].name] = ipdr_record_getIdentifierValue(r, i, IPDR_KIND_SC);
    if (r->numUEs == 1 && std::strcmp(r->UEs[0].name, "RP") == 0)
        s.rp = r->UEs[0].value;
    seen.push_back(s);
}

// Builds a record with one SE, no SCs and two UEs. The 300 is its Period, which the first test
// expects back as RP, and the two export types are what that test expects as the values of
// SC:octets and SC:packets.
ipdr_record *make(const char *source, const char *topic, const char *analysis, const char *se)
{
    const char *const ses[] = {"user"};
    const char *const ues[] = {"octets", "packets"};
    ipdr_record *r = getBlankIpdrRecordWithContents("bin", "here", source, topic, analysis, 1, 50, 300, 0, 0, 1,
                                                    ses, 0, nullptr, 2, ues);
    ipdr_record_setIdentifierValue(r, 0, IPDR_KIND_SE, se);
    r->AGG_UEs[0].exporttype = IPDR_AGG_SUM;
    r->AGG_UEs[1].exporttype = IPDR_AGG_MAXIMUM;
    return r;
}

class DataSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vector is global and outlives the fixture, so records from the previous test have to
        // be dropped here.
        seen.clear();
        ASSERT_EQ(0, data_source_support_initialise(collect));
    }
    void TearDown() override { data_source_support_finalise(); }
};

TEST_F(DataSourceTest, OneEntryPerSourceWithItsStatusRecord)
{
    ipdr_record *a = make("src", "t", "an", "alice");
    ipdr_record *b = make("src", "t", "an", "bob");
    data_source_support_update_ipdr(a, 900, 880);
    data_source_support_update_ipdr(b, 900, 880);
    freeIpdrRecord(a, std::free);
    freeIpdrRecord(b, std::free);
    // The argument comes back as MT. Of the update times, 900 comes back as LIWT and LDRMT, and
    // 880 as LDRT.
    data_source_support_process_all(1000);
    ASSERT_EQ(1u, seen.size()) << "different SEs share one source entry";
    const Seen &s = seen[0];
    EXPECT_EQ("src", s.source);
    EXPECT_EQ(-1, s.period);
    EXPECT_EQ(300.0, s.rp);
    std::map<std::string, std::string> want = {
        {"MT", "1000"}, {"LIWT", "900"}, {"LDRT", "880"}, {"LDRMT", "900"},
        {"SC:octets", "sum"}, {"SC:packets", getAggregationStringFromId(IPDR_AGG_MAXIMUM)},
    };
    // Comparing whole maps also fails on an identifier that was not expected, which lookups by
    // name would miss.
    EXPECT_EQ(want, s.values);
}

TEST_F(DataSourceTest, LaterUpdatesMoveTheTimesAndKeysDoNotCollide)
{
    struct Case {
        const char *source, *topic, *analysis;
    };
    // Joined without separators, the second and third cases both give "atbc", so a key built that
    // way would merge them and leave three entries instead of four.
    const Case cases[] = {{"ab", "t", "c"}, {"a", "t", "bc"}, {"a", "tb", "c"}, {"a", "t", "c"}};
    for (const Case &c : cases) {
        ipdr_record *r = make(c.source, c.topic, c.analysis, "u");
        data_source_support_update_ipdr(r, 100, 90);
        freeIpdrRecord(r, std::free);
    }
    // Repeats the key of the last case, so this update must move the times of that entry to 200
    // and 150 and add no fifth one.
    ipdr_record *r = make("a", "t", "c", "u");
    data_source_support_update_ipdr(r, 200, 150);
    freeIpdrRecord(r, std::free);
    data_source_support_process_all(300);
    EXPECT_EQ(4u, seen.size());
    // Counting the moved entries keeps the test independent of the order in which the sources are
    // handed out.
    int moved = 0;
    for (const Seen &s : seen) {
        if (s.values.at("LIWT") == "200") {
            ++moved;
            EXPECT_EQ("150", s.values.at("LDRT"));
            EXPECT_EQ("200", s.values.at("LDRMT"));
        } else {
            EXPECT_EQ("100", s.values.at("LIWT"));
        }
        EXPECT_EQ("300", s.values.at("MT"));
    }
    EXPECT_EQ(1, moved);
}

TEST_F(DataSourceTest, InitialisingAgainStartsEmpty)
{
    ipdr_record *r = make("s", "t", "a", "u");
    data_source_support_update_ipdr(r, 1, 1);
    freeIpdrRecord(r, std::free);
    // Initialises a second time with no finalise in between; the entry for "s" must be gone, so
    // processing hands out nothing.
    ASSERT_EQ(0, data_source_support_initialise(collect));
    data_source_support_process_all(5);
    EXPECT_TRUE(seen.empty());
}

} // namespace
