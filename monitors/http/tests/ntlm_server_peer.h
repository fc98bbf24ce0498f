// The scripted NTLM server (auth_ntlm_server.py) as a peer of the
// authentication tests: started in its own folder with the password in a
// file there, its port read from its first output line, its verdicts in
// verdicts.log, stopped on destruction. Needs LUMO_NTLM_SERVER.
#ifndef LUMO_HTTP_NTLM_SERVER_PEER_H
#define LUMO_HTTP_NTLM_SERVER_PEER_H

#include "ChildProcess.h"
#include "TestFiles.h"

#include <filesystem>
#include <string>
#include <vector>

namespace authtest {

class NtlmServerPeer {
public:
    // `args`: the server's options (mode, legs, user, ...); `lifetime`: the
    // seconds after which it ends by itself.
    NtlmServerPeer(const std::string &dir, const std::vector<std::string> &args, const std::string &password,
                   int lifetime)
        : dir_(dir)
    {
        std::filesystem::create_directories(dir_);
        testsupport::WriteFile(dir_ + "/password", password);
        std::vector<std::string> argv = {testsupport::FindProgram({"/usr/bin/python3", "python3"}),
                                         LUMO_NTLM_SERVER,
                                         "--password-file",
                                         dir_ + "/password",
                                         "--log",
                                         dir_ + "/verdicts.log",
                                         "--lifetime",
                                         std::to_string(lifetime)};
        argv.insert(argv.end(), args.begin(), args.end());
        process_.Start(argv, {.output = dir_ + "/output.log", .pipeStdout = true});
        const std::string line = process_.ReadLine(std::chrono::seconds(15));
        if (line.rfind("PORT ", 0) != 0)
            throw testsupport::SupportError("NTLM server did not start: " + testsupport::ReadFile(dir_ + "/output.log"));
        port_ = std::stoi(line.substr(5));
    }

    int port() const { return port_; }
    // What the server decided, one line per exchange.
    std::string Verdicts() const { return testsupport::ReadFile(dir_ + "/verdicts.log"); }

private:
    std::string dir_;
    testsupport::ChildProcess process_;
    int port_ = 0;
};

} // namespace authtest

#endif
