// Reading the lines of a lookup file.
#include "lookup_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "LumoZepMsg.h"
#include "enrich_fixfile.h"
#include "line_reader.h"

// Reads a lookup file into numbered lines and words the messages that the table loaders give about
// them. The path is stored before the first line is read, because lookup_log_line prints it even
// for complaints raised during the reading. A loader then hands the same LookupFile back with a
// line's number, and ends with its count of entries so that a table without any is reported.
bool lookup_read_file(const char *file_name, const char *who, LookupFile &file)
{
    char *path = fixfile(file_name);
    FILE *stream = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (stream == nullptr) {
        // Without a path fopen was not called and errno would be stale, so EINVAL gives the
        // reason.
        const int reason = path != nullptr ? errno : EINVAL;
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s - unable to open file %s - %s", who,
                      path ? path : (file_name ? file_name : "(null)"), std::strerror(reason));
        std::free(path);
        return false;
    }
    file.path = path;
    std::free(path);
    int first_cr = 0;
    bool ok = mediator_each_line(
        stream, 511, true,
        [&](char *text, int number) {
            std::string line = text;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
                if (first_cr == 0)
                    first_cr = number;
            }
            // A skipped line leaves a gap in the numbers, so a line's number can exceed its index
            // plus one.
            file.lines.push_back({std::move(line), number});
        },
        [&](char *start, int number) {
            lookup_log_line(LumoZepMSG_WARNING, file, number, "%s - line longer than 511 characters, skipped: %.40s...",
                            who, start);
        });
    std::fclose(stream);
    if (first_cr != 0)
        lookup_log_line(LumoZepMSG_WARNING, file, first_cr,
                        "%s - carriage return before the line end, removed from every line of the file", who);
    // Lines read before the error stay in file.lines; only the result tells the caller that they
    // are incomplete.
    if (!ok)
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s - read error in %s", who, file.path.c_str());
    return ok;
}

void lookup_log_line(int level, const LookupFile &file, int number, const char *format, ...)
{
    char message[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to fit the buffer.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    LumoZepMsgLog(level, "%s - file %s line %d", message, file.path.c_str(), number);
}

void lookup_report_no_entries(const LookupFile &file, const char *who, long entries)
{
    if (entries > 0)
        return;
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s - file %s %s - its lookups give the default", who, file.path.c_str(),
                  file.lines.empty() ? "is empty" : "holds no usable line");
}
