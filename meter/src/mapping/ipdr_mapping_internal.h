// Shared between the parse, build and per-message halves of the IPDR mapping.
#ifndef VEXO_IPDR_MAPPING_INTERNAL_H
#define VEXO_IPDR_MAPPING_INTERNAL_H

#include <string>

#include "ipdr_mapping.h"
#include "record_file.h"

extern "C" {
void _mapping_record_handler(parsed_record *record);
void _mapping_error_handler(const char *message, int line);
}

namespace vexo::mapping {

enum class LineKind { Header, SE, SC, UE };

// Reads one mapping line into entry (marked unset first); 0 or 1 (logged).
int ProcessMappingLine(ipdr_mapping *entry, const std::string &line, LineKind kind);
// Builds every template; 0 when all were built.
int BuildTemplates();
// The debug dump of every mapping.
void DumpMappings();
// Frees every template and clears the table.
void ReleaseTemplates();
// Clears the table before a parse.
void ResetTable();

// The slot being filled by the record handler.
extern int gCurrentMappingRecordIndex;
// The record file being read, named in the error lines of a refusal.
extern std::string gMappingFilePath;
// The record-file line of the field being read (0 outside the record
// handler): ProcessMappingLine keeps it in the entry it fills.
extern int gMappingFieldLine;
// Logs that the mapping file is refused at `line` (a field's or a record's);
// `reason` is what was wrong, when not the Error line logged just before.
void LogRefusedAt(int line, const char *reason = nullptr);
// The first refusal of the current parse and build (empty when none).
extern std::string gFirstRefusal;

} // namespace vexo::mapping

#endif
