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
// as a token (bounded by the text's ends or by anything that is not a
// letter or digit); nothing to do for an empty community.
std::string Scrub(const std::string &text, const std::string &community);
// The script library's mask (ScriptMask) for what a run produces: `text`
// scrubbed of the community `community` (a const std::string *) points
// to, malloc'd; null when memory runs out.
char *ScrubbedCopy(const char *text, void *community);
// Whether the community stands in `text` as a token.
bool HoldsCommunity(const std::string &text, const std::string &community);
// `text` as a message shows it: the community masked, every byte but
// letters, digits, "_", "." and "-" as \xHH, cut after 200 characters.
std::string Shown(const std::string &text, const std::string &community);

// Whether `text` as a whole is a decimal figure ("12", "-0.5", "1e3"),
// and its value.
bool ParseFigure(const std::string &text, long double *value);
// A script's output value as the result shows it: a figure as it is,
// anything else scrubbed.
std::string ShownValue(const std::string &value, const std::string &community);
// Why a script's output name cannot name an element ("" when it can): it
// must be letters, digits, "_", "." and "-", not begin with "_" and not
// hold the community.
std::string RefusedOutputName(const std::string &name, const std::string &community);
// Why the averageRTT output cannot be taken ("" when it can): it must be
// a figure from 0 to the test's time limit in milliseconds.
std::string RefusedAverage(const std::string &value, long limitMs, const std::string &community);

} // namespace lumo::rping

#endif
