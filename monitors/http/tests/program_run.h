// One-shot transaction-mode runs of pqa_m_http and pqa_m_https for the
// program tests: a test's fields in query-line order, the service-level rule
// every run is given, and the run itself (tests/support's runner).
#ifndef LUMO_HTTP_PROGRAM_RUN_H
#define LUMO_HTTP_PROGRAM_RUN_H

#include "TransactionRun.h"

#include <string>
#include <vector>

namespace httprun {

using Result = testsupport::TransactionResult;

// The fields of one test by name; Line() lays them out for a program (the
// HTTPS program reads three certificate fields more).
struct Query {
    std::string host = "127.0.0.1", page = "/index.html", port = "80", local, timeout = "5", poll = "60";
    std::string retests = "0", retestInterval = "0", command = "GET", form, authType, domain, user, password;
    std::string sslCertificate, sslKey, sslKeyPassword, extra;
    std::string proxyCache = "false", proxy = "false", proxyServer, proxyPort, proxyAuthType, proxyDomain;
    std::string proxyUser, proxyPassword;
    std::vector<std::string> nameValues;

    std::string Line(bool https) const
    {
        std::vector<std::string> t = {host,           page,    port, local,    timeout, poll, retests,
                                      retestInterval, command, form, authType, domain,  user, password};
        if (https)
            t.insert(t.end(), {sslCertificate, sslKey, sslKeyPassword});
        t.insert(t.end(), {extra, proxyCache, proxy, proxyServer, proxyPort, proxyAuthType, proxyDomain, proxyUser,
                           proxyPassword});
        t.insert(t.end(), nameValues.begin(), nameValues.end());
        return testsupport::QueryLine(t);
    }
};

// A service-level rule line: FAILED when "status" is not 200.
inline const std::string kRules =
    "status\x1cNot answered with 200\x1c!=\x1c" "200\x1cINTEGER\x1c" "FAILED\x1c" "1\x1d\n";

// Runs `request.program` once in folder `base` with -transx, the query line
// (the HTTPS layout when the program is pqa_m_https) and the rule line.
inline Result Run(const std::string &base, const Query &test, testsupport::TransactionRequest request,
                  bool https = false)
{
    request.input = test.Line(https) + kRules;
    return testsupport::RunTransaction(base, request);
}

} // namespace httprun

#endif
