// The log-file module's parts: its settings file and the text form it writes.
#ifndef LUMO_LOGFILE_INTERNAL_H
#define LUMO_LOGFILE_INTERNAL_H

#include <optional>
#include <string>
#include <string_view>

#include "Quill.h"

namespace lumo::logfile {

/*
 * Word wordNumber (from 1) of line into destination. Words are separated by
 * any of separators; double quotes group words and are dropped, as are line
 * ends. 0 when the word was found, -1 when not (destination is then empty).
 */
int getWord(std::string &destination, std::string_view line, int wordNumber, std::string_view separators);

/*
 * The log file's path from the settings file: the third word of the first
 * line whose first word is "DataFile", else defaultPath. Nothing when the
 * settings file cannot be read.
 */
std::optional<std::string> ReadDataFilePath(const char *propFile, const std::string &defaultPath);

/*
 * The tree's text form (as Quill_toString writes it), with every line end
 * inside a type, name or value written as the two characters "\r" or "\n",
 * so a value can never start a line of its own, and every other control
 * character (below 0x20, and 0x7f) as a backslash and two hexadecimal
 * digits ("\1b"). Nothing on memory failure.
 */
std::optional<std::string> EventText(QUILLHANDLE tree);
// The same into out (its room kept between events); false on memory failure.
bool EventText(QUILLHANDLE tree, std::string &out);

} // namespace lumo::logfile

#endif
