// Names of the engine's small state files in the support library's var
// directory: "<var dir><prefix><name>" with every "/" and "\" of the name
// replaced by "_", so any input path becomes one flat file name.
#ifndef VEXO_VAR_FILE_NAME_H
#define VEXO_VAR_FILE_NAME_H

#include <cstddef>

// Writes into buffer (size bytes), cut to fit and always terminated.
void var_file_name(char *buffer, size_t size, const char *prefix, const char *name);

// Replaces the file at path with text: written to "<path>.tmp" (mode 0640,
// never through a symbolic link), flushed to disk and renamed over path, so
// a crash leaves the old content or the new, never a part. 0, or 1 with
// nothing replaced.
int replace_small_file(const char *path, const char *text, size_t length);

#endif
