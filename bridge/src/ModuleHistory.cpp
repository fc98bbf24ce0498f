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

using Entry = HistoryEntry;

std::string HistoryFile() { return settings().qFile + ".modules"; }

// One line per reader: reader, slot, library path and settings file, split
// by tabs (a tab or line break in a path would end its field, so such a
// module is simply not recognised again).
} // namespace

std::vector<HistoryEntry> readModuleHistory()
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

namespace {

bool SameModule(const Entry &old, const ModuleRecord &now)
{
    const std::string propFile = now.priv != nullptr && now.priv->propFile != nullptr ? now.priv->propFile : "";
    return old.library == now.name && old.propFile == propFile;
}

// Replaces the history with the modules of this run: written aside, then
// renamed over the old one, so a crash leaves one or the other whole.
bool WriteHistory(const std::vector<std::unique_ptr<ModuleRecord>> &loaded)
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
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && fsync(fd) == 0;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), file.c_str()) != 0) {
        const int error = errno;
        char reason[256];
        const char *why = strerror_r(error, reason, sizeof reason);
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cannot record the modules of this run in %s - %s", file.c_str(), why);
        failStart("the modules of this run cannot be recorded in %s - %s", file.c_str(), why);
        unlink(part.c_str());
        return false;
    }
    return true;
}

} // namespace

std::vector<int> chooseReaderNumbers(const std::vector<HistoryEntry> &history,
                                     const std::vector<std::pair<std::string, std::string>> &configured)
{
    std::vector<int> numbers(configured.size(), -1);
    std::vector<bool> used(SAF_MAX_READERS, false);
    std::vector<bool> recorded(SAF_MAX_READERS, false);
    for (const Entry &old : history)
        recorded[size_t(old.reader)] = true;
    for (size_t i = 0; i < configured.size(); ++i)
        for (const Entry &old : history)
            if (!used[size_t(old.reader)] && old.library == configured[i].first &&
                old.propFile == configured[i].second) {
                numbers[i] = old.reader;
                used[size_t(old.reader)] = true;
                break;
            }
    for (size_t i = 0; i < configured.size(); ++i) {
        if (numbers[i] >= 0)
            continue;
        for (int c = 0; c < SAF_MAX_READERS; ++c)
            if (!used[size_t(c)] && !recorded[size_t(c)]) {
                numbers[i] = c;
                used[size_t(c)] = true;
                break;
            }
    }
    return numbers;
}

bool recordModules(const std::vector<std::unique_ptr<ModuleRecord>> &loaded, const std::vector<HistoryEntry> &history)
{
    const int queue = bridgeQueue();
    // The modules of the last run kept their reader numbers; a module new
    // in this run gets every recovered event that someone still owes. Only
    // bits are added, so doing it again after a crash before the record
    // below is written changes nothing.
    unsigned int added = 0;
    std::string addedNames;
    if (!history.empty()) {
        for (const auto &m : loaded) {
            bool known = false;
            for (const Entry &old : history)
                known = known || (old.reader == m->clientId && SameModule(old, *m));
            if (!known && m->clientId >= 0 && m->clientId < SAF_MAX_READERS) {
                added |= 1u << m->clientId;
                addedNames += (addedNames.empty() ? "" : ", ") + std::to_string(m->slot);
            }
        }
        std::vector<int> same(SAF_MAX_READERS);
        for (int b = 0; b < SAF_MAX_READERS; ++b)
            same[size_t(b)] = b;
        if (added != 0 && safRenumberRecovered(queue, same.data(), added) != 0) {
            failStart("the recovered events cannot be given to the new modules in %s", settings().qFile.c_str());
            return false;
        }
    }
    for (const Entry &old : history) {
        bool kept = false;
        for (const auto &m : loaded)
            kept = kept || SameModule(old, *m);
        const int owed = safRecoveredOwed(queue, old.reader);
        if (kept || owed <= 0)
            continue;
        if (added != 0)
            // It may only have been renamed: the new module has them all.
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Module slot %d (%s) is no longer configured - the %d events it had not taken go to the "
                          "modules new in this run (slots %s)",
                          old.slot, old.library.c_str(), owed, addedNames.c_str());
        else
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Module slot %d (%s) is no longer configured - the %d events it had not taken are "
                          "dropped for it",
                          old.slot, old.library.c_str(), owed);
    }
    return WriteHistory(loaded);
}

void removeModuleHistory() { unlink(HistoryFile().c_str()); }

} // namespace lumo::bridge
