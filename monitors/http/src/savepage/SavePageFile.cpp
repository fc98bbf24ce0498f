// Saved pages: creating the file (never overwriting, never through a
// symbolic link) and closing it.
#include "SavePageInternal.h"

#include "LumoUtil.h"
#include "LumoZepMsg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo::http::save {

namespace {

// Tries after the time suffix before giving up; each try is one openat.
constexpr int kMaxTries = 100;

// Creates output files without touching existing ones, and closes them again. openOutputFile
// splits a path into directory and name and opens the directory; CreateExclusive finds a free name
// inside it, and StreamFor turns the descriptor into a stdio stream. Creation is relative to the
// open directory, so the file lands there even if the directory is renamed meanwhile.
std::string TimeSuffix()
{
    char text[64];
    snprintf(text, sizeof text, "_%.6Lf", currentTimeSeconds());
    return text;
}

} // namespace

// For "a.html" at time 12.5 the names tried are "a.html", "a.html_12.500000", "a.html_12.500000_2"
// and so on up to "_99". The time is taken once, so from the third try on only the counter
// changes.
int CreateExclusive(int directory, const std::string &directoryPath, const std::string &name, MadeFile &made)
{
    std::string suffix;
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        // The first copy keeps the page's own name; later ones get the time,
        // and a counter should two workers meet within a microsecond.
        if (attempt == 1)
            suffix = TimeSuffix();
        std::string candidate = name;
        if (attempt >= 1)
            candidate.append(suffix);
        if (attempt >= 2)
            candidate.append("_").append(std::to_string(attempt));
        const std::string path = directoryPath + "/" + candidate;
        // Checked on each try because the suffix lengthens the path.
        if (path.size() > OUTPUT_PATH_MAX) {
            PathTooLong(path);
            return -1;
        }
        const int fd =
            openat(directory, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
            made.fd = Fd(fd);
            made.name = candidate;
            made.path = path;
            LumoZepMsgLog(LumoZepMSG_DEBUG, "File %s succesfully created", path.c_str());
            return 0;
        }
        // Only a taken name leads to another try; other errors end the loop at once.
        if (errno != EEXIST)
            break;
    }
    LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open output file %s", (directoryPath + "/" + name).c_str());
    return -1;
}

FILE *StreamFor(int directory, MadeFile &made)
{
    FILE *file = fdopen(made.fd.Get(), "wb");
    if (file == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open output file %s", made.path.c_str());
        // CreateExclusive has just made this file, so removing it leaves no empty file behind.
        unlinkat(directory, made.name.c_str(), 0);
        made.fd.Reset();
        return nullptr;
    }
    made.fd.Release();  // the stream owns it now
    return file;
}

} // namespace lumo::http::save

using namespace lumo::http::save;

extern "C" int openOutputFile(const char *path, FILE **file)
{
    if (file == nullptr)
        return -1;
    *file = nullptr;
    if (path == nullptr || *path == '\0')
        return -1;
    if (strlen(path) > OUTPUT_PATH_MAX) {
        PathTooLong(path);
        return -1;
    }
    try {
        const std::string whole(path);
        const size_t slash = whole.rfind('/');
        // "a.html" gives directory "."; "/a.html" gives an empty one, opened as "/" below. A
        // trailing slash gives an empty name, which PlainName refuses.
        const std::string directoryPath = slash == std::string::npos ? "." : whole.substr(0, slash);
        const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
        if (!PlainName(name)) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open output file %s", path);
            return -1;
        }
        Fd directory(open(directoryPath.empty() ? "/" : directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.Get() < 0) {
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open output file %s", path);
            return -1;
        }
        MadeFile made;
        if (CreateExclusive(directory.Get(), directoryPath, name, made) != 0)
            return -1;
        *file = StreamFor(directory.Get(), made);
        return *file != nullptr ? 0 : -1;
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to open output file %s", path);
        RaiseOutOfMemoryEvent();
        return -1;
    }
}

extern "C" int closeOutputFile(FILE **file)
{
    if (file == nullptr || *file == nullptr)
        return -1;
    // fclose gives up the stream even when it reports an error, so the pointer is cleared either
    // way and a second call returns -1.
    const int result = fclose(*file);
    *file = nullptr;
    if (result != 0) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to close output file");
        return -1;
    }
    return 0;
}
