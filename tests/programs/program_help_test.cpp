// Every program's help: "-help", "-h" and "--help" print the usage and end
// with status 0 before anything starts, so a tree laid out for the program
// is left as it was (no queue file, no message log). Any other unknown
// option is an Error and the program starts all the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::TempDir;
using namespace std::chrono_literals;

const char *const kPrograms[] = {LUMO_PROGRAMS};

// Runs `program option` with TARNHOME set to `home` to its end; its exit
// status (-1 when a signal ended it), its standard output and error in `text`.
int RunProgramIn(const char *program, const char *option, const TempDir &home, std::string &text)
{
    TempDir out("lumo_help_out");
    ChildProcess child({program, option}, {.output = out.Path("output.txt"), .env = {"TARNHOME=" + home.Root()}});
    EXPECT_TRUE(child.WaitExit(60s)) << program << " " << option << " did not end";
    child.Stop();
    text = ReadFile(out.Path("output.txt"));
    return child.ExitCode().value_or(-1);
}

// The regular files below `root`.
std::vector<std::string> FilesBelow(const std::string &root)
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.push_back(entry.path().string());
    return files;
}

TEST(ProgramHelp, HelpOptionsPrintTheUsageAndStartNothing)
{
    for (const char *program : kPrograms) {
        for (const char *option : {"-help", "-h", "--help"}) {
            SCOPED_TRACE(std::string(program) + " " + option);
            // The folders a start writes into are there: only not starting
            // leaves them empty.
            TempDir home("lumo_help_home");
            for (const char *folder : {"etc/vdx/props", "log/vdx", "var/vdx", "vdx/datalogs"})
                fs::create_directories(home.Path(folder));
            std::string text;
            EXPECT_EQ(RunProgramIn(program, option, home, text), 0) << text;
            EXPECT_NE(text.find(std::string("Usage: ") + program + " [options]\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\t-help "), std::string::npos) << text;
            EXPECT_EQ(text.find("Unknown option"), std::string::npos) << text;
            EXPECT_EQ(FilesBelow(home.Root()), std::vector<std::string>{});
        }
    }
}

TEST(ProgramHelp, AMistypedOptionIsAnErrorAndTheProgramStarts)
{
    for (const char *program : kPrograms) {
        SCOPED_TRACE(program);
        // An empty tree: the start goes ahead and fails at its first file.
        TempDir home("lumo_help_home");
        std::string text;
        const int status = RunProgramIn(program, "--hlep", home, text);
        EXPECT_NE(text.find("Error: Unknown option: --hlep\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Usage: "), std::string::npos) << text;
        EXPECT_NE(status, 0) << text;
    }
}

} // namespace
