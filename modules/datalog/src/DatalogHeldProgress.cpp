/*
 * The note of held lines being added (NAME.xml.added beside the held file).
 *
 * Held lines go into their datalog file in blocks of whole lines. Before a
 * block is written, where it comes from in the held file, where it goes in
 * the datalog file and its length are noted, in one small write at the
 * start of the note, which a kill cannot leave half done. A bridge killed
 * while adding finds at its next start the lines of that block already in
 * the datalog file by comparing the two files there, and adds each line
 * once. Only a loss of power, or an edit of the datalog file in between,
 * can make the comparison wrong.
 */
#include "DatalogInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ModuleFileIo.h"

namespace lumo::datalog {

namespace {

using lumo::modules::UniqueFd;
using lumo::modules::WriteAllAt;

constexpr char kSuffix[] = ".added";
constexpr std::size_t kNoteSize = 63; // three 20-digit numbers, two blanks and "\n"

HeldProgress ReadProgress(int folder, const std::string &name)
{
    HeldProgress progress;
    UniqueFd fd(openat(folder, (name + kSuffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char text[kNoteSize + 1] = {};
    if (!fd.valid() || ReadAt(fd.get(), text, kNoteSize, 0) != ssize_t(kNoteSize) ||
        std::sscanf(text, "%lld %lld %lld", &progress.from, &progress.at, &progress.length) != 3)
        return HeldProgress();
    return progress;
}

// How many bytes of the noted block are in the datalog file as whole
// lines: those at progress.at equal to the held file's at progress.from,
// up to the last line end among them.
off_t AddedOfBlock(int held, const DatalogTarget &target, const HeldProgress &progress)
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

} // namespace

UniqueFd OpenProgress(int folder, const std::string &name)
{
    return UniqueFd(openat(folder, (name + kSuffix).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
}

bool NoteProgress(int record, const HeldProgress &progress)
{
    char text[kNoteSize + 1];
    std::snprintf(text, sizeof text, "%020lld %020lld %020lld\n", progress.from, progress.at, progress.length);
    return WriteAllAt(record, std::string_view(text, kNoteSize), 0);
}

off_t AddedEarlier(int folder, const std::string &name, int held, off_t linesStart, off_t end,
                   const DatalogTarget &target)
{
    const HeldProgress noted = ReadProgress(folder, name);
    if (noted.from < linesStart || noted.length < 0 || noted.from + noted.length > end)
        return 0;
    return noted.from - linesStart + AddedOfBlock(held, target, noted);
}

void RemoveProgress(int folder, const std::string &name) { unlinkat(folder, (name + kSuffix).c_str(), 0); }

void ForgetStaleProgress(const DatalogTarget &heldTarget)
{
    std::vector<UniqueFd> chain;
    WriteOutcome quiet;
    quiet.quiet = true;
    struct stat status = {};
    if (OpenFolders(heldTarget, false, chain, quiet) &&
        fstatat(chain.back().get(), heldTarget.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        RemoveProgress(chain.back().get(), heldTarget.name);
}

} // namespace lumo::datalog
