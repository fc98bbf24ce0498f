// The process-wide timezones table: reading the file, lookup, offsets.
#include "LumoTimezone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "HashTable.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"

namespace {

// Keeps one table of timezone codes for the process, loaded from lines of tab-separated code,
// offset and text. readTimezones drops the old table, fills a new one without holding the lock and
// then swaps it in under g_lock. lookupTimezone copies an entry out under the same lock and
// converts its offset with timezoneOffsetSeconds. While no table is loaded, a lookup returns -1.
constexpr unsigned int kBuckets = 101;
constexpr size_t kLineLimit = 255;
// Each limit leaves room for the terminator that StoreField writes.
constexpr size_t kCodeLimit = sizeof(TimezoneEntry::code) - 1;
constexpr size_t kOffsetLimit = sizeof(TimezoneEntry::offset) - 1;
constexpr size_t kTextLimit = sizeof(TimezoneEntry::text) - 1;
static_assert(offsetof(TimezoneEntry, code) == 0, "the code is the hash key at the start of an entry");

std::mutex g_lock;
HashTable g_table = nullptr; // guarded by g_lock

// Keys are code texts; an entry starts with its code, so both hash alike.
unsigned int HashCode(const void *item, void *)
{
    return HashString2(item, nullptr);
}

int CompareCode(const void *key, const void *item, void *)
{
    return strcmp(static_cast<const char *>(key), static_cast<const TimezoneEntry *>(item)->code);
}

// Entries are made with HashAlloc in ParseLine, so they go back through HashFree, not free.
void FreeEntry(void *item, void *)
{
    HashFree(item);
}

void DestroyTable(HashTable table)
{
    if (table != nullptr)
        HashDestroy(table, FreeEntry, nullptr);
}

// Copies field into out (limit characters at most), warning when it is cut.
void StoreField(const std::string &field, char *out, size_t limit, const char *warning, int line)
{
    // The warning text is a format that must take the full field, the line number and the
    // shortened field, in that order.
    const std::string kept = field.substr(0, limit);
    if (field.size() > limit)
        LumoZepMsgLog(LumoZepMSG_WARNING, warning, field.c_str(), line, kept.c_str());
    memcpy(out, kept.c_str(), kept.size() + 1);
}

// Only OutOfMemory stops the load; a skipped line leaves the rest of the file to be read.
enum class LineResult { Kept, Skipped, OutOfMemory };

LineResult ParseLine(HashTable table, std::string line, int number, const char *path)
{
    // Line ends and carriage returns at the end are not part of the entry.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Cut before the split, so an overlong line loses its tail without a warning, and what is left
    // is still parsed.
    if (line.size() > kLineLimit)
        line.resize(kLineLimit);
    // A # marks a comment only in the first column.
    if (line.empty() || line[0] == '#')
        return LineResult::Skipped;

    // The first tab is required, the second optional. For "EST\t-0500\tEastern" the tabs are at 3
    // and 9, so the offset is the 9 - 3 - 1 = 5 characters from position 4. Further tabs stay in
    // the text. The offset is not checked here; a malformed one shows up only in lookupTimezone.
    const size_t first_tab = line.find('\t');
    if (first_tab == std::string::npos) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Line %d of timezones file (%s) not in recognised format", number, path);
        return LineResult::Skipped;
    }
    const size_t second_tab = line.find('\t', first_tab + 1);
    const std::string code = line.substr(0, first_tab);
    const std::string offset = line.substr(first_tab + 1, second_tab == std::string::npos
                                                              ? std::string::npos
                                                              : second_tab - first_tab - 1);
    const std::string text = second_tab == std::string::npos ? std::string() : line.substr(second_tab + 1);

    auto *entry = static_cast<TimezoneEntry *>(HashAlloc(sizeof(TimezoneEntry)));
    if (entry == nullptr)
        return LineResult::OutOfMemory;
    memset(entry, 0, sizeof *entry);
    StoreField(code, entry->code, kCodeLimit, "Timezone code (%s) at line %d is too long. Truncating to %s", number);
    StoreField(offset, entry->offset, kOffsetLimit, "UT offset (%s) at line %d is too long. Truncating to %s", number);
    StoreField(text, entry->text, kTextLimit, "Timezone text (%s) at line %d is too long. Truncating to %s", number);

    // The first entry for a code wins. The search uses the stored, possibly shortened code, so two
    // long codes with the same beginning count as duplicates.
    if (HashFind(table, entry->code) != nullptr) {
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "Ignoring line %d of timezones file - An entry for timezone code %s has already been processed",
                      number, entry->code);
        // The table has not taken this entry, so it must be released here.
        HashFree(entry);
        return LineResult::Skipped;
    }
    HashInsert(table, entry);
    return LineResult::Kept;
}

// Reads the whole file into table; false when memory runs out.
bool ReadInto(HashTable table, FILE *file, const char *path)
{
    // getline allocates and grows this buffer and reuses it for each line, so one free after the
    // loop is enough, on the early exit too.
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    int number = 0;
    bool ok = true;
    // Whole lines, however long, so a long line never becomes two entries.
    while ((n = getline(&buffer, &capacity, file)) >= 0) {
        ++number;
        if (ParseLine(table, std::string(buffer, size_t(n)), number, path) == LineResult::OutOfMemory) {
            ok = false;
            break;
        }
    }
    free(buffer);
    return ok;
}

} // namespace

// The table is detached under the lock but destroyed after it, so lookups do not wait for the
// freeing. They cannot still be using an entry, since they copy it while holding the lock.
extern "C" void freeTimezones(void)
{
    HashTable old;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        old = g_table;
        g_table = nullptr;
    }
    if (old != nullptr) {
        LumoZepMsgLog(LumoZepMSG_INFO, "Removing old timezones data in memory");
        DestroyTable(old);
    }
}

extern "C" int readTimezones(const char *path)
{
    // The old data goes first, so a failed load leaves no table rather than the previous one, and
    // lookups made during the load find nothing.
    freeTimezones();

    HashTable table = HashCreate(kBuckets, HashCode, nullptr, CompareCode, nullptr);
    if (table == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to create timezones lookup table - Out of memory");
        return -1;
    }
    const std::string file_path =
        path != nullptr ? std::string(path) : std::string(LumoZepGetCORVAHOME()) + "/etc/vdx/timezones";

    LumoZepMsgLog(LumoZepMSG_INFO, "Opening timezones lookup file: %s", file_path.c_str());
    FILE *file = fopen(file_path.c_str(), "re");
    if (file == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open timezones lookup file: %s", file_path.c_str());
        DestroyTable(table);
        return -1;
    }
    LumoZepMsgLog(LumoZepMSG_INFO, "Reading timezones file ...");
    // The new table is still private to this call, so it can be filled without the lock and thrown
    // away whole if memory runs out.
    const bool ok = ReadInto(table, file, file_path.c_str());
    fclose(file);
    if (!ok) {
        DestroyTable(table);
        return -1;
    }

    HashTable replaced;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        replaced = g_table; // another thread may have loaded one meanwhile
        g_table = table;
    }
    DestroyTable(replaced);
    return 0;
}

// Accepts exactly a sign and four digits, hours then minutes. "+0530" gives 5 * 3600 + 30 * 60 =
// 19800, and "-0330" gives -12600. On failure *seconds is left untouched.
extern "C" int timezoneOffsetSeconds(const char *offset, int *seconds)
{
    if (offset == nullptr || seconds == nullptr || strlen(offset) != 5)
        return -1;
    if (offset[0] != '+' && offset[0] != '-')
        return -1;
    for (int i = 1; i < 5; ++i) {
        if (offset[i] < '0' || offset[i] > '9')
            return -1;
    }
    const int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
    const int minutes = (offset[3] - '0') * 10 + (offset[4] - '0');
    const int value = hours * 3600 + minutes * 60;
    *seconds = offset[0] == '-' ? -value : value;
    return 0;
}

extern "C" int lookupTimezone(const char *code, int *seconds, char *text, size_t text_size)
{
    if (code == nullptr)
        return -1;
    // Filled only when the code is found; present guards its use below.
    TimezoneEntry found;
    bool present = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto *entry =
            g_table != nullptr ? static_cast<const TimezoneEntry *>(HashFind(g_table, code)) : nullptr;
        if (entry != nullptr) {
            found = *entry; // a copy, so a reload cannot pull it away
            present = true;
        }
    }
    if (!present) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Timezone code %s not found in lookup table", code);
        return -1;
    }
    int value = 0;
    // Converted before either output is written, so a failed lookup changes neither seconds nor
    // text.
    if (timezoneOffsetSeconds(found.offset, &value) != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to translate offset (%s) for timezone code %s into seconds",
                      found.offset, code);
        return -1;
    }
    if (seconds != nullptr)
        *seconds = value;
    // Both outputs are optional. A text longer than the buffer is cut to text_size - 1 characters
    // and still terminated.
    if (text != nullptr && text_size > 0) {
        const size_t n = strnlen(found.text, text_size - 1);
        memcpy(text, found.text, n);
        text[n] = '\0';
    }
    return 0;
}
