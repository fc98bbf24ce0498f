/*
 * Typed properties and command-line options.
 *
 * One process-wide property table and one option table. Programs create their
 * properties with defaults, define options bound to them, then call
 * LumoZepArgumentProcess: default < properties file < command line.
 */
#ifndef LUMOZEP_PROP_H
#define LUMOZEP_PROP_H

#include <time.h>
#include "LumoZepError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LumoZepTYPE_INT = 1,
    LumoZepTYPE_STRING = 2,
    LumoZepTYPE_FLOAT = 3,
    LumoZepTYPE_GENERIC = 4
} LumoZepType;

typedef union {
    int integer;
    char *string;
    double real;
    void *generic;
    time_t time;
} LumoZepValueUnion;

typedef enum {
    LumoZepCALLBACK_PROP_CHANGE = 1,
    LumoZepCALLBACK_PRE_RELOAD = 2,
    LumoZepCALLBACK_POST_RELOAD = 3,
    LumoZepMAX_CALLBACKS = 4
} LumoZepCallbackType;

typedef void (*LumoZepCallback)(LumoZepCallbackType reason, void *call_data, void *cbdata);

/* Call data of LumoZepCALLBACK_PROP_CHANGE. A callback vetoes the change by
 * storing a status other than LumoZepOK; it may replace a STRING new_value by
 * another heap text, freeing the one it replaces. */
typedef struct {
    const char *name;
    LumoZepType type;
    LumoZepError status;
    LumoZepValueUnion old_value;
    LumoZepValueUnion new_value;
} LumoZepPropChangeCallbackStruct;

typedef struct _LumoZepProp {
    char *name;
    LumoZepType type;
    LumoZepValueUnion value;
    LumoZepCallback callback;
    void *cbdata;
} *LumoZepProp;

typedef enum {
    LumoZepARG_FLAG = 1,
    LumoZepARG_OPTION = 2
} LumoZepArgumentKind;

typedef struct _LumoZepArg {
    char *argument;
    char *property;
    char *help;
    LumoZepArgumentKind kind;
    LumoZepType type;
    LumoZepValueUnion value;
} *LumoZepArg;

/* New property with value INT 0, FLOAT 0.0, STRING "" or GENERIC null.
 * LumoZepERROR_PROP_EXISTS for a duplicate (PidFile: LumoZepOK, unchanged). */
LumoZepError LumoZepPropCreate(const char *name, LumoZepType type);
LumoZepError LumoZepPropDestroy(const char *name);
/* Stores the value at `value`: int*, double*, void** or, for STRING, char**
 * receiving a heap copy the caller frees. */
LumoZepError LumoZepPropGetValue(const char *name, void *value);
/* One value argument of the property's type: int, double, const char* or void*.
 * Runs the change callback, which may veto. */
LumoZepError LumoZepPropSetValue(const char *name, ...);
LumoZepError LumoZepPropSetCallback(const char *name, LumoZepCallback callback, void *cbdata);
int LumoZepPropExists(const char *name);
LumoZepError LumoZepPropGetType(const char *name, LumoZepType *type);

/* New option bound to a property. For a FLAG a last argument gives the value
 * it sets: int, double (FLOAT), const char* (STRING, kept as given) or void*. */
LumoZepError LumoZepArgumentDefine(const char *argument, const char *property,
                                   const char *help, LumoZepArgumentKind kind,
                                   int type /* LumoZepType */, ...);
/*
 * Applies the properties file, then the command line; prints help, version or
 * the property dump and exits 0 when asked to.
 *
 * "-name N" is applied first (it chooses the properties file) and again after
 * the file, so the command line wins over a Name in the file; "-propsfile F"
 * overrides the derived properties file. Paths that the file or the command
 * line set explicitly (PropsFile, RulesFile, MessageLog, PidFile) are not
 * re-derived by a later Name. INT and FLOAT arguments must be whole numbers
 * in range: anything else is logged as an Error and leaves the property as it
 * was. Other faulty arguments are logged and skipped.
 *
 * Returns LumoZepOK; LumoZepERROR_NULL_POINTER without an option table, with
 * argc <= 0 or without argv; or the status of a refused "-name" (a name with
 * "/" or ".." is refused: it would leave the install directory).
 */
LumoZepError LumoZepArgumentProcess(int argc, char **argv);

/* Backslash escapes of the property dump, and their inverse; heap texts the
 * caller frees (null for a null text or when memory runs out). The
 * properties-file reader keeps escapes as written and does not expand them. */
char *LumoZepEscapeString(const char *text);
char *LumoZepExpandString(const char *text);

#ifdef __cplusplus
}
#endif
#endif
