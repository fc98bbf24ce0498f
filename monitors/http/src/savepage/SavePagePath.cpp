// Saved pages: the parts of a saved page's path, checked, and the
// directories on the way to it.
#include "SavePageInternal.h"

#include "HttpUrl.h"
#include "LumoZepMsg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumo::http::save {

// Turns a page's URL path into checked directory names and a file name, and creates the
// directories one by one below the output directory. SplitPath does the string work. MakeLocation
// checks every name and the total length before touching the disk, then steps from parent to
// child, holding an Fd on the directory it has reached. splitOutputPage and buildOutputPath wrap
// these two for C callers and turn bad_alloc into -1, while makeOutputDirectory works alone on a
// single path.
void Fd::Reset()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool PlainName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast lets UTF-8 names through.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

void PathTooLong(const std::string &path)
{
    LumoZepMsgLog(LumoZepMSG_WARNING, "Unable to create directory %s - Pathname too long", path.c_str());
}

void PageOutOfMemory(const char *pagePath)
{
    const char *path = pagePath != nullptr ? pagePath : "";
    // Gives the full length when there is no "?". The precision in the format cuts the text
    // without a copy, which matters when memory has just run out.
    const size_t length = strcspn(path, "?");
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to process page for output '%.*s' - Out of memory",
                  static_cast<int>(length), path);
    RaiseOutOfMemoryEvent();
}

namespace {

// The page path's parts, checked; false when the path is refused (logged).
// May throw bad_alloc.
bool SplitPath(std::string_view path, std::vector<std::string> &parts, std::string &fileName)
{
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    // The query goes first, so a "/" inside it makes no directory: "/a//b/c.html?x=/y" gives the
    // parts "a" and "b" and the file name "c.html".
    const size_t query = path.find('?');
    if (query != std::string_view::npos)
        path = path.substr(0, query);
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty())
            continue;  // "//" makes no directory
        if (!PlainName(part)) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - a directory of its path is not a plain name");
            return false;
        }
        // Tested before the part is added, so exactly OUTPUT_MAX_DIRECTORIES parts still pass.
        // That is also the size of the array splitOutputPage fills.
        if (parts.size() >= OUTPUT_MAX_DIRECTORIES) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - its path has more than %d directories",
                          OUTPUT_MAX_DIRECTORIES);
            return false;
        }
        parts.emplace_back(part);
    }
    const std::string_view last = path.substr(start);
    // Reached for "", "/" and paths that end in a slash, such as "/docs/".
    if (last.empty()) {
        fileName = "index.html";
    } else if (!PlainName(last)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - the file name of its path is not a plain name");
        return false;
    } else {
        fileName.assign(last);
    }
    return true;
}

// mkdirat + open without following a symbolic link; -1 (errno set) when
// the directory can be neither made nor entered.
int EnterDirectory(int parent, const std::string &name)
{
    // EEXIST is also what a plain file or a link of that name gives; the openat below then refuses
    // it through O_DIRECTORY and O_NOFOLLOW.
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The word comes from httpBuildScheme, not from the URL of the page being saved.
const char *SchemeWord()
{
    return httpBuildScheme() == 1 ? "https" : "http";
}

} // namespace

// For output directory "/out", profile "p", host "h", port 80 and page "/docs/a.html", with the
// scheme word "http", directoryPath becomes "/out/p/http/h/80/docs" and fileName "a.html". `where`
// is filled only after the last directory is open. bad_alloc passes through to the caller.
int MakeLocation(const char *outputDirectory, const char *profile, const char *host, const char *pagePath, int port,
                 Location &where)
{
    if (outputDirectory == nullptr || profile == nullptr || host == nullptr || pagePath == nullptr)
        return -1;
    if (!PlainName(profile)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - the profile name is not a plain name");
        return -1;
    }
    if (!PlainName(host)) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - the host name is not a plain name");
        return -1;
    }
    std::vector<std::string> parts;
    std::string fileName;
    if (!SplitPath(pagePath, parts, fileName))
        return -1;

    // The whole path is checked before anything is made.
    const std::vector<std::string> fixed = {profile, SchemeWord(), host, std::to_string(port)};
    std::string whole = outputDirectory;
    for (const std::string &part : fixed)
        whole.append("/").append(part);
    for (const std::string &part : parts)
        whole.append("/").append(part);
    whole.append("/").append(fileName);
    if (whole.size() > OUTPUT_PATH_MAX) {
        PathTooLong(whole);
        return -1;
    }

    // The output directory is the administrator's: it may be a link.
    std::string path = outputDirectory;
    // mkdir makes only the last directory of this path, so its parents must exist already. If the
    // name exists but is no directory, the open below fails.
    if (path.empty() || (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Directory creation for %s failed", path.c_str());
        return -1;
    }
    Fd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() < 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Directory creation for %s failed", path.c_str());
        return -1;
    }

    // Everything below it is entered without following a link.
    const size_t hostIndex = 2;
    // Indexes 0 to 3 are profile, scheme, host and port; from 4 on they run through the page's own
    // directories.
    for (size_t i = 0; i < fixed.size() + parts.size(); ++i) {
        const std::string &part = i < fixed.size() ? fixed[i] : parts[i - fixed.size()];
        path.append("/").append(part);
        Fd next(EnterDirectory(directory.Get(), part));
        // Directories made before the failing one stay on disk.
        if (next.Get() < 0) {
            if (i == hostIndex)
                LumoZepMsgLog(LumoZepMSG_ERROR, "Ouput file creation for host %s failed", host);
            else
                LumoZepMsgLog(LumoZepMSG_ERROR, "Directory creation for %s failed", path.c_str());
            return -1;
        }
        // The move closes the parent before taking over the child, so the walk holds at most two
        // directories open, however deep the path.
        directory = std::move(next);
    }
    where.directory = std::move(directory);
    where.directoryPath = path;
    where.fileName = fileName;
    return 0;
}

} // namespace lumo::http::save

using namespace lumo::http::save;

// The caller owns the strings and releases them with freeOutputPage. This also holds after -1 for
// lack of memory: the copies made so far stay in `parts`.
extern "C" int splitOutputPage(const char *pagePath, char *parts[OUTPUT_MAX_DIRECTORIES], int *count,
                               char **fileName)
{
    if (pagePath == nullptr || parts == nullptr || count == nullptr || fileName == nullptr)
        return -1;
    *count = 0;
    *fileName = nullptr;
    try {
        std::vector<std::string> split;
        std::string name;
        if (!SplitPath(pagePath, split, name))
            return -1;
        for (const std::string &part : split) {
            parts[*count] = strdup(part.c_str());
            if (parts[*count] == nullptr)
                throw std::bad_alloc();
            // Counted only once the copy exists, so the first *count entries are valid to free at
            // every moment.
            ++*count;
        }
        *fileName = strdup(name.c_str());
        if (*fileName == nullptr)
            throw std::bad_alloc();
        return 0;
    } catch (const std::bad_alloc &) {
        PageOutOfMemory(pagePath);
        return -1;
    }
}

extern "C" void freeOutputPage(char *parts[OUTPUT_MAX_DIRECTORIES], int *count, char **fileName)
{
    if (parts != nullptr && count != nullptr) {
        // Entries are nulled and the count is zeroed below, so a second call frees nothing twice.
        for (int i = 0; i < *count && i < OUTPUT_MAX_DIRECTORIES; ++i) {
            free(parts[i]);
            parts[i] = nullptr;
        }
    }
    if (count != nullptr)
        *count = 0;
    if (fileName != nullptr) {
        free(*fileName);
        *fileName = nullptr;
    }
}

extern "C" int makeOutputDirectory(const char *path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    if (strlen(path) > OUTPUT_PATH_MAX) {
        PathTooLong(path);
        return -1;
    }
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link gives -1 even when it points to a
    // directory.
    if (lstat(path, &status) != 0) {
        if (errno != ENOENT)
            return -1;
        if (mkdir(path, 0755) == 0)
            return 0;
        // Another worker may just have made it.
        if (errno != EEXIST || lstat(path, &status) != 0)
            return -1;
    }
    return S_ISDIR(status.st_mode) ? 0 : -1;
}

// Makes the directories but not the file. The caller frees *filePath, which stays null on failure.
extern "C" int buildOutputPath(const char *outputDirectory, const char *profile, const char *host,
                               const char *pagePath, int port, char **filePath)
{
    if (filePath == nullptr)
        return -1;
    *filePath = nullptr;
    try {
        Location where;
        if (MakeLocation(outputDirectory, profile, host, pagePath, port, where) != 0)
            return -1;
        const std::string path = where.directoryPath + "/" + where.fileName;
        *filePath = strdup(path.c_str());
        if (*filePath == nullptr)
            throw std::bad_alloc();
        return 0;
    } catch (const std::bad_alloc &) {
        PageOutOfMemory(pagePath);
        return -1;
    }
}
