// The datalog module loaded as the bridge loads it, fed real event trees;
// the files it writes are read back and checked with xmllint.
#include "ModuleHarness.h"
#include "XmlCheck.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace lumo::moduletest;

namespace {

const char kTemplateBody[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"test\">\n";
const char kClosing[] = "</datalog>\n";

using testsupport::XmlProblems;

// The properties of an https result with the datalog settings a monitor adds.
std::map<std::string, std::string> HttpsEvent()
{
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
    return Properties(properties.begin(), properties.end());
}

// Names of the regular files below dir, relative to it.
std::vector<std::string> FilesBelow(const std::string &dir)
{
    std::vector<std::string> files;
    if (!fs::exists(dir))
        return files;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string UtcName(const char *format, time_t when)
{
    struct tm utc = {};
    gmtime_r(&when, &utc);
    char name[64];
    strftime(name, sizeof name, format, &utc);
    return name;
}

class DatalogModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = ProcessHome::Path();
        ASSERT_FALSE(home_.empty());
        fs::remove_all(home_ + "/vdx");
        AddTemplate("https_datalog.xml");
        log_ = std::make_unique<LogCapture>(home_ + "/module.log");
        module_ = std::make_unique<LoadedModule>(LUMO_MODULE_PATH, "NONE");
        ASSERT_TRUE(module_->Loaded()) << module_->LoadError();
        ASSERT_EQ(module_->Init(), 1);
    }
    void TearDown() override
    {
        if (module_ && module_->Loaded()) {
            EXPECT_EQ(module_->Shutdown(), 1);
        }
        module_.reset();
        log_.reset();
    }

    std::string Datalogs() const { return home_ + "/vdx/datalogs"; }
    std::string TemplatePath(const std::string &name) const { return Datalogs() + "/default/" + name; }
    void AddTemplate(const std::string &name) { WriteFile(TemplatePath(name), kTemplateBody); }
    std::string ShopFile() const { return Datalogs() + "/shop/a_b_c/datalog.xml"; }

    int Offer(const std::map<std::string, std::string> &properties)
    {
        Tree event = MakeEvent(AsList(properties));
        return module_->Offer(event.get());
    }

    // The datalog files written (the templates left out).
    std::vector<std::string> Written() const
    {
        std::vector<std::string> files;
        for (const auto &file : FilesBelow(Datalogs()))
            if (file.rfind("default/", 0) != 0)
                files.push_back(file);
        return files;
    }

    std::string home_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<LoadedModule> module_;
};

const char kHttpsHeader[] =
    "<valuelist>time|totalTime|serviceLevel|resultString|lookupTime|urlDownloadTimes[u1|u2]|</valuelist>\n"
    "<unitlist>EpocTime|Seconds|SLAValue|String|Seconds|seconds|seconds|</unitlist>\n";
const char kFirstLine[] = "<datalogelement>1700000000|1.5|1|OK|0.25|0.1|0.2</datalogelement>\n";
const char kSecondLine[] = "<datalogelement>1700000060|2.5|3|Timeout|0.5|0.3|0.4</datalogelement>\n";

std::map<std::string, std::string> SecondHttpsEvent()
{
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
    EXPECT_EQ(ReadFile(ShopFile()),
              std::string(kTemplateBody) + kHttpsHeader + kFirstLine + kSecondLine + kClosing);
    EXPECT_EQ(XmlProblems(ShopFile()), "");
    EXPECT_EQ(FileMode(ShopFile()), 0640);
    EXPECT_EQ(module_->LastError(), "");
    EXPECT_EQ(Written(), std::vector<std::string>{"shop/a_b_c/datalog.xml"});
}

TEST_F(DatalogModuleTest, FileNameFollowsTheNamingModeInUtc)
{
    const std::map<std::string, std::optional<std::string>> modes = {
        {"hour", "%Y%m%d%H.xml"}, {"never", "datalog.xml"}, {"Day", "%Y%m%d.xml"},
        {"day", "%Y%m%d.xml"},    {"month", "%Y%m.xml"},    {"year", "%Y.xml"},
        {"", "%Y%m%d.xml"},
    };
    for (const auto &[mode, format] : modes) {
        SCOPED_TRACE("mode '" + mode + "'");
        fs::remove_all(Datalogs() + "/shop");
        auto event = HttpsEvent();
        event["datalogNameFormat"] = mode;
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
        std::map<std::string, std::optional<std::string>> change; // nullopt removes
        const char *logged;                                      // a line expected in the log, or null
    };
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

    Tree watch = MakeWatch("Module failed", 5, "bridge");
    EXPECT_EQ(module_->Offer(watch.get()), 1);
    Tree bare = ThroughQueue(Tree(Quill_create("event")));
    EXPECT_EQ(module_->Offer(bare.get()), 1);
    EXPECT_TRUE(log_->Has("DATALOG MODULE - Received an event with no data section - discarding it."));
    EXPECT_EQ(module_->Send(), 1); // nothing customised: passed over
    EXPECT_TRUE(log_->Has("DATALOG MODULE - discarding null event."));
    EXPECT_TRUE(Written().empty());
}

TEST_F(DatalogModuleTest, DamagedEndIsRepairedToWellFormedXml)
{
    const std::string good = std::string(kTemplateBody) + kHttpsHeader + kFirstLine;
    const struct {
        const char *what;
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
        WriteFile(ShopFile(), good + damage.tail);
        ASSERT_EQ(Offer(SecondHttpsEvent()), 1);
        EXPECT_EQ(ReadFile(ShopFile()), good + kSecondLine + kClosing);
        EXPECT_EQ(XmlProblems(ShopFile()), "");
        EXPECT_TRUE(log_->Has("DataLog '" + ShopFile() + "' is missing trailing </datalog> - FIXING IT"));
    }

    // Nothing to keep: the file is left as it is.
    WriteFile(ShopFile(), "no line end at all");
    EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
    EXPECT_EQ(ReadFile(ShopFile()), "no line end at all");
    EXPECT_TRUE(log_->Has("Error Seeking backwards in '" + ShopFile() + "' to find last newline"));
}

TEST_F(DatalogModuleTest, NewFileWithoutAWritableHeaderIsRemoved)
{
    auto icmp = HttpsEvent();
    icmp["type"] = "icmp";
    const std::string icmpFile = Datalogs() + "/shop/a_b_c/datalog.xml";

    // No template for the type: no file, not even a temporary one.
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(log_->Has("Unable to open datalog header file '" + TemplatePath("icmp_datalog.xml") +
                          "'- No such file or directory"));

    // A template that cannot be read.
    fs::create_directories(TemplatePath("icmp_datalog.xml"));
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(log_->Has("Error Copying header from '" + TemplatePath("icmp_datalog.xml") + "'"));

    // Once the template is there, the next event starts the file.
    fs::remove(TemplatePath("icmp_datalog.xml"));
    AddTemplate("icmp_datalog.xml");
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_EQ(XmlProblems(icmpFile), "");

    EXPECT_EQ(FileMode(icmpFile), 0640);

    // An empty file made by someone else gets its header in place, or goes
    // when the header cannot be written.
    WriteFile(icmpFile, "");
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_EQ(XmlProblems(icmpFile), "");
    EXPECT_EQ(Lines(ReadFile(icmpFile)).size(), 6u);
    WriteFile(icmpFile, "");
    fs::remove(TemplatePath("icmp_datalog.xml"));
    EXPECT_EQ(Offer(icmp), 1);
    EXPECT_TRUE(Written().empty());
}

TEST_F(DatalogModuleTest, OutsideTextNeverLeavesTheDatalogTree)
{
    const struct {
        const char *type, *probeType, *templateName;
    } types[] = {
        {"HTTPS", nullptr, "https_datalog.xml"},
        {"SaA", "../p q", "saa___p_q_datalog.xml"},
        {"../../x", nullptr, "______x_datalog.xml"},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(t.type);
        fs::remove_all(Datalogs());
        AddTemplate(t.templateName);
        auto event = HttpsEvent();
        event["type"] = t.type;
        if (t.probeType != nullptr)
            event["probeType"] = t.probeType;
        event["profile"] = "../../etc/.x";
        event["datalogpath"] = "../../../tmp";
        ASSERT_EQ(Offer(event), 1);
        EXPECT_EQ(Written(), std::vector<std::string>{"______etc__x/_________tmp/datalog.xml"});
    }
    EXPECT_EQ(FilesBelow(home_ + "/vdx").size(), 2u); // the template and the datalog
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
    ASSERT_GT(format.size(), 16384u);
    event["datalogFormat"] = format;
    event["resultString"] = "Expected <title> & got\r\n</datalog>";
    ASSERT_EQ(Offer(event), 1);

    const std::string text = ReadFile(ShopFile());
    EXPECT_EQ(XmlProblems(ShopFile()), "");
    const auto lines = Lines(text);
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
    EXPECT_TRUE(PassesInChild([&] {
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
        limit.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(Offer(other), 0);
        EXPECT_NE(module_->LastError().find("Error Writing header to"), std::string::npos);
        EXPECT_TRUE(FilesBelow(Datalogs() + "/other").empty());

        // Room again: the event offered again is written.
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        EXPECT_EQ(Offer(SecondHttpsEvent()), 1);
        EXPECT_EQ(ReadFile(ShopFile()), before.substr(0, before.size() - 11) + kSecondLine + kClosing);
    }));
}

} // namespace
