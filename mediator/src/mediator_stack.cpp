// Pointer stack.
#include "mediator_stack.h"

#include <cstdlib>

extern "C" {

// Keeps caller pointers in a linked list of malloc'd nodes, newest first. Push and pop keep cnt
// equal to the number of nodes, and only the nodes are freed, not what the pointers refer to.
int stack_initialize(stack *s)
{
    s->cnt = 0;
    s->top = nullptr;
    return 0;
}

int stack_push(void *d, stack *s)
{
    auto *e = static_cast<stack_elem *>(std::malloc(sizeof(stack_elem)));
    if (e == nullptr)
        return 3;
    e->d = d;
    e->next = s->top;
    s->top = e;
    ++s->cnt;
    return 1;
}

void *stack_pop(stack *s)
{
    stack_elem *e = s->top;
    if (e == nullptr)
        return nullptr;
    s->top = e->next;
    --s->cnt;
    void *d = e->d;
    std::free(e);
    return d;
}

int stack_size(const stack *s)
{
    return s->cnt;
}

void stack_wipe(stack *s)
{
    while (s->top != nullptr && stack_pop(s) != nullptr) {
    }
}

} // extern "C"
