// The tree itself: property order, paths, walks, text form, copies, iterators.
#include "Quill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The tests give only root nodes to a Tree; children passed to Quill_addQuill stay bare handles
// and are not destroyed one by one.
struct TreeDeleter {
    void operator()(Quill *q) const { Quill_destroy(q); }
};
using Tree = std::unique_ptr<Quill, TreeDeleter>;

// Copies every name into a std::string before freeing the array. Only the array itself is freed,
// not the single names.
std::vector<std::string> propertyNames(QUILLHANDLE node)
{
    char **names = nullptr;
    int n = Quill_createPropertyNamesArray(node, &names);
    // A zero or negative count becomes an empty range; a negative one used directly would put the
    // end before the start. With names still null, adding 0 is valid and the later free does
    // nothing.
    std::vector<std::string> out(names, names + (n > 0 ? n : 0));
    std::free(names);
    return out;
}

// Frees the allocated text after copying it. A null result turns into "<null>", because building a
// std::string from a null pointer is undefined, and the marker makes a failed comparison readable.
std::string text(QUILLHANDLE node)
{
    char *t = Quill_toStringAlloc(node);
    std::string s = t ? t : "<null>";
    std::free(t);
    return s;
}

// ASSERT_EQ needs a void function and returns only from this helper, so after a failure the
// calling test still runs on.
void setText(QUILLHANDLE node, const char *name, const char *value)
{
    ASSERT_EQ(Quill_setProperty(node, name, value, STRING_TYPE), QUILL_OK);
}

TEST(QuillProperties, OrderIsChainThenNewestFirst)
{
    Tree n(Quill_create("data"));
    // Byte sums: c 99 -> chain 9, d 100 -> 0, ab and ba 195 -> both chain 5.
    setText(n.get(), "c", "1");
    setText(n.get(), "d", "2");
    setText(n.get(), "ab", "3");
    setText(n.get(), "ba", "4");
    // Chains are listed by rising number: 0 gives d, 5 gives ba before ab because the later entry
    // goes in front, and 9 gives c. The order of insertion was c, d, ab, ba.
    EXPECT_EQ(propertyNames(n.get()), (std::vector<std::string>{"d", "ba", "ab", "c"}));
    EXPECT_EQ(text(n.get()), "data(d=\"2\",ba=\"4\",ab=\"3\",c=\"1\"){\n}\n");
}

TEST(QuillProperties, SetReplacesTypeAndValue)
{
    Tree n(Quill_create("data"));
    setText(n.get(), "x", "text");
    long five = 5;
    ASSERT_EQ(Quill_setProperty(n.get(), "x", &five, NUMBER_TYPE), QUILL_OK);
    // A lookup must name the stored type, so asking for text after the switch to a number yields
    // null.
    EXPECT_EQ(Quill_getProperty(n.get(), "x", STRING_TYPE), nullptr);
    auto *num = static_cast<long *>(Quill_getProperty(n.get(), "x", NUMBER_TYPE));
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(*num, 5);
    // One name shows that the second set replaced the entry instead of adding another x in front
    // of it.
    EXPECT_EQ(propertyNames(n.get()).size(), 1u);

    // Types that cannot be stored are refused and change nothing.
    EXPECT_EQ(Quill_setProperty(n.get(), "x", "t", BOOLEAN_TYPE), QUILL_EFAIL);
    // Here y does not exist yet, so the refused set must not leave an empty entry behind either.
    EXPECT_EQ(Quill_setProperty(n.get(), "y", "t", BYTEARRAY_TYPE), QUILL_EFAIL);
    EXPECT_EQ(*static_cast<long *>(Quill_getProperty(n.get(), "x", NUMBER_TYPE)), 5);
    EXPECT_EQ(Quill_getProperty(n.get(), "y", STRING_TYPE), nullptr);
}

TEST(QuillProperties, RemoveHandsTextToCallerUnlessFullFree)
{
    Tree n(Quill_create("data"));
    setText(n.get(), "kept", "mine");
    setText(n.get(), "gone", "freed");
    // The pointer has to be fetched before the removal, since afterwards no lookup can reach the
    // text. Passing 0 keeps it allocated, while passing 1 below frees it with the entry.
    char *kept = static_cast<char *>(Quill_getProperty(n.get(), "kept", STRING_TYPE));
    EXPECT_EQ(Quill_removeProperty(n.get(), "kept", 0), QUILL_OK);
    EXPECT_STREQ(kept, "mine");
    std::free(kept); // the caller owns it now
    EXPECT_EQ(Quill_removeProperty(n.get(), "gone", 1), QUILL_OK);
    EXPECT_EQ(Quill_removeProperty(n.get(), "gone", 1), QUILL_ENOPROP);
    EXPECT_TRUE(propertyNames(n.get()).empty());
}

TEST(QuillProperties, AppendGrowsTextAndRefusesNumbers)
{
    Tree n(Quill_create("data"));
    // The first append creates the property. The length limits what is taken: 3 of "abcXYZ" gives
    // "abc", then 3 of "defg" makes it "abcdef".
    ASSERT_EQ(Quill_appendStringToProperty(n.get(), "body", "abcXYZ", 3), QUILL_OK);
    ASSERT_EQ(Quill_appendStringToProperty(n.get(), "body", "defg", 3), QUILL_OK);
    EXPECT_STREQ(static_cast<char *>(Quill_getProperty(n.get(), "body", STRING_TYPE)), "abcdef");
    // Its own text appended to itself, although growing may move it.
    const char *own = static_cast<char *>(Quill_getProperty(n.get(), "body", STRING_TYPE));
    // The source lies inside the buffer being grown: own + 2 is "cdef", and its 4 characters make
    // "abcdefcdef". The pointer own may dangle after this call, so the next line looks the text up
    // again.
    ASSERT_EQ(Quill_appendStringToProperty(n.get(), "body", own + 2, 4), QUILL_OK);
    EXPECT_STREQ(static_cast<char *>(Quill_getProperty(n.get(), "body", STRING_TYPE)), "abcdefcdef");

    long value = 1234567;
    ASSERT_EQ(Quill_setProperty(n.get(), "count", &value, NUMBER_TYPE), QUILL_OK);
    // Appending to a number must fail before anything is written, or the characters would
    // overwrite the stored long, which is read back below.
    EXPECT_EQ(Quill_appendStringToProperty(n.get(), "count", "more text", 9), QUILL_EFAIL);
    auto *num = static_cast<long *>(Quill_getProperty(n.get(), "count", NUMBER_TYPE));
    ASSERT_NE(num, nullptr);
    EXPECT_EQ(*num, 1234567);
}

// Root and child both hold a property named host with different values, so the value returned
// tells which node a path reached. GoogleTest builds a new fixture for each test, so changes to
// the tree do not carry over.
class QuillPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.reset(Quill_create("event"));
        QUILLHANDLE data = Quill_create("data");
        setText(data, "host", "child-host");
        Quill_addQuill(root.get(), data);
        setText(root.get(), "host", "root-host");
    }
    Tree root;
};

TEST_F(QuillPaths, NodePaths)
{
    QUILLHANDLE data = Quill_getQuillByPath(root.get(), "data");
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(Quill_getQuillType(data), "data");
    EXPECT_EQ(Quill_getParent(data), root.get());
    // A missing index means 0, and surplus slashes are ignored. An empty path names the start node
    // itself, whereas a null path finds nothing.
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data[0]"), data);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "//data/"), data);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), ""), root.get());
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data[1]"), nullptr);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data/x"), nullptr);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data[-1]"), nullptr);
    // The index is too large for any built-in integer type, so it must be rejected rather than
    // wrapped or cut down to one that matches a child.
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data[99999999999999999999999]"), nullptr);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), nullptr), nullptr);

    QUILLHANDLE other = Quill_create("other");
    QUILLHANDLE second = Quill_create("data");
    Quill_addQuill(root.get(), other);
    Quill_addQuill(root.get(), second);
    // The index counts only siblings of the same type. The children are data, other, data, so
    // data[1] is the third child.
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data[1]"), second);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "other"), other);
}

TEST_F(QuillPaths, PropertyPaths)
{
    auto get = [&](const char *path) {
        return static_cast<const char *>(Quill_getPropertyByPath(root.get(), path, STRING_TYPE));
    };
    // The part before @ selects the node and the part after it the property. Without an @, the
    // whole path is a property name on the start node.
    EXPECT_STREQ(get("data@host"), "child-host");
    EXPECT_STREQ(get("@host"), "root-host");
    EXPECT_STREQ(get("host"), "root-host");
    EXPECT_EQ(get("data@"), nullptr);
    EXPECT_EQ(get("missing@host"), nullptr);
    EXPECT_EQ(Quill_getPropertyByPath(root.get(), "data@host", NUMBER_TYPE), nullptr);
}

TEST_F(QuillPaths, TypeCountSurvivesRemoval)
{
    QUILLHANDLE data = Quill_getQuillByPath(root.get(), "data");
    ASSERT_EQ(Quill_removeQuill(root.get(), data), QUILL_OK);
    EXPECT_EQ(Quill_getParent(data), nullptr);
    EXPECT_EQ(Quill_getQuillCount(root.get()), 0);
    EXPECT_EQ(Quill_getTypeCount(root.get(), "data"), 1);
    // The count still promises a child, but the lookup finds none.
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "data"), nullptr);
    // Removal detached the node, so destroying the root no longer reaches it and the test has to
    // destroy it.
    Quill_destroy(data);
    // A null node gives -1, which keeps it apart from a node with no children, which gives 0.
    EXPECT_EQ(Quill_getQuillCount(nullptr), -1);
}

TEST(QuillLinks, RefusesSecondParentAndCycles)
{
    Tree a(Quill_create("a"));
    Tree other(Quill_create("other"));
    QUILLHANDLE b = Quill_create("b");
    ASSERT_EQ(Quill_addQuill(a.get(), b), QUILL_OK);
    // A node has at most one parent. If this add succeeded, both Trees would hold b and destroy it
    // twice.
    EXPECT_EQ(Quill_addQuill(other.get(), b), QUILL_EARG);
    // Since b is already below a, this link would close a loop; adding a to itself is the shortest
    // such loop.
    EXPECT_EQ(Quill_addQuill(b, a.get()), QUILL_EARG);
    EXPECT_EQ(Quill_addQuill(a.get(), a.get()), QUILL_EARG);
    EXPECT_EQ(Quill_removeQuill(other.get(), b), QUILL_EARG);
    EXPECT_EQ(Quill_getQuillCount(a.get()), 1);
}

TEST(QuillLinks, NodeWithoutTypeCountsAsNull)
{
    Tree root(Quill_create("event"));
    QUILLHANDLE anon = Quill_create(nullptr);
    setText(anon, "k", "v");
    Quill_addQuill(root.get(), anon);
    EXPECT_EQ(Quill_getQuillType(anon), nullptr);
    // A node without a type is counted under the name "NULL", yet a path with that name does not
    // find it, and the text form writes nothing before its parenthesis.
    EXPECT_EQ(Quill_getTypeCount(root.get(), "NULL"), 1);
    EXPECT_EQ(Quill_getQuillByPath(root.get(), "NULL"), nullptr);
    EXPECT_EQ(text(root.get()), "event(){\n    (k=\"v\"){\n    }\n}\n");
}

// Records every visit and answers with a scripted result.
struct Recorder {
    std::vector<std::pair<std::string, int>> visits;
    std::string failType;
    // While failCode stays 0, the recorder answers 0 on every visit and only records.
    int failVisit = 0;
    int failCode = 0;

    // Being static, it can be passed as a plain callback; the Recorder arrives through out. The
    // type goes straight into a std::string, so walked trees must not contain nodes without a
    // type.
    static int method(QUILLHANDLE node, int visit, void *out)
    {
        auto *r = static_cast<Recorder *>(out);
        std::string type = Quill_getQuillType(node);
        r->visits.emplace_back(type, visit);
        return type == r->failType && visit == r->failVisit ? r->failCode : 0;
    }
};

using Visits = std::vector<std::pair<std::string, int>>;

class QuillWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.reset(Quill_create("r"));
        Quill_addQuill(root.get(), Quill_create("x"));
        Quill_addQuill(root.get(), Quill_create("y"));
    }
    // The recorder is shared by all walks of a test and only appends, so it must be cleared or
    // replaced between two walks.
    int walk(int order)
    {
        return Quill_walk(root.get(), Recorder::method, order, &rec);
    }
    Tree root;
    Recorder rec;
};

TEST_F(QuillWalk, Orders)
{
    EXPECT_EQ(walk(5), 0);
    EXPECT_EQ(rec.visits, (Visits{{"r", 1}, {"x", 1}, {"x", 3}, {"y", 1}, {"y", 3}, {"r", 3}}));
    rec.visits.clear();
    EXPECT_EQ(walk(7), 0);
    // Order 7 adds visit 2 to the visits 1 and 3 of order 5. For r it falls between x and y and
    // does not recur after y; a leaf gets it once.
    EXPECT_EQ(rec.visits, (Visits{{"r", 1}, {"x", 1}, {"x", 2}, {"x", 3}, {"r", 2},
                                  {"y", 1}, {"y", 2}, {"y", 3}, {"r", 3}}));
}

TEST_F(QuillWalk, SkipLeavesTheRestOfTheNode)
{
    rec.failType = "x";
    rec.failVisit = 1;
    rec.failCode = QUILL_WALK_SKIP;
    EXPECT_EQ(walk(5), 0);
    // Skipping on visit 1 drops visit 3 of x, but its sibling y and the parent are still finished,
    // and the walk returns 0 rather than the skip code.
    EXPECT_EQ(rec.visits, (Visits{{"r", 1}, {"x", 1}, {"y", 1}, {"y", 3}, {"r", 3}}));
}

TEST_F(QuillWalk, AnyNegativeResultEndsTheWalk)
{
    struct Case {
        const char *type;
        int visit;
        int code;
        Visits expected;
    };
    // The failing code comes back unchanged and no closing visits follow. With QUILL_EFAIL on
    // visit 3 of x, the record stops after four entries, without visits 2 and 3 of r.
    const Case cases[] = {
        {"x", 1, QUILL_WALK_ABORT, {{"r", 1}, {"x", 1}}},
        {"x", 3, QUILL_EFAIL, {{"r", 1}, {"x", 1}, {"x", 2}, {"x", 3}}},
        {"r", 2, -1, {{"r", 1}, {"x", 1}, {"x", 2}, {"x", 3}, {"r", 2}}},
        {"y", 1, -100, {{"r", 1}, {"x", 1}, {"x", 2}, {"x", 3}, {"r", 2}, {"y", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " visit " + std::to_string(c.visit));
        rec = Recorder{{}, c.type, c.visit, c.code};
        EXPECT_EQ(walk(7), c.code);
        EXPECT_EQ(rec.visits, c.expected);
    }
    // Positive results are not failures.
    rec = Recorder{{}, "x", 1, 1};
    EXPECT_EQ(walk(5), 0);
    EXPECT_EQ(rec.visits.size(), 6u);
}

TEST(QuillText, ExampleAndNesting)
{
    Tree root(Quill_create("event"));
    setText(root.get(), "a", "1");
    QUILLHANDLE data = Quill_create("data");
    Quill_addQuill(root.get(), data);
    EXPECT_EQ(text(root.get()), "event(a=\"1\"){\n    data(){\n    }\n}\n");

    long minus = -42;
    Quill_setProperty(data, "n", &minus, NUMBER_TYPE);
    Quill_addQuill(data, Quill_create("leaf"));
    // Each level indents by four spaces, closing braces included, and a number is written in
    // decimal between quotes like text.
    EXPECT_EQ(text(root.get()),
              "event(a=\"1\"){\n    data(n=\"-42\"){\n        leaf(){\n        }\n    }\n}\n");
}

TEST(QuillText, NeverWritesPastTheCallersStorage)
{
    Tree root(Quill_create("event"));
    std::string big(300000, 'v');
    setText(root.get(), "payload", big.c_str());
    const std::string whole = text(root.get());
    ASSERT_GT(whole.size(), 300000u);

    // The sizes cover room for the terminator alone, cuts early and late in the text, a buffer one
    // byte short, and an exact fit.
    for (size_t cap : {size_t(1), size_t(7), size_t(100000), whole.size(), whole.size() + 1}) {
        SCOPED_TRACE(cap);
        // Exactly cap bytes on the heap: a write beyond them is an ASan finding.
        auto area = std::make_unique<char[]>(cap);
        // The result is the full length whatever the capacity, so a caller can detect truncation.
        // With 7 bytes, "event(" and the terminator are stored.
        size_t full = Quill_toString(root.get(), area.get(), cap);
        EXPECT_EQ(full, whole.size());
        size_t kept = std::min(cap - 1, whole.size());
        EXPECT_EQ(std::strlen(area.get()), kept);
        EXPECT_EQ(std::string(area.get()), whole.substr(0, kept));
    }
    // A null buffer of size 0 only measures the text.
    EXPECT_EQ(Quill_toString(root.get(), nullptr, 0), whole.size());
}

TEST(QuillCopy, DeepAndIndependent)
{
    Tree root(Quill_create("event"));
    QUILLHANDLE data = Quill_create("data");
    setText(data, "host", "h1");
    long n = 7;
    Quill_setProperty(data, "n", &n, NUMBER_TYPE);
    Quill_addQuill(root.get(), data);
    Quill_addQuill(data, Quill_create("leaf"));

    Tree copy(Quill_copy(root.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Quill_getParent(copy.get()), nullptr);
    // Equal text covers types, nesting, property values and their order in one comparison.
    EXPECT_EQ(text(copy.get()), text(root.get()));
    // Changing the copy must leave "h1" in the source, which shows that the two trees do not share
    // the text.
    setText(Quill_getQuillByPath(copy.get(), "data"), "host", "changed");
    EXPECT_STREQ(static_cast<char *>(Quill_getPropertyByPath(root.get(), "data@host", STRING_TYPE)), "h1");
    EXPECT_EQ(*static_cast<long *>(Quill_getPropertyByPath(copy.get(), "data@n", NUMBER_TYPE)), 7);
}

TEST(QuillIterators, ChildrenInOrder)
{
    Tree root(Quill_create("r"));
    // Created while the root has no children, the iterator still finds those added later once
    // getFirst is called.
    QuillIterator *it = QuillIterator_create(QUILL_CHILDREN_ITERATOR, root.get());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(QuillIterator_getFirst(it), nullptr);
    EXPECT_EQ(QuillIterator_getNext(it), nullptr);

    QUILLHANDLE a = Quill_create("a"), b = Quill_create("b");
    Quill_addQuill(root.get(), a);
    Quill_addQuill(root.get(), b);
    EXPECT_EQ(QuillIterator_getNext(it), nullptr); // before getFirst
    EXPECT_EQ(QuillIterator_getFirst(it), a);
    EXPECT_EQ(QuillIterator_getNext(it), b);
    EXPECT_EQ(QuillIterator_getNext(it), nullptr);
    // Running off the end does not clear the position: the current node is still b.
    EXPECT_EQ(QuillIterator_getCurrent(it), b);
    // Destroying takes the address of the handle so that it can set the caller's pointer to null.
    EXPECT_EQ(QuillIterator_destroy(&it), 0);
    EXPECT_EQ(it, nullptr);

    QuillIterator *depth = QuillIterator_create(QUILL_DEPTH_ITERATOR, root.get());
    ASSERT_NE(depth, nullptr);
    // The root has two children by now, yet this kind of iterator can be created but yields no
    // node.
    EXPECT_EQ(QuillIterator_getFirst(depth), nullptr);
    EXPECT_EQ(QuillIterator_getNext(depth), nullptr);
    QuillIterator_destroy(&depth);
    EXPECT_EQ(QuillIterator_create(3, root.get()), nullptr);
}

TEST(QuillMisc, VersionAndComparison)
{
    EXPECT_STREQ(LumoQuill_getversion(), "1.0");
    const char *t = "abc";
    // The second argument is the address of a char pointer, not the text itself.
    EXPECT_EQ(_getQuillComparisonFunction("abc", &t), 0);
    EXPECT_EQ(_getQuillComparisonFunction("abd", &t), 1);
}

} // namespace
