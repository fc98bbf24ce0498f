/*
 * Library start-up and shutdown, the monitor properties, version output,
 * message catalogues and the small memory and assertion helpers.
 */
#ifndef LUMOZEP_INIT_H
#define LUMOZEP_INIT_H

#include <stddef.h>
#include "LumoZepError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the log lock, the property table (type_name becomes Name) and the option table. */
LumoZepError LumoZepInitialise(const char *type_name, const char *version);
LumoZepError LumoZepShutdown(void);
/* The monitor properties and options; also installs the log's signal handlers. */
LumoZepError LumoZepMonitorInitialise(void);
/* Kept by pointer for the version output. */
void LumoPlSetReleaseInfo(const char *release_id, const char *compile_date);

const char *LumoZepGetVersion(void);
/* "<product> <monitor> monitor - Version <n>\n". The text stays valid. */
const char *LumoPlBuildMonitorName(const char *monitor_name);
const char *LumoZepGetArch(void);
LumoZepError LumoPlMakeJQAware(void);

/* Catalogues: texts fall back to the default when the catalogue or message is missing. */
void CorvaCatInit(void);
const char *CorvaCatGet(int set, int number, const char *default_text);
void CorvaCatClose(void);
void LumoVdxCatInit(void);
const char *LumoVdxCatGet(int set, int number, const char *default_text);
void LumoVdxCatClose(void);
const char *_VdxGetProductName(void);
const char *_VdxGetVersionString(void);
const char *_VdxGetFullVersionString(void);

typedef enum {
    LumoZepVARIABLE_FIELD = 0,
    LumoZepVARIABLE_ELEMENT = 1,
    LumoZepVARIABLE_PROPERTY = 2
} LumoZepVariableType;

typedef struct {
    LumoZepVariableType type;
    char *name;
} LumoZepVariable;

LumoZepVariable *LumoZepVariableCreate(LumoZepVariableType type, const char *name);
void LumoZepVariableFree(LumoZepVariable *variable);

void *LumoZepMalloc(size_t size);
void LumoZepFree(void *ptr);
void *LumoZepRealloc(void *ptr, size_t size);
char *LumoZepStrDup(const char *text);
/* Writes "[module] Assertion failure in function() at line N of file" on
 * standard error (the function part only when given) and aborts. */
void _LumoZepAssert(const char *module, const char *function, unsigned int line, const char *file)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif
