/*
 * The HTTP monitor's poll (testService) and the helpers it is made of.
 *
 * One call is one poll of one query: the page pool fetches the main page
 * (and, for a form test, the form's target; for GETALL everything the page
 * links), the finished pages become elements in URL order, the summary
 * elements follow (downloadTime, totalTime, bytesTransferred, bytesPerSec,
 * percentageDownloadedGood, checksum, regular-expression results) and the
 * list goes to the framework's forwarding. Between polls only the first-poll
 * flag and the stored checksum (slot 10) are kept in the node.
 *
 * A page counts as good from its own numeric status: 200, 301 or 302.
 */
#ifndef LUMO_HTTP_TEST_H
#define LUMO_HTTP_TEST_H

#include "HttpPage.h"
#include "List.h"
#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most pages one poll fetches; later pages are reported as failed. */
#define HTTP_PAGE_LIMIT 999
/* Message of a main page that could not be queued or had no worker. */
#define HTTP_NOT_FETCHED_MESSAGE "Page could not be fetched - no fetch thread"

/*
 * testService - runs one poll of `node` and forwards its elements. Returns
 * 0 (the framework ignores it). In transaction mode forwarding writes the
 * result and ends the process; a failure after the pool was made writes
 * "totalTime" 0x1C "999999" and exits with status 1.
 */
int testService(QueryNode *node);

/*
 * postMetric - adds one page metric to the element list (replacing an
 * element of that name). With `posted` given, a metric is added only once:
 * nothing happens when *posted is set, else it is set first. A failed add
 * logs Error "%s: Error posting Metric: %s:%s" and the poll goes on.
 */
void postMetric(PageBlock *page, List *elements, const PageMetric *metric, int *posted);

/*
 * generateProxyTokens - replaces "host" and "port" by the target of a
 * proxied query (parsed from its absolute page URL) and adds proxyServer,
 * proxyPort, proxyAuthType, proxyDomain, proxyUsername and proxyCache (never
 * the proxy password). Returns 0 (also when the URL does not parse), or -1
 * when an element could not be added.
 */
int generateProxyTokens(QueryNode *node, List *elements);

/* sortList - sorts a list of page blocks in place by `compare` (the order
 * of equal items is not kept); `compare` gets pointers to two PageBlock
 * pointers, as qsort gives them. comparePageURL compares the two blocks'
 * URLs byte-wise. */
typedef int (*PageCompare)(const void *a, const void *b);
void sortList(List list, PageCompare compare);
int comparePageURL(const void *a, const void *b);

/*
 * formTargetURL - where a discovered form is posted: its ACTION (the page's
 * own path when it has none) resolved against the URL and BASE href of the
 * page that carried the form, not against the query's host and page.
 *   schemeFlag  out: the target's scheme flag
 * Returns a new text (free()), or null when it cannot be resolved.
 */
char *formTargetURL(const PageBlock *source, const HtmlForm *form, int *schemeFlag);

/* setPageMessage - the page's message becomes a copy of `text`. */
void setPageMessage(PageBlock *page, const char *text);

/* 1 for a good status code (200, 301, 302), else 0. */
int httpGoodStatus(int status);

#ifdef __cplusplus
}
#endif
#endif
