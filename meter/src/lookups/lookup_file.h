// Reading a lookup file (shared by the three table kinds).
#ifndef VEXO_LOOKUP_FILE_H
#define VEXO_LOOKUP_FILE_H

#include <string>
#include <vector>

// Resolves the configured name (fixfile), opens it read-only and reads every
// line (the last one also without a newline) into `lines`. A line over 511
// characters is logged and skipped whole rather than read as several lines.
// False when the name is refused, or the file cannot be opened ("<who> -
// unable to open file <path>" at error level) or read; messages begin with `who`.
bool lookup_read_file(const char *file_name, const char *who, std::vector<std::string> &lines);

#endif
