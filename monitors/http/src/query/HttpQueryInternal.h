// Shared pieces of the query parser and the secret masking.
#ifndef LUMO_HTTP_QUERY_INTERNAL_H
#define LUMO_HTTP_QUERY_INTERNAL_H

#include <string>
#include <vector>

#include "QueryNode.h"

namespace lumo::http {

// The fields of the query text in order, by their meaning. The HTTP build
// has no SSL client tokens: its positions from 14 on are those below minus 3.
enum QueryField {
    kFieldServer = 0,
    kFieldPage,
    kFieldPort,
    kFieldLocalAddress,
    kFieldTimeout,
    kFieldPollInterval,
    kFieldRetests,
    kFieldRetestInterval,
    kFieldCommand,
    kFieldFormName,
    kFieldAuthType,
    kFieldDomain,
    kFieldUser,
    kFieldPassword,
    kFieldSslCertificate,
    kFieldSslKey,
    kFieldSslKeyPassword,
    kFieldExtra,
    kFieldProxyCache,
    kFieldProxy,
    kFieldProxyServer,
    kFieldProxyPort,
    kFieldProxyAuthType,
    kFieldProxyDomain,
    kFieldProxyUser,
    kFieldProxyPassword,
    kFieldCount // first name-value token
};

// The field of token `position` in the build in force; kFieldCount for a
// name-value token.
int FieldOfPosition(int position);

// Splits a query text as the monitor reads it: blanks, TAB, CR and LF
// separate; double and single quotes; "^" escapes (removed afterwards); the
// list ends at an unquoted token beginning with "#".
std::vector<std::string> SplitQueryText(const char *query);

// A token quoted as the profile reader writes it: "..." with a double quote
// and "^" written as ^" and ^^.
std::string QuoteToken(const std::string &token);

// A node's text slot as a string ("" for none).
std::string SlotText(const QueryNode *node, int slot);

} // namespace lumo::http

#endif
