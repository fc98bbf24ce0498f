/*
 * Lookup tables of the enrichment rules: IP-address patterns, TCP/UDP port
 * names and plain names, each loaded once from a tab-separated text file and
 * read-only afterwards (any thread may read).
 *
 * File lines: "pattern<TAB>value" (IP), "proto:ranges<TAB>name" (port),
 * "name<TAB>value" (string). The value is everything after the first tab.
 * A line longer than 511 characters is reported and skipped whole; a CR
 * before a line end is removed (one warning per file). Every line that adds
 * nothing is reported with the file's path and the line number. Names
 * are resolved by fixfile(): absolute paths as they are, others under the
 * support library's home; a name with a ".." part is refused.
 *
 * Returned texts belong to the table and stay valid until it is finalised.
 * A table whose load failed answers null to every lookup.
 */
#ifndef VEXO_LOOKUP_TABLES_H
#define VEXO_LOOKUP_TABLES_H

#include <stdint.h>

#include "ip_functions.h"
#include "name_value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- IP table: a four-level trie over the address bytes, 256 = "*" ---- */

#define TRIE_IP_WILDCARD 256
#define TRIE_IP_CHILDREN 257
#define TRIE_IP_MAX_STEPS 2048

typedef struct trie_ip_info {
    char *match;   /* the pattern text of the line (null for a line without a tab), in the root's texts */
    char *name;    /* the value text, in the root's texts */
    uint64_t span; /* addresses the line's pattern covers: the smaller wins a shared leaf */
} trie_ip_info;

/*
 * Children are kept as runs of keys (0..255, 256 for "*", always last)
 * that lead to one child: a prefix of /17 is one run of 128 third bytes
 * rather than 128 nodes. A child reached by several runs is shared and is
 * copied before a later pattern changes it below one of them. Nodes come
 * from the root's pool, so memory follows the patterns stored rather than
 * the addresses they cover.
 */
typedef struct trie_ip_run {
    uint16_t first, last; /* keys first..last */
    struct trie_ip_node *child;
} trie_ip_run;

typedef struct trie_ip_node {
    unsigned int node_depth : 3; /* address bytes matched so far, 0..4 */
    unsigned int refs : 29;      /* runs leading here (1 for the root) */
    uint16_t run_count;          /* 0 at depth 4 */
    uint16_t run_capacity;       /* 1: the run is `one`; else `runs` holds them */
    union {
        trie_ip_run *runs;  /* depth 0..3: run_count runs, ascending and disjoint */
        trie_ip_info *info; /* depth 4: the line record */
    };
    trie_ip_run one; /* the only run of most nodes, kept in place */
} trie_ip_node;

typedef struct trie_ip_root {
    int node_count;
    trie_ip_node *root_node;
    int info_size;
    trie_ip_info *info;
    char *texts;                    /* the lines' pattern and value texts */
    struct trie_ip_node_pool *pool; /* where the nodes live */
} trie_ip_root;

typedef struct trie_ip_index {
    int ip_arr[4]; /* most significant first; 256 matches only "*" children */
} trie_ip_index;

/*
 * Loads the IP table. Where two lines give the same block, the pattern
 * covering fewer addresses wins whatever the line order (a /16 beats a
 * /15); for equal patterns the later line wins. 0, or 2 when the file is
 * refused, missing, unreadable or empty, or memory runs out.
 */
int initialise_ip_lookup_from_file(trie_ip_root *root, const char *file_name);
/* The value of the most specific pattern matching a dotted quad, or null. */
const char *lookup_ip(trie_ip_root *root, const char *address);
/* The matching line record, or null (also after more than 2048 search steps). */
trie_ip_info *lookup_ip_info(trie_ip_root *root, const trie_ip_index *index);
/* Frees everything; the root is empty afterwards. */
void finalise_ip_lookup(trie_ip_root *root);

/* ---- Port table ---- */

#define PORT_LOOKUP_PORTS 65536

typedef struct port_lookup_root {
    const char *tcp_ports[PORT_LOOKUP_PORTS];
    const char *udp_ports[PORT_LOOKUP_PORTS];
    long num_names;
    char **names; /* one per line, shared by the ports of that line */
} port_lookup_root;

/* 0, or 1 when the file is refused or cannot be opened, or memory runs out. */
int initialise_port_lookup_from_file(port_lookup_root *root, const char *file_name);
/* The name for "tcp" or "udp" (exact, lower case) and a port, or null. */
const char *lookup_port(port_lookup_root *root, const char *protocol, uint16_t port);
/*
 * The port given as decimal text (leading blanks and digits read, the rest
 * ignored): null when there are no digits or the number is outside
 * 0..65535, else lookup_port.
 */
const char *lookup_port_text(port_lookup_root *root, const char *protocol, const char *port);
void finalise_port_lookup(port_lookup_root *root);

/* ---- String table ---- */

typedef struct string_lookup_root {
    name_value_pair_container lookup;
} string_lookup_root;

/* 0, or 1 when the file is refused or cannot be opened. A name given twice keeps the later value. */
int initialise_string_lookup_from_file(string_lookup_root *root, const char *file_name);
/* The value (exact, case-sensitive name), or null. */
const char *lookup_string(string_lookup_root *root, const char *name);
void finalise_string_lookup(string_lookup_root *root);

#ifdef __cplusplus
}
#endif
#endif
