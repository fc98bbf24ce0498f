// Which configuration files a monitor reads: file stamps, profile names and
// their paths, the directory scan and the entry list.
#include "Scheduler.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

#include "LumoStatus.h"
#include "LumoUtil.h"
#include "LumoZepMsg.h"
#include "LumoZepUtils.h"

namespace {

const char kSuffix[] = ".xml";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;

void PostOutOfMemory() { post_status_event("Out of memory.", 4, "VDX"); }

// The name must be longer than the suffix itself, so a bare ".xml" does not match. For "a.xml" n
// is 5 and the comparison starts at offset 1.
bool EndsWithSuffix(const char *name)
{
    const size_t n = std::strlen(name);
    return n > kSuffixLength && std::strcmp(name + n - kSuffixLength, kSuffix) == 0;
}

// A new list item holding a copy of the text.
char *NewTextItem(const char *text, size_t length)
{
    auto *item = static_cast<char *>(ListAlloc(static_cast<unsigned>(length + 1)));
    if (item != nullptr) {
        std::memcpy(item, text, length);
        item[length] = '\0';
    }
    return item;
}

bool AppendText(List list, const std::string &text)
{
    char *item = NewTextItem(text.c_str(), text.size());
    if (item == nullptr)
        return false;
    ListInsertAfter(list, item, ListTail(list));
    return true;
}

// strncpy writes no terminator when the text fills the buffer, so the last byte is set by hand.
// Longer text is cut silently; size must be at least 1, or size - 1 wraps.
void CopyBounded(char *out, size_t size, const char *text)
{
    std::strncpy(out, text, size - 1);
    out[size - 1] = '\0';
}

// Zeroing the entry gives it a zero stamp, no queries and a clear openFailing flag, the state in
// which checkConfigFiles takes a file as not read yet. A null profile becomes an empty one.
ConfigFileEntry *NewEntry(const char *path, const char *profile)
{
    auto *entry = static_cast<ConfigFileEntry *>(ListAlloc(sizeof(ConfigFileEntry)));
    if (entry == nullptr)
        return nullptr;
    std::memset(entry, 0, sizeof *entry);
    CopyBounded(entry->path, sizeof entry->path, path);
    CopyBounded(entry->profile, sizeof entry->profile, profile != nullptr ? profile : "");
    return entry;
}

bool HasPath(List files, const char *path)
{
    for (void *item = ListFirst(files); item != nullptr; item = ListNext(item))
        if (std::strcmp(static_cast<ConfigFileEntry *>(item)->path, path) == 0)
            return true;
    return false;
}

int ComparePaths(const void *a, const void *b, void *)
{
    return std::strcmp(static_cast<const ConfigFileEntry *>(a)->path,
                       static_cast<const ConfigFileEntry *>(b)->path);
}

} // namespace

// Clears the stamp before calling stat, so a failure leaves it all zero. WaitForStableSize ignores
// the return value and depends on this; otherwise it would compare uninitialised sizes.
extern "C" int fileStampRead(const char *path, FileStamp *stamp)
{
    std::memset(stamp, 0, sizeof *stamp);
    struct stat st;
    int rc;
    do {
        rc = stat(path, &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    stamp->mtimeSeconds = st.st_mtim.tv_sec;
    stamp->mtimeNanoseconds = st.st_mtim.tv_nsec;
    stamp->size = st.st_size;
    stamp->inode = st.st_ino;
    stamp->device = st.st_dev;
    return 0;
}

// Compares field by field, since a memcmp would also look at any padding bytes, which assignments
// need not set alike.
extern "C" int fileStampEqual(const FileStamp *a, const FileStamp *b)
{
    return a->mtimeSeconds == b->mtimeSeconds && a->mtimeNanoseconds == b->mtimeNanoseconds &&
           a->size == b->size && a->inode == b->inode && a->device == b->device;
}

// A zero stamp stands for contents that have not been read; checkConfigFiles puts an entry back to
// it when the file is gone or about to be read again.
extern "C" int fileStampIsZero(const FileStamp *stamp)
{
    static const FileStamp zero = {};
    return fileStampEqual(stamp, &zero);
}

// Returns null for null text or when memory runs out, but an empty list for text without words.
// The caller owns the list and its items.
extern "C" List splitWords(const char *text)
{
    if (text == nullptr)
        return nullptr;
    List words = ListCreate();
    if (words == nullptr)
        return nullptr;
    const size_t size = std::strlen(text) + 1;
    // Sized for the whole text and its terminator, so a text that is one single word still fits.
    std::string token(size, '\0');
    int position = 0;
    while (LumoPl_parser(0, token.data(), static_cast<int>(size), text, " \r", "", "\"'", '\0',
                         nullptr, &position, nullptr) == 0) {
        const size_t length = std::strlen(token.c_str());
        if (length == 0)
            continue;
        if (!AppendText(words, std::string(token.c_str(), length))) {
            ListDestroy(words, ListFree, nullptr);
            return nullptr;
        }
    }
    return words;
}

// Refusing a leading dot covers "." and ".." as well as hidden files, and refusing a slash keeps
// the name a single path component.
extern "C" int profileNameIsSafe(const char *name)
{
    return name != nullptr && name[0] != '\0' && name[0] != '.' && std::strchr(name, '/') == nullptr;
}

// Built once, on the first call, and kept until the process exits, so the returned pointer stays
// valid but a home directory that changes later has no effect. Without a home directory the path
// starts at "/vdx".
extern "C" const char *profileDirectory(void)
{
    static const std::string directory = [] {
        const char *home = LumoZepGetCORVAHOME();
        return std::string(home != nullptr ? home : "") + "/vdx/profiles/active";
    }();
    return directory.c_str();
}

// Changes its input as well: refused names are taken out of names and freed, so the nth path still
// belongs to the nth name when configFileListCreate pairs the two by position. For "web", "../x",
// "db" both lists end up with two items. When memory runs out the result is null, but names may
// already be shorter.
extern "C" List profilePaths(List names)
{
    if (names == nullptr)
        return nullptr;
    List paths = ListCreate();
    if (paths == nullptr)
        return nullptr;
    void *next = nullptr;
    for (void *item = ListFirst(names); item != nullptr; item = next) {
        next = ListNext(item);
        const char *name = static_cast<const char *>(item);
        if (!profileNameIsSafe(name)) {
            // A profile name becomes a path: it may not leave the directory.
            LumoZepMsgLog(LumoZepMSG_ERROR, "Ignoring profile %s - invalid profile name", name);
            ListDelete(names, item);
            ListFree(item, nullptr);
            continue;
        }
        if (!AppendText(paths, std::string(profileDirectory()) + "/" + name + kSuffix)) {
            ListDestroy(paths, ListFree, nullptr);
            return nullptr;
        }
    }
    return paths;
}

extern "C" List scanProfilesDirectory(void)
{
    const char *home = LumoZepGetCORVAHOME();
    LumoZepMsgLog(LumoZepMSG_DEBUG, "Looking for profiles in directory %s%cvdx%cprofiles%cactive",
                  home != nullptr ? home : "", '/', '/', '/');
    const std::string directory = profileDirectory();
    if (directory.size() >= CONFIG_PATH_MAX + 1) {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Unable to read contents of profiles directory - Pathname too long");
        return nullptr;
    }
    List names = listDirectory(directory.c_str());
    if (names == nullptr)
        return nullptr;
    List paths = ListCreate();
    if (paths == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create path to profiles directory - Out of memory");
        PostOutOfMemory();
        ListDestroy(names, ListFree, nullptr);
        return nullptr;
    }
    for (void *item = ListFirst(names); item != nullptr; item = ListNext(item)) {
        const char *name = static_cast<const char *>(item);
        // Only "<profile>.xml"; backups such as "a.xml.bak" and hidden
        // files are not profiles.
        if (!EndsWithSuffix(name) || !profileNameIsSafe(name))
            continue;
        if (!AppendText(paths, directory + "/" + name)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create full profile list - Out of memory");
            PostOutOfMemory();
            ListDestroy(paths, ListFree, nullptr);
            ListDestroy(names, ListFree, nullptr);
            return nullptr;
        }
    }
    ListDestroy(names, ListFree, nullptr);
    return paths;
}

// Pairs paths with names by position. names may be null or shorter than paths; the entries left
// over get an empty profile. Null paths give an empty list, and duplicates are not looked for
// here, unlike in mergeConfigFiles.
extern "C" List configFileListCreate(List paths, List names)
{
    List files = ListCreate();
    if (files == nullptr || paths == nullptr)
        return files;
    void *name = names != nullptr ? ListFirst(names) : nullptr;
    for (void *item = ListFirst(paths); item != nullptr; item = ListNext(item)) {
        const char *path = static_cast<const char *>(item);
        const char *profile = name != nullptr ? static_cast<const char *>(name) : "";
        // Moves on before the length check, so a skipped path uses up its name too: if the first
        // of two paths is too long, the second still gets the second name.
        if (name != nullptr)
            name = ListNext(name);
        if (std::strlen(path) > CONFIG_PATH_MAX) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Ignoring configuration file %s - Pathname too long", path);
            continue;
        }
        ConfigFileEntry *entry = NewEntry(path, profile);
        if (entry == nullptr) {
            configFileListFree(files);
            return nullptr;
        }
        ListInsertAfter(files, entry, ListTail(files));
    }
    return files;
}

extern "C" void configFileListFree(List files)
{
    if (files == nullptr)
        return;
    for (void *item = ListFirst(files); item != nullptr; item = ListNext(item)) {
        auto *entry = static_cast<ConfigFileEntry *>(item);
        // The entry holds the only pointer used here to reach its queries, so they go before
        // ListDestroy releases the entry.
        free_query_list(entry->queries);
        entry->queries = nullptr;
    }
    ListDestroy(files, ListFree, nullptr);
}

// Only adds entries: those already in files keep their stamps and queries, and files that have
// gone are left to checkConfigFiles. A path that is skipped or fails does not change the result,
// which is -1 only for a null list.
extern "C" int mergeConfigFiles(List files, List paths)
{
    if (files == nullptr || paths == nullptr)
        return -1;
    // Sorts the existing entries only; new ones are appended in the order of paths and sorted in
    // at the next merge.
    ListMergeSort(files, ComparePaths, nullptr);
    const std::string prefix = std::string(profileDirectory()) + "/";
    for (void *item = ListFirst(paths); item != nullptr; item = ListNext(item)) {
        const char *path = static_cast<const char *>(item);
        if (std::strlen(path) > CONFIG_PATH_MAX) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Ignoring configuration file %s - Pathname too long", path);
            continue;
        }
        // Entries are appended as the loop runs, so this also catches a path that occurs twice in
        // paths.
        if (HasPath(files, path))
            continue;
        struct stat st;
        // A file that vanished since it was listed, a directory or a FIFO is passed over without a
        // message.
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;

        // The profile is the path without directory and suffix: if the active directory is
        // /h/vdx/profiles/active, "/h/vdx/profiles/active/web.xml" becomes "web.xml" and then
        // "web". A path from elsewhere, such as "/etc/db.xml", loses everything up to its last
        // slash and gives "db".
        std::string profile = path;
        if (profile.compare(0, prefix.size(), prefix) == 0)
            profile.erase(0, prefix.size());
        else if (size_t slash = profile.rfind('/'); slash != std::string::npos)
            profile.erase(0, slash + 1);
        if (EndsWithSuffix(profile.c_str()))
            profile.resize(profile.size() - kSuffixLength);
        if (profile.size() > CONFIG_PROFILE_MAX) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Ignoring configuration file %s - Profile name too long",
                          path);
            continue;
        }

        ConfigFileEntry *entry = NewEntry(path, profile.c_str());
        if (entry == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "Failed to add new configuaration file '%s' to list of files to search - "
                          "Out of memory",
                          path);
            PostOutOfMemory();
            continue;
        }
        ListInsertAfter(files, entry, ListTail(files));
        LumoZepMsgLog(LumoZepMSG_INFO, "Found configuration file %s", path);
    }
    return 0;
}
