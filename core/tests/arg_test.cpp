// Command-line options: definition, processing, the order default <
// properties file < command line, strict numbers, and the exits of -help,
// -version and -dumpprops (each in a forked child).
#include "prop_test_support.h"

using namespace proptest;

namespace {

// Drives LumoZepArgumentProcess with made-up argument vectors and checks the property values and
// log lines that result or, for options that end the process, the exit code and stderr of a forked
// child. A typical test creates a property, binds an option to it, writes a properties file if it
// needs one, then processes and reads back. Property values last from one process call to the next
// within a test, so the order of the calls matters.
class ArgTest : public TablesFixture {
protected:
    // The vector lives only for this call; a test that looks at the arguments afterwards has to
    // keep its own Argv, as the password test does.
    LumoZepError process(Argv args) { return LumoZepArgumentProcess(args.argc(), args.argv()); }
    std::string propsPath(const std::string &name) const
    {
        // This is where the default PropsFile points for the name, so a file written here is read
        // without -propsfile.
        return home().path() + "/etc/vdx/props/" + name + ".props";
    }
    void TearDown() override
    {
        // A test that wrote no file may have no etc directory, which remove_all accepts; the
        // error_code form also keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(home().path() + "/etc", ignored);
        TablesFixture::TearDown();
    }
};

TEST_F(ArgTest, DefineRefusesDuplicatesExceptPidfile)
{
    // A second -pidfile is answered with OK but has no effect, while a second -manager is an
    // error.
    EXPECT_EQ(LumoZepArgumentDefine("-pidfile", "Other", "x", LumoZepARG_OPTION, LumoZepTYPE_STRING),
              LumoZepOK);
    EXPECT_EQ(LumoZepArgumentDefine("-manager", "Manager", nullptr, LumoZepARG_OPTION,
                                    LumoZepTYPE_STRING),
              LumoZepERROR_ARG_EXISTS);
    // The bound property need not exist yet.
    EXPECT_EQ(LumoZepArgumentDefine("-later", "Later", nullptr, LumoZepARG_OPTION, LumoZepTYPE_INT),
              LumoZepOK);
    EXPECT_EQ(LumoZepArgumentDefine(nullptr, "P", nullptr, LumoZepARG_FLAG, LumoZepTYPE_INT, 1),
              LumoZepERROR_NULL_POINTER);

    // The first -pidfile stays bound to PidFile.
    ASSERT_EQ(process({"prog", "-pidfile", "/tmp/x"}), LumoZepOK);
    // Had the second definition replaced the first, the path would have gone to Other. The process
    // id is appended after a dot: with id 123, "/tmp/x" becomes "/tmp/x.123".
    EXPECT_EQ(stringProp("PidFile"), "/tmp/x." + pidText());
}

TEST_F(ArgTest, FlagsSetTheirValueByType)
{
    ASSERT_EQ(LumoZepPropCreate("Datalog", LumoZepTYPE_INT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("Ratio", LumoZepTYPE_FLOAT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("Mode", LumoZepTYPE_STRING), LumoZepOK);
    // Set to 1 first, so that the 0 read back below can only come from the flag.
    ASSERT_EQ(LumoZepPropSetValue("Datalog", 1), LumoZepOK);
    // The last argument is the value the flag gives, and its C++ type agrees with the type code
    // before it: 0 for INT, 0.5 for FLOAT, a text for STRING.
    ASSERT_EQ(LumoZepArgumentDefine("-nodatalog", "Datalog", "off", LumoZepARG_FLAG, LumoZepTYPE_INT, 0),
              LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-half", "Ratio", "half", LumoZepARG_FLAG, LumoZepTYPE_FLOAT, 0.5),
              LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-fast", "Mode", "fast", LumoZepARG_FLAG, LumoZepTYPE_STRING, "fast"),
              LumoZepOK);
    // A flag whose value type differs from its property is refused at use.
    ASSERT_EQ(LumoZepArgumentDefine("-oddflag", "Mode", nullptr, LumoZepARG_FLAG, LumoZepTYPE_INT, 3),
              LumoZepOK);

    // The mismatched -oddflag comes after -fast on the same property. The call still returns OK,
    // and Mode keeps "fast", so the refused flag costs one log line and changes nothing.
    ASSERT_EQ(process({"prog", "-nodatalog", "-half", "-msgdailylog", "-fast", "-oddflag"}), LumoZepOK);
    EXPECT_EQ(intProp("Datalog"), 0);
    EXPECT_EQ(floatProp("Ratio"), 0.5);
    EXPECT_EQ(stringProp("Mode"), "fast");
    EXPECT_EQ(intProp("MsgDailyLog"), 1);
    EXPECT_TRUE(logged("Error: Option -oddflag does not match the type of property Mode"));
}

TEST_F(ArgTest, NameIsAppliedBeforeThePropertiesFileAndPropsfileAfterName)
{
    const std::string h = home().path();
    ASSERT_EQ(process({"prog", "-name", "web1"}), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "web1");
    // These defaults are built from the install directory and the name, so the name has to be
    // settled before the properties file can be found.
    EXPECT_EQ(stringProp("PropsFile"), h + "/etc/vdx/props/web1.props");
    EXPECT_EQ(stringProp("MessageLog"), h + "/log/vdx/web1.log");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/web1." + pidText());
    EXPECT_FALSE(logged("Unknown option"));

    // In both orders the explicit path must survive, although -name alone would give web2.props
    // under the install directory. RulesFile, not given here, still follows the name.
    for (const auto &order : {std::vector<std::string>{"prog", "-propsfile", "/f.props", "-name", "web2"},
                              std::vector<std::string>{"prog", "-name", "web2", "-propsfile", "/f.props"}}) {
        ASSERT_EQ(process(Argv(order)), LumoZepOK);
        EXPECT_EQ(stringProp("Name"), "web2");
        EXPECT_EQ(stringProp("PropsFile"), "/f.props");
        EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/web2.rules");
    }
}

TEST_F(ArgTest, UnsafeNameStopsProcessing)
{
    ASSERT_EQ(process({"prog", "-manager", "m1"}), LumoZepOK);
    // The second -manager shows how far processing got: Manager stays "m1", so nothing after the
    // refused name was applied.
    EXPECT_EQ(process({"prog", "-name", "../../etc/passwd", "-manager", "m2"}), LumoZepFAIL);
    EXPECT_EQ(stringProp("Name"), "lumotest");
    EXPECT_EQ(stringProp("Manager"), "m1");
    EXPECT_TRUE(logged("Name \"../../etc/passwd\" refused"));
}

TEST_F(ArgTest, WrongArgumentsAreLoggedAndSkipped)
{
    // The count is exact, so a complaint logged twice fails just as a missing one does.
    const struct {
        std::vector<std::string> argv;
        std::string message;
        size_t times;
    } cases[] = {
        {{"prog", "-manager"}, "Error: Option -manager used without argument", 1},
        {{"prog", "-foo", "bar"}, "Error: Unknown option: ", 2},
        {{"prog", "-name"}, "Error: Option -name used without argument", 1},
        {{"prog", "-propsfile"}, "Error: Option -propsfile used without argument", 1},
        {{"prog", "-networktimeout", "5"},
         "Error: Property NetworkTimeout for option -networktimeout does not exist", 1},
        {{"prog", "-gen", "x"}, "Error: Cant set generic property Gen via command line", 1},
    };
    // The last case needs -gen bound to a generic property. The -networktimeout case relies on the
    // opposite: its option is defined, but its property must not be created in this test.
    ASSERT_EQ(LumoZepPropCreate("Gen", LumoZepTYPE_GENERIC), LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-gen", "Gen", nullptr, LumoZepARG_OPTION, LumoZepTYPE_GENERIC),
              LumoZepOK);
    for (const auto &c : cases) {
        // Cleared for each case, so that the count covers this one call.
        clearLog();
        EXPECT_EQ(process(Argv(c.argv)), LumoZepOK) << c.message;
        EXPECT_EQ(countLogged(c.message), c.times) << c.message;
    }
    // The value of an undefined option is examined as an option too.
    clearLog();
    ASSERT_EQ(process({"prog", "-foo", "bar"}), LumoZepOK);
    EXPECT_TRUE(logged("Error: Unknown option: -foo\n"));
    EXPECT_TRUE(logged("Error: Unknown option: bar\n"));
    // None of the calls changed Manager, not even the -manager without an argument.
    EXPECT_EQ(stringProp("Manager"), "Corvaline");
}

TEST_F(ArgTest, NumbersMustBeWholeAndInRange)
{
    ASSERT_EQ(LumoZepPropCreate("MaxCCA", LumoZepTYPE_INT), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("Ratio", LumoZepTYPE_FLOAT), LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-maxcca", "MaxCCA", "cca", LumoZepARG_OPTION, LumoZepTYPE_INT),
              LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-ratio", "Ratio", "ratio", LumoZepARG_OPTION, LumoZepTYPE_FLOAT),
              LumoZepOK);

    // There are two kinds of refusal: text that is not a number from first to last character, and
    // a number the type cannot hold. 2147483647 is the largest 32-bit int and is taken; 2147483648
    // is refused, not wrapped. A leading space is refused too, although strtol and strtod would
    // skip it. A value may start with a dash: "-7" after -maxcca is its argument, not another
    // option.
    const struct {
        const char *option;
        const char *value;
        bool accepted;
        double expect; // value when accepted
        const char *why; // message part when refused
    } cases[] = {
        {"-maxcca", "42", true, 42, nullptr},
        {"-maxcca", "-7", true, -7, nullptr},
        {"-maxcca", "+3", true, 3, nullptr},
        {"-maxcca", "2147483647", true, 2147483647, nullptr},
        {"-maxcca", "abc", false, 0, "is not a number"},
        {"-maxcca", "12x", false, 0, "is not a number"},
        {"-maxcca", "", false, 0, "is not a number"},
        {"-maxcca", " 5", false, 0, "is not a number"},
        {"-maxcca", "1.5", false, 0, "is not a number"},
        {"-maxcca", "2147483648", false, 0, "is out of range"},
        {"-maxcca", "-99999999999999999999", false, 0, "is out of range"},
        {"-ratio", "0.25", true, 0.25, nullptr},
        {"-ratio", "1e3", true, 1000, nullptr},
        {"-ratio", "-2", true, -2, nullptr},
        {"-ratio", "abc", false, 0, "is not a number"},
        {"-ratio", "1.5kg", false, 0, "is not a number"},
        {"-ratio", "nan", false, 0, "is not a number"},
        {"-ratio", "inf", false, 0, "is out of range"},
        {"-ratio", "1e999", false, 0, "is out of range"},
    };
    for (const auto &c : cases) {
        const bool is_int = std::strcmp(c.option, "-maxcca") == 0;
        const char *prop = is_int ? "MaxCCA" : "Ratio";
        // No accepted row expects 11, so reading it back proves that a refused value left the
        // property alone. It is passed as 11 or 11.0 to agree with the property's type.
        ASSERT_EQ(is_int ? LumoZepPropSetValue(prop, 11) : LumoZepPropSetValue(prop, 11.0), LumoZepOK);
        ASSERT_EQ(process({"prog", c.option, c.value}), LumoZepOK);
        // A double holds each 32-bit int exactly, so the comparison below is exact even for
        // 2147483647.
        const double now = is_int ? intProp(prop) : floatProp(prop);
        if (c.accepted) {
            EXPECT_EQ(now, c.expect) << c.option << " " << c.value;
        } else {
            EXPECT_EQ(now, 11) << c.option << " " << c.value;
            // For "12x" this looks for "Error: Option -maxcca: argument 12x is not a number"; an
            // empty value leaves two spaces after "argument". The log is not cleared between rows,
            // but no two rows share both option and value, so a match belongs to this row.
            EXPECT_TRUE(logged(std::string("Error: Option ") + c.option + ": argument " + c.value +
                               " " + c.why))
                << c.option << " '" << c.value << "'";
        }
    }
}

TEST_F(ArgTest, RefusesMissingVectorOrTable)
{
    char *none[] = {nullptr};
    // Either half of a missing vector is enough for refusal: a count of 0 with a valid pointer, or
    // a count of 1 with a null one.
    EXPECT_EQ(LumoZepArgumentProcess(0, none), LumoZepERROR_NULL_POINTER);
    EXPECT_EQ(LumoZepArgumentProcess(1, nullptr), LumoZepERROR_NULL_POINTER);
    ASSERT_EQ(_LumoZepArgShutdown(), LumoZepOK);
    // Without the option table, processing reports a null pointer, whereas a second shutdown and a
    // new definition report that the API is not initialised.
    EXPECT_EQ(process({"prog"}), LumoZepERROR_NULL_POINTER);
    EXPECT_EQ(_LumoZepArgShutdown(), LumoZepERROR_NOT_INITED);
    EXPECT_EQ(LumoZepArgumentDefine("-x", "X", nullptr, LumoZepARG_FLAG, LumoZepTYPE_INT, 1),
              LumoZepERROR_NOT_INITED);
    // Leaves the option table initialised again, as the test found it.
    ASSERT_EQ(_LumoZepArgInitialise(), LumoZepOK);
}

TEST_F(ArgTest, CommandLineWinsOverFileWhichWinsOverDefault)
{
    // Each layer gets a witness: Manager is in the file and on the command line, MaxLogFileSize
    // and MessageLevel are in the file alone, and BridgeIPAddress is in neither and keeps its
    // default.
    WriteFile(propsPath("lumotest"), "Manager: \"from-file\"\n"
                                     "MaxLogFileSize: 2048\n"
                                     "MessageLevel: \"info\"\n");
    ASSERT_EQ(process({"prog", "-manager", "from-command-line"}), LumoZepOK);
    EXPECT_EQ(stringProp("Manager"), "from-command-line");
    EXPECT_EQ(intProp("MaxLogFileSize"), 2048);
    EXPECT_EQ(stringProp("MessageLevel"), "info");
    EXPECT_EQ(stringProp("BridgeIPAddress"), "127.0.0.1");
}

TEST_F(ArgTest, CommandLineNameWinsOverTheFilesName)
{
    const std::string h = home().path();
    const std::string custom_log = h + "/nolog/custom.log";
    // The dump's order: MessageLog sorts before Name.
    WriteFile(propsPath("web2"), "MessageLog: \"" + custom_log + "\"\n"
                                 "Name: \"fromfile\"\n");
    // The name picks web2.props, and that file then claims another name. The claim must lose, or
    // the paths checked below would be built from "fromfile".
    ASSERT_EQ(process({"prog", "-name", "web2"}), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "web2");
    // The path derived from the name would be log/vdx/web2.log; the one written in the file
    // stands.
    EXPECT_EQ(stringProp("MessageLog"), custom_log);
    EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/web2.rules");
    EXPECT_EQ(stringProp("PropsFile"), h + "/etc/vdx/props/web2.props");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/web2." + pidText());
}

TEST_F(ArgTest, FilesNameStandsWithoutCommandLineNameAndKeepsItsCustomLog)
{
    const std::string h = home().path();
    const std::string custom_log = h + "/nolog/custom.log";
    WriteFile(propsPath("lumotest"), "MessageLog: \"" + custom_log + "\"\n"
                                     "Name: \"fromfile\"\n");
    // Without -name the file is looked up under the fixture's name, lumotest, and the Name inside
    // it then renames the program.
    ASSERT_EQ(process({"prog", "-messagelevel", "debug"}), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "fromfile");
    // Name comes after MessageLog in the file, so deriving the paths anew must leave a log path
    // that was set explicitly. RulesFile and PidFile were not set and do move to the new name.
    EXPECT_EQ(stringProp("MessageLog"), custom_log);
    EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/fromfile.rules");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/fromfile." + pidText());

    // The command line's own -messagelog is applied last of all.
    ASSERT_EQ(process({"prog", "-messagelog", "stderr"}), LumoZepOK);
    EXPECT_EQ(stringProp("MessageLog"), "stderr");
}

TEST_F(ArgTest, PidFileFromFileOrCommandLineGetsOneProcessId)
{
    WriteFile(propsPath("lumotest"), "PidFile: \"/run/file\"\n");
    ASSERT_EQ(process({"prog"}), LumoZepOK);
    EXPECT_EQ(stringProp("PidFile"), "/run/file." + pidText());
    // This call replaces a value that already ends in an id. The exact comparison would also catch
    // an id added twice, as in "/run/cmd.123.123".
    ASSERT_EQ(process({"prog", "-pidfile", "/run/cmd"}), LumoZepOK);
    EXPECT_EQ(stringProp("PidFile"), "/run/cmd." + pidText());
}

// A password given as an option is read, then wiped from the argument
// where it stands (the memory that ps and /proc/PID/cmdline show); other
// arguments stay as given.
TEST_F(ArgTest, PasswordArgumentsAreWipedOnceRead)
{
    ASSERT_EQ(LumoZepPropCreate("SSLKeyPassword", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepPropCreate("ProxyPassword", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-sslkeypassword", "SSLKeyPassword", "Key password", LumoZepARG_OPTION,
                                    LumoZepTYPE_STRING),
              LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-proxypassword", "ProxyPassword", nullptr, LumoZepARG_OPTION,
                                    LumoZepTYPE_STRING),
              LumoZepOK);
    // Kept in a variable because the test inspects the same argument memory after processing.
    Argv args({"prog", "-sslkeypassword", "k3y-pw", "-manager", "m1", "-proxypassword", "pr0xy"});
    ASSERT_EQ(LumoZepArgumentProcess(args.argc(), args.argv()), LumoZepOK);
    // The properties still hold the real texts although the arguments are overwritten, so they
    // have copies of their own.
    EXPECT_EQ(stringProp("SSLKeyPassword"), "k3y-pw");
    EXPECT_EQ(stringProp("ProxyPassword"), "pr0xy");
    EXPECT_EQ(stringProp("Manager"), "m1");
    char **argv = args.argv();
    EXPECT_STREQ(argv[1], "-sslkeypassword");
    // The mask is as long as the password it covers, six characters for "k3y-pw" and five for
    // "pr0xy", so it fits the memory of the argument.
    EXPECT_STREQ(argv[2], "xxxxxx");
    EXPECT_STREQ(argv[4], "m1");
    EXPECT_STREQ(argv[6], "xxxxx");
}

TEST_F(ArgTest, HelpRecommendsThePropertiesFileForPasswords)
{
    ChildOutcome child = runInChild([] {
        // What the child defines stays in its own forked memory; the tables of the parent do not
        // change.
        LumoZepPropCreate("SSLKeyPassword", LumoZepTYPE_STRING);
        LumoZepArgumentDefine("-sslkeypassword", "SSLKeyPassword", "Key password", LumoZepARG_OPTION,
                              LumoZepTYPE_STRING);
        Argv args({"prog", "-help"});
        LumoZepArgumentProcess(args.argc(), args.argv());
        return 42;
    });
    // A 0 can only come from an exit inside the call, since the lambda itself ends with 42.
    EXPECT_EQ(child.code, 0);
    EXPECT_NE(child.err.find("\t-sslkeypassword Key password (better set in the properties file: other users "
                             "can read the command line)\n"),
              std::string::npos)
        << child.err;
    // "-sslkeypassword" has 15 characters, the same as "-networktimeout", so the extra option does
    // not widen the column: the 8 characters of "-manager" are followed by 7 of padding and one
    // space.
    EXPECT_NE(child.err.find("\t-manager        Management application name\n"), std::string::npos);
}

// ---- the exits, each in a child ----

// One usage line, the option text padded to the widest listed option
// ("-networktimeout").
std::string usageLine(const char *opt, const char *help)
{
    char buf[256];
    // For "-name" the padding adds 10 spaces and the format one more, so the help text starts 11
    // spaces after the option.
    std::snprintf(buf, sizeof buf, "\t%-15s %s\n", opt, help);
    return buf;
}

// Callers compare the text as a whole, so a new or reordered core option needs a change here.
// -name, for monitors, and -propsfile come first, the others follow in alphabetical order.
// -dumpprops works but is not listed.
std::string expectedUsage(bool monitor)
{
    std::string text = "Usage: prog [options]\n\nwhere options can be:\n\n";
    auto line = [&](const char *opt, const char *help) { text += usageLine(opt, help); };
    if (monitor)
        line("-name", "The name of the monitor");
    line("-propsfile", "The properties file to use");
    line("-help", "Display this help text");
    line("-manager", "Management application name");
    line("-messagelevel", "The level of messaging to use - default is WARNING");
    line("-messagelog", "The message log to use - can be \"stderr\" or \"stdout\"");
    line("-msgdailylog", "Turn on daily log file");
    line("-msgtimelog", "Time after which daily log is created (hhmm)");
    line("-networktimeout", "NetworkTimeout for AlertBase connection");
    line("-pidfile", "File in which to save the PID");
    line("-version", "Show version information");
    return text;
}

TEST_F(ArgTest, HelpPrintsUsageAndExits)
{
    // Help wins over -version and -dumpprops wherever it stands, and "-h" and "--help" are other
    // spellings of it.
    for (const auto &words : {std::vector<std::string>{"prog", "-help"},
                              std::vector<std::string>{"prog", "-help", "-version"},
                              std::vector<std::string>{"prog", "-version", "-dumpprops", "-help"},
                              std::vector<std::string>{"prog", "-h"},
                              std::vector<std::string>{"prog", "--help", "-version"}}) {
        ChildOutcome child = runInChild([&] {
            Argv args(words);
            LumoZepArgumentProcess(args.argc(), args.argv());
            return 42; // returned instead of exiting
        });
        EXPECT_TRUE(child.exited);
        EXPECT_EQ(child.code, 0);
        // Full equality also shows that the version and dump requests printed nothing.
        EXPECT_EQ(child.err, expectedUsage(false));
    }
}

// "-h" is the help only where the program has no "-h" of its own.
TEST_F(ArgTest, AProgramsOwnHOptionIsKept)
{
    ASSERT_EQ(LumoZepPropCreate("Host", LumoZepTYPE_STRING), LumoZepOK);
    ASSERT_EQ(LumoZepArgumentDefine("-h", "Host", "host", LumoZepARG_OPTION, LumoZepTYPE_STRING), LumoZepOK);
    // "web1" is consumed as the value of the program's own option, so Help stays 0 and no
    // complaint about an unknown option appears.
    ASSERT_EQ(process({"prog", "-h", "web1"}), LumoZepOK);
    EXPECT_EQ(stringProp("Host"), "web1");
    EXPECT_EQ(intProp("Help"), 0);
    EXPECT_FALSE(logged("Unknown option"));
}

TEST(ArgMonitor, MonitorUsageListsName)
{
    // There is no fixture here: the child initialises the library itself, because it has to be set
    // up as a monitor.
    ChildOutcome child = runInChild([] {
        // The 3 sets a failed setup apart from a normal exit (0) and from a call that returned
        // (42).
        if (LumoZepInitialise("mon", nullptr) != LumoZepOK || LumoZepMonitorInitialise() != LumoZepOK)
            return 3;
        // Log messages go to stdout, so they cannot precede the usage text on stderr, which is
        // expected at position 0 below.
        LumoZepMsgSetStream(stdout);
        Argv args({"prog", "-help"});
        LumoZepArgumentProcess(args.argc(), args.argv());
        return 42;
    });
    EXPECT_EQ(child.code, 0);
    const std::string usage = child.err;
    const std::string name_line = usageLine("-name", "The name of the monitor");
    const std::string props_line = usageLine("-propsfile", "The properties file to use");
    EXPECT_EQ(usage.find("Usage: prog [options]\n\nwhere options can be:\n\n" + name_line + props_line),
              0u)
        << usage;
    // This option comes with the monitor setup; the plain usage text does not have it.
    EXPECT_NE(usage.find(usageLine("-maxcca", "Maximum number of Concurrent Connection Attempts")),
              std::string::npos)
        << usage;
}

TEST_F(ArgTest, VersionPrintsVersionAndExits)
{
    ChildOutcome child = runInChild([] {
        Argv args({"prog", "-version", "-dumpprops"});
        LumoZepArgumentProcess(args.argc(), args.argv());
        return 42;
    });
    EXPECT_EQ(child.code, 0);
    // One marker stands for each possible output: "API Release ID: " for the version, "Usage:" for
    // the help and "# INT" for the dump. Only the first may appear, so -version wins over
    // -dumpprops.
    EXPECT_NE(child.err.find("API Release ID: "), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(child.err.find("# INT"), std::string::npos);
}

TEST_F(ArgTest, DumppropsPrintsTheDumpAndExits)
{
    ChildOutcome child = runInChild([] {
        // -manager comes after -dumpprops and still shows in the dump, so the dump is printed once
        // the remaining options are applied, not when its own option is met.
        Argv args({"prog", "-dumpprops", "-manager", "dumped"});
        LumoZepArgumentProcess(args.argc(), args.argv());
        return 42;
    });
    EXPECT_EQ(child.code, 0);
    EXPECT_NE(child.err.find("Manager:\t\"dumped\" # STRING\n"), std::string::npos) << child.err;
    // The property behind the request is printed as 0 although the option was given.
    EXPECT_NE(child.err.find("ZepDumpProps:\t0 # INT\n"), std::string::npos) << child.err;
}

TEST_F(ArgTest, WithoutExitRequestProcessingReturns)
{
    ChildOutcome child = runInChild([] {
        Argv args({"prog", "-manager", "x"});
        // The 42 stands for a return with OK and the 1 for a return with an error, so neither can
        // be taken for the exit code 0 of the tests above.
        return LumoZepArgumentProcess(args.argc(), args.argv()) == LumoZepOK ? 42 : 1;
    });
    EXPECT_EQ(child.code, 42);
    EXPECT_EQ(child.err, "");
}

} // namespace
