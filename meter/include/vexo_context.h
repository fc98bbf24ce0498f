/* Typed values and the context helpers of the metering engine. */
#ifndef VEXO_CONTEXT_H
#define VEXO_CONTEXT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NDataType {
    NDE_TYPE_INVALID = 0,
    NDE_TYPE_SHORT = 1,
    NDE_TYPE_INTEGER = 2,
    NDE_TYPE_UNSIGNED = 3,
    NDE_TYPE_BOOLEAN = 4,
    NDE_TYPE_REAL = 5,
    NDE_TYPE_UTC = 6,
    NDE_TYPE_STRING = 7,
    NDE_TYPE_BINARY = 8,
    NDE_TYPE_INTEGER64 = 9,
    NDE_TYPE_UNSIGNED64 = 10,
    NDE_NUM_TYPES = 11
} NDataType;

typedef union NValue {
    short s;
    int i;
    unsigned u;
    int b;
    struct {
        char *value; /* heap text */
        size_t len;
    } str;
    double d;
    time_t utc;
    struct {
        size_t size;
        void *data; /* heap bytes */
    } bin;
    int64_t i64;
    uint64_t u64;
} NValue;

typedef struct NTypedValue {
    NDataType type;
    NValue value;
} NTypedValue;

typedef struct _VexoContext {
    char name[41];
    char desc[256];
    char *revision;
    char *comp_date;
    char *comp_mach;
    char *comp_sys;
} _VexoContext, *VexoContext;

/* Accepted and ignored; null. */
void *VexoGetPropMgr(VexoContext context);
void *VexoGetArgMgr(VexoContext context);
void *NPropMgrGetValue(void *manager);

/*
 * Writes `first` followed by every further text argument up to a null one
 * into buf (size bytes). 0; 1 (buf empty) when the path does not fit.
 */
int NConstructPath(char *buf, size_t size, const char *first, ...);

/* Frees the text of a string value and the data of a binary value (then nulls them). */
void NTypedValueFreeValue(NTypedValue *value);

#ifdef __cplusplus
}
#endif
#endif
