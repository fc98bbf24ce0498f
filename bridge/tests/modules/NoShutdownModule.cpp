// A test output module that lacks shutdownModule: the bridge must refuse it.
#include "LumoModule.h"

extern "C" LUMO_MODULE_EXPORT int initModule(privateInfo *, char **) { return 1; }
extern "C" LUMO_MODULE_EXPORT int customiseEvent(privateInfo *, char **, QUILLHANDLE) { return 1; }
extern "C" LUMO_MODULE_EXPORT int sendEvent(privateInfo *, char **) { return 1; }
