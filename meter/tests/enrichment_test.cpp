// Enrichment rules: ENRICH records read from a real record file, filters,
// every entry type applied to a token set, and the limits of the tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "CapturedLog.h"
#include "enrichment.h"
#include "LumoZepMsg.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Rules are loaded from real files in a temporary folder and applied to one token set. A test
// calls load(), fills tokens with set(), runs enrich() and reads results with get().
class EnrichmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write("ip.txt", "10.0.0.0/8\tten\n10.1.0.0/16\tten-one\n");
        write("ports.txt", "tcp:80,8080\tweb\nudp:53\tdns\n");
        write("names.txt", "GB\tUnited Kingdom\n");
        initialise_name_value_pair_container(&tokens_);
    }
    void TearDown() override
    {
        // The rules are global, with no handle to them, so rules left in place would be seen by
        // the next test. It also runs after failed loads and after tests that have already
        // released them.
        finialise_enrichment_rules();
        finalise_name_value_pair_container(&tokens_);
    }
    // Returns the path of the file written, which load() passes on as the mapping file.
    std::string write(const std::string &name, const std::string &text) { return temp_.Write(name, text); }
    // Writes the record file (every "DIR" replaced by the temporary folder) and loads it.
    int load(std::string records)
    {
        // Each search starts again from the front, so the loop ends only if the folder's own path
        // does not contain "DIR".
        for (size_t at; (at = records.find("DIR")) != std::string::npos;)
            records.replace(at, 3, dir_);
        // Default properties with only the mapping file path changed, so nothing else in them
        // varies between tests.
        module_props props{};
        initialise_module_props(&props);
        std::snprintf(props.rgchMappingfile, sizeof props.rgchMappingfile, "%s",
                      write("rules.rec", records).c_str());
        return initialise_enrichment_rules_no_context(&props);
    }
    void set(const char *name, const char *value)
    {
        name_value_pair entry{};
        std::snprintf(entry.name, sizeof entry.name, "%s", name);
        // A heap copy that is not freed here: it is left to the token set, which TearDown
        // finalises.
        entry.value = strdup(value);
        replace_name_value_pair(&tokens_, &entry);
    }
    std::string get(const char *name)
    {
        const char *v = get_value_null(&tokens_, name);
        // The marker separates a token that was never written from one that holds the text "NULL",
        // which an assign from a missing token writes.
        return v ? v : "(unset)";
    }
    testsupport::TempDir temp_{"enrichment_test"};
    // Initialised from temp_, so it has to stay declared after it: members are set up in the order
    // of their declaration.
    std::string dir_ = temp_.path();
    name_value_pair_container tokens_{};
};

// One rule holds every entry type, so the results also show that the entries do not disturb each
// other. The IPLOOKUP line checks that module names may be upper case, and port 65616 is 65536 +
// 80, which would match the tcp:80 row as "web" if it were cut to 16 bits.
TEST_F(EnrichmentTest, EveryEntryTypeWritesItsResult)
{
    ASSERT_EQ(load(R"(ENRICH {
        name: 'all'
        iplookup: 'file=DIR/ip.txt,result=region,default=nowhere,lookup=$host'
        IPLOOKUP: 'file=DIR/ip.txt,result=region2,default=nowhere,lookup=$other'
        portlookup: 'file=DIR/ports.txt,result=svc,default=other,protocol=$proto,port=$port'
        portlookup: 'file=DIR/ports.txt,result=wrapped,default=other,protocol=tcp,port=65616'
        stringlookup: 'file=DIR/names.txt,result=country,default=unknown,lookup=$cc'
        function: 'function=SUBNET24,result=net,param=$host'
        function: 'function=IPSTRING,result=addr,param=3232235777'
        conditional: 'valuea=$bytes,valueb=1000,operator=gt,result=big,valuetrue=yes,valuefalse=no'
        math: 'valuea=$bytes,valueb=1024,operator=divide,result=kbytes'
        string: 'valuea=$host,valueb=10.,operator=remainder,result=rest'
        assign: 'value=$svc,result=copy'
        assign: 'value=$missing,result=absent'
        dump: 'string=$note,file=DIR/dump.txt'
    })"),
              0);
    // However many entries a record has, it counts as one rule.
    ASSERT_EQ(get_enrichment_rule_count(), 1);
    set("host", "10.1.2.3");
    set("other", "11.0.0.1");
    set("proto", "tcp");
    set("port", "8080");
    set("cc", "GB");
    set("bytes", "2048");
    set("note", "line one\nforged");
    // The tokens were set after loading, so each "$name" has to be looked up at this point and not
    // when the rules are read.
    enrich(ENRICH_ALL_RULES, &tokens_);
    std::map<std::string, std::string> expected = {
        {"region", "ten-one"}, {"region2", "nowhere"}, {"svc", "web"},       {"wrapped", "other"},
        {"country", "United Kingdom"}, {"net", "10.1.2.*"}, {"addr", "192.168.1.1"}, {"big", "yes"},
        {"kbytes", "2.000000"}, {"rest", "1.2.3"},     {"copy", "web"},      {"absent", "NULL"},
    };
    for (auto &[name, value] : expected)
        EXPECT_EQ(get(name.c_str()), value) << name;
    std::ifstream dump(dir_ + "/dump.txt");
    std::stringstream text;
    text << dump.rdbuf();
    // The note held a line break, which the dump removes, so the file has one line.
    EXPECT_EQ(text.str(), "line oneforged\n");
}

// The three records take slots 0, 1 and 2. The first is kept out by its filter, the second needs
// both of its filters to hold, and the third has none and so runs whenever it is selected.
TEST_F(EnrichmentTest, FiltersSelectRulesAndLaterEntriesSeeEarlierResults)
{
    ASSERT_EQ(load(R"(
    ENRICH { name: 'skip5' filter: 'valuea=$a,operator=!eq,valueb=5' assign: 'value=ran,result=r1' }
    ENRICH { filter: 'valuea=$a,operator=eq,valueb=5' filter: 'valuea=$b,operator=contains,valueb=x'
             assign: 'value=first,result=r2' assign: 'value=$r2,result=r3' assign: 'value=second,result=r2' }
    ENRICH { assign: 'value=third,result=r4' }
    )"),
              0);
    EXPECT_EQ(get_enrichment_rule("skip5"), 0);
    EXPECT_EQ(get_enrichment_rule("1"), 1); // a rule without a name is called by its slot
    EXPECT_EQ(get_enrichment_rule("2"), 2);
    EXPECT_EQ(get_enrichment_rule("none"), -1);

    set("a", "5.0");
    set("b", "xyz");
    // None of these three calls selects a rule: 3 is the first index past slots 0 to 2. r4 is the
    // token to check because its rule has no filter that could have stopped it.
    enrich(ENRICH_NO_RULE, &tokens_);
    enrich(3, &tokens_);
    enrich(-1, &tokens_);
    EXPECT_EQ(get("r4"), "(unset)");
    enrich(ENRICH_ALL_RULES, &tokens_);
    EXPECT_EQ(get("r1"), "(unset)"); // a reads 5 numerically: negated eq discards the rule
    EXPECT_EQ(get("r2"), "second");
    // The entries run in order: r2 becomes "first", r3 copies it, and only then is r2 set to
    // "second". Each entry sees the tokens as they are at its turn.
    EXPECT_EQ(get("r3"), "first");
    EXPECT_EQ(get("r4"), "third");

    set("b", "abc"); // second filter fails now
    set("r2", "old");
    // Runs slot 1 alone. Its first filter still holds, so the unchanged r2 shows that one failing
    // filter is enough to stop every entry.
    enrich(1, &tokens_);
    EXPECT_EQ(get("r2"), "old");
}

TEST_F(EnrichmentTest, SeventeenthRuleIsRefusedBeforeAnythingIsWritten)
{
    std::string records;
    for (int i = 0; i < 17; ++i)
        records += "ENRICH { name: 'r" + std::to_string(i) + "' assign: 'value=" + std::to_string(i) +
                   ",result=last' }\n";
    LogCapture log(LumoZepMSG_ERROR);
    EXPECT_EQ(load(records), 1);
    EXPECT_TRUE(log.Has("ENRICHMENT - exeeded maximum enrichment rules ( 16 )")) << log.Text();
    EXPECT_TRUE(log.Has("ENRICHMENT - PARSE - rules file " + dir_ + "/rules.rec refused at line 17")) << log.Text();
    // The load returned 1, yet the sixteen rules before the refusal stay in place. Callers have to
    // go by the return value, not by the count.
    EXPECT_EQ(get_enrichment_rule_count(), 16);
    EXPECT_EQ(get_enrichment_rule("r16"), -1);
    EXPECT_EQ(get_enrichment_rule("r15"), 15);
}

// Every refusal says why, then names the rules file and the line of what was
// refused (each record below starts on line 1 with "ENRICH {").
TEST_F(EnrichmentTest, RejectedRecordsFiltersAndModulesFailTheLoadNamingFileAndLine)
{
    const std::string filter = "\n filter: 'valuea=1,operator=eq,valueb=1'";
    struct {
        std::string records;
        const char *message;
        // loaded is the rule count left after the failed load: 0 for an unknown module name or an
        // unfinished record, 1 for the other cases. line is where the refused item stands, not
        // where its record starts.
        int loaded, line;
    } cases[] = {
        {"ENRICH {" + filter + filter + filter + filter + filter + "\n assign: 'value=x,result=y' }",
         "exceeded maximum number of filters - 5", 1, 6},
        {"ENRICH {\n filter: 'valuea=1,operator=like,valueb=1'\n assign: 'value=x,result=y' }", "bad operator like", 1,
         2},
        {"ENRICH {\n\n filter: 'valuea=1,valueb=1' assign: 'value=x,result=y' }", "missing config in", 1, 3},
        {"ENRICH { name: 'r'\n filter: 'valuea=1,op=eq,valueb=1' assign: 'value=x,result=y' }",
         "invalid config missing on line", 1, 2},
        // A failed module leaves its slot to the next record, which takes its number.
        {"ENRICH {\n stringlookup: 'file=x,default=d,lookup=$a' } ENRICH { assign: 'value=x,result=y' }",
         "parse_string_lookup - missing config - need file,result,default,lookup", 1, 2},
        {"ENRICH {\n assign: 'value=x,result=y'\n Name: 'x' }", "unknown module Name", 0, 3},
        {"ENRICH {\n assign: 'value=x,result=y'\n iplokup: 'file=a,result=r,default=d,lookup=$a' }",
         "unknown module iplokup", 0, 3},
        {"ENRICH {\n\n\n math: 'valuea=1,valueb=2,operator=power,result=z' }",
         "MATH ENRICH - initialise - bad operator power", 1, 4},
        {"ENRICH {\n portlookup: 'file=../ports.txt,result=r,default=d,protocol=tcp,port=80' }",
         "refused file name with '..' ../ports.txt", 1, 2},
        {"ENRICH {\n iplookup: 'file=DIR/a/../ip.txt,result=r,default=d,lookup=$a' }",
         "refused file name with '..'", 1, 2},
        {"ENRICH {\n dump: 'string=x,file=../../etc/dump' }", "refused file name", 1, 2},
        {"ENRICH { assign: 'value=x,result=y' ", "file parse error at line 1", 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.records);
        // A new capture for each case, so a message from an earlier one cannot satisfy the search.
        LogCapture log(LumoZepMSG_WARNING);
        EXPECT_EQ(load(c.records), 1);
        const std::string text = log.Text();
        // Its position is the starting point of the next search, which proves that the reason is
        // logged before the line naming the file. If the reason is missing, that search fails as
        // well.
        const size_t message = text.find(c.message);
        EXPECT_NE(message, std::string::npos) << text;
        EXPECT_NE(text.find("ENRICHMENT - PARSE - rules file " + dir_ + "/rules.rec refused at line " +
                                std::to_string(c.line) + "\n",
                            message),
                  std::string::npos)
            << text;
        EXPECT_EQ(get_enrichment_rule_count(), c.loaded);
        // Releases the rules so that the next case counts from zero.
        finialise_enrichment_rules();
    }
    // Picks a case by its index, as does the load of cases[0] below. A case added ahead of the
    // fifth would change what is tested here.
    ASSERT_EQ(load(cases[4].records), 1);
    EXPECT_EQ(get_enrichment_rule("0"), 0); // the second record took the freed slot 0
    finialise_enrichment_rules();
    const enrichment_rule *rule = nullptr;
    ASSERT_EQ(load(cases[0].records), 1);
    ASSERT_NE(rule = get_enrichment_rule_at(0), nullptr);
    // Four filters are kept: the fifth set off the message and was not stored.
    EXPECT_EQ(rule->num_filters, 4);
}

// A lookup table that cannot be read or holds nothing is no fault of the
// rules: the table says which file and why, the rules load, its lookups
// give the default and every other entry runs.
TEST_F(EnrichmentTest, ALookupTableThatCannotBeReadOrIsEmptyGivesItsDefault)
{
    // Covers both ways a table can fail: this file exists but has no rows, while absent.txt is
    // never created.
    write("empty.txt", "");
    LogCapture log(LumoZepMSG_ERROR);
    // Returns 0 although six tables failed, which sets this apart from a fault in the rules
    // themselves, such as a file name with "..".
    ASSERT_EQ(load(R"(ENRICH {
        iplookup: 'file=DIR/absent.txt,result=site,default=elsewhere,lookup=$host'
        iplookup: 'file=DIR/empty.txt,result=site2,default=elsewhere,lookup=$host'
        stringlookup: 'file=DIR/absent.txt,result=country,default=unknown,lookup=$cc'
        stringlookup: 'file=DIR/empty.txt,result=country2,default=unknown,lookup=$cc'
        portlookup: 'file=DIR/absent.txt,result=svc,default=other,protocol=tcp,port=$port'
        portlookup: 'file=DIR/empty.txt,result=svc2,default=other,protocol=tcp,port=$port'
        assign: 'value=ran,result=after'
    })"),
              0)
        << log.Text();
    // Taken before enrich() runs, so the messages about the tables have to come from loading.
    const std::string text = log.Text();
    // The three table readers log under different names but have to give the same two messages,
    // one for a file that does not open and one for an empty file.
    for (const std::string who : {"IP LOOKUP - read_lookup_file", "ENRICHMENT - initialise_string_lookup_from_file",
                                  "ENRICHMENT - initialise_port_lookup_from_file"}) {
        EXPECT_TRUE(log.Has(who + " - unable to open file " + dir_ + "/absent.txt - No such file or directory"))
            << text;
        EXPECT_TRUE(log.Has(who + " - file " + dir_ + "/empty.txt is empty")) << text;
    }
    EXPECT_FALSE(log.Has("refused")) << text;
    set("host", "10.1.2.3");
    set("cc", "GB");
    set("port", "80");
    // The host, country and port set above would all match the tables from SetUp, so the defaults
    // can only come from the failed files.
    enrich(ENRICH_ALL_RULES, &tokens_);
    // "after" belongs to the last entry and shows that the rule ran to its end past all six failed
    // lookups.
    std::map<std::string, std::string> expected = {
        {"site", "elsewhere"}, {"site2", "elsewhere"}, {"country", "unknown"}, {"country2", "unknown"},
        {"svc", "other"},      {"svc2", "other"},      {"after", "ran"},
    };
    for (auto &[name, value] : expected)
        EXPECT_EQ(get(name.c_str()), value) << name;
}

// An "@name" in an entry or a filter is taken as the text after the "@";
// one that is no meter constant is warned about with the file and line.
TEST_F(EnrichmentTest, AnUnknownConstantIsTakenAsItsOwnNameWithAWarningAtItsLine)
{
    // Captures from warning level, since an unknown constant does not count as an error and the
    // load still returns 0.
    LogCapture log(LumoZepMSG_WARNING);
    // The filter holds only if "@Nope" really became "Nope". Had it kept its "@", the text
    // comparison would fail and neither a nor b would be set.
    ASSERT_EQ(load("ENRICH {\n"
                   "  filter: 'valuea=@Nope,operator=cmp,valueb=Nope'\n"
                   "  assign: 'value=@NoSuchConstant,result=a'\n"
                   "  assign: 'value=@MeterName,result=b'\n"
                   "}\n"),
              0)
        << log.Text();
    const std::string file = dir_ + "/rules.rec";
    EXPECT_TRUE(log.Has("ENRICHMENT - PARSE - rules file " + file +
                        " line 2 - @Nope is no constant: taken as the text Nope"))
        << log.Text();
    EXPECT_TRUE(log.Has("ENRICHMENT - PARSE - rules file " + file +
                        " line 3 - @NoSuchConstant is no constant: taken as the text NoSuchConstant"))
        << log.Text();
    // A known constant also ends up as its name in b. What sets it apart is that no warning is
    // given.
    EXPECT_FALSE(log.Has("@MeterName")) << log.Text();
    enrich(ENRICH_ALL_RULES, &tokens_);
    EXPECT_EQ(get("a"), "NoSuchConstant"); // the filter held: "Nope" cmp "Nope"
    EXPECT_EQ(get("b"), "MeterName");
}

TEST_F(EnrichmentTest, RulesFileNameWithDotDotIsRefused)
{
    module_props props{};
    initialise_module_props(&props);
    // Refused for the ".." in the name, whether or not such a file exists.
    std::snprintf(props.rgchMappingfile, sizeof props.rgchMappingfile, "%s/../rules.rec", dir_.c_str());
    LogCapture log(LumoZepMSG_ERROR);
    EXPECT_EQ(initialise_enrichment_rules_no_context(&props), 1);
    EXPECT_TRUE(log.Has("refused rules file name")) << log.Text();
    // A name without ".." gets as far as the attempt to read it, so this message gives the
    // system's reason instead of a refusal of the name.
    std::snprintf(props.rgchMappingfile, sizeof props.rgchMappingfile, "%s/absent.rec", dir_.c_str());
    EXPECT_EQ(initialise_enrichment_rules_no_context(&props), 1);
    EXPECT_TRUE(log.Has("ENRICHMENT - initialising - unable to read rules file " + dir_ +
                        "/absent.rec - No such file or directory"))
        << log.Text();
}

TEST_F(EnrichmentTest, RefusedRulesFilesAreNamedWithTheLine)
{
    LogCapture log(LumoZepMSG_ERROR);
    EXPECT_EQ(load("ENRICH { assign: 'value=x,result=y' }\nENRICH { assign 'x' }\n"), 1);
    EXPECT_TRUE(log.Has("ENRICHMENT - PARSE - rules file " + dir_ + "/rules.rec refused at line 2")) << log.Text();
    // A second message comes from the initialising step, so the log has both the exact line and
    // the outcome for the whole file.
    EXPECT_TRUE(log.Has("ENRICHMENT - initialising - rules file " + dir_ + "/rules.rec refused")) << log.Text();
}

// An entry whose operator or function word is unknown would write 0, "NULL"
// or its false value into every record: the rules are refused, naming the
// entry's line after the operator's own message.
TEST_F(EnrichmentTest, UnknownOperatorsRefuseTheRulesAtTheirLine)
{
    struct {
        const char *entry, *message;
    } cases[] = {
        {"math: 'valuea=1,valueb=2,operator=power,result=z'", "MATH ENRICH - initialise - bad operator power"},
        {"string: 'valuea=a,valueb=b,operator=join,result=z'", "STRING ENRICH - initialise - bad operator join"},
        {"function: 'function=REVERSE,result=z,param=$a'", "FUNCTION ENRICH - initialise - unknown function REVERSE"},
        {"conditional: 'valuea=1,valueb=1,operator=like,result=z,valuetrue=t,valuefalse=f'",
         "CONDITIONAL ENRICH - initialise - bad operator like"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.entry);
        LogCapture log(LumoZepMSG_ERROR);
        EXPECT_EQ(load(std::string("ENRICH {\n  name: 'r'\n  ") + c.entry + "\n  assign: 'value=x,result=y'\n}\n"), 1);
        const std::string text = log.Text();
        // As above, the operator's own message has to come first, so the search for the refusal
        // starts from its position.
        const size_t message = text.find(c.message);
        EXPECT_NE(message, std::string::npos) << text;
        EXPECT_NE(text.find("ENRICHMENT - PARSE - rules file " + dir_ + "/rules.rec refused at line 3\n", message),
                  std::string::npos)
            << text;
        // Drops whatever the failed load left, so each case starts with no rules.
        finialise_enrichment_rules();
    }
}

} // namespace
