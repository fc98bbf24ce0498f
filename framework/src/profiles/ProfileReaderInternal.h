// Pieces of the profile reader shared between its source files.
#ifndef LUMO_PROFILE_READER_INTERNAL_H
#define LUMO_PROFILE_READER_INTERNAL_H

#include <cstddef>
#include <string>

#include "QueryNode.h"

namespace lumo_profile {

// Appends `raw` to `dest` as one quoted token (a blank in front unless dest
// is empty). The "^" escapes written in the profile are kept for the query
// parsers; only a quote that no "^" escapes and a final "^" are escaped, so
// a field is always exactly one token.
void AppendQuotedToken(std::string &dest, const std::string &raw);

// Length that AppendQuotedToken would add.
size_t QuotedTokenLength(const std::string &dest, const std::string &raw);

// Appends `blanks` blanks and the quoted token when the text stays below
// `limit`; otherwise logs the lengths and returns false.
bool AppendLimited(std::string &text, const std::string &token, int blanks, size_t limit);

// tokenise_query on a string (see ProfileReader.h); `too_few` may be null.
int TokeniseQuery(std::string &query, const QueryLayout &layout, bool *too_few);

// The text of an element as a value: its whole text without leading line
// feeds (expat hands the line end after a start tag over as a piece of its
// own).
std::string CollectedValue(const std::string &text);

// The text with blanks, TABs, CRs and LFs trimmed from both ends (keywords
// and element names written on lines of their own).
std::string Trimmed(const std::string &text);

} // namespace lumo_profile

#endif
