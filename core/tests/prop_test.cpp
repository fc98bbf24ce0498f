// Typed properties: the table, values by type, change callbacks, the
// standard properties and their callbacks, status texts and the escapes of
// the property dump.
#include "prop_test_support.h"

#include <cmath>

using namespace proptest;

namespace {

// Its tests find the table already started under the name "lumotest". Tests that need no table, or
// that start and stop it themselves, use plain TEST.
class PropTest : public TablesFixture {};

TEST(StatusText, KnownAndUnknownCodes)
{
    // The last two rows are codes without a text of their own, one positive and one negative. Both
    // must give the fallback text and not a null pointer or a read outside a table.
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {LumoZepOK, "no error"},
        {LumoZepFAIL, "general failure"},
        {LumoZepERROR_MALLOC_FAILED, "malloc() failed"},
        {LumoZepERROR_NO_PROP, "no such property"},
        {LumoZepERROR_OPENING_PROPS, "could not open properties file"},
        {LumoZepERROR_INTERNAL, "internal error !"},
        {LumoZepERROR_IN_RAWCAPTURE, "error in raw capture"},
        {2, "Unknown error !"},
        {-21, "Unknown error !"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(LumoZepStrError(c.status), c.text) << c.status;
}

TEST_F(PropTest, StandardPropertiesAndDefaults)
{
    // The path defaults combine the install directory with the program name, and PidFile also ends
    // in a dot and the process id.
    const std::string h = home().path();
    EXPECT_EQ(stringProp("Name"), "lumotest");
    EXPECT_EQ(stringProp("Manager"), "Corvaline");
    EXPECT_EQ(stringProp("PropsFile"), h + "/etc/vdx/props/lumotest.props");
    EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/lumotest.rules");
    EXPECT_EQ(stringProp("MessageLog"), h + "/log/vdx/lumotest.log");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/lumotest." + pidText());
    EXPECT_EQ(stringProp("MessageLevel"), "warn");
    EXPECT_EQ(stringProp("MsgTimeLog"), "0000");
    EXPECT_EQ(stringProp("BridgeIPAddress"), "127.0.0.1");
    EXPECT_EQ(intProp("MaxLogFileSize"), 1048576);
    for (const char *zero : {"Help", "Version", "MsgDailyLog", "ZepDumpProps"})
        EXPECT_EQ(intProp(zero), 0) << zero;

    // A second start keeps the table as it is.
    ASSERT_EQ(LumoZepPropSetValue("Manager", "kept"), LumoZepOK);
    EXPECT_EQ(_LumoZepPropInitialise("other"), LumoZepOK);
    EXPECT_EQ(stringProp("Manager"), "kept");
    EXPECT_EQ(stringProp("Name"), "lumotest");
}

TEST_F(PropTest, CreateGivesTypedInitialValuesAndRefusesDuplicates)
{
    ASSERT_EQ(LumoZepPropCreate("I", LumoZepTYPE_INT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("F", LumoZepTYPE_FLOAT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("S", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("G", LumoZepTYPE_GENERIC), LumoZepOK);
    EXPECT_EQ(intProp("I"), 0);
    EXPECT_EQ(floatProp("F"), 0.0);
    EXPECT_EQ(stringProp("S"), "");
    // Starts as a non-null pointer, so the null check below passes only if the read really stores
    // a null.
    void *generic = &generic;
    ASSERT_EQ(LumoZepPropGetValue("G", &generic), LumoZepOK);
    EXPECT_EQ(generic, nullptr);

    // The name alone decides about a duplicate; asking for another type does not help.
    EXPECT_EQ(LumoZepPropCreate("I", LumoZepTYPE_STRING), LumoZepERROR_PROP_EXISTS);
    EXPECT_EQ(LumoZepPropCreate("Manager", LumoZepTYPE_STRING), LumoZepERROR_PROP_EXISTS);
    // PidFile is the exception among existing names: creating it again returns OK but changes
    // nothing. The value and the STRING type stay, even though INT was asked for.
    const std::string pid_file = stringProp("PidFile");
    EXPECT_EQ(LumoZepPropCreate("PidFile", LumoZepTYPE_INT), LumoZepOK);
    EXPECT_EQ(stringProp("PidFile"), pid_file);
    LumoZepType type;
    ASSERT_EQ(LumoZepPropGetType("PidFile", &type), LumoZepOK);
    EXPECT_EQ(type, LumoZepTYPE_STRING);

    // A value that is not one of the types is refused, and the refusal must leave no entry behind
    // under that name.
    EXPECT_EQ(LumoZepPropCreate("Bad", static_cast<LumoZepType>(5)), LumoZepERROR_INTERNAL);
    EXPECT_EQ(LumoZepPropExists("Bad"), 0);
    EXPECT_EQ(LumoZepPropCreate(nullptr, LumoZepTYPE_INT), LumoZepERROR_NULL_POINTER);
}

TEST_F(PropTest, MissingPropertyIsReportedByEveryCall)
{
    int value = 0;
    LumoZepType type;
    EXPECT_EQ(LumoZepPropGetValue("Nope", &value), LumoZepERROR_NO_PROP);
    EXPECT_EQ(LumoZepPropSetValue("Nope", 1), LumoZepERROR_NO_PROP);
    EXPECT_EQ(LumoZepPropSetCallback("Nope", nullptr, nullptr), LumoZepERROR_NO_PROP);
    EXPECT_EQ(LumoZepPropGetType("Nope", &type), LumoZepERROR_NO_PROP);
    EXPECT_EQ(LumoZepPropDestroy("Nope"), LumoZepERROR_NO_PROP);
    EXPECT_EQ(LumoZepPropExists("Nope"), 0);

    ASSERT_EQ(LumoZepPropCreate("Gone", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("Gone", "text"), LumoZepOK);
    EXPECT_EQ(LumoZepPropDestroy("Gone"), LumoZepOK);
    EXPECT_EQ(LumoZepPropExists("Gone"), 0);
    // Creating the name again with another type shows that the destroy freed it. The value starts
    // at 0, with nothing left of the old text.
    EXPECT_EQ(LumoZepPropCreate("Gone", LumoZepTYPE_INT), LumoZepOK);
    EXPECT_EQ(intProp("Gone"), 0);
}

TEST_F(PropTest, ValuesAreSetByTypeAndStringsAreCopied)
{
    ASSERT_EQ(LumoZepPropCreate("I", LumoZepTYPE_INT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("F", LumoZepTYPE_FLOAT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("S", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("G", LumoZepTYPE_GENERIC), LumoZepOK);

    // Each value is passed in the form its type expects: an int, a double, a character pointer or
    // a plain pointer. 2.5 is exact in binary, so the float can be compared for equality below.
    EXPECT_EQ(LumoZepPropSetValue("I", -42), LumoZepOK);
    EXPECT_EQ(LumoZepPropSetValue("F", 2.5), LumoZepOK);
    char source[] = "original";
    EXPECT_EQ(LumoZepPropSetValue("S", source), LumoZepOK);
    // Changing the caller's buffer after the set must not reach the table, which holds its own
    // copy.
    source[0] = 'X';
    int marker = 0;
    // A GENERIC property keeps the pointer itself, so the read below must give the same address
    // and not a copy of what it points to.
    EXPECT_EQ(LumoZepPropSetValue("G", &marker), LumoZepOK);

    EXPECT_EQ(intProp("I"), -42);
    EXPECT_EQ(floatProp("F"), 2.5);
    EXPECT_EQ(stringProp("S"), "original");
    void *generic = nullptr;
    ASSERT_EQ(LumoZepPropGetValue("G", &generic), LumoZepOK);
    EXPECT_EQ(generic, &marker);

    // Each read of a STRING is a separate copy.
    char *a = nullptr, *b = nullptr;
    ASSERT_EQ(LumoZepPropGetValue("S", &a), LumoZepOK);
    ASSERT_EQ(LumoZepPropGetValue("S", &b), LumoZepOK);
    // Both results are still allocated at this point, so different addresses prove two separate
    // blocks. The caller owns each and frees it.
    EXPECT_NE(a, b);
    std::free(a);
    std::free(b);

    // A null string is reported with the same code as a failed copy, and the value set before
    // stays in place.
    EXPECT_EQ(LumoZepPropSetValue("S", static_cast<const char *>(nullptr)),
              LumoZepERROR_MALLOC_FAILED);
    EXPECT_EQ(stringProp("S"), "original");
}

// Carries data both ways between a test and recordingCallback: the callback fills in the first
// four members, while the test sets the verdict and replacement beforehand. A null replacement
// leaves the new value alone.
struct Seen {
    int calls = 0;
    std::string name;
    std::string old_value;
    std::string new_value;
    LumoZepError verdict = LumoZepOK;
    const char *replacement = nullptr;
};

// Works for STRING properties, as it reads the string member of both values. It copies the texts
// into the record, so the test does not depend on how long the call's own strings live.
void recordingCallback(LumoZepCallbackType reason, void *call_data, void *cbdata)
{
    auto *seen = static_cast<Seen *>(cbdata);
    auto *change = static_cast<LumoZepPropChangeCallbackStruct *>(call_data);
    ASSERT_EQ(reason, LumoZepCALLBACK_PROP_CHANGE);
    ++seen->calls;
    seen->name = change->name;
    seen->old_value = change->old_value.string;
    seen->new_value = change->new_value.string;
    if (seen->replacement) {
        // The new value is a heap string that the callback may exchange: it frees the old one and
        // puts in another from malloc, here through strdup. Storing a literal would hand over
        // memory that cannot be freed.
        std::free(change->new_value.string);
        change->new_value.string = strdup(seen->replacement);
    }
    // The status left here decides the set: OK stores new_value, and another code becomes the
    // result of LumoZepPropSetValue.
    change->status = seen->verdict;
}

TEST_F(PropTest, CallbackSeesOldAndNewAndMayReplaceOrVeto)
{
    ASSERT_EQ(LumoZepPropCreate("S", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepPropSetValue("S", "first"), LumoZepOK);
    // The address is handed over as callback data, so the record has to live as long as sets can
    // still reach it.
    Seen seen;
    ASSERT_EQ(LumoZepPropSetCallback("S", recordingCallback, &seen), LumoZepOK);

    EXPECT_EQ(LumoZepPropSetValue("S", "second"), LumoZepOK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.name, "S");
    EXPECT_EQ(seen.old_value, "first");
    EXPECT_EQ(seen.new_value, "second");
    EXPECT_EQ(stringProp("S"), "second");

    seen.replacement = "rewritten";
    EXPECT_EQ(LumoZepPropSetValue("S", "third"), LumoZepOK);
    EXPECT_EQ(stringProp("S"), "rewritten");

    // A veto keeps the old value and is the result of the set.
    seen.verdict = LumoZepERROR_INTERNAL;
    EXPECT_EQ(LumoZepPropSetValue("S", "fourth"), LumoZepERROR_INTERNAL);
    EXPECT_EQ(stringProp("S"), "rewritten");

    // A second registration replaces the first.
    Seen other;
    ASSERT_EQ(LumoZepPropSetCallback("S", recordingCallback, &other), LumoZepOK);
    EXPECT_EQ(LumoZepPropSetValue("S", "fifth"), LumoZepOK);
    EXPECT_EQ(other.calls, 1);
    // The count is 3 for "second", "third" and the vetoed "fourth". The set of "fifth" reaches
    // just the new record, whose defaults accept the value unchanged.
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(stringProp("S"), "fifth");
}

TEST_F(PropTest, NameDerivesThePathsUnderTheInstallDirectory)
{
    const std::string h = home().path();
    // Setting the name recomputes the derived paths in the same call, so callers do not have to
    // update them one by one.
    ASSERT_EQ(_LumoZepSetName("web1"), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "web1");
    EXPECT_EQ(stringProp("PropsFile"), h + "/etc/vdx/props/web1.props");
    EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/web1.rules");
    EXPECT_EQ(stringProp("MessageLog"), h + "/log/vdx/web1.log");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/web1." + pidText());
}

TEST_F(PropTest, NameThatWouldLeaveTheInstallDirectoryIsRefused)
{
    const std::string props = stringProp("PropsFile");
    // A slash anywhere or two dots in a row anywhere is enough for a refusal, even in "x..y",
    // which would not climb out of a directory.
    for (const char *bad : {"../etc", "..", "a/b", "/abs", "x..y", "web1/"}) {
        EXPECT_EQ(_LumoZepSetName(bad), LumoZepFAIL) << bad;
        // Name and path are checked after each attempt, because a refusal must not leave one
        // changed and the other not.
        EXPECT_EQ(stringProp("Name"), "lumotest") << bad;
        EXPECT_EQ(stringProp("PropsFile"), props) << bad;
    }
    EXPECT_TRUE(logged("Error: Name \"../etc\" refused"));
    // Dots that do not form ".." are an ordinary name.
    EXPECT_EQ(_LumoZepSetName("web.1"), LumoZepOK);
}

TEST_F(PropTest, OverlongDerivedPathIsRefused)
{
    // The name alone is longer than the 4095 characters allowed for a path, so the result does not
    // depend on the length of the install directory. This failure has its own code, unlike a
    // refused name, and the old name stays.
    const std::string name(5000, 'n');
    EXPECT_EQ(_LumoZepSetName(name.c_str()), LumoZepERROR_INTERNAL);
    EXPECT_EQ(stringProp("Name"), "lumotest");
    EXPECT_TRUE(logged("Path for PropsFile is longer than 4095 characters"));
}

TEST_F(PropTest, ExplicitlySetDerivedPathsSurviveALaterName)
{
    ASSERT_EQ(LumoZepPropSetValue("MessageLog", "/custom/app.log"), LumoZepOK);
    // The mark is a separate call after the set. It makes the later name change pass over this
    // path, while RulesFile, which is not marked, follows the new name.
    _LumoZepPropMarkExplicit("MessageLog");
    _LumoZepPropMarkExplicit("Manager"); // not a derived path: nothing to keep
    ASSERT_EQ(_LumoZepSetName("web2"), LumoZepOK);
    EXPECT_EQ(stringProp("MessageLog"), "/custom/app.log");
    EXPECT_EQ(stringProp("RulesFile"), home().path() + "/etc/vdx/rules/web2.rules");
    EXPECT_EQ(_LumoZepPropIsExplicit("Manager"), 0);
}

TEST_F(PropTest, PidFileGetsTheProcessIdAndRemembersTheGivenValue)
{
    // With process id 1234 the stored text would be "/tmp/x.1234". The given value "/tmp/x" is
    // remembered beside it and can be looked up from the stored text.
    ASSERT_EQ(LumoZepPropSetValue("PidFile", "/tmp/x"), LumoZepOK);
    const std::string stored = "/tmp/x." + pidText();
    EXPECT_EQ(stringProp("PidFile"), stored);
    char *given = _LumoZepPropPidFileGiven(stored.c_str());
    ASSERT_NE(given, nullptr);
    EXPECT_STREQ(given, "/tmp/x");
    std::free(given);
    // Any other text is its own given value.
    given = _LumoZepPropPidFileGiven("/elsewhere");
    EXPECT_STREQ(given, "/elsewhere");
    std::free(given);
}

TEST(PropStart, FailedStartLeavesNoTable)
{
    // The name is refused for its slash, and the start must undo what it had built. The calls
    // below then behave as if no start had happened: nothing exists, and shutdown and create
    // report that the table is not initialised.
    EXPECT_EQ(_LumoZepPropInitialise("bad/name"), LumoZepFAIL);
    EXPECT_EQ(LumoZepPropExists("Name"), 0);
    EXPECT_EQ(_LumoZepPropShutdown(), LumoZepERROR_NOT_INITED);
    EXPECT_EQ(LumoZepPropCreate("X", LumoZepTYPE_INT), LumoZepERROR_NOT_INITED);
    // A failed start must not block a later one. The shutdown at the end leaves no table for the
    // tests that follow in this process.
    ASSERT_EQ(_LumoZepPropInitialise("good"), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "good");
    EXPECT_EQ(_LumoZepPropShutdown(), LumoZepOK);
}

TEST(Escapes, EscapeWritesControlBytesQuotesAndBackslashes)
{
    // Eight control bytes have a letter form, with ESC written as \\e. Quotes of both kinds and
    // backslashes get a backslash in front. Other bytes pass unchanged, including 0x01, 0x7f and
    // the two bytes of a UTF-8 character.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"\a\b\t\n\v\f\r\x1b", "\\a\\b\\t\\n\\v\\f\\r\\e"},
        {"say \"hi\" 'x'", "say \\\"hi\\\" \\'x\\'"},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"\x01\x7f\xc3\xa9", "\x01\x7f\xc3\xa9"},
    };
    for (const auto &c : cases) {
        char *escaped = LumoZepEscapeString(c.in.c_str());
        ASSERT_NE(escaped, nullptr);
        EXPECT_EQ(std::string(escaped), c.out) << c.in;
        std::free(escaped);
    }
    // Null in gives null out, so a null result does not have to mean that memory ran out.
    EXPECT_EQ(LumoZepEscapeString(nullptr), nullptr);
}

TEST(Escapes, ExpandIsTheInverse)
{
    // Three octal digits make one byte: 101 is 64 + 1 = 65, the letter A, and 060 is 48, the digit
    // 0. The largest is 377, or 255; 400 would be 256 and not fit in a byte. In "\\1234" the code
    // 123 is 83, the letter S, and the 4 stays as text.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
        {"a\\\\b", "a\\b"},
        {"\\101\\060x", "A0x"},
        {"\\377", "\xff"},
        {"\\400", "400"},   // first octal digit above 3: not a code
        {"\\12x", "12x"},   // only two octal digits
        {"\\1234", "S4"},   // exactly three digits
        {"\\q\\\"", "q\""}, // other characters lose the backslash
        {"end\\", "end"},
    };
    for (const auto &c : cases) {
        char *expanded = LumoZepExpandString(c.in.c_str());
        ASSERT_NE(expanded, nullptr);
        EXPECT_EQ(std::string(expanded), c.out) << c.in;
        std::free(expanded);
    }

    // Sends each byte value from 1 to 255 through both functions; 0 is left out because it would
    // end the C string. The round trip holds in this direction: expanding "\\q" gives "q", and
    // escaping that does not bring the backslash back.
    std::string every;
    for (int b = 1; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    char *escaped = LumoZepEscapeString(every.c_str());
    char *back = LumoZepExpandString(escaped);
    EXPECT_EQ(std::string(back), every);
    std::free(escaped);
    std::free(back);
}

TEST(Escapes, CountEscapesCountsTrailingBackslashes)
{
    // Counting goes back from the given length and not from the end of the text: "a\\\\b" with
    // length 3 stops before the b and gives 2. A text of nothing but backslashes must stop at its
    // start, and length 0 gives 0 even if the text begins with a backslash.
    const struct {
        const char *text;
        int length;
        int count;
    } cases[] = {
        {"abc", 3, 0}, {"ab\\", 3, 1}, {"a\\\\", 3, 2}, {"\\\\\\", 3, 3},
        {"a\\\\b", 3, 2}, {"", 0, 0}, {"\\", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_LumoZepPropCountEscapes(c.text, c.length), c.count) << c.text;
}

} // namespace
