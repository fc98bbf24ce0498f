// LumoNURLOpen against real files and real web servers on 127.0.0.1: our own
// server script (well-behaved and misbehaving answers) and python's
// http.server. The log goes to standard error, which each test captures.
#include "LumoZepUtils.h"
#include "LumoZepMsg.h"
#include "UtilsInternal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A helper process (a web server) with its standard input and output on
// pipes. It dies with the test: closing its input ends our own server, and
// the parent-death signal covers a crash.
class Peer {
public:
    explicit Peer(std::vector<std::string> argv)
    {
        // Both pipes are close-on-exec, so the helper keeps just the copies placed on 0 and 1. If
        // it inherited the write end of its own input, closing ours would not give it end of file.
        // When a pipe cannot be made, the members stay at -1, wait_for_port returns -1 at once and
        // stop has nothing to do.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        // Taken before the fork because the death signal covers a parent that dies after prctl. If
        // the parent is already gone by then, getppid gives another number and the child leaves by
        // itself.
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(91);
            dup2(in[0], 0);
            dup2(out[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, 2); // keep its request log out of ours
            // The array borrows the characters of argv, which live until exec replaces the
            // process. execvp needs the null entry to find the end.
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from
            // the test process, which would otherwise run or be written twice.
            _exit(92);
        }
        // The parent must drop the child's ends. With out[1] still open here, a read would not
        // report end of file after the helper dies.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Peer() { stop(); }

    // Reads output lines until one holds `marker` followed by a port number;
    // the bound is generous for a busy machine, the wait ends once it is told.
    int wait_for_port(const std::string &marker)
    {
        std::string seen;
        // Just the polls that bring nothing add to the bound, 600 of 100 ms each, so a helper that
        // keeps talking does not use it up.
        for (int waited = 0; waited < 60000 && stdout_ >= 0;) {
            // The search runs over everything read so far, because a read can end in the middle of
            // the marker or the number.
            size_t at = seen.find(marker);
            if (at != std::string::npos) {
                size_t digits = at + marker.size();
                size_t end = seen.find_first_not_of("0123456789", digits);
                // A number counts once a character follows it. With marker "PORT ", the text "PORT
                // 41" is kept waiting, as more digits may come; "PORT 4123\n" has digits at 5 and
                // end at 9 and gives 4123. The second condition keeps an empty string away from
                // stoi, which would throw.
                if (end != std::string::npos && end > digits)
                    return std::stoi(seen.substr(digits, end - digits));
            }
            struct pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                waited += 100;
                continue;
            }
            char buf[256];
            ssize_t n = read(stdout_, buf, sizeof buf);
            // End of file means the helper has closed its output, usually by exiting, so waiting
            // longer is pointless and the caller gets -1.
            if (n <= 0)
                break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return -1;
    }

    // Closes the pipes, asks with SIGTERM, polls up to 500 times 10 ms (about 5 seconds), then
    // kills. The child is reaped on either path so no zombie stays. Resetting the members to -1
    // makes a second call, such as the one from the destructor, do nothing.
    void stop()
    {
        if (stdin_ >= 0)
            close(stdin_);
        if (stdout_ >= 0)
            close(stdout_);
        stdin_ = stdout_ = -1;
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
        // SIGKILL cannot be caught or ignored, so the blocking wait after it is expected to end.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Reads from the current position to the end and appends by count, so zero bytes are kept. The
// final empty read leaves the end-of-file flag set, which a caller can check with feof.
std::string slurp(FILE *f)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

// Each test: its own TARNHOME, standard error (the log stream) captured in a
// file, Debug level, and short time limits so the silent cases end quickly.
class NURLOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/nurl_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp_ = pattern;
        setenv("TARNHOME", tmp_.c_str(), 1);
        // Text still in the buffer belongs to the old destination and must leave before descriptor
        // 2 is exchanged.
        fflush(stderr);
        saved_stderr_ = dup(2);
        int fd = open((tmp_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, 2);
        close(fd);
        LumoZepMsgSetStream(stderr);
        LumoZepMsgSetLevel(LumoZepMSG_DEBUG);
        // These limits decide how long the silent and stalled answers below hold up a test. One
        // test lowers the first of them further for its connect.
        _LumoZepNURLSetTimeLimits(3000, 1000, 10000);
    }

    void TearDown() override
    {
        _LumoZepNURLSetTimeLimits(0, 0, 0);
        // The flush comes before descriptor 2 is restored, otherwise the last messages of this
        // test would appear on the real standard error.
        fflush(stderr);
        dup2(saved_stderr_, 2);
        close(saved_stderr_);
        // With an error code remove_all reports a failure there and does not throw, so cleanup
        // trouble does not fail a test.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // Returns everything logged since SetUp, read through its own descriptor so the write position
    // stays put. Tests that look at one call note the size before it and search the text after
    // that offset.
    std::string log()
    {
        fflush(stderr);
        std::ifstream in(tmp_ / "log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Starts our server script once per test that needs it.
    int server_port()
    {
        // A server that did not report a port is not started again: server_ is set and port_ stays
        // -1. Tests therefore assert that the port is positive before they build addresses from
        // it. The -u switch turns off Python's output buffering, so the port line reaches the pipe
        // at once.
        if (!server_) {
            server_ = std::make_unique<Peer>(
                std::vector<std::string>{"python3", "-u", NURL_TEST_SERVER});
            port_ = server_->wait_for_port("PORT ");
        }
        return port_;
    }

    std::string url(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(server_port()) + path;
    }

    fs::path tmp_;
    int saved_stderr_ = -1;
    // Destroyed with the fixture object, which is after TearDown, so the server outlives the
    // temporary directory for a moment.
    std::unique_ptr<Peer> server_;
    int port_ = -1;
};

TEST_F(NURLOpen, PlainPathAndFileUrlOpenTheFile)
{
    fs::path file = tmp_ / "props" / "a.props";
    fs::create_directories(file.parent_path());
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before it is opened again below.
    std::ofstream(file) << "Name = demo\n";
    for (const std::string &target : {file.string(), "file://" + file.string()}) {
        SCOPED_TRACE(target);
        FILE *f = LumoNURLOpen(target.c_str(), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(slurp(f), "Name = demo\n");
        fclose(f);
    }
    EXPECT_EQ(LumoNURLOpen((tmp_ / "missing").c_str(), "r"), nullptr);
}

TEST_F(NURLOpen, FileModeIsPassedOn)
{
    fs::path file = tmp_ / "written";
    // The file does not exist yet, so an open that ignored the mode and used "r" would return null
    // here.
    FILE *f = LumoNURLOpen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    fclose(f);
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
}

TEST_F(NURLOpen, HttpSendsExactlyTheRequestForThePath)
{
    int port = server_port();
    ASSERT_GT(port, 0);
    const std::string with_port = "127.0.0.1:" + std::to_string(port);
    const std::string by_name = "localhost:" + std::to_string(port);
    // The echo path returns the received request as the body, so the comparison shows the bytes
    // that were sent. The numeric host and the name must yield the same request, with no header
    // lines and nothing about the host in it.
    for (const std::string &host : {with_port, by_name}) {
        SCOPED_TRACE(host);
        FILE *f = LumoNURLOpen(("http://" + host + "/echo/p/q").c_str(), "r");
        ASSERT_NE(f, nullptr) << log();
        EXPECT_EQ(slurp(f), "GET /echo/p/q HTTP/1.0\r\n\r\n");
        fclose(f);
    }
    EXPECT_NE(log().find("Debug: HTTP response: HTTP/1.0 200 OK"), std::string::npos) << log();
}

// The body is a std::string because one answer contains a zero byte, where a C string would end.
struct GoodAnswer {
    const char *path;
    std::string body;
};

TEST_F(NURLOpen, HttpBodyIsDeliveredExactly)
{
    // The binary body is built with its length of 9 so that the zero byte does not cut it short.
    // It also holds a blank line, which must not be taken for the end of the head a second time.
    const GoodAnswer answers[] = {
        {"/nolength", "to the end\n"},                      // read to the end of the connection
        {"/extra", "hello"},                                // nothing past Content-Length
        {"/binary", std::string("a\0b\r\n\r\nc\xff", 9)},  // bytes as they are
        {"/http11", "ok"},                                  // other version, header case, blanks
        {"/empty", ""},
    };
    ASSERT_GT(server_port(), 0);
    for (const GoodAnswer &a : answers) {
        SCOPED_TRACE(a.path);
        FILE *f = LumoNURLOpen(url(a.path).c_str(), "r");
        ASSERT_NE(f, nullptr) << log();
        EXPECT_EQ(slurp(f), a.body);
        // Tells a real end of the stream from a read error, since fread returns 0 for both.
        EXPECT_TRUE(feof(f));
        fclose(f);
    }
}

TEST_F(NURLOpen, HttpStreamSeeksAndRefusesWrites)
{
    ASSERT_GT(server_port(), 0);
    // The mode asks for writing too, yet the stream has to stay read-only.
    FILE *f = LumoNURLOpen(url("/extra").c_str(), "r+");
    ASSERT_NE(f, nullptr) << log();
    EXPECT_EQ(fseek(f, 0, SEEK_END), 0);
    // The position at the end equals the body length, 5 for "hello", so the bytes the server sends
    // past Content-Length are not in the stream.
    EXPECT_EQ(ftell(f), 5);
    EXPECT_EQ(fseek(f, 1, SEEK_SET), 0);
    EXPECT_EQ(fgetc(f), 'e');
    rewind(f);
    EXPECT_EQ(slurp(f), "hello");
    // The refusal must come from fputs itself; a stream that just buffered the byte would report
    // the failure later, at a flush or close.
    EXPECT_EQ(fputs("x", f), EOF);
    fclose(f);
}

struct BadAnswer {
    const char *path;
    const char *logged; // the specific Error text
};

TEST_F(NURLOpen, HttpFailuresGiveNoStream)
{
    // The first four answers carry the digits 200 in a header, in the reason text, as the start of
    // a longer number, or without an HTTP version. None may pass as success, so a plain search for
    // 200 would fail here.
    const BadAnswer answers[] = {
        {"/404-with-200", "Error: HTTP: HTTP/1.0 404 Not Found\r\nX-Count: 200"},
        {"/200-in-reason", "Error: HTTP: HTTP/1.0 500 Error 200"},
        {"/2000", "Error: HTTP: HTTP/1.0 2000 OK"},
        {"/not-http", "Error: HTTP: 200 OK"},
        {"/nothing-here", "Error: HTTP: HTTP/1.0 404 Not Found"},
        {"/short", "Error: HTTP body ended after 10 of 100 bytes"},
        {"/headless", "Error: HTTP response ended inside its head"},
        {"/long-head", "Error: HTTP response head longer than 16640 bytes"},
        {"/chunked", "Error: HTTP body framing not supported"},
        {"/bad-length", "Error: HTTP body framing not supported"},
        {"/two-lengths", "Error: HTTP body framing not supported"},
        {"/huge-length", "Error: HTTP body of 999999999999 bytes is over the limit"},
        {"/silent", "Error: HTTP read: Connection timed out"},
        {"/stall-body", "Error: HTTP read: Connection timed out"},
    };
    ASSERT_GT(server_port(), 0);
    for (const BadAnswer &a : answers) {
        SCOPED_TRACE(a.path);
        // Several answers share the same message, so the search is limited to what this call
        // added. An earlier entry could otherwise satisfy the check.
        size_t before = log().size();
        EXPECT_EQ(LumoNURLOpen(url(a.path).c_str(), "r"), nullptr);
        std::string text = log().substr(before);
        EXPECT_NE(text.find(a.logged), std::string::npos) << text;
        EXPECT_NE(text.find("Error: HTTP GET failed"), std::string::npos) << text;
    }
}

TEST_F(NURLOpen, ControlBytesAreRefusedBeforeAnythingIsSent)
{
    // Bytes that would add request lines, or name another file than the log shows.
    const std::string texts[] = {
        url("/echo/p\r\nHost: elsewhere"),
        url("/echo/p\nq"),
        url("/echo/p\tq"),
        url("/echo/\x7f"),
        (tmp_ / "a\nb").string(),
        "file://" + (tmp_ / "a\rb").string(),
    };
    // This file really exists, so the null result for its path comes from the refusal and not from
    // a missing file.
    std::ofstream(tmp_ / "a\nb") << "x";
    for (const std::string &text : texts) {
        size_t before = log().size();
        EXPECT_EQ(LumoNURLOpen(text.c_str(), "r"), nullptr);
        std::string written = log().substr(before);
        EXPECT_NE(written.find("Error: Failed to process URL: control character at offset"),
                  std::string::npos)
            << written;
        // A logged response would mean that the request had gone out before the check.
        EXPECT_EQ(written.find("HTTP response"), std::string::npos) << written;
    }
}

TEST_F(NURLOpen, MalformedAndUnknownUrlsAreRefused)
{
    // In order: no path after the host, twice; an empty host, twice; a letter in the port; an
    // empty port; and ports outside 1 to 65535. The last number does not fit in 32 bits, so a
    // conversion that wraps must not turn it into a usable port.
    const char *malformed[] = {
        "http://127.0.0.1",       "http://127.0.0.1:8080", "http://:80/x",
        "http:///x",              "http://h:8x/y",         "http://h:/y",
        "http://h:0/y",           "http://h:65536/y",      "http://h:99999999999/y",
    };
    for (const char *text : malformed) {
        EXPECT_EQ(LumoNURLOpen(text, "r"), nullptr);
        // The newline in the expected text makes the message end with this exact address, as the
        // log still holds the messages for earlier ones.
        EXPECT_NE(log().find(std::string("Error: Failed to process URL: ") + text + "\n"),
                  std::string::npos)
            << text << "\n" << log();
    }
    EXPECT_EQ(LumoNURLOpen("ftp://127.0.0.1/x", "r"), nullptr);
    EXPECT_NE(log().find("Error: Unknown url type: ftp:\n"), std::string::npos) << log();
}

TEST_F(NURLOpen, OverlongRequestIsRefused)
{
    ASSERT_GT(server_port(), 0);
    // "GET /" + path + " HTTP/1.0\r\n\r\n" must fit in 16640 bytes with its terminator.
    const size_t frame = std::strlen("GET / HTTP/1.0\r\n\r\n");
    // The frame is 18 characters and "echo/" is 5, leaving 16616 for the filler. The request is
    // then 18 + 5 + 16616 = 16639 characters, or 16640 with the terminator. One more "a" below
    // goes over.
    std::string fits = "echo/" + std::string(16639 - frame - 5, 'a');
    FILE *f = LumoNURLOpen(url("/" + fits).c_str(), "r");
    ASSERT_NE(f, nullptr) << log();
    EXPECT_EQ(slurp(f).size(), 16639u);
    fclose(f);

    EXPECT_EQ(LumoNURLOpen(url("/" + fits + "a").c_str(), "r"), nullptr);
    EXPECT_NE(log().find("Error: HTTP request for a path of"), std::string::npos) << log();
}

TEST_F(NURLOpen, RefusedConnectionIsReported)
{
    // A port that was just free and has no listener.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, which lets bind pick a free one; getsockname then tells which. The
    // socket is closed without ever listening, so a connect to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    close(fd);
    std::string text = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    EXPECT_EQ(LumoNURLOpen(text.c_str(), "r"), nullptr);
    EXPECT_NE(log().find("Error: connectport: Connection refused"), std::string::npos) << log();
}

TEST_F(NURLOpen, ConnectToAFullListenerTimesOut)
{
    // A listener that never accepts, with its queue filled: further
    // connection attempts get no answer at all.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ASSERT_EQ(listen(listener, 0), 0);

    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Stored before the connect so that each descriptor is closed at the end, whatever the
        // outcome. They stay open until then to keep their places in the queue.
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            continue;
        struct pollfd p = {fd, POLLOUT, 0};
        // errno must be read before poll can change it, which the order of && ensures. A connect
        // that is in progress and still not writable after 300 ms shows that the queue takes no
        // more.
        full = errno == EINPROGRESS && poll(&p, 1, 300) == 0;
    }
    if (full) {
        _LumoZepNURLSetTimeLimits(500, 1000, 10000);
        std::string text = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
        EXPECT_EQ(LumoNURLOpen(text.c_str(), "r"), nullptr);
        EXPECT_NE(log().find("Error: connectport: Connection timed out"), std::string::npos)
            << log();
    }
    for (int fd : fillers)
        close(fd);
    close(listener);
    // The skip returns from the test, so it stands after the sockets are closed. For the same
    // reason the checks above use EXPECT, which carries on after a failure.
    if (!full)
        GTEST_SKIP() << "this kernel answers connections beyond the listen queue";
}

TEST_F(NURLOpen, ReadsFromPythonHttpServer)
{
    fs::create_directories(tmp_ / "www" / "etc");
    std::ofstream(tmp_ / "www" / "etc" / "monitor.props") << "MessageLevel = 2\n";
    // Port 0 lets the server choose, and its start line names the port after " port ". This local
    // helper ends with the test body, before TearDown removes the directory it serves.
    Peer web({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
              (tmp_ / "www").string()});
    int port = web.wait_for_port(" port ");
    ASSERT_GT(port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    FILE *f = LumoNURLOpen((base + "/etc/monitor.props").c_str(), "r");
    ASSERT_NE(f, nullptr) << log();
    EXPECT_EQ(slurp(f), "MessageLevel = 2\n");
    fclose(f);

    EXPECT_EQ(LumoNURLOpen((base + "/etc/none.props").c_str(), "r"), nullptr);
    // Checks up to the status code and leaves out the reason text, whose wording belongs to
    // Python's server.
    EXPECT_NE(log().find("Error: HTTP: HTTP/1.0 404"), std::string::npos) << log();
}

} // namespace
