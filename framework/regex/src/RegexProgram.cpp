/*
 * Turns an expression into a flat block and gives a checked view of such a block.
 * CompileExpression parses, has Builder emit the instructions, derives the required literal and
 * the byte classes, then lays header, instructions, set bitmaps and literal one after another.
 * Program::Attach checks marker, offsets, opcodes and targets, and only then points the view into
 * the block. The matchers use instruction numbers as indexes without checking them again, so they
 * rely on Attach having succeeded.
 */
#include "RegexProgram.h"

#include <bitset>
#include <cstring>
#include <string>

#include "RegexSyntax.h"

namespace lumo_regex {
namespace {

// Emits instructions in the order the tree is walked, so pieces in sequence need no jump between
// them. Forward targets are not known when an instruction is emitted and are filled in later by
// index, since a reference into insts would dangle once push_back reallocates.
class Builder {
public:
    void Generate(const Node &root)
    {
        Emit(kOpSave, 0);
        Gen(root);
        Emit(kOpSave, 1);
        Emit(kOpMatch);
    }

    std::vector<Inst> insts;
    std::vector<std::bitset<256>> sets;

private:
    int32_t Here() const { return static_cast<int32_t>(insts.size()); }

    int32_t Emit(uint8_t op, int32_t x = 0, uint8_t byte = 0)
    {
        Inst i{};
        i.op = op;
        i.byte = byte;
        i.x = x;
        insts.push_back(i);
        return Here() - 1;
    }

    void Gen(const Node &n)
    {
        switch (n.kind) {
        case Node::Empty:
            break;
        case Node::Literal:
            for (char c : n.text)
                Emit(kOpByte, 0, static_cast<uint8_t>(c));
            break;
        case Node::AnyByte:
            Emit(kOpAny);
            break;
        case Node::ByteSet:
            sets.push_back(n.bytes);
            Emit(kOpSet, static_cast<int32_t>(sets.size() - 1));
            break;
        case Node::TextStart:
            Emit(kOpTextStart);
            break;
        case Node::TextEnd:
            Emit(kOpTextEnd);
            break;
        case Node::Group:
            Emit(kOpSave, 2 * n.group);
            Gen(*n.children[0]);
            Emit(kOpSave, 2 * n.group + 1);
            break;
        case Node::Sequence:
            for (const auto &child : n.children)
                Gen(*child);
            break;
        // For "a|b" the code is 1 split 2,4; 2 byte a; 3 jump 5; 4 byte b, with the rest at 5. A
        // single branch gets neither split nor jump.
        case Node::Alternation: {
            // Each branch but the last is tried first and jumps past the rest.
            std::vector<int32_t> exits;
            for (size_t k = 0; k < n.children.size(); ++k) {
                if (k + 1 == n.children.size()) {
                    Gen(*n.children[k]);
                    break;
                }
                // Here() is read before the split is appended, so Here() + 1 is the instruction
                // right after it.
                const int32_t split = Emit(kOpSplit, Here() + 1);
                Gen(*n.children[k]);
                exits.push_back(Emit(kOpJump));
                insts[split].y = Here();
            }
            for (int32_t e : exits)
                insts[e].x = Here();
            break;
        }
        // Entering the body is the preferred way, which makes the repetition as long as possible.
        // For "a*" the code is 1 split 2,4; 2 byte a; 3 jump 1.
        case Node::Star: {
            const int32_t loop = Emit(kOpSplit, Here() + 1);
            Gen(*n.children[0]);
            Emit(kOpJump, loop);
            insts[loop].y = Here();
            break;
        }
        // The body comes before the split, so it runs at least once. For "a+" the split at 2 goes
        // back to 1 or on to 3.
        case Node::Plus: {
            const int32_t body = Here();
            Gen(*n.children[0]);
            const int32_t split = Emit(kOpSplit, body);
            insts[split].y = Here();
            break;
        }
        case Node::Optional: {
            const int32_t split = Emit(kOpSplit, Here() + 1);
            Gen(*n.children[0]);
            insts[split].y = Here();
            break;
        }
        }
    }
};

// The longest run of literal bytes that every match must contain: adjacent
// literal pieces of a single top-level branch.
std::string RequiredLiteral(const Node &root)
{
    // With several branches no single literal is sure to occur. The empty result makes MayMatch
    // let every text through.
    if (root.kind != Node::Alternation || root.children.size() != 1)
        return {};
    const Node &sequence = *root.children[0];
    std::string best, run;
    auto close = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    for (const auto &piece : sequence.children) {
        if (piece->kind == Node::Literal) {
            run += piece->text;
        } else if (piece->kind == Node::Plus && piece->children[0]->kind == Node::Literal) {
            // The first repetition directly follows the run, but the next piece may not: "ab+c"
            // matches "abbc", which lacks "abc". So the run ends here and the result is "ab".
            run += piece->children[0]->text;
            close();
        } else {
            close();
        }
    }
    close();
    return best;
}

// Splits the bytes into classes that no instruction tells apart.
void ComputeClasses(const Builder &b, ProgramHeader *h)
{
    // A true boundary[c] starts a new class at c; entry 256 takes the end of byte 255. For "[b-d]"
    // the boundaries are 98 and 101, giving the classes 0-97, 98-100 and 101-255.
    bool boundary[257] = {};
    for (const Inst &i : b.insts) {
        if (i.op == kOpByte) {
            boundary[i.byte] = true;
            boundary[i.byte + 1] = true;
        } else if (i.op == kOpAny) {
            // Sets byte 0 apart from the others, as it is the one byte kOpAny refuses.
            boundary[1] = true;
        }
    }
    for (const auto &set : b.sets)
        for (int c = 1; c < 256; ++c)
            if (set[c] != set[c - 1])
                boundary[c] = true;
    int cls = 0;
    h->classOf[0] = 0;
    h->classByte[0] = 0;
    for (int c = 1; c < 256; ++c) {
        if (boundary[c]) {
            ++cls;
            h->classByte[cls] = static_cast<unsigned char>(c);
        }
        h->classOf[c] = static_cast<unsigned char>(cls);
    }
    h->classCount = static_cast<uint32_t>(cls + 1);
}

} // namespace

bool CompileExpression(const char *expression, std::vector<unsigned char> *block,
                       RegexError *error)
{
    Syntax syntax;
    if (!ParseExpression(expression, &syntax, error))
        return false;
    Builder builder;
    builder.Generate(*syntax.root);
    const std::string must = RequiredLiteral(*syntax.root);

    ProgramHeader header{};
    header.marker = kProgramMarker;
    header.groups = static_cast<uint32_t>(syntax.groups);
    header.instCount = static_cast<uint32_t>(builder.insts.size());
    header.instOffset = sizeof(ProgramHeader);
    header.setCount = static_cast<uint32_t>(builder.sets.size());
    header.setOffset = header.instOffset + header.instCount * sizeof(Inst);
    header.mustOffset = header.setOffset + header.setCount * 32;
    header.mustLength = static_cast<uint32_t>(must.size());
    header.blockSize = header.mustOffset + header.mustLength;
    ComputeClasses(builder, &header);

    // The bitmaps are filled by or-ing bits in, so the block has to start as zeros. Byte 98
    // becomes bit 2 of bitmap byte 12, the place where SetHas looks for it.
    block->assign(header.blockSize, 0);
    unsigned char *out = block->data();
    memcpy(out, &header, sizeof header);
    memcpy(out + header.instOffset, builder.insts.data(), header.instCount * sizeof(Inst));
    for (size_t s = 0; s < builder.sets.size(); ++s) {
        unsigned char *bitmap = out + header.setOffset + s * 32;
        for (int c = 0; c < 256; ++c)
            if (builder.sets[s][c])
                bitmap[c >> 3] |= static_cast<unsigned char>(1u << (c & 7));
    }
    memcpy(out + header.mustOffset, must.data(), must.size());
    return true;
}

bool Program::Attach(const void *block, RegexError *error)
{
    const auto *h = static_cast<const ProgramHeader *>(block);
    if (h->marker != kProgramMarker) {
        *error = RegexError::CorruptedRegexp;
        return false;
    }
    const uint64_t size = h->blockSize;
    // The sums are done in 64 bits so that large 32-bit fields cannot wrap round and pass.
    const bool laidOut =
        h->instOffset == sizeof(ProgramHeader) && h->instCount > 0 &&
        h->instOffset + uint64_t{h->instCount} * sizeof(Inst) <= h->setOffset &&
        h->setOffset + uint64_t{h->setCount} * 32 <= h->mustOffset &&
        h->mustOffset + uint64_t{h->mustLength} <= size &&
        h->classCount >= 1 && h->classCount <= 256 && h->groups >= 1 &&
        h->groups <= kMaxGroups;
    if (!laidOut) {
        *error = RegexError::CorruptedPointers;
        return false;
    }
    const auto *base = static_cast<const unsigned char *>(block);
    const auto *code = reinterpret_cast<const Inst *>(base + h->instOffset);
    const int32_t n = static_cast<int32_t>(h->instCount);
    for (int32_t pc = 0; pc < n; ++pc) {
        const Inst &i = code[pc];
        bool targetsOk = true;
        // All but a match, a jump and a split continue at pc + 1, which must exist because the
        // matchers index with it directly.
        switch (i.op) {
        case kOpByte:
        case kOpAny:
        case kOpTextStart:
        case kOpTextEnd:
        case kOpMatch:
            targetsOk = i.op == kOpMatch || pc + 1 < n;
            break;
        case kOpSet:
            targetsOk = i.x >= 0 && static_cast<uint32_t>(i.x) < h->setCount && pc + 1 < n;
            break;
        case kOpSplit:
            targetsOk = i.x >= 0 && i.x < n && i.y >= 0 && i.y < n;
            break;
        case kOpJump:
            targetsOk = i.x >= 0 && i.x < n;
            break;
        case kOpSave:
            targetsOk = i.x >= 0 && static_cast<uint32_t>(i.x) < 2 * h->groups && pc + 1 < n;
            break;
        default:
            *error = RegexError::RegexpCorruption;
            return false;
        }
        if (!targetsOk) {
            *error = RegexError::CorruptedPointers;
            return false;
        }
    }
    // Set only now, so a failed call leaves an earlier view as it was. The pointers refer into the
    // block, which must outlive the view.
    header = h;
    inst = code;
    sets = base + h->setOffset;
    must = base + h->mustOffset;
    return true;
}

bool Program::MayMatch(const unsigned char *text, size_t length) const
{
    if (header->mustLength == 0)
        return true;
    // Finding the literal does not prove a match; only its absence settles the search.
    return memmem(text, length, must, header->mustLength) != nullptr;
}

} // namespace lumo_regex
