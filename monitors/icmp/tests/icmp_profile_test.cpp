// ICMP profile reading and the 11-token query: tokens, defaults and range
// corrections, rules, contact, rebuilt element text and its checksum.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IcmpMonitor.h"
#include "IcmpProfile.h"
#include "CapturedLog.h"
#include "TempTree.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "PropertyTable.h"

#ifndef ICMP_FIXTURES
#error ICMP_FIXTURES must name the fixture directory
#endif

namespace {

// One test's message log, in a temporary file.
using testsupport::LogCapture;

// One row of the table below: the text of an entry and what parseIcmpEntry must make of it. The
// numbers are the values expected after defaults and corrections, and they are compared only for
// an accepted entry, so the rejected rows simply hold zeros.
struct EntryCase {
    const char *name;
    // Quoted tokens in their fixed order: host, timeout, packets, interval, size, type of service,
    // retries, poll interval, failure retests, retest interval and extra.
    const char *line;
    // The expected return value of parseIcmpEntry: 0 for an accepted entry, -1 for a rejected one.
    int valid;
    double timeout;
    int packets, interval, size, tos, retries, poll, retests, retestInterval;
    const char *warning; // a line the log must hold, or null
};

// Each row goes through parseIcmpEntry on a query of its own. A wrong token count or an empty host
// rejects the entry, while a bad number never does: it is replaced, a message is logged and the
// entry stays usable.
TEST(IcmpEntry, TokensAreDefaultedAndCorrected)
{
    // The expected values depend on these two shared limits, so they are set before any row is
    // parsed. With a minimum of 60, a poll interval of 30 becomes 60, and an empty one gives 60 as
    // well.
    icmpLimits().minPoll = 60;
    // Set well below the fixed upper bound of 4096 so that the two size checks can be told apart:
    // 5000 is reported against MaxPacketSize and 20 against the range 28 to 4096, yet both end up
    // as 64.
    icmpLimits().maxPacketSize = 64;
    // The value put in place depends on why a number was refused. An interval of 20000 is out of
    // range and becomes 10, while one of -5 is invalid and becomes 1. A poll interval is held
    // between the minimum and 604800, which is itself still allowed. A retest interval of 0 with 3
    // retests takes the poll interval, 600; with 0 retests, 120 is kept and only reported as
    // ignored.
    const EntryCase cases[] = {
        {"valid", R"("h" "2.5" "3" "500" "56" "16" "2" "120" "1" "30" "x")", 0, 2.5, 3, 500, 56, 16, 2, 120, 1, 30,
         nullptr},
        {"empty tokens", R"("h" "" "" "" "" "" "" "" "" "" "")", 0, 5, 1, 10, 64, 0, 0, 60, 0, 0, nullptr},
        {"ten tokens", R"("h" "1" "1" "1" "64" "0" "0" "60" "0" "0")", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         "Too few tokens in query"},
        {"twelve tokens", R"("h" "1" "1" "1" "64" "0" "0" "60" "0" "0" "" "z")", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         "Too many tokens in query"},
        {"comment ends the line", R"("h" "1" "1" "1" "64" "0" "0" "60" "0" "0" #"x")", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         "Too few tokens in query"},
        {"empty host", R"("" "1" "1" "1" "64" "0" "0" "60" "0" "0" "")", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         "Invalid value for host"},
        {"packets 0", R"("h" "1" "0" "1" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Sending 1 ping to entry at line 7 of configuration file f.xml - Value 0 is outside 1 and 1000"},
        {"packets 5000", R"("h" "1" "5000" "1" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Value 5000 is outside 1 and 1000"},
        {"interval 20000", R"("h" "1" "1" "20000" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 10, 64, 0, 0, 60, 0, 0,
         "Setting packet interval to 10 milliseconds - 20000 is outside range of 1 to 10000 milliseconds"},
        {"size 5000", R"("h" "1" "1" "1" "5000" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Value 5000 exceeds MaxPacketSize of 64"},
        {"size 20", R"("h" "1" "1" "1" "20" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Value 20 is outside 28 and 4096"},
        {"tos 300", R"("h" "1" "1" "1" "64" "300" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Setting type of service to 0"},
        {"retries 11", R"("h" "1" "1" "1" "64" "0" "11" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Setting packet retries to 0"},
        {"poll 30", R"("h" "1" "1" "1" "64" "0" "0" "30" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Using poll interval of 60"},
        {"poll 2000000000", R"("h" "1" "1" "1" "64" "0" "0" "2000000000" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 604800,
         0, 0,
         "Using poll interval of 604800 for entry at line 7 of configuration file f.xml - Value 2000000000 is above "
         "maximum allowed"},
        {"poll 99999999999", R"("h" "1" "1" "1" "64" "0" "0" "99999999999" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 604800,
         0, 0, "Value 99999999999 is above maximum allowed"},
        {"poll a week", R"("h" "1" "1" "1" "64" "0" "0" "604800" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 604800, 0, 0,
         nullptr},
        {"retest interval 0", R"("h" "1" "1" "1" "64" "0" "0" "600" "3" "0" "")", 0, 1, 1, 1, 64, 0, 0, 600, 3, 600,
         "Failure retest interval 0 is invalid, resetting to poll interval 600"},
        {"retest interval kept", R"("h" "1" "1" "1" "64" "0" "0" "600" "0" "120" "")", 0, 1, 1, 1, 64, 0, 0, 600, 0,
         120, "Failure retest interval 120 ignored as failure retests is 0"},
        {"timeout abc", R"("h" "abc" "1" "1" "64" "0" "0" "60" "0" "0" "")", 0, 5, 1, 1, 64, 0, 0, 60, 0, 0,
         "Using default value 5 for availability timeout in place of invalid value abc"},
        {"timeout 0", R"("h" "0" "1" "1" "64" "0" "0" "60" "0" "0" "")", 0, 5, 1, 1, 64, 0, 0, 60, 0, 0,
         "Using default value 5 for timeout in place of invalid value at line 7"},
        {"timeout 100000", R"("h" "100000" "1" "1" "64" "0" "0" "60" "0" "0" "")", 0, 60, 1, 1, 64, 0, 0, 60, 0, 0,
         "Setting timeout to 60 seconds for entry at line 7 of configuration file f.xml - Value 100000 exceeds the maximum "
         "of 60 seconds"},
        {"timeout -3", R"("h" "-3" "1" "1" "64" "0" "0" "60" "0" "0" "")", 0, 5, 1, 1, 64, 0, 0, 60, 0, 0,
         "Using default value 5 for availability timeout in place of invalid value -3"},
        {"negative retries", R"("h" "1" "1" "1" "64" "0" "-3" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 5, 60, 0, 0,
         "Using default value 5 for packet retries"},
        // A negative number is no valid value: the field's default, not the
        // range's correction.
        {"negative interval", R"("h" "1" "1" "-5" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 60, 0, 0,
         "Using default value 1 for packets interval in place of invalid value -5 at line 7 of configuration file "
         "f.xml"},
        {"interval 0", R"("h" "1" "1" "0" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 10, 64, 0, 0, 60, 0, 0,
         "Setting packet interval to 10 milliseconds - 0 is outside range of 1 to 10000 milliseconds"},
        {"negative poll", R"("h" "1" "1" "1" "64" "0" "0" "-60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0, 600, 0, 0,
         "Using default value 600 for poll interval in place of invalid value -60"},
        {"huge number", R"("h" "1" "99999999999999999999" "1" "64" "0" "0" "60" "0" "0" "")", 0, 1, 1, 1, 64, 0, 0,
         60, 0, 0, "is outside 1 and 1000"},
    };
    for (const EntryCase &c : cases) {
        // All rows share the same checks, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        icmpQuery *query = allocQuery("p");
        query->fileLine = 7;
        query->configFile = "f.xml";
        query->entryText = c.line;
        // Must exist before the call to parseIcmpEntry, or the messages of that call would be
        // missed. It lives for one row only.
        LogCapture log;
        // An ASSERT leaves the whole test at the first wrong return value, as the field checks
        // below would mean little after it.
        ASSERT_EQ(parseIcmpEntry(query), c.valid);
        // A null warning means that the log is not looked at for this row; it does not demand an
        // empty log.
        if (c.warning != nullptr) {
            EXPECT_NE(log.Text().find(c.warning), std::string::npos) << log.Text();
        }
        if (c.valid == 0) {
            EXPECT_EQ(query->host, "h");
            EXPECT_DOUBLE_EQ(query->timeout, c.timeout);
            EXPECT_EQ(query->numberPackets, c.packets);
            // The ping list must follow the corrected count, not the one in the text: "5000"
            // packets are cut to 1, so the list holds one element.
            EXPECT_EQ(query->ping_list.size(), size_t(c.packets));
            EXPECT_EQ(query->packetInterval, c.interval);
            EXPECT_EQ(query->packetSize, c.size);
            EXPECT_EQ(query->typeOfService, c.tos);
            EXPECT_EQ(query->packetRetries, c.retries);
            EXPECT_EQ(query->pollInterval, c.poll);
            EXPECT_EQ(query->failureRetests, c.retests);
            EXPECT_EQ(query->failureRetestInterval, c.retestInterval);
        }
        freeQuery(query);
    }
}

// The same kind of entry under other limits: a size of 1400 is now kept, where a MaxPacketSize of
// 64 would have replaced it, and a poll interval of 60 is raised to 300.
TEST(IcmpEntry, LimitsReadAtStartUpApply)
{
    icmpLimits().minPoll = 300;
    icmpLimits().maxPacketSize = 1500;
    icmpQuery *query = allocQuery(nullptr);
    query->entryText = R"("h" "1" "1" "1" "1400" "0" "0" "60" "0" "0" "")";
    ASSERT_EQ(parseIcmpEntry(query), 0);
    EXPECT_EQ(query->packetSize, 1400);
    EXPECT_EQ(query->pollInterval, 300);
    freeQuery(query);
    // The limits outlive the test, so the defaults are put back for the tests that run after it in
    // the same process.
    icmpLimits() = IcmpLimits{};
}

// The macro has to be a string literal for this conversion; the directory and the name are joined
// with a slash.
std::string Fixture(const char *name) { return std::string(ICMP_FIXTURES) + "/" + name; }

// Follows a profile from XML to parsed queries: readProfileQueries fills in the place, the
// contact, the rules, the quoted entry text and the checksum, and parseIcmpEntry then turns that
// text into fields.
TEST(IcmpProfileReader, ReadsActiveElementsWithRulesContactAndChecksum)
{
    // The list of checksum fields is a global heap string, hence the free before it is replaced
    // and strdup rather than a literal. It must be set before the profile is read, because the
    // checksum is already there when readProfileQueries returns.
    free(identifierChecksumFields);
    identifierChecksumFields = strdup("host,extra");
    FILE *file = fopen(Fixture("hosts.xml").c_str(), "r");
    ASSERT_NE(file, nullptr);
    IcmpHostList hosts;
    // The file is read from the open stream, which the caller still has to close. The profile name
    // and the path are only copied into the entries, so the path need not be the fixture's own.
    ASSERT_EQ(readProfileQueries(file, "core", "/p/core.xml", &hosts), 0);
    fclose(file);
    // The checks below index hosts 0 to 2, so a wrong count has to stop the test here.
    ASSERT_EQ(hosts.size(), 3u) << "the inactive element gives no entry";

    // A borrowed pointer: the list owns its queries, so nothing here calls freeQuery.
    icmpQuery *first = hosts[0].get();
    EXPECT_EQ(first->entryNumber, 1);
    EXPECT_EQ(first->fileLine, 15) << "the line of the element's start tag";
    EXPECT_EQ(first->profile, "core");
    EXPECT_EQ(first->configFile, "/p/core.xml");
    // The fields are joined into the quoted form that parseIcmpEntry reads. A quote inside a value
    // is written as ^" and a caret as ^^, which keeps such a value one token.
    EXPECT_EQ(first->entryText,
              R"("192.0.2.10" "2.5" "3" "500" "56" "16" "2" "120" "1" "30" "rack ^"A^" ^^1 & 2")");
    EXPECT_EQ(first->description, "Core router");
    EXPECT_EQ(first->datalogpath, "/data/icmp");
    ASSERT_NE(first->contact, nullptr);
    EXPECT_STREQ(first->contact->field[2], "Tarn & Well");
    EXPECT_STREQ(first->contact->field[7], "555 0199");
    EXPECT_EQ(first->contact, hosts[1]->contact) << "one contact block per file";
    ASSERT_NE(first->dvc, nullptr);
    EXPECT_EQ(first->dvc->defaultStatus, DVC_GOOD);
    // The rules form a linked list that starts at dvc->first. Each pointer is asserted before it
    // is followed, so a missing rule fails the test instead of crashing it.
    ASSERT_NE(first->dvc->first, nullptr);
    EXPECT_STREQ(first->dvc->first->fieldName, "respondPercent");
    EXPECT_EQ(first->dvc->first->condition, DVC_LT);
    EXPECT_EQ(first->dvc->first->valueType, DVC_INTEGER);
    ASSERT_NE(first->dvc->first->next, nullptr);
    EXPECT_EQ(first->dvc->first->next->valueType, DVC_STRING) << "a minus sign makes a text";
    EXPECT_EQ(first->dvc->first->next->status, DVC_MARGINAL);

    // The rebuilt text keeps tags and escapes "&"; the checksum counts the
    // signed bytes of the texts from the start tags of host and extra up
    // to the next start tag (the line breaks and indents after them too).
    EXPECT_NE(first->elementXml.find("<fields>"), std::string::npos);
    EXPECT_NE(first->elementXml.find("<extra>rack \"A\" ^1 &amp; 2</extra>"), std::string::npos);
    // One running sum takes in both texts, host first and then extra, in the order of the element.
    uint32_t sum = 0;
    const char host[] = "192.0.2.10\n        ";
    checksumBytes(&sum, host, int(strlen(host)));
    // The bytes counted are those of the rebuilt text, so the ampersand goes in as the five
    // characters of its escape and not as one.
    const char extra[] = "rack \"A\" ^1 &amp; 2\n        ";
    checksumBytes(&sum, extra, int(strlen(extra)));
    char expected[32];
    // The width and precision of 10 pad the sum with zeros, so 5230 would give <!--0000005230-->.
    // The largest 32-bit value has ten digits too, so the length is the same for every sum.
    snprintf(expected, sizeof expected, "<!--%10.10u-->", sum);
    EXPECT_EQ(first->identifierChecksum, expected);

    // Parsing undoes the caret escapes: the extra field comes back with plain quotes and a single
    // caret.
    ASSERT_EQ(parseIcmpEntry(first), 0);
    EXPECT_EQ(first->extra, "rack \"A\" ^1 & 2");
    EXPECT_EQ(first->numberPackets, 3);

    icmpQuery *third = hosts[1].get();
    // Entries are numbered by their place among those kept; the inactive element uses up no
    // number.
    EXPECT_EQ(third->entryNumber, 2);
    EXPECT_EQ(third->fileLine, 50);
    EXPECT_EQ(third->dvc, nullptr);
    ASSERT_EQ(parseIcmpEntry(third), 0) << "an empty extra still gives its token";
    EXPECT_EQ(third->timeout, 5);
    EXPECT_EQ(third->extra, "");

    // The token count is checked by parseIcmpEntry and not by the reader, so this entry is in the
    // list although it cannot be parsed.
    icmpQuery *fourth = hosts[2].get();
    EXPECT_NE(fourth->entryText.find(R"("a:b")"), std::string::npos);
    EXPECT_EQ(parseIcmpEntry(fourth), -1) << "the parameter makes a twelfth token";
}

// Every complaint about an entry of a profile names the file and the line
// of the entry's element in it, whether the message has a place of its own
// or has it added.
TEST(IcmpProfileReader, MessagesAboutEntriesNameTheirFileAndLine)
{
    // Starts from the default limits whatever an earlier test has set, as they decide which
    // corrections are made.
    icmpLimits() = IcmpLimits{};
    // Each word of fields, split at single blanks, becomes one f element. Ten words and the host
    // make the eleven tokens; the last row has eight words, so nine tokens, and is rejected.
    const struct {
        const char *fields; // the 11 fields after the host
        const char *message; // %d: the element's line, %s: the file
    } cases[] = {
        {"1 1 20000 64 0 0 600 0 0 x",
         "Setting packet interval to 10 milliseconds - 20000 is outside range of 1 to 10000 milliseconds (entry at "
         "line %d of configuration file %s)"},
        {"1 1 1 64 0 0 600 0 120 x",
         "Failure retest interval 120 ignored as failure retests is 0 (entry at line %d of configuration file %s)"},
        {"1 1 1 64 0 0 600 3 0 x",
         "Failure retest interval 0 is invalid, resetting to poll interval 600 (entry at line %d of configuration "
         "file %s)"},
        {"1 1 1 64 0 0 600 3 900 x",
         "Failure retest interval 900 is invalid, resetting to poll interval 600 (entry at line %d of configuration "
         "file %s)"},
        {"1 0 1 64 0 0 600 0 0 x",
         "Sending 1 ping to entry at line %d of configuration file %s - Value 0 is outside 1 and 1000"},
        {"abc 1 1 64 0 0 600 0 0 x",
         "Using default value 5 for availability timeout in place of invalid value abc at line %d of configuration "
         "file %s"},
        {"1 1 1 64 300 0 600 0 0 x",
         "Setting type of service to 0 for entry at line %d of configuration file %s - Value 300 is outside 0 to 255"},
        {"1 1 1 64 0 0 600 0", "Parse error at line %d of configuration file %s - Too few tokens in query"},
    };
    testsupport::TempDir folder{"icmp_places"};
    IcmpConfigFile file;
    file.path = folder.path() + "/places.xml";
    // Each element over three lines, after a comment line of its own, so
    // that neither the element's number nor its last line is its line.
    std::string text = "<?xml version=\"1.0\"?>\n<profile>\n<icmp>\n";
    int line = 4;
    std::vector<int> lines;
    for (const auto &c : cases) {
        text += "<!-- next -->\n<icmpelement>\n<icmpfields><host>192.0.2.1</host>";
        lines.push_back(line + 1);
        std::string fields = c.fields;
        // Cuts fields at the blanks. After the last word find returns npos, which makes substr
        // take the rest and then ends the loop.
        for (size_t at = 0; at != std::string::npos;) {
            const size_t end = fields.find(' ', at);
            text += "<f>" + fields.substr(at, end == std::string::npos ? end : end - at) + "</f>";
            at = end == std::string::npos ? end : end + 1;
        }
        text += "</icmpfields>\n</icmpelement>\n";
        line += 4;
    }
    text += "</icmp>\n</profile>\n";
    FILE *out = fopen(file.path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(text.c_str(), out);
    // Closing flushes the text to disk; readIcmpConfigFile opens the file again by its path.
    fclose(out);

    LogCapture log;
    // Reads and parses in one call. An entry that fails to parse is dropped, and the file as a
    // whole still succeeds.
    ASSERT_EQ(readIcmpConfigFile(file), 0);
    EXPECT_EQ(file.hosts.size(), std::size(cases) - 1) << "the entry with too few tokens is dropped";
    // All cases share one log, so it is the line number in each expected message that ties it to
    // its own element.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].fields);
        char expected[512];
        snprintf(expected, sizeof expected, cases[i].message, lines[i], file.path.c_str());
        EXPECT_NE(log.Text().find(expected), std::string::npos) << expected << "\n" << log.Text();
    }
}

// After an XML error the list must be empty along with the -1, so a caller never gets just a part
// of a profile's entries.
TEST(IcmpProfileReader, AnXmlErrorDiscardsTheWholeFile)
{
    FILE *file = fopen(Fixture("broken_second.xml").c_str(), "r");
    ASSERT_NE(file, nullptr);
    IcmpHostList hosts;
    LogCapture log;
    EXPECT_EQ(readProfileQueries(file, "b", "b.xml", &hosts), -1);
    fclose(file);
    EXPECT_TRUE(hosts.empty());
    EXPECT_NE(log.Text().find("Failed to parse profile's monitor details"), std::string::npos);
}

} // namespace
