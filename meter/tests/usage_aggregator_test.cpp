// The usage aggregator against a real nats-server: token lines appended over
// several periods, the program killed with SIGKILL while periods are open and
// while it is working, lines appended while it is down, the program started
// again; every period's aggregates must arrive exactly once, with the sums
// and counts worked out here from the lines the test wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackPorts.h"
#include "TempTree.h"
#include "TestFiles.h"
#include "nats_peer.h"

namespace {

using namespace std::chrono_literals;
using nats_peer::BusMessage;
using nats_peer::Field;

constexpr long kPeriod = 2;
const char *const kSubject = "quellix.vhub.usage.demo.period";

// One aggregate as the bus carries it: (period start, customer) -> sums.
using Key = std::pair<long, std::string>;
struct Sums {
    long bytes = 0;
    long lines = 0;
    bool operator==(const Sums &o) const { return bytes == o.bytes && lines == o.lines; }
};

std::ostream &operator<<(std::ostream &out, const Sums &s) { return out << s.bytes << " bytes/" << s.lines << " lines"; }

// Writes token lines and keeps, beside them, what each period must add up to.
class UsageLog {
public:
    UsageLog(std::string path, long base) : path_(std::move(path)), base_(base) { append(""); }

    // Lines of period `index` (data time base + index * period + 0..1).
    void period_lines(int index, int count)
    {
        static const char *const customers[] = {"alice", "bob", "carol"};
        std::string text;
        for (int i = 0; i < count; ++i) {
            // In time order, as a log is written (also across appends).
            long t = base_ + index * kPeriod + i * kPeriod / count;
            t = t < last_time_ ? last_time_ : t;
            std::string user = customers[random_() % 3];
            long bytes = 1 + static_cast<long>(random_() % 999);
            text += "time=" + std::to_string(t) + " customer=" + user + " bytes=" + std::to_string(bytes) + "\n";
            Sums &s = expected_[{t / kPeriod * kPeriod, user}];
            s.bytes += bytes;
            s.lines += 1;
            last_time_ = t > last_time_ ? t : last_time_;
        }
        append(text);
    }
    // Lines the program must skip: they add to nothing.
    void bad_lines() { append("\ncustomer=bob bytes=7\ntime=soon customer=alice bytes=5\ntime=" + std::to_string(last_time_) + " lonely\n"); }
    // A line at the start of period `index`, written after later lines of
    // that period: it still belongs to it.
    void out_of_order_line(int index)
    {
        const long t = base_ + index * kPeriod;
        append("time=" + std::to_string(t) + " customer=erin bytes=300\n");
        Sums &s = expected_[{t / kPeriod * kPeriod, "erin"}];
        s.bytes += 300;
        s.lines += 1;
    }
    // A line of a period that was published already: discarded, not repeated.
    void late_line(int index) { append("time=" + std::to_string(base_ + index * kPeriod) + " customer=alice bytes=500\n"); }
    // The first line of a later period, which closes every earlier one; it
    // stays in the open period.
    void closing_line(int index)
    {
        closing_offset_ = size();
        append("time=" + std::to_string(base_ + index * kPeriod) + " customer=dave bytes=1\n");
    }

    const std::map<Key, Sums> &expected() const { return expected_; }
    long period_start(int index) const { return base_ + index * kPeriod; }
    long closing_offset() const { return closing_offset_; }
    const std::string &path() const { return path_; }

private:
    void append(const std::string &text)
    {
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        out << text;
    }
    long size() const
    {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }

    std::string path_;
    long base_;
    long last_time_ = 0;
    long closing_offset_ = -1;
    std::mt19937 random_{20261217};
    std::map<Key, Sums> expected_;
};

class UsageAggregator : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::MakeInstallFolders(home_.Root(), {"var"});
        server_ = std::make_unique<nats_peer::NatsServer>();
        ASSERT_TRUE(server_->start());
        const int port = server_->port();
        ASSERT_TRUE(subscriber_.subscribe(port, "quellix.>"));
        testsupport::WriteFile(home_.Path("usage.rec"),
                               "VHUB {\n"
                               "header: 'Source=usage' header: 'Topic=demo' header: 'Analysis=period'\n"
                               "header: 'Period=" + std::to_string(kPeriod) + "'\n"
                               "SE: 'customer=$customer'\n"
                               "UE: 'bytes=$bytes'\n"
                               "UE: 'lines=1'\n"
                               "}\n");
        testsupport::WriteFile(home_.Path("usage.props"), "Mapping.File: \"" + home_.Path("usage.rec") +
                                                              "\"\nName: \"usage demo\"\nTibRv.Daemon: \"" +
                                                              server_->daemon() + "\"\n");
        // Data times near the clock (within the grace period), on a period start.
        long base = static_cast<long>(std::time(nullptr)) / 60 * 60;
        log_ = std::make_unique<UsageLog>(home_.Path("usage.log"), base);
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "aggregator output:\n" << testsupport::FileTail(home_.Path("aggregator.out"), 6000);
    }

    // A long grace period by default: periods then end only by data time.
    void start(const std::string &grace = "3600")
    {
        program_.Start({USAGE_AGGREGATOR_PROGRAM, "-grace", grace, "-debug", home_.Path("usage.props"), log_->path()},
                       {.output = home_.Path("aggregator.out"), .env = {"LUMO_HOME=" + home_.Root()}});
    }

    std::string var_file(const std::string &prefix) const
    {
        std::string mangled = log_->path();
        for (char &c : mangled)
            if (c == '/')
                c = '_';
        return home_.Path("var/" + prefix + mangled);
    }

    std::string file_size() const
    {
        struct stat st {};
        return stat(log_->path().c_str(), &st) == 0 ? std::to_string(st.st_size) : "none";
    }
    std::string track_text(const std::string &position) const
    {
        struct stat st {};
        stat(log_->path().c_str(), &st);
        return std::to_string(st.st_ino) + " " + position;
    }

    // Waits (at most 30 s) until the program has read every line written so
    // far and has saved the mark of the period before `index` as published:
    // it then holds the lines of an open period that no file holds apart
    // from the input.
    bool caught_up(int index)
    {
        struct stat st {};
        if (stat(log_->path().c_str(), &st) != 0)
            return false;
        const std::string read_all = " new bytes " + std::to_string(st.st_size) + " total bytes";
        const std::string mark = std::to_string(log_->period_start(index)) + ".000000 ";
        return testsupport::WaitFor(
            [&] {
                return testsupport::ReadFile(var_file("state")).compare(0, mark.size(), mark) == 0 &&
                       testsupport::ReadFile(home_.Path("aggregator.out")).find(read_all) != std::string::npos;
            },
            30s, 20ms);
    }

    // Takes messages until every expected aggregate of the periods before
    // `index` has come, or 30 s passed.
    bool receive_through(int index)
    {
        auto complete = [&] {
            for (const auto &[key, sums] : log_->expected())
                if (key.first < log_->period_start(index) && seen_.count(key) == 0)
                    return false;
            return true;
        };
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!complete()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            BusMessage message;
            if (left.count() <= 0 || !subscriber_.next(message, static_cast<int>(left.count())))
                return false;
            take(message);
        }
        return true;
    }

    // Stops the program (exit 0), takes what is still on its way (the stop
    // publishes nothing of the open period) and checks that each aggregate
    // came exactly once with the sums of the lines written.
    void stop_and_check_each_period_once()
    {
        program_.Stop(SIGTERM, 10000ms);
        ASSERT_EQ(program_.ExitCode(), 0);
        std::vector<BusMessage> rest;
        ASSERT_TRUE(subscriber_.drain(rest));
        for (const BusMessage &m : rest)
            take(m);
        for (const auto &[key, count] : seen_)
            EXPECT_EQ(count, 1) << "period " << key.first << " customer " << key.second << " arrived " << count
                                << " times";
        EXPECT_EQ(received_, log_->expected());
    }

    void take(const BusMessage &message)
    {
        std::vector<Field> fields;
        ASSERT_TRUE(nats_peer::decode(message.payload, fields));
        EXPECT_EQ(message.subject, kSubject);
        long stamp = -1, period = -1;
        std::string user;
        Sums sums{-1, -1};
        for (const Field &f : fields) {
            if (f.name == "TimeStamp")
                stamp = f.i32;
            else if (f.name == "Period")
                period = f.i32;
            else if (f.name == "customer" && f.id == 100)
                user = f.text;
            else if (f.name == "bytes" && f.id == 300)
                sums.bytes = std::lround(f.f32);
            else if (f.name == "lines" && f.id == 301)
                sums.lines = std::lround(f.f32);
        }
        EXPECT_EQ(period, kPeriod);
        Key key{stamp, user};
        ++seen_[key];
        received_[key] = sums;
    }

    testsupport::InstallTree home_{"usage-aggregator"};
    std::unique_ptr<nats_peer::NatsServer> server_;
    nats_peer::Subscriber subscriber_;
    std::unique_ptr<UsageLog> log_;
    testsupport::ChildProcess program_;
    std::map<Key, int> seen_;
    std::map<Key, Sums> received_;
};

TEST_F(UsageAggregator, EveryPeriodArrivesOnceAcrossKillsAndRestarts)
{
    UsageLog &log = *log_;
    // Run 1: periods 0 and 1 published; killed while it holds the first
    // lines of period 2, which are in no file but the input.
    start();
    log.period_lines(0, 5);
    log.bad_lines();
    log.period_lines(1, 4);
    log.period_lines(2, 3);
    ASSERT_TRUE(receive_through(2)) << "periods 0 and 1";
    ASSERT_TRUE(caught_up(2));
    program_.Kill();

    // While it is down: the rest of period 2, period 3, the start of period 4.
    log.period_lines(2, 4);
    log.period_lines(3, 6);
    log.period_lines(4, 2);

    // Run 2: period 2 is read again from its first line; periods 4 and 5
    // (read before and after the restart) go out; killed again while it
    // holds the first lines of period 6.
    start();
    ASSERT_TRUE(receive_through(4)) << "periods 2 and 3";
    log.period_lines(4, 3);
    log.period_lines(5, 5);
    log.period_lines(6, 2);
    ASSERT_TRUE(receive_through(6)) << "periods 4 and 5";
    ASSERT_TRUE(caught_up(6));
    program_.Kill();

    // While it is down: the rest of period 6, period 7, a late line of a
    // published period, period 8; nothing for period 9.
    log.period_lines(6, 3);
    log.period_lines(7, 4);
    log.late_line(1);
    log.period_lines(8, 3);
    log.closing_line(10);

    // Run 3: everything up to period 8 goes out; period 10 stays open.
    start();
    ASSERT_TRUE(receive_through(10)) << "periods 6 to 8";
    ASSERT_TRUE(caught_up(9));
    stop_and_check_each_period_once();

    // The resume files: the open period starts at the closing line; the mark
    // names the end of period 8 and every record published.
    EXPECT_EQ(testsupport::ReadFile(var_file("track")), track_text(std::to_string(log.closing_offset())));
    std::ostringstream mark;
    mark << log.period_start(9) << ".000000 " << log.expected().size() << ".000000 ";
    EXPECT_EQ(testsupport::ReadFile(var_file("state")), mark.str());
    std::string output = testsupport::ReadFile(home_.Path("aggregator.out"));
    EXPECT_NE(output.find("published already - discarded"), std::string::npos); // the late line
    EXPECT_NE(output.find("skipped: no time token"), std::string::npos);
    EXPECT_NE(output.find("skipped: time token is not a whole number of seconds: soon"), std::string::npos);
}

TEST_F(UsageAggregator, AQuietPeriodIsPublishedByItsCountdownAndNeverAgain)
{
    UsageLog &log = *log_;
    // Grace 1 s, tick 1 s: the expire countdown ends period 0 a few ticks
    // after its last line, with no later line to end it.
    start("1");
    log.period_lines(0, 4);
    ASSERT_TRUE(receive_through(1)) << "period 0 by its countdown";
    // Published from the ticker's thread: every line read is in it, so the
    // position is the end of the input.
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(var_file("track")) == track_text(file_size()); }))
        << testsupport::ReadFile(var_file("track"));
    ASSERT_TRUE(caught_up(1));

    // A late line of period 0 is discarded, also when read again after a kill.
    log.late_line(0);
    program_.Kill();
    start("1");
    log.period_lines(1, 2);
    log.closing_line(3);
    ASSERT_TRUE(receive_through(3)) << "period 1";
    stop_and_check_each_period_once();
    EXPECT_NE(testsupport::ReadFile(home_.Path("aggregator.out")).find("published already - discarded"),
              std::string::npos);
}

TEST_F(UsageAggregator, OutOfOrderLinesOfTheOpenPeriodCountAndEveryDiscardIsInTheSummary)
{
    UsageLog &log = *log_;
    start();
    log.period_lines(0, 3);
    log.period_lines(1, 4); // the last line is one second into period 1
    log.out_of_order_line(1);
    log.out_of_order_line(1);
    log.closing_line(3);    // publishes period 1; period 2 never had a line
    ASSERT_TRUE(receive_through(2)) << "periods 0 and 1";
    log.late_line(1); // published already
    log.late_line(2); // before the open period, never published
    ASSERT_TRUE(caught_up(2));
    stop_and_check_each_period_once();
    const std::string output = testsupport::ReadFile(home_.Path("aggregator.out"));
    EXPECT_NE(output.find("published already - discarded"), std::string::npos);
    EXPECT_NE(output.find("before the open period - discarded"), std::string::npos);
    EXPECT_NE(output.find("2 late records and 0 bad lines discarded in this run"), std::string::npos) << output;
}

TEST_F(UsageAggregator, BadSettingsStopTheStartWithAClearMessage)
{
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::string record;
        int status;
        const char *message;
    } cases[] = {
        {"zero tick", {"-tick", "0"}, "", 2, "-tick needs a number of seconds above 0"},
        {"mapping without a period",
         {},
         "VHUB {\nheader: 'Source=usage' header: 'Topic=demo' header: 'Analysis=period' header: 'Period=0'\n}\n",
         1,
         "every mapping needs the same Period above 0"},
        {"two periods",
         {},
         "VHUB {\nheader: 'Source=a' header: 'Topic=b' header: 'Analysis=c' header: 'Period=2'\n}\n"
         "VHUB {\nheader: 'Source=a' header: 'Topic=b' header: 'Analysis=d' header: 'Period=4'\n}\n",
         1,
         "every mapping needs the same Period above 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.record.empty())
            testsupport::WriteFile(home_.Path("usage.rec"), c.record);
        std::vector<std::string> argv{USAGE_AGGREGATOR_PROGRAM};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        argv.push_back(home_.Path("usage.props"));
        argv.push_back(log_->path());
        std::string out = home_.Path(std::string("bad-") + c.what + ".out");
        EXPECT_EQ(testsupport::RunProgram(argv, out, 20000ms), c.status);
        EXPECT_NE(testsupport::ReadFile(out).find(c.message), std::string::npos) << testsupport::ReadFile(out);
    }
}

} // namespace
