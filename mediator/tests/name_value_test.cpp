// Token set: newest-first lookup, defaults, ownership on add/replace/clone,
// clean/flush/finalise and the 511-character name rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "name_value.h"

namespace {

class TokenSet : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initialise_name_value_pair_container(&set)); }
    void TearDown() override { finalise_name_value_pair_container(&set); }

    static name_value_pair entry(const char *name, const char *value)
    {
        name_value_pair e{};
        std::strncpy(e.name, name, NVP_NAME_SIZE - 1);
        e.value = value == nullptr ? nullptr : strdup(value);
        return e;
    }

    std::vector<std::pair<std::string, std::string>> walk()
    {
        std::vector<std::pair<std::string, std::string>> seen;
        process_all_nvp(&set, [](name_value_pair *e, void *d) {
            static_cast<decltype(seen) *>(d)->emplace_back(e->name, e->value ? e->value : "(null)");
        }, &seen);
        return seen;
    }

    name_value_pair_container set{};
};

TEST_F(TokenSet, NewestEntryOfANameWins)
{
    ASSERT_EQ(0, add_name_value(&set, "a", "1"));
    ASSERT_EQ(0, add_name_value(&set, "a", "2"));
    EXPECT_STREQ("2", get_value(&set, "a"));
    EXPECT_EQ(2u, walk().size()); // both kept
}

TEST_F(TokenSet, AbsentNameLookups)
{
    const char *name = "missing";
    EXPECT_EQ(name, get_value(&set, name)); // the very text passed in
    EXPECT_EQ(nullptr, get_value_null(&set, name));
    EXPECT_STREQ("dflt", get_value_default(&set, name, "dflt"));
    ASSERT_EQ(0, add_name_value(&set, "nullvalue", nullptr));
    EXPECT_STREQ("dflt", get_value_default(&set, "nullvalue", "dflt"));
}

TEST_F(TokenSet, ReplaceTakesTheTextWhenAbsentAndCopiesWhenPresent)
{
    name_value_pair first = entry("k", "v1");
    char *text = first.value;
    ASSERT_EQ(0, replace_name_value_pair(&set, &first));
    EXPECT_EQ(text, get_value_null(&set, "k")); // stored itself, not copied

    name_value_pair second = entry("k", "v2");
    ASSERT_EQ(0, replace_name_value_pair(&set, &second));
    EXPECT_EQ(nullptr, second.value); // freed and nulled for the caller
    EXPECT_STREQ("v2", get_value(&set, "k"));
    EXPECT_EQ(1u, walk().size());
}

TEST_F(TokenSet, FailedAddLeavesTheValueWithTheCaller)
{
    name_value_pair_container none{};
    name_value_pair e = entry("k", "v");
    EXPECT_EQ(2, add_name_value_pair(&none, &e));
    EXPECT_EQ(2, add_name_value_pair(nullptr, &e));
    EXPECT_EQ(2, replace_name_value_pair(&none, &e));
    ASSERT_NE(nullptr, e.value); // still ours: freeing it is neither a leak nor a double free
    EXPECT_STREQ("v", e.value);
    std::free(e.value);
    EXPECT_EQ(2, replace_name_value_pair(&set, nullptr));
    EXPECT_EQ(2, add_name_value(&none, "k", "v"));
}

TEST_F(TokenSet, CloneOwnsItsValue)
{
    name_value_pair e = entry("k", "v");
    name_value_pair *copy = clone_name_value_pair(&e);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("k", copy->name);
    EXPECT_NE(e.value, copy->value);
    std::free(e.value); // the clone's text stays valid
    EXPECT_STREQ("v", copy->value);
    std::free(copy->value);
    std::free(copy);
}

TEST_F(TokenSet, CleanBlanksEntriesThatTheWalkStillVisits)
{
    add_name_value(&set, "a", "1");
    add_name_value(&set, "b", "2");
    clean_name_value_pair(&set);
    EXPECT_EQ(nullptr, get_name_value_pair(&set, "a"));
    EXPECT_EQ(nullptr, get_name_value_pair(&set, "b"));
    auto seen = walk();
    ASSERT_EQ(2u, seen.size());
    for (auto &[name, value] : seen) {
        EXPECT_EQ("", name);
        EXPECT_EQ("(null)", value);
    }
    EXPECT_EQ(0, flush_name_value_pair(&set));
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(0, add_name_value(&set, "a", "3")); // usable after a flush
    EXPECT_STREQ("3", get_value(&set, "a"));
}

// A set only ever cleaned, as a reader that feeds the mapping line after
// line leaves it: the blank entries of one event are reused by the next
// one's adds, so the set holds no more entries than its largest event.
TEST_F(TokenSet, ASetCleanedAfterEveryEventStaysAsLargeAsItsLargestEvent)
{
    std::set<const name_value_pair *> entries_seen;
    for (int event = 0; event < 2000; ++event) {
        const int count = 1 + event % 7;
        for (int i = 0; i < count; ++i) {
            const std::string name = "t" + std::to_string(event) + "_" + std::to_string(i);
            ASSERT_EQ(0, add_name_value(&set, name.c_str(), name.c_str()));
            entries_seen.insert(get_name_value_pair(&set, name.c_str()));
        }
        ASSERT_EQ(size_t(count), walk().size()) << "event " << event;
        const std::string earlier = "t" + std::to_string(event - 1) + "_0";
        EXPECT_EQ(nullptr, get_value_null(&set, earlier.c_str())) << "event " << event;
        clean_name_value_pair(&set);
        ASSERT_EQ(size_t(count), walk().size()) << "the blank entries of event " << event;
    }
    EXPECT_EQ(7u, entries_seen.size());
}

// A set emptied by recycle, as the metering module empties it after every
// message, keeps its entries and value buffers for the next adds: nothing of
// the last message is found, and new values longer or shorter than the
// buffers they land in read back whole.
TEST_F(TokenSet, RecycledEntriesServeTheNextAddsWithTheirOwnValues)
{
    ASSERT_EQ(0, add_name_value(&set, "rtt", "1"));
    ASSERT_EQ(0, add_name_value(&set, "host", "a-rather-long-host-name"));
    const name_value_pair *before[] = {get_name_value_pair(&set, "rtt"), get_name_value_pair(&set, "host")};
    clean_name_value_pair(&set); // as the mapping does after each message
    ASSERT_EQ(0, recycle_name_value_pair(&set));
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(nullptr, get_value_null(&set, "host"));

    const std::string longer(300, 'v');
    ASSERT_EQ(0, add_name_value(&set, "a", longer.c_str()));
    ASSERT_EQ(0, add_name_value(&set, "b", "x"));
    const name_value_pair *after[] = {get_name_value_pair(&set, "a"), get_name_value_pair(&set, "b")};
    EXPECT_TRUE((after[0] == before[0] && after[1] == before[1]) || (after[0] == before[1] && after[1] == before[0]))
        << "the recycled entries were not used again";
    EXPECT_EQ(longer, get_value(&set, "a"));
    EXPECT_STREQ("x", get_value(&set, "b"));
    EXPECT_EQ(2u, walk().size());

    // Recycled without a clean (values still held), then flushed: nothing is lost or leaked.
    ASSERT_EQ(0, recycle_name_value_pair(&set));
    ASSERT_EQ(0, add_name_value(&set, "c", "third"));
    name_value_pair taken = entry("d", "given");
    ASSERT_EQ(0, add_name_value_pair(&set, &taken));
    EXPECT_STREQ("third", get_value(&set, "c"));
    EXPECT_STREQ("given", get_value(&set, "d"));
    EXPECT_EQ(0, flush_name_value_pair(&set));
    EXPECT_TRUE(walk().empty());
    name_value_pair_container never{};
    EXPECT_EQ(2, recycle_name_value_pair(&never));
}

TEST_F(TokenSet, MissingTableResults)
{
    name_value_pair_container none{};
    EXPECT_EQ(2, flush_name_value_pair(&none));
    EXPECT_EQ(2, finalise_name_value_pair_container(&none));
    EXPECT_EQ(nullptr, get_name_value_pair(&none, "a"));
    process_all_nvp(&none, [](name_value_pair *, void *) { FAIL(); }, nullptr);
    clean_name_value_pair(&none);
}

TEST_F(TokenSet, LongNamesAreCutTo511Characters)
{
    std::string name(600, 'n');
    ASSERT_EQ(0, add_name_value(&set, name.c_str(), "v"));
    name_value_pair *e = get_name_value_pair(&set, name.c_str());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(511u, std::strlen(e->name));
    EXPECT_STREQ("v", get_value(&set, name.substr(0, 511).c_str()));
    EXPECT_STREQ("v", get_value(&set, (name.substr(0, 511) + "different tail").c_str()));
    EXPECT_EQ(nullptr, get_value_null(&set, name.substr(0, 510).c_str()));
}

TEST_F(TokenSet, FinaliseNullsTheHandle)
{
    add_name_value(&set, "a", "1");
    EXPECT_EQ(0, finalise_name_value_pair_container(&set));
    EXPECT_EQ(nullptr, set.name_value_hash);
}

} // namespace
