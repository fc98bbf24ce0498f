/* Where the enrichment's configured file names point. */
#ifndef VEXO_ENRICH_FIXFILE_H
#define VEXO_ENRICH_FIXFILE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The full path of a configured file name: the name itself when it begins
 * with "/", else the support library's home, "/" and the name. A new heap
 * text (free with free()) of at most 511 characters; null (logged as an
 * error) for a null or empty name, a name with a ".." part, or a path that
 * does not fit.
 */
char *fixfile(const char *name);

#ifdef __cplusplus
}
#endif
#endif
