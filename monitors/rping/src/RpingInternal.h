// What the remote-ping monitor's parts share.
#ifndef LUMO_RPING_INTERNAL_H
#define LUMO_RPING_INTERNAL_H

#include <string>
#include <vector>

namespace lumo::rping {

// Longest token of a query.
constexpr int kTokenSize = 256;

// The query's tokens: blank, TAB, CR and LF separate; double and single
// quotes; "^" escapes (removed here); an unquoted token beginning with "#"
// ends the query. `escapesFailed` is set when a token could not be
// unescaped.
std::vector<std::string> SplitQuery(const char *query, bool *escapesFailed);

// `text` with the community replaced by its masked form wherever it stands
// as a whole token (not inside a longer word, figure, address or OID);
// nothing to do for an empty community.
std::string Scrub(const std::string &text, const std::string &community);

} // namespace lumo::rping

#endif
