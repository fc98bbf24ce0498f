/*
 * State store: a small array of numbers that a reader keeps across
 * restarts, in the file "state<name>" of the support library's var
 * directory (every "/" and "\" of the name replaced by "_").
 *
 * File: the values in index order, each in fixed-point with six decimals
 * and one blank after it ("1.000000 2.500000 "), one line, no newline.
 * Numbers are written and read in the C form (a "." decimal point) whatever
 * the process locale. A save writes a temporary file and renames it over
 * the old one, so a crash leaves the old values or the new ones.
 *
 * Indexes are 1-based (1..numVariables). One reader owns a store; no lock.
 */
#ifndef VEXO_STATE_STORE_H
#define VEXO_STATE_STORE_H

#ifdef __cplusplus
extern "C" {
#endif

#define STATE_STORE_NAME_SIZE 1024

typedef struct state_store {
    char filename[STATE_STORE_NAME_SIZE];           /* the store's name */
    char stateStoreFilename[STATE_STORE_NAME_SIZE]; /* the file of its values */
    double *variableStateArray;                     /* numVariables values, 0 until loaded or put */
    int numVariables;
} state_store;

/* Fills the names and allocates count values, all 0. Returns the array,
 * or null without memory or for a negative count. */
double *state_store_initialise(state_store *store, const char *name, int count);
/* 0 when the file was read, 1 when there is none (values unchanged). A
 * value that cannot be read (missing or corrupt) leaves its slot as it was:
 * 0, or what was put or loaded before. */
int state_store_load(state_store *store);
/* 0, or 1 when the file cannot be written (the old file is kept). */
int state_store_save(state_store *store);
/* Value index (1..numVariables), or 0.0 with an error for another index. */
double state_store_get_variable(state_store *store, int index);
void state_store_put_variable(state_store *store, int index, double value);
void state_store_finalise(state_store *store);

#ifdef __cplusplus
}
#endif
#endif
