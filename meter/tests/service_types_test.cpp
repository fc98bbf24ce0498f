// Service types: methods cut into name, type, period and parameters, the
// required fields, the 50-type limit, missing files and reloading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "mediator_constants.h"
#include "service_types.h"
#include "TempTree.h"

using testsupport::LogCapture;

namespace {

// Runs the service type loader on small record files written to a temporary home and checks its
// return codes, log lines and the global table gServiceTypes with its count gNumServiceTypes. That
// table is process-wide state, so TearDown empties it and no test inherits entries from the one
// before. Each test writes its records, loads them with initialise_servicetypes or
// add_servicetypes, then reads the globals directly.
class ServiceTypesTest : public ::testing::Test {
protected:
    void TearDown() override { finialise_servicetypes(); }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it by path.
        std::ofstream(path) << text;
        return path;
    }
    testsupport::EnvironmentHome temp_{"LUMO_HOME", "conduit_home", {"var"},
                                       [] { initialise_mediator_constants(); }};
    // Must stay declared after temp_: members are initialised in declaration order, and this one
    // reads temp_.path().
    const std::string dir_ = temp_.path();
};

TEST_F(ServiceTypesTest, MethodsAreCutIntoTheirParts)
{
    // The doubled backslash is C++ escaping, so the file holds a\,b with a single backslash.
    std::string path = write("types.rec",
                             "SERVICETYPE {\n"
                             "  name: 'web' source: 'probe' topic: 'http'\n"
                             "  analysismethod: 'vol,sum,300,octets,packets'\n"
                             "  analysismethod: 'm,t,60,1,2,3,4,5,6,7,8,9,10,11,12'\n"
                             "  analysismethod: 'esc,a\\,b,5'\n"
                             "  other: 'ignored'\n"
                             "}\n");
    LogCapture log;
    EXPECT_EQ(0, initialise_servicetypes(path.c_str()));
    // Fatal on mismatch, because the reference taken next is only meaningful if entry 0 was
    // filled.
    ASSERT_EQ(1, gNumServiceTypes);
    const servicetype_entry &t = gServiceTypes[0];
    EXPECT_STREQ("web", t.name);
    EXPECT_STREQ("probe", t.source);
    EXPECT_STREQ("http", t.topic);
    ASSERT_EQ(3, t.nummethods);
    const analysis_method_entry &vol = t.methods[0];
    EXPECT_STREQ("vol", vol.name);
    EXPECT_STREQ("sum", vol.type);
    EXPECT_STREQ("300", vol.minAnalysisPeriod);
    EXPECT_STREQ("octets", vol.parameters[0]);
    EXPECT_STREQ("packets", vol.parameters[1]);
    // Slots past the supplied parameters hold the text EMPTY rather than an empty string; 'vol'
    // supplies two, so the check starts at index 2.
    for (int i = 2; i < SERVICETYPE_MAX_PARAMETERS; ++i)
        EXPECT_STREQ("EMPTY", vol.parameters[i]) << i;
    // The record has 15 parts: m, t and 60, then 1 to 12. Three fixed parts plus ten parameters
    // make 13, so index 9 holds "10", while 11 and 12 are lost without failing the load.
    EXPECT_STREQ("10", t.methods[1].parameters[9]) << "13 parts kept, the rest dropped";
    // The backslash is kept in the stored text, so the method splits into esc, a\,b and 5.
    EXPECT_STREQ("a\\,b", t.methods[2].type) << "an escaped comma stays in its token";
    // One error-level name line per field.
    for (const char *name : {"name", "source", "topic", "analysismethod", "other"})
        EXPECT_TRUE(log.Has(std::string("SERVICETYPE - NAME ") + name)) << name;
}

TEST_F(ServiceTypesTest, FailuresAreReported)
{
    struct Case {
        const char *what;
        std::string text; // empty: no file
        int result;
        int types;
        const char *message;
    };
    std::string fifty_one;
    // Names run from n0 to n50, one record more than the table takes.
    for (int i = 0; i < 51; ++i)
        fifty_one += "SERVICETYPE { name: 'n" + std::to_string(i) + "' source: 's' topic: 't' }\n";
    // A result of 1 does not mean an empty table: the record without a topic is still counted, and
    // the 51-record file leaves its first 50 entries loaded. The unclosed record adds none, and a
    // file with only other record kinds succeeds with zero types.
    const Case cases[] = {
        {"missing topic", "SERVICETYPE { name: 'a' source: 's' }\n", 1, 1,
         "SERVICETYPE - _servicetype_record_handler - failed missing mandatory element"},
        {"51 records", fifty_one, 1, 50, "SERVICETYPE - _servicetype_record_handler - failed too many records"},
        {"parse error", "SERVICETYPE { name: 'a' source: 's' topic: 't' \n", 1, 0,
         "SERVICERTYPE - PARSE - file parse error at line"},
        {"no file", "", 1, 0, "none.rec - No such file or directory"},
        {"other records only", "VHUB { Source: 'web' }\n", 0, 0, "DUMP SERVICETYPE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.text.empty() ? dir_ + "/none.rec" : write("case.rec", c.text);
        // Created afresh for each case, before the load, so the expected message has to come from
        // this case.
        LogCapture log;
        EXPECT_EQ(c.result, initialise_servicetypes(path.c_str()));
        // Nothing is finalised between cases, so this also shows that initialising discards
        // earlier entries: the parse error case expects 0 straight after a case that left 50.
        EXPECT_EQ(c.types, gNumServiceTypes);
        EXPECT_TRUE(log.Has(c.message)) << log.Text().substr(0, 2000);
    }
}

TEST_F(ServiceTypesTest, AddAppendsAndInitialiseStartsOver)
{
    std::string a = write("a.rec", "SERVICETYPE { name: 'a' source: 's' topic: 't' }\n");
    std::string b = write("b.rec", "SERVICETYPE { name: 'b' source: 's' topic: 't' }\n");
    EXPECT_EQ(0, initialise_servicetypes(a.c_str()));
    EXPECT_EQ(0, add_servicetypes(b.c_str()));
    ASSERT_EQ(2, gNumServiceTypes);
    EXPECT_STREQ("b", gServiceTypes[1].name);
    EXPECT_EQ(0, initialise_servicetypes(b.c_str()));
    ASSERT_EQ(1, gNumServiceTypes);
    EXPECT_STREQ("b", gServiceTypes[0].name);
    // TearDown calls this again on the emptied table, so a repeated finalise has to be harmless.
    EXPECT_EQ(0, finialise_servicetypes());
    EXPECT_EQ(0, gNumServiceTypes);
}

} // namespace
