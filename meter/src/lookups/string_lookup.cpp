// String lookup table: "name<TAB>value" lines in a token set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoZepMsg.h"
#include "enrich_log.h"
#include "lookup_file.h"
#include "lookup_tables.h"

// Loads a tab-separated file into a name/value hash and answers lookups by name from it. The load
// reads the whole file first, sizes the hash from the line count, then adds an entry for each line
// that holds a tab. All three functions share the hash pointer in the root: when it is null, a
// lookup finds nothing and the finalise call has nothing to release.
extern "C" int initialise_string_lookup_from_file(string_lookup_root *root, const char *file_name)
{
    if (root == nullptr)
        return 1;
    // Cleared before the file is read, so a root whose load fails early can still go to
    // lookup_string and finalise_string_lookup, which both test this pointer.
    root->lookup.name_value_hash = nullptr;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - lookup file %s",
         file_name ? file_name : "(null)");
    LookupFile file;
    if (!lookup_read_file(file_name, "ENRICHMENT - initialise_string_lookup_from_file", file))
        return 1;
    unsigned long n = file.lines.size();
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - number of lines %ld", long(n));
    // The size asked for is twice this number: 4 lines give 20, 5 lines give 10 and 100 lines give
    // 200.
    unsigned long half = n < 5 ? 10 : n;
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - number of lines %lu - double for hash",
         half);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - prime hash size %lu", 2 * half);
    if (initialise_name_value_pair_container_size(&root->lookup, static_cast<unsigned int>(2 * half)) != 0)
        return 0;
    long entries = 0;
    for (LookupLine &read : file.lines) {
        std::string &line = read.text;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            lookup_log_line(LumoZepMSG_WARNING, file, read.number,
                            "ENRICHMENT - initialise_string_lookup_from_file - bad line\n %s", line.c_str());
            continue;
        }
        // Ends the name in place at the first tab, so one buffer holds both strings. With the tab
        // at index 3 the value starts at index 4, and later tabs stay in the value.
        line[tab] = '\0';
        ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - name %s value %s", line.c_str(),
             line.c_str() + tab + 1);
        if (add_name_value(&root->lookup, line.c_str(), line.c_str() + tab + 1) == 0)
            ++entries;
    }
    lookup_report_no_entries(file, "ENRICHMENT - initialise_string_lookup_from_file", entries);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - initialise_string_lookup_from_file - done");
    return 0;
}

extern "C" const char *lookup_string(string_lookup_root *root, const char *name)
{
    if (root == nullptr || name == nullptr || root->lookup.name_value_hash == nullptr)
        return nullptr;
    const char *value = get_value_null(&root->lookup, name);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - string_lookup_root - %s = %s", name, value ? value : "[NULL]");
    return value;
}

extern "C" void finalise_string_lookup(string_lookup_root *root)
{
    if (root == nullptr)
        return;
    if (root->lookup.name_value_hash != nullptr)
        finalise_name_value_pair_container(&root->lookup);
    ENRICH_LOG(LumoZepMSG_DEBUG, "ENRICHMENT - finalise_string_lookup - done");
}
