// Queue recovery from a damaged file, and readers scanning damaged bytes in a
// live file. Input: one mode byte, two offset bytes, then the file content.
//   mode bit 0: the content is a recovery copy left by an interrupted start
//               (else it is the queue file itself)
//   mode bit 1: after recovery, items are added and the content is also
//               written into the live file at the offset, then read again
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "LumoSAF.h"
#include "LumoZepMsg.h"

namespace {

const std::string &workDir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fuzz_saf_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr)
            std::abort();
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
    unlink(file.c_str());
    unlink(rec.c_str());
    writeFile((mode & 1) ? rec : file, data, size, 0, true);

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
    unlink(rec.c_str());
    return 0;
}
