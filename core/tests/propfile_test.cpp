// The properties file: tokens and grammar as data, how entries are applied,
// reading through file: and http: URLs (a real local web server), and the
// property dump read back as a properties file.
#include "prop_test_support.h"
#include "PropScanner.h"

#include <algorithm>
#include <poll.h>

using namespace proptest;

namespace {

// Gives each test four properties with known starting values and one place to put the text of a
// properties file. A test writes text, has the library read it, and then judges the result twice:
// by the property values and by the captured message log. Tests of the dump fork children, which
// inherit these tables, so what a child sets is not seen by the parent or by a later child. The
// web server test serves its file from a directory that the fixture removes again.
class PropFileTest : public TablesFixture {
protected:
    // The base set-up runs first because it makes the property table that the creations below
    // need.
    void SetUp() override
    {
        TablesFixture::SetUp();
        ASSERT_EQ(LumoZepPropCreate("MinPoll", LumoZepTYPE_INT), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("Ratio", LumoZepTYPE_FLOAT), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("Label", LumoZepTYPE_STRING), LumoZepOK);
        ASSERT_EQ(LumoZepPropCreate("Tag-2_x", LumoZepTYPE_STRING), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("MinPoll", 7), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("Ratio", 0.5), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("Label", "orig"), LumoZepOK);
        // Must equal the library's default location for the program name lumotest, since readText
        // writes here without setting PropsFile.
        path_ = home().path() + "/etc/vdx/props/lumotest.props";
    }
    // All tests of the program share one install directory, so a file left here would be found by
    // the missing-file test. The error code keeps remove_all from throwing. The base comes last
    // because it closes the log and shuts the tables down.
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(home().path() + "/etc", ignored);
        fs::remove_all(home().path() + "/www", ignored);
        TablesFixture::TearDown();
    }
    // The library takes the location from the PropsFile property, not from path_. A test that
    // changes Name or PropsFile has to bring path_ in line before it calls this again.
    LumoZepError readText(const std::string &text)
    {
        WriteFile(path_, text);
        return _LumoZepPropReadFile();
    }
    std::string path_;
};

// A property's value as text, by its type.
std::string valueText(const char *name)
{
    // The type is asked for first because the value is returned through a pointer that has to fit
    // it: int, double or char pointer.
    LumoZepType type;
    if (LumoZepPropGetType(name, &type) != LumoZepOK)
        return "<missing>";
    char buf[64];
    switch (type) {
    case LumoZepTYPE_INT: return std::to_string(intProp(name));
    case LumoZepTYPE_FLOAT:
        // %g drops trailing zeros, so 0.5 gives "0.5" where std::to_string would give "0.500000".
        std::snprintf(buf, sizeof buf, "%g", floatProp(name));
        return buf;
    default: return stringProp(name);
    }
}

// Ends in the opening quote, so a row adds the property name and the closing quote itself.
const std::string kMismatch = "Warning: Type mismatch for property '";

TEST_F(PropFileTest, TokensAndGrammar)
{
    // Entries are applied while the text is parsed, and a later error does not undo them:
    // "MinPoll: 60\n# last" fails, yet MinPoll is 60 afterwards. An entry with the wrong type, an
    // unknown name or a number out of range is logged and skipped, and the read still returns OK.
    const struct {
        const char *label;
        std::string text;
        LumoZepError status;
        // Values expected after the read. Quoted text keeps its backslashes: a quote behind an odd
        // number of them belongs to the text, behind an even number it closes it.
        std::vector<std::pair<const char *, std::string>> values;
        std::vector<std::string> logs;
    } cases[] = {
        {"empty file", "", LumoZepOK, {{"MinPoll", "7"}}, {}},
        {"comments only", "# one\n  # two\n", LumoZepOK, {{"MinPoll", "7"}}, {}},
        {"comment needs a line end", "MinPoll: 60\n# last", LumoZepFAIL, {{"MinPoll", "60"}},
         {"Error: Properties file: parse error at line 1"}},
        {"int for int", "MinPoll: 60\n", LumoZepOK, {{"MinPoll", "60"}}, {}},
        {"string for int", "MinPoll: \"60\"\n", LumoZepOK, {{"MinPoll", "7"}}, {kMismatch + "MinPoll' - new value ignored"}},
        {"float for int", "MinPoll: 60.0\n", LumoZepOK, {{"MinPoll", "7"}}, {kMismatch + "MinPoll'"}},
        {"int for float", "Ratio: 2\n", LumoZepOK, {{"Ratio", "0.5"}}, {kMismatch + "Ratio'"}},
        {"negative numbers", "MinPoll: -5\nRatio: -0.25\n", LumoZepOK,
         {{"MinPoll", "-5"}, {"Ratio", "-0.25"}}, {}},
        {"blanks and tabs", "\tMinPoll\t:  12 \n", LumoZepOK, {{"MinPoll", "12"}}, {}},
        {"comment behind a value", "MinPoll: 3 # three\nRatio: 1.5\n", LumoZepOK,
         {{"MinPoll", "3"}, {"Ratio", "1.5"}}, {}},
        {"later entry wins", "MinPoll: 1\nMinPoll: 2\n", LumoZepOK, {{"MinPoll", "2"}}, {}},
        {"name with digit, dash, underscore", "Tag-2_x: \"t\"\n", LumoZepOK, {{"Tag-2_x", "t"}}, {}},
        {"string keeps line ends, not counted", "Manager: \"a\n\nb\"\n@\n", LumoZepFAIL,
         {{"Manager", "a\n\nb"}}, {"Properties file: parse error at line 1"}},
        {"escaped quote keeps its backslash", "Label: \"say \\\"hi\\\"\"\n", LumoZepOK,
         {{"Label", "say \\\"hi\\\""}}, {}},
        {"even backslashes end the text", "Label: \"dir\\\\\"\nMinPoll: 8\n", LumoZepOK,
         {{"Label", "dir\\\\"}, {"MinPoll", "8"}}, {}},
        {"CR LF stops after the first entry", "Label: \"x\"\r\nMinPoll: 5\r\n", LumoZepFAIL,
         {{"Label", "x"}, {"MinPoll", "7"}}, {"Properties file: parse error at line 0"}},
        {"name may not begin with _", "_x: 1\n", LumoZepFAIL, {}, {"parse error at line 0"}},
        {"+1 is not a number", "MinPoll: +1\n", LumoZepFAIL, {{"MinPoll", "7"}}, {"parse error"}},
        {".5 is not a number", "Ratio: .5\n", LumoZepFAIL, {{"Ratio", "0.5"}}, {"parse error"}},
        {"1. is an int and a stray point", "Ratio: 1.\n", LumoZepFAIL, {{"Ratio", "0.5"}},
         {kMismatch + "Ratio'", "parse error"}},
        {"1e3 is an int and a name", "Ratio: 1e3\n", LumoZepFAIL, {{"Ratio", "0.5"}}, {"parse error"}},
        {"missing colon", "MinPoll 60\n", LumoZepFAIL, {{"MinPoll", "7"}}, {"parse error at line 0"}},
        {"missing value at the end", "MinPoll:", LumoZepFAIL, {{"MinPoll", "7"}}, {"parse error"}},
        {"unterminated text", "Label: \"open\nMinPoll: 4\n", LumoZepFAIL,
         {{"Label", "orig"}, {"MinPoll", "7"}}, {"parse error at line 0"}},
        {"lines counted in comments and blanks", "# c\n\nMinPoll: 1\n: \n", LumoZepFAIL,
         {{"MinPoll", "1"}}, {"parse error at line 3"}},
        {"unknown property does not stop the read", "Nope: 1\nMinPoll: 9\n", LumoZepOK,
         {{"MinPoll", "9"}}, {"Error: Error setting property Nope: no such property"}},
        {"number out of range is refused", "MinPoll: 99999999999\nRatio: 2.5\n", LumoZepOK,
         {{"MinPoll", "7"}, {"Ratio", "2.5"}},
         {"Error: Properties file: value 99999999999 for property MinPoll out of range at line 0"}},
    };
    // The three properties that several rows use are reset for each row. Manager and Tag-2_x are
    // not, which does no harm because one row each checks them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(LumoZepPropSetValue("MinPoll", 7), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("Ratio", 0.5), LumoZepOK);
        ASSERT_EQ(LumoZepPropSetValue("Label", "orig"), LumoZepOK);
        // Without this, a message from an earlier row could satisfy the check of this one.
        clearLog();
        EXPECT_EQ(readText(c.text), c.status);
        for (const auto &[name, value] : c.values)
            EXPECT_EQ(valueText(name), value) << name;
        for (const std::string &line : c.logs)
            EXPECT_TRUE(logged(line)) << line << "\nlog:\n" << log();
        // Only parse errors are ruled out here, since an OK read may still log a type mismatch or
        // a refused value.
        if (c.status == LumoZepOK) {
            EXPECT_FALSE(logged("parse error")) << log();
        }
    }
}

TEST_F(PropFileTest, EntriesRunTheChangeCallbacks)
{
    const std::string h = home().path();
    EXPECT_EQ(readText("Name: \"fromfile\"\n"), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "fromfile");
    EXPECT_EQ(stringProp("RulesFile"), h + "/etc/vdx/rules/fromfile.rules");
    EXPECT_EQ(stringProp("PidFile"), h + "/var/vdx/fromfile." + pidText());

    // The new Name moved PropsFile too. A vetoed value is logged with its
    // status and the read goes on.
    path_ = stringProp("PropsFile");
    EXPECT_EQ(path_, h + "/etc/vdx/props/fromfile.props");
    // path_ now names fromfile.props, where the library looks. Had it stayed at lumotest.props,
    // this text would not be the one read.
    EXPECT_EQ(readText("Name: \"../escape\"\nMinPoll: 31\n"), LumoZepOK);
    EXPECT_EQ(stringProp("Name"), "fromfile");
    EXPECT_EQ(intProp("MinPoll"), 31);
    EXPECT_TRUE(logged("Error: Error setting property Name: general failure"));
}

TEST_F(PropFileTest, MissingFileIsReportedAndNotAnError)
{
    // Nothing was written to path_ in this test. The caller gets a status of its own, but the log
    // has the message at Information level, not Error.
    EXPECT_EQ(_LumoZepPropReadFile(), LumoZepERROR_OPENING_PROPS);
    EXPECT_TRUE(logged("Information: Failed to open Properties file: " + path_));
    // Without the property there is no location to try, which is told apart from a file that
    // cannot be opened.
    ASSERT_EQ(LumoZepPropDestroy("PropsFile"), LumoZepOK);
    EXPECT_EQ(_LumoZepPropReadFile(), LumoZepERROR_NO_PROP);
}

TEST_F(PropFileTest, ScannerFailureIsAParseErrorNotAnExit)
{
    // Built from the scanner's own limit, so it stays too long if that limit changes.
    const std::string huge(PropScanner::kMaxToken + 16, 'x');
    EXPECT_EQ(readText("MinPoll: 5\nLabel: \"" + huge + "\"\n"), LumoZepFAIL);
    EXPECT_TRUE(logged("Error: Properties file: token too long at line 1")) << log().substr(0, 300);
    // MinPoll stands before the oversized text and so was already applied; Label keeps its value
    // from SetUp.
    EXPECT_EQ(intProp("MinPoll"), 5);
    EXPECT_EQ(stringProp("Label"), "orig");
    // An endless comment is refused the same way.
    EXPECT_EQ(readText("#" + huge), LumoZepFAIL);
    // The library is still usable.
    EXPECT_EQ(readText("MinPoll: 6\n"), LumoZepOK);
    // Shows that the two failed reads left nothing behind in the scanner that spoils the next one.
    EXPECT_EQ(intProp("MinPoll"), 6);
}

TEST_F(PropFileTest, ReadsAFileUrl)
{
    const std::string other = home().path() + "/etc/other.props";
    WriteFile(other, "MinPoll: 44\n");
    ASSERT_EQ(LumoZepPropSetValue("PropsFile", ("file://" + other).c_str()), LumoZepOK);
    EXPECT_EQ(_LumoZepPropReadFile(), LumoZepOK);
    EXPECT_EQ(intProp("MinPoll"), 44);
}

// python3's http.server on 127.0.0.1 with an ephemeral port, serving `dir`.
class WebServer {
public:
    // Does not throw or assert on failure. The port stays 0 if the pipe, the fork or the start of
    // python3 fails, and the test has to check it before using the server.
    explicit WebServer(const std::string &dir)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(out[0]);
            // Port 0 lets the system choose a free port, which is why the banner must be parsed.
            // With -u python does not hold the banner back in a buffer while its output is a pipe.
            execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                   "--directory", dir.c_str(), "0", static_cast<char *>(nullptr));
            // Reached only if python3 could not be run. The exit closes the last write end, so the
            // parent reads end of file at once.
            _exit(127);
        }
        // While the parent held this end open, the read below would not see end of file when the
        // child dies.
        close(out[1]);
        // "Serving HTTP on 127.0.0.1 port N ...": wait for it, at most 60 s (ends once told).
        std::string banner;
        // At most 600 rounds of up to 100 ms each. A round that reads data counts in full too, so
        // the wait can be shorter than 60 s.
        for (int waited = 0; pid_ > 0 && waited < 60000 && !parsePort(banner); waited += 100) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                banner.append(buf, static_cast<size_t>(n));
            }
        }
        // The read end stays open while the server runs: python prints its
        // banner in pieces and dies of a broken pipe if it is closed early.
        banner_fd_ = out[0];
        port_ = parsePort(banner);
    }
    ~WebServer()
    {
        if (banner_fd_ >= 0)
            close(banner_fd_);
        // A process id of -1 passed to kill would signal every process the user may signal.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status;
        // Gives the server up to 500 times 10 ms, about 5 s, to end by itself. Either way it is
        // reaped, so no zombie is left.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

private:
    // The port of a complete "port N " in the banner, else 0.
    static int parsePort(const std::string &banner)
    {
        const size_t at = banner.find("port ");
        if (at == std::string::npos)
            return 0;
        size_t end = at + 5;
        while (end < banner.size() && banner[end] >= '0' && banner[end] <= '9')
            ++end;
        // The banner may arrive cut in the middle of the number. "port 80" could be the start of
        // "port 8000 ", so digits at the very end are not accepted until another character
        // follows.
        if (end == at + 5 || end == banner.size())
            return 0;
        return std::stoi(banner.substr(at + 5, end - at - 5));
    }

    pid_t pid_ = -1;
    int port_ = 0;
    // Set even when fork fails, so the destructor closes it independently of pid_.
    int banner_fd_ = -1;
};

TEST_F(PropFileTest, ReadsOverHttpFromALocalWebServer)
{
    const std::string www = home().path() + "/www";
    WriteFile(www + "/site.props", "# served\nMinPoll: 77\nLabel: \"over http\"\nRatio: 0.75\n");
    // Destroyed when the test body ends, thus before TearDown removes the directory it serves.
    WebServer server(www);
    ASSERT_GT(server.port(), 0) << "python3 http.server did not start";
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    ASSERT_EQ(LumoZepPropSetValue("PropsFile", (base + "site.props").c_str()), LumoZepOK);
    EXPECT_EQ(_LumoZepPropReadFile(), LumoZepOK) << log();
    EXPECT_EQ(intProp("MinPoll"), 77);
    EXPECT_EQ(stringProp("Label"), "over http");
    EXPECT_EQ(floatProp("Ratio"), 0.75);

    // A missing page is a file that cannot be opened.
    ASSERT_EQ(LumoZepPropSetValue("PropsFile", (base + "absent.props").c_str()), LumoZepOK);
    EXPECT_EQ(_LumoZepPropReadFile(), LumoZepERROR_OPENING_PROPS);
    EXPECT_TRUE(logged("Failed to open Properties file: " + base + "absent.props"));
}

// ---- the property dump ----

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // A line end at the end of the text does not produce an extra empty line.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST_F(PropFileTest, DumpIsSortedEscapedAndMasksSecrets)
{
    ChildOutcome child = runInChild([] {
        LumoZepPropCreate("SSLKeyPassword", LumoZepTYPE_STRING);
        LumoZepPropSetValue("SSLKeyPassword", "s3cret-key");
        LumoZepPropCreate("ProxyPASSWORDText", LumoZepTYPE_STRING);
        LumoZepPropSetValue("ProxyPASSWORDText", "hunter2");
        // An int, to show that masking goes by the name and not by the type. The three names also
        // vary the case and position of the word. A masked int has no quotes around its mask.
        LumoZepPropCreate("AdminPassword", LumoZepTYPE_INT);
        LumoZepPropSetValue("AdminPassword", 987654);
        LumoZepPropCreate("LumoZepHidden", LumoZepTYPE_INT);
        LumoZepPropCreate("Opaque", LumoZepTYPE_GENERIC);
        LumoZepPropSetValue("Label", "tab\there \"q\" back\\");
        LumoZepPropSetValue("Ratio", 0.125);
        // The dump must give this text without a process id. The process id is added when the
        // value is read, so dumping it would make a restarted program add a second one.
        LumoZepPropSetValue("PidFile", "/run/lumo");
        // Set to 1 but expected as 0 in the dump, so that reading the dump back does not carry the
        // request over.
        LumoZepPropSetValue("Help", 1);
        _LumoZepPropDump();
        return 42;
    });
    ASSERT_EQ(child.code, 42);
    const std::string &dump = child.err;
    // The tab must come out as a backslash and a t, and each quote and backslash with a backslash
    // before it.
    EXPECT_NE(dump.find("Label:\t\"tab\\there \\\"q\\\" back\\\\\" # STRING\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Ratio:\t0.125000 # FLOAT\n"), std::string::npos);
    EXPECT_NE(dump.find("MinPoll:\t7 # INT\n"), std::string::npos);
    EXPECT_NE(dump.find("PidFile:\t\"/run/lumo\" # STRING\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Help:\t0 # INT\n"), std::string::npos);
    EXPECT_NE(dump.find("\n# SSLKeyPassword:\t\"********\" # STRING\n"), std::string::npos);
    EXPECT_NE(dump.find("\n# ProxyPASSWORDText:\t\"********\" # STRING\n"), std::string::npos);
    EXPECT_NE(dump.find("# AdminPassword:\t******** # INT\n"), std::string::npos);
    for (const char *absent : {"s3cret", "hunter2", "987654", "LumoZepHidden", "Opaque"})
        EXPECT_EQ(dump.find(absent), std::string::npos) << absent;

    std::vector<std::string> names;
    // The three masked entries begin with # and are left out, so they are not among the 18 names
    // counted below.
    for (const std::string &line : lines(dump))
        if (!line.empty() && line[0] != '#')
            names.push_back(line.substr(0, line.find(':')));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), 18u) << dump; // 14 standard, 4 of the fixture
}

// A masked secret in the dump is a comment: a properties file made from the
// dump leaves the secret as it was instead of setting it to the mask.
TEST_F(PropFileTest, DumpedSecretIsNotReadBackAsTheMask)
{
    const std::string dump_path = home().path() + "/etc/secret-dump.props";
    ChildOutcome dumped = runInChild([] {
        LumoZepPropCreate("SSLKeyPassword", LumoZepTYPE_STRING);
        LumoZepPropSetValue("SSLKeyPassword", "s3cret-key");
        _LumoZepPropDump();
        return 42;
    });
    ASSERT_EQ(dumped.code, 42);
    EXPECT_EQ(dumped.err.find("s3cret"), std::string::npos);
    WriteFile(dump_path, dumped.err);

    ChildOutcome restarted = runInChild([&] {
        LumoZepPropCreate("SSLKeyPassword", LumoZepTYPE_STRING);
        // This child is forked from the parent, which does not have the property. The value
        // differs from both the secret and the mask, so the output tells which of the three
        // survived.
        LumoZepPropSetValue("SSLKeyPassword", "from-default");
        Argv args({"prog", "-propsfile", dump_path});
        if (LumoZepArgumentProcess(args.argc(), args.argv()) != LumoZepOK)
            return 1;
        std::printf("SSLKeyPassword=%s\n", valueText("SSLKeyPassword").c_str());
        return 42;
    });
    ASSERT_EQ(restarted.code, 42) << restarted.err;
    EXPECT_NE(restarted.out.find("SSLKeyPassword=from-default\n"), std::string::npos) << restarted.out;
    // The children write to the same log file through the inherited stream, so the parent sees
    // their messages here.
    EXPECT_FALSE(logged("parse error")) << log();
}

TEST_F(PropFileTest, DumpReadBackRestoresValuesAndStartsNormally)
{
    const std::string h = home().path();
    const std::string custom_log = h + "/nolog/custom.log";
    const std::string dump_path = h + "/etc/dumped.props";

    // A program asked for its dump, with settings from code and command line.
    ChildOutcome dumped = runInChild([&] {
        LumoZepPropSetValue("MinPoll", 123);
        LumoZepPropSetValue("Ratio", -3.75);
        // Outside quotes # starts a comment and a colon ends a name; inside they must survive both
        // the dump and the read.
        LumoZepPropSetValue("Label", "plain text with # and : inside");
        Argv args({"prog", "-dumpprops", "-messagelog", custom_log, "-pidfile", "/run/lumo",
                   "-manager", "dump-manager", "-msgdailylog"});
        LumoZepArgumentProcess(args.argc(), args.argv());
        // The parent expects exit code 0, so 42 would mean that -dumpprops returned instead of
        // ending the process.
        return 42;
    });
    ASSERT_TRUE(dumped.exited);
    ASSERT_EQ(dumped.code, 0) << dumped.err;
    WriteFile(dump_path, dumped.err);

    // A program started with that dump as its properties file runs normally.
    ChildOutcome restarted = runInChild([&] {
        Argv args({"prog", "-propsfile", dump_path});
        if (LumoZepArgumentProcess(args.argc(), args.argv()) != LumoZepOK)
            return 1;
        std::printf("MinPoll=%s\nRatio=%s\nLabel=%s\nManager=%s\nMsgDailyLog=%s\n"
                    "MessageLog=%s\nPidFile=%s\nName=%s\nZepDumpProps=%s\n",
                    valueText("MinPoll").c_str(), valueText("Ratio").c_str(),
                    valueText("Label").c_str(), valueText("Manager").c_str(),
                    valueText("MsgDailyLog").c_str(), valueText("MessageLog").c_str(),
                    valueText("PidFile").c_str(), valueText("Name").c_str(),
                    valueText("ZepDumpProps").c_str());
        // PidFile holds the id of the restarted child, which runInChild does not hand back, so the
        // child prints it.
        std::printf("pid=%ld\n", static_cast<long>(getpid()));
        return 42;
    });
    ASSERT_TRUE(restarted.exited);
    ASSERT_EQ(restarted.code, 42) << "the dump made the program exit instead of starting\n"
                                  << restarted.err;
    const std::string &out = restarted.out;
    // Takes what lies between "pid=" and the line end. With "pid=" at 100 and the line end at 107
    // the length is 107 - 100 - 4 = 3 digits.
    const std::string pid = out.substr(out.find("pid=") + 4, out.find('\n', out.find("pid=")) -
                                                               out.find("pid=") - 4);
    // Each text ends in a line end, so that MinPoll=1234 would not pass for MinPoll=123.
    // ZepDumpProps must be 0, or the restarted program would dump and exit as well.
    for (const std::string &expect : {std::string("MinPoll=123\n"), std::string("Ratio=-3.75\n"),
                                      std::string("Label=plain text with # and : inside\n"),
                                      std::string("Manager=dump-manager\n"),
                                      std::string("MsgDailyLog=1\n"), "MessageLog=" + custom_log + "\n",
                                      "PidFile=/run/lumo." + pid + "\n", std::string("Name=lumotest\n"),
                                      std::string("ZepDumpProps=0\n")})
        EXPECT_NE(out.find(expect), std::string::npos) << expect << "in:\n" << out;
    EXPECT_FALSE(logged("parse error")) << log();
    // An int is refused for a float property, so the dump has to write floats with a decimal point
    // for this to hold.
    EXPECT_FALSE(logged("Type mismatch")) << log();
}

} // namespace
