// The datalog module inside a real pqa_m_bridge: events delivered over
// loopback while the datalog folder cannot be written for a while and its
// file is rotated and removed, and a real pqa_m_http testing a local page
// in Latin-1 with "&" and "<" in its text. Every line arrives once, every
// file passes xmllint.
#include "BridgeHarness.h"
#include "DatalogTestFiles.h"

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <poll.h>

#include <algorithm>
#include <iostream>

using namespace bridgetest;
using datalogtest::SetImmutable;
using datalogtest::SeqsIn;
using datalogtest::XmlProblems;

namespace {

TEST(DatalogThroughTheBridge, UnwritableRotatedAndRemovedFileLosesNoLine)
{
    Home home;
    AddSeqTemplate(home);
    WriteFile(home.Path("logfile.props"), "DataFile = " + home.Path("events.dat") + "\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}, {"libLumoModuleLogfile", home.Path("logfile.props")}});
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    const std::string folder = home.Path("vdx/datalogs/bridge/s1");
    const std::string file = folder + "/datalog.xml";
    const long count = 120;
    // The last events wait until the file has been removed, so some surely
    // arrive after it, however fast the bridge drains what it held back.
    std::atomic<bool> removed{false};
    Sender sender(port, count, [&removed](long seq) {
        std::this_thread::sleep_for(20ms); // events keep coming through every step below
        for (int i = 0; seq >= count - 20 && !removed.load() && i < 6000; ++i)
            std::this_thread::sleep_for(10ms);
        return SequencedEvent("s1", seq, 200);
    });
    auto lines = [&](const std::string &path) { return SeqsIn(ReadFile(path)).size(); };
    ASSERT_TRUE(WaitFor([&] { return lines(file) >= 10; })) << bridge.Log();

    // Rotated, and nothing can be made in the folder for a while. The bridge
    // is held still meanwhile so the module sees both at once.
    kill(bridge.Pid(), SIGSTOP);
    fs::rename(file, file + ".1");
    const bool immutable = SetImmutable(folder, true);
    kill(bridge.Pid(), SIGCONT);
    ASSERT_TRUE(immutable) << "the file system cannot make a folder immutable";
    const std::string failure = "Unable to create datalog file '" + file + "' Operation not permitted";
    const bool failed = bridge.WaitForLog(failure, 30s);
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(file));
    SetImmutable(folder, false);
    EXPECT_TRUE(failed) << bridge.Log();

    // Writable again; then the file is removed (kept under another name by
    // a second link, so what it held can be counted).
    ASSERT_TRUE(WaitFor([&] { return lines(file) >= 5; })) << bridge.Log();
    kill(bridge.Pid(), SIGSTOP);
    fs::create_hard_link(file, file + ".2");
    fs::remove(file);
    kill(bridge.Pid(), SIGCONT);
    removed.store(true);

    ASSERT_TRUE(sender.WaitDone(120s));
    std::vector<long> seqs;
    ASSERT_TRUE(WaitFor([&] {
        seqs.clear();
        for (const char *suffix : {".1", ".2", ""}) {
            const auto part = SeqsIn(ReadFile(file + suffix));
            seqs.insert(seqs.end(), part.begin(), part.end());
        }
        return !seqs.empty() && seqs.back() == count - 1;
    }, 60s)) << bridge.Log();
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();

    // At-least-once delivery may repeat an event whose acknowledgement was
    // cut; none is missing.
    EXPECT_EQ(InOrderComplete(seqs, count, 2), "");
    for (const char *suffix : {".1", ".2", ""}) {
        SCOPED_TRACE(suffix);
        EXPECT_GT(lines(file + suffix), 0u);
        EXPECT_EQ(XmlProblems(file + suffix), "");
    }
    // One status event for the whole failure, naming the file and why.
    const std::string events = ReadFile(home.Path("events.dat"));
    std::string watches;
    for (const std::string &line : Lines(events))
        if (line.find("watch(") != std::string::npos)
            watches += line + "\n";
    EXPECT_EQ(CountOf(events, failure), 1u) << watches;
}

// A loopback web server answering every request with the page for its
// path: one connection, one answer.
class PageServer {
public:
    explicit PageServer(std::function<std::pair<std::string, std::string>(const std::string &)> page)
        : page_(std::move(page))
    {
        fd_ = testsupport::ListenLoopback(16, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~PageServer()
    {
        stop_.store(true);
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

private:
    void Run()
    {
        while (!stop_.load()) {
            pollfd waiting = {fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0)
                continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            timeval limit = {5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            const size_t space = request.find(' ');
            const std::string path =
                space == std::string::npos ? "" : request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            const auto [type, body] = page_(path);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            close(client);
        }
    }

    std::function<std::pair<std::string, std::string>(const std::string &)> page_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Polled every second; the page's matched lines and the linked image's URL
// go to the datalog; the service-level reason holds "<" and "&".
std::string Profile(int webPort)
{
    return "<?xml version=\"1.0\"?>\n<profile>\n <contact><username>ops</username></contact>\n <http>\n"
           "  <httpelement datalogpath=\"web/cafe\" useproxy=\"false\">\n"
           "   <httpfields><description>a page in Latin-1</description><server>127.0.0.1</server>"
           "<page>/cafe.html</page><port>" +
           std::to_string(webPort) +
           "</port><localip></localip><timeout>5</timeout><pollinterval>1</pollinterval>"
           "<retests>0</retests><retestinterval>0</retestinterval><command>GETALL</command><formname></formname>"
           "<authentication_type></authentication_type><domain></domain><username></username>"
           "<password></password><extra></extra></httpfields>\n"
           "   <proxydetails nocache=\"false\"><server></server><port></port><auth></auth><domain></domain>"
           "<user></user><password></password></proxydetails>\n"
           "   <discretevalueclassification dvccondition=\"LT\" dvcgroup=\"1\"><dvcfieldname>totalTime</dvcfieldname>"
           "<dvcvalue>100</dvcvalue><dvcstatus>GOOD</dvcstatus>"
           "<dvcdescription>totalTime &lt; 100 &amp; fine</dvcdescription></discretevalueclassification>\n"
           "   <defaultdvcstatus>FAILED</defaultdvcstatus>\n"
           "   <regexpcollection><expression name=\"cafe\">Caf. &amp; Bar</expression>"
           "<expression name=\"fish\">Fish &amp; Chips [^ ]+ 5 &lt; 6</expression></regexpcollection>\n"
           "  </httpelement>\n </http>\n</profile>\n";
}

TEST(DatalogThroughTheBridge, LatinOneAndMarkupFromARealMonitorAreEscapedOnce)
{
    PageServer web([](const std::string &path) -> std::pair<std::string, std::string> {
        if (path == "/cafe.html")
            return {"text/html; charset=iso-8859-1",
                    "<html><head><title>Caf\xE9 &amp; Bar</title></head><body>\n"
                    "<p>Caf\xE9 & Bar</p>\n<p>Fish & Chips \xA3 5 < 6</p>\n"
                    "<img src=\"a.gif?x=1&y=2\">\n</body></html>\n"};
        return {"image/gif", "GIF89a"};
    });
    Home home;
    fs::create_directories(home.Path("vdx/profiles/active"));
    WriteFile(home.Path("vdx/profiles/active/shop.xml"), Profile(web.Port()));
    WriteFile(home.Path("vdx/datalogs/default/http_datalog.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datalog monitor=\"http\">\n");
    WriteFile(home.Path("etc/vdx/props/http.props"),
              "DatalogFormat: \"$regexpMatchcafe (text)|$regexpMatchfish (text)|$urlDownloadTimes (urlUnits)|\"\n");
    home.SetModules({{"libLumoModuleDatalog", "NONE"}});
    Bridge bridge(home, 0);
    const int port = bridge.WaitUntilListening();
    ASSERT_GT(port, 0) << bridge.Log();

    testsupport::ChildProcess monitor({LUMO_HTTP_MONITOR, "-messagelevel", "debug", "-minpoll", "1", "-datalog",
                                       "-bridgeport", std::to_string(port)},
                                      {.output = home.Path("monitor.out"), .env = {"TARNHOME=" + home.Root()}});
    const std::string folder = home.Path("vdx/datalogs/shop/web_cafe");
    auto datalog = [&] { return ReadFolder(folder); };
    const bool arrived = WaitFor([&] { return CountOf(datalog(), "<datalogelement>") >= 2; }, 60s);
    monitor.Stop(SIGTERM, 30s);
    EXPECT_EQ(bridge.Stop(), 0) << bridge.Output();
    ASSERT_TRUE(arrived) << ReadFile(home.Path("log/vdx/http.log")).substr(0, 4000) << bridge.Log();

    const std::string text = datalog();
    std::cout << "datalog:\n" << text;
    for (const auto &entry : fs::directory_iterator(folder))
        EXPECT_EQ(XmlProblems(entry.path()), "") << entry.path();
    const auto lines = Lines(text);
    const auto valuelist = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string &l) { return l.rfind("<valuelist>", 0) == 0; });
    ASSERT_NE(valuelist, lines.end());
    // The linked URL, escaped by the monitor, stays escaped once.
    EXPECT_NE(valuelist->find("/a.gif?x=1&amp;y=2]"), std::string::npos) << *valuelist;
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &l) { return l.rfind("<datalogelement>", 0) == 0; });
    ASSERT_NE(line, lines.end());
    // The reason the monitor escaped, once; the page's raw text escaped
    // here, once, its Latin-1 bytes in UTF-8.
    EXPECT_NE(line->find("|totalTime &lt; 100 &amp; fine|"), std::string::npos) << *line;
    EXPECT_NE(line->find("Caf\xC3\xA9 &amp; Bar"), std::string::npos) << *line;
    EXPECT_NE(line->find("Fish &amp; Chips \xC2\xA3 5 &lt; 6"), std::string::npos) << *line;
    EXPECT_EQ(text.find("&amp;amp;"), std::string::npos);
    EXPECT_EQ(text.find("&amp;lt;"), std::string::npos);
}

} // namespace
