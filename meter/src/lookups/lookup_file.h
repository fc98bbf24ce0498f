// Reading a lookup file (shared by the three table kinds).
#ifndef VEXO_LOOKUP_FILE_H
#define VEXO_LOOKUP_FILE_H

#include <string>
#include <vector>

// One line of a lookup file and its number in the file (from 1).
struct LookupLine {
    std::string text;
    int number;
};

// The lines of a lookup file and the path they were read from.
struct LookupFile {
    std::string path;
    std::vector<LookupLine> lines;
};

// Resolves the configured name (fixfile), opens it read-only and reads every
// line (the last one also without a newline) into `file`. A line over 511
// characters (a CR before its end and a byte-order mark before the first
// line not counted) is logged and skipped whole rather than read as several.
// A carriage return before a line end is removed, with one warning for the
// file. False when the name is refused, or the file cannot be opened ("<who>
// - unable to open file <path>" at error level) or read; messages begin with `who`.
bool lookup_read_file(const char *file_name, const char *who, LookupFile &file);

// Logs the printf-style message with " - file <path> line <number>" after
// it: every complaint about a line names where the line is.
void lookup_log_line(int level, const LookupFile &file, int number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Logs an Error naming the file and the reason when the table holds no
// entry (`entries` is 0): the file is empty, or none of its lines could be
// used. The table still serves: its lookups give the entry's default.
void lookup_report_no_entries(const LookupFile &file, const char *who, long entries);

#endif
