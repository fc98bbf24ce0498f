// A test's named expressions over the lines of a poll, and the result
// elements they yield.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "LumoZepMsg.h"
#include "RegexpCollection.h"

namespace {

// A result element list as the framework keeps it: ordered, add-or-replace.
struct Elements {
    // A vector rather than a map, because one test checks the order in which elements arrive.
    std::vector<std::pair<std::string, std::string>> items;
    // The default of -1 never refuses, and 0 refuses the very next add.
    int refuseAfter = -1; // number of adds that succeed before one fails

    // The pointer is good only until the next add, which may move the items.
    const std::string *Find(const std::string &name) const
    {
        for (const auto &item : items)
            if (item.first == name)
                return &item.second;
        return nullptr;
    }
};

// Stands in for the framework's add callback: 0 on success, -1 on refusal. A replacement uses up
// one of the allowed adds just as a new element does.
int AddElement(void *list, const char *name, const char *value, int replace)
{
    auto *elements = static_cast<Elements *>(list);
    if (elements->refuseAfter == 0)
        return -1;
    if (elements->refuseAfter > 0)
        --elements->refuseAfter;
    if (replace)
        for (auto &item : elements->items)
            if (item.first == name) {
                item.second = value;
                return 0;
            }
    elements->items.emplace_back(name, value);
    return 0;
}

// Gives each test a fresh collection at the largest capacity. Destroying through &c_ also copes
// with a null pointer if creation failed.
class Collection : public testing::Test {
protected:
    void SetUp() override { c_ = regexpCollectionCreate(REGEXP_COLLECTION_MAX); ASSERT_NE(c_, nullptr); }
    void TearDown() override { regexpCollectionDestroy(&c_); }

    // Feeds lines as the page reader does: until every entry is decided.
    int Feed(const std::vector<std::string> &lines)
    {
        int total = 0;
        for (const auto &line : lines) {
            // Bad entries count as decided too. With no entries at all this is 0 == 0, and no line
            // is fed.
            if (c_->matched + c_->failed == c_->count)
                break;
            total += regexpCollectionMatch(c_, line.c_str());
        }
        return total;
    }

    RegexpCollection *c_ = nullptr;
};

const std::vector<std::string> kPage = {"<html>", "<title>Status</title>",
                                        "Service is up since 10:42", "</html>"};

TEST_F(Collection, MatchedAndFailedEntriesGiveTheirElements)
{
    ASSERT_EQ(regexpCollectionAdd(c_, "x", "up since [0-9]+:[0-9]+"), 1);
    ASSERT_EQ(regexpCollectionAdd(c_, "y", "maintenance"), 1);
    // Only the third line fits x. No line fits y, which therefore stays undecided through all four
    // lines.
    EXPECT_EQ(Feed(kPage), 1);
    EXPECT_EQ(c_->matched, 1);
    // failed counts bad expressions, not unmatched ones, so y is absent here although its status
    // below is FAILED.
    EXPECT_EQ(c_->failed, 0);

    Elements out;
    EXPECT_EQ(regexpCollectionResults(c_, &out, 1, AddElement), 1);
    ASSERT_NE(out.Find("regexpStatusx"), nullptr);
    EXPECT_EQ(*out.Find("regexpStatusx"), "MATCHED");
    EXPECT_EQ(*out.Find("regexpMatchx"), "Service is up since 10:42"); // the whole line
    EXPECT_EQ(*out.Find("regexpStatusy"), "FAILED");
    EXPECT_EQ(out.Find("regexpMatchy"), nullptr);
}

TEST_F(Collection, ResultsOncePerPollAndAgainAfterReset)
{
    regexpCollectionAdd(c_, "x", "Status");
    Feed(kPage);
    Elements first, second;
    EXPECT_EQ(regexpCollectionResults(c_, &first, 0, AddElement), 1);
    // The first call marked the entry as emitted, so the second finds nothing to hand over.
    EXPECT_EQ(regexpCollectionResults(c_, &second, 0, AddElement), 0);
    EXPECT_TRUE(second.items.empty());

    ASSERT_EQ(regexpCollectionReset(c_), 1);
    EXPECT_EQ(c_->matched, 0);
    EXPECT_EQ(c_->entries[0]->match, nullptr);
    Elements third;
    // The return value counts matches only, so it is 0 although a status element was added.
    EXPECT_EQ(regexpCollectionResults(c_, &third, 0, AddElement), 0);
    EXPECT_EQ(*third.Find("regexpStatusx"), "FAILED"); // nothing fed since the reset

    // Needed a second time because the results call above marked the entry as emitted again.
    regexpCollectionReset(c_);
    Feed(kPage);
    Elements fourth;
    EXPECT_EQ(regexpCollectionResults(c_, &fourth, 0, AddElement), 1);
    // The second line is the first to contain "Status", and feeding stops there because the only
    // entry is decided.
    EXPECT_EQ(*fourth.Find("regexpMatchx"), "<title>Status</title>");
}

TEST_F(Collection, EmptyExpressionIsNoneAndCountsAsFailedOnce)
{
    // A null expression is stored as "", so it must behave just like the empty one added next.
    regexpCollectionAdd(c_, "e", nullptr);
    regexpCollectionAdd(c_, "f", "");
    regexpCollectionMatch(c_, "one");
    regexpCollectionMatch(c_, "two");
    // Two lines were tried on two entries, yet each counts once.
    EXPECT_EQ(c_->failed, 2);

    Elements with, without;
    EXPECT_EQ(regexpCollectionResults(c_, &with, 1, AddElement), 0);
    EXPECT_EQ(*with.Find("regexpStatuse"), "NONE");
    ASSERT_NE(with.Find("regexpMatche"), nullptr);
    EXPECT_EQ(*with.Find("regexpMatche"), "");

    // Clears the emitted marks, without which the next results call would add nothing.
    regexpCollectionReset(c_);
    EXPECT_EQ(c_->failed, 2); // bad marks outlive the poll
    EXPECT_EQ(regexpCollectionResults(c_, &without, 0, AddElement), 0);
    EXPECT_EQ(*without.Find("regexpStatusf"), "NONE");
    EXPECT_EQ(without.Find("regexpMatchf"), nullptr);
}

TEST_F(Collection, BrokenExpressionIsReportedOnceAndNeverTriedAgain)
{
    // The log goes to a temporary file so that the captured stderr holds only the reported errors
    // and can be compared exactly.
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    LumoZepMsgSetStream(log);
    LumoZepMsgSetLevel(LumoZepMSG_DEBUG);

    regexpCollectionAdd(c_, "open", "a(b");
    regexpCollectionAdd(c_, "close", "a)b");
    testing::internal::CaptureStderr();
    // Each line equals one of the expressions, so a fallback to plain text comparison would show
    // up as a match.
    regexpCollectionMatch(c_, "a(b");
    regexpCollectionMatch(c_, "a)b");
    const std::string errors = testing::internal::GetCapturedStderr();
    // Two lines against two expressions would give four reports if bad entries were tried again.
    EXPECT_EQ(errors, "regexp(3): unterminated ()\nregexp(3): unmatched ()\n");
    EXPECT_EQ(c_->failed, 2);
    EXPECT_EQ(c_->entries[0]->bad, 1);

    Elements out;
    EXPECT_EQ(regexpCollectionResults(c_, &out, 1, AddElement), 0);
    EXPECT_EQ(*out.Find("regexpStatusopen"), "FAILED");
    EXPECT_EQ(*out.Find("regexpStatusclose"), "FAILED");

    // The logger must let go of the file before fclose below, or later messages would go to a
    // closed stream.
    LumoZepMsgSetStream(stderr);
    rewind(log);
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, log) != nullptr)
        text += buffer;
    fclose(log);
    EXPECT_NE(text.find("Debug: Bad regular expression: 'a(b' - \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Debug: Bad regular expression: 'a)b' - \n"), std::string::npos) << text;
}

TEST_F(Collection, AddCutsTextsAndRefusesPastCapacity)
{
    const std::string longName(100, 'n');
    const std::string longExpression(600, 'e');
    ASSERT_EQ(regexpCollectionAdd(c_, longName.c_str(), longExpression.c_str()), 1);
    // The fields hold 80 and 512 bytes with the NUL, which leaves 79 and 511 characters.
    EXPECT_EQ(std::string(c_->entries[0]->name), std::string(79, 'n'));
    EXPECT_EQ(std::string(c_->entries[0]->expression), std::string(511, 'e'));
    // Starts at 1 because the long entry already fills the first slot.
    for (int i = 1; i < REGEXP_COLLECTION_MAX; ++i)
        ASSERT_EQ(regexpCollectionAdd(c_, "n", "e"), 1);
    EXPECT_EQ(regexpCollectionAdd(c_, "51st", "e"), 0);
    EXPECT_EQ(c_->count, REGEXP_COLLECTION_MAX);
    EXPECT_EQ(regexpCollectionAdd(nullptr, "n", "e"), 0);
    EXPECT_EQ(regexpCollectionCreate(REGEXP_COLLECTION_MAX + 1), nullptr);
    EXPECT_EQ(regexpCollectionCreate(-1), nullptr);

    // Element names are cut to 79 characters in all.
    regexpCollectionMatch(c_, std::string(511, 'e').c_str());
    Elements out;
    regexpCollectionElements(c_, &out, AddElement);
    regexpCollectionResults(c_, &out, 0, AddElement);
    // The prefixes take 6, 12 and 11 characters, leaving 73, 67 and 68 of the 79 for the name. The
    // match element exists because the line of 511 e's fits the cut expression.
    EXPECT_NE(out.Find(("regexp" + std::string(73, 'n'))), nullptr);
    EXPECT_NE(out.Find(("regexpStatus" + std::string(67, 'n'))), nullptr);
    EXPECT_NE(out.Find(("regexpMatch" + std::string(68, 'n'))), nullptr);
}

TEST_F(Collection, ElementsDescribeEveryExpression)
{
    regexpCollectionAdd(c_, "a", "x+y");
    regexpCollectionAdd(c_, "b", nullptr);
    Elements out;
    // No line has been fed: the descriptions do not depend on matching, and the empty expression
    // is counted as well.
    EXPECT_EQ(regexpCollectionElements(c_, &out, AddElement), 2);
    ASSERT_EQ(out.items.size(), 2u);
    EXPECT_EQ(out.items[0], std::make_pair(std::string("regexpa"), std::string("x+y")));
    EXPECT_EQ(out.items[1], std::make_pair(std::string("regexpb"), std::string("")));
}

TEST_F(Collection, AnElementThatCannotBeAddedIsMinusOne)
{
    regexpCollectionAdd(c_, "a", "Status");
    regexpCollectionAdd(c_, "b", "x");
    // The second line matches "Status", so that entry has two elements to add and the refusal can
    // fall between them.
    Feed(kPage);
    Elements refusing;
    refusing.refuseAfter = 1; // the status goes in, the match text does not
    EXPECT_EQ(regexpCollectionResults(c_, &refusing, 0, AddElement), -1);
    refusing.refuseAfter = 0;
    EXPECT_EQ(regexpCollectionElements(c_, &refusing, AddElement), -1);
}

TEST_F(Collection, HostileLineIsDecidedInOnePass)
{
    regexpCollectionAdd(c_, "h", "(x+x+)+y");
    // 2^20 x's followed by "zy": the z keeps y from directly following an x, so there is no match.
    // Trying every way of splitting the x's between the nested repeats would take exponential
    // time.
    std::string line(1 << 20, 'x');
    line += "zy";
    EXPECT_EQ(regexpCollectionMatch(c_, line.c_str()), 0);
    // Turns the z into an x, so y now follows the run. The miss left the entry undecided, so the
    // same entry is tried again.
    line[1 << 20] = 'x';
    EXPECT_EQ(regexpCollectionMatch(c_, line.c_str()), 1);
}

TEST(CollectionLifetime, DestroyClearsThePointer)
{
    RegexpCollection *c = regexpCollectionCreate(2);
    regexpCollectionAdd(c, "a", "a");
    // Makes the entry own a compiled engine and a copy of the line, so the destroy below has both
    // to free.
    regexpCollectionMatch(c, "a");
    EXPECT_EQ(regexpCollectionDestroy(&c), 1);
    EXPECT_EQ(c, nullptr);
    // The pointer is null by now, so a repeated destroy reports 0 instead of freeing twice.
    EXPECT_EQ(regexpCollectionDestroy(&c), 0);
    EXPECT_EQ(regexpCollectionDestroy(nullptr), 0);
    EXPECT_EQ(regexpCollectionReset(nullptr), 0);
    EXPECT_EQ(regexpCollectionMatch(nullptr, "a"), 0);
}

} // namespace
