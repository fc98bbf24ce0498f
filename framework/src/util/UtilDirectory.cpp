// The names in a directory as a container list.
#include "LumoUtil.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>

#include "FrameworkLinks.h"
#include "LumoZepMsg.h"

namespace {

// Collects a directory's entry names into a new list, leaving out the two dot entries and
// "default". Each name is copied, because readdir may reuse its entry. A null result means
// failure, with the partial list destroyed; a directory without other entries gives an empty list.
bool Skipped(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "default") == 0;
}

std::string ErrorText(int error)
{
    char buffer[256];
    // This form of strerror_r returns the text, which need not be in the buffer, so only the
    // returned pointer is used.
    const char *text = strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? text : "Unknown system error";
}

} // namespace

extern "C" List listDirectory(const char *path)
{
    List names = ListCreate();
    if (names == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to create list of filenames - Out of memory");
        lumo::links::PostOutOfMemory();
        return nullptr;
    }
    DIR *dir = path != nullptr ? opendir(path) : nullptr;
    if (dir == nullptr) {
        // Saved before logging, which may change errno. A null path never reaches opendir, so it
        // gets its own code.
        const int error = path != nullptr ? errno : EINVAL;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open directory %s - %s", path != nullptr ? path : "(null)",
                      ErrorText(error).c_str());
        ListDestroy(names, ListFree, nullptr);
        return nullptr;
    }
    // readdir on a stream of our own is safe beside other threads.
    while (struct dirent *entry = readdir(dir)) {
        if (Skipped(entry->d_name))
            continue;
        // Counts the closing NUL, which memcpy then copies too: "cpu" takes 4 bytes.
        const size_t size = strlen(entry->d_name) + 1;
        char *item = static_cast<char *>(ListAlloc(static_cast<unsigned int>(size)));
        if (item == nullptr) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to add filename to directory list - Out of memory");
            lumo::links::PostOutOfMemory();
            closedir(dir);
            ListDestroy(names, ListFree, nullptr);
            return nullptr;
        }
        memcpy(item, entry->d_name, size);
        // Adding behind the tail keeps the order readdir gives, which is not sorted.
        ListInsertAfter(names, item, ListTail(names));
    }
    closedir(dir);
    return names;
}
