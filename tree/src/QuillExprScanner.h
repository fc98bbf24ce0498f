// Tokens of a tree expression.
#ifndef LUMO_QUILLEXPRSCANNER_H
#define LUMO_QUILLEXPRSCANNER_H

#include <string>
#include <string_view>

namespace quill::expr {

enum class Tok { End, Number, Path, Plus, Minus, Times, Divide, Open, Close };

struct Token {
    Tok kind = Tok::End;
    std::string text; // the digits of a Number, the path (without "$") of a Path
};

// Reads tokens from a text; holds no state beyond its own position.
class __attribute__((visibility("hidden"))) Scanner {
public:
    Scanner(std::string_view text, bool debug) : text_(text), debug_(debug) {}
    Token next();

private:
    std::string_view text_;
    size_t at_ = 0;
    bool debug_;
};

} // namespace quill::expr

#endif
