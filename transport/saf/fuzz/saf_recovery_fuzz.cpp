// Queue recovery from a damaged file, and readers scanning damaged bytes in a
// live file. Input: one mode byte, two offset bytes, then the file content.
//   mode bit 0: the content is a recovery copy left by an interrupted start
//               (else it is the queue file itself)
//   mode bit 1: after recovery, items are added and the content is also
//               written into the live file at the offset, then read again
//   mode bit 2: with bit 0, the content is the live file and the recovery
//               copy holds only its first `offset` bytes, so a copy without
//               an intact item makes recovery fall back to the live file
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace {

// Empties the work folder: the queue, its recovery copy and the copies that
// recovery set aside.
void removeAll(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        std::abort();
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
}

const std::string &workDir()
{
    static const std::string dir = [] {
        // A memory file system when there is one: the queue syncs its files,
        // which on a disk would slow every run down to a few per second.
        char shm[] = "/dev/shm/fuzz_saf_XXXXXX";
        char tmp[] = "/tmp/fuzz_saf_XXXXXX";
        const char *made = mkdtemp(shm);
        if (made == nullptr)
            made = mkdtemp(tmp);
        if (made == nullptr)
            std::abort();
        // Removed when the fuzzer ends.
        static const std::string made_dir = made;
        std::atexit([] {
            removeAll(made_dir);
            rmdir(made_dir.c_str());
        });
        // Logging every damaged item would drown the fuzzer's output.
        LumoZepMsgSetLevel(LumoZepMSG_FATAL);
        return std::string(made);
    }();
    return dir;
}

void writeFile(const std::string &path, const uint8_t *data, size_t size, off_t at, bool truncate)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0)
        std::abort();
    if (size > 0 && pwrite(fd, data, size, at) != ssize_t(size))
        std::abort();
    close(fd);
}

void drainReaders(int q, int readers)
{
    for (int r = 0; r < readers; ++r) {
        for (int guard = 0; guard < 100000; ++guard) {
            qData *item = safGetItemFromQ(q, r);
            if (item == nullptr)
                break;
            // Touch every byte handed out, and its terminator.
            volatile char sink = item->data[item->len];
            for (int i = 0; i < item->len; ++i)
                sink = char(sink ^ item->data[i]);
            (void)sink;
            safRemoveItemFromQ(q, r);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const off_t damageAt = off_t((uint32_t(data[1]) << 8 | data[2]) * 16u);
    data += 3;
    size -= 3;

    const std::string file = workDir() + "/queue";
    const std::string rec = file + "REC";
    removeAll(workDir());
    if ((mode & 5) == 5) {
        writeFile(file, data, size, 0, true);
        writeFile(rec, data, std::min(size, size_t(damageAt)), 0, true);
    } else {
        writeFile((mode & 1) ? rec : file, data, size, 0, true);
    }

    const int q = safStartQ(file.c_str(), SAF_MIN_FILE_SIZE, 1);
    if (q >= 0) {
        safRegisterClient(q);
        safRegisterClient(q);
        drainReaders(q, 2);
        if (mode & 2) {
            for (int i = 0; i < 4; ++i)
                safAddItemToQ(q, "fuzz-item", 9);
            if (damageAt + off_t(size) <= off_t(SAF_MIN_FILE_SIZE))
                writeFile(file, data, size, damageAt, false);
            drainReaders(q, 2);
        }
        safStopQ(q);
        safRemoveQ(q);
    }
    removeAll(workDir());
    return 0;
}
