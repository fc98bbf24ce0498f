// Recovery: rebuilds a queue from the copy of the file that the previous run
// left behind.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "LumoZepMsg.h"
#include "saf_file.h"
#include "saf_queue.h"

namespace saf {

namespace {

struct Found {
    uint64_t offset;
    uint32_t sequence;
};

// The intact items of the copy in the order they were written: by sequence.
// Items are only taken where the writer can have put them: at a multiple of 4,
// with every header field checked against the copy.
std::vector<Found> findItems(const uint8_t *copy, uint64_t size)
{
    std::vector<Found> items;
    uint64_t pos = 0;
    while (pos < size && size - pos >= kHeaderSize) {
        ItemHeader h;
        if (readValidItem(copy, size, pos, h)) {
            items.push_back({pos, h.sequence});
            pos = nextItemStart(pos, h.size);
        } else {
            pos += 4;
        }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Found &a, const Found &b) { return a.sequence < b.sequence; });
    // The counter may have wrapped past 2^32 during the run: the oldest item
    // follows the widest gap between sequences, counted around the circle.
    size_t oldest = 0;
    if (items.size() > 1) {
        uint64_t widest = (uint64_t(1) << 32) - uint64_t(items.back().sequence - items.front().sequence);
        for (size_t i = 1; i < items.size(); ++i) {
            const uint64_t gap = uint64_t(items[i].sequence) - items[i - 1].sequence;
            if (gap > widest) {
                widest = gap;
                oldest = i;
            }
        }
    }
    std::rotate(items.begin(), items.begin() + std::ptrdiff_t(oldest), items.end());
    return items;
}

}  // namespace

bool recoverFromCopy(Queue &q, const std::string &recPath, unsigned &passed)
{
    passed = 0;
    const int fd = ::open(recPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Cant open %s - %s", recPath.c_str(), errorText(err).c_str());
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - cant stat file - %s", errorText(err).c_str());
        ::close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    if (size == 0) {
        ::close(fd);
        return true;
    }
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int mapErr = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - failed to map memory to disk file - %s",
                      errorText(mapErr).c_str());
        return false;
    }
    const uint8_t *copy = static_cast<const uint8_t *>(map);
    bool ok = true;
    try {
        const std::vector<Found> items = findItems(copy, size);
        uint64_t bytesReAdded = 0;
        for (const Found &f : items) {
            ++passed;
            const ItemHeader h = decodeHeader(copy + f.offset);
            // Every reader acknowledged it: nothing is owed any more.
            if (h.moduleFlags == 0)
                continue;
            appendItem(q, copy + f.offset + kHeaderSize, h.size, h.moduleFlags);
            bytesReAdded += nextItemStart(0, h.size);
        }
        if (bytesReAdded > q.size)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Recovered items of %s do not all fit into %u bytes - the oldest were overwritten",
                          q.fileName.c_str(), unsigned(q.size));
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - Calloc failed");
        ok = false;
    }
    ::munmap(map, size);
    return ok;
}

}  // namespace saf
