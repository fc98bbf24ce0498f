// Children iterators over a node.
#include "QuillInternal.h"

#include <cstdlib>

namespace {

// A depth iterator can be created but does not pass this test, so getFirst, getNext and getCurrent
// all answer null for it.
bool usable(const QuillIterator *it)
{
    return it && it->type == QUILL_CHILDREN_ITERATOR && it->initial_quill;
}

} // namespace

extern "C" {

QuillIterator *QuillIterator_create(int type, QUILLHANDLE node)
{
    if (type != QUILL_CHILDREN_ITERATOR && type != QUILL_DEPTH_ITERATOR)
        return nullptr;
    // The zeroed state leaves current_quill null, so getNext called before getFirst returns null.
    auto *it = static_cast<QuillIterator *>(std::calloc(1, sizeof(QuillIterator)));
    if (!it)
        return nullptr;
    it->type = type;
    it->initial_quill = node;
    return it;
}

QUILLHANDLE QuillIterator_getFirst(QuillIterator *it)
{
    if (!usable(it))
        return nullptr;
    auto *first = static_cast<QUILLHANDLE>(ListFirst(it->initial_quill->children));
    if (first)
        it->state.children.current_quill = first;
    return first;
}

QUILLHANDLE QuillIterator_getNext(QuillIterator *it)
{
    if (!usable(it) || !it->state.children.current_quill)
        return nullptr;
    auto *next = static_cast<QUILLHANDLE>(ListNext(it->state.children.current_quill));
    // The position stays put when there is no next child: with children A and B, the getNext after
    // B returns null while getCurrent still returns B.
    if (next)
        it->state.children.current_quill = next;
    return next;
}

QUILLHANDLE QuillIterator_getCurrent(QuillIterator *it)
{
    return usable(it) ? it->state.children.current_quill : nullptr;
}

int QuillIterator_destroy(QuillIterator **it)
{
    // Only the iterator is freed, not its node; a second call frees null, which does nothing.
    if (it) {
        std::free(*it);
        *it = nullptr;
    }
    return 0;
}

} // extern "C"
