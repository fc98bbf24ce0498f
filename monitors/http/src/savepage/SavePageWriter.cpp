// Saved pages: writing one page (header comment and body, every write
// checked), saving a whole page in one call, and the page fetch's hook.
#include "SavePageInternal.h"

#include "HttpUrl.h"
#include "LumoZepMsg.h"
#include "LumoZepProp.h"
#include "QueryNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Writes a fetched page to a file, with its header lines inside an HTML comment and the body after
// it. The caller keeps the order: savedPageOpen starts the comment, header lines follow,
// savedPageEndHeader ends it, body lines come next, and savedPageClose releases everything.
// savePage runs that whole sequence in one call, while httpOpenSaveFile only creates the file and
// hands back the bare stream. A failed write is remembered in the SavedPage, so later writes are
// skipped and the close returns -1.
struct SavedPage {
    FILE *file = nullptr;
    std::string path;
    // Set by the first failed write and never cleared, so the write error is logged once and not
    // for each further line.
    bool failed = false;
};

namespace lumo::http::save {

namespace {

// Opens the file of a saved page: the stream, and its path in *path.
FILE *OpenLocation(const char *outputDirectory, const char *profile, const char *host, int port,
                   const char *pagePath, std::string *path)
{
    // Keeps the directory open across both calls below, since StreamFor needs it to remove the
    // file on failure. It closes on return; the stream has its own descriptor.
    Location where;
    if (MakeLocation(outputDirectory, profile, host, pagePath, port, where) != 0)
        return nullptr;
    MadeFile made;
    if (CreateExclusive(where.directory.Get(), where.directoryPath, where.fileName, made) != 0)
        return nullptr;
    if (path != nullptr)
        *path = made.path;
    return StreamFor(where.directory.Get(), made);
}

// Writes the bytes and a line end unless an earlier write failed.
int WriteLine(SavedPage *page, const char *line, size_t length)
{
    if (page == nullptr || page->file == nullptr)
        return -1;
    if (page->failed)
        return -1;
    // With length 0 fwrite is skipped, so a null line is never read and only the line end is
    // written.
    if ((length > 0 && fwrite(line, 1, length, page->file) != length) || fputc('\n', page->file) == EOF) {
        page->failed = true;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to write output file %s", page->path.c_str());
        return -1;
    }
    return 0;
}

int WriteText(SavedPage *page, const char *text)
{
    const size_t length = strlen(text);
    // The text carries its own line end; write it without one.
    if (page == nullptr || page->file == nullptr || page->failed)
        return -1;
    if (fwrite(text, 1, length, page->file) != length) {
        page->failed = true;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to write output file %s", page->path.c_str());
        return -1;
    }
    return 0;
}

} // namespace

} // namespace lumo::http::save

using namespace lumo::http::save;

extern "C" SavedPage *savedPageOpen(const char *outputDirectory, const char *profile, const char *host, int port,
                                    const char *pagePath)
{
    SavedPage *page = nullptr;
    try {
        page = new SavedPage;
        page->file = OpenLocation(outputDirectory, profile, host, port, pagePath, &page->path);
    } catch (const std::bad_alloc &) {
        PageOutOfMemory(pagePath);
    }
    // If OpenLocation threw, `page` is already set and is deleted here; if `new` itself threw, it
    // is still null, which delete accepts.
    if (page == nullptr || page->file == nullptr) {
        delete page;
        return nullptr;
    }
    if (WriteText(page, "<!--\n") != 0) {
        savedPageClose(&page);
        return nullptr;
    }
    return page;
}

extern "C" const char *savedPagePath(const SavedPage *page)
{
    // The text belongs to the page and is gone after savedPageClose.
    return page != nullptr ? page->path.c_str() : nullptr;
}

extern "C" int savedPageHeaderLine(SavedPage *page, const char *line, size_t length)
{
    // A null line counts as an empty one, whatever length was passed.
    return WriteLine(page, line, line != nullptr ? length : 0);
}

extern "C" int savedPageEndHeader(SavedPage *page)
{
    return WriteText(page, "-->\n");
}

extern "C" int savedPageBodyLine(SavedPage *page, const char *line, size_t length)
{
    return WriteLine(page, line, line != nullptr ? length : 0);
}

extern "C" int savedPageClose(SavedPage **holder)
{
    if (holder == nullptr || *holder == nullptr)
        return -1;
    SavedPage *page = *holder;
    *holder = nullptr;
    // Earlier write failures count too, so a caller may ignore the results of single lines and
    // check only the close.
    bool failed = page->failed;
    if (page->file != nullptr) {
        // A full disk often shows only when the buffer goes out.
        if (fflush(page->file) != 0 && !failed) {
            failed = true;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to write output file %s", page->path.c_str());
        }
        // Closed even after a failed write, so the descriptor is always given back.
        if (closeOutputFile(&page->file) != 0)
            failed = true;
    }
    delete page;
    return failed ? -1 : 0;
}

extern "C" int savePage(const char *outputDirectory, const char *profile, const char *url,
                        const char *const *headerLines, int headerCount, const char *const *bodyLines, int bodyCount,
                        char **savedPath)
{
    if (savedPath != nullptr)
        *savedPath = nullptr;
    // A null array is accepted when its count is zero.
    if (url == nullptr || (headerCount > 0 && headerLines == nullptr) || (bodyCount > 0 && bodyLines == nullptr))
        return -1;
    char *host = nullptr;
    char *path = nullptr;
    int port = 0;
    int scheme = -1;
    if (fromURL(url, &host, &port, &path, &scheme) != 0 || host == nullptr) {
        free(host);
        free(path);
        LumoZepMsgLog(LumoZepMSG_WARNING, "Page not saved - its URL cannot be read");
        return -1;
    }
    // A URL without a path is saved as "/", which SplitPath names "index.html".
    SavedPage *page = savedPageOpen(outputDirectory, profile, host, port, path != nullptr ? path : "/");
    free(host);
    free(path);
    if (page == nullptr)
        return -1;
    int result = 0;
    // The first failed line ends this loop, and the steps after it are skipped as well, up to the
    // close.
    for (int i = 0; i < headerCount && result == 0; ++i)
        result = savedPageHeaderLine(page, headerLines[i], headerLines[i] != nullptr ? strlen(headerLines[i]) : 0);
    if (result == 0)
        result = savedPageEndHeader(page);
    for (int i = 0; i < bodyCount && result == 0; ++i)
        result = savedPageBodyLine(page, bodyLines[i], bodyLines[i] != nullptr ? strlen(bodyLines[i]) : 0);
    // Copied before the close, which frees the original. It is filled even when a write failed,
    // because the file exists by then; the caller frees it.
    if (savedPath != nullptr)
        *savedPath = strdup(savedPagePath(page));
    if (savedPageClose(&page) != 0)
        result = -1;
    return result;
}

extern "C" FILE *httpOpenSaveFile(PageBlock *page, const char *host, const char *path, int port)
{
    if (page == nullptr || page->handle == nullptr || page->handle->query == nullptr)
        return nullptr;
    char *outputDirectory = nullptr;
    if (LumoZepPropGetValue("OutputDirectory", &outputDirectory) != LumoZepOK || outputDirectory == nullptr) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Failed to get OutputDirectory property");
        free(outputDirectory);
        return nullptr;
    }
    // Without a profile the empty string is passed on, which MakeLocation refuses and logs, so
    // nothing is saved.
    const char *profile = query_node_get(page->handle->query, QUERY_SLOT_PROFILE);
    FILE *file = nullptr;
    try {
        // No path is asked for, because only the stream goes back; the caller has to close it.
        file = OpenLocation(outputDirectory, profile != nullptr ? profile : "", host, port, path, nullptr);
    } catch (const std::bad_alloc &) {
        PageOutOfMemory(path);
    }
    free(outputDirectory);
    return file;
}
