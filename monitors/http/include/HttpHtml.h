/*
 * HTML link and form discovery: the tag scanner that reads the body of an
 * HTML page line by line, and the tag handlers behind it.
 *
 * The handlers do two jobs:
 *   - on POST and GETALL pages they turn the objects and sub-pages a page
 *     refers to (IMG, SCRIPT, BODY background, APPLET code and archives,
 *     FRAME and IFRAME, LINK style sheets, META refresh) into further pages:
 *     type PAGE_GET for objects that are only fetched, PAGE_GETALL for
 *     pages whose own bodies are scanned again; a BASE tag changes what the
 *     later links of the page are resolved against;
 *   - on a form-discovery page they find the one form the test posts (the
 *     first FORM tag, or the first whose NAME is the query's form name) and
 *     collect its HIDDEN, PASSWORD and TEXT input fields into an HtmlForm
 *     (HttpPage.h).
 *
 * Tag names are matched whole, letter case ignored: BASEFONT is not BASE,
 * FRAMESET is not FRAME. Attributes are found by name among the tag's
 * attributes, never inside another attribute's name or value.
 *
 * Two ways in:
 *   htmlScanLine      the scanner itself; the caller says where the page
 *                     keeps its BASE href and its form and receives every
 *                     linked object through a callback. Needs no page pool.
 *   htmlScanPageLine  the page fetch's hook (httpPageExtensions.scanHtmlLine):
 *                     the same scan for a PageBlock, queueing every linked
 *                     object on the page's pool.
 *
 * Nothing here logs a form field's value.
 */
#ifndef LUMO_HTTP_HTML_H
#define LUMO_HTTP_HTML_H

#include <stddef.h>

#include "HttpPage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest tag text (the characters between "<" and ">") that is routed
 * whole; a longer tag is routed with its first HTML_TAG_TEXT_MAX characters
 * and the rest of it is skipped. */
#define HTML_TAG_TEXT_MAX 4095

/*
 * The scanner's state over one response. Zero it (all fields) before the
 * first line of every response; htmlScanLine keeps it up to date.
 *   flags      inside-tag, inside-comment, inside-script, inside-form
 *   tag        the text of a tag still open at the end of a line, so a tag
 *              that spans lines is routed whole
 *   overflowed the open tag was longer than HTML_TAG_TEXT_MAX and has been
 *              routed already; its rest is skipped
 *   dashes     "-" characters just read inside a comment (a comment end
 *              "-->" may be split across lines)
 */
typedef struct HtmlScanner {
    HtmlScanState flags;
    int tagLength;
    int overflowed;
    int dashes;
    char tag[HTML_TAG_TEXT_MAX + 1];
} HtmlScanner;

/*
 * Receives one linked object: its absolute URL (valid during the call), the
 * page type to fetch it as (PAGE_GET or PAGE_GETALL) and the scheme flag of
 * that URL (0 http, 1 https, -1 the build's).
 */
typedef void (*HtmlLinkSink)(void *context, const char *url, int pageType, int schemeFlag);

/*
 * The page whose body is scanned, and where the discoveries go. Filled by
 * the caller; may be rebuilt for every line (nothing in it is kept).
 *   pageType    PageType of the scanned page; only types 1 (form discovery),
 *               2 (POST) and 3 (GETALL) are scanned, links are followed on
 *               2 and 3, forms are looked for on 1
 *   host, port, path   where the page is (fromURL of its URL); links are
 *               resolved against them
 *   schemeFlag  the page's scheme flag; each link is resolved with its own
 *               copy, so an https link does not change the page
 *   queryHost   the query's host: the first word of the form messages
 *               (null: "")
 *   formName    the query's form name; null or "" takes the first form
 *   baseHref    where the page keeps its BASE href (a malloc'd text or
 *               null, owned by the caller); a BASE tag with an HREF that
 *               resolves replaces it (the old text is freed)
 *   form        where the page keeps its form (owned by the caller, freed
 *               with freeForm); the first FORM tag of a form-discovery page
 *               creates it
 *   linkFound, context   receives every linked object that resolves (may
 *               be null: links are dropped)
 */
typedef struct HtmlPageContext {
    int pageType;
    const char *host;
    int port;
    const char *path;
    int schemeFlag;
    const char *queryHost;
    const char *formName;
    char **baseHref;
    HtmlForm **form;
    HtmlLinkSink linkFound;
    void *context;
} HtmlPageContext;

/*
 * htmlScanLine - scans one body line.
 *   scanner    the response's scanner state (zeroed before the first line)
 *   page       the page and its sinks
 *   line, length   the line's bytes without its line end (NUL bytes inside
 *              are read as ordinary characters)
 *   lineEnded  1 when a line end followed the bytes (inside a tag it counts
 *              as a blank); 0 when the bytes are a piece of a longer line
 *              that goes on in the next call
 * Pages of other types than 1, 2 and 3 are not scanned.
 */
void htmlScanLine(HtmlScanner *scanner, const HtmlPageContext *page, const char *line, size_t length,
                  int lineEnded);

/*
 * htmlScanPageLine - the page fetch's hook for one body line of `page`
 * (install it as httpPageExtensions.scanHtmlLine).
 *   state       the response's scanner flags (zeroed for every response);
 *               a tag still open at the end of a line is carried on by the
 *               calling thread, which reads the whole response
 *   line        the line, without its line end; a line of HTTP_LINE_SIZE - 2
 *               characters is taken as a piece of a longer line
 *   host, port, path   the page's own location (fromURL of page->url)
 * Linked objects become new page blocks of the same pool (AllocFetchPage),
 * with their URL, type, scheme flag and the page's proxied flag, queued at
 * the tail (AddFetchPage; the pool drops duplicates and enforces its limit).
 * The BASE href goes to page->baseHref, the form to page->form; the form
 * name and the host of the messages come from the page's query.
 */
void htmlScanPageLine(PageBlock *page, HtmlScanState *state, char *line, const char *host, int port,
                      const char *path);

/*
 * getAttributeValue - the value of the attribute named `attribute` (letter
 * case ignored) of a tag text ("img src=a.gif alt='x'", without "<" and
 * ">"). The first attribute of that name counts.
 *   A value in double or single quotes runs to the next equal quote that is
 *   not preceded by a backslash (a value without its closing quote gives
 *   none); any other value runs to the next blank (space, tab, CR, LF) not
 *   preceded by a backslash, or to the end of the tag text. The value is
 *   returned unchanged (backslashes stay, nothing is decoded); "" for an
 *   empty quoted value.
 * Returns a malloc'd text the caller frees, or null: no such attribute, an
 * attribute without "=" or value, or no memory.
 */
char *getAttributeValue(const char *tag, const char *attribute);

/*
 * htmlFormCreate - a new empty form (every field zero), or null when memory
 * runs out. Freed with freeForm, which frees its name, action and every
 * field name and value with free().
 */
HtmlForm *htmlFormCreate(void);

#ifdef __cplusplus
}
#endif
#endif
