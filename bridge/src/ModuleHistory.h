// The modules of each run, remembered beside the queue file ("<QFile>.modules")
// while that file is kept (bridge-internal).
#ifndef LUMO_BRIDGE_MODULE_HISTORY_H
#define LUMO_BRIDGE_MODULE_HISTORY_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ModuleRecord.h"

namespace lumo::bridge {

// One module of the run that wrote the queue file: its reader number, slot,
// library path and settings file.
struct HistoryEntry {
    int reader = -1;
    int slot = -1;
    std::string library;
    std::string propFile;
};

// The modules recorded beside the queue file (none when there is no record).
std::vector<HistoryEntry> readModuleHistory();

// The reader numbers of this run's modules, in the order given (library
// path, settings file): a module that read the queue in the run that wrote
// it (same library, same settings file) keeps its number, so the reader bits
// of the recovered events never need rewriting; a new one gets the lowest
// number that no recorded module and no other module of this run has.
std::vector<int> chooseReaderNumbers(const std::vector<HistoryEntry> &history,
                                     const std::vector<std::pair<std::string, std::string>> &configured);

// Called once the modules of this run hold their readers: gives every
// recovered event still owed to someone to the modules new in this run too
// (on disk first), then, for each module of the run that wrote the queue
// file that is no longer configured and still owed events, one line with
// its slot and the number of events it did not take; then records this
// run's modules in place of the old ones. false (after logging) when the
// record cannot be written: the bridge must not start, since the next start
// would read the recovered bits with the wrong modules.
bool recordModules(const std::vector<std::unique_ptr<ModuleRecord>> &loaded,
                   const std::vector<HistoryEntry> &history);

// Deletes the record, with the queue file it belongs to.
void removeModuleHistory();

} // namespace lumo::bridge

#endif
