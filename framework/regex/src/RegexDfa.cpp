/*
 * Answers whether a program matches anywhere in a text by running it as a DFA whose states are
 * built on demand. A state is the sorted set of instructions that may run next: Closure computes
 * the set, Intern gives it an id and a row in next_, and Step fills one cell of that row. Search
 * walks the rows byte by byte and calls Step only for cells still at -1. Ids are indexes that die
 * with each Flush, so an id held across a call to Intern may be stale; the one it returns is
 * current.
 */
#include "RegexDfa.h"

#include <algorithm>
#include <cstring>

namespace lumo_regex {

namespace {
// Rough bytes per state beyond its program counters and table row: the map
// node, its key string header and the state record.
constexpr size_t kStateOverhead = 96;
} // namespace

DfaMatcher::DfaMatcher(const Program &program, size_t budgetBytes)
    : program_(program), budget_(budgetBytes), classes_(program.header->classCount),
      mark_(program.header->instCount, 0)
{
    // Finds out once whether a match can start after offset 0. The set is empty when every path
    // begins with the text-start check, as in "^ab".
    seeds_.push_back(0);
    Closure(false, false);
    restartIsEmpty_ = closure_.empty();
}

// Follows the empty moves from seeds_ into closure_: the consuming
// instructions, the match, and (unless at the end) the end-of-text checks.
void DfaMatcher::Closure(bool atTextStart, bool atTextEnd)
{
    // A mark equal to generation_ means visited in this call, so mark_ needs clearing only when
    // the counter wraps to 0.
    if (++generation_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        generation_ = 1;
    }
    closure_.clear();
    stack_.assign(seeds_.rbegin(), seeds_.rend());
    const Inst *code = program_.inst;
    while (!stack_.empty()) {
        const int32_t pc = stack_.back();
        stack_.pop_back();
        if (mark_[pc] == generation_)
            continue;
        mark_[pc] = generation_;
        const Inst &i = code[pc];
        switch (i.op) {
        case kOpJump:
            stack_.push_back(i.x);
            break;
        case kOpSplit:
            stack_.push_back(i.y);
            stack_.push_back(i.x);
            break;
        case kOpSave:
            stack_.push_back(pc + 1);
            break;
        case kOpTextStart:
            if (atTextStart)
                stack_.push_back(pc + 1);
            break;
        case kOpTextEnd:
            if (atTextEnd)
                stack_.push_back(pc + 1);
            else
                closure_.push_back(pc);
            break;
        default:
            closure_.push_back(pc);
            break;
        }
    }
    // Equal sets must give equal keys in Intern, whatever order the moves were followed in.
    std::sort(closure_.begin(), closure_.end());
}

int32_t DfaMatcher::Intern(const std::vector<int32_t> &pcs)
{
    key_.assign(reinterpret_cast<const char *>(pcs.data()), pcs.size() * sizeof(int32_t));
    auto found = index_.find(key_);
    if (found != index_.end())
        return found->second;

    // The key's bytes count twice, once for index_ and once for pcs_. With 3 counters and 5
    // classes a state costs 96 + 24 + 20 = 140, so 936 of them fit the default budget. An empty
    // cache takes a state even above the budget.
    const size_t cost = kStateOverhead + 2 * key_.size() + classes_ * sizeof(int32_t);
    if (used_ + cost > budget_ && !states_.empty())
        Flush();

    State s{};
    s.first = static_cast<uint32_t>(pcs_.size());
    s.count = static_cast<uint32_t>(pcs.size());
    s.acceptsAtEnd = -1;
    for (int32_t pc : pcs)
        if (program_.inst[pc].op == kOpMatch)
            s.match = true;
    pcs_.insert(pcs_.end(), pcs.begin(), pcs.end());
    const int32_t id = static_cast<int32_t>(states_.size());
    states_.push_back(s);
    next_.resize(next_.size() + classes_, -1);
    index_.emplace(key_, id);
    used_ += cost;
    return id;
}

void DfaMatcher::Flush()
{
    ++flushes_;
    states_.clear();
    pcs_.clear();
    next_.clear();
    index_.clear();
    used_ = 0;
    startAtTextStart_ = -1;
    startElsewhere_ = -1;
}

int32_t DfaMatcher::StartState(bool atTextStart)
{
    int32_t &cached = atTextStart ? startAtTextStart_ : startElsewhere_;
    if (cached < 0) {
        seeds_.assign(1, 0);
        Closure(atTextStart, false);
        cached = Intern(closure_);
    }
    return cached;
}

int32_t DfaMatcher::Step(int32_t state, unsigned cls)
{
    const unsigned char b = program_.header->classByte[cls];
    seeds_.clear();
    const State &s = states_[state];
    for (uint32_t k = 0; k < s.count; ++k) {
        const int32_t pc = pcs_[s.first + k];
        if (program_.Consumes(pc, b))
            seeds_.push_back(pc + 1);
    }
    // A match may also begin at the next offset.
    seeds_.push_back(0);
    Closure(false, false);
    // After a flush the row of `state` is gone, and the cell would lie in some other state's row
    // or in none. The target was interned after the flush, so its id holds.
    const size_t flushesBefore = flushes_;
    const int32_t target = Intern(closure_);
    if (flushes_ == flushesBefore)
        next_[static_cast<size_t>(state) * classes_ + cls] = target;
    return target;
}

bool DfaMatcher::AcceptsAtEnd(int32_t state, bool atTextStart)
{
    // The answer is cached only away from the text start, because at offset 0 the text-start check
    // passes too: "$^" accepts an empty text for that reason.
    State &s = states_[state];
    if (!atTextStart && s.acceptsAtEnd >= 0)
        return s.acceptsAtEnd != 0;
    // The end-of-text checks held in the state now pass.
    seeds_.assign(pcs_.begin() + s.first, pcs_.begin() + s.first + s.count);
    Closure(atTextStart, true);
    bool accepts = false;
    for (int32_t pc : closure_)
        if (program_.inst[pc].op == kOpMatch)
            accepts = true;
    if (!atTextStart)
        states_[state].acceptsAtEnd = accepts ? 1 : 0;
    return accepts;
}

bool DfaMatcher::Search(const unsigned char *text, size_t length)
{
    if (!program_.MayMatch(text, length))
        return false;
    int32_t state = StartState(true);
    if (states_[state].match)
        return true;
    const unsigned char *classOf = program_.header->classOf;
    for (size_t at = 0; at < length; ++at) {
        const unsigned cls = classOf[text[at]];
        int32_t target = next_[static_cast<size_t>(state) * classes_ + cls];
        if (target < 0)
            target = Step(state, cls);
        state = target;
        const State &s = states_[state];
        if (s.match)
            return true;
        // With "^ab" and the text "xab", the byte x leaves no instruction alive, so the search
        // ends after one byte.
        if (s.count == 0 && restartIsEmpty_)
            return false; // nothing alive and nothing can start any more
    }
    return AcceptsAtEnd(state, length == 0);
}

} // namespace lumo_regex
