// The profile reader on real files: tests read into query nodes, text split
// by expat at any place, the proxy positions, refusals, malformed files,
// contact pass failures, limits, the value checks, and no secret in the log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Dvc.h"
#include "ElementList.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"
#include "ProfileReader.h"
#include "QueryNode.h"

namespace {

// A small layout of our own: 4 core fields (host, extra, port, path in the
// profiles below) and 2 proxy tokens (nocache and one proxy child).
const QueryLayout kProbe = {"probe", 1, 4, 2, 6, 6, 28, QUERY_TALLY_BASE, 30, 1};

// The build supplies this directory as a string literal. Tests append "/name.xml" to it, so it is
// used without a trailing slash.
const std::string kFixtures = PROFILE_FIXTURES;

// Gives a test its own directory under /tmp and removes it again at the end of the scope. Clean-up
// goes one level deep: it unlinks plain files, so a test that made a subdirectory here would leave
// the whole directory behind.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/profile_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir()
    {
        // rmdir succeeds only on an empty directory, so the files have to go first.
        if (DIR *dir = opendir(path_.c_str())) {
            while (dirent *entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    unlink((path_ + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    // Returns the full path, ready to hand to Profile. The stream is a temporary that closes at
    // the end of its statement, so the content is on file before the path is returned. Writing the
    // same name again replaces the old content, which the tests that loop over cases rely on.
    std::string Write(const std::string &name, const std::string &content) const
    {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

// Sends the message log to a file at debug level for the life of the object.
class LogCapture {
public:
    // The capture has to be constructed before the code whose messages a test wants to see.
    // tmpfile gives a file without a name to clean up: it disappears when it is closed.
    LogCapture() : file_(tmpfile())
    {
        LumoZepMsgSetStream(file_);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
    }
    // The logger is pointed back at stderr before the file is closed, otherwise its next message
    // would go to a closed stream. Stream and level are set to fixed values, not to what they were
    // before, so captures can't be nested: the inner one would end the outer one's capture.
    ~LogCapture()
    {
        LumoZepMsgSetStream(stderr);
        LumoZepMsgSetLevel(LumoZepMSG_WARNING);
        fclose(file_);
    }
    // Reads the whole log back through the same FILE the logger writes to. It may be called any
    // number of times, in between messages too, because it leaves the position at the end again.
    std::string Text() const
    {
        // C wants a flush or a reposition between writing and reading on one stream; this also
        // brings buffered messages into the file.
        fflush(file_);
        rewind(file_);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0)
            text.append(buffer, n);
        // Without this step a later message could not follow the read properly, since a switch
        // from reading back to writing needs a reposition as well.
        fseek(file_, 0, SEEK_END);
        return text;
    }
    // A plain substring search over everything logged so far, so a needle may match part of a
    // longer line.
    bool Has(const std::string &needle) const { return Text().find(needle) != std::string::npos; }

private:
    FILE *file_;
};

// The tokens of a query text as a query parser sees them: split by the core
// tokenizer, then each "^" dropped and the character after it kept.
std::vector<std::string> Tokens(const char *query)
{
    std::vector<std::string> tokens;
    std::vector<char> token(PROFILE_TOKEN_SIZE);
    // The parser keeps its place in the query here between calls, so it must live outside the
    // loop. A result other than 0 ends the loop, and a null query gives no tokens.
    int position = 0;
    while (query != nullptr && LumoPl_parser(0, token.data(), int(token.size()), query, " \t\r\n", "", "\"'", '^',
                                             nullptr, &position, nullptr) == 0) {
        std::string plain;
        for (const char *p = token.data(); *p != '\0'; ++p) {
            // The character after the "^" is copied without being looked at again, so "a^^b" gives
            // "a^b". A "^" at the very end has nothing to escape and is kept: "z^" stays "z^".
            if (*p == '^' && p[1] != '\0')
                ++p;
            plain += *p;
        }
        tokens.push_back(plain);
    }
    return tokens;
}

// Parses one profile file and owns the resulting list until the end of the scope. Nodes() hands
// out pointers into that list, so they must not be used after the Profile is gone. A small
// block_size makes the reader feed expat in small pieces; name is what later shows up in the
// profile slot of each node.
struct Profile {
    List list = nullptr;
    explicit Profile(const std::string &path, const QueryLayout &layout = kProbe,
                     size_t block_size = PROFILE_BLOCK_SIZE, const char *name = "shop")
    {
        FILE *file = fopen(path.c_str(), "r");
        // The fatal ASSERT macros return from the function and so can't be used in a constructor.
        // The check is therefore repeated as an if, and a file that won't open leaves the list
        // null.
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            list = xml_read_config_blocks(file, name, path.c_str(), &layout, block_size);
            fclose(file);
        }
    }
    ~Profile() { free_query_list(list); }
    // Keeps the order of the list, which the tests compare with the order in the file. A null list
    // gives an empty vector, so a size check fails cleanly instead of crashing.
    std::vector<QueryNode *> Nodes() const
    {
        std::vector<QueryNode *> nodes;
        for (void *item = list != nullptr ? ListFirst(list) : nullptr; item != nullptr; item = ListNext(item))
            nodes.push_back(static_cast<QueryNode *>(item));
        return nodes;
    }
};

using Strings = std::vector<std::string>;

// Makes a null slot visible as "<null>", which keeps it apart from an empty one and avoids
// building a std::string from a null pointer.
std::string Slot(const QueryNode *node, int slot)
{
    const char *text = query_node_get(node, slot);
    return text != nullptr ? text : "<null>";
}

// Checks one fixture from end to end: fixed slots, query text, contact, classification rules and
// expressions of the first test, then what the following tests inherit from it and what they must
// not.
TEST(ProfileReader, ReadsSeveralTestsIntoNodes)
{
    LogCapture log;
    const std::string path = kFixtures + "/http_several.xml";
    Profile profile(path, QUERY_LAYOUT_HTTP);
    ASSERT_NE(profile.list, nullptr);
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 3u); // inactive, invalid, too short and second-section tests are not there

    const QueryNode *a = nodes[0];
    // This slot numbers the tests from 0. The three nodes carry 0, 1 and 3 because the refused
    // test in between used up number 2, the same number its log message gives.
    EXPECT_EQ(Slot(a, QUERY_SLOT_LINE), "0");
    EXPECT_EQ(Slot(a, QUERY_SLOT_FILE), path);
    EXPECT_EQ(Slot(a, QUERY_SLOT_PROFILE), "shop");
    EXPECT_EQ(Slot(a, QUERY_SLOT_DESCRIPTION), "Shop front page");
    EXPECT_EQ(Slot(a, QUERY_SLOT_DATALOG_PATH), "/data/web");
    EXPECT_EQ(Slot(a, QUERY_SLOT_LAST_START), "");
    EXPECT_EQ(Slot(a, QUERY_SLOT_RUNNING), "0");
    // Tally, parameter count and first parameter position have to agree: the first parameter at 45
    // and two of them make 47.
    EXPECT_EQ(a->token_tally, 47);
    EXPECT_EQ(Slot(a, QUERY_SLOT_NVP_COUNT), "2");
    EXPECT_EQ(Slot(a, QUERY_SLOT_FIRST_NVP), "45");
    EXPECT_EQ(a->consecutive_failures, -1);
    EXPECT_EQ(a->first_poll, 1);
    // Core, then the proxy positions (nocache, useproxy, six children), then
    // the parameters; a field with quotes stays one token, "^c" reads "c".
    EXPECT_EQ(Tokens(query_node_get(a, QUERY_SLOT_QUERY)),
              (Strings{"www.example.org", "index.html", "8080", "", "30", "300", "2", "60", "GET", "", "basic", "",
                       "webuser", "s3cr3t \"quoted\" caret", "shop front", "true", "true", "proxy.example.org",
                       "3128", "", "", "puser", "proxy-secret", "q=blue sky", "X-Token::token-value"}));

    // Pointers are checked with ASSERT before they are followed, so a missing contact ends this
    // test instead of crashing the whole run.
    ASSERT_NE(a->contact, nullptr);
    EXPECT_STREQ(a->contact->field[0], "ops");
    EXPECT_STREQ(a->contact->field[2], "Tarn & Well");
    EXPECT_STREQ(a->contact->field[4], "");
    EXPECT_STREQ(a->contact->field[7], "555 0199");

    ASSERT_NE(a->dvc, nullptr);
    EXPECT_EQ(a->dvc->defaultStatus, DVC_GOOD);
    const DvcCondition *r1 = a->dvc->first;
    ASSERT_NE(r1, nullptr);
    EXPECT_STREQ(r1->fieldName, "totalTime");
    EXPECT_EQ(r1->condition, DVC_GT);
    EXPECT_EQ(r1->valueType, DVC_INTEGER);
    EXPECT_EQ(r1->integer[0], 10);
    EXPECT_EQ(r1->status, DVC_FAILED);
    EXPECT_EQ(r1->groupLabel, 1);
    const DvcCondition *r2 = r1->next;
    ASSERT_NE(r2, nullptr);
    EXPECT_STREQ(r2->fieldName, "totalTime");
    EXPECT_STREQ(r2->value, " 2, 10 "); // kept as written
    EXPECT_EQ(r2->valueType, DVC_INTEGER_PAIR);
    EXPECT_EQ(r2->integer[0], 2);
    EXPECT_EQ(r2->integer[1], 10);
    EXPECT_EQ(r2->status, DVC_MARGINAL); // "MARG"
    EXPECT_STREQ(r2->description, "slow <10s");
    EXPECT_EQ(r2->next, nullptr);

    // Runs the parsed rules for real. With totalTime 5 the first rule (greater than 10) doesn't
    // match, so the second one, with the pair 2 and 10, decides and gives MARGINAL. The
    // description is stored with a plain "<", but the classifier returns it escaped as "&lt;". The
    // pairs list belongs to the test, which frees it.
    List elements = ListCreate();
    list_pairs_add(&elements, "totalTime", "5", 1);
    DvcResult result{};
    classifyDvc(a->dvc, elements, &result);
    EXPECT_EQ(result.status, DVC_MARGINAL);
    EXPECT_STREQ(result.reason, "slow &lt;10s");
    list_pairs_free(elements);

    ASSERT_NE(a->regexps, nullptr);
    ASSERT_EQ(a->regexps->count, 2);
    EXPECT_STREQ(a->regexps->entries[0]->name, "title");
    EXPECT_STREQ(a->regexps->entries[0]->expression, "<title>Shop");
    EXPECT_STREQ(a->regexps->entries[1]->expression, "[0-9]+\\.[0-9]{2}");

    // Parameters on both sides of the proxy details; the datalog path of the
    // first test carries over; no rules even though the test before had some.
    const QueryNode *c = nodes[1];
    EXPECT_EQ(Slot(c, QUERY_SLOT_LINE), "1");
    EXPECT_EQ(Slot(c, QUERY_SLOT_DATALOG_PATH), "/data/web");
    EXPECT_EQ(Tokens(query_node_get(c, QUERY_SLOT_QUERY)),
              (Strings{"api.example.org", "status", "80", "", "10", "60", "0", "0", "POST", "", "", "", "", "", "",
                       "false", "false", "", "", "", "", "", "", "a=1", "b=2"}));
    EXPECT_EQ(c->dvc, nullptr);
    EXPECT_EQ(c->regexps, nullptr);

    // The refused test still counts; a default before any rule applies.
    const QueryNode *f = nodes[2];
    EXPECT_EQ(Slot(f, QUERY_SLOT_LINE), "3");
    EXPECT_EQ(Slot(f, QUERY_SLOT_DATALOG_PATH), "/data/other");
    ASSERT_NE(f->dvc, nullptr);
    EXPECT_EQ(f->dvc->first, nullptr);
    EXPECT_EQ(f->dvc->defaultStatus, DVC_FAILED);
    // Index 16 follows from the layout: the core fields take 0 to 14, nocache takes 15 and
    // useproxy comes next. An unreadable flag turns into "false" and is logged, but the test
    // itself is kept.
    EXPECT_EQ(Tokens(query_node_get(f, QUERY_SLOT_QUERY))[16], "false"); // useproxy "maybe"

    EXPECT_TRUE(log.Has("Parse error in config file at line 2 - Not enough fields 23 23 19"));
    EXPECT_TRUE(log.Has("Element httpelement found and is invalid - deactivating"));
    EXPECT_TRUE(log.Has("Value for useproxy invalid: maybe - using false"));
    EXPECT_TRUE(log.Has("end xml parsing...."));
}

// A probe profile whose encoded and escaped texts expat may cut anywhere.
std::string ProbeProfile(const std::string &padding = "")
{
    // The padding goes in front of the first test, so it shifts the encoded texts by its own
    // length without changing what is parsed.
    return "<?xml version=\"1.0\"?>\n<profile>\n<contact><username>al&amp;ice</username></contact>\n<probe>\n" +
           padding +
           "<probeelement>\n<probefields>\n"
           "<host crypt=\"true\">aHVudGVyMi1wYXNz</host>\n"
           "<extra crypt=\"true\"/>\n"
           "<port>dXNlcg==</port>\n"
           "<path>a&amp;b</path>\n"
           "</probefields>\n"
           "<proxydetails nocache=\"true\"><proxyhost crypt=\"true\">cEBzcyAid15yZCI=</proxyhost></proxydetails>\n"
           "<parameterelement crypt=\"true\" value=\"cEBzcyAid15yZCI=\" type=\"form\" name=\"k\"/>\n"
           "</probeelement>\n</probe>\n</profile>\n";
}

// "^r" in the decoded text is an escape like any other ("^" dropped).
const Strings kProbeTokens = {"hunter2-pass", "", "dXNlcg==", "a&b", "true", "p@ss \"wrd\"", "k=p@ss \"wrd\""};

// expat may deliver one text in several calls, cut wherever a block ends or an entity stands. The
// reader has to collect the pieces and decode at the end tag, so the result must be the same for
// every block size.
TEST(ProfileReader, TextSplitAnywhereIsJoinedBeforeDecoding)
{
    TempDir dir;
    const std::string path = dir.Write("probe.xml", ProbeProfile());
    // Size 1 cuts inside every tag, entity and encoded text; 8192 takes this short profile in one
    // piece. The odd sizes put the cuts at changing places.
    for (size_t block : {1, 2, 3, 5, 7, 11, 13, 64, 8192}) {
        Profile profile(path, kProbe, block);
        const auto nodes = profile.Nodes();
        ASSERT_EQ(nodes.size(), 1u) << "block " << block;
        // The crypt flag of <extra> does not reach <port>: its Base64-looking
        // text stays as written.
        EXPECT_EQ(Tokens(query_node_get(nodes[0], QUERY_SLOT_QUERY)), kProbeTokens) << "block " << block;
        ASSERT_NE(nodes[0]->contact, nullptr);
        EXPECT_STREQ(nodes[0]->contact->field[0], "al&ice") << "block " << block;
    }
}

TEST(ProfileReader, CryptFieldAcrossTheRealBlockBoundary)
{
    // Pad with a comment so the encoded host text straddles byte 8192.
    const std::string marker = "<host crypt=\"true\">";
    // Offset of the encoded host text when there is no padding; the amount of padding is worked
    // out from it.
    const size_t before = ProbeProfile().find(marker) + marker.size();
    // Makes the host text start 6 bytes before the block ends: before + pad + 8 =
    // PROFILE_BLOCK_SIZE - 6. Of its 16 characters 6 fall into the first block and 10 into the
    // second. Six is not a multiple of four, so the cut also splits a Base64 group, and decoding
    // the pieces one by one would give a wrong text.
    const size_t pad = PROFILE_BLOCK_SIZE - 6 - before - 8; // "<!--" + "-->\n" around it
    const std::string content = ProbeProfile("<!--" + std::string(pad, 'x') + "-->\n");
    const size_t start = content.find(marker) + marker.size();
    // These two checks prove that the text really straddles the boundary. If someone edits the
    // profile or the block size, they fail instead of letting the test pass without testing
    // anything.
    ASSERT_LT(start, size_t(PROFILE_BLOCK_SIZE));
    ASSERT_GT(start + 16, size_t(PROFILE_BLOCK_SIZE));

    TempDir dir;
    Profile profile(dir.Write("boundary.xml", content), kProbe);
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Tokens(query_node_get(nodes[0], QUERY_SLOT_QUERY)), kProbeTokens);
}

// The position of a token in the query decides its meaning, so the proxy values must land right
// behind the core fields even when their element comes last or first in the file.
TEST(ProfileReader, ProxyDetailsFillTheProxyPositionsWhereverTheyStand)
{
    const std::string fields =
        "<probefields><host>h</host><extra/><port>1</port><path>p</path></probefields>";
    const std::string proxy = "<proxydetails nocache=\"false\"><proxyhost>px</proxyhost></proxydetails>";
    const std::string p1 = "<parameterelement type=\"form\" name=\"a\" value=\"1\"/>";
    const std::string p2 = "<parameterelement type=\"head\" name=\"b\" value=\"2\"/>";
    const std::string dns = "<dnselement recursivelookups=\"true\"/>";
    TempDir dir;
    // One expectation for all four orders: four core fields, nocache and the proxy host, then the
    // name-value tokens in file order. The dnselement contributes the bare "true" and counts as
    // one of the three name-value tokens. A form parameter is joined with "=", a head parameter
    // with "::".
    const Strings expected = {"h", "", "1", "p", "false", "px", "true", "a=1", "b::2"};
    for (const std::string &body : {fields + proxy + dns + p1 + p2, fields + dns + p1 + proxy + p2,
                                    fields + dns + p1 + p2 + proxy, proxy + fields + dns + p1 + p2}) {
        const std::string path = dir.Write("order.xml", "<p><probe><probeelement>" + body +
                                                            "</probeelement></probe></p>");
        Profile profile(path);
        const auto nodes = profile.Nodes();
        ASSERT_EQ(nodes.size(), 1u) << body;
        EXPECT_EQ(Tokens(query_node_get(nodes[0], QUERY_SLOT_QUERY)), expected) << body;
        EXPECT_EQ(Slot(nodes[0], QUERY_SLOT_NVP_COUNT), "3") << body;
    }
}

// Fields are read unescaped, as profiles are written: "^^" is a "^" and
// "^\"" a quote, "^" before any other character is dropped. A quote that no
// "^" escapes and a final "^" are taken literally and never split a field.
TEST(ProfileReader, CaretEscapesAreReadAsProfilesWriteThem)
{
    // Raw strings show the text just as it stands in the file. Within the attribute a quote has to
    // be written as &quot;, which expat resolves first, so the reader gets 1^^2 ^"3^" and the
    // token reads 1^2 "3".
    const std::string body =
        R"(<probefields><host>a^^b</host><extra>z^</extra><port>say ^"hi^"</port><path>x"y c^d</path></probefields>)"
        R"(<proxydetails nocache="false"><proxyhost>p^^x</proxyhost></proxydetails>)"
        R"(<parameterelement type="form" name="q" value="1^^2 ^&quot;3^&quot;"/>)";
    TempDir dir;
    const std::string path = dir.Write("carets.xml", "<p><probe><probeelement>" + body + "</probeelement></probe></p>");
    Profile profile(path);
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Tokens(query_node_get(nodes[0], QUERY_SLOT_QUERY)),
              (Strings{"a^b", "z^", "say \"hi\"", "x\"y cd", "false", "p^x", "q=1^2 \"3\""}));
}

// A rule whose field-name or value element is missing is corrupt data and
// classifies as UNKNOWN; only an empty element makes an ignore rule.
TEST(ProfileReader, RuleWithoutFieldNameOrValueIsCorrupt)
{
    const std::string fields = "<probefields><host>h</host><extra/><port>1</port><path>p</path></probefields>"
                               "<proxydetails nocache=\"false\"><proxyhost>px</proxyhost></proxydetails>";
    // Opens a rule that each case fills with its own children; the tail then closes it and sets
    // GOOD as the default. GOOD in a result therefore means that the rule was ignored.
    const std::string rule = "<discretevalueclassification dvccondition=\"GT\" dvcgroup=\"1\">";
    const std::string tail = "<dvcstatus>FAILED</dvcstatus><dvcdescription>slow</dvcdescription>"
                             "</discretevalueclassification><defaultdvcstatus>GOOD</defaultdvcstatus>";
    struct Case {
        const char *what;
        std::string children;
        int status;
        const char *reason;
    };
    // Each case is classified with totalTime 3. The last one is the counter-check: a complete rule
    // "greater than 1" does match and gives FAILED, so the other results come from the part that
    // is absent or empty.
    const Case cases[] = {
        {"no field name", "<dvcvalue>1</dvcvalue>", DVC_UNKNOWN, "Service Level Calculation failed. Data corrupted"},
        {"no value", "<dvcfieldname>totalTime</dvcfieldname>", DVC_UNKNOWN,
         "Service Level Calculation failed. Data corrupted"},
        {"empty field name", "<dvcfieldname/><dvcvalue>1</dvcvalue>", DVC_GOOD, "Default status"},
        {"empty value", "<dvcfieldname>totalTime</dvcfieldname><dvcvalue></dvcvalue>", DVC_GOOD, "Default status"},
        {"whole rule", "<dvcfieldname>totalTime</dvcfieldname><dvcvalue>1</dvcvalue>", DVC_FAILED, "slow"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Write("rules.xml", "<p><probe><probeelement>" + fields + rule + c.children +
                                                            tail + "</probeelement></probe></p>");
        Profile profile(path);
        const auto nodes = profile.Nodes();
        ASSERT_EQ(nodes.size(), 1u);
        ASSERT_NE(nodes[0]->dvc, nullptr);
        List elements = ListCreate();
        list_pairs_add(&elements, "totalTime", "3", 1);
        DvcResult result{};
        classifyDvc(nodes[0]->dvc, elements, &result);
        // The pairs are freed before the result is read, so the reason must not point into them.
        list_pairs_free(elements);
        EXPECT_EQ(result.status, c.status);
        EXPECT_STREQ(result.reason, c.reason);
    }
}

// An error in the XML stops the parsing at that point, but the nodes finished by then stay in the
// list with their contact.
TEST(ProfileReader, MalformedFileKeepsTheTestsBeforeTheError)
{
    LogCapture log;
    const std::string path = kFixtures + "/malformed.xml";
    Profile profile(path);
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(Tokens(query_node_get(nodes[1], QUERY_SLOT_QUERY))[0], "two");
    EXPECT_STREQ(nodes[1]->contact->field[0], "ops");

    // Looks up the line of the misspelled end tag in the fixture itself, so the fixture can be
    // edited without adjusting a number here. If the tag were gone, bad_line would stay 0 and the
    // message check below would fail.
    std::ifstream in(path);
    std::string line;
    int number = 0, bad_line = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find("</probeelemnt>") != std::string::npos)
            bad_line = number;
    }
    EXPECT_TRUE(log.Has("Failed to parse profile's monitor details"));
    EXPECT_TRUE(log.Has("mismatched tag at line " + std::to_string(bad_line))) << log.Text();
}

// Contact and tests are read in two passes over the same open file. The second pass has to begin
// at the start of the file, wherever the first one stopped.
TEST(ProfileReader, FailedContactPassStillReadsTheTestsFromTheStart)
{
    LogCapture log;
    Profile profile(kFixtures + "/contact_after_tests.xml");
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_STREQ(nodes[0]->contact->field[0], "late"); // read before the error
    EXPECT_TRUE(log.Has("Failed to parse profile's contact"));
}

// Builds a profile with 1 + extra_tests tests of the given type. The first has the requested
// number of fields, the others have 40, which is above what any layout in the table below needs.
// FieldsProfile("http", 20, 1) gives one test with 20 fields and one with 40. There are no proxy
// details or parameters, so the field count alone decides.
std::string FieldsProfile(const char *type, int fields, int extra_tests = 0)
{
    std::string text = std::string("<p><") + type + ">";
    for (int t = 0; t <= extra_tests; ++t) {
        text += std::string("<") + type + "element><" + type + "fields>";
        const int count = t == 0 ? fields : 40;
        for (int i = 0; i < count; ++i)
            text += "<f" + std::to_string(i) + ">v" + std::to_string(i) + "</f" + std::to_string(i) + ">";
        text += std::string("</") + type + "fields>";
        // Rules and expressions that a refused test must free again.
        text += "<discretevalueclassification dvccondition=\"GT\"><dvcfieldname>t</dvcfieldname>"
                "<dvcvalue>1</dvcvalue></discretevalueclassification>"
                "<regexpcollection><expression name=\"r\">x</expression></regexpcollection>";
        text += std::string("</") + type + "element>";
    }
    return text + "</" + type + "></p>";
}

// Tests each layout on both sides of its limit, for example https with 25 fields refused and 26
// accepted. The first number in the message grows by one with each field: 43 for 22 fields, 46 for
// 25.
TEST(ProfileReader, TooFewFieldsAreRefusedBeforeAnyNode)
{
    struct Case {
        const QueryLayout *layout;
        int fields;
        const char *refusal; // null: accepted
    } cases[] = {
        {&QUERY_LAYOUT_HTTPS, 22, "Not enough fields 43 26 19"},
        {&QUERY_LAYOUT_HTTPS, 25, "Not enough fields 46 26 19"}, // core and proxy would overlap
        {&QUERY_LAYOUT_HTTPS, 26, nullptr},
        {&QUERY_LAYOUT_HTTP, 20, "Not enough fields 41 23 19"},   // core and proxy would overlap
        {&QUERY_LAYOUT_HTTP, 23, nullptr},
        {&QUERY_LAYOUT_RPING, 11, "Not enough fields 30 13 19"},
        {&QUERY_LAYOUT_RPING, 12, nullptr},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // A new capture for each case, so that a refusal logged by an earlier case can't satisfy
        // or spoil the checks of this one.
        LogCapture log;
        const std::string path = dir.Write("fields.xml", FieldsProfile(c.layout->type_name, c.fields, 1));
        Profile profile(path, *c.layout);
        const auto nodes = profile.Nodes();
        SCOPED_TRACE(std::string(c.layout->type_name) + " " + std::to_string(c.fields));
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.Has(std::string("Parse error in config file at line 0 - ") + c.refusal)) << log.Text();
            ASSERT_EQ(nodes.size(), 1u); // the next test is read
            // The refused test used up number 0, so the one after it is still number 1.
            EXPECT_EQ(Slot(nodes[0], QUERY_SLOT_LINE), "1");
        } else {
            ASSERT_EQ(nodes.size(), 2u);
            const QueryNode *node = nodes[0];
            EXPECT_FALSE(log.Has("Not enough fields"));
            // The node has room for every fixed slot its monitor writes.
            EXPECT_GT(node->slot_count, c.layout->highest_slot);
            // Writes to the highest slot to show that it really exists; 0 means the value was
            // stored. The node was not created const, so casting the const away is allowed here.
            EXPECT_EQ(query_node_set(const_cast<QueryNode *>(node), c.layout->highest_slot, "x"), 0);
            EXPECT_EQ(Slot(node, QUERY_SLOT_NVP_COUNT), "0");
        }
    }
}

// A parameter that would make the query too long is dropped alone: the small one after it and the
// proxy values still get in. The message names the parameter but must not show its value.
TEST(ProfileReader, OverlongParameterIsLeftOutAndNotLogged)
{
    LogCapture log;
    const std::string secret(5000, 'S');
    TempDir dir;
    const std::string path = dir.Write(
        "long.xml", "<p><probe><probeelement><probefields><host>h</host><extra/><port>1</port><path>p</path>"
                    "</probefields><parameterelement type=\"form\" name=\"big\" value=\"" +
                        secret + "\"/><parameterelement type=\"form\" name=\"small\" value=\"1\"/>"
                                 "<proxydetails nocache=\"true\"><proxyhost>px</proxyhost></proxydetails>"
                                 "</probeelement></probe></p>");
    Profile profile(path);
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Tokens(query_node_get(nodes[0], QUERY_SLOT_QUERY)),
              (Strings{"h", "", "1", "p", "true", "px", "small=1"}));
    EXPECT_TRUE(log.Has("Total query length too large, omitting parameter=(big)"));
    // Eight characters instead of the full 5000, so that a shortened print of the value is caught
    // too.
    EXPECT_FALSE(log.Has("SSSSSSSS"));
}

TEST(ProfileReader, SecretsNeverReachTheLog)
{
    LogCapture log;
    TempDir dir;
    { Profile a(kFixtures + "/http_several.xml", QUERY_LAYOUT_HTTP); }
    { Profile b(dir.Write("probe.xml", ProbeProfile()), kProbe, 3); }
    // Taken after both profiles were parsed and freed, so messages from the clean-up are searched
    // as well. The second profile is read in blocks of 3 bytes.
    const std::string text = log.Text();
    // Proves that something was captured; with an empty log the searches below would pass for no
    // reason.
    EXPECT_TRUE(log.Has("start xml parsing...."));
    // Holds plain and encoded forms, since either would give the value away. The encoded entries
    // leave off any "=" at the end, so they match with or without it.
    for (const char *secret : {"s3cr3t", "proxy-secret", "cHWpzNugv8AfixO1", "token-value", "dG9rZW4tdmFsdWU",
                               "hunter2", "aHVudGVyMi1wYXNz", "p@ss", "cEBzcyAid15yZCI", "blue sky"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// One expression more than the limit. Finding e49 at index 49 shows that the first fifty are kept
// in order and that the extra one, e50, is dropped.
TEST(ProfileReader, AtMostFiftyExpressionsPerTest)
{
    std::string expressions;
    for (int i = 0; i < 51; ++i)
        expressions += "<expression name=\"e" + std::to_string(i) + "\">x" + std::to_string(i) + "</expression>";
    TempDir dir;
    Profile profile(dir.Write("regexps.xml", "<p><probe><probeelement><probefields><host>h</host><extra/>"
                                             "<port>1</port><path>p</path></probefields>"
                                             "<proxydetails nocache=\"true\"><proxyhost>px</proxyhost></proxydetails>"
                                             "<regexpcollection>" +
                                                 expressions + "</regexpcollection></probeelement></probe></p>"));
    const auto nodes = profile.Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_NE(nodes[0]->regexps, nullptr);
    EXPECT_EQ(nodes[0]->regexps->count, REGEXP_COLLECTION_MAX);
    EXPECT_STREQ(nodes[0]->regexps->entries[49]->name, "e49");
}

// No section is not an error: the caller gets a real but empty list, not null.
TEST(ProfileReader, FileWithoutItsSectionGivesNoTests)
{
    Profile profile(kFixtures + "/no_section.xml", QUERY_LAYOUT_HTTP);
    ASSERT_NE(profile.list, nullptr);
    EXPECT_EQ(ListNumItems(profile.list), 0u);
}

TEST(TokeniseQuery, RewritesCoreProxyNameValueSpecial)
{
    // HTTP layout: 15 core, 2 name-value, 8 proxy main tokens, one special.
    std::string query;
    for (int i = 0; i < 15; ++i)
        query += "\"c" + std::to_string(i) + "\" ";
    // The name-value tokens stand between core and proxy on input and have to move behind the
    // proxy tokens. The cookie among them is the special token and ends up last, so n=2 moves
    // ahead of it.
    query += "\"n=1\" \"Cookie: s=1\" \"n=2\" ";
    for (int i = 0; i < 8; ++i)
        query += "\"p" + std::to_string(i) + "\" ";
    // "#" begins a comment that runs to the end, so the quoted text after it must not be counted
    // as a token.
    query += "#ignored \"after comment\"";
    std::vector<char> buffer(query.begin(), query.end());
    // The query is rewritten in place, so the buffer needs room beyond its present text. The zero
    // fill also terminates the string.
    buffer.resize(PROFILE_QUERY_MAX + 1, '\0');
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int too_few = -1;
    // The result is two higher than the number of tokens in the text: 28 here for the 26 counted
    // below.
    EXPECT_EQ(tokenise_query(buffer.data(), buffer.size(), &QUERY_LAYOUT_HTTP, &too_few), 2 + 15 + 8 + 2 + 1);
    EXPECT_EQ(too_few, 0);
    const Strings tokens = Tokens(buffer.data());
    ASSERT_EQ(tokens.size(), 26u);
    EXPECT_EQ(tokens[14], "c14");
    EXPECT_EQ(tokens[15], "p0");
    EXPECT_EQ(tokens[22], "p7");
    EXPECT_EQ(tokens[23], "n=1");
    EXPECT_EQ(tokens[24], "n=2");
    EXPECT_EQ(tokens[25], "Cookie: s=1");
}

// The first long parameter fits, the second would exceed the limit. It is left out with a message,
// while the proxy tokens behind it are still moved up.
TEST(TokeniseQuery, NameValueTokensStopWhenTheTextWouldBeTooLong)
{
    LogCapture log;
    std::string query = "\"a\" \"b\" \"c\" \"d\" \"" + std::string(3000, 'x') + "\" \"" + std::string(2000, 'y') +
                        "\" \"px\" \"py\"";
    std::vector<char> buffer(query.begin(), query.end());
    buffer.resize(PROFILE_QUERY_MAX + 1, '\0');
    const QueryLayout layout = kProbe;
    EXPECT_EQ(tokenise_query(buffer.data(), buffer.size(), &layout, nullptr), 2 + 4 + 2 + 1);
    EXPECT_TRUE(log.Has("Values of form parameters too long: using first 1 parameters"));
    // Four core, two proxy and one name-value token.
    EXPECT_EQ(Tokens(buffer.data()).size(), 7u);
}

TEST(ValueChecks, TableOfValues)
{
    LogCapture log;
    // Value goes in, after is what the buffer must hold when the check returns. Without a default
    // a bad value gives -1 and stays as it was; with one, "12a" is replaced by "80" and the result
    // is 0. An empty text passes as a real or an integer. The address cases cover the limit of
    // 255, the number of parts, empty parts and leading zeros.
    struct Case {
        int (*check)(char *, size_t, const char *, const char *, const char *, const char *);
        const char *value;
        const char *def;
        int result;
        const char *after;
    } cases[] = {
        {checkIPAddress, "10.0.0.255", nullptr, 0, "10.0.0.255"},
        {checkIPAddress, "010.0.0.1", nullptr, 0, "010.0.0.1"},
        {checkIPAddress, "10.0.0.256", nullptr, -1, "10.0.0.256"},
        {checkIPAddress, "10.0.0", nullptr, -1, "10.0.0"},
        {checkIPAddress, "10..0.1", nullptr, -1, "10..0.1"},
        {checkIPAddress, "1.2.3.4.5", nullptr, -1, "1.2.3.4.5"},
        {checkIPAddress, "1.2.3.1000", nullptr, -1, "1.2.3.1000"},
        {checkReal, "3.25", nullptr, 0, "3.25"},
        {checkReal, "3.2.5", nullptr, -1, "3.2.5"},
        {checkReal, "", nullptr, 0, ""},
        {checkInteger, "", nullptr, 0, ""},
        {checkInteger, "12a", "80", 0, "80"},
        {checkInteger, "-1", nullptr, -1, "-1"},
    };
    for (const Case &c : cases) {
        // The checks may overwrite their argument, so each case gets its own writable copy.
        char value[32];
        snprintf(value, sizeof value, "%s", c.value);
        EXPECT_EQ(c.check(value, sizeof value, "port", c.def, nullptr, "7"), c.result) << c.value;
        EXPECT_STREQ(value, c.after) << c.value;
    }
}

// Covers the wording of both messages, with and without a default, and a default that is too long
// for the caller's buffer.
TEST(ValueChecks, ReplacementMessagesAndSmallBuffers)
{
    LogCapture log;
    char value[8] = "abc";
    EXPECT_EQ(checkInteger(value, sizeof value, "port", "80", "web.xml", "3"), 0);
    EXPECT_STREQ(value, "80");
    EXPECT_TRUE(log.Has("Using default value 80 for port in place of invalid value abc at line 3 of configuration "
                        "file web.xml"));

    // "600" needs four bytes with its terminator and the buffer has three. The check then fails
    // and leaves the old text alone instead of storing a cut-off number.
    char small[3] = "x";
    EXPECT_EQ(checkInteger(small, sizeof small, "poll interval", "600", "web.xml", "4"), -1);
    EXPECT_STREQ(small, "x");

    // The buffer still holds the "80" put in by the first call, which is a valid real number too.
    EXPECT_EQ(checkReal(value, sizeof value, "timeout", nullptr, "web.xml", "5"), 0);
    char bad[8] = "1.2.3";
    EXPECT_EQ(checkReal(bad, sizeof bad, "timeout", nullptr, "web.xml", "5"), -1);
    EXPECT_TRUE(log.Has("Parse error at line 5 of configuration file web.xml - Invalid value 1.2.3 for timeout"));
}

} // namespace
