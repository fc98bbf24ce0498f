/* The assertion report: where it failed, on standard error, then abort. */
#include <cstdio>
#include <cstdlib>

#include "LumoZepInternal.h"

extern "C" void _LumoZepAssert(const char *module, const char *function, unsigned int line, const char *file)
{
    fflush(stdout);
    fflush(stderr);
    fprintf(stderr, "\n\n[%s] Assertion failure ", module != nullptr ? module : "");
    if (function != nullptr)
        fprintf(stderr, "in %s() ", function);
    fprintf(stderr, "at line %u of %s\n", line, file != nullptr ? file : "");
    fflush(stderr);
    abort();
}
