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
 * again, or at the module's next try of every held file (kHeldRetry), the held lines
 * are added to it in order (the file made with the held file's header when
 * it is missing), the held file is removed and later lines go straight in.
 * The trouble is said once (an Error line and a status event) while it
 * lasts, again only when its reason changes, and its end once.
 *
 * Not held: a line that finds no room (a full disk or quota, the file size
 * limit), which would find none beside it either; that event is offered
 * again, as is one whose line cannot be held.
 *
 * Held lines are added in blocks of whole lines; the part already added is
 * remembered while the module runs, so a block that fails is not added
 * twice. A bridge stopped in the middle of adding them adds the whole held
 * file at its next start.
 */
#include "DatalogInternal.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoZepMsg.h"
#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

using lumo::modules::SystemErrorText;
using lumo::modules::UniqueFd;

constexpr char kHeldFolder[] = "/.held";
constexpr std::size_t kAddBlock = 1 << 20;
// The header's last line: held lines contain no "<" but their tags'.
constexpr std::string_view kHeaderEnd = "</unitlist>\n";

// The target at path below base (datalogs or its held folder): path is
// base/profile/element/name, none of them holding "/".
DatalogTarget TargetBelow(const std::string &base, const std::string &datalogs, const std::string &path)
{
    const std::string relative = path.substr(datalogs.size() + 1);
    const std::size_t first = relative.find('/'), last = relative.rfind('/');
    return TargetAt(base, relative.substr(0, first), relative.substr(first + 1, last - first - 1),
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

// Removes the held folders of a target that are empty now.
void RemoveEmptyFolders(const DatalogTarget &heldTarget)
{
    for (auto folder = heldTarget.folders.rbegin(); folder != heldTarget.folders.rend(); ++folder)
        if (rmdir(folder->first.c_str()) != 0)
            break;
}

// Adds the lines held for the file at path to it. True when none are left
// (the held file is gone); false with the reason in outcome.
bool AddHeldLines(DatalogState &state, const std::string &path, HeldLines &held, WriteOutcome &outcome)
{
    UniqueFd fd(open(held.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        LumoZepMsgLog(LumoZepMSG_WARNING, "Lines held for DataLog '%s' in '%s' were removed by hand", path.c_str(),
                      held.path.c_str());
        return true;
    }
    off_t end = 0, size = 0;
    if (!fd.valid()) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
        return false;
    }
    if (!check_datalog_end(fd.get(), held.path, &end, &size, outcome))
        return false;
    if (held.linesStart < 0)
        held.linesStart = HeaderEnd(fd.get(), end);
    if (held.linesStart < 0) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, "no datalog header"));
        return false;
    }
    DatalogTarget target = TargetBelow(state.datalogs, state.datalogs, path);
    target.madeHeader.resize(std::size_t(held.linesStart));
    if (ReadAt(fd.get(), target.madeHeader.data(), target.madeHeader.size(), 0) != held.linesStart) {
        Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
        return false;
    }
    // Whole lines at a time, so the file is well-formed after each block.
    std::string block;
    for (off_t from = held.linesStart + held.added; from < end;) {
        std::size_t want = std::min<std::size_t>(kAddBlock, std::size_t(end - from));
        for (;;) {
            block.resize(want);
            if (ReadAt(fd.get(), block.data(), want, from) != ssize_t(want)) {
                Failed(outcome, ErrorText("Unable to read held lines '%s' %s", held.path, SystemErrorText(errno)));
                return false;
            }
            const std::size_t lineEnd = block.rfind('\n');
            if (lineEnd != std::string::npos) {
                block.resize(lineEnd + 1);
                break;
            }
            want = std::min<std::size_t>(want * 2, std::size_t(end - from)); // one line longer than a block
        }
        if (!WriteLines(state, target, "", "", block, outcome))
            return false;
        held.added += off_t(block.size());
        from += off_t(block.size());
    }
    fd.close();
    state.files.Forget(held.path);
    if (unlink(held.path.c_str()) != 0)
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to remove held lines '%s' %s - they may be added again",
                      held.path.c_str(), SystemErrorText(errno).c_str());
    RemoveEmptyFolders(TargetBelow(state.datalogs + kHeldFolder, state.datalogs, path));
    LumoZepMsgLog(LumoZepMSG_INFO, "DataLog '%s' takes lines again - the lines held in '%s' were added to it",
                  path.c_str(), held.path.c_str());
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

// Holds line for the target that could not take it for reason.
WriteOutcome Hold(DatalogState &state, const DatalogTarget &target, const std::string &names,
                  const std::string &units, std::string &line, const std::string &reason)
{
    const auto [it, isNew] = state.held.try_emplace(target.path);
    HeldLines &held = it->second;
    DatalogTarget heldTarget = TargetBelow(state.datalogs + kHeldFolder, state.datalogs, target.path);
    heldTarget.header = target.header;
    held.path = heldTarget.path;

    WriteOutcome heldOutcome, outcome;
    heldOutcome.quiet = true;
    if (!WriteLines(state, heldTarget, names, units, line, heldOutcome)) {
        // Nowhere to keep it: the event is offered again.
        LumoZepMsgLog(LumoZepMSG_ERROR, "%s", reason.c_str());
        LumoZepMsgLog(LumoZepMSG_ERROR, "Unable to hold lines for DataLog '%s' - %s", target.path.c_str(),
                      heldOutcome.error.c_str());
        if (isNew)
            state.held.erase(it);
        outcome.retry = true;
        outcome.error = reason;
        return outcome;
    }
    Say(held, reason, reason + " - its lines are held in '" + held.path + "' until it can take them", outcome);
    return outcome;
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
    const std::filesystem::path folder = state.datalogs + kHeldFolder;
    std::error_code error;
    // Links are neither followed nor taken: the module makes none there.
    auto it = std::filesystem::recursive_directory_iterator(folder, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it.depth() != 2 || !it->is_regular_file(error) || it->is_symlink(error))
            continue;
        const std::string heldPath = it->path().string();
        const std::string path = state.datalogs + heldPath.substr(folder.string().size());
        state.held[path].path = heldPath;
        LumoZepMsgLog(LumoZepMSG_WARNING, "Lines held for DataLog '%s' in '%s' are added once it can take them",
                      path.c_str(), heldPath.c_str());
    }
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
