/*
 * Finds the leftmost match and its group offsets by moving a ranked list of threads over the text,
 * one byte at a time. Run holds two lists, for the current and the next offset, and swaps them
 * after each byte; Follow fills a list through the moves that consume nothing. Rank is the
 * position in the list, so the order in which Follow adds threads decides which match wins. The
 * scratch row caps_ is shared: Run loads it, and Follow copies it into each thread it adds.
 */
#include "RegexPike.h"

#include <algorithm>
#include <vector>

#include "RegexSyntax.h"

namespace lumo_regex {
namespace {

// Threads for one text offset, in rank order; row k of caps_ belongs to pcs_[k]. Follow checks
// Seen before Add, so an instruction is added at most once between two Clear calls. That is why
// programSize rows are enough and caps_ never has to grow.
class ThreadList {
public:
    ThreadList(size_t programSize, size_t slots)
        : slots_(slots), mark_(programSize, 0), caps_(programSize * slots)
    {
        pcs_.reserve(programSize);
    }

    void Clear()
    {
        pcs_.clear();
        if (++generation_ == 0) {
            std::fill(mark_.begin(), mark_.end(), 0);
            generation_ = 1;
        }
    }
    bool Seen(int32_t pc) const { return mark_[pc] == generation_; }
    void See(int32_t pc) { mark_[pc] = generation_; }
    void Add(int32_t pc, const long *caps)
    {
        std::copy(caps, caps + slots_, &caps_[pcs_.size() * slots_]);
        pcs_.push_back(pc);
    }
    size_t size() const { return pcs_.size(); }
    int32_t pc(size_t k) const { return pcs_[k]; }
    const long *caps(size_t k) const { return &caps_[k * slots_]; }

private:
    size_t slots_;
    std::vector<uint32_t> mark_;
    uint32_t generation_ = 1;
    std::vector<int32_t> pcs_;
    std::vector<long> caps_;
};

class Simulation {
public:
    Simulation(const Program &p, const unsigned char *text, size_t length)
        : p_(p), text_(text), length_(length), slots_(2 * p.header->groups),
          lists_{ThreadList(p.header->instCount, slots_), ThreadList(p.header->instCount, slots_)},
          caps_(slots_, -1)
    {
    }

    bool Run(long *spans)
    {
        ThreadList *current = &lists_[0];
        ThreadList *next = &lists_[1];
        current->Clear();
        next->Clear();
        bool matched = false;
        for (size_t at = 0;; ++at) {
            // No new starts once something has matched: a later start could only give a match
            // further right.
            if (!matched) {
                // A match starting here ranks below every thread already running.
                std::fill(caps_.begin(), caps_.end(), -1);
                Follow(current, 0, at);
            }
            for (size_t k = 0; k < current->size(); ++k) {
                const int32_t pc = current->pc(k);
                // Threads ranked above this one have already moved into next and may still replace
                // these spans. "a*" on "aa" writes 0,0, then 0,1, then 0,2.
                if (p_.inst[pc].op == kOpMatch) {
                    matched = true;
                    std::fill(spans, spans + 2 * kMaxGroups, -1);
                    std::copy(current->caps(k), current->caps(k) + slots_, spans);
                    break; // lower-ranked threads lose to this match
                }
                if (at < length_ && p_.Consumes(pc, text_[at])) {
                    std::copy(current->caps(k), current->caps(k) + slots_, caps_.begin());
                    Follow(next, pc + 1, at + 1);
                }
            }
            // The pass at offset length_ still runs its threads, so that a match ending with the
            // text is recorded.
            if (at >= length_)
                break;
            std::swap(current, next);
            next->Clear();
            if (matched && current->size() == 0)
                break;
        }
        return matched;
    }

private:
    // Adds the threads reachable from `start` without consuming, in priority
    // order, each with its own capture offsets (built in caps_).
    void Follow(ThreadList *list, int32_t start, size_t at)
    {
        work_.clear();
        work_.push_back({start, 0, 0});
        while (!work_.empty()) {
            const Work w = work_.back();
            work_.pop_back();
            if (w.pc < 0) {
                caps_[w.slot] = w.value;
                continue;
            }
            const int32_t pc = w.pc;
            // The first arrival has the highest rank, so later ones are dropped. This also ends
            // loops made of empty moves.
            if (list->Seen(pc))
                continue;
            list->See(pc);
            const Inst &i = p_.inst[pc];
            switch (i.op) {
            case kOpJump:
                work_.push_back({i.x, 0, 0});
                break;
            case kOpSplit:
                // The stack is last in, first out: x is pushed last so that it and all it leads to
                // are added before y.
                work_.push_back({i.y, 0, 0});
                work_.push_back({i.x, 0, 0});
                break;
            case kOpSave: {
                const size_t slot = static_cast<size_t>(i.x);
                // The restore entry lies under pc + 1 and pops after everything reached from
                // there, so alternatives further down the stack see the old offset again.
                work_.push_back({-1, slot, caps_[slot]});
                caps_[slot] = static_cast<long>(at);
                work_.push_back({pc + 1, 0, 0});
                break;
            }
            case kOpTextStart:
                if (at == 0)
                    work_.push_back({pc + 1, 0, 0});
                break;
            case kOpTextEnd:
                if (at == length_)
                    work_.push_back({pc + 1, 0, 0});
                break;
            default:
                list->Add(pc, caps_.data());
                break;
            }
        }
    }

    const Program &p_;
    const unsigned char *text_;
    size_t length_;
    // Must stay declared before lists_ and caps_, whose initializers use it.
    size_t slots_;
    ThreadList lists_[2];
    std::vector<long> caps_;
    struct Work {
        int32_t pc; // -1: restore caps_[slot] to value
        size_t slot;
        long value;
    };
    std::vector<Work> work_;
};

} // namespace

bool PikeSearch(const Program &program, const unsigned char *text, size_t length, long *spans)
{
    if (!program.MayMatch(text, length))
        return false;
    Simulation simulation(program, text, length);
    return simulation.Run(spans);
}

} // namespace lumo_regex
