// The cookie jar's balanced tree: ordered, balanced and counted through any
// mix of inserts and deletes, and every walk order.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "HttpCookies.h"

namespace {

// Checks the tree against a std::set that receives the same random inserts and deletes, then
// checks the walk orders on small hand-built trees. Records are single ints from TreeAlloc,
// ordered by CompareInts. Walks flatten the tree into a vector through the Collect callback, so an
// order is compared as a plain list.
int CompareInts(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int *NewInt(int value)
{
    int *record = static_cast<int *>(TreeAlloc(sizeof(int)));
    *record = value;
    return record;
}

void Collect(void *record, void *argument)
{
    static_cast<std::vector<int> *>(argument)->push_back(*static_cast<int *>(record));
}

std::vector<int> Walked(const Tree *tree, int order)
{
    std::vector<int> values;
    TreeWalk(tree, order, Collect, &values);
    return values;
}

TEST(CookieTree, StaysOrderedAndBalancedThroughInsertsAndDeletes)
{
    Tree *tree = TreeCreate(CompareInts);
    ASSERT_NE(tree, nullptr);
    std::set<int> model;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> value(0, 499);
    for (int step = 0; step < 6000; ++step) {
        const int v = value(random);
        // Two steps insert and the third deletes: 4000 inserts and 2000 deletes over 500 values,
        // so duplicates and misses both occur.
        if (step % 3 != 2) {
            int *record = NewInt(v);
            void *equal = TreeInsert(tree, record);
            if (model.insert(v).second) {
                EXPECT_EQ(equal, nullptr);
            } else {
                ASSERT_NE(equal, nullptr);
                EXPECT_EQ(*static_cast<int *>(equal), v);
                // On a duplicate the tree keeps its earlier record, so the new one still belongs
                // to the test; freeing `equal` instead would leave the tree with a dangling
                // pointer.
                TreeFree(record);
            }
        } else {
            void *removed = TreeDelete(tree, &v);
            EXPECT_EQ(removed != nullptr, model.erase(v) == 1);
            TreeFree(removed);
        }
        ASSERT_EQ(TreeVerify(tree), 1) << "after step " << step;
        ASSERT_EQ(TreeCount(tree), model.size());
    }
    // std::set iterates in ascending order, which is what an in-order walk must give.
    EXPECT_EQ(Walked(tree, TREE_INORDER), std::vector<int>(model.begin(), model.end()));
    for (int v = 0; v < 500; ++v) {
        void *found = TreeFind(tree, &v);
        EXPECT_EQ(found != nullptr, model.count(v) == 1);
    }
    int destroyed = 0;
    TreeDestroy(
        tree,
        [](void *record, void *count) {
            ++*static_cast<int *>(count);
            TreeFree(record);
        },
        &destroyed);
    EXPECT_EQ(destroyed, static_cast<int>(model.size()));
}

TEST(CookieTree, WalkOrders)
{
    Tree *tree = TreeCreate(CompareInts);
    for (int v : {2, 1, 3})
        TreeInsert(tree, NewInt(v));
    EXPECT_EQ(Walked(tree, TREE_PREORDER), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(Walked(tree, TREE_INORDER), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Walked(tree, TREE_POSTORDER), (std::vector<int>{1, 3, 2}));
    // Ascending inserts rotate: the tree stays three levels deep for seven.
    for (int v : {4, 5, 6, 7})
        TreeInsert(tree, NewInt(v));
    // Adding 5 turns 3-4-5 into 4(3,5), 6 lifts 4 above 2 and hands it 3, and 7 turns 5-6-7 into
    // 6(5,7).
    EXPECT_EQ(Walked(tree, TREE_PREORDER), (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
    TreeDestroy(tree, nullptr, nullptr);
}

} // namespace
