/*
 * The two builds of the HTTP monitor.
 *
 * pqa_m_https and pqa_m_http are made from the same sources; only the
 * program's entry chooses which record below is in force (httpSelectBuild,
 * called once before start-up). Everything that differs between the two
 * programs is read from the chosen record, so no source file is compiled
 * differently for one program or the other.
 */
#ifndef LUMO_HTTP_BUILD_H
#define LUMO_HTTP_BUILD_H

#include "QueryNode.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HttpBuild {
    int https;                          /* 1 the HTTPS build, 0 the HTTP build */
    const char *typeName;               /* "https" / "http": profiles, queue, events */
    const char *description;            /* banner text */
    const char *service;                /* value of the "service" element */
    const char *socketReadErrorDefault; /* SocketReadTcpErrorFlag default, "1" / "0" */
    int sslTokens;                      /* 1: the query carries the 3 SSL client tokens */
    const QueryLayout *layout;          /* token layout of the profile reader */
} HttpBuild;

/* The records of the two programs. */
extern const HttpBuild HTTP_BUILD_HTTPS;
extern const HttpBuild HTTP_BUILD_HTTP;

/*
 * httpSelectBuild - makes `build` the one in force (kept by pointer) and
 * tells the URL code the build's scheme (httpSetBuildScheme). Null selects
 * the HTTPS build. Call before start-up, single-threaded.
 * httpBuild - the build in force (the HTTPS build until one is selected).
 */
void httpSelectBuild(const HttpBuild *build);
const HttpBuild *httpBuild(void);

#ifdef __cplusplus
}
#endif
#endif
