/*
 * Match / no-match search over a compiled program with a lazily built DFA.
 *
 * Each input byte costs one table lookup once its state exists; a new state
 * costs one pass over the program. The state cache is bounded: when it grows
 * past its budget it is dropped and rebuilt from the current state, so the
 * search stays linear in the text (at most program-size work per byte) and
 * memory stays bounded whatever the expression and the text.
 *
 * A matcher is used by one thread at a time; keep one per thread or per user.
 */
#ifndef LUMO_REGEX_DFA_H
#define LUMO_REGEX_DFA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "RegexProgram.h"

namespace lumo_regex {

class DfaMatcher {
public:
    static constexpr size_t kDefaultBudget = 128 * 1024;

    // `program` must stay valid (and attached) for the matcher's life.
    explicit DfaMatcher(const Program &program, size_t budgetBytes = kDefaultBudget);

    // True when the expression matches somewhere in text[0, length).
    bool Search(const unsigned char *text, size_t length);

    // Times the cache was dropped (for tests of the bounded-memory path).
    size_t flushes() const { return flushes_; }

private:
    struct State {
        uint32_t first; // into pcs_
        uint32_t count;
        bool match;
        int8_t acceptsAtEnd; // -1 not yet known
    };

    int32_t StartState(bool atTextStart);
    int32_t Step(int32_t state, unsigned cls);
    bool AcceptsAtEnd(int32_t state, bool atTextStart);
    void Closure(bool atTextStart, bool atTextEnd);
    int32_t Intern(const std::vector<int32_t> &pcs);
    void Flush();

    const Program &program_;
    const size_t budget_;
    const uint32_t classes_;
    size_t used_ = 0;
    size_t flushes_ = 0;

    std::vector<State> states_;
    std::vector<int32_t> pcs_;
    std::vector<int32_t> next_; // states_ x classes_, -1 unknown
    std::unordered_map<std::string, int32_t> index_;
    int32_t startAtTextStart_ = -1;
    int32_t startElsewhere_ = -1;
    bool restartIsEmpty_ = false;

    // Scratch for closures.
    std::vector<uint32_t> mark_;
    uint32_t generation_ = 0;
    std::vector<int32_t> stack_;
    std::vector<int32_t> seeds_;
    std::vector<int32_t> closure_;
    std::string key_;
};

} // namespace lumo_regex

#endif
