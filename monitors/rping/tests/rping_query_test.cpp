// The remote-ping monitor in-process: the query parser's table of cases,
// the node's room, formatascii, router types as script names and the
// masking of the community.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LumoZep.h"
#include "LumoZepMsg.h"
#include "PropertyTable.h"
#include "QueryNode.h"
#include "RpingInternal.h"
#include "RpingMonitor.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes come back as they are. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A private install directory and the core library with its log in a file.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lumo-rping-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        // Set before the library is initialised, so a lookup of the variable from then on finds
        // the private directory.
        setenv("TARNHOME", home_.c_str(), 1);
        ASSERT_EQ(LumoZepInitialise("rpingtest", "rping tests"), LumoZepOK);
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        logPath_ = home_ + "/rping.log";
        log_ = fopen(logPath_.c_str(), "a");
        ASSERT_NE(log_, nullptr);
        LumoZepMsgSetStream(log_);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        // Set last: a failed ASSERT above returns from SetUp early and leaves the pointer null.
        instance = this;
    }
    void TearDown() override
    {
        // The library is pointed back at stderr before the log is closed, so a later message
        // cannot go to a closed stream.
        LumoZepMsgSetStream(stderr);
        fclose(log_);
        // The overload with an error code does not throw for a file system error. A directory that
        // cannot be removed is left behind without failing the run.
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
    // What was logged since the last call.
    std::string NewLog()
    {
        // The file is read back through a second stream, so buffered text must reach it first.
        // Without the flush, lines would be missing here and turn up in a later call.
        fflush(log_);
        const std::string all = ReadFile(logPath_);
        // seen_ is the length of the log at the last call. With 120 bytes seen and 200 in the
        // file, the last 80 are returned. The log is only appended to, so the offset stays within
        // the text.
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }
    const std::string &Home() const { return home_; }
    // GoogleTest owns the environment object. This pointer is how the tests reach it.
    inline static CoreEnvironment *instance = nullptr;

private:
    std::string home_;
    std::string logPath_;
    FILE *log_ = nullptr;
    size_t seen_ = 0;
};

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership and deletes it; it must not be deleted here.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// Lets unique_ptr release a node through free_query_node on each way out of a test, a failed
// ASSERT included. unique_ptr does not call it for a null pointer.
struct NodeDeleter {
    void operator()(QueryNode *node) const { free_query_node(node); }
};
using NodePtr = std::unique_ptr<QueryNode, NodeDeleter>;

// A node as the profile reader makes it for these tokens.
NodePtr MakeNode(const std::vector<std::string> &tokens)
{
    // Sized from the number of tokens, so tests can check that the parser's slots fit. The node is
    // filled in but not parsed; a failed allocation is handed back as null for the test to check.
    NodePtr node(init_query_node(int(tokens.size()) + QUERY_TALLY_BASE, &QUERY_LAYOUT_RPING));
    if (!node)
        return node;
    std::string text;
    // Each token is quoted, so an empty one still holds its position: {"a", ""} becomes "a" ""
    // with one space between. Quotes inside a token are not escaped.
    for (const std::string &token : tokens)
        text += (text.empty() ? "\"" : " \"") + token + "\"";
    query_node_set(node.get(), QUERY_SLOT_QUERY, text.c_str());
    query_node_set(node.get(), QUERY_SLOT_FILE, "f.xml");
    query_node_set(node.get(), QUERY_SLOT_LINE, "1");
    return node;
}

// An unset slot and an empty one both read as "", so an expected "" accepts either.
std::string Slot(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "";
}

// router, type, remote, community, vpn, pings, size, packet timeout,
// retries, poll, retests, retest interval [, timeout [, extra]]
std::vector<std::string> Tokens(std::map<int, std::string> changes = {}, size_t count = 12)
{
    std::vector<std::string> tokens = {"10.0.0.1", "disman", "10.9.9.9", "s3cret", "vpn1", "5",
                                       "100",      "2000",   "1",        "600",    "0",    "0",
                                       "30",       "extra"};
    // The first resize can only lengthen the list: a count of 15 adds one "more" after the
    // fourteen tokens. The second cuts it to the count, so 12 drops "30" and "extra".
    tokens.resize(std::max(count, tokens.size()), "more");
    tokens.resize(count);
    // Positions count from 0 and are applied after the cut, so each must be below the count.
    // Changing the timeout at position 12 needs a count of at least 13.
    for (const auto &[position, text] : changes)
        tokens[size_t(position)] = text;
    return tokens;
}

// Each row is parsed in a node of its own and checked for the return code, the listed slots and
// the logged text.
TEST(RpingQuery, TableOfCases)
{
    struct Case {
        const char *what;
        std::vector<std::string> tokens;
        int rc;
        std::map<int, std::string> slots;
        // A part of the expected message. Null means the log is not compared, not that nothing was
        // logged.
        const char *logged;
    };
    // The rows start from valid tokens and change only what they test. Without a thirteenth token
    // the timeout takes the poll interval, 600. Numbers out of range are moved to the nearest
    // bound and logged, as 20000 to 18000 for the packet size, while an empty address or router
    // type fails the parse. With both the router type and the remote host empty, the router type
    // is the one reported. 3000000000 retests do not fit a signed 32-bit integer and become
    // 2147483647.
    const Case cases[] = {
        {"twelve tokens", Tokens({}, 12), 0,
         {{QUERY_SLOT_HOST, "10.0.0.1"}, {RPING_SLOT_ROUTER_TYPE, "disman"}, {RPING_SLOT_REMOTE_HOST, "10.9.9.9"},
          {RPING_SLOT_COMMUNITY, "s3cret"}, {RPING_SLOT_VPN, "vpn1"}, {RPING_SLOT_NUM_PINGS, "5"},
          {RPING_SLOT_PACKET_SIZE, "100"}, {RPING_SLOT_PACKET_TIMEOUT, "2000"}, {RPING_SLOT_RETRIES, "1"},
          {QUERY_SLOT_POLL_INTERVAL, "600"}, {QUERY_SLOT_RETESTS, "0"}, {QUERY_SLOT_RETEST_INTERVAL, "0"},
          {QUERY_SLOT_TIMEOUT, "600"}, {QUERY_SLOT_EXTRA, ""}},
         nullptr},
        {"fourteen tokens", Tokens({}, 14), 0, {{QUERY_SLOT_TIMEOUT, "30"}, {QUERY_SLOT_EXTRA, "extra"}}, nullptr},
        {"fifteen tokens", Tokens({}, 15), -1, {}, "Too many tokens in query"},
        {"empty router address", Tokens({{0, ""}}), -1, {},
         "Parse error at line 1 of configuration file f.xml - Invalid value for server"},
        {"empty remote host", Tokens({{2, ""}}), -1, {},
         "Parse error at line 1 of configuration file f.xml - Invalid value for server"},
        {"empty router type", Tokens({{1, ""}}), -1, {},
         "Parse error at line 1 of configuration file f.xml - Invalid value for router type"},
        {"empty router type and remote host", Tokens({{1, ""}, {2, ""}}), -1, {},
         "Parse error at line 1 of configuration file f.xml - Invalid value for router type"},
        {"pings not a number", Tokens({{5, "abc"}}), 0, {{RPING_SLOT_NUM_PINGS, "5"}},
         "Using default value 5 for numPings in place of invalid value abc at line 1 of configuration file f.xml"},
        {"empty pings", Tokens({{5, ""}}), 0, {{RPING_SLOT_NUM_PINGS, "5"}}, nullptr},
        {"pings past the bound", Tokens({{5, "3000000000"}}), 0, {{RPING_SLOT_NUM_PINGS, "2000000000"}},
         "Using numPings of 2000000000 for entry at line 1 of configuration file f.xml - Value 3000000000 is above "
         "maximum allowed"},
        {"packet size", Tokens({{6, "20000"}}), 0, {{RPING_SLOT_PACKET_SIZE, "18000"}},
         "Using packetSize of 18000 for entry at line 1 of configuration file f.xml - Value 20000 is above maximum "
         "allowed"},
        {"packet timeout beyond 64 bits", Tokens({{7, "99999999999999999999999"}}), 0,
         {{RPING_SLOT_PACKET_TIMEOUT, "20000"}},
         "Using packetTimeout of 20000 for entry at line 1 of configuration file f.xml - Value "
         "99999999999999999999999 is above maximum allowed"},
        {"retries", Tokens({{8, "25"}}), 0, {{RPING_SLOT_RETRIES, "20"}},
         "Using retries of 20 for entry at line 1 of configuration file f.xml - Value 25 is above maximum allowed"},
        {"poll interval below MinPoll", Tokens({{9, "10"}}), 0, {{QUERY_SLOT_POLL_INTERVAL, "60"}},
         "Using poll interval of 60 for entry at line 1 of configuration file f.xml - Value 10 is below minimum "
         "allowed"},
        {"timeout below 5", Tokens({{12, "2"}}, 13), 0, {{QUERY_SLOT_TIMEOUT, "5"}},
         "Using timeout of 5 for entry at line 1 of configuration file f.xml - Value 2 is below minimum allowed"},
        {"retests that would wrap", Tokens({{10, "3000000000"}, {11, "60"}}), 0,
         {{QUERY_SLOT_RETESTS, "2147483647"}, {QUERY_SLOT_RETEST_INTERVAL, "60"}},
         "Using failure retests of 2147483647"},
        {"retest interval 0 with retests", Tokens({{10, "2"}, {11, "0"}}), 0, {{QUERY_SLOT_RETEST_INTERVAL, "600"}},
         "Failure retest interval 0 is invalid, resetting to poll interval 600"},
        {"retest interval past the poll interval", Tokens({{10, "2"}, {11, "900"}}), 0,
         {{QUERY_SLOT_RETEST_INTERVAL, "600"}}, "Failure retest interval 900 is invalid, resetting to poll interval 600"},
        {"retest interval without retests", Tokens({{10, "0"}, {11, "30"}}), 0, {{QUERY_SLOT_RETEST_INTERVAL, "30"}},
         "Failure retest interval 30 ignored as failure retests is 0"},
        {"escapes removed", Tokens({{3, "pub^^l^ic"}}), 0, {{RPING_SLOT_COMMUNITY, "pub^lic"}}, nullptr},
        {"router type kept as written", Tokens({{1, "DisMan"}}), 0, {{RPING_SLOT_ROUTER_TYPE, "DisMan"}}, nullptr},
    };
    for (const Case &c : cases) {
        // Discards what earlier cases or tests logged, so the next NewLog returns this case's
        // messages alone.
        CoreEnvironment::instance->NewLog();
        NodePtr node = MakeNode(c.tokens);
        ASSERT_TRUE(node) << c.what;
        EXPECT_EQ(parseRpingQuery(node.get()), c.rc) << c.what;
        for (const auto &[slot, text] : c.slots)
            EXPECT_EQ(Slot(node.get(), slot), text) << c.what << ": slot " << slot;
        const std::string log = CoreEnvironment::instance->NewLog();
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
        }
        // Checked for each row, whether it parses or fails: no message may show this community in
        // clear.
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << c.what;
    }
}

// Twelve tokens stand before the bare #, so the node is sized for twelve. The 30 after it is not
// taken as the timeout, which falls back to the poll interval, 600, and the extra slot stays
// empty.
TEST(RpingQuery, AnUnquotedHashEndsTheQuery)
{
    NodePtr node(init_query_node(12 + QUERY_TALLY_BASE, &QUERY_LAYOUT_RPING));
    ASSERT_TRUE(node);
    query_node_set(node.get(), QUERY_SLOT_QUERY,
                   "r disman h c v 5 100 2000 1 600 0 0 # 30 x y z w \"#\"");
    ASSERT_EQ(parseRpingQuery(node.get()), 0);
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_TIMEOUT), "600");
    EXPECT_EQ(Slot(node.get(), QUERY_SLOT_EXTRA), "");
}

// The fewest tokens the reader lets through still leave room for every
// slot the parser writes (up to 34); the sanitizer build sees any write
// past it and any slot left unfreed.
TEST(RpingQuery, TheNodeHasRoomForEverySlot)
{
    NodePtr node = MakeNode(Tokens({}, 12));
    ASSERT_TRUE(node);
    // Slots are numbered from 0, so writing this index needs a count at least one higher.
    EXPECT_GE(node->slot_count, RPING_SLOT_RETRIES + 1);
    ASSERT_EQ(parseRpingQuery(node.get()), 0);
    EXPECT_EQ(Slot(node.get(), RPING_SLOT_RETRIES), "1");
    // Parsing again replaces every slot without leaking the old texts.
    ASSERT_EQ(parseRpingQuery(node.get()), 0);
}

// The encoding is the length, then each byte in decimal, joined by dots: "abc" gives 3.97.98.99.
// The length counts bytes, not characters, so the two-byte \xC3\xA9 starts with 2. Bytes from 0x80
// up must be read as unsigned, or \xFF would not come out as 255.
TEST(RpingFormatAscii, StringIndexes)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"admin", "5.97.100.109.105.110"},
        {"abc", "3.97.98.99"},
        {"\xC3\xA9", "2.195.169"},
        {"", "0"},
        {"\x80\xFF", "2.128.255"},
    };
    for (const Case &c : cases) {
        char *result = rpingFormatAscii(c.text.c_str());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), c.expected) << c.text;
        free(result);
    }
}

// A text too long for the cap is cut at a whole byte, and the prefix then counts the bytes kept,
// not those given.
TEST(RpingFormatAscii, TheCapKeepsTheLengthTrue)
{
    for (const std::string &text : {std::string(1000, 'z'), std::string(700, '\xE9'), std::string(2000, 'a')}) {
        char *result = rpingFormatAscii(text.c_str());
        ASSERT_NE(result, nullptr);
        const std::string encoded = result;
        free(result);
        EXPECT_LE(encoded.size(), size_t(RPING_FORMATASCII_MAX));
        const size_t prefix = std::stoul(encoded.substr(0, encoded.find('.')));
        // Each encoded byte brings one dot, as in 2.195.169, so the number of dots must equal the
        // prefix.
        const size_t pieces = size_t(std::count(encoded.begin(), encoded.end(), '.'));
        EXPECT_EQ(prefix, pieces);
        // Nothing more would have fitted.
        EXPECT_GT(encoded.size() + 4, size_t(RPING_FORMATASCII_MAX) - 1);
    }
    char *result = rpingFormatAscii(std::string(1000, 'z').c_str());
    // 'z' is 122, so each byte takes four characters. 511 of them after a three-digit prefix make
    // 3 + 511 * 4 = 2047 characters.
    EXPECT_EQ(std::string(result).substr(0, 4), "511.");
    free(result);
}

TEST(RpingSecrets, RouterTypesAsScriptNames)
{
    struct Case {
        std::string type;
        const char *name; // null: refused
    };
    // Capitals are folded to lower case here, though the parser keeps the type as written. Dots
    // and slashes are refused, so the result stays a single file name. 64 characters is the
    // longest type taken and 65 is refused.
    const Case cases[] = {
        {"disman", "disman"},
        {"CISCO_7200-x", "cisco_7200-x"},
        {std::string(64, 'a'), nullptr},
        {std::string(65, 'a'), nullptr},
        {"", nullptr},
        {"../etc", nullptr},
        {"a/b", nullptr},
        {"a.b", nullptr},
        {"sp ace", nullptr},
        {"\xC3\xA9", nullptr},
    };
    for (const Case &c : cases) {
        char name[RPING_ROUTER_TYPE_MAX + 1];
        const int ok = rpingScriptName(c.type.c_str(), name, sizeof name);
        // This row has a null name in the table yet is accepted; the expected name is the type
        // itself.
        if (c.type == std::string(64, 'a')) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(std::string(name), c.type);
        } else if (c.name != nullptr) {
            EXPECT_EQ(ok, 1) << c.type;
            EXPECT_EQ(std::string(name), c.name);
        } else {
            EXPECT_EQ(ok, 0) << c.type;
        }
    }
}

// The mask tells only the length in bytes, so "s3cret" becomes <6 bytes>, and an empty community
// stays empty. In the query text only the fourth token changes.
TEST(RpingSecrets, TheCommunityIsMasked)
{
    char *masked = rpingMaskCommunity("s3cret");
    EXPECT_EQ(std::string(masked), "<6 bytes>");
    free(masked);
    masked = rpingMaskCommunity("");
    EXPECT_EQ(std::string(masked), "");
    free(masked);
    // The node is not parsed first: the masked line has to come from the query text alone.
    NodePtr node = MakeNode(Tokens({}, 14));
    char *line = rpingMaskedQueryText(node.get());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line),
              "\"10.0.0.1\" \"disman\" \"10.9.9.9\" \"<6 bytes>\" \"vpn1\" \"5\" \"100\" \"2000\" \"1\" \"600\" \"0\" "
              "\"0\" \"30\" \"extra\"");
    free(line);
}

// An occurrence counts only when no letter or digit continues it on either side. 40213 is left
// alone in 402130 but masked in 1.40213.2, and an underscore does not count as part of the word.
// An empty community masks nothing.
TEST(RpingSecrets, TheCommunityIsMaskedWhateverPunctuationSurroundsIt)
{
    const struct {
        const char *community;
        const char *text;
        const char *shown;
    } cases[] = {
        {"s3cret", "c=s3cret", "c=<6 bytes>"},
        {"s3cret", "s3cret", "<6 bytes>"},
        {"s3cret", "refused s3cret. again s3cret: (s3cret)", "refused <6 bytes>. again <6 bytes>: (<6 bytes>)"},
        {"public", "community:public c:public path/public", "community:<6 bytes> c:<6 bytes> path/<6 bytes>"},
        {"public", "snmp://public@router:161/x?c=public&v=1", "snmp://<6 bytes>@router:161/x?c=<6 bytes>&v=1"},
        {"Zq9SECRET", "c:Zq9SECRET", "c:<9 bytes>"},
        {"public", "my_public public-x public.1", "my_<6 bytes> <6 bytes>-x <6 bytes>.1"},
        // Inside a longer word or number it is not the community.
        {"public", "publicity republic", "publicity republic"},
        {"40213", "402130 1.40213.2", "402130 1.<5 bytes>.2"},
        {"1", "100 10.5", "100 10.5"},
        {"1", "community:1 c=1", "community:<1 bytes> c=<1 bytes>"},
        {"a", "agent said a bad thing", "agent said <1 bytes> bad thing"},
        // A community with punctuation at its edge is found beside a word.
        {":pub", "x:pub", "x<4 bytes>"},
        {"", "anything", "anything"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo::rping::Scrub(c.text, c.community), c.shown) << c.community << " in " << c.text;
}

// A value that is a number as a whole is kept even when it equals the community, so results stay
// usable as figures. "1 ms" is not such a number, so its 1 is masked.
TEST(RpingOutputs, FiguresAreNeverMasked)
{
    const struct {
        const char *community;
        const char *value;
        const char *shown;
    } cases[] = {
        {"1", "1", "1"},
        {"12345", "12345", "12345"},
        {"12345", "-12345.5e3", "-12345.5e3"},
        {"1", "1 ms", "<1 bytes> ms"},
        {"12345", "community:12345", "community:<5 bytes>"},
        {"public", "public", "<6 bytes>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo::rping::ShownValue(c.value, c.community), c.shown) << c.community << " in " << c.value;
}

TEST(RpingOutputs, OutputNamesAreCheckedBeforeUse)
{
    // Begins with the quote that closes the name, so a row writes only the opening quote and the
    // name as shown.
    const std::string rule = "\" refused: letters, digits, _ . and - only, not beginning with _";
    const struct {
        std::string name;
        std::string refused;  // "" when the name is taken
    } cases[] = {
        {"averageRTT", ""},
        {"probe.count-2_x", ""},
        {"totalTime", ""},  // taken, then left out as the monitor's own
        {"", "output name \"" + rule},
        {"totalTime\r", "output name \"totalTime\\x0D" + rule},
        {" totalTime", "output name \"\\x20totalTime" + rule},
        {"a\" forged=\"1", "output name \"a\\x22\\x20forged\\x3D\\x221" + rule},
        {"\x1b[2J", "output name \"\\x1B\\x5B2J" + rule},
        {"_id_", "output name \"_id_" + rule},
        {"s3cret", "output name \"<6 bytes>\" refused: it holds the community"},
        {"hop.s3cret", "output name \"hop.<6 bytes>\" refused: it holds the community"},
        {"s3cret x", "output name \"<6 bytes>\\x20x" + rule},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo::rping::RefusedOutputName(c.name, "s3cret"), c.refused) << c.name;
}

// The limit passed is 5000 and belongs to the range: 5000 is taken, 5000.5 is not. The whole text
// must be a plain decimal number, so nan, inf, 0x10 and a blank at either end are refused, though
// strtod would read a number from them.
TEST(RpingOutputs, AverageRttIsARoundTripTime)
{
    const struct {
        const char *value;
        bool taken;
    } cases[] = {
        {"0", true},        {"12.5", true},     {"5000", true},      {"1e3", true},   {"no figure", false},
        {"nan", false},     {"-nan", false},    {"inf", false},      {"-250", false}, {"1e308", false},
        {"5000.5", false},  {"0x10", false},    {" 12", false},      {"12 ", false},  {"", false},
        {"1e99999", false}, {".", false},       {"-", false},
    };
    for (const auto &c : cases) {
        const std::string refused = lumo::rping::RefusedAverage(c.value, 5000, "s3cret");
        EXPECT_EQ(refused.empty(), c.taken) << c.value << ": " << refused;
        if (!c.taken) {
            // A refusal must name the output it concerns, as this text becomes the failed run's
            // message.
            EXPECT_NE(refused.find("output averageRTT \""), std::string::npos) << refused;
        }
    }
}

} // namespace
