/*
 * Lines held for a datalog file that cannot take them.
 *
 * The module writes for every test in queue order from one thread, so a
 * line offered again and again for one file that cannot take it (no
 * permission, a symbolic link, a folder or FIFO in its place, a file
 * damaged beyond repair) would hold back every other test's lines until the
 * bridge's queue overran. Instead such a line goes to a datalog file of its
 * own under datalogs/.held/ with the same profile, element and file name
 * (".held" can name no profile: profile names never start with "."), made
 * and written by the same code as any datalog file, and the event counts as
 * written. Once a line for the file comes and the file can take lines
 * again, or at the module's next try of every held file (kHeldRetry), the
 * held lines are added to it in order (the file made with the held file's
 * header when it is missing), the held file is removed and later lines go
 * straight in. The trouble is said once (an Error line and a status event)
 * while it lasts, again only when its reason changes, and its end once.
 *
 * Not held: a line that finds no room (a full disk or quota, the file size
 * limit), which would find none beside it either, and a line the held
 * folder cannot take either (a link or a file in its place, no permission,
 * no room). Such a line is not written and its event is offered again: an
 * event counts as written only once its line is on disk, so a kill loses
 * none. The bridge keeps the event in its queue and this module's later
 * events wait behind it (the other modules go on), so lines stay in order.
 * A line that cannot be held is said once (one Error naming the file, the
 * held folder and the reasons), again only when a reason changes, and its
 * end once.
 *
 * Held lines are added in blocks of whole lines. Before each block is
 * written its place in the held file and in the datalog file are noted
 * beside the held file (NAME.xml.added, DatalogHeldProgress.cpp), so a
 * bridge killed while adding them finds at its next start which lines of
 * that block went in, and adds each line once. A held file that is not a
 * well-formed list of datalog lines is set aside (renamed NAME.xml.damaged)
 * once found, with an Error naming it: the lines before the damage are
 * added, the rest stay there.
 *
 * Nothing under the held folder is reached through a symbolic link
 * (DatalogBelow.cpp): a link at .held is said at start, and nothing it
 * points to is read or removed.
 */
#include "DatalogInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio> // renameat2

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;

constexpr std::size_t kAddBlock = 1 << 20;
// The header's last line: held lines contain no "<" but their tags'.
constexpr std::string_view kHeaderEnd = "</unitlist>\n";
constexpr std::string_view kLineStart = "<datalogelement>";
constexpr std::string_view kLineEnd = "</datalogelement>\n";
constexpr std::string_view kClosing = kClosingTag;
constexpr char kAsideSuffix[] = ".damaged";

// The datalog file at path (below datalogs), or with held its held file.
DatalogTarget TargetOf(const std::string &datalogs, bool held, const std::string &path)
{
    const std::string relative = path.substr(datalogs.size() + 1);
    const std::size_t first = relative.find('/'), last = relative.rfind('/');
    return TargetAt(datalogs, held, relative.substr(0, first), relative.substr(first + 1, last - first - 1),
                    relative.substr(last + 1));
}

// Where the header of the datalog file fd ends: right after the last
// "</unitlist>\n" before end; -1 when it has none.
off_t HeaderEnd(int fd, off_t end)
{
    char block[65536];
    const off_t overlap = off_t(kHeaderEnd.size()) - 1;
    while (end >= off_t(kHeaderEnd.size())) {
        const off_t start = std::max<off_t>(0, end - off_t(sizeof block));
        const std::size_t want = std::size_t(end - start);
        if (ReadAt(fd, block, want, start) != ssize_t(want))
            return -1;
        const std::string_view text(block, want);
        const std::size_t at = text.rfind(kHeaderEnd);
        if (at != std::string_view::npos)
            return start + off_t(at + kHeaderEnd.size());
        if (start == 0)
            break;
        end = start + overlap;
    }
    return -1;
}

// Says a trouble (an Error line and, through outcome, a status event) unless
// it is the one said last for this file.
void Say(HeldLines &held, const std::string &reason, const std::string &text, WriteOutcome &outcome)
{
    if (held.said == reason)
        return;
    held.said = reason;
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", text.c_str());
    outcome.error = text;
}

// ---- Damaged held files ----

// Bytes of whole datalog lines at the start of lines (which ends with a
// line end): a line that is not "<datalogelement>...</datalogelement>"
// or holds a NUL byte ends them.
std::size_t WellFormedLines(std::string_view lines)
{
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start) + 1;
        const std::string_view line = lines.substr(start, end - start);
        if (line.size() < kLineStart.size() + kLineEnd.size() || line.substr(0, kLineStart.size()) != kLineStart ||
            line.substr(line.size() - kLineEnd.size()) != kLineEnd || line.find('\0') != std::string_view::npos)
            break;
        start = end;
    }
    return start;
}

// True for what an interrupted write leaves after the last line: the start
// of a datalog line.
bool InterruptedLine(std::string_view tail)
{
    return tail.find('\0') == std::string_view::npos &&
           kLineStart.substr(0, std::min(tail.size(), kLineStart.size())) ==
               tail.substr(0, std::min(tail.size(), kLineStart.size()));
}

// Renames the damaged held file aside in its folder, keeping its bytes,
// and says so once; its lines from byte at on are not added.
void SetAside(DatalogState &state, const std::string &path, HeldLines &held, int folder, const std::string &name,
              off_t at, const char *why)
{
    std::string aside;
    for (int n = 1; n <= 9 && aside.empty(); ++n) {
        const std::string candidate = name + kAsideSuffix + (n > 1 ? "." + std::to_string(n) : "");
        if (renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0)
            aside = candidate;
        else if (errno != EEXIST)
            break;
    }
    const std::string where = held.path.substr(0, held.path.size() - name.size());
    if (!aside.empty()) {
        RemoveProgress(folder, name);
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Held lines '%s' are damaged at byte %lld (%s) - set aside as '%s%s': the lines before "
                      "that byte were added to DataLog '%s', the rest were not",
                      held.path.c_str(), (long long)at, why, where.c_str(), aside.c_str(), path.c_str());
    } else {
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Held lines '%s' are damaged at byte %lld (%s) and cannot be set aside (%s) - the rest are "
                      "not added to DataLog '%s'; move the file away",
                      held.path.c_str(), (long long)at, why, SystemErrorText(errno).c_str(), path.c_str());
    }
    state.files.Forget(held.path);
}

// ---- Adding held lines ----

// Adds the lines of the held file to the datalog file at path. True when
// none are left to add (the held file removed, or set aside when damaged);
// false with the reason in outcome.
bool AddHeldFile(DatalogState &state, const std::string &path, HeldLines &held, WriteOutcome &outcome)
{
    const DatalogTarget heldTarget = TargetOf(state.datalogs, true, path);
    const std::string &name = heldTarget.name;
    std::vector<UniqueFd> chain;
    WriteOutcome reach;
    reach.quiet = true;
    UniqueFd fd;
    const bool reached = OpenFolders(heldTarget, false, chain, reach);
    if (reached)
        fd = UniqueFd(openat(chain.back().get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Lines held for DataLog '%s' in '%s' were removed by hand", path.c_str(),
                      held.path.c_str());
        return true;
    }
    if (!reached) {
        Failed(outcome, reach.error);
        return false;
    }
    const int folder = chain.back().get();
    struct stat status = {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path,
                                  errno == ELOOP ? "a symbolic link, not followed" : SystemErrorText(errno)));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        SetAside(state, path, held, folder, name, 0, "not a regular file");
        return true;
    }
    // Its lines end at the closing tag, or after the last whole line when
    // a write was interrupted.
    const off_t size = status.st_size;
    const off_t tagSize = off_t(kClosing.size());
    char tail[sizeof kClosingTag - 1];
    const bool closed = size >= tagSize && ReadAt(fd.get(), tail, sizeof tail, size - tagSize) == tagSize &&
                        std::string_view(tail, sizeof tail) == kClosing;
    const off_t end = closed ? size - tagSize : size;
    DatalogTarget target = TargetOf(state.datalogs, false, path);
    if (held.linesStart < 0) {
        held.linesStart = HeaderEnd(fd.get(), end);
        if (held.linesStart < 0) {
            SetAside(state, path, held, folder, name, 0, "no datalog header");
            return true;
        }
        // Taken up from an earlier run: the lines of the block it was
        // adding when it stopped may be in the file already.
        held.added = AddedEarlier(folder, name, fd.get(), held.linesStart, end, target);
    }
    target.madeHeader.resize(std::size_t(held.linesStart));
    if (ReadAt(fd.get(), target.madeHeader.data(), target.madeHeader.size(), 0) != held.linesStart) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
        return false;
    }
    UniqueFd record = OpenProgress(folder, name);
    if (!record.valid()) {
        Failed(outcome, ErrorText("Unable to add held lines '%s' %s", held.path,
                                  "(no note of the lines added can be kept beside it) " + SystemErrorText(errno)));
        return false;
    }
    // Whole lines at a time, so the file is well-formed after each block.
    std::string block;
    for (off_t from = held.linesStart + held.added; from < end;) {
        if (state.stopping) {
            Failed(outcome, ErrorText("Adding held lines '%s' to '%s' stopped: the module stops", held.path, path));
            return false;
        }
        std::size_t want = std::min<std::size_t>(kAddBlock, std::size_t(end - from));
        std::size_t lineEnd;
        for (;;) {
            block.resize(want);
            if (ReadAt(fd.get(), block.data(), want, from) != ssize_t(want)) {
                Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
                return false;
            }
            lineEnd = block.rfind('\n');
            if (lineEnd != std::string::npos || from + off_t(want) == end)
                break;
            want = std::min<std::size_t>(want * 2, std::size_t(end - from)); // one line longer than a block
        }
        const std::size_t whole = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        const std::size_t good = WellFormedLines(std::string_view(block.data(), whole));
        const bool last = from + off_t(want) == end;
        const std::string_view rest(block.data() + whole, want - whole);
        const char *why = nullptr; // the damage found, if any
        if (good < whole)
            why = "a line that is not a datalog line";
        else if (last && !rest.empty() && closed)
            why = "no line end before its closing tag";
        else if (last && !rest.empty() && !InterruptedLine(rest))
            why = "bytes that are no datalog line";
        block.resize(good);
        const HeldProgress progress{from, -1, (long long)good};
        if (good > 0 && !WriteLines(state, target, "", "", block, outcome, [&](off_t at) {
                HeldProgress noted = progress;
                noted.at = at;
                if (NoteProgress(record.get(), noted))
                    return true;
                Failed(outcome, ErrorText("Unable to add held lines '%s' %s", held.path,
                                          "(no note of the lines added can be kept beside it) " +
                                              SystemErrorText(errno)));
                return false;
            }))
            return false;
        held.added += off_t(good);
        from += off_t(good);
        if (why != nullptr) {
            SetAside(state, path, held, folder, name, from, why);
            return true;
        }
        if (good == 0)
            break; // only the start of a line whose write was interrupted is left
    }
    fd.close();
    record.close();
    state.files.Forget(held.path);
    if (unlinkat(folder, name.c_str(), 0) != 0) {
        // Its note says all went in: a later run adds none of it again.
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to remove held lines '%s' %s - its lines were added; remove it",
                      held.path.c_str(), SystemErrorText(errno).c_str());
    } else {
        RemoveProgress(folder, name);
        RemoveEmptyFolders(heldTarget);
    }
    return true;
}

// Tries to add the held lines of the file at path (quietly: the trouble was
// said when the lines were held). True when none are left.
bool TryHeldLines(DatalogState &state, const std::string &path, std::string &reason)
{
    auto it = state.held.find(path);
    if (it == state.held.end())
        return true;
    WriteOutcome tried;
    tried.quiet = true;
    if (!AddHeldFile(state, path, it->second, tried)) {
        reason = tried.error;
        return false;
    }
    // Said at Warning, as the trouble was: an operator sees both.
    LumoZepMsgLog(LumoZepMSG_WARNING, "DataLog '%s' takes lines again - the lines held in '%s' were added to it",
                  path.c_str(), it->second.path.c_str());
    state.held.erase(it);
    return true;
}

// Holds line for the target that could not take it for reason. When the
// held folder cannot take it either, the event is offered again.
WriteOutcome Hold(DatalogState &state, const DatalogTarget &target, const std::string &names,
                  const std::string &units, std::string &line, const std::string &reason)
{
    const auto [it, isNew] = state.held.try_emplace(target.path);
    HeldLines &held = it->second;
    DatalogTarget heldTarget = TargetOf(state.datalogs, true, target.path);
    heldTarget.header = target.header;
    held.path = heldTarget.path;

    WriteOutcome heldOutcome, outcome;
    heldOutcome.quiet = true;
    if (isNew)
        ForgetStaleProgress(heldTarget); // a held file made anew starts with no note
    if (WriteLines(state, heldTarget, names, units, line, heldOutcome)) {
        state.refused.erase(target.path);
        Say(held, reason, reason + " - its lines are held in '" + held.path + "' until it can take them", outcome);
        return outcome;
    }
    if (isNew)
        state.held.erase(it);
    const std::string why =
        reason + " - its lines cannot be held in '" + state.datalogs + "/.held' either: " + heldOutcome.error;
    std::string &said = state.refused[target.path];
    if (said != why) {
        said = why;
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s - the event is offered again", why.c_str());
    }
    // The same text at every offer, as for any line not written: the bridge
    // posts it once.
    outcome.retry = true;
    outcome.error = reason;
    return outcome;
}

// Calls each(name) for the entries of the folder fd but "." and "..".
template <typename Each>
void ForEachEntry(int fd, Each each)
{
    const int copy = dup(fd); // closedir closes it
    DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            each(name);
    }
    closedir(dir);
}

bool EndsWith(const std::string &text, std::string_view end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The folder name in above opened without following a link; a link is said.
UniqueFd OpenHeldFolder(int above, const std::string &name, const std::string &path)
{
    UniqueFd fd(openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (!fd.valid() && fstatat(above, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        LumoZepMsgLog(LumoZepMSG_ERROR, "Held lines in '%s' are not taken up: a symbolic link, not followed",
                      path.c_str());
    return fd;
}

} // namespace

WriteOutcome PlaceLine(DatalogState &state, const DatalogTarget &target, const std::string &names,
                       const std::string &units, std::string &line)
{
    std::string reason;
    const bool hadHeld = state.held.count(target.path) != 0;
    if (!TryHeldLines(state, target.path, reason))
        return Hold(state, target, names, units, line, reason); // after the lines held before it

    WriteOutcome outcome;
    outcome.quiet = true; // said below, with what becomes of the line
    if (WriteLines(state, target, names, units, line, outcome)) {
        // The end of a refusal is said once, unless adding held lines said it.
        if (state.refused.erase(target.path) != 0 && !hadHeld)
            LumoZepMsgLog(LumoZepMSG_WARNING, "DataLog '%s' takes lines again", target.path.c_str());
        return outcome;
    }
    if (!outcome.noRoom)
        return Hold(state, target, names, units, line, outcome.error);
    LumoZepMsgLog(LumoZepMSG_ERROR, "%s", outcome.error.c_str());
    outcome.retry = true;
    return outcome;
}

void FindHeldLines(DatalogState &state)
{
    DatalogTarget heldRoot;
    heldRoot.root = state.datalogs;
    const std::string heldPath = state.datalogs + "/.held";
    heldRoot.folders = {{heldPath, ".held", ""}};
    std::vector<UniqueFd> chain;
    WriteOutcome quiet;
    quiet.quiet = true;
    if (!OpenFolders(heldRoot, false, chain, quiet)) {
        if (errno != ENOENT)
            LumoZepMsgLog(LumoZepMSG_ERROR,
                          "%s - lines held there are neither added nor removed; the events of files that cannot "
                          "take lines are offered again until it is mended",
                          quiet.error.c_str());
        return;
    }
    // PROFILE/ELEMENT/NAME.xml below it; no name there starts with ".".
    ForEachEntry(chain.back().get(), [&](const std::string &profile) {
        if (profile[0] == '.')
            return;
        const UniqueFd profileFd = OpenHeldFolder(chain.back().get(), profile, heldPath + "/" + profile);
        if (!profileFd.valid())
            return;
        ForEachEntry(profileFd.get(), [&](const std::string &element) {
            const std::string elementPath = heldPath + "/" + profile + "/" + element;
            if (element[0] == '.')
                return;
            const UniqueFd elementFd = OpenHeldFolder(profileFd.get(), element, elementPath);
            if (!elementFd.valid())
                return;
            ForEachEntry(elementFd.get(), [&](const std::string &name) {
                struct stat status = {};
                if (name[0] == '.' || fstatat(elementFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    return;
                const std::string file = elementPath + "/" + name;
                if (S_ISLNK(status.st_mode)) {
                    LumoZepMsgLog(LumoZepMSG_ERROR,
                                  "Held lines in '%s' are not taken up: a symbolic link, not followed", file.c_str());
                    return;
                }
                const std::string path = state.datalogs + "/" + profile + "/" + element + "/" + name;
                if (S_ISREG(status.st_mode) && EndsWith(name, ".xml")) {
                    state.held[path].path = file;
                    LumoZepMsgLog(LumoZepMSG_WARNING,
                                  "Lines held for DataLog '%s' in '%s' are added once it can take them", path.c_str(),
                                  file.c_str());
                }
            });
        });
    });
}

void RetryHeldLines(DatalogState &state)
{
    std::vector<std::string> paths;
    for (const auto &entry : state.held)
        paths.push_back(entry.first);
    std::string reason;
    for (const std::string &path : paths)
        TryHeldLines(state, path, reason);
}

} // namespace lumo::datalog
