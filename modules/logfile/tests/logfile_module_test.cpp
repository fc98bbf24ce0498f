// The log-file module loaded as the bridge loads it: its settings file, the
// text form it appends, and what it reports when a write fails.
#include "ModuleHarness.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace lumo::moduletest;

namespace {

std::string TextForm(QUILLHANDLE tree)
{
    char *text = Quill_toStringAlloc(tree);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    return copy;
}

class LogfileModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = ProcessHome::Path();
        ASSERT_FALSE(home_.empty());
        fs::remove_all(home_ + "/work");
        fs::create_directories(home_ + "/work");
        log_ = std::make_unique<LogCapture>(home_ + "/module.log");
    }
    void TearDown() override
    {
        if (module_ && module_->Info().data != nullptr) {
            EXPECT_EQ(module_->Shutdown(), 1);
        }
        module_.reset();
        log_.reset();
    }

    std::string Work(const std::string &name) const { return home_ + "/work/" + name; }

    // Loads the module with a settings file holding settings; its init result.
    int Start(const std::string &settings)
    {
        WriteFile(Work("logfile.props"), settings);
        return StartWith(Work("logfile.props").c_str());
    }
    int StartWith(const char *propFile)
    {
        module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, propFile);
        EXPECT_TRUE(module_->Loaded()) << module_->LoadError();
        return module_->Loaded() ? module_->Init() : -1;
    }

    std::string home_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<LoadedModule> module_;
};

Tree SampleEvent(const std::string &summaryText = "OK")
{
    return MakeEvent({{"type", "https"}, {"profile", "shop"}, {"resultString", summaryText}, {"totalTime", "1.5"}});
}

TEST_F(LogfileModuleTest, SettingsFileNamesTheLogFile)
{
    fs::create_directories(Work("with blank"));
    fs::create_directories(home_ + "/var/vdx");
    const struct {
        const char *what;
        std::string settings;
        std::string expectedFile; // empty: the start fails
        std::string error;
    } cases[] = {
        {"quoted path", "DataFile = \"" + Work("with blank/events.dat") + "\"\n", Work("with blank/events.dat"), ""},
        {"tabs, other lines first", "# comment\nOther x y\n\tDataFile\t:\t" + Work("tabbed.dat") + "\r\n",
         Work("tabbed.dat"), ""},
        {"no DataFile line", "Other = x\n", home_ + "/var/vdx/lumo_logfile.dat", ""},
        {"DataFile without a path", "DataFile =\n", "", "Can't open  for appending"},
        {"format characters in the path", "DataFile = /nonexistent/%s%n%x\n", "",
         "Can't open /nonexistent/%s%n%x for appending"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int started = Start(c.settings);
        EXPECT_EQ(module_->LastError(), c.error);
        if (c.expectedFile.empty()) {
            EXPECT_EQ(started, 0);
            EXPECT_TRUE(log_->Has("Error: " + c.error + "\n")) << log_->Text();
            continue;
        }
        ASSERT_EQ(started, 1);
        Tree event = SampleEvent();
        EXPECT_EQ(module_->Offer(event.get()), 1);
        EXPECT_EQ(ReadFile(c.expectedFile), TextForm(event.get()));
        EXPECT_EQ(FileMode(c.expectedFile), 0640);
        EXPECT_TRUE(log_->Has("Using logfile " + c.expectedFile));
        EXPECT_EQ(module_->Shutdown(), 1);
        EXPECT_EQ(module_->Info().data, nullptr);
    }

    for (const char *missing : {"NONE", "/nonexistent/logfile.props"}) {
        EXPECT_EQ(StartWith(missing), 0);
        EXPECT_EQ(module_->LastError(), std::string("Can't open prop file ") + missing + " for reading");
    }
}

TEST_F(LogfileModuleTest, EveryTreeIsAppendedWholeInItsTextForm)
{
    ASSERT_EQ(Start("DataFile = " + Work("events.dat") + "\n"), 1);

    Tree event = SampleEvent();
    QUILLHANDLE extra = Quill_create("extra");
    Quill_setProperty(extra, "note", "nested", STRING_TYPE);
    Quill_addQuill(Quill_getQuillByPath(event.get(), "data"), extra);
    Tree watch = MakeWatch("Module failed - 100% sure", 5, "bridge");
    Tree numbers(Quill_create("watch")); // as handed over directly: a number stays a number
    long severity = 4;
    Quill_setProperty(numbers.get(), "severity", &severity, NUMBER_TYPE);
    Tree huge = SampleEvent(std::string(300000, 'x')); // far beyond any fixed work buffer

    std::string expected;
    for (QUILLHANDLE tree : {event.get(), watch.get(), numbers.get(), huge.get()}) {
        EXPECT_EQ(module_->Offer(tree), 1);
        expected += TextForm(tree);
        // Flushed after each tree: the file holds it before the next one comes.
        EXPECT_EQ(ReadFile(Work("events.dat")), expected);
    }
    EXPECT_EQ(module_->Offer(nullptr), 1); // no tree: nothing written
    EXPECT_EQ(ReadFile(Work("events.dat")), expected);
    EXPECT_GT(expected.size(), 300000u);
    EXPECT_TRUE(log_->Has("LF MODULE: Buffer has " + std::to_string(TextForm(huge.get()).size()) + " bytes"));
}

// Rotated from outside: renamed away (with or without a new file made in
// its place) or removed, the log is opened again at the next tree; what
// came before stays in the old file, nothing is written twice.
TEST_F(LogfileModuleTest, LogRenamedOrRemovedIsOpenedAgainAtTheNextTree)
{
    const std::string path = Work("events.dat");
    const struct {
        const char *what;
        std::function<void()> rotate;
        std::string old; // where the first tree is afterwards, if anywhere
    } cases[] = {
        {"renamed, a new empty file made (rotation)",
         [&] {
             fs::rename(path, path + ".1");
             WriteFile(path, "");
         },
         path + ".1"},
        {"renamed only", [&] { fs::rename(path, path + ".1"); }, path + ".1"},
        {"removed", [&] { fs::remove(path); }, ""},
    };
    ASSERT_EQ(Start("DataFile = " + path + "\n"), 1);
    Tree first = SampleEvent("first"), second = SampleEvent("second");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path + ".1");
        WriteFile(path, "");
        ASSERT_EQ(module_->Offer(first.get()), 1); // into the file as it was
        c.rotate();
        ASSERT_EQ(module_->Offer(second.get()), 1);
        EXPECT_EQ(ReadFile(path), TextForm(second.get()));
        if (!c.old.empty()) {
            EXPECT_EQ(ReadFile(c.old), TextForm(first.get()));
        }
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
    }
}

TEST_F(LogfileModuleTest, LineEndsInTextsCannotForgeLines)
{
    ASSERT_EQ(Start("DataFile = " + Work("events.dat") + "\n"), 1);
    Tree event = MakeEvent({{"resultString", "ok\nevent(forged=\"1\"){\r\n}"}, {"bad\nname", "v"}});
    ASSERT_EQ(module_->Offer(event.get()), 1);

    const auto lines = Lines(ReadFile(Work("events.dat")));
    ASSERT_EQ(lines.size(), 4u); // event, data, and their two closing braces
    EXPECT_EQ(lines[0], "event(){");
    EXPECT_NE(lines[1].find("resultString=\"ok\\nevent(forged=\"1\"){\\r\\n}\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("bad\\nname=\"v\""), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "    }");
    EXPECT_EQ(lines[3], "}");
}

TEST_F(LogfileModuleTest, ControlCharactersAreWrittenEscaped)
{
    // A router script's text would reach whoever views the file as
    // terminal codes; line ends keep their escapes of old.
    ASSERT_EQ(Start("DataFile = " + Work("events.dat") + "\n"), 1);
    Tree event = MakeEvent({{"message", "a\033[31mred\b\a"},
                            {"fields", std::string("x\x1cy\x1dz\tw\x7f\x01 caf\xc3\xa9 \n\r")},
                            {"k\033ey", "v"}});
    ASSERT_EQ(module_->Offer(event.get()), 1);

    const std::string text = ReadFile(Work("events.dat"));
    EXPECT_NE(text.find("message=\"a\\1b[31mred\\08\\07\""), std::string::npos) << text;
    EXPECT_NE(text.find("fields=\"x\\1cy\\1dz\\09w\\7f\\01 caf\xc3\xa9 \\n\\r\""), std::string::npos) << text;
    EXPECT_NE(text.find("k\\1bey=\"v\""), std::string::npos) << text;
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(LogfileModuleTest, FailedWriteIsReportedAndOfferedAgain)
{
    // A full disk.
    ASSERT_EQ(Start("DataFile = /dev/full\n"), 1);
    Tree event = SampleEvent();
    EXPECT_EQ(module_->Offer(event.get()), 0);
    const std::string error = "sendEvent failed to write to log file - No space left on device";
    EXPECT_EQ(module_->LastError(), error);
    EXPECT_TRUE(log_->Has("Error: " + error + "\n"));
    EXPECT_EQ(module_->Shutdown(), 1);

    // A tree that only partly fits is taken back; offered again once there
    // is room, it is written whole.
    ASSERT_EQ(Start("DataFile = " + Work("events.dat") + "\n"), 1);
    ASSERT_EQ(module_->Offer(event.get()), 1);
    const std::string first = ReadFile(Work("events.dat"));
    Tree huge = SampleEvent(std::string(100000, 'y'));
    EXPECT_TRUE(PassesInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = first.size() + 1000;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(module_->Offer(huge.get()), 0);
        EXPECT_EQ(module_->LastError(), "sendEvent failed to write to log file - File too large");
        EXPECT_EQ(ReadFile(Work("events.dat")), first);

        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(module_->Offer(huge.get()), 1);
        EXPECT_EQ(ReadFile(Work("events.dat")), first + TextForm(huge.get()));
    }));
}

} // namespace
