// Scanner of the properties file: comments, numbers, quoted texts, names.
#include "PropScanner.h"
#include "LumoZepInternal.h"

namespace {

// Splits a stream into tokens over a buffer that grows by blocks. The scan functions look ahead
// with peek, which calls fill when bytes run out, and consume input with advance only once the
// token's extent is known. Because fill can move the buffer, they hold offsets from pos_ and take
// a pointer into it only after the last peek. Overlong tokens and read errors leave as
// PropScanError.
constexpr std::size_t kBlock = 8192;

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameChar(int c)
{
    return isLetter(c) || isDigit(c) || c == '_' || c == '-';
}

} // namespace

void PropScanner::fill()
{
    // Drops consumed bytes only when they make up at least half the buffer, which keeps the
    // copying small: with 8192 bytes and pos_ at 5000, 3192 are moved to the front. Offsets
    // relative to pos_ stay valid.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kBlock);
    const std::size_t got = std::fread(buf_.data() + old, 1, kBlock, in_);
    buf_.resize(old + got);
    if (got == 0) {
        eof_ = true;
        readError_ = std::ferror(in_) != 0;
    }
}

// Returns the byte as 0 to 255, or -1 past the end. The unsigned cast keeps a byte of 255 apart
// from -1.
int PropScanner::peek(std::size_t ahead)
{
    while (pos_ + ahead >= buf_.size() && !eof_)
        fill();
    if (pos_ + ahead >= buf_.size())
        return -1;
    return static_cast<unsigned char>(buf_[pos_ + ahead]);
}

// Bounds how far the buffer can grow for one token or comment; a length of exactly kMaxToken still
// passes.
void PropScanner::checkLength(std::size_t length) const
{
    if (length > kMaxToken)
        throw PropScanError{"token too long"};
}

int PropScanner::next()
{
    for (;;) {
        const int c = peek(0);
        if (c < 0) {
            if (readError_)
                throw PropScanError{"read error"};
            return END;
        }
        if (c == ' ' || c == '\t') {
            advance(1);
            continue;
        }
        if (c == '\n') {
            ++line_;
            advance(1);
            continue;
        }
        if (c == '#') {
            // A comment needs its line end; without one the "#" is a stray byte.
            std::size_t k = 1;
            int d;
            while ((d = peek(k)) >= 0 && d != '\n')
                checkLength(++k);
            if (d == '\n') {
                advance(k + 1);
                ++line_;
                continue;
            }
            advance(1);
            return '#';
        }
        // A minus sign counts only directly before a digit; otherwise it is returned as a single
        // character.
        if (isDigit(c) || (c == '-' && isDigit(peek(1))))
            return scanNumber();
        if (c == '"')
            return scanString();
        if (isLetter(c))
            return scanName();
        // Any other byte is its own token. The parser relies on this for ":" and rejects the rest.
        advance(1);
        return c;
    }
}

int PropScanner::scanNumber()
{
    std::size_t k = peek(0) == '-' ? 1 : 0;
    while (isDigit(peek(k)))
        checkLength(++k);
    int token = INT;
    // The point belongs to the number only if a digit follows: "12.5" is a FLOAT, while "12."
    // yields INT 12 and then a separate ".".
    if (peek(k) == '.' && isDigit(peek(k + 1))) {
        k += 1;
        while (isDigit(peek(k)))
            checkLength(++k);
        token = FLOAT;
    }
    text_.assign(buf_.data() + pos_, k);
    advance(k);
    return token;
}

int PropScanner::scanString()
{
    // The text runs to the first quote behind an even number of backslashes;
    // line ends inside it are kept and not counted.
    std::size_t k = 1;
    for (;;) {
        const int c = peek(k);
        if (c < 0) {
            // No closing quote: the opening quote is a stray byte.
            advance(1);
            return '"';
        }
        if (c == '"' && _LumoZepPropCountEscapes(buf_.data() + pos_ + 1,
                                                  static_cast<int>(k - 1)) % 2 == 0)
            break;
        checkLength(++k);
    }
    // Stores the text without its quotes but with its backslashes. For "a\"b" the closing quote is
    // at k = 5, so the 4 characters a\"b are kept and 6 are consumed.
    text_.assign(buf_.data() + pos_ + 1, k - 1);
    advance(k + 1);
    return STRING;
}

int PropScanner::scanName()
{
    // Starts at 1 because next() has already checked that the first character is a letter.
    std::size_t k = 1;
    while (isNameChar(peek(k)))
        checkLength(++k);
    text_.assign(buf_.data() + pos_, k);
    advance(k);
    return NAME;
}
