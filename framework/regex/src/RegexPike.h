/*
 * Search that also reports where the match lies: a breadth-first simulation
 * of the program (one thread per program position, kept in priority order),
 * so it runs in time linear in the text. It gives the leftmost match and,
 * among matches starting there, the one the classic engine's rules choose:
 * earlier alternatives first, repetitions as long as possible.
 */
#ifndef LUMO_REGEX_PIKE_H
#define LUMO_REGEX_PIKE_H

#include <cstddef>

#include "RegexProgram.h"

namespace lumo_regex {

// True on a match; then spans[2g] and spans[2g+1] hold the start and end
// offsets of group g (0 the whole match) or -1 for a group that took no part.
// `spans` has room for 2 * kMaxGroups values.
bool PikeSearch(const Program &program, const unsigned char *text, size_t length, long *spans);

} // namespace lumo_regex

#endif
