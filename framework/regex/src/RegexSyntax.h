/*
 * Parser for the expression syntax: branches joined by "|", pieces made of an
 * atom and an optional "*", "+" or "?", atoms "(...)", ".", "^", "$", "[...]",
 * "\c" and plain characters. It applies the same acceptance rules as the
 * classic engine (an operand of "*" or "+" that can match empty is refused, at
 * most nine groups, the compiled-size limit) so that exactly the same
 * expressions are accepted and refused with the same texts.
 */
#ifndef LUMO_REGEX_SYNTAX_H
#define LUMO_REGEX_SYNTAX_H

#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "RegexMessages.h"

namespace lumo_regex {

// Groups 1..9 may be written; group 0 is the whole match.
constexpr int kMaxGroups = 10;
// The classic compiled form must stay below this size.
constexpr long kMaxProgramSize = 32767;

struct Node {
    enum Kind {
        Empty,       // matches the empty text
        Literal,     // `text`, byte for byte
        AnyByte,     // "."
        ByteSet,     // `bytes` (a bracket list, negation already applied)
        TextStart,   // "^"
        TextEnd,     // "$"
        Group,       // `group`, one child
        Alternation, // children in priority order
        Sequence,    // children in order
        Star,        // one child, 0 or more, greedy
        Plus,        // one child, 1 or more, greedy
        Optional,    // one child, 0 or 1, greedy
    };
    explicit Node(Kind k) : kind(k) {}
    Kind kind;
    std::string text;
    std::bitset<256> bytes;
    int group = 0;
    std::vector<std::unique_ptr<Node>> children;
};

struct Syntax {
    std::unique_ptr<Node> root;
    int groups = 1;          // including group 0
    long classicSize = 0;    // size of the classic compiled form
};

// Parses `expression`. On failure returns false and sets *error; nothing is
// thrown except std::bad_alloc.
bool ParseExpression(const char *expression, Syntax *out, RegexError *error);

} // namespace lumo_regex

#endif
