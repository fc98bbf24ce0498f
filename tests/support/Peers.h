/*
 * Real peers for tests, started on 127.0.0.1 with ephemeral ports, each in
 * its own folder, stopped with bounded waits (SIGTERM, then SIGKILL to the
 * peer's own process group).
 *
 *   testsupport::TempDir dir;                       // removed with its contents
 *   // certificates, made by `openssl` now (serial in hex, any length)
 *   auto ca  = testsupport::MakeCertificate(dir.path(), "ca", {.subject = "/CN=Test CA"});
 *   auto srv = testsupport::MakeCertificate(dir.path(), "server",
 *                  {.subject = "/O=Tarnwell Test/CN=localhost", .serialHex = "7A3F..."});
 *   auto cli = testsupport::MakeCertificate(dir.path(), "client",
 *                  {.subject = "/CN=client", .keyPassword = "pw", .issuer = &ca});
 *
 *   // nginx: plain, or TLS with .tls/.certificate/.key; .protocols
 *   // "TLSv1.2" for a TLS-1.2-only server; .clientCa asks for (optional)
 *   // client certificates; .extraServer adds directives to server {}.
 *   testsupport::NginxPeer web(dir.path() + "/web", {.tls = true,
 *                              .certificate = srv.certificate, .key = srv.key});
 *   web.writeFile("index.html", "<html>...</html>");   // into the doc root
 *   web.port(); web.accessLog();  // one line per request, format below
 *   web.accessLogWith("GET /index.html", 2);  // waits for nginx to log them
 *   //   GET /whoami answers "<protocol> <cipher> sni=<name> verify=<...>
 *   //   dn=<client subject>" on a TLS server.
 *
 *   // tinyproxy: an http proxy, CONNECT allowed to the listed ports
 *   // (all ports when empty); optional Basic authentication.
 *   testsupport::TinyproxyPeer proxy(dir.path() + "/proxy", {.connectPorts = {web.port()}});
 *
 *   // the scripted python3 server (peers/peer_server.py lists its routes:
 *   // /ok, /silent, /close, /close-in-body, /slow, /chunked, /redirect,
 *   // /404, /large?size=N, /raw/<fixture file in root()>); .tls makes it
 *   // HTTPS and records the SNI name; .silent never speaks at all.
 *   testsupport::ScriptPeer odd(dir.path() + "/odd");
 *   odd.requests();  // every request head received, "----" before each
 *
 * Every constructor throws testsupport::SupportError when its peer cannot
 * start (the message carries the tail of the peer's log). Start peers from
 * the test's main thread (see ChildProcess.h).
 */
#ifndef LUMO_TEST_SUPPORT_PEERS_H
#define LUMO_TEST_SUPPORT_PEERS_H

#include "ChildProcess.h"
#include "LoopbackPorts.h"
#include "TempTree.h"
#include "TestFiles.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// ---- Certificates ----

struct Certificate {
    std::string certificate; // PEM file
    std::string key;         // PEM file, encrypted when made with a password
};

struct CertificateOptions {
    std::string subject = "/CN=localhost";
    std::string serialHex{};             // any length; empty: 01
    int days = 30;
    std::string keyPassword{};           // empty: key not encrypted
    const Certificate *issuer = nullptr; // null: self-signed (a CA)
    int rsaBits = 2048;
};

// Makes <dir>/<name>.crt and <name>.key with `openssl`.
Certificate MakeCertificate(const std::string &dir, const std::string &name, const CertificateOptions &options = {});

// ---- nginx ----

struct NginxOptions {
    bool tls = false;
    std::string certificate{}, key{}; // with tls
    std::string protocols = "TLSv1.2 TLSv1.3";
    std::string ciphers{};     // ssl_ciphers when set
    std::string clientCa{};    // CA file: client certificates asked for (optional)
    std::string extraServer{}; // more directives inside server { }
};

// The access log's format: one line per request.
constexpr const char *kNginxLogFormat =
    "$request|$status|$body_bytes_sent|host=$http_host|ua=$http_user_agent|"
    "auth=$http_authorization|cookie=$http_cookie|sni=$ssl_server_name|proto=$ssl_protocol";

class NginxPeer {
public:
    NginxPeer(const std::string &dir, NginxOptions options = {});

    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string docRoot() const { return dir_ + "/html"; }
    std::string accessLog() const { return ReadFile(dir_ + "/access.log"); }
    // The access log once it holds `text` at least `times` times: nginx
    // writes a request's line after it has answered, so a client that has its
    // answer may look before the line is there. Waits at most `limit`; then
    // the log as it is.
    std::string accessLogWith(const std::string &text, size_t times = 1,
                              std::chrono::milliseconds limit = 10000ms) const;
    // The access log once `ready` holds for it (for the same reason), or as
    // it is after `limit`.
    std::string accessLogWhen(const std::function<bool(const std::string &)> &ready,
                              std::chrono::milliseconds limit = 10000ms) const;
    std::string errorLog() const { return ReadFile(dir_ + "/error.log"); }
    // A file under the document root (directories made as needed).
    void writeFile(const std::string &relative, const std::string &content) const
    {
        WriteFile(docRoot() + "/" + relative, content, 0644);
    }
    void stop() { process_.Stop(); }

private:
    std::string config() const;

    std::string dir_;
    NginxOptions options_;
    int port_ = 0;
    ChildProcess process_;
};

// ---- tinyproxy ----

struct TinyproxyOptions {
    std::vector<int> connectPorts{};                  // CONNECT allowed to these; empty: any port
    std::string basicAuthUser{}, basicAuthPassword{}; // proxy authentication when set
};

class TinyproxyPeer {
public:
    TinyproxyPeer(const std::string &dir, TinyproxyOptions options = {});

    int port() const { return port_; }
    std::string log() const { return ReadFile(dir_ + "/tinyproxy.log"); }
    void stop() { process_.Stop(); }

private:
    std::string config() const;

    std::string dir_;
    TinyproxyOptions options_;
    int port_ = 0;
    ChildProcess process_;
};

// ---- the scripted python3 server ----

struct ScriptOptions {
    bool tls = false;
    std::string certificate{}, key{}; // with tls
    bool silent = false;              // accept, never read or write
};

class ScriptPeer {
public:
    ScriptPeer(const std::string &dir, ScriptOptions options = {});

    int port() const { return port_; }
    // The folder of fixture files that /raw/<name> sends.
    const std::string &root() const { return dir_; }
    // A fixture for /raw/<name>: sent byte for byte, then the peer closes.
    void writeFixture(const std::string &name, const std::string &bytes) const { WriteFile(dir_ + "/" + name, bytes); }
    // Every request head received so far ("----" before each; "SNI <name>"
    // first on a TLS peer).
    std::string requests() const { return ReadFile(dir_ + "/requests.log"); }
    void stop() { process_.Stop(); }

private:
    std::string dir_;
    int port_ = 0;
    ChildProcess process_;
};

} // namespace testsupport

#endif
