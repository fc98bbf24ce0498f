/*
 * The query node: one configured test as the profile reader built it.
 *
 * A node is a container-list item (ListAlloc) with numbered slots. Most slots
 * hold heap texts; the slots whose content is not a text are typed fields of
 * the record (running mark, first-poll flag, rules, contact block, previous
 * elements, consecutive failures, regular expressions), so nothing stores an
 * integer or a collection in a text slot. Every slot write is bounds-checked
 * against the node's room, which always covers every fixed slot the
 * monitor's query parser writes.
 */
#ifndef LUMO_QUERY_NODE_H
#define LUMO_QUERY_NODE_H

#include "Dvc.h"
#include "List.h"
#include "RegexpCollection.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slot numbers shared by the framework and every monitor. */
enum QuerySlot {
    QUERY_SLOT_LAST_START = 0,       /* text: last poll start, "%lu" seconds; "" never */
    QUERY_SLOT_RUNNING = 1,          /* typed: running mark, read as "1"/"0" */
    QUERY_SLOT_NVP_COUNT = 2,        /* text: number of name-value slots */
    QUERY_SLOT_FIRST_NVP = 3,        /* text: first name-value slot */
    QUERY_SLOT_FIRST_POLL = 4,       /* typed: first_poll */
    QUERY_SLOT_QUERY = 5,            /* text: the query text */
    QUERY_SLOT_FILE = 6,             /* text: profile path ("Transaction") */
    QUERY_SLOT_LINE = 7,             /* text: element counter in the file */
    QUERY_SLOT_PROFILE = 8,          /* text: profile name ("TRANSX") */
    QUERY_SLOT_DVC = 9,              /* typed: dvc */
    QUERY_SLOT_PAGE_CHECKSUM = 10,   /* text: monitor's own (HTTP page checksum) */
    QUERY_SLOT_CONTACT = 11,         /* typed: contact */
    QUERY_SLOT_DESCRIPTION = 12,     /* text */
    QUERY_SLOT_LAST_LEVEL = 13,      /* text: last service level */
    QUERY_SLOT_LEVEL_COUNTER = 14,   /* text: service-level counter */
    QUERY_SLOT_SPARE = 15,           /* text: not used by the framework */
    QUERY_SLOT_IDENT_CHECKSUM = 16,  /* text: identifier checksum, or empty */
    QUERY_SLOT_PREVIOUS = 17,        /* typed: previous */
    QUERY_SLOT_FAILURES = 18,        /* typed: consecutive_failures */
    QUERY_SLOT_REGEXPS = 19,         /* typed: regexps */
    QUERY_SLOT_HOST = 20,            /* text */
    QUERY_SLOT_TIMEOUT = 21,         /* text: seconds */
    QUERY_SLOT_POLL_INTERVAL = 22,   /* text: seconds */
    QUERY_SLOT_RETESTS = 23,         /* text: failure retests */
    QUERY_SLOT_RETEST_INTERVAL = 24, /* text: seconds */
    QUERY_SLOT_EXTRA = 25,           /* text */
    QUERY_SLOT_DATALOG_PATH = 26,    /* text */
    QUERY_SLOT_MONITOR_FIRST = 27    /* first monitor-specific slot */
};

#define QUERY_LAST_START_SIZE 1024   /* room of the last-start text */
#define QUERY_CONTACT_FIELDS 8
#define QUERY_CONTACT_SIZE 256       /* each field: at most 255 characters */
#define QUERY_TALLY_BASE 20          /* token tally = token count + 20 */

/* The contact block, in the profile's order: user name, identifier,
 * company, telephone, pager, notification, e-mail, mobile. */
typedef struct QueryContact {
    char field[QUERY_CONTACT_FIELDS][QUERY_CONTACT_SIZE];
} QueryContact;

/*
 * The token layout of a monitor: how the profile reader and the node
 * creation size and arrange a test's tokens.
 *   type_name        monitor type ("https", "http", "rping"); the profile
 *                    section is named after it
 *   classify         1: the main tokens are split into core (first
 *                    core_tokens), proxy (last proxy_tokens) and name-value
 *                    (between) tokens and the query text is rewritten as
 *                    core, proxy, name-value, special; the count is
 *                    2 + main + special tokens. 0: tokens are only counted.
 *   core_tokens, proxy_tokens   as above (0 when classify is 0)
 *   min_tokens       fewest main tokens a test needs (a classify layout
 *                    always needs at least core_tokens + proxy_tokens)
 *   reported_fields  the field count named in the "Not enough fields" line
 *   first_nvp        slot of the first name-value token, or -1 for none
 *                    (then it equals the tally)
 *   tally_base       token tally = token count + tally_base
 *   highest_slot     highest fixed slot the monitor's query parser writes
 *   keeps_regexps    1: a test's regexpcollection goes to slot 19
 */
typedef struct QueryLayout {
    const char *type_name;
    int classify;
    int core_tokens;
    int proxy_tokens;
    int min_tokens;
    int reported_fields;
    int first_nvp;
    int tally_base;
    int highest_slot;
    int keeps_regexps;
} QueryLayout;

/* The layouts of the shipped monitors. */
extern const QueryLayout QUERY_LAYOUT_HTTPS;
extern const QueryLayout QUERY_LAYOUT_HTTP;
extern const QueryLayout QUERY_LAYOUT_RPING;

typedef struct QueryNode {
    int token_tally;      /* slots 0 .. token_tally belong to the test */
    int slot_count;       /* room: slots 0 .. slot_count - 1 */
    int first_nvp;        /* slot of the first name-value token */
    char **slots;         /* slot_count texts; typed slots stay null here */
    int running;          /* slot 1: use query_node_running / _set_running */
    int first_poll;       /* slot 4: 1 until the first poll outside transaction mode */
    DvcHolder *dvc;       /* slot 9: owned, null for a test without rules */
    QueryContact *contact;       /* slot 11: owned, null = all empty */
    List previous;               /* slot 17: owned element list, or null */
    int consecutive_failures;    /* slot 18: -1 = none counting */
    RegexpCollection *regexps;   /* slot 19: owned, or null */
    /* A monitor's own typed fields: freed with the node through
     * monitor_data_free when both are set. */
    void *monitor_data;
    void (*monitor_data_free)(void *data);
} QueryNode;

/*
 * init_query_node - a new node for `token_tally` (slots 0 .. tally) with room
 * for every slot up to max(tally, layout->highest_slot, 26). Slot 0 is a
 * zeroed 1024-character text, the running mark 0, slot 3 the first
 * name-value slot (layout->first_nvp, or the tally when it is -1), slot 2 the
 * number of name-value slots (tally minus the first), first_poll 1,
 * consecutive_failures -1.
 * Null when memory runs out, for a negative tally, or when the tally is
 * below the first name-value slot (a test with fewer tokens than the layout's
 * fixed fields). The node is freed with free_query_node.
 */
QueryNode *init_query_node(int token_tally, const QueryLayout *layout);

/* Frees every text slot, the typed fields (rules, contact, previous elements,
 * regular expressions, monitor data) and the node item. Null is allowed. */
void free_query_node(QueryNode *node);

/* free_query_node in the form of a list destroy callback. */
void free_query_node_item(void *node, void *unused);

/* Frees a list of query nodes and the list. Null is allowed. */
void free_query_list(List list);

/*
 * query_node_get - the text of `slot`, or null when it is empty, out of the
 * node's room or a typed slot. Slot 1 reads as "1" or "0" (static text).
 * The text stays the node's.
 */
const char *query_node_get(const QueryNode *node, int slot);

/*
 * query_node_set - replaces the text of `slot` by a copy of `text` (null
 * empties the slot). Slot 1 sets the running mark from the text's first
 * character ("1" running, anything else not).
 * Returns 0, or -1 when the slot is out of the node's room or typed, or when
 * memory runs out (the slot keeps its text).
 */
int query_node_set(QueryNode *node, int slot, const char *text);

/* As query_node_set, but takes over the malloc'd `text` on success; on
 * failure (-1) the text stays the caller's. */
int query_node_take(QueryNode *node, int slot, char *text);

/* Slot n of the node's name-value tokens (first_nvp + index), or -1 when it
 * is outside the node's room. */
int query_node_nvp_slot(const QueryNode *node, int index);

/* The running mark (slot 1), safe against a concurrent set. */
int query_node_running(const QueryNode *node);
void query_node_set_running(QueryNode *node, int running);

#ifdef __cplusplus
}
#endif
#endif
