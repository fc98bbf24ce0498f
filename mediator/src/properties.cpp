// The properties map: `name: "value"` lines into a process-wide token set.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LumoZepMsg.h"
#include "line_reader.h"
#include "mediator_config.h"

namespace {

// Loads quoted name and value lines into one process-wide table and answers lookups from it. The
// table has to be initialised before a load can store anything; each accepted line then replaces
// an earlier value of the same name. Names are lowered both when stored and when looked up, which
// makes lookups ignore case. A rejected line makes the load return 1, but the lines around it are
// still stored.
name_value_pair_container gNvpc{};
constexpr size_t kLineLimit = 511; // characters of a line

std::string lower(const char *text)
{
    std::string s(text);
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One line of the file; false when it is rejected (message on stderr).
bool process_line(const char *line)
{
    // Empty lines and comments count as accepted, so they don't turn the load's result into 1.
    if (line[0] == '\0' || line[0] == '#')
        return true;
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr) {
        std::fprintf(stderr, "No colon on config line:\n\t%s\n", line);
        return false;
    }
    const char *p = colon + 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '"') {
        std::fprintf(stderr, "No opening inverted comma on config line:\n\t%s\n", line);
        return false;
    }
    // The value ends at the next quote, so it can't contain one, and whatever follows that quote
    // is ignored.
    const char *value = p + 1;
    const char *close = std::strchr(value, '"');
    if (close == nullptr) {
        std::fprintf(stderr, "No closing inverted comma on config line:\n\t%s\n", line);
        return false;
    }
    std::string name;
    // Blanks and tabs are dropped anywhere in the name, not just at its ends: `Mapping File`
    // becomes mappingfile.
    for (const char *q = line; q < colon; ++q)
        if (*q != ' ' && *q != '\t')
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(*q)));
    std::string text(value, close);
    name_value_pair entry{};
    // The entry starts zeroed and the last byte is never written, so a name that is cut here stays
    // terminated. Lookups cut their key to the same length.
    std::strncpy(entry.name, name.c_str(), NVP_NAME_SIZE - 1);
    entry.value = strdup(text.c_str());
    if (entry.value == nullptr || replace_name_value_pair(&gNvpc, &entry) != 0) {
        std::free(entry.value); // still ours after a failed replace
        return false;
    }
    return true;
}

void print_entry(name_value_pair *e, void *)
{
    std::printf("Name: %s, Value: %s\n", e->name, e->value == nullptr ? "" : e->value);
}

} // namespace

extern "C" {

int initialiseProperties(void)
{
    // A second call keeps the existing table and its entries.
    if (gNvpc.name_value_hash != nullptr)
        return 0;
    return initialise_name_value_pair_container(&gNvpc);
}

int initialisePropertiesWithFile(const char *path)
{
    int rc = initialiseProperties();
    return rc != 0 ? rc : loadProperties(path);
}

int loadProperties(const char *path)
{
    LumoZepMsgLog(LumoZepMSG_DEBUG, "PROPERTIES - Opening props file %s", path ? path : "(null)");
    FILE *f = path == nullptr ? nullptr : std::fopen(path, "re");
    if (f == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "PROPERTIES - failed to open file: %s for reading", path ? path : "(null)");
        return 1;
    }
    // Without a table the file is still read, but its lines are skipped and the result is 1.
    int rc = gNvpc.name_value_hash == nullptr ? 1 : 0;
    bool read_ok = mediator_each_line(
        f, kLineLimit, false, // text after the last newline is not a line
        [&rc](char *text, int) {
            if (gNvpc.name_value_hash != nullptr && !process_line(text))
                rc = 1;
        },
        [&rc](char *start, int) {
            std::fprintf(stderr, "Config line longer than %zu characters, ignored:\n\t%.60s...\n", kLineLimit,
                         start);
            rc = 1;
        });
    if (!read_ok)
        rc = 1;
    if (std::fclose(f) != 0) {
        // The log call may change errno, so it is saved for perror.
        int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "PROPERTIES - failed to close config file");
        errno = err;
        std::perror("Failed to close config file");
        rc = 1;
    }
    return rc;
}

const char *getProperty(const char *name, const char *def)
{
    if (name == nullptr)
        return def;
    // Only the case is adapted here; blanks in the requested name are kept, although stored names
    // have none.
    return get_value_default(&gNvpc, lower(name).c_str(), def);
}

void printAllProperties(void)
{
    std::printf("\nProperties START\n");
    process_all_nvp(&gNvpc, print_entry, nullptr);
    std::printf("Properties END\n\n");
}

int finaliseProperties(void)
{
    // Turns the container's code round: 1 when a table was destroyed, 0 when there was none.
    return finalise_name_value_pair_container(&gNvpc) == 0 ? 1 : 0;
}

} // extern "C"
