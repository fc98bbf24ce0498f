/*
 * Parses an expression by recursive descent into a tree of nodes. Reg reads alternatives, Branch a
 * sequence, Piece an atom with its repetition, and Atom one unit, which leads back to Reg at a
 * parenthesis; each reports through flags what its text can match. They share the read position,
 * the group counter and size_, a running count of the bytes the classic compiled form would take.
 * A null node means that Fail has stored the error, and callers pass it straight up.
 * ParseExpression hands out the tree only if parsing succeeds and the size is below the limit.
 */
#include "RegexSyntax.h"

#include <cstring>

namespace lumo_regex {
namespace {

// Piece and atom properties that decide what the grammar accepts.
constexpr int kHasWidth = 1; // never matches the empty text
constexpr int kSimple = 2;   // matches exactly one byte
constexpr int kSpStart = 4;  // starts with a repetition

// Sizes of the classic compiled form: a node is 3 bytes, an operand byte 1.
constexpr long kNodeSize = 3;

const char kMeta[] = "^$.[()|?+*\\";

bool IsRepeat(unsigned char c) { return c == '*' || c == '+' || c == '?'; }

class Parser {
public:
    explicit Parser(const unsigned char *text) : p_(text) {}

    std::unique_ptr<Node> Parse()
    {
        // The count for "a" runs: marker 1, branch 3, literal 3 + 1 + 1, end 3, in all 12.
        size_ = 1; // the marker byte
        int flags = 0;
        return Reg(false, &flags);
    }

    RegexError error() const { return error_; }
    long size() const { return size_; }
    int groups() const { return nextGroup_; }

private:
    std::unique_ptr<Node> Fail(RegexError e)
    {
        error_ = e;
        return nullptr;
    }

    // Alternatives, at the top level or inside parentheses.
    std::unique_ptr<Node> Reg(bool paren, int *flags)
    {
        *flags = kHasWidth;
        int group = 0;
        if (paren) {
            // Keeps the group count, whole match included, within kMaxGroups, the limit that
            // Program::Attach checks and that the spans of PikeSearch are sized by.
            if (nextGroup_ >= kMaxGroups)
                return Fail(RegexError::TooManyParens);
            // Numbered at the opening parenthesis, before the inside is parsed: in "((a)b)" the
            // outer group is 1 and the inner one 2.
            group = nextGroup_++;
            size_ += kNodeSize; // open
        }
        auto alternation = std::make_unique<Node>(Node::Alternation);
        for (;;) {
            int branchFlags = 0;
            auto branch = Branch(&branchFlags);
            if (!branch)
                return nullptr;
            // One branch that can be empty lets the whole choice be empty, which is why Piece
            // refuses "(a|)*".
            if (!(branchFlags & kHasWidth))
                *flags &= ~kHasWidth;
            *flags |= branchFlags & kSpStart;
            alternation->children.push_back(std::move(branch));
            if (*p_ != '|')
                break;
            ++p_;
        }
        size_ += kNodeSize; // close or end
        if (paren) {
            if (*p_ != ')')
                return Fail(RegexError::UnterminatedParen);
            ++p_;
        } else if (*p_ != '\0') {
            // Branch stops only at the end, "|" or ")", and the loop above takes each "|", so what
            // is left over at the top level is a stray ")".
            return Fail(*p_ == ')' ? RegexError::UnmatchedParen : RegexError::JunkOnEnd);
        }
        if (!paren)
            return alternation;
        auto node = std::make_unique<Node>(Node::Group);
        node->group = group;
        node->children.push_back(std::move(alternation));
        return node;
    }

    std::unique_ptr<Node> Branch(int *flags)
    {
        *flags = 0;
        size_ += kNodeSize;
        auto sequence = std::make_unique<Node>(Node::Sequence);
        unsigned char c;
        while ((c = *p_) != '\0' && c != '|' && c != ')') {
            int pieceFlags = 0;
            auto piece = Piece(&pieceFlags);
            if (!piece)
                return nullptr;
            *flags |= pieceFlags & kHasWidth;
            if (sequence->children.empty())
                *flags |= pieceFlags & kSpStart;
            sequence->children.push_back(std::move(piece));
        }
        if (sequence->children.empty())
            size_ += kNodeSize; // the empty node
        return sequence;
    }

    std::unique_ptr<Node> Piece(int *flags)
    {
        int atomFlags = 0;
        auto atom = Atom(&atomFlags);
        if (!atom)
            return nullptr;
        const unsigned char op = *p_;
        if (!IsRepeat(op)) {
            *flags = atomFlags;
            return atom;
        }
        // A loop around something empty could go round without consuming a byte. "?" makes no
        // loop, so "^?" passes where "^*" fails.
        if (!(atomFlags & kHasWidth) && op != '?')
            return Fail(RegexError::EmptyOperand);
        Node::Kind kind;
        switch (op) {
        case '*':
            *flags = kSpStart;
            // An operand of exactly one byte adds 3 to the count, any other 12.
            size_ += (atomFlags & kSimple) ? kNodeSize : 4 * kNodeSize;
            kind = Node::Star;
            break;
        case '+':
            *flags = kSpStart | kHasWidth;
            size_ += (atomFlags & kSimple) ? kNodeSize : 4 * kNodeSize;
            kind = Node::Plus;
            break;
        default:
            *flags = 0;
            size_ += 3 * kNodeSize;
            kind = Node::Optional;
            break;
        }
        ++p_;
        // Here p_ is past the first operator, so "a**" is caught, while "(a+)+" has a parenthesis
        // in between and is accepted.
        if (IsRepeat(*p_))
            return Fail(RegexError::NestedRepeat);
        auto node = std::make_unique<Node>(kind);
        node->children.push_back(std::move(atom));
        return node;
    }

    std::unique_ptr<Node> Atom(int *flags)
    {
        *flags = 0;
        const unsigned char c = *p_++;
        switch (c) {
        case '^':
            size_ += kNodeSize;
            return std::make_unique<Node>(Node::TextStart);
        case '$':
            size_ += kNodeSize;
            return std::make_unique<Node>(Node::TextEnd);
        case '.':
            size_ += kNodeSize;
            *flags |= kHasWidth | kSimple;
            return std::make_unique<Node>(Node::AnyByte);
        case '[':
            return Bracket(flags);
        case '(': {
            int inner = 0;
            auto node = Reg(true, &inner);
            if (!node)
                return nullptr;
            *flags |= inner & (kHasWidth | kSpStart);
            return node;
        }
        case '\0':
        case '|':
        case ')':
            // The branch loop never hands these to an atom.
            return Fail(RegexError::UnexpectedChar);
        case '?':
        case '+':
        case '*':
            return Fail(RegexError::RepeatFollowsNothing);
        case '\\': {
            if (*p_ == '\0')
                return Fail(RegexError::TrailingBackslash);
            auto node = std::make_unique<Node>(Node::Literal);
            node->text.push_back(static_cast<char>(*p_++));
            size_ += kNodeSize + 2;
            *flags |= kHasWidth | kSimple;
            return node;
        }
        default:
            break;
        }
        --p_;
        const char *start = reinterpret_cast<const char *>(p_);
        // For "abc*" the run is 3 long and is cut to 2: this call returns "ab", and the next one
        // "c", which then takes the "*". A run of one byte is left whole, or the parser would not
        // move on.
        size_t length = strcspn(start, kMeta);
        if (length == 0)
            return Fail(RegexError::EmptyLiteral);
        // A repetition after a run applies to its last byte only.
        if (length > 1 && IsRepeat(p_[length]))
            --length;
        *flags |= kHasWidth;
        if (length == 1)
            *flags |= kSimple;
        auto node = std::make_unique<Node>(Node::Literal);
        node->text.assign(start, length);
        p_ += length;
        size_ += kNodeSize + static_cast<long>(length) + 1;
        return node;
    }

    // After "[": a list of bytes and ranges up to "]"; a "]" or "-" first in
    // the list and a "-" last stand for themselves.
    std::unique_ptr<Node> Bracket(int *flags)
    {
        size_ += kNodeSize;
        auto node = std::make_unique<Node>(Node::ByteSet);
        bool negate = false;
        if (*p_ == '^') {
            negate = true;
            ++p_;
        }
        unsigned c = *p_;
        // Taken before the loop, where "]" would close the list and "-" would look for a range
        // start in front of it.
        if (c == ']' || c == '-') {
            node->bytes.set(c);
            ++size_;
            ++p_;
        }
        while ((c = *p_) != '\0' && c != ']') {
            ++p_;
            // A backslash is not special inside a list and stands for itself.
            if (c != '-') {
                node->bytes.set(c);
                ++size_;
                continue;
            }
            const unsigned end = *p_;
            if (end == ']' || end == '\0') {
                node->bytes.set('-');
                ++size_;
                continue;
            }
            // The range starts at the byte written before the hyphen.
            const unsigned begin = p_[-2];
            if (begin > end)
                return Fail(RegexError::InvalidRange);
            // In "a-c" the a was set when it was read, so only b and c are added. As b is wider
            // than a byte, the loop also ends when the range goes up to 255.
            for (unsigned b = begin + 1; b <= end; ++b) {
                node->bytes.set(b);
                ++size_;
            }
            ++p_;
        }
        ++size_; // the list's terminator
        // Here c still holds what ended the loop, either "]" or the end of the text.
        if (c != ']')
            return Fail(RegexError::UnmatchedBracket);
        ++p_;
        // Flipping turns byte 0 on, so the reset has to come after it; "[^a]" then accepts what
        // "." does, less the a.
        if (negate)
            node->bytes.flip();
        node->bytes.reset(0); // the end of the text is never a listed byte
        *flags |= kHasWidth | kSimple;
        return node;
    }

    const unsigned char *p_;
    long size_ = 0;
    // Group 0 is the whole match, so counting starts at 1 and "(a)(b)" ends with 3.
    int nextGroup_ = 1;
    // Meaningful only after Parse has returned null.
    RegexError error_ = RegexError::JunkOnEnd;
};

} // namespace

bool ParseExpression(const char *expression, Syntax *out, RegexError *error)
{
    if (expression == nullptr) {
        *error = RegexError::NullCompileArgument;
        return false;
    }
    Parser parser(reinterpret_cast<const unsigned char *>(expression));
    auto root = parser.Parse();
    if (!root) {
        *error = parser.error();
        return false;
    }
    // Checked before anything is stored in *out, so a refused expression leaves it unchanged.
    if (parser.size() >= kMaxProgramSize) {
        *error = RegexError::TooBig;
        return false;
    }
    out->root = std::move(root);
    out->groups = parser.groups();
    out->classicSize = parser.size();
    return true;
}

} // namespace lumo_regex
