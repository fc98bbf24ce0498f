// Pieces shared by the saved-page sources: the checked directory walk and
// the exclusive file creation.
#ifndef LUMO_HTTP_SAVE_PAGE_INTERNAL_H
#define LUMO_HTTP_SAVE_PAGE_INTERNAL_H

#include "HttpSavePage.h"
#include "UrlInternal.h"

#include <string>
#include <string_view>

namespace lumo::http::save {

// An open descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset();

private:
    int fd_ = -1;
};

// Where a saved page goes: its directory (open) and path, and its name.
struct Location {
    Fd directory;
    std::string directoryPath;
    std::string fileName;
};

// 1 when `name` may be one part of a saved path: not empty, not "." or "..",
// no "/" and no control byte.
bool PlainName(std::string_view name);

// Creates and enters every directory of a saved page (see buildOutputPath).
// Returns 0, or -1 (logged; `where` undefined).
int MakeLocation(const char *outputDirectory, const char *profile, const char *host, const char *pagePath, int port,
                 Location &where);

// A file that CreateExclusive made.
struct MadeFile {
    Fd fd;
    std::string name;  // within its directory
    std::string path;  // the whole path
};

// Creates directoryPath/name in the open directory, 0640, O_EXCL and
// O_NOFOLLOW, with the time suffix when the name is taken. Returns 0 with
// `made` filled, or -1 (logged).
int CreateExclusive(int directory, const std::string &directoryPath, const std::string &name, MadeFile &made);

// A "wb" stream over the made file (which takes the descriptor); on failure
// the file is removed again and null returned (logged).
FILE *StreamFor(int directory, MadeFile &made);

// Warning "Unable to create directory %s - Pathname too long".
void PathTooLong(const std::string &path);

// Error "Failed to process page for output '%s' - Out of memory" with the
// page path up to its query string (which may carry session values), and
// the internal "Out of memory." event.
void PageOutOfMemory(const char *pagePath);

// Raises the internal "Out of memory." event.
using lumo::http::RaiseOutOfMemoryEvent;

} // namespace lumo::http::save

#endif
