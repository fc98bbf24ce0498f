// Framework utilities: growable strings, text helpers, the dotted-quad check,
// host and domain names, directory listing, reverse lookup and streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <unistd.h>

#include "TempTree.h"
#include "LumoCommsAddr.h"
#include "LumoUtil.h"

namespace fs = std::filesystem;

namespace {

// The base removes the need to manage the directory here; the field named path hides the base's
// path() function and lets the tests join names with the / operator.
struct TempDir : testsupport::TempDir {
    // The base is constructed before the field, so the directory name is ready when path is copied
    // from it.
    TempDir() : testsupport::TempDir("lumo-util"), path(testsupport::TempDir::path()) {}
    fs::path path;
};

// ---- growable string ----

TEST(Growstring, FirstAppendAndGrowthRule)
{
    struct growstring *s = nullptr;
    // A null handle is filled in by the first call, even with no text. Null text is accepted here
    // because the length is 0; with a length of 2 it is refused in the next test.
    ASSERT_EQ(growstring(&s, nullptr, 0), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, 100);
    EXPECT_EQ(s->length, 0);
    EXPECT_STREQ(s->buffer, "");

    const std::string ninety_nine(99, 'a');
    ASSERT_EQ(growstring(&s, ninety_nine.data(), 99), 0);
    EXPECT_EQ(s->capacity, 100) << "99 bytes and the terminator fit exactly";
    ASSERT_EQ(growstring(&s, "b", 1), 0);
    // The new capacity is the old one plus the added length plus 101: 100 + 1 + 101 = 202.
    EXPECT_EQ(s->capacity, 100 + 1 + 101);
    EXPECT_EQ(s->length, 100);
    EXPECT_EQ(std::string(s->buffer), ninety_nine + "b");

    std::string expected = s->buffer;
    // The pieces are 7 to 9 bytes long and add 4390 bytes to the 100 already there, so the buffer
    // has to grow many times and keep its content each time.
    for (int i = 0; i < 500; ++i) {
        const std::string piece = "piece" + std::to_string(i) + ";";
        ASSERT_EQ(growstring(&s, piece.data(), int(piece.size())), 0);
        expected += piece;
    }
    // Built from the stored length, so a stray zero byte inside the text would show. The
    // terminator is checked separately, and it is the reason why the length must stay below the
    // capacity.
    EXPECT_EQ(std::string(s->buffer, size_t(s->length)), expected);
    EXPECT_EQ(s->buffer[s->length], '\0');
    EXPECT_LT(s->length, s->capacity);

    growstring_free(&s);
    EXPECT_EQ(s, nullptr);
    growstring_free(&s); // freeing a null handle is harmless
}

// A failure is remembered in the handle: it is pointed at one shared marker, and later appends
// fail without trying again. A loop of appends can therefore be checked once at its end.
TEST(Growstring, FailureMarkerAbsorbsAppendsAndFree)
{
    struct growstring *s = nullptr;
    ASSERT_EQ(growstring(&s, "abc", 3), 0);
    // A size that cannot be allocated (it would overflow the int fields).
    EXPECT_EQ(growstring(&s, "x", INT_MAX - 10), -1);
    // The text passed is one character, far less than the stated length, so the refusal has to
    // come before anything is copied. The earlier "abc" can no longer be reached through the
    // handle.
    EXPECT_EQ(s, &gstr_failed);
    EXPECT_EQ(growstring(&s, "more", 4), -1);
    EXPECT_EQ(s, &gstr_failed);
    EXPECT_EQ(gstr_failed.buffer, nullptr) << "the shared marker is never written";
    // Freeing resets the handle to null but leaves the shared marker alone, so the handle can be
    // used again.
    growstring_free(&s);
    EXPECT_EQ(s, nullptr);

    EXPECT_EQ(growstring(nullptr, "a", 1), -1);
    EXPECT_EQ(growstring(&s, "a", -1), -1);
    EXPECT_EQ(growstring(&s, nullptr, 2), -1);
}

// ---- text helpers ----

TEST(UtilText, ChecksumCountsSignedBytes)
{
    uint32_t sum = 10;
    const unsigned char plus_minus[] = {0xFF, 0x01};
    checksumBytes(&sum, plus_minus, 2);
    // 0xFF counts as -1 and cancels the 1 that follows it; as unsigned bytes the two would add
    // 256.
    EXPECT_EQ(sum, 10u);
    const unsigned char low[] = {0x80};
    checksumBytes(&sum, low, 1);
    // 0x80 counts as -128, and 10 - 128 wraps to 4294967178. The letters below add 131 and bring
    // the sum back to 13.
    EXPECT_EQ(sum, uint32_t(10 - 128));
    checksumBytes(&sum, "AB", 2);
    EXPECT_EQ(sum, uint32_t(10 - 128 + 65 + 66));
}

// The block-wise sum must give exactly what adding each byte, last to first,
// gives: every length around the block size, every start alignment, and
// starting sums near the wrap.
TEST(UtilText, ChecksumMatchesBytewiseSumForAnyLengthAndAlignment)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // The longest read starts at offset 63 and takes 4096 bytes, so it ends at 4159, inside the
    // 4224 bytes.
    std::vector<unsigned char> data(4096 + 128);
    for (unsigned char &byte : data)
        byte = static_cast<unsigned char>(random());
    // The reference widens each byte with its sign and then adds as unsigned, where wrapping is
    // well defined.
    const auto bytewise = [](uint32_t sum, const unsigned char *p, int n) {
        for (int i = n - 1; i >= 0; --i)
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
        return sum;
    };
    const uint32_t starts[] = {0u, 1u, 0xFFFFFFF0u, 0x80000000u};
    std::vector<int> lengths;
    for (int n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (int n : {511, 512, 513, 1023, 1024, 1025, 4094, 4095, 4096})
        lengths.push_back(n);
    for (int offset = 0; offset < 64; ++offset)
        for (int n : lengths)
            for (uint32_t start : starts) {
                uint32_t sum = start;
                checksumBytes(&sum, data.data() + offset, n);
                ASSERT_EQ(sum, bytewise(start, data.data() + offset, n)) << "offset " << offset << " length " << n;
            }
    // All bytes 0x80 (the most negative) over many blocks.
    std::vector<unsigned char> low(5000, 0x80);
    // The total is -640000, far outside 16 bits, so partial sums kept in narrow lanes would
    // overflow if they were not widened in time.
    uint32_t sum = 7;
    checksumBytes(&sum, low.data(), static_cast<int>(low.size()));
    EXPECT_EQ(sum, uint32_t(7 - 128 * 5000));
}

// The character protects the one after it: in "^^^" the first is dropped, the second is kept, and
// the third has nothing to protect and is dropped.
TEST(UtilText, RemoveEscapeCharacter)
{
    const std::pair<const char *, const char *> cases[] = {
        {"^", ""}, {"a^^b", "a^b"}, {"a^b", "ab"}, {"ab^", "ab"}, {"^^^", "^"}, {"plain", "plain"}, {"", ""},
    };
    for (const auto &[in, out] : cases) {
        // The text is changed in place, so it needs a writable copy. The size of the string does
        // not follow, which is why the comparison goes by the terminator.
        std::string text = in;
        ASSERT_EQ(removeChar(text.data(), '^'), 0);
        EXPECT_STREQ(text.c_str(), out) << in;
    }
    EXPECT_EQ(removeChar(nullptr, '^'), -1);
}

TEST(UtilText, PrependNeedsTheBufferSize)
{
    char buffer[12] = "world";
    EXPECT_EQ(prependString(buffer, "hello ", 0), nullptr) << "no size, no write";
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(prependString(buffer, "hi ", sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "hi world");

    char cut[10];
    // The filler makes it visible whether the unused end of the buffer is really zeroed.
    memset(cut, 'Z', sizeof cut);
    strcpy(cut, "tail");
    EXPECT_EQ(prependString(cut, "a-long-", sizeof cut), cut);
    // "a-long-tail" has 11 characters; a size of 10 leaves room for 8 of them, and bytes 8 and 9
    // must be zero.
    EXPECT_STREQ(cut, "a-long-t") << "cut to size - 2 characters";
    for (size_t i = strlen(cut); i < sizeof cut; ++i)
        EXPECT_EQ(cut[i], '\0') << "rest of the buffer zeroed at " << i;

    EXPECT_EQ(prependString(nullptr, "x", 4), nullptr);
    EXPECT_EQ(prependString(buffer, nullptr, 4), nullptr);
}

TEST(UtilText, SearchHelpers)
{
    EXPECT_EQ(isCommentLine("# comment"), 1);
    EXPECT_EQ(isCommentLine(" # not"), 0);
    EXPECT_EQ(isCommentLine(""), 0);

    const char text[] = "a/b/c";
    // The search begins at the second pointer and includes it. From the c at index 4 it finds the
    // slash at 3, and the start itself is still examined, as the match on 'a' shows.
    EXPECT_EQ(findCharBackwards(text, text + 4, '/'), text + 3);
    EXPECT_EQ(findCharBackwards(text, text + 2, '/'), text + 1);
    EXPECT_EQ(findCharBackwards(text, text, 'a'), text);
    EXPECT_EQ(findCharBackwards(text + 2, text + 2, '/'), nullptr) << "never before start";
    EXPECT_EQ(findCharBackwards(text + 3, text + 2, '/'), nullptr);

    const char header[] = "Content-TYPE: text/HTML";
    EXPECT_EQ(stristr(header, "content-type"), header);
    EXPECT_EQ(stristr(header, "html"), header + 19);
    EXPECT_EQ(stristr(header, "xml"), nullptr);
    // An empty search text matches at the start, as with strstr.
    EXPECT_EQ(stristr(header, ""), header);
}

TEST(UtilText, DottedQuadIsDecimalWithTheTransportsCodes)
{
    // The place of a fault matters as well as its kind: 256 gives 1 in the first part and 4 in the
    // last. A dot at the end counts as an empty part (5), not as a wrong number of parts (2).
    const std::pair<const char *, int> cases[] = {
        {"10.0.0.1", 0},    {"010.0.0.1", 0},  {"255.255.255.255", 0}, {"", 8},          {"1.2.3.a", 7},
        {"1.2.3.-4", 7},    {"1..2.3", 5},     {"1.2.3.4.", 5},        {"1.2.3", 2},     {"1.2.3.4.5", 2},
        {"1234.1.1.1", 3},  {"256.1.1.1", 1},  {"1.2.3.256", 4},       {" 1.2.3.4", 7},
    };
    for (const auto &[text, code] : cases) {
        EXPECT_EQ(checkDottedQuad(text), code) << text;
        // Both checks must give the same code, so a change to one of them has to be made in the
        // other.
        EXPECT_EQ(checkDottedQuad(text), commsValidateIPAddr(text)) << text;
    }
    EXPECT_EQ(checkDottedQuad(nullptr), 8);
    // Leading zeros are decimal, not octal.
    uint32_t address = 0;
    ASSERT_EQ(commsParseDottedQuad("010.0.0.010", &address), 1);
    // The address is in network order, hence ntohl. Read as octal, 010 would be 8 and not 10.
    EXPECT_EQ(ntohl(address), (10u << 24) | 10u);
}

// ---- time, names ----

TEST(UtilTime, ClockHasMicroseconds)
{
    const time_t before = time(nullptr);
    const long double now = currentTimeSeconds();
    const time_t after = time(nullptr);
    EXPECT_GE(now, static_cast<long double>(before));
    // time cuts off the fraction, so the clock may be up to one second ahead of it: with 100
    // afterwards, 100.7 passes and 101 does not.
    EXPECT_LT(now, static_cast<long double>(after) + 1.0L);
    EXPECT_TRUE(pthread_equal(currentThreadId(), pthread_self()));
}

TEST(HostNames, ResolverDomainRules)
{
    TempDir dir;
    // A domain line wins over search wherever it stands, and only its first word counts. A tab may
    // follow the keyword, a carriage return is not part of the name, the last line needs no end,
    // and "domainname" is not taken for "domain".
    const struct {
        const char *content;
        const char *domain;
    } cases[] = {
        {"nameserver 127.0.0.1\ndomain example.org\nsearch other.net\n", "example.org"},
        {"search first.net second.net\ndomain\tlater.org trailing\n", "later.org"},
        {"search  first.net second.net\r\n", "first.net"},
        {"domainname wrong.org\nsearch right.org", "right.org"},
        {"domain\nsearch\n", nullptr},
        {"nameserver 127.0.0.1\n", nullptr},
        {"", nullptr},
    };
    int i = 0;
    for (const auto &c : cases) {
        // A new file name per case keeps a remembered answer for one file from serving another.
        const fs::path path = dir.path / ("resolv" + std::to_string(i++));
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before it is read.
        std::ofstream(path) << c.content;
        char *domain = resolvConfDomain(path.c_str());
        if (c.domain == nullptr) {
            EXPECT_EQ(domain, nullptr) << c.content;
        } else {
            ASSERT_NE(domain, nullptr) << c.content;
            EXPECT_STREQ(domain, c.domain);
        }
        free(domain);
    }
    EXPECT_EQ(resolvConfDomain((dir.path / "absent").c_str()), nullptr);
}

// The file is read again only when it changed: each change of the same path
// (rewritten in place, replaced, made unreadable, removed) shows at once.
TEST(HostNames, ResolverDomainFollowsTheFile)
{
    TempDir dir;
    const fs::path path = dir.path / "resolv.conf";
    // Copies the answer and frees it, with "(none)" in place of null, so that the steps below can
    // compare plain strings.
    const auto domain = [&path]() {
        char *text = resolvConfDomain(path.c_str());
        const std::string result = text != nullptr ? text : "(none)";
        free(text);
        return result;
    };
    std::ofstream(path) << "domain first.org\n";
    EXPECT_EQ(domain(), "first.org");
    EXPECT_EQ(domain(), "first.org");
    // Same size, written again at once: only the times tell it apart.
    std::ofstream(path) << "domain other.org\n";
    EXPECT_EQ(domain(), "other.org");
    const fs::path replacement = dir.path / "next";
    std::ofstream(replacement) << "search replaced.net\n";
    // The rename puts a different file under the same path, unlike the rewrites in place before
    // it.
    fs::rename(replacement, path);
    EXPECT_EQ(domain(), "replaced.net");
    std::ofstream(path) << "nameserver 127.0.0.1\n";
    // A file that no longer names a domain must clear the remembered answer, not leave it
    // standing.
    EXPECT_EQ(domain(), "(none)");
    std::ofstream(path) << "domain back.org\n";
    EXPECT_EQ(domain(), "back.org");
    fs::remove(path);
    EXPECT_EQ(domain(), "(none)");

    // A file that has settled is answered from memory until it changes.
    std::ofstream(path) << "domain settled.org\n";
    // After the wait the file's times lie well in the past. The later rewrite has the same length
    // again, so the size cannot give the change away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(domain(), "settled.org");
    EXPECT_EQ(domain(), "settled.org");
    std::ofstream(path) << "domain changed.org\n";
    EXPECT_EQ(domain(), "changed.org");
}

TEST(HostNames, HostAndNisDomainOfThisMachine)
{
    // The two odd start values show that the function sets a missing domain to null itself; left
    // untouched, they would fail the comparisons below.
    char *host = nullptr, *dns = reinterpret_cast<char *>(1), *nis = reinterpret_cast<char *>(1);
    ASSERT_EQ(getHostDomainNames(&host, &dns, &nis), 0);

    char system_name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(system_name, sizeof system_name - 1), 0);
    ASSERT_NE(host, nullptr);
    // The name is cut at the first dot, "box.example.org" to "box"; without a dot strcspn gives
    // the full length and nothing is cut.
    EXPECT_EQ(std::string(host), std::string(system_name).substr(0, strcspn(system_name, ".")));

    char *expected_dns = resolvConfDomain("/etc/resolv.conf");
    // Both must be null or both set, as this machine may or may not have a domain configured.
    EXPECT_EQ(dns == nullptr, expected_dns == nullptr);
    if (dns != nullptr && expected_dns != nullptr) {
        EXPECT_STREQ(dns, expected_dns);
    }
    free(expected_dns);

    // "(none)" is how the system says no NIS domain is set.
    char system_nis[512] = {};
    ASSERT_EQ(getdomainname(system_nis, sizeof system_nis - 1), 0);
    if (system_nis[0] == '\0' || strcmp(system_nis, "(none)") == 0) {
        EXPECT_EQ(nis, nullptr);
    } else {
        ASSERT_NE(nis, nullptr);
        EXPECT_STREQ(nis, system_nis);
    }
    free(host);
    free(dns);
    free(nis);

    char *only_host = nullptr;
    // A caller may pass null for the names it does not want.
    EXPECT_EQ(getHostDomainNames(&only_host, nullptr, nullptr), 0);
    free(only_host);
}

// ---- directory, lookup, streams ----

TEST(ListDirectory, NamesWithoutDotsAndDefault)
{
    TempDir dir;
    for (const char *name : {"a.xml", "b.xml", "default", ".hidden"})
        std::ofstream(dir.path / name) << "x";
    fs::create_directory(dir.path / "sub");
    List names = listDirectory(dir.path.c_str());
    ASSERT_NE(names, nullptr);
    std::set<std::string> seen;
    for (void *item = ListFirst(names); item != nullptr; item = ListNext(item))
        seen.insert(static_cast<const char *>(item));
    // Hidden files and directories are listed, while "default" is left out along with the dot
    // entries. The set removes the dependence on directory order; the count below catches a name
    // listed twice.
    EXPECT_EQ(seen, (std::set<std::string>{"a.xml", "b.xml", ".hidden", "sub"}));
    EXPECT_EQ(ListNumItems(names), 4u);
    ListDestroy(names, ListFree, nullptr);

    EXPECT_EQ(listDirectory((dir.path / "absent").c_str()), nullptr);
    EXPECT_EQ(listDirectory(nullptr), nullptr);
}

TEST(ReverseLookup, LoopbackHasANameAndBadInputHasNone)
{
    struct in_addr loopback {};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    // The address is passed in network order with its size and family. The name found belongs to
    // the caller.
    char *name = reverseLookup("127.0.0.1", &loopback, sizeof loopback, AF_INET);
    ASSERT_NE(name, nullptr) << "127.0.0.1 is in the hosts file";
    EXPECT_GT(strlen(name), 0u);
    free(name);

    // Cleared first so that EINVAL must come from this call. Two bytes are too few for an IPv4
    // address, which takes four.
    errno = 0;
    EXPECT_EQ(reverseLookup("bad", &loopback, 2, AF_INET), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(reverseLookup("bad", &loopback, sizeof loopback, AF_UNIX), nullptr);
}

TEST(Streams, ThinWrappers)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_GE(writeString("first line\nsecond\n", file), 0);
    rewind(file);
    char line[8];
    // The buffer of 8 takes 7 characters and a terminator, so the 11 characters of the first line
    // arrive in two calls, 7 and then 4.
    ASSERT_NE(readLine(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "first l") << "at most size - 1 characters";
    ASSERT_NE(readLine(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "ine\n") << "the line end stays";
    // Zeroed so that the bytes read end in a terminator, which readBytes is not relied on to add.
    // It asks for 16 and gets the 7 that are left.
    char bytes[16] = {};
    EXPECT_EQ(readBytes(bytes, sizeof bytes, file), 7u);
    EXPECT_STREQ(bytes, "second\n");
    EXPECT_EQ(readLine(line, sizeof line, file), nullptr);
    fclose(file);
}

} // namespace
