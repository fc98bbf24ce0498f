// IPDR mapping: the template build checks, the options of mapping lines, and
// token messages mapped to records handed to a type-2 handler.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "delivery_status.h"
#include "ipdr_mapping.h"
#include "LumoZepMsg.h"
#include "message_multiplexer.h"
#include "meter_constants.h"

using testsupport::LogCapture;

namespace {

namespace fs = std::filesystem;

// Gives a test its own folder, writes mapping text there and loads it through the parse-only entry
// point. The mappings land in the globals gMappings and gNumIpdrRecordMappings, so tests read
// their results there and have to release them before the next load.
class MappingTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The "$from" argument makes the default run
    // location a token reference instead of fixed text; the tests of defaults and of token
    // messages both depend on that.
    static void SetUpTestSuite() { initialise_meter_constants("database_module", "database_module", "$from"); }
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the name, so TearDown has to remove the folder.
        dir_ = fs::temp_directory_path() / ("mapping_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // Releases the global mappings even when a failed ASSERT ended the test early, so the next
        // test does not inherit them.
        finalise_ipdr_mapping_parse_only();
        fs::remove_all(dir_);
    }
    std::string Write(const std::string &text, const std::string &name = "map.rec")
    {
        std::string path = (dir_ / name).string();
        // The stream is a temporary that is destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is returned. Writing to the same name again
        // replaces the old content.
        std::ofstream(path) << text;
        return path;
    }
    // Returns 0 for an accepted file and 1 for a refused one. The path string is a temporary that
    // lives until the call has returned, so its c_str() stays valid throughout.
    int Load(const std::string &text) { return initialise_ipdr_mapping_parse_only(Write(text).c_str()); }

    fs::path dir_;
};

const std::string kHeaders = "header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily' "
                             "header: 'Period=86400'\n";

std::string Vhub(const std::string &body) { return "VHUB {\n" + body + "}\n"; }

std::string Repeat(const std::string &line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += line;
    return out;
}

// ---- Build checks, as a table --------------------------------------------------

struct BuildCase {
    const char *what;
    std::string file;
    int result;
    const char *logLine; // expected in the log ("" for none)
};

TEST_F(MappingTest, BuildChecksRefuseEveryBadTemplateWithItsOwnMessage)
{
    const std::string filter = "filter: 'valuea=$a,operator=eq,valueb=1'\n";
    // Limits are tested from both sides: 4 and 5 filters, 64 and 65 mappings. The table name is
    // "Ipdr_" plus Source, Topic and Analysis joined by underscores: 5 + 10 + 1 + 8 + 1 + 6 = 31
    // is refused, and a Topic one letter shorter gives 30 and passes. Names given as $ references
    // pass although their text would be longer, as their values are only known when a message
    // arrives.
    const BuildCase cases[] = {
        {"a complete mapping", Vhub(kHeaders + "SE: 'host=$monitorHost'\nUE: 'rtt=$rtt'\n"), 0, "BUILD - succeeded"},
        {"four filters", Vhub(kHeaders + Repeat(filter, 4)), 0, "BUILD - succeeded"},
        {"a fifth filter", Vhub(kHeaders + Repeat(filter, 5)), 1,
         "MAPPING - process_filter_mapping - exceeded maximum number of filters - 5"},
        {"filter without operator", Vhub(kHeaders + "filter: 'valuea=$a,valueb=1'\n"), 1,
         "missing config in valuea=$a,valueb=1 expect valuea,valueb and operator"},
        {"filter with an unknown key", Vhub(kHeaders + "filter: 'valuea=$a,op=eq,valueb=1'\n"), 1,
         "MAPPING - process_filter_mapping - invalid config missing on line valuea=$a,op=eq,valueb=1"},
        {"filter with a bad operator", Vhub(kHeaders + "filter: 'valuea=$a,operator=like,valueb=1'\n"), 1,
         "MAPPING - process_filter_mapping - bad operator like on line"},
        {"aggregation median", Vhub(kHeaders + "UE: 'aggregation=median:rtt=$rtt'\n"), 1,
         "MAPPING - PARSE - process_mapping - aggregation type: is invalid"},
        {"header named host", Vhub(kHeaders + "header: 'host=x'\n"), 1,
         "MAPPING - PARSE - _process_header_mapping - bad header host=x"},
        {"SE without =", Vhub(kHeaders + "SE: 'host'\n"), 1, "MAPPING - PARSE - process_mapping - bad line host"},
        {"two colons", Vhub(kHeaders + "SE: 'a:b:c=1'\n"), 1, "process_mapping - bad line a:b:c=1"},
        {"colon after the last =", Vhub(kHeaders + "SE: 'a=b:c'\n"), 1, "process_mapping - bad line a=b:c"},
        {"lone $ value", Vhub(kHeaders + "SE: 'host=$'\n"), 1, "invalid value on line: host is invalid"},
        {"unknown field", Vhub(kHeaders + "colour: 'red'\n"), 1,
         "MAPPING - PARSE - mapping_record_handler - unknown field colour"},
        {"missing Period",
         Vhub("header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily'\n"), 1,
         "MAPPING - BUILD - creating IPDR record header - missing Period header"},
        {"missing Topic", Vhub("header: 'Source=web' header: 'Analysis=daily' header: 'Period=60'\n"), 1,
         "MAPPING - BUILD - creating IPDR record header - missing Type header"},
        {"missing Source", Vhub("header: 'Topic=web' header: 'Analysis=daily' header: 'Period=60'\n"), 1,
         "MAPPING - BUILD - creating IPDR record header - missing Source header"},
        {"table name of 31 characters",
         Vhub("header: 'Source=abcdefghij' header: 'Topic=klmnopqr' header: 'Analysis=stuvwx' "
              "header: 'Period=60'\n"),
         1, "header Ipdr_abcdefghij_klmnopqr_stuvwx over 30 characters"},
        {"table name of 30 characters",
         Vhub("header: 'Source=abcdefghij' header: 'Topic=klmnopq' header: 'Analysis=stuvwx' "
              "header: 'Period=60'\n"),
         0, "BUILD - succeeded"},
        {"long names as token references",
         Vhub("header: 'Source=$abcdefghijklmnop' header: 'Topic=$klmnopqrstuv' "
              "header: 'Analysis=$stuvwxyzabcdef' header: 'Period=60'\n"),
         0, "BUILD - succeeded"},
        {"a fourth index", Vhub(kHeaders + "storage: 'index=a' storage: 'index=b' storage: 'index=c' "
                                           "storage: 'index=d'\n"),
         1, "MAPPING - PARSE - process_storage - too many indices"},
        {"storage without =", Vhub(kHeaders + "storage: 'raw'\n"), 1, "MAPPING - PARSE - process_storage - bad line"},
        {"65 mappings", Repeat(Vhub(kHeaders), 65), 1,
         "MAPPING - PARSE - mapping_record_handler - exeeded maximum mappings ( 64 )"},
        {"64 mappings", Repeat(Vhub(kHeaders), 64), 0, "BUILD - succeeded"},
        {"a syntax error", "VHUB { header 'x' }\n", 1, "MAPPING - PARSE - file parse error at line 1 : parse error"},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that a message logged by an earlier case cannot satisfy a
        // later one.
        LogCapture log;
        EXPECT_EQ(Load(c.file), c.result);
        if (*c.logLine != '\0') {
            EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
        }
        // Drops this case's mappings before the next load, after refused files too. TearDown calls
        // it once more after the last case, so calling it twice in a row has to work.
        finalise_ipdr_mapping_parse_only();
    }
}

TEST_F(MappingTest, MappingFileNamesThatClimbOutOfTheirFolderAreRefused)
{
    // A valid file has to exist at the target; otherwise the load below would fail because nothing
    // is there, not because of the path.
    Write(Vhub(kHeaders));
    // Goes up one level and back into the same folder, so the path resolves to the valid file just
    // written and differs only in its ".." component.
    const std::string climbing = (dir_ / ".." / dir_.filename() / "map.rec").string();
    LogCapture log;
    EXPECT_EQ(initialise_ipdr_mapping_parse_only(climbing.c_str()), 1);
    EXPECT_TRUE(log.Has("refused mapping file")) << log.Text();
    EXPECT_EQ(gNumIpdrRecordMappings, 0);
    // The same file under its direct path loads, which shows that the path was the reason for the
    // refusal.
    EXPECT_EQ(initialise_ipdr_mapping_parse_only((dir_ / "map.rec").c_str()), 0);
    // Two dots at the start of a file name are not a parent folder component. The result is 1 in
    // both situations, so the log check below is what tells absent from refused.
    EXPECT_EQ(initialise_ipdr_mapping_parse_only((dir_ / "..name.rec").c_str()), 1); // absent, not refused
    EXPECT_FALSE(log.Text().find("refused mapping file " + (dir_ / "..name.rec").string()) != std::string::npos);
}

TEST_F(MappingTest, RefusalsNameTheFileAndTheLine)
{
    const std::string threeHeaders = "header: 'Source=web' header: 'Topic=dns'\nheader: 'Analysis=daily'\n";
    const struct {
        const char *what;
        std::string file;
        int result;
        std::vector<std::string> lines; // expected in the log
    } cases[] = {
        {"a Period beyond 32 bits", Vhub(threeHeaders + "header: 'Period=99999999999999999999'\n"), 1,
         {"MAPPING - PARSE - Period 99999999999999999999 does not fit a 32-bit number of seconds",
          "MAPPING - PARSE - mapping_record_handler - unable to process header line Period=99999999999999999999",
          "refused at line 4"}},
        {"a Period just beyond", Vhub(threeHeaders + "header: 'Period=2147483648'\n"), 1, {"refused at line 4"}},
        {"the largest Period", Vhub(threeHeaders + "header: 'Period=2147483647'\n"), 0, {"BUILD - succeeded"}},
        {"an unknown field", Vhub(kHeaders + "\ncolour: 'red'\n"), 1, {"unknown field colour", "refused at line 4"}},
        {"a syntax error", "VHUB {\n header 'x' }\n", 1,
         {"MAPPING - PARSE - file parse error at line 2 : parse error", "refused at line 2"}},
        // Build checks name the line of the mapping's VHUB (the second one here).
        {"a missing Period", Vhub(kHeaders) + Vhub(threeHeaders), 1,
         {"MAPPING - BUILD - creating IPDR record header - missing Period header", "refused at line 4"}},
        {"a missing Source", Vhub(kHeaders) + Vhub("header: 'Topic=dns' header: 'Analysis=daily' header: 'Period=1'\n"),
         1, {"missing Source header", "refused at line 4"}},
        {"a table name of 31 characters",
         Vhub(kHeaders) + Vhub("header: 'Source=abcdefghij' header: 'Topic=klmnopqr' header: 'Analysis=stuvwx' "
                               "header: 'Period=60'\n"),
         1,
         {"MAPPING - BUILD - creating IPDR record header - header Ipdr_abcdefghij_klmnopqr_stuvwx over 30 characters",
          "refused at line 4"}},
        // An unknown constant would carry "NULL" or 0 in every record: refused at its own line.
        {"an unknown constant in an SE", Vhub(kHeaders + "SE: 'host=@NoSuchConstant'\n"), 1,
         {"CONSTANT - no constant for NoSuchConstant", "refused at line 3"}},
        {"an unknown constant in a UE", Vhub(kHeaders + "SE: 'host=$h'\nUE: 'rtt=@Nothing'\n"), 1,
         {"CONSTANT - no constant for Nothing", "refused at line 4"}},
        {"an unknown constant in a header",
         Vhub("header: 'Source=web'\nheader: 'Topic=@Nope' header: 'Analysis=daily' header: 'Period=60'\n"), 1,
         {"CONSTANT - no constant for Nope", "refused at line 3"}},
        {"known constants in any case", Vhub(kHeaders + "SE: 'host=@meterhostname'\nSC: 'bin=@MeterBinary'\n"), 0,
         {"BUILD - succeeded"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(Load(c.file), c.result);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(log.Has(line)) << log.Text();
        // Refused files must also log the full path. The default name in Write makes it map.rec
        // for all cases.
        if (c.result != 0) {
            EXPECT_TRUE(log.Has("MAPPING - PARSE - mapping file " + (dir_ / "map.rec").string() + " refused at line"))
                << log.Text();
        }
        finalise_ipdr_mapping_parse_only();
    }
}

// ---- Line options and names ------------------------------------------------------

TEST_F(MappingTest, OptionsBelongToTheirOwnLineAndReservedNamesGetThePrefix)
{
    LogCapture log;
    // The lines mix set and unset options on purpose: a line with options is followed by one
    // without, so an option that leaked into the next line would show up in UE[1].
    ASSERT_EQ(Load(Vhub(kHeaders + "UE: 'aggregation=average,unit=bytes:volume=$bytes'\n"
                                   "UE: 'hits=$hits'\n"
                                   "SE: 'user=$user'\n"
                                   "SC: 'type=free,serveraggregation=last:kind=web'\n")),
              0);
    // Has to hold before gMappings[0] is read below.
    ASSERT_EQ(gNumIpdrRecordMappings, 1);
    const ipdr_record_mapping &m = gMappings[0];
    EXPECT_EQ(m.UE[0].aggregate, 2);
    // Only aggregation was given on this line, and the server side value follows it: average gives
    // 2 for both.
    EXPECT_EQ(m.UE[0].serveraggregate, 2);
    EXPECT_STREQ(m.UE[0].unit, "bytes");
    EXPECT_STREQ(m.UE[0].type, "continuous");
    EXPECT_EQ(m.UE[0].value.type, VALUE_HOLDER_TOKEN);
    // The second UE gets the defaults, 1 and "count", and not the average and bytes of the line
    // before it.
    EXPECT_EQ(m.UE[1].aggregate, 1);
    EXPECT_STREQ(m.UE[1].unit, "count");
    EXPECT_STREQ(m.SE[0].name, "qeluser");
    EXPECT_STREQ(m.SE[0].unit, "string");
    EXPECT_TRUE(log.Has("MAPPING - _modify_if_reservedword - SQL RESERVED WORD changing user to qeluser"));
    EXPECT_STREQ(m.SC[0].type, "free");
    EXPECT_EQ(m.SC[0].aggregate, 1);
    // The reverse of the first UE: serveraggregation=last sets 5 here and leaves the plain
    // aggregate at its default of 1.
    EXPECT_EQ(m.SC[0].serveraggregate, 5);
    EXPECT_EQ(m.PeriodValue, 86400);
    // The template record is built from the parsed lines at load time, so the options and the
    // renamed field have to appear in it as well as in the mapping.
    const ipdr_record *t = m.mapped_record;
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->UEs[0].name, "volume");
    EXPECT_EQ(t->AGG_UEs[0].type, 2);
    EXPECT_STREQ(t->SEs[0].name, "qeluser");
    EXPECT_STREQ(t->SCs[0].value, "web");
    EXPECT_EQ(t->header->Period, 86400);
}

TEST_F(MappingTest, ReservedWordsAreExactlyTheListedOnes)
{
    // The result works like strcmp: 0 means reserved and 1 means not. Matching ignores case and
    // needs the whole word, so "users" is free although "user" is reserved. "NLS_NUMERIC_" is
    // listed with its trailing underscore, and the form without it does not match. An empty name
    // is not reserved.
    const std::pair<const char *, int> words[] = {
        {"user", 0},      {"USER", 0},       {"Select", 0},        {"ALL_ROWS", 0}, {"NLS_NUMERIC_", 0},
        {"allocate", 0},  {"xid", 0},        {"access", 0},        {"table", 1},    {"to", 1},
        {"NLS_NUMERIC", 1}, {"source", 1},   {"rtt", 1},           {"", 1},         {"users", 1}};
    for (const auto &[word, expected] : words)
        EXPECT_EQ(is_reserved_word(word), expected) << word;
}

// A record holds at most 64 fields, so with its four header lines a mapping
// reaches at most 60 SE lines: the 63-line cap of the tables is never reached
// from a file.
TEST_F(MappingTest, DefaultsComeFromTheMeterConstants)
{
    std::string ses;
    // Names run from s0 to s59, so checking the last one below shows that the order of the file is
    // kept.
    for (int i = 0; i < 60; ++i)
        ses += "SE: 's" + std::to_string(i) + "=v'\n";
    ASSERT_EQ(Load(Vhub(kHeaders + ses)), 0);
    const ipdr_record_mapping &m = gMappings[0];
    EXPECT_EQ(m.numSE, 60);
    EXPECT_STREQ(m.mapped_record->SEs[59].name, "s59");
    // No header line sets Binary, so it comes from the constants given in SetUpTestSuite.
    EXPECT_STREQ(m.mapped_record->header->Binary, "database_module");
    // The "$" is stripped from the constant and the rest kept as a token name. The template's own
    // RunLocation stays empty because its text only arrives with a message.
    EXPECT_EQ(m.RunLocation.value.type, VALUE_HOLDER_TOKEN);
    EXPECT_STREQ(m.RunLocation.value.string, "from");
    EXPECT_STREQ(m.mapped_record->header->RunLocation, "");
}

// ---- Token messages to records -------------------------------------------------------

struct Seen {
    // Text is copied out of the record, so the checks made after the send do not depend on how
    // long the record lives.
    std::string Source, RunLocation, host;
    // Starts at -1 because an absent token yields 0; a value that was not delivered can then be
    // told from one delivered as 0.
    double rtt = -1, loss = -1;
    // Kept for comparing addresses only and not to be dereferenced once the handler has returned.
    const ipdr_record *pointer = nullptr;
    int from = 0;
};
// Global because the multiplexer takes a plain function, which has no fixture to write to.
// MessageTest::SetUp empties it, as it would otherwise carry over between tests.
std::vector<Seen> gSeen;
bool gScribble = false;

// Stands in for the record writer. It notes what it was given before changing anything, so gSeen
// holds the delivered values even when scribbling is on.
void CollectRecord(message_container *message)
{
    ipdr_record *r = message->ipdr;
    Seen s;
    s.pointer = r;
    s.from = message->from;
    s.Source = r->header->Source;
    s.RunLocation = r->header->RunLocation;
    if (r->numSEs > 0 && r->SEs[0].value != nullptr)
        s.host = r->SEs[0].value;
    // Both values are read by position, so mappings used with this handler have to list rtt first
    // and loss second.
    if (r->numUEs > 1) {
        s.rtt = r->UEs[0].value;
        s.loss = r->UEs[1].value;
    }
    gSeen.push_back(s);
    if (gScribble) { // a handler that changes what it was given
        // Changes one field through the library's setter and one by writing into the header
        // buffer, so both ways of altering a record are covered.
        ipdr_record_setIdentifierValue(r, 0, IPDR_KIND_SE, "scribbled");
        snprintf(r->header->Source, IPDR_TEXT_SIZE, "scribbled");
    }
}

// Adds the message path to the fixture: Send fills the token set and dispatches it, the mapping
// code turns it into records, and those are dispatched again as IPDR_WRITE messages to
// CollectRecord. That second dispatch happens inside the first, so results are ready when Send
// returns.
class MessageTest : public MappingTest {
protected:
    void SetUp() override
    {
        MappingTest::SetUp();
        gSeen.clear();
        gScribble = false;
        // Has to come before the two registrations below.
        message_multiplexer_initialise();
        message_multiplexer_register_callback(MESSAGE_TYPE_TOKENS, mapping_process_tokens_message);
        message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, CollectRecord);
        ASSERT_EQ(initialise_name_value_pair_container(&tokens_), 0);
    }
    void TearDown() override
    {
        message_multiplexer_finalise();
        finalise_name_value_pair_container(&tokens_);
        // The base goes last, in reverse order of SetUp: dispatching stops and the tokens are
        // released before the mappings and the folder go.
        MappingTest::TearDown();
    }
    // Adds the tokens and dispatches them as one message. It does not empty the set itself;
    // handling the message does that, so a later call starts from an empty set.
    void Send(const std::vector<std::pair<std::string, std::string>> &values, time_t when = 1000)
    {
        // A failed ASSERT leaves only this function, not the calling test, so the message is then
        // not sent and the caller's count of records fails.
        for (const auto &[name, value] : values)
            ASSERT_EQ(add_name_value(&tokens_, name.c_str(), value.c_str()), 0);
        // The 1 is the sender number, which the mapping passes on and CollectRecord reads as from.
        message_container m{when, MESSAGE_TYPE_TOKENS, 1, &tokens_, nullptr};
        message_multiplexer_handle_message(&m);
    }
    // The metering module's start: enrichment, templates, token flushing.
    int Start(const std::string &text)
    {
        // Zeroed first, so settings other than the mapping file are empty. The path is cut if it
        // does not fit the field.
        module_props props{};
        snprintf(props.rgchMappingfile, sizeof props.rgchMappingfile, "%s", Write(text).c_str());
        return initialise_ipdr_mapping_no_context(&props);
    }
    name_value_pair_container tokens_{};
};

// The first mapping has no filter and takes any message; the second needs kind to be web. A
// message without kind therefore gives one record and one with kind=web gives two, in file order.
// Source is a token in the first and fixed text in the second, which tells their records apart.
const std::string kTwoMappings =
    Vhub("header: 'Source=$src' header: 'Topic=dns' header: 'Analysis=daily' header: 'Period=60'\n"
         "SE: 'host=$monitorHost' UE: 'rtt=$rtt' UE: 'loss=$loss'\n") +
    Vhub("filter: 'valuea=$kind,operator=cmp,valueb=web'\n"
         "header: 'Source=web' header: 'Topic=dns' header: 'Analysis=daily' header: 'Period=60'\n"
         "SE: 'host=$monitorHost' UE: 'rtt=$rtt' UE: 'loss=$loss'\n");

TEST_F(MessageTest, EachMatchingMappingSendsOneRecordFilledFromTheTokens)
{
    ASSERT_EQ(Start(kTwoMappings), 0);
    LogCapture log;
    // There is no kind token, so the second mapping is filtered out. The from token fills
    // RunLocation through the "$from" default.
    Send({{"src", "mon"}, {"from", "host1"}, {"monitorHost", "h1"}, {"rtt", "12.5"}, {"loss", "nan"}});
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_TRUE(log.Has("MAPPING - _evaluate_filter - no match - 0"));
    EXPECT_TRUE(log.Has("MAPPING - _process_token_message - filter discard"));
    EXPECT_EQ(gSeen[0].Source, "mon");
    EXPECT_EQ(gSeen[0].RunLocation, "host1");
    EXPECT_EQ(gSeen[0].host, "h1");
    EXPECT_EQ(gSeen[0].rtt, 12.5);
    // A value that is not a number is delivered as FLT_MAX, so NaN does not reach the record
    // writer.
    EXPECT_EQ(gSeen[0].loss, FLT_MAX);
    EXPECT_EQ(gSeen[0].from, 1);
    // The token set is empty after the message.
    for (const char *name : {"src", "from", "monitorHost", "rtt", "loss"})
        EXPECT_EQ(get_name_value_pair(&tokens_, name), nullptr) << name;

    // Both mappings match; absent tokens give "NULL" and 0.
    Send({{"kind", "web"}, {"src", std::string(80, 's')}, {"monitorHost", std::string(600, 'h')}});
    // One record from the first message plus two from this one. Overlong text is cut, not refused:
    // 80 characters become 63 in the header and 600 become 511 in a field value.
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(gSeen[1].Source, std::string(63, 's'));
    EXPECT_EQ(gSeen[1].RunLocation, "NULL");
    EXPECT_EQ(gSeen[1].host, std::string(511, 'h'));
    EXPECT_EQ(gSeen[1].rtt, 0.0);
    // The second mapping's fixed Source is unaffected by the src token.
    EXPECT_EQ(gSeen[2].Source, "web");
}

TEST_F(MessageTest, HandlersNeverHoldTheSharedTemplate)
{
    ASSERT_EQ(Start(kTwoMappings), 0);
    gScribble = true;
    Send({{"kind", "web"}, {"src", "one"}, {"monitorHost", "h1"}});
    ASSERT_EQ(gSeen.size(), 2u);
    // Compares the delivered records with all the templates, not only their own, so handing out
    // another mapping's template would fail too.
    for (int i = 0; i < gNumIpdrRecordMappings; ++i)
        for (const Seen &s : gSeen)
            EXPECT_NE(s.pointer, gMappings[i].mapped_record);
    // What the handler changed did not reach the templates.
    EXPECT_STREQ(gMappings[1].mapped_record->header->Source, "web");
    // The template keeps the value filled in for the last message, so h1 is expected here and not
    // an empty value.
    EXPECT_STREQ(gMappings[1].mapped_record->SEs[0].value, "h1");
    gScribble = false;
    // A second round with the handler well behaved: damage left in a template by the first round
    // would surface in these records.
    Send({{"kind", "web"}, {"src", "two"}, {"monitorHost", "h2"}});
    ASSERT_EQ(gSeen.size(), 4u);
    // Index 3 is the second mapping's record of the second message. Its Source is fixed text with
    // no token to refill it, so a scribble in the template would last.
    EXPECT_EQ(gSeen[3].Source, "web");
    EXPECT_EQ(gSeen[3].host, "h2");
}

// A writer that fails for any record. Handlers return nothing, so the delivery status is the way
// to tell the sender.
void RefuseRecord(message_container *) { message_delivery_report_failure(); }

TEST_F(MessageTest, AFailureReportedByTheHandlerIsSeenByTheSender)
{
    ASSERT_EQ(Start(kTwoMappings), 0);
    // Clears the status, which then gathers failures until the next begin. The sender calls it
    // before the message and asks for the result afterwards.
    message_delivery_begin();
    Send({{"src", "a"}});
    EXPECT_EQ(message_delivery_failed(), 0);
    message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, RefuseRecord);
    Send({{"src", "a"}});
    // The failure was reported two dispatches down, in the record handler, and is still visible to
    // the code that sent the tokens.
    EXPECT_EQ(message_delivery_failed(), 1);
    // Beginning again forgets the earlier failure, so the 1 expected at the end can only come from
    // the last send.
    message_delivery_begin();
    EXPECT_EQ(message_delivery_failed(), 0);
    // No writer at all: the record is not silently lost either.
    message_multiplexer_unregister_callback(MESSAGE_TYPE_IPDR_WRITE);
    LogCapture log;
    Send({{"src", "a"}});
    EXPECT_EQ(message_delivery_failed(), 1);
    EXPECT_TRUE(log.Has("MAPPING - _process_token_message - no record writer, record not sent"));
}

} // namespace
