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

// A recovery copy mapped privately for reading; unmapped when it goes.
class MappedCopy {
public:
    MappedCopy() = default;
    ~MappedCopy()
    {
        if (data_ != nullptr)
            ::munmap(const_cast<uint8_t *>(data_), size_t(size_));
    }
    MappedCopy(const MappedCopy &) = delete;
    MappedCopy &operator=(const MappedCopy &) = delete;

    // Why a copy is not opened although it exists.
    enum class Refused {
        No,
        NotAFile,  // a symbolic link, or no regular file
        Linked,    // more than one hard link
    };

    // Opens the copy without following a symbolic link, as a regular file
    // with one link only, and maps it. `refused` says why a copy that exists
    // is not opened. False after logging otherwise; true with size() 0 for
    // an empty file.
    bool open(const std::string &path, Refused &refused)
    {
        refused = Refused::No;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) {
                refused = Refused::NotAFile;
                return false;
            }
            LumoZepMsgLog(LumoZepMSG_ERROR, "Cant open %s - %s", path.c_str(), errorText(err).c_str());
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - cant stat file - %s", errorText(err).c_str());
            ::close(fd);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            refused = Refused::NotAFile;
            return false;
        }
        // The live file is refused with a second name; so is its copy: a
        // copy linked in from elsewhere would replace the live items.
        if (st.st_nlink > 1) {
            ::close(fd);
            refused = Refused::Linked;
            return false;
        }
        size_ = uint64_t(st.st_size);
        if (size_ == 0) {
            ::close(fd);
            return true;
        }
        void *map = ::mmap(nullptr, size_t(size_), PROT_READ, MAP_PRIVATE, fd, 0);
        const int mapErr = errno;
        ::close(fd);
        if (map == MAP_FAILED) {
            size_ = 0;
            LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - failed to map memory to disk file - %s",
                          errorText(mapErr).c_str());
            return false;
        }
        data_ = static_cast<const uint8_t *>(map);
        return true;
    }
    const uint8_t *data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    const uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

// Walks the places where the writer can have put an item: multiples of 4,
// past each intact item. Calls found(offset, header) for each intact item and
// counts the well-formed items whose data fails the checksum in `damaged`.
// Stops early when found returns false.
template <typename OnItem>
void scanItems(const uint8_t *copy, uint64_t size, unsigned &damaged, OnItem found)
{
    damaged = 0;
    uint64_t pos = 0;
    while (pos < size && size - pos >= kHeaderSize) {
        ItemHeader h;
        const ItemCheck check = checkItem(copy, size, pos, h);
        if (check == ItemCheck::Intact) {
            if (!found(pos, h))
                return;
            pos = nextItemStart(pos, h.size);
            continue;
        }
        if (check == ItemCheck::BadChecksum)
            ++damaged;
        pos += 4;
    }
}

// The intact items of the copy in the order they were written: by sequence.
// Every header field is checked against the copy before an item is used.
std::vector<Found> findItems(const uint8_t *copy, uint64_t size, unsigned &damaged)
{
    std::vector<Found> items;
    scanItems(copy, size, damaged, [&](uint64_t pos, const ItemHeader &h) {
        items.push_back({pos, h.sequence});
        return true;
    });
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

// How many of the items re-added at `items` (offset and sequence) are still
// in the ring: a ring smaller than the old file overwrote the oldest.
size_t countSurvivors(const Queue &q, const std::vector<Found> &items)
{
    size_t alive = 0;
    for (const Found &f : items) {
        ItemHeader h;
        if (readValidItem(q.base, q.size, f.offset, h) && h.sequence == f.sequence)
            ++alive;
    }
    return alive;
}

}  // namespace

CopyCheck checkRecoveryCopy(const std::string &recPath)
{
    MappedCopy copy;
    MappedCopy::Refused refused;
    if (!copy.open(recPath, refused)) {
        switch (refused) {
        case MappedCopy::Refused::NotAFile:
            return CopyCheck::Unsound;
        case MappedCopy::Refused::Linked:
            return CopyCheck::Linked;
        case MappedCopy::Refused::No:
            break;
        }
        return CopyCheck::Failed;
    }
    bool intact = false;
    unsigned damaged = 0;
    scanItems(copy.data(), copy.size(), damaged, [&](uint64_t, const ItemHeader &) {
        intact = true;
        return false;
    });
    return intact ? CopyCheck::Sound : CopyCheck::Unsound;
}

bool recoverFromCopy(Queue &q, const std::string &recPath, unsigned &passed, unsigned &damaged)
{
    passed = 0;
    damaged = 0;
    MappedCopy copy;
    MappedCopy::Refused refused;
    if (!copy.open(recPath, refused)) {
        if (refused == MappedCopy::Refused::NotAFile)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - cant stat file - %s", "not a regular file");
        else if (refused == MappedCopy::Refused::Linked)
            LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - cant stat file - %s", "it has more than one hard link");
        return false;
    }
    if (copy.size() == 0)
        return true;
    try {
        const std::vector<Found> items = findItems(copy.data(), copy.size(), damaged);
        std::vector<Found> reAdded;
        for (const Found &f : items) {
            ++passed;
            const ItemHeader h = decodeHeader(copy.data() + f.offset);
            // Every reader acknowledged it: nothing is owed any more.
            if (h.moduleFlags == 0)
                continue;
            for (int i = 0; i < SAF_MAX_READERS; ++i)
                if ((h.moduleFlags >> i) & 1u)
                    ++q.recoveredOwed[size_t(i)];
            // Owed to the readers that had not acknowledged it, and to no
            // other: a reader that was ahead is not handed it again.
            appendItem(q, copy.data() + f.offset + kHeaderSize, h.size, h.moduleFlags);
            // Items start at multiples of 4, so the item just written ends
            // where its length says, counted back from the writer.
            reAdded.push_back({q.writePos - nextItemStart(0, h.size), q.seqNo - 1});
        }
        q.recoveredBelow = q.seqNo;
        const unsigned dropped = unsigned(reAdded.size() - countSurvivors(q, reAdded));
        if (dropped > 0)
            LumoZepMsgLog(LumoZepMSG_WARNING,
                          "Recovered items of %s do not all fit into %u bytes - the oldest %u of %u were dropped",
                          q.fileName.c_str(), unsigned(q.size), dropped, unsigned(reAdded.size()));
    } catch (const std::bad_alloc &) {
        LumoZepMsgLog(LumoZepMSG_ERROR, "Recover - Calloc failed");
        return false;
    }
    return true;
}

}  // namespace saf
