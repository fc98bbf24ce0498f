/*
 * Real peers for the HTTP monitor's tests, started on 127.0.0.1 with
 * ephemeral ports, each in its own temporary directory, stopped with
 * bounded waits (SIGTERM, then SIGKILL to the peer's own process group).
 *
 * CMake: link the INTERFACE target lumo_http_test_peers (include path and
 * LUMO_TEST_PEERS_DIR, the folder of peer_server.py).
 *
 *   testpeers::TempDir dir;                        // removed with its contents
 *   // certificates, made by `openssl` now (serial in hex, any length)
 *   auto ca  = testpeers::makeCertificate(dir.path(), "ca", {.subject = "/CN=Test CA"});
 *   auto srv = testpeers::makeCertificate(dir.path(), "server",
 *                  {.subject = "/O=Tarnwell Test/CN=localhost", .serialHex = "7A3F..."});
 *   auto cli = testpeers::makeCertificate(dir.path(), "client",
 *                  {.subject = "/CN=client", .keyPassword = "pw", .issuer = &ca});
 *
 *   // nginx: plain, or TLS with .tls/.certificate/.key; .protocols
 *   // "TLSv1.2" for a TLS-1.2-only server; .clientCa asks for (optional)
 *   // client certificates; .extraServer adds directives to server {}.
 *   testpeers::NginxPeer web(dir.path() + "/web", {.tls = true,
 *                            .certificate = srv.certificate, .key = srv.key});
 *   web.writeFile("index.html", "<html>...</html>");   // into the doc root
 *   web.port(); web.accessLog();  // one line per request, format below
 *   //   GET /whoami answers "<protocol> <cipher> sni=<name> verify=<...>
 *   //   dn=<client subject>" on a TLS server.
 *
 *   // tinyproxy: an http proxy, CONNECT allowed to the listed ports
 *   // (all ports when empty); optional Basic authentication.
 *   testpeers::TinyproxyPeer proxy(dir.path() + "/proxy", {.connectPorts = {web.port()}});
 *
 *   // the scripted python3 server (peer_server.py lists its routes: /ok,
 *   // /silent, /close, /close-in-body, /slow, /chunked, /redirect, /404,
 *   // /large?size=N, /raw/<fixture file in root()>); .tls makes it HTTPS
 *   // and records the SNI name; .silent never speaks at all.
 *   testpeers::ScriptPeer odd(dir.path() + "/odd");
 *   odd.requests();  // every request head received, "----" before each
 *
 * Also for any other peer: freePort(), Process (a child in its own process
 * group, stopped on destruction), runProgram(argv, logFile, limit).
 *
 * Every constructor throws testpeers::PeerError when its peer cannot start
 * (the message carries the tail of the peer's log). Start peers from the
 * test's main thread: a peer is also ended when the thread that started it
 * ends (parent-death signal), so none outlives a crashed test.
 */
#ifndef LUMO_TEST_PEERS_H
#define LUMO_TEST_PEERS_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef LUMO_TEST_PEERS_DIR
#error "link lumo_http_test_peers: it defines LUMO_TEST_PEERS_DIR"
#endif

namespace testpeers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PeerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Files and directories ----

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The last `bytes` of a file, for error messages.
inline std::string fileTail(const std::string &path, size_t bytes = 2000)
{
    const std::string all = readFile(path);
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

inline void writeFile(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    fs::create_directories(fs::path(path).parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw PeerError("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            throw PeerError("cannot write " + path);
        }
        done += size_t(n);
    }
    close(fd);
}

// A private temporary directory, removed with its contents.
class TempDir {
public:
    explicit TempDir(const char *prefix = "lumo-peers")
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            throw PeerError("mkdtemp failed: " + std::string(strerror(errno)));
        path_ = buffer.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// ---- Processes ----

// An absolute program path: the first of `candidates` that is executable,
// else the name looked up in PATH.
inline std::string findProgram(const std::vector<std::string> &candidates)
{
    for (const auto &c : candidates)
        if (c.find('/') != std::string::npos && access(c.c_str(), X_OK) == 0)
            return c;
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        for (const auto &c : candidates)
            if (c.find('/') == std::string::npos && access((dir + "/" + c).c_str(), X_OK) == 0)
                return dir + "/" + c;
    throw PeerError("program not found: " + candidates.front());
}

// A child program in its own process group, output to a file (or standard
// output to a pipe). Stopped on destruction.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string> &argv, const std::string &outputFile, bool pipeStdout = false)
    {
        start(argv, outputFile, pipeStdout);
    }
    ~Process() { stop(); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void start(const std::vector<std::string> &argv, const std::string &outputFile, bool pipeStdout = false)
    {
        stop();
        // Everything the child needs is prepared before fork: between fork
        // and exec only async-signal-safe calls are allowed.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0)
            throw PeerError("cannot open " + outputFile);
        int pipeFds[2] = {-1, -1};
        if (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0) {
            close(out);
            throw PeerError("pipe failed");
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD})
                signal(s, SIG_DFL);
            dup2(devNull, 0);
            dup2(pipeStdout ? pipeFds[1] : out, 1);
            dup2(out, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out);
        if (devNull >= 0)
            close(devNull);
        if (pipeStdout)
            close(pipeFds[1]);
        if (pid_ < 0) {
            if (pipeStdout)
                close(pipeFds[0]);
            pid_ = 0;
            throw PeerError("fork failed");
        }
        setpgid(pid_, pid_);  // also from this side, so stop() never races the child
        stdoutPipe_ = pipeStdout ? pipeFds[0] : -1;
    }

    pid_t pid() const { return pid_; }

    // True while the child has not ended (reaps it when it has).
    bool running()
    {
        if (pid_ <= 0)
            return false;
        if (!leaderEnded())
            return true;
        reap();
        return false;
    }

    // The wait status of the ended child (valid once running() is false).
    int exitStatus() const { return exitStatus_; }

    // One line from the child's piped standard output within `limit`;
    // empty when none came.
    std::string readLine(std::chrono::milliseconds limit)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (stdoutPipe_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{stdoutPipe_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            char c = 0;
            if (read(stdoutPipe_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return std::string();
    }

    // SIGTERM (or `signal`) to the child's group, then SIGKILL when it has
    // not ended within `grace`. Reaps it.
    void stop(int signal = SIGTERM, std::chrono::milliseconds grace = 5000ms)
    {
        if (stdoutPipe_ >= 0) {
            close(stdoutPipe_);
            stdoutPipe_ = -1;
        }
        if (pid_ <= 0)
            return;
        kill(-pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!leaderEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        reap();
    }

private:
    // True when the group leader has ended; it stays a zombie (its id, and
    // so its group's id, cannot be reused) until reap().
    bool leaderEnded() const
    {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    // Kills what is left of the group (workers of a master that ended),
    // then collects the leader.
    void reap()
    {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &exitStatus_, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    int stdoutPipe_ = -1;
    int exitStatus_ = 0;
};

// Runs a program to its end within `limit`, output appended to logFile.
// Returns its exit status; throws when it cannot run or overruns.
inline int runProgram(const std::vector<std::string> &argv, const std::string &logFile,
                      std::chrono::milliseconds limit = 60000ms)
{
    Process p(argv, logFile);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw PeerError(argv.front() + " did not finish in time");  // p's destructor stops it
        std::this_thread::sleep_for(10ms);
    }
    const int status = p.exitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Ports ----

// A port that was free a moment ago (bound to 0 and released). Another
// process may take it first: starters retry on a clash.
inline int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw PeerError("cannot find a free port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// True once 127.0.0.1:port accepts a connection, while `process` runs;
// false when it ended or `limit` passed.
inline bool waitUntilAccepting(Process &process, int port, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && process.running()) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        if (connected)
            return process.running();
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- Certificates ----

struct Certificate {
    std::string certificate;  // PEM file
    std::string key;          // PEM file, encrypted when made with a password
};

struct CertificateOptions {
    std::string subject = "/CN=localhost";
    std::string serialHex{};          // any length; empty: 01
    int days = 30;
    std::string keyPassword{};        // empty: key not encrypted
    const Certificate *issuer = nullptr;  // null: self-signed (a CA)
    int rsaBits = 2048;
};

// Makes <dir>/<name>.crt and <name>.key with `openssl`.
inline Certificate makeCertificate(const std::string &dir, const std::string &name,
                                   const CertificateOptions &options = {})
{
    const std::string openssl = findProgram({"/usr/bin/openssl", "openssl"});
    const std::string base = dir + "/" + name;
    const std::string log = base + ".openssl.log";
    Certificate made{base + ".crt", base + ".key"};
    const std::string serial = "0x" + (options.serialHex.empty() ? std::string("01") : options.serialHex);
    std::vector<std::string> keyArgs = {"-newkey", "rsa:" + std::to_string(options.rsaBits), "-keyout", made.key};
    if (options.keyPassword.empty()) {
        keyArgs.push_back("-nodes");
    } else {
        // Through a file, so the password never shows in a process list.
        writeFile(base + ".pass", options.keyPassword + "\n");
        keyArgs.insert(keyArgs.end(), {"-passout", "file:" + base + ".pass"});
    }
    std::vector<std::string> argv;
    if (options.issuer == nullptr) {
        argv = {openssl, "req", "-x509", "-subj", options.subject, "-days", std::to_string(options.days),
                "-set_serial", serial, "-out", made.certificate};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        if (runProgram(argv, log) != 0)
            throw PeerError("openssl req failed: " + fileTail(log));
    } else {
        argv = {openssl, "req", "-new", "-subj", options.subject, "-out", base + ".csr"};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        if (runProgram(argv, log) != 0)
            throw PeerError("openssl req failed: " + fileTail(log));
        argv = {openssl, "x509", "-req", "-in", base + ".csr", "-CA", options.issuer->certificate,
                "-CAkey", options.issuer->key, "-set_serial", serial, "-days", std::to_string(options.days),
                "-out", made.certificate};
        if (runProgram(argv, log) != 0)
            throw PeerError("openssl x509 failed: " + fileTail(log));
    }
    return made;
}

// ---- nginx ----

struct NginxOptions {
    bool tls = false;
    std::string certificate{}, key{};       // with tls
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string ciphers{};                  // ssl_ciphers when set
    std::string clientCa{};                 // CA file: client certificates asked for (optional)
    std::string extraServer{};              // more directives inside server { }
};

// The access log's format: one line per request.
constexpr const char *kNginxLogFormat =
    "$request|$status|$body_bytes_sent|host=$http_host|ua=$http_user_agent|"
    "auth=$http_authorization|cookie=$http_cookie|sni=$ssl_server_name|proto=$ssl_protocol";

class NginxPeer {
public:
    NginxPeer(const std::string &dir, NginxOptions options = {}) : dir_(dir), options_(std::move(options))
    {
        fs::create_directories(dir_ + "/html");
        fs::create_directories(dir_ + "/tmp");
        testpeers::writeFile(dir_ + "/html/index.html", "<html><body>index</body></html>\n", 0644);
        const std::string nginx = findProgram({"/usr/sbin/nginx", "nginx"});
        std::string lastLog;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freePort();
            testpeers::writeFile(dir_ + "/nginx.conf", config());
            process_.start({nginx, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log",
                            "-g", "daemon off;"},
                           dir_ + "/output.log");
            if (waitUntilAccepting(process_, port_))
                return;
            process_.stop();
            lastLog = fileTail(dir_ + "/error.log") + fileTail(dir_ + "/output.log");
        }
        throw PeerError("nginx did not start: " + lastLog);
    }

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string docRoot() const { return dir_ + "/html"; }
    std::string accessLog() const { return readFile(dir_ + "/access.log"); }
    // The access log once `ready` holds for it: nginx writes a request's
    // line after it has answered, so a client can be done before the line
    // is there. Gives up (and returns what is there) after `limit`.
    std::string accessLogWhen(const std::function<bool(const std::string &)> &ready,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text = accessLog();
        while (!ready(text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = accessLog();
        }
        return text;
    }
    // The access log once it holds `needle` (as accessLogWhen).
    std::string accessLogWith(const std::string &needle) const
    {
        return accessLogWhen([&](const std::string &text) { return text.find(needle) != std::string::npos; });
    }
    std::string errorLog() const { return readFile(dir_ + "/error.log"); }
    // A file under the document root (directories made as needed).
    void writeFile(const std::string &relative, const std::string &content) const
    {
        testpeers::writeFile(docRoot() + "/" + relative, content, 0644);
    }
    void stop() { process_.stop(); }

private:
    std::string config() const
    {
        std::ostringstream c;
        // One process: the parent-death signal then ends all of nginx, and
        // it runs as the test's user, who owns the private doc root.
        c << "master_process off;\n"
          << "pid " << dir_ << "/nginx.pid;\n"
          << "lock_file " << dir_ << "/nginx.lock;\n"
          << "error_log " << dir_ << "/error.log info;\n"
          << "events { worker_connections 512; }\n"
          << "http {\n"
          << "  types { text/html html htm; text/plain txt; image/gif gif; image/png png; image/jpeg jpg jpeg;"
             " text/css css; application/javascript js; }\n"
          << "  default_type application/octet-stream;\n"
          << "  log_format peer '" << kNginxLogFormat << "';\n"
          << "  access_log " << dir_ << "/access.log peer;\n";
        for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c << "  " << t << "_temp_path " << dir_ << "/tmp/" << t << ";\n";
        c << "  keepalive_timeout 30;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << (options_.tls ? " ssl" : "") << ";\n"
          << "    server_name localhost;\n"
          << "    root " << dir_ << "/html;\n";
        if (options_.tls) {
            c << "    ssl_certificate " << options_.certificate << ";\n"
              << "    ssl_certificate_key " << options_.key << ";\n"
              << "    ssl_protocols " << options_.protocols << ";\n";
            if (!options_.ciphers.empty())
                c << "    ssl_ciphers " << options_.ciphers << ";\n";
            if (!options_.clientCa.empty())
                c << "    ssl_client_certificate " << options_.clientCa << ";\n"
                  << "    ssl_verify_client optional;\n";
            c << "    location = /whoami { default_type text/plain; return 200 \"$ssl_protocol $ssl_cipher "
                 "sni=$ssl_server_name verify=$ssl_client_verify dn=$ssl_client_s_dn\\n\"; }\n";
        }
        c << options_.extraServer << "\n"
          << "  }\n"
          << "}\n";
        return c.str();
    }

    std::string dir_;
    NginxOptions options_;
    int port_ = 0;
    Process process_;
};

// ---- tinyproxy ----

struct TinyproxyOptions {
    std::vector<int> connectPorts{};  // CONNECT allowed to these; empty: any port
    std::string basicAuthUser{}, basicAuthPassword{};  // proxy authentication when set
};

class TinyproxyPeer {
public:
    TinyproxyPeer(const std::string &dir, TinyproxyOptions options = {}) : dir_(dir), options_(std::move(options))
    {
        fs::create_directories(dir_);
        const std::string tinyproxy = findProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "tinyproxy"});
        std::string lastLog;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freePort();
            writeFile(dir_ + "/tinyproxy.conf", config());
            process_.start({tinyproxy, "-d", "-c", dir_ + "/tinyproxy.conf"}, dir_ + "/output.log");
            if (waitUntilAccepting(process_, port_))
                return;
            process_.stop();
            lastLog = fileTail(dir_ + "/tinyproxy.log") + fileTail(dir_ + "/output.log");
        }
        throw PeerError("tinyproxy did not start: " + lastLog);
    }

    int port() const { return port_; }
    std::string log() const { return readFile(dir_ + "/tinyproxy.log"); }
    void stop() { process_.stop(); }

private:
    std::string config() const
    {
        std::ostringstream c;
        c << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 30\n"
          << "Allow 127.0.0.1\n"
          << "MaxClients 64\n"
          << "LogLevel Info\n"
          << "LogFile \"" << dir_ << "/tinyproxy.log\"\n";
        for (int p : options_.connectPorts)
            c << "ConnectPort " << p << "\n";
        if (!options_.basicAuthUser.empty())
            c << "BasicAuth " << options_.basicAuthUser << " " << options_.basicAuthPassword << "\n";
        return c.str();
    }

    std::string dir_;
    TinyproxyOptions options_;
    int port_ = 0;
    Process process_;
};

// ---- the scripted python3 server ----

struct ScriptOptions {
    bool tls = false;
    std::string certificate{}, key{};  // with tls
    bool silent = false;          // accept, never read or write
};

class ScriptPeer {
public:
    ScriptPeer(const std::string &dir, ScriptOptions options = {}) : dir_(dir)
    {
        fs::create_directories(dir_);
        const std::string python = findProgram({"/usr/bin/python3", "python3"});
        std::vector<std::string> argv = {python, std::string(LUMO_TEST_PEERS_DIR) + "/peer_server.py", "--root",
                                         dir_, "--mode", options.silent ? "silent" : "routes"};
        if (options.tls)
            argv.insert(argv.end(), {"--tls", options.certificate, options.key});
        process_.start(argv, dir_ + "/output.log", true);
        const std::string line = process_.readLine(15000ms);
        if (line.rfind("PORT ", 0) != 0) {
            process_.stop();
            throw PeerError("peer_server.py did not start: " + fileTail(dir_ + "/output.log"));
        }
        port_ = std::stoi(line.substr(5));
    }

    int port() const { return port_; }
    // The folder of fixture files that /raw/<name> sends.
    const std::string &root() const { return dir_; }
    // A fixture for /raw/<name>: sent byte for byte, then the peer closes.
    void writeFixture(const std::string &name, const std::string &bytes) const
    {
        writeFile(dir_ + "/" + name, bytes);
    }
    // Every request head received so far ("----" before each; "SNI <name>"
    // first on a TLS peer).
    std::string requests() const { return readFile(dir_ + "/requests.log"); }
    void stop() { process_.stop(); }

private:
    std::string dir_;
    int port_ = 0;
    Process process_;
};

} // namespace testpeers

#endif
