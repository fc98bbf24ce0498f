// Thin wrappers of standard input and output, so callers can be pointed at
// any stream.
#include "LumoUtil.h"

extern "C" char *readLine(char *buffer, int size, FILE *stream)
{
    if (buffer == nullptr || size <= 0 || stream == nullptr)
        return nullptr;
    return fgets(buffer, size, stream);
}

extern "C" int writeString(const char *text, FILE *stream)
{
    if (text == nullptr || stream == nullptr)
        return EOF;
    return fputs(text, stream);
}

extern "C" size_t readBytes(void *buffer, size_t n, FILE *stream)
{
    if (buffer == nullptr || stream == nullptr)
        return 0;
    return fread(buffer, 1, n, stream);
}
