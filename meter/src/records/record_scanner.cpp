// The 14 rules of the record-file scanner, each a matcher that returns the
// length it would take at a position (0 for no match).
#include "record_scanner.h"

#include <algorithm>

namespace vexo {
namespace {

using View = std::string_view;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// A separator character at i: blank, tab, newline, comma, or the CR of a CR LF.
size_t separator_at(View s, size_t i)
{
    if (i >= s.size())
        return 0;
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ',')
        return 1;
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
        return 2;
    return 0;
}

size_t skip_separators(View s, size_t i)
{
    for (size_t n; (n = separator_at(s, i)) != 0;)
        i += n;
    return i;
}

size_t skip_digits(View s, size_t i)
{
    while (i < s.size() && is_digit(s[i]))
        ++i;
    return i;
}

bool at(View s, size_t i, View word)
{
    return s.substr(i, word.size()) == word;
}

// Row 1.
size_t match_separators(View s, size_t i)
{
    return skip_separators(s, i) - i;
}

// Rows 2-4: keyword (all upper or all lower case), optional separators, "{".
size_t match_opener(View s, size_t i, View upper, View lower)
{
    if (!at(s, i, upper) && !at(s, i, lower))
        return 0;
    size_t j = skip_separators(s, i + upper.size());
    return j < s.size() && s[j] == '{' ? j + 1 - i : 0;
}

// Row 6: letters or underscores, ":", optional separators. `run_end` is
// the end of the run of letters and underscores that holds i.
size_t match_field_name(View s, size_t i, size_t run_end)
{
    if (run_end == i || run_end >= s.size() || s[run_end] != ':')
        return 0;
    return skip_separators(s, run_end + 1) - i;
}

// A part of an address: digits or a single "*"; returns the index after it or 0.
size_t address_part(View s, size_t i, bool star_allowed)
{
    if (star_allowed && i < s.size() && s[i] == '*')
        return i + 1;
    size_t j = skip_digits(s, i);
    return j == i ? 0 : j;
}

// Four parts separated by "."; returns the index after them or 0.
size_t dotted(View s, size_t i, bool star_allowed)
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.')
                return 0;
            ++i;
        }
        i = address_part(s, i, star_allowed);
        if (i == 0)
            return 0;
    }
    return i;
}

size_t close_paren(View s, size_t start, size_t j)
{
    return j != 0 && j < s.size() && s[j] == ')' ? j + 1 - start : 0;
}

// Row 7.
size_t match_address(View s, size_t i)
{
    if (i >= s.size() || s[i] != '(')
        return 0;
    if (at(s, i, "(DEFAULT)") || at(s, i, "(default)"))
        return 9;
    return close_paren(s, i, dotted(s, i + 1, true));
}

// Row 8.
size_t match_address_mask(View s, size_t i)
{
    if (i >= s.size() || s[i] != '(')
        return 0;
    size_t j = dotted(s, i + 1, false);
    if (j == 0 || j >= s.size() || s[j] != '/')
        return 0;
    size_t k = skip_digits(s, j + 1);
    return k == j + 1 ? 0 : close_paren(s, i, k);
}

// Row 9: "(", letters g, k, m, digits, ")".
size_t match_number(View s, size_t i)
{
    if (i >= s.size() || s[i] != '(')
        return 0;
    size_t j = i + 1;
    while (j < s.size() && (s[j] == 'g' || s[j] == 'k' || s[j] == 'm'))
        ++j;
    size_t k = skip_digits(s, j);
    return k == j ? 0 : close_paren(s, i, k);
}

// Row 10.
size_t match_range(View s, size_t i)
{
    if (i >= s.size() || s[i] != '(')
        return 0;
    size_t j = skip_digits(s, i + 1);
    if (j == i + 1 || j >= s.size() || s[j] != '-')
        return 0;
    size_t k = skip_digits(s, j + 1);
    return k == j + 1 ? 0 : close_paren(s, i, k);
}

// Row 11.
size_t match_all(View s, size_t i)
{
    return at(s, i, "(ALL)") || at(s, i, "(all)") ? 5 : 0;
}

bool is_string_char(char c)
{
    if (c < ' ' || c > 'z')
        return false;
    switch (c) {
    case '"': case '`': case '#': case '%': case '\'': case '+': case ';': case '?': case '^':
        return false;
    default:
        return true;
    }
}

// Row 12: "'", one or more string characters, "'".
size_t match_string(View s, size_t i)
{
    if (i >= s.size() || s[i] != '\'')
        return 0;
    size_t j = i + 1;
    while (j < s.size() && is_string_char(s[j]))
        ++j;
    return j > i + 1 && j < s.size() && s[j] == '\'' ? j + 1 - i : 0;
}

// Row 13: "#" up to the end of its line (the newline is left as a
// separator); the end of the input ends a comment too.
size_t match_comment(View s, size_t i)
{
    if (i >= s.size() || s[i] != '#')
        return 0;
    size_t j = s.find('\n', i);
    return (j == View::npos ? s.size() : j) - i;
}

} // namespace

Lexeme RecordScanner::next()
{
    for (;;) {
        Lexeme lex;
        lex.line = line_;
        if (pos_ >= in_.size())
            return lex; // End

        // Only the rows that can start with this character are tried.
        struct Candidate {
            size_t length;
            Token token; // End marks the skipped rows (separator, comment)
        };
        Candidate best{1, Token::Other}; // row 14, the last resort
        // Every row tried comes before row 14, and rows are tried from the
        // later to the earlier, so ">=" lets the earlier row win a tie.
        auto consider = [&best](size_t length, Token token) {
            if (length > 0 && length >= best.length)
                best = {length, token};
        };
        const char c = in_[pos_];
        if (separator_at(in_, pos_) != 0) {
            consider(match_separators(in_, pos_), Token::End);
        } else if (c == '}') {
            best = {1, Token::Closer};
        } else if (c == '(') {
            // Rows 7-11, tried from the last so that earlier rows win ties.
            Candidate rows[] = {{match_all(in_, pos_), Token::All},
                                {match_range(in_, pos_), Token::Range},
                                {match_number(in_, pos_), Token::Number},
                                {match_address_mask(in_, pos_), Token::AddressMask},
                                {match_address(in_, pos_), Token::Address}};
            for (const Candidate &r : rows)
                consider(r.length, r.token);
        } else if (c == '\'') {
            consider(match_string(in_, pos_), Token::String);
        } else if (c == '#') {
            consider(match_comment(in_, pos_), Token::End);
        } else if (is_name_char(c)) {
            // A run of letters that is not a field name comes out one letter
            // at a time: its end is found once, not again for every letter.
            if (pos_ >= name_run_end_) {
                name_run_end_ = pos_;
                while (name_run_end_ < in_.size() && is_name_char(in_[name_run_end_]))
                    ++name_run_end_;
            }
            Candidate rows[] = {{match_field_name(in_, pos_, name_run_end_), Token::FieldName},
                                {match_opener(in_, pos_, "SERVICETYPE", "servicetype"), Token::ServiceTypeOpener},
                                {match_opener(in_, pos_, "ENRICH", "enrich"), Token::EnrichOpener},
                                {match_opener(in_, pos_, "VHUB", "vhub"), Token::VhubOpener}};
            for (const Candidate &r : rows)
                consider(r.length, r.token);
        }
        const Candidate *chosen = &best;
        View text = in_.substr(pos_, chosen->length);
        pos_ += chosen->length;
        line_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        if (chosen->token == Token::End)
            continue; // separator or comment

        lex.token = chosen->token;
        lex.text = text;
        if (lex.token == Token::FieldName)
            lex.text = text.substr(0, text.find(':'));
        return lex;
    }
}

} // namespace vexo
