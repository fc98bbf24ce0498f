// The modules of each run, remembered beside the queue file ("<QFile>.modules")
// while that file is kept (bridge-internal).
#ifndef LUMO_BRIDGE_MODULE_HISTORY_H
#define LUMO_BRIDGE_MODULE_HISTORY_H

#include <memory>
#include <vector>

#include "ModuleRecord.h"

namespace lumo::bridge {

// Called once the modules of this run hold their readers: for each module of
// the run that wrote the queue file that is no longer configured (no module
// loads the same library with the same settings file) and still owed events
// when that run ended, one Warning with its slot and the number of events it
// did not take. The recovered events each module of that run had not taken
// are given to the same module (same library and settings file) under its
// reader number of this run, and every one to a module new in this run.
// Then records this run's modules in place of the old ones.
void reportRemovedModules(const std::vector<std::unique_ptr<ModuleRecord>> &loaded);

// Deletes the record, with the queue file it belongs to.
void removeModuleHistory();

} // namespace lumo::bridge

#endif
