/* The example program run as a user runs it: help, version, dump, properties file, log. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildCase.h"

using namespace childcase;
namespace fs = std::filesystem;

namespace {

// Runs the built example program in a child process and checks its exit status, its text on the
// standard streams and the log it leaves. Each test calls Start, which returns a RunResult with
// the raw wait status and both outputs, read back from files once the wait is over. Start
// truncates those two files each time, so a result holds only its own run's output, while a file
// named with -messagelog carries over between the runs of a test.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class Example : public TempHome {
protected:
    // Runs the example with `args` in the test's install directory.
    RunResult Start(std::vector<std::string> args)
    {
        std::string out = Path("out.txt"), err = Path("err.txt");
        args.insert(args.begin(), LUMO_EXAMPLE_PATH);
        // Leaves no buffered test output for the child's copy of stdout to inherit at the fork.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Descriptors 1 and 2 stay open across execv, so the program writes into the two files
            // without knowing it.
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            // The loop variable must be a reference: argv keeps pointers into the strings of
            // `args`, which have to last until execv.
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffers copied from
            // the test process, and 127 fails the callers' check for status 0.
            _exit(127);
        }
        int status = WaitChildBounded(pid, std::chrono::seconds(30));
        return {status, ReadFile(out), ReadFile(err)};
    }
};

TEST_F(Example, HelpListsTheCoreMonitorAndOwnOptions)
{
    RunResult r = Start({"-help"});
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.status;
    for (const char *option : {"-name", "-propsfile", "-messagelevel", "-maxcca", "-nodatalog", "-count",
                               "-greeting", "-ratio", "-quiet"})
        EXPECT_NE(r.err.find(option), std::string::npos) << option << "\n" << r.err;
}

TEST_F(Example, VersionShowsBannerLibraryAndRelease)
{
    RunResult r = Start({"-version"});
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.status;
    EXPECT_NE(r.err.find(" example monitor - Version 0.0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Probe API Library Version 3.0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Release ID: lumo_example 1.0\n"), std::string::npos) << r.err;
}

TEST_F(Example, DumpShowsOwnPropertiesWithTheirDefaults)
{
    RunResult r = Start({"-dumpprops"});
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.status;
    EXPECT_NE(r.err.find("ExampleCount:\t3 # INT\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ExampleGreeting:\t\"hello\" # STRING\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ExampleRatio:\t0.500000 # FLOAT\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MaxCCA:\t30 # INT\n"), std::string::npos) << r.err;
}

TEST_F(Example, PropertiesFileAndCommandLineDriveTheLog)
{
    std::string props = Path("example.props");
    std::string log = Path("example.log");
    // The count is 2 here and 4 on the command line, and the log must show 4: the command line
    // wins. Greeting and ratio come from the file alone.
    WriteFile(props, "ExampleCount: 2\nExampleGreeting: \"hi there\"\nExampleRatio: 1.5\n");
    RunResult r = Start({"-propsfile", props, "-messagelevel", "DEBUG", "-messagelog", log, "-count", "4"});
    ASSERT_TRUE(ExitedWith(r.status, 0)) << r.status << "\n" << r.err;

    std::string text = ReadFile(log);
    EXPECT_NE(text.find("Information: example starting: count=4 greeting=\"hi there\" ratio=1.5\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Debug: hi there #4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: ratio 1.5 is above 1\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A second run appends.
    RunResult again = Start({"-propsfile", props, "-messagelevel", "info", "-messagelog", log});
    ASSERT_TRUE(ExitedWith(again.status, 0));
    EXPECT_GT(ReadFile(log).size(), text.size());
    // The search starts at the first run's length, so it sees only what the second run added,
    // which at level info holds no Debug line.
    EXPECT_EQ(ReadFile(log).find("Debug:", text.size()), std::string::npos);
}

TEST_F(Example, MessageLevelWordsNumbersAndStandardStreams)
{
    struct Case {
        const char *level;
        bool debug_shown;
        bool info_shown;
    } cases[] = {{"debug", true, true}, {"Info", false, true}, {"1", true, true},
                 {"warn", false, false}, {"error", false, false}, {"nonsense", false, false}};
    for (const Case &c : cases) {
        RunResult r = Start({"-messagelog", "stdout", "-messagelevel", c.level});
        ASSERT_TRUE(ExitedWith(r.status, 0)) << c.level;
        EXPECT_EQ(r.out.find("Debug: hello #1") != std::string::npos, c.debug_shown) << c.level << r.out;
        EXPECT_EQ(r.out.find("Information: example done") != std::string::npos, c.info_shown) << c.level;
    }
    RunResult bad = Start({"-messagelog", "stderr", "-messagelevel", "nonsense"});
    EXPECT_NE(bad.err.find("Warning: Unknown MessageLevel \"nonsense\" - using warn"), std::string::npos)
        << bad.err;
}

TEST_F(Example, MessageLogIsNotOpenedThroughASymbolicLink)
{
    std::string target = Path("target.txt");
    std::string link = Path("link.log");
    WriteFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    RunResult r = Start({"-messagelog", link, "-messagelevel", "info"});
    ASSERT_TRUE(ExitedWith(r.status, 0));
    // The link is refused, yet the run still ends with status 0 and its lines go to standard error
    // instead.
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_NE(r.err.find("Cannot open message log " + link), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Information: example done"), std::string::npos) << r.err;
}

} // namespace
