// The collection's flat form: exact bytes, and defensive reading of payloads
// that came from another program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RegexpCollection.h"

namespace {

// Joins four bytes, lowest first, so the bytes 50 0 0 0 read as 50. Each byte is widened to
// uint32_t before its shift, so a top byte of 0xff never shifts into an int's sign bit. The index
// is unchecked: at + 3 must lie inside b.
uint32_t Word(const std::vector<unsigned char> &b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// The inverse of Word: 0xfffffffe is stored as fe ff ff ff. It overwrites four existing bytes and
// never grows the vector.
void SetWord(std::vector<unsigned char> *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<unsigned char> Payload(const RegexpCollection *c)
{
    // The 0xAA fill makes any byte the writer skips show up as non-zero; the padding check in
    // ExactLayout depends on it.
    std::vector<unsigned char> out(regexpCollectionPayloadLength(c), 0xAA);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(regexpCollectionWritePayload(c, out.data(), out.size()), static_cast<long>(out.size()));
    return out;
}

// Three entries: a plain one, a broken one (bad after a line), an empty one;
// the first has matched, so matched state is present that must not travel.
RegexpCollection *Sample()
{
    RegexpCollection *c = regexpCollectionCreate(50);
    regexpCollectionAdd(c, "title", "<title>.*</title>");
    regexpCollectionAdd(c, "broken", "a(b");
    regexpCollectionAdd(c, "none", nullptr);
    // Matching reports the broken expression on standard error, so the output is captured here and
    // dropped. The capture must end before a test starts its own, as only one can be active at a
    // time.
    testing::internal::CaptureStderr();
    regexpCollectionMatch(c, "<title>x</title>");
    testing::internal::GetCapturedStderr();
    return c;
}

TEST(RegexPayload, ExactLayout)
{
    RegexpCollection *c = Sample();
    const auto b = Payload(c);
    // A header of five words (20 bytes), then 608 bytes per entry: 80 for the name, 512 for the
    // expression and four words. That gives 1844 bytes here. The check is fatal because the
    // offsets below are read without bounds checks.
    ASSERT_EQ(b.size(), 20u + 3 * 608u);
    EXPECT_EQ(Word(b, 0), 3u);  // count
    EXPECT_EQ(Word(b, 4), 0u);  // matched is not carried
    EXPECT_EQ(Word(b, 8), 2u);  // failed
    EXPECT_EQ(Word(b, 12), 50u); // capacity
    EXPECT_EQ(Word(b, 16), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[20]), "title");
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[100]), "<title>.*</title>");
    for (size_t at = 20 + 5; at < 100; ++at)
        ASSERT_EQ(b[at], 0) << at; // fields are NUL-padded, no stale bytes
    // The first entry's words follow its texts: 20 + 80 + 512 = 612. The entry did match in
    // Sample, so a zero here shows the state was dropped.
    EXPECT_EQ(Word(b, 612), 0u); // matched
    EXPECT_EQ(Word(b, 616), 0u); // emitted
    EXPECT_EQ(Word(b, 620), 0u); // bad
    EXPECT_EQ(Word(b, 624), 0u); // match slot
    EXPECT_STREQ(reinterpret_cast<const char *>(&b[20 + 608]), "broken");
    // The bad words of the second and third entries, one and two strides of 608 further on.
    // Together they account for the failed count of 2 in the header.
    EXPECT_EQ(Word(b, 620 + 608), 1u);
    EXPECT_EQ(Word(b, 620 + 2 * 608), 1u);
    regexpCollectionDestroy(&c);
}

TEST(RegexPayload, RoundTripKeepsTextsAndBadMarksOnly)
{
    RegexpCollection *c = Sample();
    const auto b = Payload(c);
    RegexpCollection *back = regexpCollectionReadPayload(b.data(), b.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 3);
    EXPECT_EQ(back->capacity, 50);
    EXPECT_EQ(back->matched, 0);
    EXPECT_EQ(back->failed, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(back->entries[i]->name, c->entries[i]->name);
        EXPECT_STREQ(back->entries[i]->expression, c->entries[i]->expression);
        EXPECT_EQ(back->entries[i]->bad, c->entries[i]->bad);
        EXPECT_EQ(back->entries[i]->matched, 0);
        EXPECT_EQ(back->entries[i]->match, nullptr);
    }
    // The copy works: the broken entry is not tried again.
    testing::internal::CaptureStderr();
    // Only "title" matches, giving 1. The empty capture shows the bad mark travelled: without it,
    // "a(b" would be compiled again and report its error.
    EXPECT_EQ(regexpCollectionMatch(back, "<title>y</title>"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // By now the copy has a match of its own, yet it writes the same bytes as before, so neither
    // the matched count nor an entry's matched state leaks into the payload.
    EXPECT_EQ(Payload(back), b);
    regexpCollectionDestroy(&back);
    regexpCollectionDestroy(&c);

    // With no entries the payload is the header alone, and reading it must give an empty
    // collection, not a refusal.
    RegexpCollection *empty = regexpCollectionCreate(0);
    const auto e = Payload(empty);
    ASSERT_EQ(e.size(), 20u);
    RegexpCollection *emptyBack = regexpCollectionReadPayload(e.data(), e.size());
    ASSERT_NE(emptyBack, nullptr);
    EXPECT_EQ(emptyBack->count, 0);
    regexpCollectionDestroy(&emptyBack);
    regexpCollectionDestroy(&empty);
}

TEST(RegexPayload, WriteNeedsRoom)
{
    RegexpCollection *c = Sample();
    // Room for two of the three entries: 1236 bytes where 1844 are needed.
    std::vector<unsigned char> small(20 + 2 * 608);
    EXPECT_EQ(regexpCollectionWritePayload(c, small.data(), small.size()), -1);
    EXPECT_EQ(regexpCollectionWritePayload(nullptr, small.data(), small.size()), -1);
    regexpCollectionDestroy(&c);
}

TEST(RegexPayload, HostilePayloadsAreRefused)
{
    RegexpCollection *c = Sample();
    const auto good = Payload(c);
    regexpCollectionDestroy(&c);

    // One way to spoil a good payload: the length told to the reader, and one header word to
    // overwrite (0 is the count, 12 the capacity).
    struct Bad {
        const char *what;
        size_t length;
        size_t wordAt;
        uint32_t word;
    };
    // The length cases write the count 3 over itself, so only the length is wrong. In the others
    // one word breaks a rule: 0xffffffff is -1 when read as signed, and a count of 4 would need 20
    // + 4 * 608 = 2452 bytes where 1844 are given.
    const Bad cases[] = {
        {"empty", 0, 0, 3},
        {"shorter than the header", 19, 0, 3},
        {"shorter than its entries", good.size() - 1, 0, 3},
        {"count above capacity", good.size(), 12, 2},
        {"capacity above 50", good.size(), 12, 51},
        {"huge capacity", good.size(), 12, 0x7fffffff},
        {"negative count", good.size(), 0, 0xffffffff},
        {"negative capacity", good.size(), 12, 0xfffffffe},
        {"count claims more entries than sent", good.size(), 0, 4},
    };
    for (const Bad &bad : cases) {
        // A fresh copy for each case, so that one case's damage doesn't hide the next.
        auto b = good;
        SetWord(&b, bad.wordAt, bad.word);
        EXPECT_EQ(regexpCollectionReadPayload(b.data(), bad.length), nullptr) << bad.what;
    }
    EXPECT_EQ(regexpCollectionReadPayload(nullptr, 100), nullptr);
}

TEST(RegexPayload, UnterminatedTextsAreCutAndCountsRecomputed)
{
    std::vector<unsigned char> b(20 + 608, 0);
    SetWord(&b, 0, 1);
    SetWord(&b, 8, 40);   // failed: a lie, recounted from the entries
    SetWord(&b, 4, 7);    // matched: never taken over
    SetWord(&b, 12, 50);
    SetWord(&b, 16, 0xdeadbeef); // pointer slots are ignored
    memset(&b[20], 'n', 80);     // no NUL in the name field
    memset(&b[100], 'e', 512);   // nor in the expression field
    SetWord(&b, 612, 1);
    SetWord(&b, 616, 1);
    SetWord(&b, 620, 9);         // any non-zero bad word is a bad mark
    SetWord(&b, 624, 0xdeadbeef);
    std::vector<unsigned char> longer = b;
    longer.resize(b.size() + 100, 'x'); // trailing bytes beyond the entries are ignored

    // Both the exact 628 bytes and the 728 with a tail must give the same collection.
    for (const auto *payload : {&b, &longer}) {
        RegexpCollection *c = regexpCollectionReadPayload(payload->data(), payload->size());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->count, 1);
        EXPECT_EQ(c->matched, 0);
        EXPECT_EQ(c->failed, 1);
        // The last byte of each field gives way to the terminator: 80 bytes leave 79 characters,
        // 512 leave 511.
        EXPECT_EQ(std::string(c->entries[0]->name), std::string(79, 'n'));
        EXPECT_EQ(std::string(c->entries[0]->expression), std::string(511, 'e'));
        EXPECT_EQ(c->entries[0]->bad, 1);
        EXPECT_EQ(c->entries[0]->matched, 0);
        EXPECT_EQ(c->entries[0]->emitted, 0);
        EXPECT_EQ(c->entries[0]->match, nullptr);
        regexpCollectionDestroy(&c);
    }
}

} // namespace
