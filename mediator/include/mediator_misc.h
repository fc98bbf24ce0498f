/* Sleep, assertion, ROT13 and the thread-safe tokenizer of the support library. */
#ifndef CONDUIT_MEDIATOR_MISC_H
#define CONDUIT_MEDIATOR_MISC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Waits that long without busy waiting (select on no descriptors), also across signals. */
void thread_util_sleep(long seconds, long microseconds);

/* Flushes all streams, writes "\nAssertion failed: %s, %s, line %u\n" to stderr and aborts. */
void _debug_assert(const char *expression, const char *file, unsigned line) __attribute__((noreturn));
#define MEDIATOR_ASSERT(e) ((e) ? (void)0 : _debug_assert(#e, __FILE__, __LINE__))

/*
 * ROT13 of `in` into out (size bytes, always terminated; a longer text is
 * cut). ROT13 is obfuscation, not encryption: never use it to keep a secret.
 * The crypt names are the same transform both ways and return out.
 */
void rot13_rotate(const char *in, char *out, size_t size);
char *mediator_crypt_en(const char *in, char *out, size_t size);
char *mediator_crypt_de(const char *in, char *out, size_t size);

/* The shared tokenizer (LumoPl_parser, same arguments and results). */
int Pl_parser_threadsafe(int case_flag, char *token, int size, const char *line, const char *white,
                         const char *breaks, const char *quotes, char escape, char *break_used,
                         int *position, int *quoted);

#ifdef __cplusplus
}
#endif
#endif
