// Input: an expression, a NUL, a text. Compiling must never crash, and the
// two matchers must agree on every text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RegexDfa.h"
#include "RegexPike.h"
#include "RegexProgram.h"
#include "RegexSyntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t split = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const std::string expression(reinterpret_cast<const char *>(data), split < 2048 ? split : 2048);
    const std::string text =
        nul != nullptr ? std::string(reinterpret_cast<const char *>(nul + 1), size - split - 1) : "";
    const std::string line = text.substr(0, text.find('\0'));

    std::vector<unsigned char> block;
    lumo_regex::RegexError error;
    if (!lumo_regex::CompileExpression(expression.c_str(), &block, &error))
        return 0;
    lumo_regex::Program program;
    if (!program.Attach(block.data(), &error))
        abort(); // a fresh compile is always well formed
    lumo_regex::DfaMatcher dfa(program, 2048); // small: the cache overflows often
    const auto *bytes = reinterpret_cast<const unsigned char *>(line.data());
    const bool byDfa = dfa.Search(bytes, line.size());
    long spans[2 * lumo_regex::kMaxGroups];
    const bool byPike = lumo_regex::PikeSearch(program, bytes, line.size(), spans);
    if (byDfa != byPike)
        abort();
    if (byPike && (spans[0] < 0 || spans[0] > spans[1] || spans[1] > static_cast<long>(line.size())))
        abort();
    return 0;
}
