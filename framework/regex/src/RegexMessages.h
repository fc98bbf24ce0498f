/*
 * The engine's error texts. They are the texts users and operators already
 * know from the classic regexp(3) interface, so they are kept word for word.
 */
#ifndef LUMO_REGEX_MESSAGES_H
#define LUMO_REGEX_MESSAGES_H

namespace lumo_regex {

enum class RegexError {
    NullCompileArgument,
    TooBig,
    OutOfSpace,
    TooManyParens,
    UnterminatedParen,
    UnmatchedParen,
    JunkOnEnd,
    EmptyOperand,
    NestedRepeat,
    InvalidRange,
    UnmatchedBracket,
    UnexpectedChar,
    RepeatFollowsNothing,
    TrailingBackslash,
    EmptyLiteral,
    NullExecArgument,
    CorruptedRegexp,
    RegexpCorruption,
    CorruptedPointers,
    BadRepeatCall,
};

// The fixed text of an error.
const char *RegexErrorText(RegexError error);

// Writes "regexp(3): <text>\n" to standard error, the interface's error channel.
void ReportRegexError(const char *text);

} // namespace lumo_regex

#endif
