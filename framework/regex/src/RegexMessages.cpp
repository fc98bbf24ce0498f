/*
 * Maps each error code to its fixed text and prints a given text to standard error behind a fixed
 * prefix. The two functions do not call each other: looking up a text prints nothing.
 */
#include "RegexMessages.h"

#include <stdio.h>

namespace lumo_regex {

// Returns string literals, which live as long as the program and must not be freed. The result is
// never null.
const char *RegexErrorText(RegexError error)
{
    switch (error) {
    case RegexError::NullCompileArgument: return "NULL argument to regcomp";
    case RegexError::TooBig: return "regexp too big";
    case RegexError::OutOfSpace: return "out of space";
    case RegexError::TooManyParens: return "too many ()";
    case RegexError::UnterminatedParen: return "unterminated ()";
    case RegexError::UnmatchedParen: return "unmatched ()";
    case RegexError::JunkOnEnd: return "internal error: junk on end";
    case RegexError::EmptyOperand: return "*+ operand could be empty";
    case RegexError::NestedRepeat: return "nested *?+";
    case RegexError::InvalidRange: return "invalid [] range";
    case RegexError::UnmatchedBracket: return "unmatched []";
    case RegexError::UnexpectedChar: return "internal error: \\0|) unexpected";
    case RegexError::RepeatFollowsNothing: return "?+* follows nothing";
    case RegexError::TrailingBackslash: return "trailing \\";
    case RegexError::EmptyLiteral: return "internal error: strcspn 0";
    case RegexError::NullExecArgument: return "NULL argument to regexec";
    case RegexError::CorruptedRegexp: return "corrupted regexp";
    case RegexError::RegexpCorruption: return "regexp corruption";
    case RegexError::CorruptedPointers: return "corrupted pointers";
    case RegexError::BadRepeatCall: return "internal error: bad call of regrepeat";
    }
    // Reached only by a value that is none of the enumerators. Without a default label, compilers
    // can warn when a new enumerator has no text.
    return "regexp corruption";
}

void ReportRegexError(const char *text)
{
    // The text is an argument, not the format, so a percent sign in it prints as it is.
    fprintf(stderr, "regexp(3): %s\n", text);
}

} // namespace lumo_regex
