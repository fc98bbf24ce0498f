// Scanner for tree expressions.
#include "QuillExprScanner.h"

#include <cstdio>

namespace quill::expr {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isPathChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.' ||
           c == '/' || c == '@' || c == '[' || c == ']' || c == ':';
}

} // namespace

Token Scanner::next()
{
    while (at_ < text_.size()) {
        char c = text_[at_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at_;
            continue;
        }
        if (isDigit(c)) {
            size_t start = at_;
            while (at_ < text_.size() && isDigit(text_[at_]))
                ++at_;
            // A "." belongs to the number only when digits follow it.
            if (at_ + 1 < text_.size() && text_[at_] == '.' && isDigit(text_[at_ + 1])) {
                ++at_;
                while (at_ < text_.size() && isDigit(text_[at_]))
                    ++at_;
            }
            Token t{Tok::Number, std::string(text_.substr(start, at_ - start))};
            if (debug_)
                std::printf("DEBUG: SCANNER: found a Number: %s\n", t.text.c_str());
            return t;
        }
        if (c == '$') {
            size_t start = ++at_;
            while (at_ < text_.size() && isPathChar(text_[at_]))
                ++at_;
            // "/" separates node path steps, which all come before "@"; in the
            // property name (and in a path without "@") it is a division.
            std::string_view run = text_.substr(start, at_ - start);
            size_t atSign = run.find('@');
            size_t slash = run.find('/', atSign == std::string_view::npos ? 0 : atSign);
            if (slash != std::string_view::npos) {
                run = run.substr(0, slash);
                at_ = start + slash;
            }
            Token t{Tok::Path, std::string(run)};
            if (debug_)
                std::printf("DEBUG: SCANNER: found a path=%s\n", t.text.c_str());
            return t;
        }
        ++at_;
        Tok kind;
        switch (c) {
        case '+': kind = Tok::Plus; break;
        case '-': kind = Tok::Minus; break;
        case '*': kind = Tok::Times; break;
        case '/': kind = Tok::Divide; break;
        case '(': kind = Tok::Open; break;
        case ')': kind = Tok::Close; break;
        default:
            // Stray characters are ignored; they are only shown when tracing, so
            // a host's standard output (transaction mode) is never disturbed.
            if (debug_)
                std::printf("DEBUG: SCANNER: ignored character %c\n", c);
            continue;
        }
        if (debug_)
            std::printf("DEBUG: SCANNER: found operator %c\n", c);
        return Token{kind, {}};
    }
    return Token{};
}

} // namespace quill::expr
