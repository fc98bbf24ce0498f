// The probe library stand-in: its trace, its failure controls and the alert
// life cycle that the event-server module relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZepProbe.h"

namespace {

using Fields = std::vector<std::string>;

// Splits each line at its tabs and leaves the escapes as written. An empty field between tabs is
// kept, but one at the end of a line is lost, as getline finds nothing after the last tab.
std::vector<Fields> ReadTrace(const std::string &path)
{
    std::vector<Fields> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        Fields fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own folder for the trace, control, properties and rules files, and points
// the library at the first two through the environment.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/lumo_probe_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        trace_ = dir_ + "/trace";
        control_ = dir_ + "/control";
        setenv("LUMO_PROBE_TRACE", trace_.c_str(), 1);
        setenv("LUMO_PROBE_CONTROL", control_.c_str(), 1);
        // TearDown does not remove these two, so clearing them here keeps the counts set by one
        // test, or inherited from the shell, out of the next.
        unsetenv("LUMO_PROBE_FAIL_CONNECT");
        unsetenv("LUMO_PROBE_FAIL_SEND");
        std::ofstream(dir_ + "/rules") << "# no rules\n";
    }
    void TearDown() override
    {
        // Done while the folder and the trace variable still exist. A test that destroys its
        // session itself must reset the member to null.
        if (session_ != nullptr)
            ZepSessionDestroy(session_);
        unsetenv("LUMO_PROBE_TRACE");
        unsetenv("LUMO_PROBE_CONTROL");
        std::filesystem::remove_all(dir_);
    }

    // A library with a connected session that has read its rules.
    void StartSession(const std::string &props = "Server: \"EVENTS\"\n")
    {
        ASSERT_EQ(ZepInitialise("probe_test", "banner"), ZepOK);
        ASSERT_EQ(ZepMonitorInitialise(), ZepOK);
        std::ofstream(dir_ + "/props") << props;
        ASSERT_EQ(ZepPropSetValue("PropsFile", (dir_ + "/props").c_str()), ZepOK);
        ASSERT_EQ(ZepPropSetValue("RulesFile", (dir_ + "/rules").c_str()), ZepOK);
        char *argv[] = {const_cast<char *>("probe_test"), nullptr};
        ASSERT_EQ(ZepArgumentProcess(1, argv), ZepOK);
        ASSERT_EQ(ZepSessionCreate(&session_), ZepOK);
        ASSERT_EQ(ZepSessionConnect(session_, "Server"), ZepOK);
        ASSERT_EQ(ZepSessionReadRulesFile(session_, "RulesFile"), ZepOK);
    }

    // Replaces the file's whole content. The temporary stream is closed at the end of the
    // statement, so the next library call sees the new words; an empty text lifts all of them.
    void Control(const std::string &words) { std::ofstream(control_) << words; }

    // In the records it returns, index 1 is the result, 2 the session's number and 3 the first
    // argument after it.
    std::vector<Fields> CallsNamed(const std::string &call)
    {
        std::vector<Fields> found;
        for (const auto &line : ReadTrace(trace_))
            if (!line.empty() && line[0] == call)
                found.push_back(line);
        return found;
    }

    std::string dir_, trace_, control_;
    ZepSession session_ = nullptr;
};

TEST_F(ProbeTest, TraceRecordsCallsEscapedAndNeverThePassword)
{
    // The password holds an escaped quote, which counts as one character once the file is read;
    // hence the length of 7 expected below.
    StartSession("Server: \"EVENTS\"\nUsername: \"probe\"\nPassword: \"s3cr\\\"et\"\nBuffering: 0\n");
    ASSERT_EQ(ZepElementCreateAndSet(session_, "summary", "two\tparts\nand a line"), ZepOK);
    ASSERT_EQ(ZepAlertSetFieldValue(session_, "FirstOccurrence", 1700000000L), ZepOK);
    ASSERT_EQ(ZepSessionProcess(session_), ZepOK);
    ASSERT_EQ(ZepSessionSendAlert(session_), ZepOK);

    EXPECT_EQ(ReadAll(trace_).find("s3cr"), std::string::npos);
    auto connect = CallsNamed("ZepSessionConnect");
    ASSERT_EQ(connect.size(), 1u);
    // The session's number is compared with itself, as the test does not depend on which number
    // the library gave out.
    EXPECT_EQ(connect[0], (Fields{"ZepSessionConnect", "1", connect[0][2], "Server", "EVENTS", "probe",
                                  "password=<7 characters>"}));
    auto element = CallsNamed("ZepElementCreateAndSet");
    ASSERT_EQ(element.size(), 1u);
    // The tab and the line break come back as two-character escapes; unescaped, they would have
    // split the field and the record.
    EXPECT_EQ(element[0].back(), "two\\tparts\\nand a line");
    auto send = CallsNamed("ZepSessionSendAlert");
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(send[0], (Fields{"ZepSessionSendAlert", "1", send[0][2], "elements=1", "FirstOccurrence=1700000000"}));
}

TEST_F(ProbeTest, EverySendLeavesAnEmptyAlertWhateverItsResult)
{
    StartSession();
    ZepElementCreateAndSet(session_, "a", "1");
    ZepElementCreateAndSet(session_, "b", "2");
    ZepAlertSetFieldValue(session_, "LastOccurrence", 5);
    // The refused send must still clear a, b and the field. The next send then shows only c, and
    // the third, with nothing added, shows no elements.
    Control("refuse-send");
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepERROR_REFUSED);
    Control("");
    ZepElementCreateAndSet(session_, "c", "3");
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepOK);
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepOK);

    auto sends = CallsNamed("ZepSessionSendAlert");
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0], (Fields{"ZepSessionSendAlert", std::to_string(ZepERROR_REFUSED), sends[0][2], "elements=2", "LastOccurrence=5"}));
    EXPECT_EQ(sends[1], (Fields{"ZepSessionSendAlert", "1", sends[1][2], "elements=1"}));
    EXPECT_EQ(sends[2], (Fields{"ZepSessionSendAlert", "1", sends[2][2], "elements=0"}));

    // An alert the rules reject is discarded too.
    ZepElementCreateAndSet(session_, "d", "4");
    // Here the rejection comes from ZepSessionProcess, so the send that follows must find element
    // d gone.
    Control("fail-process");
    EXPECT_EQ(ZepSessionProcess(session_), ZepERROR_IN_RULES);
    Control("");
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepOK);
    EXPECT_EQ(CallsNamed("ZepSessionSendAlert").back()[3], "elements=0");
}

// Two connects and one send are set to fail. No properties file is loaded, yet the third connect
// must succeed, so the library has to supply a server text of its own.
TEST_F(ProbeTest, CountedFailuresEndOnTheirOwn)
{
    setenv("LUMO_PROBE_FAIL_CONNECT", "2", 1);
    setenv("LUMO_PROBE_FAIL_SEND", "1", 1);
    ASSERT_EQ(ZepInitialise("probe_test", "banner"), ZepOK);
    ASSERT_EQ(ZepSessionCreate(&session_), ZepOK);
    EXPECT_EQ(ZepSessionConnect(session_, "Server"), ZepERROR_CONNECT_FAILED);
    // Fails for want of a connection and so leaves the one counted send failure unused; the first
    // ZepProbeWatch below meets it.
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepERROR_NOT_CONNECTED);
    EXPECT_EQ(ZepSessionConnect(session_, "Server"), ZepERROR_CONNECT_FAILED);
    EXPECT_EQ(ZepSessionConnect(session_, "Server"), ZepOK);
    EXPECT_EQ(ZepProbeWatch(session_, 5, " %s service - %s", "bridge", "down"), ZepERROR_REFUSED);
    // The percent sign arrives as an argument, not as part of the format, and must come out
    // unchanged.
    EXPECT_EQ(ZepProbeWatch(session_, 5, " %s service - %s", "bridge", "100%"), ZepOK);
    EXPECT_EQ(CallsNamed("ZepProbeWatch").back(), (Fields{"ZepProbeWatch", "1", CallsNamed("ZepProbeWatch").back()[2], "5", " bridge service - 100%"}));
}

// Two buffered sends raise the waiting count to 2. The failed flush, the failed connect and the
// failed send must all leave it at 2, which the last flush then delivers.
TEST_F(ProbeTest, ServerDownDropsTheConnectionAndKeepsBufferedAlerts)
{
    StartSession("Buffering: 1\n");
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepOK);
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepOK);
    Control("down");
    // The flush itself notices the word and drops the connection.
    EXPECT_EQ(ZepSessionFlush(session_), ZepERROR_NOT_CONNECTED);
    EXPECT_EQ(ZepSessionConnect(session_, "Server"), ZepERROR_CONNECT_FAILED);
    Control("");
    // Still without a connection until the caller connects again.
    EXPECT_EQ(ZepSessionSendAlert(session_), ZepERROR_NOT_CONNECTED);
    EXPECT_EQ(ZepSessionConnect(session_, "Server"), ZepOK);
    EXPECT_EQ(ZepSessionFlush(session_), ZepOK);
    EXPECT_EQ(CallsNamed("ZepSessionFlush").back()[3], "delivered=2");
}

TEST_F(ProbeTest, PropertiesFileTypesAndErrors)
{
    // Covers a comment on its own line, a comment after a value, integers, and a quoted text in
    // which a doubled backslash stands for one.
    StartSession("# settings\nBuffering: 1 # buffered\nFlushInterval: 3\nExtra: \"a \\\\ b\"\n");
    int buffering = 0, interval = 0;
    EXPECT_EQ(ZepPropGetValue("Buffering", &buffering), ZepOK);
    EXPECT_EQ(buffering, 1);
    EXPECT_EQ(ZepPropGetValue("FlushInterval", &interval), ZepOK);
    EXPECT_EQ(interval, 3);
    char *extra = nullptr;
    ASSERT_EQ(ZepPropGetValue("Extra", &extra), ZepOK);
    EXPECT_STREQ(extra, "a \\ b");
    // The text handed out by ZepPropGetValue belongs to the caller, who releases it with free.
    free(extra);
    EXPECT_EQ(ZepPropGetValue("Missing", &interval), ZepERROR_NO_PROP);

    char *argv[] = {const_cast<char *>("probe_test"), nullptr};
    // One fault each: a quoted text for an integer property, a missing colon, an unclosed quote,
    // and a name that starts with a digit.
    const char *bad[] = {"Buffering: \"1\"\n", "Server \"x\"\n", "Server: \"open\n", "1x: 2\n"};
    for (const char *text : bad) {
        std::ofstream(dir_ + "/props") << text;
        EXPECT_EQ(ZepArgumentProcess(1, argv), ZepERROR_IN_PROPS) << text;
    }
    // A file that cannot be opened must be told apart from one with a bad line, so the expected
    // code differs from the one in the loop.
    ZepPropSetValue("PropsFile", (dir_ + "/absent").c_str());
    EXPECT_EQ(ZepArgumentProcess(1, argv), ZepERROR_OPENING_PROPS);
    ZepPropSetValue("RulesFile", (dir_ + "/absent").c_str());
    EXPECT_EQ(ZepSessionReadRulesFile(session_, "RulesFile"), ZepERROR_OPENING_RULES);
    EXPECT_EQ(ZepPropSetValue("Buffering", "yes"), ZepERROR_TYPE_MISMATCH);
}

TEST_F(ProbeTest, DeadHandlesAreRefused)
{
    StartSession();
    // The copy keeps the old address after the session is freed. The library may only look it up
    // among the live sessions, not read through it.
    ZepSession dead = session_;
    ASSERT_EQ(ZepSessionDestroy(session_), ZepOK);
    // Keeps TearDown from destroying the session a second time.
    session_ = nullptr;
    EXPECT_EQ(ZepSessionSendAlert(dead), ZepERROR_BAD_SESSION);
    EXPECT_EQ(ZepSessionDestroy(dead), ZepERROR_BAD_SESSION);
    EXPECT_EQ(ZepElementCreateAndSet(nullptr, "a", "b"), ZepERROR_BAD_SESSION);
}

} // namespace
