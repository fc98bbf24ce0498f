// Which module read the queue under which reader number, kept beside the
// queue file for as long as the file is kept, so that the next start can say
// what a module taken out of the settings did not take.
#include "ModuleHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Bridge.h"
#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace lumo::bridge {

namespace {

struct Entry {
    int reader = -1;
    int slot = -1;
    std::string library;
    std::string propFile;
};

std::string HistoryFile() { return settings().qFile + ".modules"; }

// One line per reader: reader, slot, library path and settings file, split
// by tabs (a tab or line break in a path would end its field, so such a
// module is simply not recognised again).
std::vector<Entry> ReadHistory()
{
    std::vector<Entry> entries;
    const int fd = open(HistoryFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return entries;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;)
        text.append(buffer, size_t(n));
    close(fd);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Entry e;
        std::string reader, slot;
        if (!std::getline(fields, reader, '\t') || !std::getline(fields, slot, '\t') ||
            !std::getline(fields, e.library, '\t'))
            continue;
        std::getline(fields, e.propFile);
        e.reader = std::atoi(reader.c_str());
        e.slot = std::atoi(slot.c_str());
        if (e.reader >= 0 && e.reader < SAF_MAX_READERS)
            entries.push_back(e);
    }
    return entries;
}

bool SameModule(const Entry &old, const ModuleRecord &now)
{
    const std::string propFile = now.priv != nullptr && now.priv->propFile != nullptr ? now.priv->propFile : "";
    return old.library == now.name && old.propFile == propFile;
}

// Replaces the history with the modules of this run: written aside, then
// renamed over the old one, so a crash leaves one or the other whole.
void WriteHistory(const std::vector<std::unique_ptr<ModuleRecord>> &loaded)
{
    std::ostringstream text;
    for (const auto &m : loaded)
        text << m->clientId << '\t' << m->slot << '\t' << m->name << '\t'
             << (m->priv != nullptr && m->priv->propFile != nullptr ? m->priv->propFile : "") << '\n';
    const std::string file = HistoryFile();
    const std::string part = file + ".part";
    unlink(part.c_str());
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string bytes = text.str();
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), file.c_str()) != 0) {
        const int error = errno;
        char reason[256];
        LumoZepMsgLog(LumoZepMSG_WARNING, "Cannot record the modules of this run in %s - %s", file.c_str(),
                      strerror_r(error, reason, sizeof reason));
        unlink(part.c_str());
    }
}

} // namespace

void reportRemovedModules(const std::vector<std::unique_ptr<ModuleRecord>> &loaded)
{
    const int queue = bridgeQueue();
    const std::vector<Entry> history = ReadHistory();
    // The recovered events each module had not taken go to the same module
    // under its reader number of this run; a module new in this run gets
    // every recovered event.
    if (!history.empty()) {
        std::vector<int> newReaderOf(SAF_MAX_READERS, -1);
        unsigned int added = 0;
        for (const auto &m : loaded) {
            bool known = false;
            for (const Entry &old : history)
                if (SameModule(old, *m) && newReaderOf[size_t(old.reader)] < 0) {
                    newReaderOf[size_t(old.reader)] = m->clientId;
                    known = true;
                    break;
                }
            if (!known && m->clientId >= 0 && m->clientId < SAF_MAX_READERS)
                added |= 1u << m->clientId;
        }
        safRenumberRecovered(queue, newReaderOf.data(), added);
    }
    for (const Entry &old : history) {
        bool kept = false;
        for (const auto &m : loaded)
            kept = kept || SameModule(old, *m);
        const int owed = safRecoveredOwed(queue, old.reader);
        if (!kept && owed > 0)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Module slot %d (%s) is no longer configured - the %d events it had not taken are "
                          "dropped for it",
                          old.slot, old.library.c_str(), owed);
    }
    WriteHistory(loaded);
}

void removeModuleHistory() { unlink(HistoryFile().c_str()); }

} // namespace lumo::bridge
