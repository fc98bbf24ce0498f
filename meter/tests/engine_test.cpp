// Meter constants, module properties, message routing, source handles and
// the context helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "CapturedLog.h"
#include "LumoZepMsg.h"
#include "message_multiplexer.h"
#include "meter_constants.h"
#include "module_props.h"
#include "vexo_context.h"

using testsupport::LogCapture;

namespace {

TEST(MeterConstants, NamesAndFallbacks)
{
    setenv("METERIP", "10.1.2.3", 1);
    initialise_meter_constants("meter1", "vexo", "site-a");
    LogCapture log;
    EXPECT_STREQ("meter1", get_meter_constant("MeterName"));
    // The lower-case spelling finds the same constant: names are matched without regard to case.
    EXPECT_STREQ("vexo", get_meter_constant("meterbinary"));
    EXPECT_STREQ("site-a", get_meter_constant("METERLOCATIONVALUE"));
    EXPECT_STREQ("10.1.2.3", get_meter_constant("MeterHostIP"));
    EXPECT_STREQ("167838211", get_meter_constant("MeterHostIPNumber"));
    // Compares pointers, not text: both spellings have to return the same stored string.
    EXPECT_EQ(get_meter_constant("MeterHostName"), get_meter_constant("meterhostname"));
    EXPECT_STRNE("", get_meter_constant("MeterHostName"));
    EXPECT_TRUE(log.Has("CONSTANT - looking got meter1"));
    // An unknown name gives the text "NULL", not a null pointer, so callers have to compare the
    // string to notice it.
    EXPECT_STREQ("NULL", get_meter_constant("NoSuchConstant"));
    EXPECT_TRUE(log.Has("Error: CONSTANT - no constant for NoSuchConstant"));

    unsetenv("METERIP");
    // 600 characters go in and 511 are kept, so an over-long name is cut, not refused.
    std::string long_name(600, 'm');
    initialise_meter_constants(long_name.c_str(), "vexo", "");
    EXPECT_EQ(511u, std::strlen(get_meter_constant("MeterName")));
    EXPECT_STRNE("", get_meter_constant("MeterHostIP")); // resolved, or 127.0.0.1
}

// Gives each test an empty temporary file and a props struct full of junk. A test writes its text,
// then has the module read it by path.
class PropsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vexo_props_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        // With junk in the struct, a field that initialisation forgets cannot pass as an empty
        // string.
        std::memset(&props, 'x', sizeof props);
        // Put back after the fill because reading the file applies this level to the logger, which
        // would otherwise get the junk value.
        props.rgchMessagelevel = LumoZepMsgGetLevel();
    }
    void TearDown() override { unlink(path.c_str()); }
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the text is in the file before it is read.
    void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

    std::string path;
    module_props props;
};

TEST_F(PropsFile, MappingFileOnly)
{
    write("Mapping.File: \"/srv/m/records.rec\"\n");
    ASSERT_EQ(0, initialise_module_props_from_file(&props, path.c_str()));
    EXPECT_STREQ("/srv/m/records.rec", props.rgchMappingfile);
    // Pins rgchMappingfile at offset 0: placing another field ahead of it would break code that
    // takes the struct's address for the path.
    EXPECT_STREQ("/srv/m/records.rec", reinterpret_cast<const char *>(&props)); // first field
    EXPECT_STREQ("9504", props.rgchService);
    EXPECT_STREQ("tcp:9504", props.rgchDaemon);
    EXPECT_STREQ("", props.rgchName);
    EXPECT_STREQ("", props.rgchNetwork);
}

// The last good value of a repeated key wins: the daemon ends as 7501, not 7500, and the service
// as 7600 after an empty value. The name also checks that a carriage return is dropped.
TEST_F(PropsFile, KeysCommentsAndRepeats)
{
    write("# comment\n"
          "mapping.file: \"/lower/case\"\n"
          "Name: \"transport one\"\r\n"
          "TibRv.Network: \";239.1.1.1\"\n"
          "TibRv.Daemon: \"tcp:7500\"\n"
          "TibRv.Daemon: \"tcp:7501\"\n"
          "Unknown: \"x\"\n"
          "TibRv.Service \"7700\"\n" // without the colon and blank the value is not found
          "TibRv.Service: \"\"\n"
          "TibRv.Service: \"7600\"");
    LogCapture log(LumoZepMSG_WARNING);
    props.rgchMessagelevel = LumoZepMSG_DEBUG; // applied while the file is read
    ASSERT_EQ(0, initialise_module_props_from_file(&props, path.c_str()));
    EXPECT_EQ(LumoZepMSG_DEBUG, LumoZepMsgGetLevel());
    EXPECT_STREQ("", props.rgchMappingfile); // keys are case-sensitive
    EXPECT_STREQ("transport one", props.rgchName);
    EXPECT_STREQ(";239.1.1.1", props.rgchNetwork);
    EXPECT_STREQ("tcp:7501", props.rgchDaemon);
    EXPECT_STREQ("7600", props.rgchService); // a last line needs no newline
    // An unknown key only warns. The call still returned 0 and the keys after it were applied.
    EXPECT_TRUE(log.Has("MODULE PROPS - initialise - unrecognised property 'Unknown'"));
}

// The opening of the Name line is 7 characters and 504 n's follow, so the text Mapping.File begins
// right after character 511, where a split would start a new line.
TEST_F(PropsFile, OverLongLineIsRefusedWhole)
{
    // Split at 511 characters, the tail would read as a Mapping.File line.
    std::string line = "Name: \"" + std::string(511 - 7, 'n') + "Mapping.File: \"/injected\"\n";
    write(line + "TibRv.Daemon: \"tcp:1\"\n");
    LogCapture log;
    // Returns 1 but reads on, so the daemon from the second line is set. A caller that sees 1 may
    // hold partly filled props.
    EXPECT_EQ(1, initialise_module_props_from_file(&props, path.c_str()));
    EXPECT_STREQ("", props.rgchMappingfile);
    EXPECT_STREQ("", props.rgchName);
    EXPECT_STREQ("tcp:1", props.rgchDaemon);
    EXPECT_TRUE(log.Has("MODULE PROPS - initialise - line 1 longer than 511 characters, ignored"));
}

// The defaults are in place even when the file cannot be opened, in spite of the junk SetUp put
// there.
TEST_F(PropsFile, MissingFileKeepsDefaults)
{
    EXPECT_EQ(1, initialise_module_props_from_file(&props, "/nonexistent/props"));
    EXPECT_STREQ("9504", props.rgchService);
    EXPECT_STREQ("", props.rgchMappingfile);
}

// Indexed by message type in the handler without a check, which relies on the multiplexer calling
// it only for types it accepted at registration.
int g_calls[MESSAGE_TYPE_SLOTS];
void count_handler(message_container *m) { ++g_calls[m->type]; }

TEST(MessageMultiplexer, RoutesByType)
{
    LogCapture log;
    EXPECT_EQ(0, message_multiplexer_initialise());
    std::memset(g_calls, 0, sizeof g_calls);
    EXPECT_EQ(0, message_multiplexer_register_callback(MESSAGE_TYPE_TOKENS, count_handler));
    EXPECT_EQ(0, message_multiplexer_register_callback(MESSAGE_TYPE_IPDR_WRITE, count_handler));
    // Types beyond either end of the table are refused with 1, so they are never used as an index.
    EXPECT_EQ(1, message_multiplexer_register_callback(6, count_handler));
    EXPECT_EQ(1, message_multiplexer_register_callback(-1, count_handler));

    message_container m{};
    m.type = MESSAGE_TYPE_TOKENS;
    message_multiplexer_handle_message(&m);
    EXPECT_EQ(1, g_calls[1]); // synchronous
    // A type in range without a handler and a type out of range, 99 below, end the same way: a
    // warning and no call.
    m.type = MESSAGE_TYPE_EXPIRE;
    message_multiplexer_handle_message(&m);
    EXPECT_TRUE(log.Has("Warning: MESSAGE MULTIPLEXER - no handler for message type 4"));
    m.type = 99;
    message_multiplexer_handle_message(&m);
    EXPECT_TRUE(log.Has("MESSAGE MULTIPLEXER - no handler for message type 99"));

    message_multiplexer_unregister_callback(MESSAGE_TYPE_TOKENS);
    m.type = MESSAGE_TYPE_TOKENS;
    message_multiplexer_handle_message(&m);
    EXPECT_EQ(1, g_calls[1]);
    message_multiplexer_finalise();
    // Only the callback still registered is reported. Type 1 was unregistered earlier, so the next
    // check expects no line for it.
    EXPECT_TRUE(log.Has("MESSAGE MULTIPLEXER - finalise - unregistering callback for message type 2"));
    EXPECT_FALSE(log.Has("finalise - unregistering callback for message type 1"));
    // Type 2 had a handler until finalise and was never sent before, so a count of 0 shows that
    // finalise cleared the slot.
    m.type = MESSAGE_TYPE_IPDR_WRITE;
    message_multiplexer_handle_message(&m);
    EXPECT_EQ(0, g_calls[2]);
}

TEST(IdentGenerator, WrapsAfter65537)
{
    // The counter is shared by the whole process, so the sequence is known only after a reset.
    ident_generator_reset();
    EXPECT_EQ(1, ident_generator_get());
    EXPECT_EQ(2, ident_generator_get());
    int last = 0;
    // Starts at 3 because two values are already taken. The last call returns 65537, and the next
    // one starts over at 1, not 0.
    for (int i = 3; i <= 65537; ++i)
        last = ident_generator_get();
    EXPECT_EQ(65537, last);
    EXPECT_EQ(1, ident_generator_get());
}

TEST(VexoContext, Helpers)
{
    // The context helpers answer null with null, so calls can be chained without a check between
    // them.
    EXPECT_EQ(nullptr, VexoGetPropMgr(nullptr));
    EXPECT_EQ(nullptr, VexoGetArgMgr(nullptr));
    EXPECT_EQ(nullptr, NPropMgrGetValue(nullptr));
    char buf[16];
    // The closing nullptr ends the list of parts, so it must not be left out.
    EXPECT_EQ(0, NConstructPath(buf, sizeof buf, "/srv", "/m", "/x", nullptr));
    EXPECT_STREQ("/srv/m/x", buf);
    // The parts add up to 4 + 12 + 5 = 21 characters, too many for 16 bytes. The buffer comes back
    // empty instead of holding a cut path.
    EXPECT_EQ(1, NConstructPath(buf, sizeof buf, "/srv", "/a-long-part", "/more", nullptr));
    EXPECT_STREQ("", buf);

    NTypedValue s{};
    s.type = NDE_TYPE_STRING;
    // Has to be heap memory, because the call below releases it and then clears the pointer.
    s.value.str.value = strdup("text");
    NTypedValueFreeValue(&s);
    EXPECT_EQ(nullptr, s.value.str.value);
    NTypedValue b{};
    b.type = NDE_TYPE_BINARY;
    b.value.bin.data = std::malloc(4);
    NTypedValueFreeValue(&b);
    EXPECT_EQ(nullptr, b.value.bin.data);
    NTypedValue i{};
    i.type = NDE_TYPE_INTEGER;
    i.value.i = 5;
    NTypedValueFreeValue(&i);
    // The type decides what is released: an integer owns no memory, so its value is left alone.
    EXPECT_EQ(5, i.value.i);
}

} // namespace
