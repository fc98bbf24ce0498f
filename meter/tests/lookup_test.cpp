// Lookup tables: the IP trie (precedence, range walk, search bound), port
// tables and string tables, with CIDR tables checked against Python's
// ipaddress and a port table from /etc/services checked against getent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "lookup_tables.h"
#include "LumoZepMsg.h"
#include "mediator_constants.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Loads small table files into the IP, port and string lookups and compares what they return, and
// what they log while loading, with expected answers. IpTable and PortTable load in the
// constructor and finalise in the destructor, while string tables are loaded and finalised by hand
// in each place. The wrappers turn a null answer into the text "(null)", so a miss is compared
// like a value. A LogCapture has to exist before the table is loaded, because the messages checked
// here are written during loading.
std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

struct IpTable {
    trie_ip_root root{};
    int status = -1;
    explicit IpTable(const std::string &file) { status = initialise_ip_lookup_from_file(&root, file.c_str()); }
    ~IpTable() { finalise_ip_lookup(&root); }
    // The result is a copy, so it stays valid after the table is finalised; LookUpIn relies on
    // that when it asks a temporary table.
    std::string find(const char *address)
    {
        const char *v = lookup_ip(&root, address);
        return v ? v : "(null)";
    }
};

TEST(IpLookup, PrecedenceAndEdgeCases)
{
    testsupport::TempDir dir("lookup_test");
    struct Case {
        const char *table;
        std::vector<std::pair<const char *, const char *>> queries;
    } cases[] = {
        {"10.0.0.0/8\tA\n10.1.0.0/16\tB\n", {{"10.1.2.3", "B"}, {"10.2.0.1", "A"}, {"11.0.0.1", "(null)"}}},
        // The more specific pattern wins whatever the line order.
        {"10.0.0.0/15\tWIDE\n10.1.0.0/16\tNARROW\n", {{"10.1.9.9", "NARROW"}, {"10.0.9.9", "WIDE"}}},
        {"10.1.0.0/16\tNARROW\n10.0.0.0/15\tWIDE\n", {{"10.1.9.9", "NARROW"}, {"10.0.9.9", "WIDE"}}},
        // Overlaps are decided part by part from the left, the address's own
        // part before "*", whatever the patterns' sizes.
        {"*.168.5.1\tSTAR\n192.168.0.0/16\tNET\n", {{"192.168.5.1", "NET"}, {"193.168.5.1", "STAR"}}},
        {"10.1.0.0/16\tB\n10.*.5.1\tA\n", {{"10.1.5.1", "B"}, {"10.2.5.1", "A"}}},
        // Equal patterns: the later line wins.
        {"10.1.2.3\tfirst\n10.1.2.3\tsecond\n", {{"10.1.2.3", "second"}}},
        {"10.*.*.*\tE\n*.*.*.*\tF\n10.1.*.3\tD\n10.1.2.*\tC\n10.1.2.3\tX\n",
         {{"10.1.2.3", "X"}, {"10.1.2.4", "C"}, {"10.1.5.3", "D"}, {"10.9.9.9", "E"}, {"11.1.1.1", "F"}}},
        {"192.168.1.0-192.168.1.255\tR\n", {{"192.168.1.77", "R"}, {"192.168.2.0", "(null)"}}},
        {"192.168.0.255-192.168.1.1\tR\n",
         {{"192.168.0.255", "R"}, {"192.168.1.0", "R"}, {"192.168.1.1", "R"}, {"192.168.1.2", "(null)"},
          {"192.168.0.254", "(null)"}}},
        {"0.0.0.0/0\tALL\n", {{"0.0.0.0", "ALL"}, {"255.255.255.255", "ALL"}, {"128.1.2.3", "ALL"}}},
        // Ranges ending at the top address end the walk (no wrap to 0.0.0.0).
        {"255.255.255.0-255.255.255.255\tTOP\n", {{"255.255.255.255", "TOP"}, {"0.0.0.1", "(null)"}}},
        {"10.0.0.0|255.255.0.0\tM\nnot an address\tbad\nno tab line\n",
         {{"10.0.200.1", "M"}, {"10.1.0.1", "(null)"}}},
        // Patterns as operators write them: a 256 part is "*", leading zeros
        // are decimal, text after the pattern is not read.
        {"10.0.0.256\tW\n010.2.0.0/16 # lan\tL\n+10.3.0.0/16\tP\n",
         {{"10.0.0.9", "W"}, {"10.2.3.4", "L"}, {"10.3.0.1", "P"}, {"10.0.1.0", "(null)"}}},
        // Bad query addresses.
        {"*.*.*.*\tANY\n",
         {{"1.2.3.257", "(null)"}, {"1.2.3", "(null)"}, {"a.b.c.d", "(null)"}, {"1.2.3.4 ", "(null)"},
          {"1.2.3.4", "ANY"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        IpTable t(dir.Write("ip.txt", c.table));
        // Lines that can't be used don't fail the load: the table with "not an address" and "no
        // tab line" still gives 0.
        ASSERT_EQ(t.status, 0);
        for (auto &[address, expected] : c.queries)
            EXPECT_EQ(t.find(address), expected) << address;
    }
}

TEST(IpLookup, MissingEmptyOrRefusedFileFailsWithMessage)
{
    testsupport::TempDir dir("lookup_test");
    // An absent file, an empty one and a path with a ".." step all give 2, and the table can still
    // be asked: it answers null.
    for (std::string file : {dir.path() + "/absent.txt", dir.Write("empty.txt", ""), dir.path() + "/../x.txt"}) {
        LogCapture log(LumoZepMSG_WARNING);
        IpTable t(file);
        EXPECT_EQ(t.status, 2) << file;
        EXPECT_TRUE(log.Has("IP LOOKUP - initialise_ip_lookup_from_file - failed - file " + file)) << log.Text();
        EXPECT_EQ(t.find("1.2.3.4"), "(null)");
    }
}

TEST(IpLookup, BacktracksThroughWildcardAlternatives)
{
    // Levels offer both an exact and a wildcard child: a dead end must go
    // back to the latest stored wildcard alternative, and end with null
    // when none is left.
    testsupport::TempDir dir("lookup_test");
    std::string table;
    for (int a = 0; a < 4; ++a)
        table += "*.*.*." + std::to_string(100 + a) + "\tW\n1.1.1." + std::to_string(200 + a) + "\tE\n";
    table += "1.*.1.7\tX\n1.1.*.8\tY\n";
    IpTable t(dir.Write("ip.txt", table));
    ASSERT_EQ(t.status, 0);
    // No pattern ends in 9, so no alternative helps. The 8 is found after giving up the exact
    // third part, the 7 after giving up the exact second part, and 100 only after going back to a
    // wildcard first part.
    EXPECT_EQ(t.find("1.1.1.9"), "(null)");
    EXPECT_EQ(t.find("1.1.1.8"), "Y");
    EXPECT_EQ(t.find("1.1.1.7"), "X");
    EXPECT_EQ(t.find("1.1.1.100"), "W");
}

// A random CIDR table (nested prefixes, random line order) and queries,
// with the expected answers computed by Python's ipaddress as longest-prefix
// matches.
TEST(IpLookup, CidrTableMatchesPythonLongestPrefix)
{
    testsupport::TempDir dir("lookup_test");
    // The fixed seed makes the draws repeatable. Roughly half of them lie inside an earlier
    // network and are 1 to 10 bits longer, capped at 32, so prefixes nest. setdefault ignores a
    // network drawn twice, so the 400 entries are distinct and line order can't decide an answer.
    // Odd queries are taken from inside a listed network; even ones are random and may match
    // nothing.
    std::string script = dir.Write("gen.py", R"PY(
import ipaddress, random, sys
random.seed(19)
nets = {}
while len(nets) < 400:
    if nets and random.random() < 0.5:
        parent = random.choice(list(nets))
        plen = min(32, parent.prefixlen + random.randint(1, 10))
        addr = int(parent.network_address) + random.randrange(parent.num_addresses)
        n = ipaddress.ip_network((addr, plen), strict=False)
    else:
        plen = random.choice([8, 12, 15, 16, 17, 20, 23, 24, 26, 30, 32])
        n = ipaddress.ip_network((random.getrandbits(32), plen), strict=False)
    nets.setdefault(n, "v%d" % len(nets))
lines = ["%s\t%s" % (n, v) for n, v in nets.items()]
random.shuffle(lines)
open(sys.argv[1] + "/table.txt", "w").write("\n".join(lines) + "\n")
with open(sys.argv[1] + "/queries.txt", "w") as q:
    for i in range(4000):
        if i % 2:
            n = random.choice(list(nets))
            a = ipaddress.ip_address(int(n.network_address) + random.randrange(n.num_addresses))
        else:
            a = ipaddress.ip_address(random.getrandbits(32))
        best = None
        for n in nets:
            if a in n and (best is None or n.prefixlen > best.prefixlen):
                best = n
        q.write("%s %s\n" % (a, nets[best] if best else "(null)"))
)PY");
    // The script writes table.txt and queries.txt into the directory it gets as its argument; a
    // result other than 0, for instance without python3, stops the test here.
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + dir.path() + "'").c_str()), 0);
    IpTable t(dir.path() + "/table.txt");
    ASSERT_EQ(t.status, 0);
    std::ifstream queries(dir.path() + "/queries.txt");
    std::string address, expected;
    int checked = 0;
    while (queries >> address >> expected) {
        EXPECT_EQ(t.find(address.c_str()), expected) << address;
        ++checked;
    }
    // A missing or shortened query file would otherwise pass with few or no comparisons.
    EXPECT_EQ(checked, 4000);
}

// Overlapping patterns of every notation in a small address space, so that
// runs are split and shared subtrees copied again and again. The reference
// expands each pattern into its aligned blocks and answers with the first
// block that matches in the search's order (an exact byte before "*" at
// every level); two lines giving one block: the smaller pattern, then the
// later line.
TEST(IpLookup, OverlappingPatternsMatchABlockByBlockReference)
{
    using Block = std::array<int, 4>;
    std::mt19937 random(7);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    auto dotted = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    };
    // Addresses 10.0.0.0 .. 10.3.255.255, the lower ones more often.
    auto address = [&]() { return (10u << 24) | uint32_t(pick(4) == 0 ? pick(1 << 18) : pick(1 << 11)); };
    std::string table;
    // A block is four parts, where 256 stands for "*"; a byte can't have that value, so the two
    // never mix. The pair keeps the size of the pattern that set the block, which decides the next
    // contest for it.
    std::map<Block, std::pair<uint64_t, std::string>> blocks; // block -> span, value
    auto add_block = [&](const Block &b, uint64_t span, const std::string &value) {
        auto it = blocks.find(b);
        if (it == blocks.end() || span <= it->second.first)
            blocks[b] = {span, value};
    };
    auto add_range = [&](uint32_t first, uint32_t last, const std::string &value) {
        const uint64_t span = uint64_t(last) - first + 1;
        // pos is 64 bits wide, so stepping past last can't wrap even at the top address. The inner
        // loop always advances: at k = 3 the size is 1, which is aligned and fits.
        for (uint64_t pos = first; pos <= last;)
            for (int k = 0; k < 4; ++k) {
                const uint64_t size = uint64_t(1) << (8 * (3 - k));
                if (pos % size != 0 || pos + size - 1 > last)
                    continue;
                Block b;
                for (int i = 0; i < 4; ++i)
                    b[size_t(i)] = i <= k ? int(pos >> (24 - 8 * i)) & 255 : 256;
                add_block(b, span, value);
                pos += size;
                break;
            }
    };
    for (int line = 0; line < 300; ++line) {
        const std::string value = "v" + std::to_string(line);
        uint32_t a = address(), b = address();
        switch (pick(5)) {
        case 0: { // CIDR
            // Lengths run from 14 to 32, so the shift below stays between 0 and 18 and never
            // reaches 32, which would be undefined for a 32-bit value.
            const int length = 14 + pick(19);
            const uint32_t mask = ~uint32_t(0) << (32 - length);
            table += dotted(a) + "/" + std::to_string(length) + "\t" + value + "\n";
            add_range(a & mask, (a & mask) | ~mask, value);
            break;
        }
        case 1: // RANGE
            // min and max put the lower end first; a backward range is refused by the loader and
            // would add nothing.
            table += dotted(std::min(a, b)) + "-" + dotted(std::max(a, b)) + "\t" + value + "\n";
            add_range(std::min(a, b), std::max(a, b), value);
            break;
        case 2: { // MASK
            const uint32_t mask = ~uint32_t(0) << (4 + pick(12));
            table += dotted(a) + "|" + dotted(mask) + "\t" + value + "\n";
            add_range(a & mask, (a & mask) | ~mask, value);
            break;
        }
        case 3: // NORMAL
            table += dotted(a) + "\t" + value + "\n";
            add_block({10, int(a >> 16) & 255, int(a >> 8) & 255, int(a) & 255}, 1, value);
            break;
        default: { // STAR
            // The second part stays exact; the third is a wildcard in about half of the draws and
            // the fourth in about two thirds. That also yields forms such as 10.2.*.7, which no
            // single range can express.
            Block s{10, int(a >> 16) & 255, pick(2) ? 256 : int(a >> 8) & 255, pick(3) ? 256 : int(a) & 255};
            std::string text = "10";
            uint64_t span = 1;
            for (int i = 1; i < 4; ++i) {
                text += "." + (s[size_t(i)] == 256 ? std::string("*") : std::to_string(s[size_t(i)]));
                span <<= s[size_t(i)] == 256 ? 8 : 0;
            }
            table += text + "\t" + value + "\n";
            add_block(s, span, value);
            break;
        }
        }
    }
    testsupport::TempDir dir("lookup_test");
    IpTable t(dir.Write("ip.txt", table));
    ASSERT_EQ(t.status, 0);
    for (int q = 0; q < 3000; ++q) {
        const uint32_t a = address();
        const Block exact{10, int(a >> 16) & 255, int(a >> 8) & 255, int(a) & 255};
        std::string expected = "(null)";
        // The bits of wild mark wildcard parts, 8 for the first down to 1 for the last. Counting
        // up gives the search order: 0 is the exact address a.b.c.d, 1 is a.b.c.*, 2 is a.b.*.d, 3
        // is a.b.*.* and 4 is a.*.c.d, so an exact part on the left outranks whatever stands to
        // its right.
        for (int wild = 0; wild < 16 && expected == "(null)"; ++wild) {
            Block b = exact;
            for (int i = 0; i < 4; ++i)
                if (wild & (8 >> i))
                    b[size_t(i)] = 256;
            auto it = blocks.find(b);
            if (it != blocks.end())
                expected = it->second.second;
        }
        EXPECT_EQ(t.find(dotted(a).c_str()), expected) << dotted(a);
    }
}

struct PortTable {
    std::unique_ptr<port_lookup_root> root = std::make_unique<port_lookup_root>();
    int status = -1;
    explicit PortTable(const std::string &file)
    {
        status = initialise_port_lookup_from_file(root.get(), file.c_str());
    }
    ~PortTable() { finalise_port_lookup(root.get()); }
    std::string find(const char *protocol, uint16_t port)
    {
        const char *v = lookup_port(root.get(), protocol, port);
        return v ? v : "(null)";
    }
};

TEST(PortLookup, LinesAndRanges)
{
    testsupport::TempDir dir("lookup_test");
    LogCapture log(LumoZepMSG_WARNING);
    // Later lines overwrite earlier ones port by port: dns replaces anyudp at 53 only, dup
    // replaces low at 1 to 3. An open end is filled in, udp:- being 1 to 65535 and tcp:-20
    // reaching down to 1, so port 0 stays empty. A blank after a comma discards the whole line,
    // whereas one before it is accepted, so 443 reads "spaced".
    PortTable t(dir.Write("ports.txt", "tcp:80,8080-8089\tweb\n"
                                       "tcp:81, 443\trejected-blank\n"
                                       "tcp:82 ,443\tspaced\n"
                                       "udp:-\tanyudp\n"
                                       "udp:53\tdns\n"
                                       "tcp:100-50\tbackwards\n"
                                       "TCP:30\tupper\n"
                                       "tcp:70000\ttoobig\n"
                                       "tcp:-20\tlow\n"
                                       "tcp:65000-\thigh\n"
                                       "tcp:x\tletters\n"
                                       "tcp:1-3,2\tdup\n"
                                       "udp:110-120,105-109,121,102-130\tdup-last\n"
                                       "udp:140-149,131-139\tadjacent\n"
                                       "no colon or tab\n"));
    ASSERT_EQ(t.status, 0);
    // One warning for each line that names a port twice, none for the others.
    const std::string text = log.Text();
    // A repeated port is only warned about; the line is still loaded, as port 2 giving dup and 125
    // giving dup-last show.
    EXPECT_NE(text.find("duplicate ports specified: 1-3,2"), std::string::npos) << text;
    EXPECT_NE(text.find("duplicate ports specified: 110-120,105-109,121,102-130"), std::string::npos) << text;
    size_t duplicates = 0;
    for (size_t at = 0; (at = text.find("duplicate ports specified", at)) != std::string::npos; ++at)
        ++duplicates;
    EXPECT_EQ(duplicates, 2u) << text;
    // 4464 is 70000 - 65536: a port cut down to 16 bits would show up there. 75 lies in the
    // backward range and 30 was given under TCP, so all three must be empty.
    struct {
        const char *protocol;
        uint16_t port;
        const char *expected;
    } cases[] = {
        {"tcp", 80, "web"},         {"tcp", 8085, "web"},      {"tcp", 8090, "(null)"},  {"tcp", 81, "(null)"},
        {"tcp", 82, "spaced"},      {"tcp", 443, "spaced"},    {"udp", 1, "anyudp"},     {"udp", 65535, "anyudp"},
        {"udp", 0, "(null)"},       {"udp", 53, "dns"},        {"tcp", 75, "(null)"},    {"tcp", 30, "(null)"},
        {"TCP", 80, "(null)"},      {"icmp", 80, "(null)"},    {"tcp", 4464, "(null)"},  {"tcp", 20, "low"},
        {"tcp", 4, "low"},          {"tcp", 0, "(null)"},      {"tcp", 65535, "high"},   {"tcp", 2, "dup"},
        {"udp", 125, "dup-last"},   {"udp", 131, "adjacent"},  {"udp", 149, "adjacent"}, {"udp", 150, "anyudp"},
    };
    for (auto &c : cases)
        EXPECT_EQ(t.find(c.protocol, c.port), c.expected) << c.protocol << ":" << c.port;
}

TEST(PortLookup, PortTextOutsideRangeNeverWraps)
{
    testsupport::TempDir dir("lookup_test");
    PortTable t(dir.Write("ports.txt", "tcp:80\tweb\ntcp:0\tzero\n"));
    ASSERT_EQ(t.status, 0);
    // The out-of-range texts equal 80 modulo 65536: 65616 - 65536, -65456 + 65536, and 4294967376
    // - 4294967296. A conversion that wraps would answer "web" instead of null. The entry for port
    // 0 serves the same purpose for "" and "abc": read as the number 0, they would find "zero".
    struct {
        const char *text;
        const char *expected;
    } cases[] = {{"80", "web"}, {"65616", nullptr}, {"-65456", nullptr}, {"4294967376", nullptr},
                 {"", nullptr},  {"abc", nullptr},   {" 80", "web"},      {"0", "zero"}};
    for (auto &c : cases) {
        const char *v = lookup_port_text(t.root.get(), "tcp", c.text);
        EXPECT_STREQ(v, c.expected) << "'" << c.text << "'";
    }
}

TEST(PortLookup, MissingFileFails)
{
    testsupport::TempDir dir("lookup_test");
    LogCapture log(LumoZepMSG_ERROR);
    PortTable t(dir.path() + "/absent.txt");
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(log.Has("unable to open file")) << log.Text();
}

// /etc/services converted into a port table (first name of each port and
// protocol, as the resolver answers), checked against getent's answers.
TEST(PortLookup, ServicesTableMatchesGetent)
{
    std::ifstream services("/etc/services");
    if (!services)
        GTEST_SKIP() << "no /etc/services";
    testsupport::TempDir dir("lookup_test");
    std::string table;
    // Holds the port/protocol pairs already written. Only the first name may reach the table,
    // because a later line for the same port would replace it.
    std::set<std::string> seen;
    std::string line;
    while (std::getline(services, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::string name, port_proto;
        if (!(in >> name >> port_proto))
            continue;
        size_t slash = port_proto.find('/');
        if (slash == std::string::npos)
            continue;
        std::string proto = port_proto.substr(slash + 1), port = port_proto.substr(0, slash);
        if ((proto != "tcp" && proto != "udp") || !seen.insert(port_proto).second)
            continue;
        table += proto + ":" + port + "\t" + name + "\n";
    }
    PortTable t(dir.Write("services.txt", table));
    ASSERT_EQ(t.status, 0);

    // getent's enumeration: the first name of each port/protocol.
    std::map<std::pair<std::string, int>, std::string> expected;
    std::istringstream all(run("getent services"));
    while (std::getline(all, line)) {
        std::istringstream in(line);
        std::string name, port_proto;
        if (!(in >> name >> port_proto))
            continue;
        size_t slash = port_proto.find('/');
        std::string proto = port_proto.substr(slash + 1);
        // emplace leaves an existing key alone, which keeps the first name. atoi stops at the
        // slash, so 80/tcp gives 80.
        if (proto == "tcp" || proto == "udp")
            expected.emplace(std::make_pair(proto, std::atoi(port_proto.c_str())), name);
    }
    // Guards against an empty answer from getent, which would turn the loop below into a check
    // that the table is empty.
    ASSERT_GT(expected.size(), 50u);
    for (const char *proto : {"tcp", "udp"})
        for (int port = 0; port < 65536; ++port) {
            // Ports without an entry are compared too, so a name that spread to a neighbouring
            // port is caught. port is an int because a uint16_t could never reach the loop's end
            // at 65536.
            auto it = expected.find({proto, port});
            std::string want = it == expected.end() ? "(null)" : it->second;
            EXPECT_EQ(t.find(proto, uint16_t(port)), want) << proto << ":" << port;
        }
    // A few single questions to the resolver as well.
    for (const char *query : {"22/tcp", "53/udp", "80/tcp", "443/tcp", "123/udp"}) {
        std::istringstream answer(run(std::string("getent services ") + query));
        std::string name;
        // A service the resolver doesn't know is passed over rather than counted as a failure.
        if (!(answer >> name))
            continue;
        std::string q = query;
        size_t slash = q.find('/');
        EXPECT_EQ(t.find(q.substr(slash + 1).c_str(), uint16_t(std::atoi(q.c_str()))), name) << query;
    }
}

TEST(StringLookup, ValuesDuplicatesAndMissingFile)
{
    testsupport::TempDir dir("lookup_test");
    string_lookup_root root{};
    // The value is everything after the first tab, further tabs included. A key given twice keeps
    // its last value, and keys differ by case.
    std::string file = dir.Write("names.txt", "GB\tUnited Kingdom\nFR\tFrance\tand more\nno tab\nGB\tBritain\n");
    ASSERT_EQ(initialise_string_lookup_from_file(&root, file.c_str()), 0);
    EXPECT_STREQ(lookup_string(&root, "GB"), "Britain");
    EXPECT_STREQ(lookup_string(&root, "FR"), "France\tand more");
    EXPECT_EQ(lookup_string(&root, "gb"), nullptr);
    EXPECT_EQ(lookup_string(&root, "no tab"), nullptr);
    finalise_string_lookup(&root);

    LogCapture log(LumoZepMSG_ERROR);
    string_lookup_root missing{};
    EXPECT_EQ(initialise_string_lookup_from_file(&missing, (dir.path() + "/absent").c_str()), 1);
    EXPECT_TRUE(log.Has("ENRICHMENT - initialise_string_lookup_from_file - unable to open file")) << log.Text();
    EXPECT_EQ(lookup_string(&missing, "GB"), nullptr);
    finalise_string_lookup(&missing);
}

TEST(StringLookup, RelativeNamesResolveUnderHome)
{
    testsupport::TempDir dir("lookup_test");
    dir.Write("rel.txt", "k\tv\n");
    setenv("LUMO_HOME", dir.path().c_str(), 1);
    initialise_mediator_constants();
    string_lookup_root root{};
    ASSERT_EQ(initialise_string_lookup_from_file(&root, "rel.txt"), 0);
    EXPECT_STREQ(lookup_string(&root, "k"), "v");
    finalise_string_lookup(&root);
    // rel.txt exists, yet a name with a ".." step gives 1. The root is loaded a second time only
    // after it was finalised.
    EXPECT_EQ(initialise_string_lookup_from_file(&root, "sub/../rel.txt"), 1);
    finalise_string_lookup(&root);
}

// A table of each kind with lines that add nothing: each one is named in a
// warning or error by its file and line, the good lines around them load,
// and no other line is named.
TEST(LookupTables, EveryLineNotAddedIsNamedByFileAndLine)
{
    testsupport::TempDir dir("lookup_test");
    // In each table the lines to be reported come first, so named.size() + 1 is the first good
    // line; the last loop depends on that order. Line numbers count from 1.
    struct Case {
        const char *kind;
        std::string table;
        std::vector<std::pair<int, std::string>> named; // line, text of its message
        int lines;
    } cases[] = {
        {"ip",
         "10.0.0.256/32\tA\n10.0.0.0-10.0.0.256\tB\n10.0.0.0|255.255.256.0\tC\n1*.*.*.*\tD\n"
         "10.0.0.9-10.0.0.1\tE\nno tab\n10.0.0.0/8\tGOOD\n",
         {{1, "IP LOOKUP -  add_ip_entry - bad entry 10.0.0.256/32"},
          {2, "IP LOOKUP -  add_ip_entry - bad entry 10.0.0.0-10.0.0.256"},
          {3, "IP LOOKUP -  add_ip_entry - bad entry 10.0.0.0|255.255.256.0"},
          {4, "IP LOOKUP -  add_ip_entry - bad entry 1*.*.*.*"},
          {5, "IP LOOKUP -  add_ip_entry - bad entry 10.0.0.9-10.0.0.1"},
          {6, "IP LOOKUP - read_lookup_file - bad line\n no tab"}},
         7},
        {"port", "tcp:81, 443\tx\ntcp:100-50\ty\nTCP:30\tz\nno colon\ntcp:70000\tw\ntcp:80\tGOOD\n",
         {{1, "port_lookup_processline - invalid line: 81, 443"},
          {2, "port_lookup_processline - no ports specified on line: 100-50"},
          {3, "port_lookup_processline - unknown protocol TCP"},
          {4, "initialise_port_lookup_from_file - bad line no colon"},
          {5, "port_lookup_processline - port out of range 0-65535 only have: 70000"}},
         6},
        {"string", "no tab\nk\tGOOD\n", {{1, "initialise_string_lookup_from_file - bad line\n no tab"}}, 2},
        {"any", std::string(600, 'x') + "\tlong\n", {{1, "line longer than 511 characters, skipped: " + std::string(40, 'x') + "..."}}, 1},
        // The last line, without its newline, is over-long all the same: skipped, not cut and added.
        {"any", "10.0.0.0/8\t" + std::string(600, 'x'),
         {{1, "line longer than 511 characters, skipped: 10.0.0.0/8\t" + std::string(29, 'x') + "..."}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string file = dir.Write("table.txt", c.table);
        LogCapture log(LumoZepMSG_WARNING);
        std::string good;
        if (std::string(c.kind) == "ip" || std::string(c.kind) == "any") {
            IpTable t(file);
            good = t.find("10.0.0.5");
        } else if (std::string(c.kind) == "port") {
            PortTable t(file);
            good = t.find("tcp", 80);
        } else {
            string_lookup_root root{};
            ASSERT_EQ(initialise_string_lookup_from_file(&root, file.c_str()), 0);
            const char *v = lookup_string(&root, "k");
            good = v != nullptr ? v : "(null)";
            finalise_string_lookup(&root);
        }
        EXPECT_EQ(good, std::string(c.kind) == "any" ? "(null)" : "GOOD");
        const std::string text = log.Text();
        for (const auto &[line, message] : c.named)
            EXPECT_NE(text.find(message + " - file " + file + " line " + std::to_string(line) + "\n"),
                      std::string::npos)
                << "line " << line << " in:\n" << text;
        for (int line = int(c.named.size()) + 1; line <= c.lines; ++line)
            EXPECT_EQ(text.find(" - file " + file + " line " + std::to_string(line) + "\n"), std::string::npos)
                << "good line " << line << " named in:\n" << text;
    }
}

// Looks `key` up in a table of `kind` ("ip", "port" or "string") loaded
// from `file`; "(null)" when it gives nothing.
std::string LookUpIn(const std::string &kind, const std::string &file, const char *key)
{
    if (kind == "ip")
        return IpTable(file).find(key);
    if (kind == "port")
        return PortTable(file).find("tcp", uint16_t(std::atoi(key)));
    string_lookup_root root{};
    initialise_string_lookup_from_file(&root, file.c_str());
    const char *v = lookup_string(&root, key);
    const std::string found = v != nullptr ? v : "(null)";
    finalise_string_lookup(&root);
    return found;
}

// A table that holds nothing (an empty file, or no usable line) is an Error
// naming the file and why: every lookup of it gives the entry's default.
TEST(LookupTables, ATableThatHoldsNothingIsAnErrorNamingItsFile)
{
    testsupport::TempDir dir("lookup_test");
    struct {
        const char *kind, *key, *table, *reason;
    } cases[] = {
        {"ip", "10.0.0.1", "", "is empty!"},
        {"ip", "10.0.0.1", "no tab\n10.0.0.256/32\tA\n", "holds no usable line - its lookups give the default"},
        {"port", "80", "", "is empty - its lookups give the default"},
        {"port", "80", "tcp:80\n", "holds no usable line - its lookups give the default"},
        {"string", "GB", "", "is empty - its lookups give the default"},
        {"string", "GB", "GB United Kingdom\n", "holds no usable line - its lookups give the default"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " '" + c.table + "'");
        const std::string file = dir.Write("table.txt", c.table);
        LogCapture log(LumoZepMSG_ERROR);
        EXPECT_EQ(LookUpIn(c.kind, file, c.key), "(null)");
        EXPECT_TRUE(log.Has("file " + file + " " + c.reason)) << log.Text();
    }
}

// A UTF-8 byte-order mark at the start of a table is not part of its first key.
TEST(LookupTables, AByteOrderMarkIsNotPartOfTheFirstKey)
{
    testsupport::TempDir dir("lookup_test");
    const std::string bom = "\xEF\xBB\xBF";
    struct {
        const char *kind, *key, *table;
    } cases[] = {
        {"ip", "10.0.0.1", "10.0.0.0/8\tGOOD\n"},
        {"port", "80", "tcp:80\tGOOD\n"},
        {"string", "GB", "GB\tGOOD\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        LogCapture log(LumoZepMSG_WARNING);
        // If the mark stayed, the first key would begin with three extra bytes and "GB" would
        // miss.
        EXPECT_EQ(LookUpIn(c.kind, dir.Write("table.txt", bom + c.table), c.key), "GOOD");
        EXPECT_EQ(log.Text(), "");
    }
}

// The 511-character limit counts a line's own characters: a CR before its
// newline and a byte-order mark before the first line are outside it.
TEST(LookupTables, TheLineLimitCountsNeitherTheCarriageReturnNorTheMark)
{
    testsupport::TempDir dir("lookup_test");
    const std::string bom = "\xEF\xBB\xBF";
    // Three characters are key and tab, the rest is value, so line(511) carries a value of 508.
    auto line = [](size_t length) { return "GB\t" + std::string(length - 3, 'v'); };
    // A count that included the mark would see 512 for 509 characters, and one that included the
    // CR would see 512 for 511; both must load. Only the line with 512 characters of its own is
    // skipped.
    struct {
        const char *what;
        std::string table;
        size_t found; // length of the value found for GB, 0 for none
    } cases[] = {
        {"511 characters, CR LF", line(511) + "\r\nFR\tx\r\n", 508},
        {"a mark and 509 characters", bom + line(509) + "\n", 506},
        {"a mark and 511 characters, CR LF", bom + line(511) + "\r\n", 508},
        {"512 characters, CR LF", line(512) + "\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LumoZepMSG_WARNING);
        const std::string found = LookUpIn("string", dir.Write("table.txt", c.table), "GB");
        EXPECT_EQ(found, c.found == 0 ? "(null)" : std::string(c.found, 'v'));
        // The message appears exactly when nothing is found, so a line is neither dropped silently
        // nor cut and added.
        EXPECT_EQ(log.Has("line longer than 511 characters"), c.found == 0) << log.Text();
    }
}

// The shipped port table names the ports it lists, above 1023 too; other
// ports above 1023 read "unregistered".
TEST(PortLookup, ShippedTableNamesItsPorts)
{
    LogCapture log(LumoZepMSG_WARNING);
    PortTable t(SHIPPED_PORTS_TABLE);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.find("tcp", 8080), "web");
    EXPECT_EQ(t.find("tcp", 8443), "secure web");
    EXPECT_EQ(t.find("tcp", 80), "web");
    EXPECT_EQ(t.find("tcp", 443), "secure web");
    // 8081 and udp 8080 are unlisted ports above 1023, while tcp 22 is unlisted below it and gives
    // null, so the "unregistered" text must not reach down there. udp 8080 also shows that a name
    // belongs to one protocol.
    EXPECT_EQ(t.find("tcp", 8081), "unregistered");
    EXPECT_EQ(t.find("udp", 8080), "unregistered");
    EXPECT_EQ(t.find("udp", 53), "name service");
    EXPECT_EQ(t.find("tcp", 22), "(null)");
    EXPECT_EQ(log.Text(), "");
}

// CR LF line ends: the CR is not part of any value, and each file says once
// (at its first such line) that it had them.
TEST(LookupTables, CarriageReturnsBeforeLineEndsAreRemovedWithOneWarning)
{
    testsupport::TempDir dir("lookup_test");
    const std::string ip = dir.Write("ip.txt", "10.0.0.0/8\tGOOD\r\n10.1.0.0/16\tBETTER\r\n");
    const std::string port = dir.Write("port.txt", "tcp:80\tweb\r\nudp:53\tdns\r\n");
    const std::string names = dir.Write("names.txt", "plain\tno return\nGB\tGOOD\r\nFR\tFrance\r\n");
    LogCapture log(LumoZepMSG_WARNING);
    {
        IpTable t(ip);
        EXPECT_EQ(t.find("10.2.0.1"), "GOOD");
        EXPECT_EQ(t.find("10.1.0.1"), "BETTER");
        PortTable p(port);
        EXPECT_EQ(p.find("tcp", 80), "web");
        EXPECT_EQ(p.find("udp", 53), "dns");
        string_lookup_root root{};
        ASSERT_EQ(initialise_string_lookup_from_file(&root, names.c_str()), 0);
        EXPECT_STREQ(lookup_string(&root, "GB"), "GOOD");
        EXPECT_STREQ(lookup_string(&root, "plain"), "no return");
        finalise_string_lookup(&root);
    }
    const std::string text = log.Text();
    const std::pair<std::string, int> files[] = {{ip, 1}, {port, 1}, {names, 2}};
    for (const auto &[file, first] : files) {
        const std::string warning = "carriage return before the line end, removed from every line of the file - file " +
                                    file + " line " + std::to_string(first) + "\n";
        const size_t at = text.find(warning);
        EXPECT_NE(at, std::string::npos) << text;
        // Searches on from behind the first hit and leaves the line number out, so a second
        // warning for another line of the same file is found.
        EXPECT_EQ(text.find("removed from every line of the file - file " + file + " ", at + warning.size()), std::string::npos)
            << "more than one warning for " << file;
    }
}

} // namespace
