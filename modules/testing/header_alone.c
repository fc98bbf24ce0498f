/* A module built against the interface header alone (C11, pedantic). */
#include <stdlib.h>
#include <string.h>

#include "LumoModule.h"

int initModule(privateInfo *info, char **errorStr)
{
    (void)errorStr;
    info->data = NULL;
    return LUMO_MODULE_SUCCESS;
}

int customiseEvent(privateInfo *info, char **errorStr, QUILLHANDLE event)
{
    (void)errorStr;
    /* Keeps only the handle, not a copy of the tree; a null event leaves data null, so the next
       sendEvent fails. */
    info->data = event;
    return LUMO_MODULE_SUCCESS;
}

int sendEvent(privateInfo *info, char **errorStr)
{
    /* The text must come from malloc because LoadedModule::Call releases it with free; sizeof
       counts the NUL, so 9 bytes hold the 8 characters. */
    if (info->data == NULL) {
        *errorStr = malloc(sizeof "no event");
        /* When malloc fails the text stays null, and the caller still gets the failure code. */
        if (*errorStr != NULL)
            strcpy(*errorStr, "no event");
        return LUMO_MODULE_FAILURE;
    }
    return LUMO_MODULE_SUCCESS;
}

int shutdownModule(privateInfo *info, char **errorStr)
{
    (void)errorStr;
    info->data = NULL;
    return LUMO_MODULE_SUCCESS;
}

/* The entry points have the types the loader binds them with. */
static const LumoModuleInitFunc init_check = initModule;
static const LumoModuleCustomiseFunc customise_check = customiseEvent;
static const LumoModuleSendFunc send_check = sendEvent;
static const LumoModuleShutdownFunc shutdown_check = shutdownModule;

/* Reading the static pointers here keeps them from counting as unused. */
void header_alone_keep(void);
void header_alone_keep(void)
{
    (void)init_check;
    (void)customise_check;
    (void)send_check;
    (void)shutdown_check;
}
