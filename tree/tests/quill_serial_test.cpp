// Serialised bytes: exact layout, round trips, and refusal of damaged or
// crafted input (the reader is fed bytes from the network).
#include "Quill.h"
#include "QuillCrc.h"
#include "QuillSerial.h"
#include "RealisticTree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TreeDeleter {
    void operator()(Quill *q) const { Quill_destroy(q); }
};
using Tree = std::unique_ptr<Quill, TreeDeleter>;

// Quill_DATAFree releases the byte buffer together with the struct, so Data owns both.
struct DataDeleter {
    void operator()(quillDATA *d) const { Quill_DATAFree(d); }
};
using Data = std::unique_ptr<quillDATA, DataDeleter>;

// A failed serialisation becomes an empty string, so callers can test with empty().
std::string bytesOf(QUILLHANDLE root)
{
    Data d(Quill_serialiseQuill(root));
    if (!d || d->data_size == 0)
        return {};
    // The length is passed because the bytes hold NULs; built from the pointer alone, the string
    // would end after the first "C".
    return std::string(d->buffer, static_cast<size_t>(d->data_size));
}

// Reads bytes through a heap copy of exactly their size, so any read outside
// them is an ASan finding.
Tree readBytes(const std::string &bytes)
{
    auto copy = std::make_unique<char[]>(bytes.size() ? bytes.size() : 1);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    // The struct only borrows the copy and is not given to Quill_DATAFree. The copy is gone once
    // this returns, so a tree that pointed into it would be caught when the tests read it.
    quillDATA d{static_cast<int>(bytes.size()), copy.get()};
    return Tree(Quill_quilliseDATA(&d));
}

// Builds the trailer independently of the serialiser but in the same format, so crafted bodies can
// carry a correct CRC. The string is made with its full size to keep the closing NUL, giving 14
// bytes.
std::string trailerFor(const std::string &body)
{
    char t[QUILL_TRAILER_SIZE];
    std::snprintf(t, sizeof t, "S%.11uM", static_cast<unsigned>(LumoCrc32(0, body.data(), body.size())));
    return std::string(t, sizeof t);
}

std::string items(std::initializer_list<const char *> list)
{
    std::string s;
    for (const char *i : list)
        s.append(i, std::strlen(i) + 1);
    return s;
}

std::string text(QUILLHANDLE node)
{
    char *t = Quill_toStringAlloc(node);
    // A null text becomes "<null>", as a std::string may not be built from a null pointer.
    std::string s = t ? t : "<null>";
    std::free(t);
    return s;
}

std::vector<std::string> propertyNames(QUILLHANDLE node)
{
    char **names = nullptr;
    int n = Quill_createPropertyNamesArray(node, &names);
    // The names are copied before the array is freed. A count of zero or less gives an empty list.
    std::vector<std::string> out(names, names + (n > 0 ? n : 0));
    std::free(names);
    return out;
}

Tree exampleTree()
{
    Tree root(Quill_create("event"));
    QUILLHANDLE data = Quill_create("data");
    Quill_setProperty(data, "a", "1", STRING_TYPE);
    Quill_addQuill(root.get(), data);
    return root;
}

TEST(QuillSerialise, ExampleByteForByte)
{
    Tree root = exampleTree();
    std::string body = items({"C", "event", "C", "data", "P", "a", "1", "L", "L"});
    // Each item costs its length plus a NUL: 2+6 for the event, 2+5 for data, 2+2+2 for the
    // property and 2+2 for the two closings, 25 in all. The trailer brings it to 39.
    ASSERT_EQ(body.size(), 25u);
    std::string bytes = bytesOf(root.get());
    ASSERT_EQ(bytes.size(), 39u);
    EXPECT_EQ(bytes.substr(0, 25), body);
    EXPECT_EQ(bytes.substr(25), trailerFor(body));
    EXPECT_EQ(bytes[25], 'S');
    // Eleven places for at most ten digits mean that the first digit is always 0. The digits fill
    // positions 26 to 36, so "M" falls on 37.
    EXPECT_EQ(bytes[26], '0');
    EXPECT_EQ(bytes[37], 'M');
    EXPECT_EQ(bytes[38], '\0');

    Tree back = readBytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(text(back.get()), "event(){\n    data(a=\"1\"){\n    }\n}\n");
}

TEST(QuillSerialise, TrailerHoldsTheFull32BitCrc)
{
    // Find a tree whose CRC has the top bit set: the trailer must show the
    // 10-digit value, still in exactly 14 bytes.
    for (int i = 0; i < 64; ++i) {
        Tree root(Quill_create("event"));
        Quill_setProperty(root.get(), "i", std::to_string(i).c_str(), STRING_TYPE);
        std::string bytes = bytesOf(root.get());
        std::string body = bytes.substr(0, bytes.size() - QUILL_TRAILER_SIZE);
        uint32_t crc = LumoCrc32(0, body.data(), body.size());
        // A CRC from 2147483648 up would come out negative if printed as a signed 32-bit number,
        // so smaller ones prove nothing here.
        if (crc < 0x80000000u)
            continue;
        EXPECT_EQ(bytes.substr(body.size()), trailerFor(body));
        // Skips the "S" and reads the 11 digits back as decimal.
        EXPECT_EQ(std::stoul(bytes.substr(body.size() + 1, 11)), crc);
        return;
    }
    FAIL() << "no CRC above 2^31 among 64 trees";
}

// The stream has no mark for the value's type, so -5 is written as the text "-5" and read as a
// string property. Asking for it as a number then gives null.
TEST(QuillSerialise, NumbersComeBackAsText)
{
    Tree root(Quill_create("watch"));
    long minus5 = -5;
    Quill_setProperty(root.get(), "severity", &minus5, NUMBER_TYPE);
    std::string bytes = bytesOf(root.get());
    EXPECT_EQ(bytes.substr(0, bytes.size() - QUILL_TRAILER_SIZE),
              items({"C", "watch", "P", "severity", "-5", "L"}));
    Tree back = readBytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(static_cast<char *>(Quill_getProperty(back.get(), "severity", STRING_TYPE)), "-5");
    EXPECT_EQ(Quill_getProperty(back.get(), "severity", NUMBER_TYPE), nullptr);
}

// The empty item holds the place of the type. Without it the reader would take "P" for the type
// and misread what follows. The second child shows that reading is back in step afterwards.
TEST(QuillSerialise, NodeWithoutTypeKeepsTheStreamInStep)
{
    Tree root(Quill_create("event"));
    QUILLHANDLE anon = Quill_create(nullptr);
    Quill_setProperty(anon, "k", "v", STRING_TYPE);
    Quill_addQuill(root.get(), anon);
    Quill_addQuill(root.get(), Quill_create("data"));
    std::string bytes = bytesOf(root.get());
    EXPECT_EQ(bytes.substr(0, bytes.size() - QUILL_TRAILER_SIZE),
              items({"C", "event", "C", "", "P", "k", "v", "L", "C", "data", "L", "L"}));
    Tree back = readBytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Quill_getQuillCount(back.get()), 2);
    EXPECT_NE(Quill_getQuillByPath(back.get(), "data"), nullptr);
}

TEST(QuillSerialise, ChainOrderSurvivesTheRoundTrip)
{
    // a (97), k (107) and u (117) all fall in chain 7.
    Tree root(Quill_create("data"));
    for (const char *name : {"a", "k", "u"})
        Quill_setProperty(root.get(), name, name, STRING_TYPE);
    std::string bytes = bytesOf(root.get());
    // Within a chain the newest property is written first, so insertion a, k, u comes out as u, k,
    // a. Inserting them in that order on reading turns the chain round, and the rebuilt node lists
    // a, k, u.
    EXPECT_EQ(bytes.substr(0, bytes.size() - QUILL_TRAILER_SIZE),
              items({"C", "data", "P", "u", "u", "P", "k", "k", "P", "a", "a", "L"}));
    Tree back = readBytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(propertyNames(back.get()), (std::vector<std::string>{"a", "k", "u"}));
}

TEST(QuillSerialise, RealisticTreeRoundTrip)
{
    Tree root(makeRealisticTree());
    QUILLHANDLE data = Quill_getQuillByPath(root.get(), "data");
    ASSERT_NE(data, nullptr);
    const auto elements = realisticElements();
    ASSERT_GE(elements.size(), 55u);

    std::string bytes = bytesOf(root.get());
    ASSERT_FALSE(bytes.empty());
    Tree back = readBytes(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(Quill_getQuillType(back.get()), "event");
    EXPECT_EQ(Quill_getQuillCount(back.get()), 1);
    QUILLHANDLE backData = Quill_getQuillByPath(back.get(), "data");
    ASSERT_NE(backData, nullptr);
    for (const auto &[name, value] : elements) {
        const char *got = static_cast<char *>(Quill_getProperty(backData, name.c_str(), STRING_TYPE));
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(value, got) << name;
    }
    // Together with the lookups above, equal counts show that nothing was added either.
    EXPECT_EQ(propertyNames(backData).size(), elements.size());

    // The reader reverses each chain: chains keep their order and a rebuilt
    // node lists each chain in the order the monitor inserted it.
    std::map<int, std::vector<std::string>> chains;
    for (const auto &e : elements) {
        // The chain is the sum of the name's bytes modulo 10: "port" gives 112+111+114+116 = 453,
        // so chain 3. The bytes are taken as unsigned so the sum cannot depend on the sign of
        // char.
        unsigned sum = 0;
        for (unsigned char c : e.first)
            sum += c;
        chains[static_cast<int>(sum % 10)].push_back(e.first);
    }
    // The map is sorted by chain number, so joining its lists gives chains in ascending order with
    // insertion order inside each.
    std::vector<std::string> expected;
    for (auto &[chain, names] : chains)
        expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(propertyNames(backData), expected);

    // Writing the rebuilt tree and reading it again gives the original order back.
    Tree again = readBytes(bytesOf(back.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(text(again.get()), text(root.get()));
    EXPECT_EQ(bytesOf(again.get()), bytes);
}

TEST(QuillRead, EveryFlippedByteOrTruncationIsRefused)
{
    Tree example = exampleTree();
    Tree realistic(makeRealisticTree());
    // The handles are borrowed; example and realistic own the trees and outlive the loop.
    for (QUILLHANDLE root : {example.get(), realistic.get()}) {
        const std::string bytes = bytesOf(root);
        ASSERT_NE(readBytes(bytes), nullptr);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Flips the lowest and the highest bit of each byte in turn, trailer included. CRC-32
            // detects every single-bit error in the body, so a refusal there is certain and not a
            // matter of luck.
            for (unsigned char mask : {0x01, 0x80}) {
                std::string damaged = bytes;
                damaged[i] = static_cast<char>(damaged[i] ^ mask);
                EXPECT_EQ(readBytes(damaged), nullptr) << "byte " << i;
            }
        }
        // Length 0 is included and the full length left out, so every proper prefix must fail.
        for (size_t len = 0; len < bytes.size(); ++len)
            EXPECT_EQ(readBytes(bytes.substr(0, len)), nullptr) << "length " << len;
    }
}

TEST(QuillRead, RecordShapes)
{
    struct Case {
        const char *what;
        std::string body;
        const char *expected; // text form, or null for a refusal
    };
    // A damaged start or an incomplete record refuses the whole input, while a missing "L",
    // unknown items and a second root are tolerated. In the "Q", "zz" case each unknown item is
    // passed over by itself until "P" is recognised.
    const Case cases[] = {
        {"empty body", "", nullptr},
        {"no C first", items({"X", "event", "L"}), nullptr},
        {"C without type", items({"C"}), nullptr},
        {"P without value", items({"C", "e", "P", "name"}), nullptr},
        {"missing L keeps what it has", items({"C", "e", "P", "a", "1"}), "e(a=\"1\"){\n}\n"},
        {"unknown items skipped", items({"C", "e", "Q", "zz", "P", "a", "1", "L"}), "e(a=\"1\"){\n}\n"},
        {"second root ignored", items({"C", "one", "L", "C", "two", "L"}), "one(){\n}\n"},
        {"broken child refuses all", items({"C", "e", "C"}), nullptr},
        {"type read back empty", items({"C", "", "L"}), "(){\n}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The trailer matches the body, so a refusal comes from the records and not from the CRC.
        Tree t = readBytes(c.body + trailerFor(c.body));
        if (!c.expected) {
            EXPECT_EQ(t, nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(text(t.get()), c.expected);
        }
    }
}

TEST(QuillRead, SmallOrNegativeSizesAreRefused)
{
    // A trailer over an empty body: the CRC is 0, and 14 bytes leave no room for a record.
    std::string fourteen = trailerFor("");
    // The explicit length keeps the NUL; otherwise the expected string would have 13 characters.
    EXPECT_EQ(fourteen, std::string("S00000000000M\0", 14));
    EXPECT_EQ(readBytes(fourteen), nullptr);
    char bytes[40] = "C";
    // The buffer really has 40 bytes, so only the stated size can cause the refusal. 13 is one
    // less than a trailer.
    for (int size : {-1, 0, 13}) {
        quillDATA d{size, bytes};
        EXPECT_EQ(Quill_quilliseDATA(&d), nullptr) << size;
    }
    quillDATA noBuffer{39, nullptr};
    EXPECT_EQ(Quill_quilliseDATA(&noBuffer), nullptr);
    EXPECT_EQ(Quill_quilliseDATA(nullptr), nullptr);
}

// Opens all levels before closing any, so two levels give C n C n L L. The trailer is correct,
// which leaves depth as the only thing to refuse.
std::string nested(int levels)
{
    std::string body;
    for (int i = 0; i < levels; ++i)
        body += items({"C", "n"});
    for (int i = 0; i < levels; ++i)
        body += items({"L"});
    return body + trailerFor(body);
}

TEST(QuillRead, NestingIsBounded)
{
    Tree deepest = readBytes(nested(QUILL_MAX_DEPTH));
    ASSERT_NE(deepest, nullptr);
    std::string path;
    // Starts at 1 because the path begins below the root: a tree of QUILL_MAX_DEPTH levels is
    // reached in one step fewer.
    for (int i = 1; i < QUILL_MAX_DEPTH; ++i)
        path += "n/";
    EXPECT_NE(Quill_getQuillByPath(deepest.get(), path.c_str()), nullptr);

    // One level more is refused, the same limit the serialiser applies through depthWithin.
    EXPECT_EQ(readBytes(nested(QUILL_MAX_DEPTH + 1)), nullptr);
    // Far deeper than any stack would bear if the reader recursed blindly.
    EXPECT_EQ(readBytes(nested(200000)), nullptr);
}

TEST(QuillRead, OversizedItemsAreRefusedOrCarriedWhole)
{
    // An item that runs to the end of the data without its NUL.
    std::string body = items({"C", "event", "P", "name"}) + std::string(1 << 20, 'x');
    EXPECT_EQ(readBytes(body + trailerFor(body)), nullptr);

    // A large but well-formed value comes through whole.
    Tree root(Quill_create("event"));
    std::string big(1 << 20, 'y');
    Quill_setProperty(root.get(), "page", big.c_str(), STRING_TYPE);
    Tree back = readBytes(bytesOf(root.get()));
    ASSERT_NE(back, nullptr);
    // Comparing with the whole string also checks the length, since a shortened value would
    // differ.
    EXPECT_EQ(big, static_cast<char *>(Quill_getProperty(back.get(), "page", STRING_TYPE)));
}

TEST(QuillSerialise, TreeTooDeepToReadIsNotWritten)
{
    Tree root(Quill_create("n"));
    QUILLHANDLE at = root.get();
    // The root is level 1, so the loop ends with exactly QUILL_MAX_DEPTH levels and at on the
    // deepest node.
    for (int i = 1; i < QUILL_MAX_DEPTH; ++i) {
        QUILLHANDLE child = Quill_create("n");
        Quill_addQuill(at, child);
        at = child;
    }
    EXPECT_FALSE(bytesOf(root.get()).empty());
    Quill_addQuill(at, Quill_create("n"));
    // Uses the result directly because bytesOf returns an empty string both for a null result and
    // for size 0, and here only the second is right.
    Data d(Quill_serialiseQuill(root.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data_size, 0);
    EXPECT_EQ(d->buffer, nullptr);
}

TEST(QuillChunked, GrowsGeometrically)
{
    // A unit of 0 selects the default of 1024 bytes.
    LumoChunked *c = LumoChunked_new(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->minimum_alloc, 1024u);
    EXPECT_EQ(c->buffer_octets, 1024u);
    int growths = 0;
    size_t room = c->buffer_octets;
    // Over four million requests of one byte show that growth depends on the amount stored and not
    // on the number of calls.
    for (int i = 0; i < (4 << 20); ++i) {
        char *p = LumoChunked_allocMore(c, 1);
        ASSERT_NE(p, nullptr);
        *p = static_cast<char>(i);
        // A changed capacity marks a growth; it must remain a multiple of the unit.
        if (c->buffer_octets != room) {
            EXPECT_EQ(c->buffer_octets % 1024, 0u);
            room = c->buffer_octets;
            ++growths;
        }
    }
    EXPECT_EQ(LumoChunked_getSize(c), size_t(4) << 20);
    // From 2^10 to 2^22 bytes takes 12 doublings, so the bound leaves one to spare.
    EXPECT_LE(growths, 13); // 1 KiB doubling to 4 MiB; a fixed unit would need 4095
    // One byte more than is stored is refused, and the next check shows that an allowed decrease
    // still works afterwards.
    EXPECT_EQ(LumoChunked_decreaseAlloc(c, (size_t(4) << 20) + 1), QUILL_EFAIL);
    EXPECT_EQ(LumoChunked_decreaseAlloc(c, 10), QUILL_OK);
    // The offset equal to the size is one past the last byte, so it has no pointer.
    EXPECT_EQ(LumoChunked_charPtr(c, LumoChunked_getSize(c)), nullptr);
    EXPECT_NE(LumoChunked_charPtr(c, 0), nullptr);
    LumoChunked_destroy(&c);
    EXPECT_EQ(c, nullptr);
}

TEST(QuillSerialise, PeekItemStopsAtTheEnd)
{
    std::string raw = items({"C", "e"}) + "unterminated";
    // The view borrows the storage of raw, which frees it, so LumoChunked_destroy is not called on
    // it. A std::string keeps a NUL just after its last character, so a search beyond the given
    // size would wrongly find an end for "unterminated".
    LumoChunked view{raw.data(), raw.size(), raw.size(), 1};
    SerialisedQuill state{&view, 0, 0};
    // A null position starts at the first item, and each successful call moves it on to the next.
    const char *pos = nullptr;
    EXPECT_STREQ(Quill_serialisedPeekItem(&state, &pos), "C");
    EXPECT_STREQ(Quill_serialisedPeekItem(&state, &pos), "e");
    const char *before = pos;
    EXPECT_EQ(Quill_serialisedPeekItem(&state, &pos), nullptr);
    // A failed call leaves the position where it was, so the caller does not skip the unfinished
    // item.
    EXPECT_EQ(pos, before);
}

} // namespace
