// Scanner of the record-file language: the longest match wins, between
// matches of equal length the earlier rule. Separators and comments are
// skipped; every newline read advances the line count.
#ifndef VEXO_RECORD_SCANNER_H
#define VEXO_RECORD_SCANNER_H

#include <cstddef>
#include <string_view>

namespace vexo {

enum class Token {
    End,
    VhubOpener,
    EnrichOpener,
    ServiceTypeOpener,
    Closer,
    FieldName,
    Address,     // kind 2
    AddressMask, // kind 1
    Number,      // kind 3
    Range,       // kind 5
    All,         // kind 4
    String,      // kind 6
    Other
};

struct Lexeme {
    Token token = Token::End;
    std::string_view text; // the field name without colon and separators; values as written
    int line = 1;          // line on which the token starts
};

class RecordScanner {
public:
    explicit RecordScanner(std::string_view input) : in_(input) {}
    Lexeme next();
    int line() const { return line_; }

private:
    std::string_view in_;
    size_t pos_ = 0;
    int line_ = 1;
    size_t name_run_end_ = 0; // end of the run of name characters last measured
};

} // namespace vexo

#endif
