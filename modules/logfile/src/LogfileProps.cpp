// The log-file module's settings file: one "DataFile = path" line.
#include "LogfileInternal.h"

#include <fstream>

namespace lumo::logfile {

// Finds the log path by splitting each settings line with getWord, testing word 1 and then
// fetching word 3 from the first match. Word 2 is skipped unchecked, so "DataFile : /x" works,
// while "DataFile=/x" is a single word and does not match.
int getWord(std::string &destination, std::string_view line, int wordNumber, std::string_view separators)
{
    destination.clear();
    int words = 0;
    bool inQuotes = false, inWord = false;
    for (char c : line) {
        const bool separator = !inQuotes && separators.find(c) != std::string_view::npos;
        if (separator) {
            if (inWord && words == wordNumber)
                return 0;
            inWord = false;
            continue;
        }
        // Counted before the quote is dropped, so "" is a word of its own, though empty.
        if (!inWord) {
            inWord = true;
            ++words;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (words == wordNumber && c != '\n' && c != '\r')
            destination += c;
    }
    // The last word has no separator after it, so the line's end closes it, even inside an open
    // quote.
    if (inWord && words == wordNumber)
        return 0;
    destination.clear();
    return -1;
}

std::optional<std::string> ReadDataFilePath(const char *propFile, const std::string &defaultPath)
{
    if (propFile == nullptr)
        return std::nullopt;
    std::ifstream in(propFile);
    if (!in)
        return std::nullopt;
    constexpr std::size_t kLineMax = 255;
    constexpr std::string_view kSeparators = " \t";
    std::string line, word;
    while (std::getline(in, line)) {
        if (line.size() > kLineMax)
            line.resize(kLineMax);
        if (getWord(word, line, 1, kSeparators) == 0 && word == "DataFile") {
            getWord(word, line, 3, kSeparators); // fewer words: an empty path
            return word;
        }
    }
    return defaultPath;
}

} // namespace lumo::logfile
