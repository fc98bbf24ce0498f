/*
 * The compiled form: one flat block (so it can be allocated through a
 * caller's allocation function and released with the matching free) holding
 * an NFA program, its byte sets, the byte classes the program distinguishes,
 * and a literal text that every match must contain.
 *
 * The block begins with the marker byte 156 (octal 234); matching refuses a
 * block without it.
 */
#ifndef LUMO_REGEX_PROGRAM_H
#define LUMO_REGEX_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RegexMessages.h"

namespace lumo_regex {

constexpr unsigned char kProgramMarker = 0234;

enum Op : uint8_t {
    kOpByte,      // consumes `byte`
    kOpSet,       // consumes a byte of set `x`
    kOpAny,       // consumes any byte
    kOpSplit,     // continue at `x` (preferred) and at `y`
    kOpJump,      // continue at `x`
    kOpTextStart, // only at offset 0
    kOpTextEnd,   // only at the end of the text
    kOpSave,      // record the offset in capture slot `x`
    kOpMatch,
};

struct Inst {
    uint8_t op;
    uint8_t byte;
    uint16_t unused;
    int32_t x;
    int32_t y;
};

struct ProgramHeader {
    unsigned char marker;
    unsigned char reserved[3];
    uint32_t blockSize;
    uint32_t groups;       // capture groups including the whole match
    uint32_t instCount;
    uint32_t instOffset;
    uint32_t setCount;
    uint32_t setOffset;    // 32-byte bitmaps
    uint32_t mustOffset;
    uint32_t mustLength;   // 0: no required literal
    uint32_t classCount;
    unsigned char classOf[256];   // byte -> class
    unsigned char classByte[256]; // class -> one byte of it
};

// A checked view of a compiled block.
struct Program {
    const ProgramHeader *header = nullptr;
    const Inst *inst = nullptr;
    const unsigned char *sets = nullptr;
    const unsigned char *must = nullptr;

    // Fills the view. Returns false with *error set when the block has no
    // marker or inconsistent offsets.
    bool Attach(const void *block, RegexError *error);

    bool SetHas(int32_t set, unsigned char b) const
    {
        return (sets[set * 32 + (b >> 3)] >> (b & 7)) & 1;
    }
    // True when instruction `pc` (a consuming one) accepts byte `b`.
    bool Consumes(int32_t pc, unsigned char b) const
    {
        const Inst &i = inst[pc];
        switch (i.op) {
        case kOpByte: return i.byte == b;
        case kOpSet: return SetHas(i.x, b);
        case kOpAny: return b != 0;
        default: return false;
        }
    }
    // Quick rejection: false when the text lacks the required literal.
    bool MayMatch(const unsigned char *text, size_t length) const;
};

// Compiles `expression` into a block. Returns false with *error set on a
// syntax error. May throw std::bad_alloc.
bool CompileExpression(const char *expression, std::vector<unsigned char> *block,
                       RegexError *error);

} // namespace lumo_regex

#endif
