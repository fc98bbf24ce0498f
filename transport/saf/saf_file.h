// File handling of the queue: safe creation, the whole-file lock, the
// recovery copy and syncing. Every function logs its own failures.
#ifndef LUMOSAF_FILE_H
#define LUMOSAF_FILE_H

#include <string>

namespace saf {

std::string errorText(int err);

// The recovery copy of a queue file, and the name it is written under until it
// is complete.
std::string recoveryName(const std::string &queueFile);
std::string partialRecoveryName(const std::string &queueFile);

enum class LockResult { Locked, InUse, Failed };

// Opens (creating 0600 when missing, never through a symbolic link) the queue
// file and takes its exclusive lock without waiting. A file that is not a
// regular file or has more than one hard link is refused: the queue rewrites
// its file, which must not change the contents of another name. On Locked, fd is the open
// file, which holds the lock until it is closed.
LockResult openAndLock(const std::string &name, int &fd);

// True when a file of that name exists (a symbolic link counts as existing).
bool pathExists(const std::string &name);

// Renames a file to "<name>.bad.<seconds since 1970>" (with ".<n>" added when
// that name is taken), never replacing another file; `aside` is the new name.
// False after logging.
bool setAside(const std::string &name, std::string &aside);

// Deletes a file; a missing file is fine. False after logging on failure.
bool removeIfPresent(const std::string &name);

// Copies the open queue file into a complete, synced recovery copy: written
// under the partial name, synced, then renamed. False after logging.
bool writeRecoveryCopy(int fd, const std::string &queueFile);

// Empties the file and sets it to exactly `size` zero bytes, with the blocks
// reserved where the file system can (so later writes through the mapping
// cannot fail for lack of space). False after logging.
bool resetFile(int fd, const std::string &name, unsigned int size);

// Makes a rename or delete in the file's directory durable.
void syncDirectoryOf(const std::string &name);

}  // namespace saf

#endif
