/* A last-in, first-out stack of pointers; the pointers are never freed here. */
#ifndef CONDUIT_MEDIATOR_STACK_H
#define CONDUIT_MEDIATOR_STACK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stack_elem {
    void *d;
    struct stack_elem *next;
} stack_elem;

typedef struct stack {
    int cnt;
    stack_elem *top;
} stack;

/* Empties a new stack (does not free old elements: wipe first); 0. */
int stack_initialize(stack *s);
/* 1 when pushed, 3 without memory. */
int stack_push(void *d, stack *s);
/* The top pointer, removed; null when empty. */
void *stack_pop(stack *s);
int stack_size(const stack *s);
/* Pops until the stack is empty or a popped pointer is null. */
void stack_wipe(stack *s);

#ifdef __cplusplus
}
#endif
#endif
