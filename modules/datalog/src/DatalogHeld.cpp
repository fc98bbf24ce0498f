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
 * limit), which would find none beside it either; that event is offered
 * again. When the held folder cannot take a line either (a link or a file
 * in its place, no permission), the line is kept in memory, after the
 * file's other held lines, up to kWaitingMost for all files together; past
 * that, or when the held folder has no room, the event is offered again.
 * Lines kept in memory go to the held folder or their file as soon as
 * either takes them, and at the module's stop; a kill loses them.
 *
 * Held lines are added in blocks of whole lines. Before each block is
 * written its place in the held file and in the datalog file are noted
 * beside the held file (NAME.xml.added), so a bridge killed while adding
 * them finds at its next start which lines of that block went in, and adds
 * each line once. A held file that is not a well-formed list of datalog
 * lines is set aside (renamed NAME.xml.damaged) once found, with an Error
 * naming it: the lines before the damage are added, the rest stay there.
 *
 * Nothing under the held folder is reached through a symbolic link
 * (DatalogBelow.cpp): a link at .held is said at start, and nothing it
 * points to is read or removed.
 */
#include "DatalogInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
using lumo::modules::WriteAllAt;

constexpr std::size_t kAddBlock = 1 << 20;
// Lines kept in memory while the held folder cannot take them, all files
// together.
constexpr std::size_t kWaitingMost = std::size_t(64) << 20;
// The header's last line: held lines contain no "<" but their tags'.
constexpr std::string_view kHeaderEnd = "</unitlist>\n";
constexpr std::string_view kLineStart = "<datalogelement>";
constexpr std::string_view kLineEnd = "</datalogelement>\n";
constexpr std::string_view kClosing = kClosingTag;
constexpr char kProgressSuffix[] = ".added";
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

std::size_t CountLines(std::string_view text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// ---- Progress of adding a held file ----

// The block being added: its place in the held file and in the datalog file.
struct Progress {
    long long from = -1, at = -1, length = -1;
};
constexpr std::size_t kProgressSize = 63; // three 20-digit numbers, two blanks and "\n"

// Noted in one small write at the start of the record, which a kill cannot
// leave half done.
bool NoteProgress(int record, const Progress &progress)
{
    char text[kProgressSize + 1];
    std::snprintf(text, sizeof text, "%020lld %020lld %020lld\n", progress.from, progress.at, progress.length);
    return WriteAllAt(record, std::string_view(text, kProgressSize), 0);
}

Progress ReadProgress(int folder, const std::string &name)
{
    Progress progress;
    UniqueFd fd(openat(folder, (name + kProgressSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char text[kProgressSize + 1] = {};
    if (!fd.valid() || ReadAt(fd.get(), text, kProgressSize, 0) != ssize_t(kProgressSize) ||
        std::sscanf(text, "%lld %lld %lld", &progress.from, &progress.at, &progress.length) != 3)
        return Progress();
    return progress;
}

// How many bytes of the noted block are in the datalog file as whole
// lines: those at progress.at equal to the held file's at progress.from,
// up to the last line end among them.
off_t AddedOfBlock(int held, const DatalogTarget &target, const Progress &progress)
{
    std::vector<UniqueFd> chain;
    WriteOutcome quiet;
    quiet.quiet = true;
    if (!OpenFolders(target, false, chain, quiet))
        return 0;
    UniqueFd file(openat(chain.back().get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    char written[65536], kept[65536];
    off_t done = 0, whole = 0;
    while (done < progress.length) {
        const std::size_t want = std::size_t(std::min<off_t>(sizeof written, progress.length - done));
        const ssize_t got = ReadAt(file.get(), written, want, progress.at + done);
        if (got <= 0 || ReadAt(held, kept, std::size_t(got), progress.from + done) != got)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (written[i] != kept[i])
                return whole;
            if (written[i] == '\n')
                whole = done + i + 1;
        }
        done += got;
    }
    return whole;
}

// Removes the progress noted for a held file that is gone: a held file
// made anew starts with none.
void ForgetStaleProgress(const DatalogTarget &heldTarget)
{
    std::vector<UniqueFd> chain;
    WriteOutcome quiet;
    quiet.quiet = true;
    struct stat status = {};
    if (OpenFolders(heldTarget, false, chain, quiet) &&
        fstatat(chain.back().get(), heldTarget.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        unlinkat(chain.back().get(), (heldTarget.name + kProgressSuffix).c_str(), 0);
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
    std::string aside, error;
    for (int n = 1; n <= 9 && aside.empty(); ++n) {
        const std::string candidate = name + kAsideSuffix + (n > 1 ? "." + std::to_string(n) : "");
        if (renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0)
            aside = candidate;
        else if (errno != EEXIST)
            break;
    }
    const std::string where = held.path.substr(0, held.path.size() - name.size());
    if (!aside.empty()) {
        unlinkat(folder, (name + kProgressSuffix).c_str(), 0);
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
    held.inFile = false;
    held.linesStart = -1;
    held.added = 0;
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
        held.inFile = false;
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
    if (held.linesStart < 0) {
        held.linesStart = HeaderEnd(fd.get(), end);
        if (held.linesStart < 0) {
            SetAside(state, path, held, folder, name, 0, "no datalog header");
            return true;
        }
        // Taken up from an earlier run: the lines of the block it was
        // adding when it stopped may be in the file already.
        const Progress noted = ReadProgress(folder, name);
        held.added = 0;
        if (noted.from >= held.linesStart && noted.length >= 0 && noted.from + noted.length <= end)
            held.added = noted.from - held.linesStart +
                         AddedOfBlock(fd.get(), TargetOf(state.datalogs, false, path), noted);
    }
    DatalogTarget target = TargetOf(state.datalogs, false, path);
    target.madeHeader.resize(std::size_t(held.linesStart));
    if (ReadAt(fd.get(), target.madeHeader.data(), target.madeHeader.size(), 0) != held.linesStart) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
        return false;
    }
    UniqueFd record(openat(folder, (name + kProgressSuffix).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                           0640));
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
        const Progress progress{from, -1, (long long)good};
        if (good > 0 && !WriteLines(state, target, "", "", block, outcome, [&](off_t at) {
                Progress noted = progress;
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
        unlinkat(folder, (name + kProgressSuffix).c_str(), 0);
        RemoveEmptyFolders(heldTarget);
    }
    held.inFile = false;
    held.linesStart = -1;
    held.added = 0;
    return true;
}

// Adds the lines kept in memory to the file at path: true when none are left.
bool AddWaiting(DatalogState &state, const std::string &path, HeldLines &held, WriteOutcome &outcome)
{
    if (held.waiting.empty())
        return true;
    DatalogTarget target = TargetOf(state.datalogs, false, path);
    target.header = held.header;
    if (!WriteLines(state, target, held.names, held.units, held.waiting, outcome))
        return false;
    state.waitingBytes -= held.waiting.size();
    std::string().swap(held.waiting);
    return true;
}

// Moves the lines kept in memory into the held file: true when none are left.
bool HoldWaiting(DatalogState &state, const DatalogTarget &heldTarget, HeldLines &held, WriteOutcome &outcome)
{
    if (held.waiting.empty())
        return true;
    if (!held.inFile)
        ForgetStaleProgress(heldTarget);
    DatalogTarget target = heldTarget;
    target.header = held.header;
    if (!WriteLines(state, target, held.names, held.units, held.waiting, outcome))
        return false;
    held.inFile = true;
    state.waitingBytes -= held.waiting.size();
    std::string().swap(held.waiting);
    return true;
}

// Adds every line held for the file at path to it: true when none are left.
bool AddHeldLines(DatalogState &state, const std::string &path, HeldLines &held, WriteOutcome &outcome)
{
    const bool hadFile = held.inFile;
    const std::size_t inMemory = CountLines(held.waiting);
    if (held.inFile && !AddHeldFile(state, path, held, outcome))
        return false;
    if (!AddWaiting(state, path, held, outcome))
        return false;
    // Said at Warning, as the trouble was: an operator sees both.
    if (hadFile)
        LumoZepMsgLog(LumoZepMSG_WARNING, "DataLog '%s' takes lines again - the lines held in '%s' were added to it",
                      path.c_str(), held.path.c_str());
    else if (inMemory > 0)
        LumoZepMsgLog(LumoZepMSG_WARNING,
                      "DataLog '%s' takes lines again - the lines kept in memory (%zu) were added to it", path.c_str(),
                      inMemory);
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
    if (!AddHeldLines(state, path, it->second, tried)) {
        reason = tried.error;
        return false;
    }
    state.held.erase(it);
    return true;
}

// True when something (a folder, or what stands in its place) is at
// datalogs/.held.
bool HeldFolderExists(const std::string &datalogs)
{
    struct stat status = {};
    const UniqueFd root(open(datalogs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root.valid() && fstatat(root.get(), ".held", &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Holds line for the target that could not take it for reason.
WriteOutcome Hold(DatalogState &state, const DatalogTarget &target, const std::string &names,
                  const std::string &units, std::string &line, const std::string &reason)
{
    const auto it = state.held.try_emplace(target.path).first;
    HeldLines &held = it->second;
    DatalogTarget heldTarget = TargetOf(state.datalogs, true, target.path);
    heldTarget.header = target.header;
    held.path = heldTarget.path;

    WriteOutcome heldOutcome, outcome;
    heldOutcome.quiet = true;
    // The lines kept in memory go first, so the order stays.
    if (HoldWaiting(state, heldTarget, held, heldOutcome)) {
        if (!held.inFile)
            ForgetStaleProgress(heldTarget);
        if (WriteLines(state, heldTarget, names, units, line, heldOutcome)) {
            held.inFile = true;
            state.noHoldSaid.clear();
            Say(held, reason, reason + " - its lines are held in '" + held.path + "' until it can take them",
                outcome);
            return outcome;
        }
    }
    const std::string cannot = "Unable to hold lines for DataLog '" + target.path + "' - " + heldOutcome.error;
    // No room, or a datalogs folder that cannot take the held folder (nor
    // then any new file): nothing to gain by keeping lines in memory.
    if (heldOutcome.noRoom || !HeldFolderExists(state.datalogs) ||
        state.waitingBytes + line.size() > kWaitingMost) {
        // Nowhere to keep it: the event is offered again.
        if (state.noHoldSaid != cannot) {
            state.noHoldSaid = cannot;
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s", reason.c_str());
            LumoZepMsgLog(LumoZepMSG_ERROR, "%s - the event is offered again", cannot.c_str());
        }
        if (!held.inFile && held.waiting.empty())
            state.held.erase(it);
        outcome.retry = true;
        outcome.error = reason;
        return outcome;
    }
    if (held.waiting.empty()) {
        held.names = names;
        held.units = units;
        held.header = target.header;
    }
    held.waiting += line;
    state.waitingBytes += line.size();
    Say(held, reason + "\n" + cannot,
        reason + " - its lines are kept in memory until it can take them or '" + held.path +
            "' can hold them: " + cannot,
        outcome);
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
    if (!TryHeldLines(state, target.path, reason))
        return Hold(state, target, names, units, line, reason); // after the lines held before it

    WriteOutcome outcome;
    outcome.quiet = true; // said below, with what becomes of the line
    if (WriteLines(state, target, names, units, line, outcome))
        return outcome;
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
                          "%s - lines held there are neither added nor removed; lines for files that cannot take "
                          "them are kept in memory until it is mended",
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
                    HeldLines &held = state.held[path];
                    held.path = file;
                    held.inFile = true;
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
    for (const std::string &path : paths) {
        if (TryHeldLines(state, path, reason))
            continue;
        // The file still cannot take them: lines kept in memory go to the
        // held folder once it can hold them.
        HeldLines &held = state.held[path];
        WriteOutcome quiet;
        quiet.quiet = true;
        DatalogTarget heldTarget = TargetOf(state.datalogs, true, path);
        if (!held.waiting.empty() && HoldWaiting(state, heldTarget, held, quiet))
            LumoZepMsgLog(LumoZepMSG_WARNING, "Lines for DataLog '%s' kept in memory are held in '%s'", path.c_str(),
                          held.path.c_str());
    }
}

void LetHeldLinesGo(DatalogState &state)
{
    for (auto &[path, held] : state.held) {
        if (held.waiting.empty())
            continue;
        const std::size_t lines = CountLines(held.waiting);
        WriteOutcome quiet;
        quiet.quiet = true;
        // Straight into the file when nothing is held before them there.
        if (!held.inFile && AddWaiting(state, path, held, quiet)) {
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "DataLog '%s' takes lines again - the lines kept in memory (%zu) were added to it",
                          path.c_str(), lines);
            continue;
        }
        if (HoldWaiting(state, TargetOf(state.datalogs, true, path), held, quiet)) {
            LumoZepMsgLog(LumoZepMSG_WARNING, "Lines for DataLog '%s' kept in memory (%zu) are held in '%s'",
                          path.c_str(), lines, held.path.c_str());
            continue;
        }
        LumoZepMsgLog(LumoZepMSG_ERROR,
                      "Lines for DataLog '%s' kept in memory (%zu) are lost: neither it nor '%s' can take them - %s",
                      path.c_str(), lines, held.path.c_str(), quiet.error.c_str());
    }
}

} // namespace lumo::datalog
