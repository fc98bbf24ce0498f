/*
 * Saving fetched pages.
 *
 * With the property OutputResult set to 1 the HTTP monitor keeps a copy of
 * every page it fetches, for inspection, under the property OutputDirectory
 * (defined by the framework's output property module):
 *
 *   OutputDirectory/profile/scheme/host/port/dir1/.../dirN/file
 *
 *   profile  the query's profile name
 *   scheme   the build's word, "https" in the HTTPS build and "http" in the
 *            HTTP build, whatever the page's own scheme
 *   host, port  those of the page's URL (the target URL for a proxied query)
 *   dirs, file  from the page's path: the query string is not part of the
 *            name; an empty file name (a path ending in "/") is "index.html"
 *
 * A saved file holds "<!--\n", each header line followed by "\n", "-->\n",
 * then each body line followed by "\n": the response header stands in an
 * HTML comment at the top of the page.
 *
 * Safety:
 *   - Every part that comes from the profile or the page (profile, host,
 *     directory parts, file name) must be a plain name: empty parts, "."
 *     and "..", a "/" inside a profile or host, and control bytes are
 *     refused (the page is not saved), so no saved file can land outside
 *     OutputDirectory.
 *   - Paths above OUTPUT_PATH_MAX characters and pages with more than
 *     OUTPUT_MAX_DIRECTORIES directory parts are refused before anything is
 *     created.
 *   - Directories below OutputDirectory are created 0755 and entered without
 *     following symbolic links; files are created 0640 with
 *     O_CREAT|O_EXCL|O_NOFOLLOW, never overwriting: when the name is taken,
 *     "_" and the current time in seconds ("%.6Lf") are added (and "_2",
 *     "_3", ... should that be taken too).
 *   - Every write is checked; a failed write or close is reported.
 *
 * Every failure only turns saving off for that one response.
 * All calls are safe to use from several fetch workers at once.
 */
#ifndef LUMO_HTTP_SAVE_PAGE_H
#define LUMO_HTTP_SAVE_PAGE_H

#include <stddef.h>
#include <stdio.h>

#include "HttpPage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest path of a saved file or one of its directories. */
#define OUTPUT_PATH_MAX 4096
/* The most directory parts a page path may have. */
#define OUTPUT_MAX_DIRECTORIES 64

/*
 * splitOutputPage - splits a page path into its directory parts and file
 * name. A leading "/" is skipped; the rest up to the first "?" is cut at
 * every "/": each non-empty part that a "/" follows is a directory part; the
 * part after the last "/" is the file name, "index.html" when empty.
 *   parts     receives up to OUTPUT_MAX_DIRECTORIES new texts
 *   count     receives the number of parts
 *   fileName  receives a new text
 * Free the results with freeOutputPage (also after a failure).
 * Returns 0; -1 for a missing argument, a part or file name that is "." or
 * ".." or holds a control byte, more than OUTPUT_MAX_DIRECTORIES parts
 * (Warning each), or out of memory (Error "Failed to process page for output
 * '%s' - Out of memory" and the internal alert "Out of memory.").
 */
int splitOutputPage(const char *pagePath, char *parts[OUTPUT_MAX_DIRECTORIES], int *count, char **fileName);
/* Frees what splitOutputPage made and clears it. */
void freeOutputPage(char *parts[OUTPUT_MAX_DIRECTORIES], int *count, char **fileName);

/*
 * makeOutputDirectory - creates the directory `path` (mode 0755) when
 * nothing exists there. Returns 0 when it was made or a directory is already
 * there; -1 for a path longer than OUTPUT_PATH_MAX (Warning "Unable to
 * create directory %s - Pathname too long"), when something other than a
 * directory (a symbolic link included) is there, or when it cannot be made.
 */
int makeOutputDirectory(const char *path);

/*
 * buildOutputPath - creates every directory on the way to a saved page and
 * returns the file's path (*filePath, a new text the caller frees; null
 * after a failure). The output directory itself may be (or lie behind) a
 * symbolic link; every directory below it is entered without following one.
 * Returns 0, or -1 (nothing returned) when a part is refused, the path is
 * too long, or a directory cannot be made: Error "Directory creation for %s
 * failed" (the path so far), or "Ouput file creation for host %s failed" at
 * the host's directory.
 */
int buildOutputPath(const char *outputDirectory, const char *profile, const char *host, const char *pagePath,
                    int port, char **filePath);

/*
 * openOutputFile - creates the file `path` for writing ("wb"), 0640,
 * without following a symbolic link and never overwriting: when the name is
 * taken the time suffix (see above) is added. Debug "File %s succesfully
 * created" names the file actually made.
 * Returns 0 with *file open; -1 for a path longer than OUTPUT_PATH_MAX
 * (Warning "Unable to create directory %s - Pathname too long") or when the
 * file cannot be made (Error "Failed to open output file %s").
 */
int openOutputFile(const char *path, FILE **file);

/* closeOutputFile - closes *file (flushing it) and sets it to null. Returns
 * 0; -1 when the close fails (Error "Failed to close output file") or for a
 * missing holder or file. */
int closeOutputFile(FILE **file);

/* ---- A saved page, written line by line ---- */

typedef struct SavedPage SavedPage;

/*
 * savedPageOpen - makes the directories and the file of one saved page and
 * writes "<!--\n". The file is created relative to its directory's handle
 * (no path lookup after the directories were checked).
 *   outputDirectory  the OutputDirectory value
 *   profile          the query's profile name
 *   host, port       the page URL's host and port
 *   pagePath         the page URL's path (with or without query string)
 * Returns the open page (close it with savedPageClose), or null when it
 * cannot be saved (logged as buildOutputPath and openOutputFile log).
 */
SavedPage *savedPageOpen(const char *outputDirectory, const char *profile, const char *host, int port,
                         const char *pagePath);
/* The saved file's path (owned by the page). */
const char *savedPagePath(const SavedPage *page);
/* One header line (without its line end) followed by "\n". */
int savedPageHeaderLine(SavedPage *page, const char *line, size_t length);
/* Ends the header comment: "-->\n". */
int savedPageEndHeader(SavedPage *page);
/* One body line (without its line end) followed by "\n". */
int savedPageBodyLine(SavedPage *page, const char *line, size_t length);
/*
 * savedPageClose - closes the file and frees the page (*page becomes null).
 * The write calls return 0, or -1 once a write failed; after the first
 * failure (Error "Failed to write output file %s") the page writes nothing
 * more. savedPageClose returns -1 when any write or the close failed, 0
 * otherwise.
 */
int savedPageClose(SavedPage **page);

/*
 * savePage - saves one whole page: the file for `url` under
 * outputDirectory/profile, the header lines and the body lines.
 *   url       the page's absolute URL (host, port and path are taken from it)
 *   savedPath receives the saved file's path (new text), or null; may be
 *             null
 * Returns 0, or -1 when the page cannot be saved or a write fails.
 */
int savePage(const char *outputDirectory, const char *profile, const char *url, const char *const *headerLines,
             int headerCount, const char *const *bodyLines, int bodyCount, char **savedPath);

/*
 * httpOpenSaveFile - the page fetch's openSaveFile hook (HttpPage.h): reads
 * OutputDirectory, takes the profile from the page's query and opens the
 * file as savedPageOpen does, but without writing anything: the response
 * reader writes "<!--\n", the header lines, "-->\n" and the body lines and
 * closes the file with fclose. Null when the page cannot be saved.
 */
FILE *httpOpenSaveFile(PageBlock *page, const char *host, const char *path, int port);

#ifdef __cplusplus
}
#endif
#endif
