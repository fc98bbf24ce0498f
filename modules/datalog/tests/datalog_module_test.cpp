// The datalog module loaded as the bridge loads it, fed real event trees;
// the files it writes are read back and checked with xmllint.
#include "DatalogTestFiles.h"
#include "ModuleHarness.h"
#include "XmlCheck.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace lumo::moduletest;
using datalogtest::SetImmutable;
using datalogtest::XmlProblems;

namespace {

// Every usable template in these tests has this text. The module copies it to the start of a new
// file, then adds the two lists, the data lines and the closing tag, so an expected file is built
// in that order. Its monitor name "test" tells a file begun from the template apart from one with
// the built-in header, which names the monitor type there.
const char kTemplateBody[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"test\">\n";
// The closing tag with its line end is 11 bytes. A new line takes the place of these bytes and the
// tag is written again after it, so a whole file ends with it exactly once.
const char kClosing[] = "</datalog>\n";

using testsupport::XmlProblems;

// The properties of an https result with the datalog settings a monitor adds.
std::map<std::string, std::string> HttpsEvent()
{
    // The tests start from this event and change single properties. "datalogpath" a/b c becomes
    // the folder a_b_c, and the naming mode "never" gives the fixed name datalog.xml, so the path
    // doesn't depend on the clock. The two format entries ask for the columns after the four fixed
    // ones. The properties with underscores around their names carry the names, units and values
    // of the URL columns.
    return {
        {"type", "https"},
        {"datalog", "1"},
        {"datalogFormat", "$lookupTime (Seconds)|$urlDownloadTimes (urlUnits)|"},
        {"datalogNameFormat", "never"},
        {"profile", "shop"},
        {"datalogpath", "a/b c"},
        {"time", "1700000000"},
        {"totalTime", "1.5"},
        {"serviceLevel", "1"},
        {"resultString", "OK"},
        {"lookupTime", "0.25"},
        {"_urls_", "urlDownloadTimes[u1|u2]"},
        {"_urlUnits_", "seconds|seconds"},
        {"_urlDownloadTimes_", "0.1|0.2"},
    };
}

Properties AsList(const std::map<std::string, std::string> &properties)
{
    // The map hands its entries over sorted by name, so the order of the properties in the event
    // is the same on each run, whatever order a test set them in.
    return Properties(properties.begin(), properties.end());
}

// Names of the regular files below dir, relative to it.
std::vector<std::string> FilesBelow(const std::string &dir)
{
    // A folder that doesn't exist gives an empty list; the check is needed because the directory
    // iterator throws on a missing path. Tests rely on this where a refused event must not even
    // make the folder.
    std::vector<std::string> files;
    if (!fs::exists(dir))
        return files;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), dir).string());
    // Directory iteration has no defined order, so the names are sorted to let tests compare the
    // list with a fixed one.
    std::sort(files.begin(), files.end());
    return files;
}

// Counts matches that don't overlap, as the search goes on after the end of the last match. The
// text looked for must not be empty, or the search would stay at one place for ever.
size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Builds the file name the module should choose, in UTC like the module, so the result doesn't
// depend on the time zone of the machine. The longest name asked for here is the hourly one with
// 14 characters, well within the buffer.
std::string UtcName(const char *format, time_t when)
{
    struct tm utc = {};
    gmtime_r(&when, &utc);
    char name[64];
    strftime(name, sizeof name, format, &utc);
    return name;
}

// Descriptors open in this process.
size_t OpenDescriptors()
{
    // The descriptor of the directory being listed is counted as well. The callers compare two
    // counts taken the same way, so this extra one cancels out.
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Gives each test an empty vdx tree with one https template, a log capture and a freshly loaded
// and started module. Tests that need a module in a child process shut this one down first and
// load another in the child. Replacing module_ in the child leaves the parent's copy as it was, so
// TearDown then shuts down the same module a second time and that must succeed too.
class DatalogModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = ProcessHome::Path();
        ASSERT_FALSE(home_.empty());
        // The tree is cleared before the module is loaded, so the module starts with no files of
        // the last test. Only vdx is cleared: files a test puts directly into home_ stay, and a
        // test that reuses their names must remove them itself.
        fs::remove_all(home_ + "/vdx");
        AddTemplate("https_datalog.xml");
        // The capture starts before the module is loaded, so messages from loading and Init are in
        // the log as well.
        log_ = std::make_unique<LogCapture>(home_ + "/module.log");
        module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
        ASSERT_TRUE(module_->Loaded()) << module_->LoadError();
        ASSERT_EQ(module_->Init(), 1);
    }
    void TearDown() override
    {
        // SetUp may have stopped before the module was loaded, and TearDown still runs then, so
        // both the pointer and the load are checked before Shutdown is called.
        if (module_ && module_->Loaded()) {
            EXPECT_EQ(module_->Shutdown(), 1);
        }
        // The module goes before the log capture, the reverse of the order in SetUp, so the
        // capture is still there while the module is unloaded.
        module_.reset();
        log_.reset();
    }

    std::string Datalogs() const { return home_ + "/vdx/datalogs"; }
    std::string TemplatePath(const std::string &name) const { return Datalogs() + "/default/" + name; }
    void AddTemplate(const std::string &name) { WriteFile(TemplatePath(name), kTemplateBody); }
    // The path follows from HttpsEvent: profile shop, element path a/b c with its slash and space
    // made "_", and the naming mode "never".
    std::string ShopFile() const { return Datalogs() + "/shop/a_b_c/datalog.xml"; }
    // Lines that ShopFile() can't take wait here. The path below .held is the same as the one
    // below the datalogs folder, so each datalog file has a held file of its own.
    std::string HeldFile() const { return Datalogs() + "/.held/shop/a_b_c/datalog.xml"; }

    // The result 1 means the module is done with the event, which covers lines written, lines held
    // and events discarded. The result 0 asks for the same event to be offered again. A test that
    // expects 1 must therefore look at the files or the log to learn what became of the event.
    int Offer(const std::map<std::string, std::string> &properties)
    {
        Tree event = MakeEvent(AsList(properties));
        return module_->Offer(event.get());
    }

    // The datalog files written (the templates left out).
    std::vector<std::string> Written() const
    {
        // Files under .held are listed too, since just the templates' folder is skipped. An empty
        // result thus also shows that no line was held.
        std::vector<std::string> files;
        for (const auto &file : FilesBelow(Datalogs()))
            if (file.rfind("default/", 0) != 0)
                files.push_back(file);
        return files;
    }

    std::string home_;
    std::unique_ptr<LogCapture> log_;
    // Declared after log_, so if the pointers are destroyed without TearDown's resets the module
    // is still unloaded before the capture ends.
    std::unique_ptr<LoadedModule> module_;
};

// The four columns time, totalTime, serviceLevel and resultString come first in each file, then
// those of the format. $urlDownloadTimes is replaced by the text of _urls_ and its unit by the
// text of _urlUnits_, so one format entry becomes two columns. Both lists end in a bar, while the
// data lines do not.
const char kHttpsHeader[] =
    "<valuelist>time|totalTime|serviceLevel|resultString|lookupTime|urlDownloadTimes[u1|u2]|</valuelist>\n"
    "<unitlist>EpocTime|Seconds|SLAValue|String|Seconds|seconds|seconds|</unitlist>\n";
const char kFirstLine[] = "<datalogelement>1700000000|1.5|1|OK|0.25|0.1|0.2</datalogelement>\n";
const char kSecondLine[] = "<datalogelement>1700000060|2.5|3|Timeout|0.5|0.3|0.4</datalogelement>\n";

std::map<std::string, std::string> SecondHttpsEvent()
{
    // Just the values differ from HttpsEvent. The format and the URL names stay the same, so the
    // line fits under the lists already in the file.
    auto event = HttpsEvent();
    event["time"] = "1700000060";
    event["totalTime"] = "2.5";
    event["serviceLevel"] = "3";
    event["resultString"] = "Timeout";
    event["lookupTime"] = "0.5";
    event["_urlDownloadTimes_"] = "0.3|0.4";
    return event;
}

TEST_F(DatalogModuleTest, NewFileGetsTemplateListsAndOneLinePerEvent)
{
    ASSERT_EQ(Offer(HttpsEvent()), 1);
    ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
    // The second line must stand in front of the one closing tag, and the lists must appear once,
    // though two events brought the same format.
    EXPECT_EQ(ReadFile(ShopFile()),
              std::string(kTemplateBody) + kHttpsHeader + kFirstLine + kSecondLine + kClosing);
    EXPECT_EQ(XmlProblems(ShopFile()), "");
    // The mode is set by the module and doesn't come from the template, and the comparison is
    // exact: the group may read the file and others have no access.
    EXPECT_EQ(FileMode(ShopFile()), 0640);
    EXPECT_EQ(module_->LastError(), "");
    EXPECT_EQ(Written(), std::vector<std::string>{"shop/a_b_c/datalog.xml"});
}

TEST_F(DatalogModuleTest, FileNameFollowsTheNamingModeInUtc)
{
    // "Day" and "day" must give the same name, so the mode is compared without regard to case, and
    // an empty mode falls back to one file per day.
    const std::map<std::string, std::optional<std::string>> modes = {
        {"hour", "%Y%m%d%H.xml"}, {"never", "datalog.xml"}, {"Day", "%Y%m%d.xml"},
        {"day", "%Y%m%d.xml"},    {"month", "%Y%m.xml"},    {"year", "%Y.xml"},
        {"", "%Y%m%d.xml"},
    };
    for (const auto &[mode, format] : modes) {
        SCOPED_TRACE("mode '" + mode + "'");
        // Without this the files of earlier modes would remain, and the check for exactly one file
        // would fail.
        fs::remove_all(Datalogs() + "/shop");
        auto event = HttpsEvent();
        event["datalogNameFormat"] = mode;
        // The hour or day can change while the event is being written. The clock is read before
        // and after the offer, and a name that fits either reading is accepted.
        const time_t before = time(nullptr);
        ASSERT_EQ(Offer(event), 1);
        const time_t after = time(nullptr);
        const auto files = Written();
        ASSERT_EQ(files.size(), 1u);
        const std::string name = fs::path(files[0]).filename();
        EXPECT_TRUE(name == UtcName(format->c_str(), before) || name == UtcName(format->c_str(), after))
            << name;
    }
    // No naming setting at all: one file per day.
    fs::remove_all(Datalogs() + "/shop");
    auto event = HttpsEvent();
    event.erase("datalogNameFormat");
    const time_t before = time(nullptr);
    ASSERT_EQ(Offer(event), 1);
    const auto files = Written();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = fs::path(files[0]).filename();
    EXPECT_TRUE(name == UtcName("%Y%m%d.xml", before) || name == UtcName("%Y%m%d.xml", time(nullptr)));
}

TEST_F(DatalogModuleTest, EventsThatDoNotAskForADatalogWriteNothing)
{
    struct Case {
        const char *what;
        // An empty string and nullopt are different cases. "_nolog_" is set to an empty string and
        // still stops the line, so its presence counts and not its value, while nullopt takes the
        // property out of the event.
        std::map<std::string, std::optional<std::string>> change; // nullopt removes
        const char *logged;                                      // a line expected in the log, or null
    };
    // Each case changes one thing in an event that would otherwise be written, so the missing file
    // can be put down to that change. All are answered with 1, because offering an event like this
    // again would not help.
    const Case cases[] = {
        {"switch off", {{"datalog", "0"}}, nullptr},
        {"failure within retests", {{"_nolog_", ""}}, nullptr},
        {"no switch", {{"datalog", std::nullopt}},
         "DATALOG MODULE - Received an event with no datalog switch - discarding it."},
        {"bad switch", {{"datalog", "x"}},
         "DATALOG MODULE - Received an event with an invalid datalog switch value (should be 0/1 and was x) data section."},
        {"no format", {{"datalogFormat", std::nullopt}}, "datalogFormat property is not set in an event."},
        {"no element path", {{"datalogpath", std::nullopt}},
         "datalogpath property missing from an event. Ensure that the VdxServer is running."},
        {"empty element path", {{"datalogpath", ""}}, "datalogpath property missing from an event."},
        {"no profile", {{"profile", std::nullopt}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto event = HttpsEvent();
        for (const auto &[name, value] : c.change) {
            if (value)
                event[name] = *value;
            else
                event.erase(name);
        }
        EXPECT_EQ(Offer(event), 1);
        EXPECT_TRUE(Written().empty());
        if (c.logged != nullptr) {
            EXPECT_TRUE(log_->Has(c.logged)) << log_->Text();
        }
    }

    // A watch tree is no monitor result. The module must accept it and write nothing, and not ask
    // for it again.
    Tree watch = MakeWatch("Module failed", 5, "bridge");
    EXPECT_EQ(module_->Offer(watch.get()), 1);
    // This event has a root but no data section, so there are no properties to look at. It is
    // logged and discarded with 1 like the cases above.
    Tree bare = ThroughQueue(Tree(Quill_create("event")));
    EXPECT_EQ(module_->Offer(bare.get()), 1);
    EXPECT_TRUE(log_->Has("DATALOG MODULE - Received an event with no data section - discarding it."));
    EXPECT_EQ(module_->Send(), 1); // nothing customised: passed over
    EXPECT_TRUE(log_->Has("DATALOG MODULE - discarding null event."));
    EXPECT_TRUE(Written().empty());
}

TEST_F(DatalogModuleTest, DamagedEndIsRepairedToWellFormedXml)
{
    // Holds everything up to and including the line end of the first data line, which is the part
    // a repair must keep byte for byte. Each damage below is put directly after it.
    const std::string good = std::string(kTemplateBody) + kHttpsHeader + kFirstLine;
    const struct {
        const char *what;
        // The tail of 6000 digits is far longer than the new line with its closing tag, so writing
        // over it would leave digits behind. The file must be cut after the last good line as
        // well.
        std::string tail; // what follows the last good line instead of the closing tag
    } damages[] = {
        {"closing tag cut", "</data"},
        {"line cut", "<datalogelement>1700000030|1.0"},
        {"cut line longer than the new one", "<datalogelement>" + std::string(6000, '7')},
        {"closing tag missing", ""},
        {"text after the closing tag", "</datalog>\ngarbage"},
        {"blank lines after the closing tag", "</datalog>\n\n \n"},
    };
    for (const auto &damage : damages) {
        SCOPED_TRACE(damage.what);
        // The file is rewritten from outside while the module may still have it open from the
        // round before. The repair therefore also depends on the module noticing that the file has
        // changed.
        WriteFile(ShopFile(), good + damage.tail);
        ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
        EXPECT_EQ(ReadFile(ShopFile()), good + kSecondLine + kClosing);
        EXPECT_EQ(XmlProblems(ShopFile()), "");
        EXPECT_TRUE(log_->Has("DataLog '" + ShopFile() + "' is missing trailing </datalog> - FIXING IT"));
    }

    // Nothing to keep: the file is left as it is.
    WriteFile(ShopFile(), "no line end at all");
    // With no line end in the file there is no place to cut back to. The answer is still 1
    // although the file gets nothing, because the line is held instead;
    // FailureToWriteIsOfferedAgainWithOneSteadyText checks the held file for such a case.
    EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile()), "no line end at all");
    EXPECT_TRUE(log_->Has("Error Seeking backwards in '" + ShopFile() + "' to find last newline"));
}

TEST_F(DatalogModuleTest, UnusableTemplateGivesABuiltInHeaderSaidOnce)
{
    auto icmp = HttpsEvent();
    icmp["type"] = "icmp";
    // Each new profile makes a new file, and a template is needed just when a file starts. Using
    // one profile for several events would test the template once.
    auto fileOf = [&](const std::string &profile) { return Datalogs() + "/" + profile + "/a_b_c/datalog.xml"; };
    // The built-in header takes the monitor name from the event's type, here icmp, where the
    // template has "test".
    const std::string builtIn = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"icmp\">\n";
    // For the type icmp the lists keep the plain names urlDownloadTimes and urlUnits and don't use
    // _urls_ and _urlUnits_. The data line still carries both times, 0.1|0.2.
    const std::string lists = "<valuelist>time|totalTime|serviceLevel|resultString|lookupTime|urlDownloadTimes|"
                              "</valuelist>\n<unitlist>EpocTime|Seconds|SLAValue|String|Seconds|urlUnits|"
                              "</unitlist>\n<datalogelement>1700000000|1.5|1|OK|0.25|0.1|0.2</datalogelement>\n";
    // The text in this file is searched for in all written files at the end. It would show up
    // there if a template link had been followed.
    const std::string secret = home_ + "/root-only";
    WriteFile(secret, "<secret>root only</secret>\n");
    chmod(secret.c_str(), 0600);

    const struct {
        const char *what;
        std::function<void()> make; // puts the unusable template in place
        const char *why;
    } cases[] = {
        {"missing", [] {}, "No such file or directory"},
        {"a folder", [&] { fs::create_directories(TemplatePath("icmp_datalog.xml")); }, "not a regular file"},
        {"a link to a root-only file",
         [&] { fs::create_symlink(secret, TemplatePath("icmp_datalog.xml")); }, "a symbolic link, not followed"},
        {"a FIFO", [&] { mkfifo(TemplatePath("icmp_datalog.xml").c_str(), 0600); }, "not a regular file"},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(TemplatePath("icmp_datalog.xml"));
        c.make();
        // The log grows over the whole test, so its length is noted here and only the part added
        // by this case is searched for the message.
        const size_t logBefore = log_->Text().size();
        const std::string said = "Unable to open datalog header file '" + TemplatePath("icmp_datalog.xml") +
                                 "'- " + c.why + " - new datalog files start with a built-in header";
        // Every event is written; the problem is said once, however many
        // files start while it lasts.
        for (int i = 0; i < 3; ++i) {
            // Three files start while the template is unusable and a fourth after it is mended, so
            // the four cases use the profiles p0 to p15 and no file is met twice.
            const std::string profile = "p" + std::to_string(run++);
            icmp["profile"] = profile;
            EXPECT_EQ(Offer(icmp), 1);
            // LastError holds the message for the first of the three files and is empty for the
            // other two, although all three got the built-in header.
            EXPECT_EQ(module_->LastError(), i == 0 ? said : "");
            EXPECT_EQ(ReadFile(fileOf(profile)), builtIn + lists + kClosing);
            EXPECT_EQ(XmlProblems(fileOf(profile)), "");
        }
        EXPECT_EQ(CountOf(log_->Text().substr(logBefore), said), 1u);
        // A usable template again: the next new file starts from it, and a
        // later problem is said again.
        fs::remove_all(TemplatePath("icmp_datalog.xml"));
        // A usable template makes the module forget that it has reported the problem. The next
        // case depends on this, as its message must be said again.
        AddTemplate("icmp_datalog.xml");
        icmp["profile"] = "p" + std::to_string(run++);
        EXPECT_EQ(Offer(icmp), 1);
        EXPECT_EQ(module_->LastError(), "");
        EXPECT_EQ(ReadFile(fileOf(icmp["profile"])), kTemplateBody + lists + kClosing);
    }
    for (const auto &file : Written())
        EXPECT_EQ(ReadFile(Datalogs() + "/" + file).find("root only"), std::string::npos) << file;

    // An empty file made by someone else gets its header in place.
    WriteFile(fileOf("p0"), "");
    icmp["profile"] = "p0";
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_EQ(ReadFile(fileOf("p0")), kTemplateBody + lists + kClosing);
    EXPECT_EQ(FileMode(fileOf("p0")), 0640);
}

TEST_F(DatalogModuleTest, NamesAreUsedAsTheyAreUnlessTheyLeaveTheTree)
{
    // Profile names name their folders unchanged; the element folder is the
    // datalog path with every byte but a letter or digit made "_".
    const struct {
        // A dot is accepted inside a name but not at its start, and a slash or a control byte is
        // refused anywhere. Bytes above ASCII are kept as they are. The last name is split into
        // two literals because "\x01b" would be read as a single hex escape.
        const char *profile;
        const char *folder; // null: refused
    } profiles[] = {
        {"shop-web", "shop-web"}, {"probe.v2", "probe.v2"}, {"a b", "a b"}, {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"x..y", "x..y"},         {".", nullptr},           {"..", nullptr}, {".hidden", nullptr},
        {"a/b", nullptr},         {"../../etc", nullptr},   {"a\x01" "b", nullptr},
    };
    for (const auto &p : profiles) {
        SCOPED_TRACE(p.profile);
        fs::remove_all(Datalogs());
        AddTemplate("https_datalog.xml");
        auto event = HttpsEvent();
        event["profile"] = p.profile;
        // The nine characters of "../../../" become nine underscores in front of tmp. The element
        // path is thus made harmless by replacement, whereas a bad profile name is refused as a
        // whole.
        event["datalogpath"] = "../../../tmp";
        EXPECT_EQ(Offer(event), 1);
        // Both outcomes return 1. A refused name would be refused again at the next offer, so the
        // event is dropped with a message.
        if (p.folder != nullptr) {
            EXPECT_EQ(Written(), std::vector<std::string>{std::string(p.folder) + "/_________tmp/datalog.xml"});
            EXPECT_EQ(module_->LastError(), "");
        } else {
            EXPECT_TRUE(Written().empty());
            EXPECT_NE(module_->LastError().find("Unable to write to datalog - profile '"), std::string::npos)
                << module_->LastError();
            EXPECT_NE(module_->LastError().find("' cannot name a datalog folder: "), std::string::npos);
            EXPECT_TRUE(log_->Has(module_->LastError()));
        }
    }

    // A name too long for the file system is said, not offered again (nor
    // held: it could not name the held file either).
    auto longName = HttpsEvent();
    // 300 bytes are more than the 255 that common Linux file systems allow for one name, so the
    // failure comes from the file system and not from the module's own name rules.
    longName["profile"] = std::string(300, 'p');
    EXPECT_EQ(Offer(longName), 1);
    EXPECT_NE(module_->LastError().find("File name too long - event not written"), std::string::npos)
        << module_->LastError();

    // Monitor and probe types name their templates the same way (the type
    // lower-cased).
    const struct {
        // The template name is the type in lower case, then the probe type if there is one, then
        // "_datalog.xml". For example "SaA" with "echo.v2" gives saaecho.v2_datalog.xml. Both
        // parts are checked, so a good type with a bad probe type is refused as well.
        const char *type, *probeType, *templateName; // templateName null: refused
    } types[] = {
        {"HTTPS", nullptr, "https_datalog.xml"},
        {"Shop.Web", nullptr, "shop.web_datalog.xml"},
        {"SaA", "echo.v2", "saaecho.v2_datalog.xml"},
        {"saa", nullptr, "saa_datalog.xml"},
        {"../../x", nullptr, nullptr},
        {".x", nullptr, nullptr},
        {"SaA", "../p q", nullptr},
        {"saa", ".", nullptr},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(t.type + std::string(" ") + (t.probeType ? t.probeType : ""));
        fs::remove_all(Datalogs());
        if (t.templateName != nullptr)
            AddTemplate(t.templateName);
        auto event = HttpsEvent();
        event["type"] = t.type;
        if (t.probeType != nullptr)
            event["probeType"] = t.probeType;
        EXPECT_EQ(Offer(event), 1);
        if (t.templateName != nullptr) {
            EXPECT_EQ(module_->LastError(), "");
            // Shows that the file was begun from the template just added: the built-in header
            // would name the type in place of "test".
            EXPECT_EQ(ReadFile(ShopFile()).rfind(kTemplateBody, 0), 0u);
        } else {
            EXPECT_TRUE(Written().empty());
            EXPECT_NE(module_->LastError().find("cannot name a header template"), std::string::npos)
                << module_->LastError();
        }
    }
    EXPECT_TRUE(FilesBelow(home_ + "/vdx").empty()); // the last case, refused, made nothing at all
}

TEST_F(DatalogModuleTest, LongListsAndMarkupInValuesStayWhole)
{
    auto event = HttpsEvent();
    std::string format;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "metric_with_a_rather_long_name_" + std::to_string(i);
        format += "$" + name + " (unit" + std::to_string(i) + ")|";
        event[name] = std::to_string(i);
    }
    // Guards the test itself. The 400 entries add up to 18180 bytes, and shorter names could bring
    // the format below the length this test is meant to exceed.
    ASSERT_GT(format.size(), 16384u);
    event["datalogFormat"] = format;
    // The value has markup and a line break in it. Left as it is, it would end the document early
    // and split the event over two lines. The markup is escaped, and CR and LF each become a
    // space, hence the two spaces in the expected line.
    event["resultString"] = "Expected <title> & got\r\n</datalog>";
    ASSERT_EQ(Offer(event), 1);

    const std::string text = ReadFile(ShopFile());
    EXPECT_EQ(XmlProblems(ShopFile()), "");
    const auto lines = Lines(text);
    // The six lines are the two of the template, the two lists, one data line and the closing tag.
    // A line break left in the value would make it seven.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[2].find("|metric_with_a_rather_long_name_399|</valuelist>"), std::string::npos);
    EXPECT_NE(lines[3].find("|unit399|</unitlist>"), std::string::npos);
    EXPECT_EQ(lines[4].rfind("<datalogelement>1700000000|1.5|1|Expected &lt;title&gt; &amp; got  &lt;/datalog&gt;|0|1|", 0), 0u)
        << lines[4].substr(0, 120);
    EXPECT_NE(lines[4].find("|399</datalogelement>"), std::string::npos);
}

TEST_F(DatalogModuleTest, MonitorListsStandForTheirEntries)
{
    const struct {
        const char *what;
        // These properties are laid over HttpsEvent with its URL lists removed. For transx the
        // entries of stepDescriptions become the columns and each value is read from the property
        // of that name, so login gives 0.7. An snmp event without names keeps one column NULL with
        // the value "failed". An http event without URLs loses the column altogether.
        std::map<std::string, std::string> event;
        const char *valuelist, *unitlist, *line;
    } cases[] = {
        {"transaction steps",
         {{"type", "transx"}, {"datalogFormat", "$stepTimes (stepTimeSeconds)|"},
          {"stepDescriptions", "login|search"}, {"stepUnits", "s|s"}, {"login", "0.7"}, {"search", "0.9"}},
         "time|totalTime|serviceLevel|resultString|login|search|",
         "EpocTime|Seconds|SLAValue|String|s|s|",
         "1700000000|1.5|1|OK|0.7|0.9"},
        {"OIDs without names",
         {{"type", "snmp"}, {"datalogFormat", "$oidReturnValues (oidUnits)|"}},
         "time|totalTime|serviceLevel|resultString|NULL|",
         "EpocTime|Seconds|SLAValue|String|NULL|",
         "1700000000|1.5|1|OK|failed"},
        {"web test without URLs",
         {{"type", "http"}, {"datalogFormat", "$lookupTime (Seconds)|$urlDownloadTimes (urlUnits)|"}},
         "time|totalTime|serviceLevel|resultString|lookupTime|",
         "EpocTime|Seconds|SLAValue|String|Seconds|",
         "1700000000|1.5|1|OK|0.25"},
    };
    AddTemplate("transx_datalog.xml");
    AddTemplate("snmp_datalog.xml");
    AddTemplate("http_datalog.xml");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Datalogs() + "/shop");
        auto event = HttpsEvent();
        // With the URL lists left in, the http case would have URLs and the column it expects to
        // be missing would appear.
        event.erase("_urls_");
        event.erase("_urlUnits_");
        event.erase("_urlDownloadTimes_");
        for (const auto &[name, value] : c.event)
            event[name] = value;
        ASSERT_EQ(Offer(event), 1);
        EXPECT_EQ(ReadFile(ShopFile()), std::string(kTemplateBody) + "<valuelist>" + c.valuelist +
                                            "</valuelist>\n<unitlist>" + c.unitlist + "</unitlist>\n" +
                                            "<datalogelement>" + c.line + "</datalogelement>\n" + kClosing);
    }
}

TEST_F(DatalogModuleTest, FullDiskIsReportedAndTheFileStaysWellFormed)
{
    ASSERT_EQ(Offer(HttpsEvent()), 1);
    const std::string before = ReadFile(ShopFile());
    // The file size limit holds for the whole process, so it is lowered in a child and the tests
    // that follow are not affected.
    EXPECT_TRUE(PassesInChild([&] {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
        // ignored the write fails with "File too large", which the module can handle like a full
        // disk.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;

        // An existing file: the line does not fit, the old end comes back.
        limit.rlim_cur = before.size() + 20;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(Offer(SecondHttpsEvent()), 0);
        EXPECT_EQ(module_->LastError(), "Error Writing string to '" + ShopFile() + "' File too large");
        EXPECT_EQ(ReadFile(ShopFile()), before);

        // A new file: its header does not fit, so it is not left behind.
        auto other = HttpsEvent();
        other["profile"] = "other";
        // 16 bytes are less than the first line of the header, so the new file can't be started at
        // all. A file left with part of a header would be damaged for the next event.
        limit.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(Offer(other), 0);
        EXPECT_NE(module_->LastError().find("Error Writing header to"), std::string::npos);
        EXPECT_TRUE(FilesBelow(Datalogs() + "/other").empty());

        // Room again: the event offered again is written.
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
        // Cutting the last 11 bytes takes the closing tag off the old content. The line that
        // failed before must be there once, with nothing left of the first attempt.
        EXPECT_EQ(ReadFile(ShopFile()), before.substr(0, before.size() - 11) + kSecondLine + kClosing);
    }));
}

TEST_F(DatalogModuleTest, FailureToWriteIsOfferedAgainWithOneSteadyText)
{
    ASSERT_EQ(Offer(HttpsEvent()), 1);
    const std::string elementDir = Datalogs() + "/shop/a_b_c";
    const std::string rotated = ShopFile() + ".1";
    fs::rename(ShopFile(), rotated);
    auto other = HttpsEvent();
    other["profile"] = "other";

    // Nothing can be made in the folders for a while: the file (gone, so it
    // must be made again) and a new profile's folder both fail, with the same
    // text each time, and nothing is dropped.
    ASSERT_TRUE(SetImmutable(elementDir, true)) << "the file system cannot make a folder immutable";
    ASSERT_TRUE(SetImmutable(Datalogs(), true));
    const std::string fileText = "Unable to create datalog file '" + ShopFile() + "' Operation not permitted";
    const std::string folderText =
        "Unable to create datalog directory '" + Datalogs() + "/other/' Operation not permitted";
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The two offers alternate, so each file's message must stay the same even though the
        // other failure comes in between.
        EXPECT_EQ(Offer(SecondHttpsEvent()), 0);
        EXPECT_EQ(module_->LastError(), fileText);
        EXPECT_EQ(Offer(other), 0);
        EXPECT_EQ(module_->LastError(), folderText);
    }
    // The flags must be cleared, or the next SetUp could not remove the tree. The loop above uses
    // EXPECT and not ASSERT so that a failure there still leads here.
    EXPECT_TRUE(SetImmutable(elementDir, false));
    EXPECT_TRUE(SetImmutable(Datalogs(), false));

    // Writable again: the events offered again are written.
    EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(Offer(other), 1);
    EXPECT_EQ(module_->LastError(), "");
    // The renamed file has its first line and nothing more, so no refused event went into it
    // through a descriptor left open.
    EXPECT_EQ(ReadFile(rotated), std::string(kTemplateBody) + kHttpsHeader + kFirstLine + kClosing);
    EXPECT_EQ(ReadFile(ShopFile()), std::string(kTemplateBody) + kHttpsHeader + kSecondLine + kClosing);
    EXPECT_EQ(XmlProblems(Datalogs() + "/other/a_b_c/datalog.xml"), "");

    // A file that cannot take a line is said, and its lines held, not
    // offered again for ever.
    WriteFile(ShopFile(), "short");
    EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_NE(module_->LastError().find(ShopFile()), std::string::npos);
    EXPECT_EQ(ReadFile(ShopFile()), "short");
    // The held file is built like a datalog file, with template, lists, lines and closing tag.
    EXPECT_EQ(ReadFile(HeldFile()), std::string(kTemplateBody) + kHttpsHeader + kSecondLine + kClosing);
}

TEST_F(DatalogModuleTest, BarInsideOneValueIsEscapedWhileListsKeepTheirSeparators)
{
    const struct {
        // A bar in a value is written as \| and a backslash as \\, so a reader can tell it from a
        // separator. The value end\| needs both and becomes end\\\|. The bars in
        // _urlDownloadTimes_ separate two values and are written unchanged.
        const char *value, *written;
    } cases[] = {
        {"down|up", "down\\|up"},
        {"C:\\path", "C:\\\\path"},
        {"end\\|", "end\\\\\\|"},
        {"plain", "plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        fs::remove_all(Datalogs() + "/shop");
        auto event = HttpsEvent();
        event["resultString"] = c.value;
        event["_urlDownloadTimes_"] = "0.1|0.2";
        ASSERT_EQ(Offer(event), 1);
        const auto lines = Lines(ReadFile(ShopFile()));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  std::string("<datalogelement>1700000000|1.5|1|") + c.written + "|0.25|0.1|0.2</datalogelement>");

        // Read back: split at the "|" that are not escaped, then unescape.
        std::vector<std::string> values{""};
        const std::string line = lines[lines.size() - 2];
        // 16 is the length of the opening tag <datalogelement> and 17 that of its closing tag, so
        // the body is what stands between them.
        const std::string body = line.substr(16, line.size() - 16 - 17);
        // A backslash takes the next character literally, whatever it is. For end\\\| the first
        // pair gives a backslash and the second a bar, which restores end\| as one value.
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\\' && i + 1 < body.size())
                values.back() += body[++i];
            else if (body[i] == '|')
                values.emplace_back();
            else
                values.back() += body[i];
        }
        // time|totalTime|serviceLevel|resultString|lookupTime and the two URL times.
        ASSERT_EQ(values.size(), 7u);
        EXPECT_EQ(values[3], c.value);
    }
}

TEST_F(DatalogModuleTest, BusyStreamNeverWritesIntoARemovedOrRotatedFile)
{
    constexpr int kBefore = 300, kAfter = 300;
    for (const bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "rotated" : "removed");
        fs::remove_all(Datalogs() + "/shop");
        // Trees made first, so the events come as fast as from a backlog.
        std::vector<Tree> events;
        for (int i = 1; i <= kBefore + kAfter; ++i) {
            auto event = HttpsEvent();
            // The time serves as a serial number from 1 to 600, so each line can be traced to its
            // event after the files are read back.
            event["time"] = std::to_string(i);
            events.push_back(MakeEvent(AsList(event)));
        }
        for (int i = 0; i < kBefore; ++i)
            ASSERT_EQ(module_->Offer(events[size_t(i)].get()), 1);
        // The file is opened before it is moved or removed. The descriptor stays with the same
        // file afterwards, so its content can be read even when no name leads to it any more.
        const int old = open(ShopFile().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old, 0);
        if (rotate)
            fs::rename(ShopFile(), ShopFile() + ".1");
        else
            fs::remove(ShopFile());
        for (int i = kBefore; i < kBefore + kAfter; ++i)
            ASSERT_EQ(module_->Offer(events[size_t(i)].get()), 1);

        // The times in the datalog lines of a text.
        auto times = [](const std::string &text) {
            std::vector<int> found;
            for (const auto &line : Lines(text))
                if (line.rfind("<datalogelement>", 0) == 0)
                    found.push_back(std::atoi(line.c_str() + 16));
            return found;
        };
        auto oldText = [&] {
            std::string text;
            char block[65536];
            // Reads at the offset already reached without moving the descriptor's own position, so
            // each call gives the whole file again from its start.
            for (ssize_t n; (n = pread(old, block, sizeof block, off_t(text.size()))) > 0;)
                text.append(block, size_t(n));
            return text;
        };
        // Every line is in one of the two files (at once, or within moments
        // should lines ever be gathered before they are written).
        EXPECT_TRUE(testsupport::WaitFor(
            [&] { return times(oldText()).size() + times(ReadFile(ShopFile())).size() >= size_t(kBefore + kAfter); },
            std::chrono::seconds(10)));
        // Read again after the wait, as the condition there kept no result and may have given up
        // after 10 seconds.
        const std::vector<int> inOld = times(oldText()), inNew = times(ReadFile(ShopFile()));
        close(old);
        // Events 1 to 300 were offered before the change and may be in the old file. A number
        // above 300 there means that a line followed the old file and not its path.
        for (int t : inOld)
            EXPECT_LE(t, kBefore) << "a line went into the file after it was " << (rotate ? "rotated" : "removed");
        // Both lists together, sorted, must be 1 to 600. A lost line leaves a gap and a line
        // written to both files shows up twice.
        std::vector<int> all = inOld;
        all.insert(all.end(), inNew.begin(), inNew.end());
        std::sort(all.begin(), all.end());
        std::vector<int> expected(size_t(kBefore + kAfter));
        for (int i = 0; i < kBefore + kAfter; ++i)
            expected[size_t(i)] = i + 1;
        EXPECT_EQ(all, expected) << "every event's line once, in one of the two files";
        EXPECT_EQ(XmlProblems(ShopFile()), "");
        if (rotate) {
            EXPECT_EQ(XmlProblems(ShopFile() + ".1"), "");
        }
    }
}

// An edit of the open file between two lines is seen at the second line,
// without waiting: each line looks at the file first.
TEST_F(DatalogModuleTest, EditsBetweenTwoLinesAreSeenAtTheSecond)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    const std::string shop = Datalogs() + "/shop";
    const auto cutTo = [&](off_t size) { ASSERT_EQ(truncate(ShopFile().c_str(), size), 0); };
    const struct {
        const char *what;
        std::function<void()> edit;
        // Empty where the edit destroys the first line or leaves it in ShopFile(), so there is no
        // second file to check.
        std::string before;   // where the first line is found afterwards
        std::string expected; // ShopFile() after the second line
    } cases[] = {
        {"a folder above it renamed", [&] { fs::rename(shop, shop + ".old"); }, shop + ".old/a_b_c/datalog.xml",
         header + kSecondLine + kClosing},
        {"renamed and an empty file made in its place (rotation)",
         [&] {
             // After the rename the module's open file is no longer the one at the path. The empty
             // file now found there must be given a header, and the moved one must not change.
             fs::rename(ShopFile(), ShopFile() + ".1");
             WriteFile(ShopFile(), "");
         },
         ShopFile() + ".1", header + kSecondLine + kClosing},
        {"cut to nothing by path", [&] { cutTo(0); }, "", header + kSecondLine + kClosing},
        {"cut into its header by path", [&] { cutTo(off_t(header.size() + 5)); }, "",
         header + kSecondLine + kClosing},
        {"cut into its closing tag", [&] { cutTo(off_t(header.size() + sizeof kFirstLine - 1 + 4)); }, "",
         header + kFirstLine + kSecondLine + kClosing},
        {"emptied through an open (O_TRUNC)", [&] { WriteFile(ShopFile(), ""); }, "",
         header + kSecondLine + kClosing},
        {"a line added by someone else", [&] {
             WriteFile(ShopFile(), header + kFirstLine + kFirstLine + kClosing);
         }, "", header + kFirstLine + kFirstLine + kSecondLine + kClosing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The ".old" folder of the first case has to go as well, so that no case finds a folder
        // from an earlier one.
        fs::remove_all(shop);
        fs::remove_all(shop + ".old");
        ASSERT_EQ(Offer(HttpsEvent()), 1);
        c.edit();
        // No pause comes between the edit and this offer, so a module that looked at the file just
        // from time to time would write to the wrong place or onto a wrong end.
        ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
        EXPECT_EQ(ReadFile(ShopFile()), c.expected);
        if (!c.before.empty()) {
            EXPECT_EQ(ReadFile(c.before), header + kFirstLine + kClosing);
        }
        EXPECT_EQ(XmlProblems(ShopFile()), "");
    }
}

TEST_F(DatalogModuleTest, OpenFileFollowsRemovalRotationAndOutsideChanges)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    ASSERT_EQ(Offer(HttpsEvent()), 1);

    // Removed: the next event starts a new file.
    fs::remove(ShopFile());
    ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile()), header + kSecondLine + kClosing);

    // Rotated (renamed away): the old file keeps what it had, the next event
    // starts a new one.
    fs::rename(ShopFile(), ShopFile() + ".old");
    ASSERT_EQ(Offer(HttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile() + ".old"), header + kSecondLine + kClosing);
    EXPECT_EQ(ReadFile(ShopFile()), header + kFirstLine + kClosing);

    // Replaced by another file, or cut short by someone else: the file at
    // the path is what the next line goes into, its end checked again.
    WriteFile(ShopFile() + ".new", header + kFirstLine + kFirstLine + kClosing);
    fs::rename(ShopFile() + ".new", ShopFile());
    ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile()), header + kFirstLine + kFirstLine + kSecondLine + kClosing);
    // This cuts the file in the middle of its second line. The repair keeps the first line and
    // drops the fragment, so the new line follows directly.
    WriteFile(ShopFile(), header + kFirstLine + "<datalogelem");
    ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile()), header + kFirstLine + kSecondLine + kClosing);

    EXPECT_EQ(XmlProblems(ShopFile() + ".old"), "");

    // Many files: as many stay open as half the descriptor limit allows (a
    // module started under a limit of 400 keeps 200), the rest are closed.
    // The module lets the datalogs folder go first: a child shares its lock.
    EXPECT_EQ(module_->Shutdown(), 1);
    EXPECT_TRUE(PassesInChild([&] {
        struct rlimit limit = {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 400;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        LoadedModule small(LUMO_MODULE_PATH, "NONE");
        ASSERT_EQ(small.Init(), 1);
        // Taken after Init, so what the module opens at the start is not counted as datalog files.
        const size_t before = OpenDescriptors();
        for (int i = 0; i < 300; ++i) {
            auto event = HttpsEvent();
            event["profile"] = "many" + std::to_string(i);
            ASSERT_EQ(small.Offer(MakeEvent(AsList(event)).get()), 1);
        }
        // The upper bound shows that files are closed when there are too many. The lower bound
        // shows that most of the 200 are really kept open, which a module that closed each file
        // after its line would fail.
        EXPECT_LE(OpenDescriptors(), before + 200);
        EXPECT_GE(OpenDescriptors(), before + 150);
        EXPECT_EQ(small.Shutdown(), 1);
    }));
    // 300 files come from the child, and this test's own are datalog.xml and datalog.xml.old. The
    // ".new" file was renamed and is not there any more.
    EXPECT_EQ(Written().size(), 302u);
}

// Takes away this process's power to open files whatever their modes, as
// a bridge running as its service user has none: a file of mode 0 then
// cannot be opened (EACCES), as for the service user a file left owned by
// root. False when it cannot.
bool WithoutFileOverride()
{
    // Process number 0 stands for the calling thread. Version 3 of the interface uses two data
    // entries of 32 capabilities each, so both must be passed.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // The entry is the number divided by 32 and the bit is the remainder. Both capabilities are
    // below 32 and so are in the first entry. Just the effective set is changed, and just for this
    // thread, so callers do this in a child before they load the module.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

std::map<std::string, std::string> HttpsEventAt(long time)
{
    auto event = HttpsEvent();
    event["time"] = std::to_string(time);
    return event;
}

std::string LineAt(long time)
{
    // Must match the values of HttpsEvent, since this is the line HttpsEventAt(time) is expected
    // to produce. A change to one needs the same change to the other.
    return "<datalogelement>" + std::to_string(time) + "|1.5|1|OK|0.25|0.1|0.2</datalogelement>\n";
}

TEST_F(DatalogModuleTest, LinesForAFileThatCannotTakeThemAreHeldAndAddedOnceItCan)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    const std::string elsewhere = home_ + "/elsewhere.xml";
    const std::string moved = home_ + "/moved.xml";
    const struct {
        const char *what;
        // "spoil" makes ShopFile() unable to take lines after one line was written, and "mend"
        // removes the obstacle. Except in the permission case the original is first moved to
        // "moved", so the test can check that it received nothing more.
        std::function<void()> spoil, mend;
        std::string reason;
        bool fileKept; // the file itself takes the lines again (else a new one is made)
    } cases[] = {
        {"no permission to open it (made again by another user)",
         [&] {
             const std::string text = ReadFile(ShopFile());
             // Removing and writing the file makes a new one at the same path. Changing the mode
             // alone would not be enough, as a descriptor that is already open stays usable
             // whatever the mode becomes.
             fs::remove(ShopFile());
             WriteFile(ShopFile(), text);
             fs::permissions(ShopFile(), fs::perms::none);
         },
         [&] { fs::permissions(ShopFile(), fs::perms(0640)); },
         "Unable to open datalog file '" + ShopFile() + "' Permission denied", true},
        {"a symbolic link in its place",
         [&] {
             fs::rename(ShopFile(), moved);
             WriteFile(elsewhere, header + kClosing);
             fs::create_symlink(elsewhere, ShopFile());
         },
         [&] { fs::remove(ShopFile()); },
         "Unable to open datalog file '" + ShopFile() + "' a symbolic link, not followed", false},
        {"a folder in its place",
         [&] {
             fs::rename(ShopFile(), moved);
             fs::create_directory(ShopFile());
         },
         [&] { fs::remove(ShopFile()); },
         "Unable to open datalog file '" + ShopFile() + "' Is a directory", false},
        {"a FIFO in its place",
         [&] {
             fs::rename(ShopFile(), moved);
             // A plain open of a FIFO for writing waits for a reader, and there is none here, so a
             // module that did this would hang.
             ASSERT_EQ(mkfifo(ShopFile().c_str(), 0600), 0);
         },
         [&] { fs::remove(ShopFile()); },
         "Unable to open datalog file '" + ShopFile() + "' not a regular file", false},
        {"damaged beyond repair",
         [&] {
             fs::rename(ShopFile(), moved);
             WriteFile(ShopFile(), "short");
         },
         [&] { fs::remove(ShopFile()); },
         "DataLog '" + ShopFile() + "' has no complete datalog line to add to", false},
    };
    auto other = HttpsEvent();
    other["profile"] = "other";
    const std::string otherFile = Datalogs() + "/other/a_b_c/datalog.xml";
    // Each case in a child of its own, with a module of its own: the
    // module lets the datalogs folder go first (a child shares its lock).
    EXPECT_EQ(module_->Shutdown(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(PassesInChild([&] {
            // Must come before the module is loaded. For a process with this power a file of mode
            // 0 opens without an error, and the first case would have nothing to hold.
            ASSERT_TRUE(WithoutFileOverride());
            for (const char *folder : {"/shop", "/other", "/.held"})
                fs::remove_all(Datalogs() + folder);
            module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(module_->Init(), 1);
            ASSERT_EQ(Offer(HttpsEventAt(1)), 1);
            c.spoil();

            // Its lines are held and said once; another file's lines go on.
            const std::string said =
                c.reason + " - its lines are held in '" + HeldFile() + "' until it can take them";
            EXPECT_EQ(Offer(HttpsEventAt(2)), 1);
            EXPECT_EQ(module_->LastError(), said);
            EXPECT_EQ(Offer(other), 1);
            EXPECT_EQ(ReadFile(otherFile), header + kFirstLine + kClosing);
            // The second held line brings no message, so LastError is empty here although the file
            // is still unable to take lines.
            EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
            EXPECT_EQ(module_->LastError(), "");
            EXPECT_EQ(ReadFile(HeldFile()), header + LineAt(2) + LineAt(3) + kClosing);

            // They stay held across a restart of the module.
            EXPECT_EQ(module_->Shutdown(), 1);
            // Replaces the stopped module. The new one knows of the held lines just through the
            // files under .held, and it has not reported the problem yet, so the full message
            // comes again.
            module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(module_->Init(), 1);
            EXPECT_EQ(Offer(HttpsEventAt(4)), 1);
            EXPECT_EQ(module_->LastError(), said);
            if (!c.fileKept) {
                EXPECT_EQ(ReadFile(moved), header + LineAt(1) + kClosing);
            }
            if (fs::exists(elsewhere)) {
                EXPECT_EQ(ReadFile(elsewhere), header + kClosing); // the link was not followed
            }

            // Mended: the next line comes after the held ones, in order.
            c.mend();
            EXPECT_EQ(Offer(HttpsEventAt(5)), 1);
            EXPECT_EQ(module_->LastError(), "");
            const std::string held = LineAt(2) + LineAt(3) + LineAt(4) + LineAt(5);
            EXPECT_EQ(ReadFile(ShopFile()), header + (c.fileKept ? LineAt(1) : "") + held + kClosing);
            // Not just the held file but the whole .held folder must be gone once the last line
            // has left it.
            EXPECT_FALSE(fs::exists(Datalogs() + "/.held"));
            EXPECT_EQ(XmlProblems(ShopFile()), "");
            EXPECT_EQ(CountOf(log_->Text(), said), 2u); // once, and once more after the restart
            EXPECT_TRUE(log_->Has("DataLog '" + ShopFile() + "' takes lines again"));
            // Both files are in home_, outside the folders that are cleared for each case. If they
            // stayed, the next case would find them and check them although it didn't make them.
            fs::remove(elsewhere);
            fs::remove(moved);
        }));
    }
}

// The regular files below dir with their bytes.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &file : FilesBelow(dir))
        files[file] = ReadFile(dir + "/" + file);
    return files;
}

TEST_F(DatalogModuleTest, DamagedHeldFileIsSetAsideOnceWithItsBytesKept)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    // The line for time 3 without its line end, so the closing tag follows on the same line as
    // when a write was lost.
    const std::string unended = "<datalogelement>3|1.5|1|OK|0.25|0.1|0.2</datalogelement>";
    const struct {
        const char *why;
        std::string held;
        // Lines after the damage are not added, even if they look whole: LineAt(3) in the second
        // case stays just in the file that is set aside.
        std::string added; // the lines before the damage
    } cases[] = {
        {"no line end before its closing tag", header + LineAt(2) + unended + kClosing, LineAt(2)},
        {"a line that is not a datalog line", header + LineAt(2) + std::string(4096, '\0') + LineAt(3) + kClosing,
         LineAt(2)},
        {"no datalog header", std::string(8192, '\0') + kClosing, ""},
    };
    EXPECT_EQ(module_->Shutdown(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(Datalogs() + "/shop");
        fs::remove_all(Datalogs() + "/.held");
        WriteFile(ShopFile(), header + LineAt(1) + kClosing);
        WriteFile(HeldFile(), c.held);
        // In a child: an endless loop there is cut short after 30 s.
        EXPECT_TRUE(PassesInChild([&] {
            module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(module_->Init(), 1);
            EXPECT_EQ(Offer(HttpsEventAt(5)), 1);
            EXPECT_EQ(Offer(HttpsEventAt(6)), 1);
            EXPECT_EQ(module_->Shutdown(), 1);
        }));
        EXPECT_EQ(ReadFile(ShopFile()), header + LineAt(1) + c.added + LineAt(5) + LineAt(6) + kClosing);
        EXPECT_FALSE(fs::exists(HeldFile()));
        EXPECT_EQ(ReadFile(HeldFile() + ".damaged"), c.held);
        // The position is the end of the last good line. In the first two cases that is the header
        // plus the 57 bytes of LineAt(2); without a header it is byte 0.
        const std::string said = "Held lines '" + HeldFile() + "' are damaged at byte " +
                                 std::to_string(c.added.empty() ? 0 : header.size() + c.added.size()) + " (" +
                                 c.why + ") - set aside as '" + HeldFile() + ".damaged'";
        // Two events were offered, so a count of one shows that the damaged file is not found and
        // reported again at the second.
        EXPECT_EQ(CountOf(log_->Text(), said), 1u) << said;
    }
}

TEST_F(DatalogModuleTest, NoSymbolicLinkUnderDatalogsIsFollowed)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    const std::string elsewhere = home_ + "/elsewhere";
    const struct {
        // Followed, each of these links would lead to elsewhere/shop/a_b_c/datalog.xml, either as
        // a held file or as the datalog file itself. The file there is well formed, so a module
        // that went through the link would find nothing odd about it.
        const char *link, *target;
        std::string said;
    } cases[] = {
        {"/.held", "", "Unable to open datalog directory '" + Datalogs() + "/.held' a symbolic link, not followed"},
        {"/.held/shop", "/shop",
         "Unable to open datalog directory '" + Datalogs() + "/.held/shop/' a symbolic link, not followed"},
        {"/shop", "/shop", "Unable to open datalog directory '" + Datalogs() + "/shop/' a symbolic link, not followed"},
    };
    EXPECT_EQ(module_->Shutdown(), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        for (const char *folder : {"/shop", "/.held"})
            fs::remove_all(Datalogs() + folder);
        fs::remove_all(elsewhere);
        // Held lines and a datalog file where the link points.
        WriteFile(elsewhere + "/shop/a_b_c/datalog.xml", header + LineAt(9) + kClosing);
        const auto before = Snapshot(elsewhere);
        fs::create_directories(fs::path(Datalogs() + c.link).parent_path());
        fs::create_directory_symlink(elsewhere + c.target, Datalogs() + c.link);
        const bool heldLink = std::string(c.link).rfind("/.held", 0) == 0;
        // The held folder is used just when the datalog file can't take a line, so a link there
        // would go unnoticed without this obstacle.
        if (heldLink)
            fs::create_directories(ShopFile()); // the file cannot take lines: they must be held
        EXPECT_TRUE(PassesInChild([&] {
            module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(module_->Init(), 1);
            // With a link at the held folder the line cannot be held: the
            // event is refused, to be offered again.
            EXPECT_EQ(Offer(HttpsEventAt(2)), heldLink ? 0 : 1);
            if (!heldLink) {
                EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
            }
            EXPECT_TRUE(log_->Has(c.said)) << log_->Text().substr(0, 3000);
            EXPECT_EQ(Snapshot(elsewhere), before);
            // Mended: the lines come in order, and nothing where the link
            // points was read, changed or removed.
            if (heldLink) {
                // The obstacle at the datalog file is removed and the link in the held path stays.
                // Event 2 was refused and is offered again, so it appears once. In the other
                // branch 2 and 3 are already held and just the link is removed.
                fs::remove(ShopFile());
                EXPECT_EQ(Offer(HttpsEventAt(2)), 1);
                EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
            } else {
                fs::remove(Datalogs() + c.link);
            }
            EXPECT_EQ(Offer(HttpsEventAt(4)), 1);
            EXPECT_EQ(ReadFile(ShopFile()), header + LineAt(2) + LineAt(3) + LineAt(4) + kClosing);
            EXPECT_TRUE(log_->Has("DataLog '" + ShopFile() + "' takes lines again"));
            EXPECT_EQ(module_->Shutdown(), 1);
            EXPECT_EQ(Snapshot(elsewhere), before);
        }));
    }

    // A link at the templates' folder: the template it points to is not used.
    fs::remove_all(Datalogs() + "/shop");
    fs::remove_all(Datalogs() + "/.held");
    // The whole template folder moves out and a link takes its place, so the template itself is a
    // regular file and just the folder above it is a link.
    fs::rename(Datalogs() + "/default", elsewhere + "/default");
    fs::create_directory_symlink(elsewhere + "/default", Datalogs() + "/default");
    EXPECT_TRUE(PassesInChild([&] {
        module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
        ASSERT_EQ(module_->Init(), 1);
        EXPECT_EQ(Offer(HttpsEventAt(2)), 1);
        EXPECT_EQ(module_->Shutdown(), 1);
    }));
    // The header names https and not "test", so the template behind the link was not read.
    EXPECT_EQ(ReadFile(ShopFile()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"https\">\n" +
                                        std::string(kHttpsHeader) + LineAt(2) + kClosing);
    EXPECT_TRUE(log_->Has("Unable to open datalog header file '" + TemplatePath("https_datalog.xml") +
                          "'- a symbolic link, not followed"));
}

TEST_F(DatalogModuleTest, KillWhileAddingHeldLinesAddsEachLineOnce)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    // The times run from 1000000 to 1039999, all with seven digits, so each line is 63 bytes long
    // and the held lines come to 2520000 bytes. The limits below depend on this equal length.
    constexpr long kFirst = 1000000, kCount = 40000; // lines of one length
    std::string held;
    for (long t = kFirst; t < kFirst + kCount; ++t)
        held += LineAt(t);
    const std::size_t lineSize = LineAt(kFirst).size();
    const std::string start = header + LineAt(1);
    // Where the file size limit kills the adding child: inside a line, at a
    // line's end, later inside a line.
    const std::size_t limits[] = {start.size() + 300000 + 7, start.size() + 1400 * lineSize,
                                  start.size() + 2000000 + 31};
    EXPECT_EQ(module_->Shutdown(), 1);
    for (const std::size_t limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        fs::remove_all(Datalogs() + "/shop");
        fs::remove_all(Datalogs() + "/.held");
        WriteFile(ShopFile(), start + kClosing);
        WriteFile(HeldFile(), header + held + kClosing);
        const int status = testsupport::RunInChild([&] {
            struct rlimit rl = {};
            // SIGXFSZ is not ignored here, unlike in the full disk test, so the write that passes
            // the limit ends the process at once and the module can't tidy up.
            getrlimit(RLIMIT_FSIZE, &rl);
            rl.rlim_cur = limit;
            setrlimit(RLIMIT_FSIZE, &rl);
            LoadedModule adding(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(adding.Init(), 1);
            // The result is not checked, as the child should be killed during this call.
            adding.Offer(MakeEvent(AsList(HttpsEventAt(2))).get());
        });
        // Without this check a child that ended in some other way would leave nothing to recover
        // from, and the test would pass without showing anything.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        ASSERT_LT(ReadFile(ShopFile()).size(), start.size() + held.size());

        // The next start adds the rest; the killed event comes again.
        EXPECT_TRUE(PassesInChild([&] {
            module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
            ASSERT_EQ(module_->Init(), 1);
            // The killed child gave no answer for event 2, so it is offered again. The rest of the
            // held lines must go in before it, starting after the last one that is whole in the
            // file.
            EXPECT_EQ(Offer(HttpsEventAt(2)), 1);
            EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
            EXPECT_EQ(module_->Shutdown(), 1);
        }));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and
        // each is over two megabytes.
        EXPECT_TRUE(ReadFile(ShopFile()) == start + held + LineAt(2) + LineAt(3) + kClosing)
            << "not each line once, in order";
        EXPECT_EQ(XmlProblems(ShopFile()), "");
        EXPECT_FALSE(fs::exists(Datalogs() + "/.held"));
    }
}

TEST_F(DatalogModuleTest, LineTheHeldFolderCannotTakeHasItsEventOfferedAgainAndIsNeverLost)
{
    const std::string header = std::string(kTemplateBody) + kHttpsHeader;
    const std::string heldFolder = Datalogs() + "/.held";
    const struct {
        const char *what;
        // "spoil" and "mend" act on the held folder here. The datalog file is blocked separately
        // in the test, so that neither place can take a line.
        std::function<void()> spoil, mend;
        std::string cannot;
    } spoils[] = {
        {"a file in its place", [&] { WriteFile(heldFolder, "x"); }, [&] { fs::remove(heldFolder); },
         "Unable to open datalog directory '" + heldFolder + "' Not a directory"},
        {"no permission to write it",
         [&] {
             fs::create_directory(heldFolder);
             fs::permissions(heldFolder, fs::perms(0550));
         },
         [&] { fs::permissions(heldFolder, fs::perms(0750)); },
         "Unable to create datalog directory '" + heldFolder + "/shop/' Permission denied"},
    };
    // The full text with both reasons goes to the log. LastError gets just the first reason, which
    // stays the same from one offer to the next.
    const auto said = [&](const std::string &reason, const std::string &cannot) {
        return reason + " - its lines cannot be held in '" + heldFolder + "' either: " + cannot +
               " - the event is offered again";
    };
    const std::string folderInPlace = "Unable to open datalog file '" + ShopFile() + "' Is a directory";
    const std::string fifoInPlace = "Unable to open datalog file '" + ShopFile() + "' not a regular file";
    EXPECT_EQ(module_->Shutdown(), 1);
    for (const auto &c : spoils) {
        // Either place can become usable first. When it is the held folder the lines wait there
        // and are added later; when it is the file they go straight in.
        for (const bool mendHeldFolder : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (mendHeldFolder ? ", the held folder mended" : ", the file mended"));
            EXPECT_TRUE(PassesInChild([&] {
                // The 0550 folder would not stop a process that still has this power, so it is
                // given up before the module and the folder are set up.
                ASSERT_TRUE(WithoutFileOverride());
                for (const char *folder : {"/shop", "/.held"})
                    fs::remove_all(Datalogs() + folder);
                module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
                ASSERT_EQ(module_->Init(), 1);
                fs::create_directories(ShopFile()); // the file cannot take lines
                c.spoil();
                const std::size_t logBefore = log_->Text().size();

                // Refused while neither takes the line, said once; again
                // when the reason changes.
                for (int offer = 0; offer < 2; ++offer) {
                    EXPECT_EQ(Offer(HttpsEventAt(2)), 0);
                    EXPECT_EQ(module_->LastError(), folderInPlace); // the same text each time
                }
                // The folder is replaced by a FIFO, which changes the reason but not the
                // situation. The log must then have one message for each reason, though each was
                // met twice.
                fs::remove(ShopFile());
                ASSERT_EQ(mkfifo(ShopFile().c_str(), 0600), 0);
                EXPECT_EQ(Offer(HttpsEventAt(2)), 0);
                EXPECT_EQ(Offer(HttpsEventAt(2)), 0);
                const std::string log = log_->Text().substr(logBefore);
                EXPECT_EQ(CountOf(log, said(folderInPlace, c.cannot)), 1u) << log.substr(0, 4000);
                EXPECT_EQ(CountOf(log, said(fifoInPlace, c.cannot)), 1u) << log.substr(0, 4000);
                // The FIFO doesn't count, as just regular files are listed. An empty list shows
                // that none of the refused offers left a file behind.
                EXPECT_TRUE(FilesBelow(Datalogs() + "/shop").empty()); // nothing written

                // Mended: the event offered again goes in, then the next,
                // each line once and in order.
                if (mendHeldFolder) {
                    c.mend();
                    EXPECT_EQ(Offer(HttpsEventAt(2)), 1);
                    EXPECT_EQ(module_->LastError(),
                              fifoInPlace + " - its lines are held in '" + HeldFile() + "' until it can take them");
                    EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
                    EXPECT_EQ(ReadFile(HeldFile()), header + LineAt(2) + LineAt(3) + kClosing);
                }
                fs::remove(ShopFile());
                EXPECT_EQ(Offer(HttpsEventAt(mendHeldFolder ? 4 : 2)), 1);
                if (!mendHeldFolder) {
                    EXPECT_EQ(Offer(HttpsEventAt(3)), 1);
                    EXPECT_EQ(Offer(HttpsEventAt(4)), 1);
                }
                EXPECT_EQ(ReadFile(ShopFile()), header + LineAt(2) + LineAt(3) + LineAt(4) + kClosing);
                EXPECT_EQ(CountOf(log_->Text().substr(logBefore), "DataLog '" + ShopFile() + "' takes lines again"), 1u);
                EXPECT_FALSE(fs::exists(HeldFile()));
                EXPECT_EQ(module_->Shutdown(), 1);
                // In the run where just the file was mended the folder still has mode 0550. It is
                // made writable again so that whatever clears it later can do so without the
                // override. In the other kind of case .held is a plain file or gone, and there is
                // nothing to restore.
                if (fs::is_directory(heldFolder))
                    fs::permissions(heldFolder, fs::perms(0750));
            }));
        }
    }
}

} // namespace
