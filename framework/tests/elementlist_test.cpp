// Element lists and query nodes: ordering, replacement, walking by name,
// the shared mutex, slot room and freeing by slot kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ElementList.h"
#include "QueryNode.h"

namespace {

// Owns one list for a test. Because the destructor frees it, the list is released even when a
// failed ASSERT leaves the test body early.
struct Elements {
    List list = ListCreate();
    ~Elements() { list_pairs_free(list); }
    // Copies names and values into strings, so a result stays valid after later replacements or
    // removals. Order and duplicates are kept, which is what the comparisons rely on.
    std::vector<std::pair<std::string, std::string>> Pairs() const
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto *item = static_cast<list_pairs *>(ListFirst(list)); item != nullptr;
             item = static_cast<list_pairs *>(ListNext(item)))
            pairs.emplace_back(item->name, item->value);
        return pairs;
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ElementList, ReplaceKeepsPositionAndDuplicatesAppend)
{
    Elements e;
    // The last argument chooses the mode: 1 replaces the first element of that name and adds one
    // when there is none, as here on an empty list; 0 appends without looking for a match.
    ASSERT_EQ(list_pairs_add(&e.list, "a", "1", 1), 0);
    ASSERT_EQ(list_pairs_add(&e.list, "b", "2", 1), 0);
    ASSERT_EQ(list_pairs_add(&e.list, "a", "9", 1), 0); // first element replaced in place
    EXPECT_EQ(e.Pairs(), (Pairs{{"a", "9"}, {"b", "2"}}));

    ASSERT_EQ(list_pairs_add(&e.list, "b", "3", 0), 0); // duplicate appended
    EXPECT_EQ(e.Pairs(), (Pairs{{"a", "9"}, {"b", "2"}, {"b", "3"}}));
    EXPECT_STREQ(list_pairs_value(e.list, "b"), "2");
    // Positions count from 0, and the first match wins: "b" sits at 1 and 2, so the answer is 1.
    EXPECT_EQ(list_pairs_index(e.list, "b"), 1);

    // With duplicates present, replace changes only the first of them.
    ASSERT_EQ(list_pairs_add(&e.list, "b", "4", 1), 0);
    EXPECT_EQ(e.Pairs(), (Pairs{{"a", "9"}, {"b", "4"}, {"b", "3"}}));
}

TEST(ElementList, NullsMissesAndEmptyList)
{
    Elements e;
    // A null value or null name returns 0 yet stores nothing, so the count below stays 0. A null
    // list address is the case that gives -1.
    EXPECT_EQ(list_pairs_add(&e.list, "a", nullptr, 1), 0);
    EXPECT_EQ(list_pairs_add(&e.list, nullptr, "x", 0), 0);
    EXPECT_EQ(ListNumItems(e.list), 0u);
    EXPECT_EQ(list_pairs_first_name(e.list), nullptr);
    EXPECT_EQ(list_pairs_add(nullptr, "a", "1", 0), -1);

    ASSERT_EQ(list_pairs_add(&e.list, "a", "1", 0), 0);
    ASSERT_EQ(list_pairs_add(&e.list, "c", "3", 0), 0);
    EXPECT_EQ(list_pairs_remove(&e.list, "b"), -1);
    EXPECT_EQ(e.Pairs(), (Pairs{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(list_pairs_index(e.list, "B"), -1); // names are case-sensitive
    EXPECT_EQ(list_pairs_value(e.list, "A"), nullptr);

    EXPECT_EQ(list_pairs_remove(&e.list, "a"), 0);
    EXPECT_EQ(e.Pairs(), (Pairs{{"c", "3"}}));
}

TEST(ElementList, WalkingByNameEndsDespiteRepeatedNames)
{
    Elements e;
    // Mode 0 is needed here, since mode 1 would fold the three "a" elements into one.
    for (const char *name : {"a", "b", "a", "c", "a"})
        ASSERT_EQ(list_pairs_add(&e.list, name, "v", 0), 0);

    std::vector<std::string> seen;
    // Passing back the returned pointer tells the walk which "a" it stands on; matching by text
    // alone would cycle a, b, a, b. The limit of 20 turns such a cycle into a failed comparison
    // instead of a hang.
    for (const char *name = list_pairs_first_name(e.list); name != nullptr && seen.size() < 20;
         name = list_pairs_next_name(e.list, name))
        seen.emplace_back(name);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "c", "a"}));

    // A name text that is not the stored pointer is found by content.
    EXPECT_STREQ(list_pairs_next_name(e.list, std::string("c").c_str()), "a");
    // Here the text is a separate copy, so the search settles on the first "a" and returns its
    // follower "b".
    EXPECT_STREQ(list_pairs_next_name(e.list, std::string("a").c_str()), "b");
    EXPECT_EQ(list_pairs_next_name(e.list, "zzz"), nullptr);
}

TEST(ElementList, ThreadsSharingOneListLoseNothing)
{
    Elements e;
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The list is shared by reference, but t is copied because the loop changes it while the
        // threads run.
        threads.emplace_back([&e, t] {
            for (int i = 0; i < kEach; ++i) {
                // The thread number keeps names distinct between threads, so a thread replaces and
                // removes nothing but its own elements and the final count is predictable.
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                list_pairs_add(&e.list, name.c_str(), "x", 1);
                list_pairs_add(&e.list, name.c_str(), "y", 1); // replace under contention
                if (i % 3 == 0)
                    list_pairs_remove(&e.list, name.c_str());
            }
        });
    }
    // Joining must come before the checks and before e is destroyed, as the threads hold a
    // reference to it.
    for (auto &thread : threads)
        thread.join();
    // Each thread removes i = 0, 3, ..., 297, which is 100 of 300, leaving 4 * 200 = 800. The
    // formula needs kEach to be a multiple of 3: with 301, i = 300 would be removed too.
    EXPECT_EQ(ListNumItems(e.list), unsigned(kThreads * (kEach - kEach / 3)));
    for (const auto &pair : e.Pairs())
        EXPECT_EQ(pair.second, "y");
}

TEST(ElementList, RegexpResultsLandThroughTheCallbackForm)
{
    Elements e;
    RegexpCollection *collection = regexpCollectionCreate(2);
    ASSERT_NE(collection, nullptr);
    ASSERT_EQ(regexpCollectionAdd(collection, "title", "Welcome"), 1);
    regexpCollectionMatch(collection, "<h1>Welcome home</h1>");
    EXPECT_EQ(regexpCollectionResults(collection, &e.list, 0, list_pairs_add_element), 1);
    // The element name is "regexpStatus" followed by the pattern's name, "title".
    EXPECT_STREQ(list_pairs_value(e.list, "regexpStatustitle"), "MATCHED");
    regexpCollectionDestroy(&collection);
}

// ---- Query node ----

int g_monitor_data_freed = 0;
// Counts its calls so that the test can tell one release from none or two.
void FreeMonitorData(void *data)
{
    ++g_monitor_data_freed;
    free(data);
}

TEST(QueryNode, RoomCoversEveryFixedSlotOfTheLayout)
{
    // 12 remote-ping tokens give tally 32, yet its parser writes slot 34.
    QueryNode *node = init_query_node(12 + QUERY_TALLY_BASE, &QUERY_LAYOUT_RPING);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->token_tally, 32);
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_NVP_COUNT), "0");
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_FIRST_NVP), "32");
    EXPECT_EQ(query_node_set(node, 34, "1"), 0);
    EXPECT_STREQ(query_node_get(node, 34), "1");
    // Slot 34 is the last one with room in this layout, so 35 is refused on both set and get.
    EXPECT_EQ(query_node_set(node, 35, "x"), -1);
    EXPECT_EQ(query_node_set(node, -1, "x"), -1);
    EXPECT_EQ(query_node_get(node, 35), nullptr);
    free_query_node(node);

    // HTTPS: 26 main tokens and one name-value token.
    node = init_query_node(2 + 27 + QUERY_TALLY_BASE, &QUERY_LAYOUT_HTTPS);
    ASSERT_NE(node, nullptr);
    // The tally is 2 + 27 + 20 = 49 and name-value slots start at 48, so 49 - 48 = 1 is left for
    // them.
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_NVP_COUNT), "1");
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_FIRST_NVP), "48");
    EXPECT_EQ(query_node_nvp_slot(node, 0), 48);
    EXPECT_EQ(query_node_set(node, query_node_nvp_slot(node, 0), "q=1"), 0);
    EXPECT_EQ(query_node_nvp_slot(node, 2), -1);
    EXPECT_EQ(query_node_set(node, 47, "keypass"), 0);
    free_query_node(node);

    // A tally below the first name-value slot is refused.
    EXPECT_EQ(init_query_node(47, &QUERY_LAYOUT_HTTPS), nullptr);
}

TEST(QueryNode, TypedSlotsAreNotTextsAndAreFreedByKind)
{
    QueryNode *node = init_query_node(45, &QUERY_LAYOUT_HTTP);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->first_poll, 1);
    EXPECT_EQ(node->consecutive_failures, -1);
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_LAST_START), "");
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_RUNNING), "0");
    // The running flag is written as text but can be read both as a number and as text.
    EXPECT_EQ(query_node_set(node, QUERY_SLOT_RUNNING, "1"), 0);
    EXPECT_EQ(query_node_running(node), 1);
    EXPECT_STREQ(query_node_get(node, QUERY_SLOT_RUNNING), "1");

    // These slots hold numbers or structures, so the text accessors must refuse them.
    for (int slot : {QUERY_SLOT_FIRST_POLL, QUERY_SLOT_DVC, QUERY_SLOT_CONTACT, QUERY_SLOT_PREVIOUS,
                     QUERY_SLOT_FAILURES, QUERY_SLOT_REGEXPS}) {
        EXPECT_EQ(query_node_set(node, slot, "text"), -1) << slot;
        EXPECT_EQ(query_node_get(node, slot), nullptr) << slot;
    }

    // Every typed field owns what it holds; the leak checker of the
    // sanitizer build sees anything free_query_node misses.
    node->dvc = dvcHolderCreate(DVC_UNKNOWN);
    DvcCondition *rule = dvcHolderAddRule(node->dvc);
    dvcSetRuleText(&rule->fieldName, "totalTime");
    dvcSetRuleValue(rule, "5");
    node->contact = static_cast<QueryContact *>(calloc(1, sizeof(QueryContact)));
    node->previous = ListCreate();
    list_pairs_add(&node->previous, "totalTime", "1.5", 1);
    node->regexps = regexpCollectionCreate(REGEXP_COLLECTION_MAX);
    regexpCollectionAdd(node->regexps, "r", "x+");
    // The node cannot know how to release this block, so the matching free function is set along
    // with it.
    node->monitor_data = malloc(16);
    node->monitor_data_free = FreeMonitorData;
    // Taking hands the string itself to the node, so it must come from the heap and the test must
    // not free it.
    char *taken = strdup("host.example");
    EXPECT_EQ(query_node_take(node, QUERY_SLOT_HOST, taken), 0);
    g_monitor_data_freed = 0;
    free_query_node(node);
    EXPECT_EQ(g_monitor_data_freed, 1);
}

} // namespace
