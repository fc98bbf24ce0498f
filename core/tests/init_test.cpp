/* Start-up and shutdown, monitor properties, version output, catalogues and helpers. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/wait.h>

#include "ChildCase.h"
#include "LumoZepInternal.h"

using namespace childcase;
namespace fs = std::filesystem;

namespace {

// Exercises the library through its C interface, from first start to abort. Each test does its
// library calls in a child process, because a start, the message stream, a redirected stderr and
// opened catalogues are state of the whole process and would leak into the next test. Output goes
// to files in the fixture's directory, which are read back and compared; catalogues are built
// there before the child begins. StringProp and IntProp turn a property lookup into a plain value,
// so that a failed lookup shows up as a failed comparison.
std::string StringProp(const char *name)
{
    char *value = nullptr;
    if (LumoZepPropGetValue(name, &value) != LumoZepOK)
        return "<missing>";
    // The string handed out belongs to the caller, so it is copied before it is freed.
    std::string text = value;
    free(value);
    return text;
}

int IntProp(const char *name)
{
    // The lookup's result is not checked; if it leaves the value alone, -999 remains, which no
    // test expects.
    int value = -999;
    LumoZepPropGetValue(name, &value);
    return value;
}

using Startup = TempHome;

TEST_F(Startup, SecondInitialiseChangesNothingAndShutdownNeedsAStart)
{
    std::string err = Path("stderr.txt");
    EXPECT_CHILD_PASSES([&] {
        EXPECT_EQ(LumoZepShutdown(), LumoZepERROR_NOT_INITED);
        EXPECT_EQ(LumoZepMonitorInitialise(), LumoZepERROR_NOT_INITED);
        ASSERT_EQ(LumoZepInitialise("first", "first version"), LumoZepOK);
        EXPECT_EQ(_LumoZepAPIIsInited(), 1);
        // A repeated start reports success but keeps the first name and version, so LumoZepOK
        // alone does not show that the arguments were taken.
        EXPECT_EQ(LumoZepInitialise("second", "second version"), LumoZepOK);
        EXPECT_EQ(StringProp("Name"), "first");
        EXPECT_EQ(StringProp("Manager"), "Corvaline");

        RedirectStderr(err);
        _LumoZepPrintProbeVersion();
        EXPECT_NE(ReadFile(err).find("\nfirst version\n"), std::string::npos);

        EXPECT_EQ(LumoZepShutdown(), LumoZepOK);
        EXPECT_EQ(_LumoZepAPIIsInited(), 0);
        // Shutdown drops the properties too; asking for one afterwards gives 0, not an error code.
        EXPECT_EQ(LumoZepPropExists("Name"), 0);
        EXPECT_EQ(LumoZepShutdown(), LumoZepERROR_NOT_INITED);

        // A fresh start after a shutdown is a real start again.
        ASSERT_EQ(LumoZepInitialise("third", nullptr), LumoZepOK);
        EXPECT_EQ(StringProp("Name"), "third");
        EXPECT_EQ(LumoZepShutdown(), LumoZepOK);
    });
}

TEST_F(Startup, MonitorInitialiseAddsTheMonitorSettings)
{
    std::string home = home_;
    EXPECT_CHILD_PASSES([&] {
        ASSERT_EQ(LumoZepInitialise("web", nullptr), LumoZepOK);
        EXPECT_EQ(_LumoZepProbeIsMonitor(), 0);
        ASSERT_EQ(LumoZepMonitorInitialise(), LumoZepOK);
        EXPECT_EQ(_LumoZepProbeIsMonitor(), 1);

        // Manager already exists after a plain start with another value, which the monitor start
        // replaces.
        EXPECT_EQ(StringProp("Manager"), "Vdx Watch Suite");
        EXPECT_EQ(StringProp("Profile"), "*");
        EXPECT_EQ(StringProp("ConfigFile"), "");
        EXPECT_EQ(IntProp("MaxCCA"), 30);
        EXPECT_EQ(IntProp("MinPoll"), 60);
        EXPECT_EQ(IntProp("Datalog"), 0);
        EXPECT_EQ(StringProp("DatalogFormat"), "$lookupTime $connectTime $responseTime $downloadTime");
        // The default path is built from the home directory and the name given to
        // LumoZepInitialise.
        EXPECT_EQ(StringProp("MessageLog"), home + "/log/vdx/web.log");

        const char *argv[] = {"web", "-datalog", "-maxcca", "12", "-profile", "p1", "-nodatalog", nullptr};
        // The count of 7 includes the program name but not the closing nullptr. Options apply from
        // left to right: -datalog sets 1, then -nodatalog sets 0 again.
        ASSERT_EQ(LumoZepArgumentProcess(7, const_cast<char **>(argv)), LumoZepOK);
        EXPECT_EQ(IntProp("Datalog"), 0);
        EXPECT_EQ(IntProp("MaxCCA"), 12);
        EXPECT_EQ(StringProp("Profile"), "p1");

        const char *on[] = {"web", "-datalog", nullptr};
        // Datalog was 0 before the first call as well, so only this separate call proves that
        // -datalog has an effect.
        ASSERT_EQ(LumoZepArgumentProcess(2, const_cast<char **>(on)), LumoZepOK);
        EXPECT_EQ(IntProp("Datalog"), 1);

        // The log's signal handlers are in place: SIGUSR2 no longer kills.
        struct sigaction current;
        sigaction(SIGUSR2, nullptr, &current);
        EXPECT_NE(current.sa_handler, SIG_DFL);
        sigaction(SIGHUP, nullptr, &current);
        EXPECT_NE(current.sa_handler, SIG_DFL);

        // The tables are not made twice.
        EXPECT_EQ(LumoZepMonitorInitialise(), LumoZepERROR_PROP_EXISTS);
        EXPECT_EQ(LumoZepShutdown(), LumoZepOK);
        EXPECT_EQ(_LumoZepProbeIsMonitor(), 0);
    });
}

TEST_F(Startup, BannerAndVersionWithoutCatalogues)
{
    std::string err = Path("stderr.txt");
    std::string home = home_;
    EXPECT_CHILD_PASSES([&] {
        RedirectStderr(err);
        // Without a catalogue the product part is empty, which leaves the leading space, and the
        // version falls back to 0.0.
        EXPECT_STREQ(LumoPlBuildMonitorName("web"), " web monitor - Version 0.0\n");
        EXPECT_STREQ(LumoZepGetVersion(), "Probe API Library Version 3.0");
        // Read only after both the banner and the library version were asked for, as each lookup
        // adds its own warnings.
        std::string warnings = ReadFile(err);
        EXPECT_NE(warnings.find("Warning: Unable to open message catalog file. " + home +
                                "/vdx/platform/linux2x86/vdxmsg.cat\n"),
                  std::string::npos);
        EXPECT_NE(warnings.find("Warning: Unable to open message catalog file: " + home +
                                "/platform/linux2x86/messages.cat\n"),
                  std::string::npos);
        EXPECT_NE(warnings.find("Warning: Unable to open message catalog file\n"), std::string::npos);
        EXPECT_STREQ(LumoZepGetArch(), "linux2x86");
        EXPECT_STREQ(LumoVdxCatGet(1, 4, " "), " ");

        // Redirecting to the same path again starts with an empty file; the exact comparison below
        // would otherwise include the earlier warnings.
        RedirectStderr(err);
        ASSERT_EQ(LumoZepInitialise("web", nullptr), LumoZepOK);
        _LumoZepPrintProbeVersion();
        // The catalogue warning appears again although the lookup failed before. A null version at
        // the start gives the "No version information available" line.
        EXPECT_EQ(ReadFile(err), "Warning: Unable to open message catalog file\n"
                                 "No version information available\n"
                                 "Probe API Library Version 3.0\n"
                                 "API Release ID: $ProjectRevision: 1.100.2.5 $\n");

        RedirectStderr(err);
        // Adds two lines to the same output: the release before the API release, and the compile
        // date at the end.
        LumoPlSetReleaseInfo("R-7", "Jan  1 2024");
        _LumoZepPrintProbeVersion();
        EXPECT_EQ(ReadFile(err), "Warning: Unable to open message catalog file\n"
                                 "No version information available\n"
                                 "Probe API Library Version 3.0\n"
                                 "Release ID: R-7\n"
                                 "API Release ID: $ProjectRevision: 1.100.2.5 $\n"
                                 "Software Compile Date: Jan  1 2024\n");
    });
}

// Builds a catalogue with gencat from its source text.
void MakeCatalogue(const std::string &path, const std::string &source)
{
    // The directories must exist before the source text can be written beside the catalogue.
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path + ".msg", source);
    // The single quotes keep a path with spaces whole; a path that itself holds a single quote
    // would end them early.
    std::string command = "gencat '" + path + "' '" + path + ".msg'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

TEST_F(Startup, BannerAndVersionFromRealCatalogues)
{
    // Messages 1, 4 and 2 of set 1 join to "Acme" + "-" + "Watch", and message 5 gives the version
    // 4.2.
    MakeCatalogue(Path("vdx/platform/linux2x86/vdxmsg.cat"), "$set 1\n1 Acme\n2 Watch\n4 -\n5 4.2\n");
    MakeCatalogue(Path("platform/linux2x86/messages.cat"), "$set 3\n1 Test Library Version 9.9\n");
    EXPECT_CHILD_PASSES([&] {
        const char *banner = LumoPlBuildMonitorName("web");
        EXPECT_STREQ(banner, "Acme-Watch web monitor - Version 4.2\n");
        const char *version = LumoZepGetVersion();
        EXPECT_STREQ(version, "Test Library Version 9.9");

        EXPECT_STREQ(_VdxGetProductName(), "Acme-Watch");
        EXPECT_STREQ(_VdxGetVersionString(), "4.2");
        EXPECT_STREQ(_VdxGetFullVersionString(), "Version 4.2");
        EXPECT_STREQ(CorvaCatGet(3, 1, "default"), "Test Library Version 9.9");
        // The catalogue is open here but has no message 99, so the caller's default comes back.
        EXPECT_STREQ(CorvaCatGet(3, 99, "default"), "default");
        const char *product = LumoVdxCatGet(1, 1, "");

        // Texts handed out stay valid after their catalogues are closed.
        LumoVdxCatClose();
        CorvaCatClose();
        // Building another name must not overwrite the banner handed out earlier, whose pointer is
        // still in use.
        LumoPlBuildMonitorName("other");
        EXPECT_STREQ(banner, "Acme-Watch web monitor - Version 4.2\n");
        EXPECT_STREQ(version, "Test Library Version 9.9");
        EXPECT_STREQ(product, "Acme");
    });
}

TEST_F(Startup, VersionTextIsCutTo255Characters)
{
    MakeCatalogue(Path("platform/linux2x86/messages.cat"), "$set 3\n1 " + std::string(400, 'v') + "\n");
    // Compared as strings, since the call returns a pointer. Of the 400 characters exactly 255
    // remain.
    EXPECT_CHILD_PASSES([&] { EXPECT_EQ(std::string(LumoZepGetVersion()), std::string(255, 'v')); });
}

TEST_F(Startup, MakeJQAwareReadsItsTwoProperties)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        ASSERT_EQ(LumoZepInitialise("jq", nullptr), LumoZepOK);
        FILE *stream = fopen(log.c_str(), "a");
        LumoZepMsgSetStream(stream);
        // The default level would hide the Debug lines that the end of the test looks for.
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        EXPECT_EQ(LumoPlMakeJQAware(), LumoZepERROR_NO_PROP);
        LumoZepPropCreate("ZepJqName", LumoZepTYPE_STRING);
        EXPECT_EQ(LumoPlMakeJQAware(), LumoZepERROR_NO_PROP);
        LumoZepPropCreate("ZepJqID", LumoZepTYPE_INT);
        // Both properties exist but have been given no value yet, and that is enough for
        // LumoZepOK. The log lines, not the result, tell the two modes apart.
        EXPECT_EQ(LumoPlMakeJQAware(), LumoZepOK);
        LumoZepPropSetValue("ZepJqName", "queue");
        LumoZepPropSetValue("ZepJqID", 4);
        EXPECT_EQ(LumoPlMakeJQAware(), LumoZepOK);
        std::string text = ReadFile(log);
        EXPECT_NE(text.find("Debug: *NOT* running JQ Aware\n"), std::string::npos);
        EXPECT_NE(text.find("Debug: Running JQ Aware\n"), std::string::npos);
    });
}

TEST_F(Startup, MemoryHelpersLogMisuse)
{
    std::string log = Path("test.log");
    EXPECT_CHILD_PASSES([&] {
        FILE *stream = fopen(log.c_str(), "a");
        // There is no LumoZepInitialise in this test: the log and the memory helpers work without
        // a start.
        LumoZepMsgSetStream(stream);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);

        EXPECT_EQ(LumoZepStrDup(nullptr), nullptr);
        char *copy = LumoZepStrDup("text");
        EXPECT_STREQ(copy, "text");
        LumoZepFree(copy);
        LumoZepFree(nullptr);
        // A null pointer still yields a new block, as with the C realloc, but the call is logged.
        void *block = LumoZepRealloc(nullptr, 16);
        EXPECT_NE(block, nullptr);
        block = LumoZepRealloc(block, 64);
        EXPECT_NE(block, nullptr);
        LumoZepFree(block);

        LumoZepVariable *variable = LumoZepVariableCreate(LumoZepVARIABLE_PROPERTY, "MaxCCA");
        ASSERT_NE(variable, nullptr);
        EXPECT_EQ(variable->type, LumoZepVARIABLE_PROPERTY);
        EXPECT_STREQ(variable->name, "MaxCCA");
        LumoZepVariableFree(variable);

        auto lines = FileLines(log);
        // Exactly three lines, in the order of the calls with a null pointer; the valid calls log
        // nothing.
        ASSERT_EQ(lines.size(), 3u);
        // Skips the 24 characters of the time stamp, which differ from run to run.
        EXPECT_EQ(lines[0].substr(24), " Debug: Attempted to duplicate NULL string");
        EXPECT_EQ(lines[1].substr(24), " Debug: Attempted to free NULL pointer");
        EXPECT_EQ(lines[2].substr(24), " Debug: Attempted to realloc NULL pointer");
    });
}

TEST_F(Startup, AssertReportsWhereAndAborts)
{
    struct Case {
        const char *function;
        const char *expected;
    } cases[] = {
        {"check", "\n\n[core] Assertion failure in check() at line 42 of f.cpp\n"},
        {nullptr, "\n\n[core] Assertion failure at line 42 of f.cpp\n"},
    };
    std::string err = Path("stderr.txt");
    for (const Case &c : cases) {
        // The child is meant to die by a signal, so its raw status is taken here instead of
        // expecting it to pass.
        int status = RunInChild([&] {
            RedirectStderr(err);
            _LumoZepAssert("core", c.function, 42, "f.cpp");
        });
        // WTERMSIG has a meaning only once WIFSIGNALED holds, hence the order.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        // The whole file is compared, so nothing else may be printed. A null function name drops
        // the " in check()" part.
        EXPECT_EQ(ReadFile(err), c.expected);
    }
}

} // namespace
