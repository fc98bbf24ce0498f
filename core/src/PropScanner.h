// Tokens of a properties file, read from a stream in blocks.
#ifndef LUMOZEP_PROP_SCANNER_H
#define LUMOZEP_PROP_SCANNER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// An internal failure of the scanner (read error, token beyond the limit);
// reported by the reader like a syntax error, never by ending the process.
struct PropScanError {
    const char *message;
};

class PropScanner {
public:
    // Token codes: 0 the end of the input, a byte value for a stray character
    // (only ':' is valid), else one of these.
    enum Token { END = 0, NAME = 257, STRING = 258, FLOAT = 259, INT = 260 };

    // Longest token, comment included, that the scanner accepts.
    static constexpr std::size_t kMaxToken = 1u << 20;

    explicit PropScanner(std::FILE *in) : in_(in) {}

    // The next token; throws PropScanError or std::bad_alloc.
    int next();
    // The text of the last NAME, STRING (between its quotes, as written),
    // INT or FLOAT token.
    const std::string &text() const { return text_; }
    // Line ends read so far outside STRING tokens (comments included).
    int line() const { return line_; }

private:
    int peek(std::size_t ahead);
    void advance(std::size_t count) { pos_ += count; }
    void fill();
    void checkLength(std::size_t length) const;
    int scanNumber();
    int scanString();
    int scanName();

    std::FILE *in_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool readError_ = false;
    int line_ = 0;
    std::string text_;
};

#endif
