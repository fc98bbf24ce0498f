/*
 * Runs real servers as child processes for tests and makes the certificates they can be given. The
 * nginx and tinyproxy constructors take the same path: choose a port, write a config that names
 * it, start the child and wait until it accepts, with a new port on each retry. The scripted
 * server picks its own port and reports it on standard output. Each constructor returns only with
 * a peer that has answered, and throws otherwise. The config() methods read port_ and options_, so
 * both must be set before they are called.
 */
#include "Peers.h"

#include <filesystem>
#include <sstream>

namespace testsupport
{

namespace fs = std::filesystem;

// A self-signed certificate takes one openssl run. An issued one takes two: a signing request,
// then the signature with the issuer's key. The new key is written by the req run in both cases,
// which is why keyArgs is shared. The signing run passes no password, so the issuer's key has to
// be an unencrypted one.
Certificate MakeCertificate(const std::string &dir, const std::string &name, const CertificateOptions &options)
{
    const std::string openssl = FindProgram({"/usr/bin/openssl", "openssl"});
    const std::string base = dir + "/" + name;
    const std::string log = base + ".openssl.log";
    Certificate made{base + ".crt", base + ".key"};
    // The 0x prefix makes openssl read the number as hex: "10" becomes 0x10, which is serial 16,
    // where a bare 10 would be taken as decimal.
    const std::string serial = "0x" + (options.serialHex.empty() ? std::string("01") : options.serialHex);
    std::vector<std::string> keyArgs = {"-newkey", "rsa:" + std::to_string(options.rsaBits), "-keyout", made.key};
    if (options.keyPassword.empty()) {
        // Without -nodes openssl would encrypt the key and ask for a passphrase, which an
        // unattended test cannot answer.
        keyArgs.push_back("-nodes");
    } else {
        // Through a file, so the password never shows in a process list.
        WriteFile(base + ".pass", options.keyPassword + "\n");
        // openssl takes the first line of the file as the passphrase, so the newline written after
        // it is not part of the password.
        keyArgs.insert(keyArgs.end(), {"-passout", "file:" + base + ".pass"});
    }
    std::vector<std::string> argv;
    if (options.issuer == nullptr) {
        argv = {openssl,       "req",  "-x509", "-subj",         options.subject, "-days", std::to_string(options.days),
                "-set_serial", serial, "-out",  made.certificate};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        if (RunProgram(argv, log) != 0)
            throw SupportError("openssl req failed: " + FileTail(log));
    } else {
        // The request carries the subject and the new public key only; serial and lifetime are set
        // when the issuer signs.
        argv = {openssl, "req", "-new", "-subj", options.subject, "-out", base + ".csr"};
        argv.insert(argv.end(), keyArgs.begin(), keyArgs.end());
        if (RunProgram(argv, log) != 0)
            throw SupportError("openssl req failed: " + FileTail(log));
        // With -set_serial the number is given outright, so openssl needs no serial file beside
        // the CA.
        argv = {openssl,
                "x509",
                "-req",
                "-in",
                base + ".csr",
                "-CA",
                options.issuer->certificate,
                "-CAkey",
                options.issuer->key,
                "-set_serial",
                serial,
                "-days",
                std::to_string(options.days),
                "-out",
                made.certificate};
        if (RunProgram(argv, log) != 0)
            throw SupportError("openssl x509 failed: " + FileTail(log));
    }
    return made;
}

NginxPeer::NginxPeer(const std::string &dir, NginxOptions options) : dir_(dir), options_(std::move(options))
{
    fs::create_directories(dir_ + "/html");
    // nginx makes the individual temp folders itself, but not their parent, so tmp has to exist
    // before it starts.
    fs::create_directories(dir_ + "/tmp");
    WriteFile(dir_ + "/html/index.html", "<html><body>index</body></html>\n", 0644);
    const std::string nginx = FindProgram({"/usr/sbin/nginx", "nginx"});
    std::string lastLog;
    // Another process can take the port before nginx binds it, so each of the five attempts picks
    // a port afresh and rewrites the config to match.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        WriteFile(dir_ + "/nginx.conf", config());
        // "daemon off" keeps nginx in the foreground, so process_ stays the server itself instead
        // of a launcher that exits at once. The -e option sends errors met before the config is
        // read to the same folder.
        process_.Start(
            {nginx, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g", "daemon off;"},
            {.output = dir_ + "/output.log"});
        if (WaitUntilAccepting(process_, port_))
            return;
        // Stopped before its logs are read, so the tail includes what nginx wrote while ending.
        // Only the last attempt's logs reach the exception.
        process_.Stop();
        lastLog = FileTail(dir_ + "/error.log") + FileTail(dir_ + "/output.log");
    }
    throw SupportError("nginx did not start: " + lastLog);
}

// With times 0 this returns after the first read. An empty text is counted as 0 occurrences, so
// with times 1 it waits out the whole limit.
std::string NginxPeer::accessLogWith(const std::string &text, size_t times, std::chrono::milliseconds limit) const
{
    return accessLogWhen([&](const std::string &log) { return CountOf(log, text) >= times; }, limit);
}

std::string NginxPeer::accessLogWhen(const std::function<bool(const std::string &)> &ready,
                                     std::chrono::milliseconds limit) const
{
    // Kept outside the poll so that the caller gets the very text `ready` accepted; a fresh read
    // could already hold more lines.
    std::string log;
    WaitFor(
        [&] {
            log = accessLog();
            return ready(log);
        },
        limit);
    return log;
}

// Paths are written unquoted, so the folder and certificate paths must not contain spaces or
// semicolons.
std::string NginxPeer::config() const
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
    // The built-in temp locations may not be writable for the test's user, so all five are moved
    // below the peer's folder.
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
        // When no list is given the directive is left out and nginx's own default applies.
        if (!options_.ciphers.empty())
            c << "    ssl_ciphers " << options_.ciphers << ";\n";
        // "optional" lets a client without a certificate through; /whoami then shows verify=NONE.
        if (!options_.clientCa.empty())
            c << "    ssl_client_certificate " << options_.clientCa << ";\n"
              << "    ssl_verify_client optional;\n";
        // The doubled backslash leaves \n in the config, which nginx itself turns into the line
        // end of the answer.
        c << "    location = /whoami { default_type text/plain; return 200 \"$ssl_protocol $ssl_cipher "
             "sni=$ssl_server_name verify=$ssl_client_verify dn=$ssl_client_s_dn\\n\"; }\n";
    }
    c << options_.extraServer << "\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

TinyproxyPeer::TinyproxyPeer(const std::string &dir, TinyproxyOptions options) : dir_(dir), options_(std::move(options))
{
    fs::create_directories(dir_);
    const std::string tinyproxy = FindProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "tinyproxy"});
    std::string lastLog;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        WriteFile(dir_ + "/tinyproxy.conf", config());
        // -d keeps tinyproxy in the foreground, so process_ can watch and stop it.
        process_.Start({tinyproxy, "-d", "-c", dir_ + "/tinyproxy.conf"}, {.output = dir_ + "/output.log"});
        if (WaitUntilAccepting(process_, port_))
            return;
        process_.Stop();
        lastLog = FileTail(dir_ + "/tinyproxy.log") + FileTail(dir_ + "/output.log");
    }
    throw SupportError("tinyproxy did not start: " + lastLog);
}

std::string TinyproxyPeer::config() const
{
    std::ostringstream c;
    c << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "Allow 127.0.0.1\n"
      << "MaxClients 64\n"
      << "LogLevel Info\n"
      << "LogFile \"" << dir_ << "/tinyproxy.log\"\n";
    // No ConnectPort line at all means that CONNECT is allowed to any port, hence nothing is
    // written for an empty list.
    for (int p : options_.connectPorts)
        c << "ConnectPort " << p << "\n";
    // The user name alone decides: a password without a user turns no authentication on.
    if (!options_.basicAuthUser.empty())
        c << "BasicAuth " << options_.basicAuthUser << " " << options_.basicAuthPassword << "\n";
    return c.str();
}

ScriptPeer::ScriptPeer(const std::string &dir, ScriptOptions options) : dir_(dir)
{
    fs::create_directories(dir_);
    const std::string python = FindProgram({"/usr/bin/python3", "python3"});
    std::vector<std::string> argv = {
        python, LUMO_TEST_PEER_SERVER, "--root", dir_, "--mode", options.silent ? "silent" : "routes"};
    if (options.tls)
        argv.insert(argv.end(), {"--tls", options.certificate, options.key});
    // The pipe is what ReadLine reads the port announcement from.
    process_.Start(argv, {.output = dir_ + "/output.log", .pipeStdout = true});
    const std::string line = process_.ReadLine(60000ms); // ends as soon as it speaks
    // Matches only at the start of the line, so an empty line or any other text counts as a failed
    // start.
    if (line.rfind("PORT ", 0) != 0) {
        process_.Stop();
        throw SupportError("peer_server.py did not start: " + FileTail(dir_ + "/output.log"));
    }
    // Skips the five characters of "PORT ", so "PORT 40123" gives 40123.
    port_ = std::stoi(line.substr(5));
}

} // namespace testsupport
