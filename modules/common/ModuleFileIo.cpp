#include "ModuleFileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace lumo::modules {

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close()
{
    // POSIX leaves the descriptor closed even when close fails: never retry.
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

namespace {

// Writes every byte through `writeSome(data, size, done)` (a write, or a
// pwrite at the place of byte `done`), again after a signal; a write that
// takes nothing is EIO.
template <typename WriteSome>
bool WriteEvery(std::string_view bytes, WriteSome writeSome)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = writeSome(bytes.data() + done, bytes.size() - done, done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteAll(int fd, std::string_view bytes)
{
    return WriteEvery(bytes, [fd](const char *data, size_t size, size_t) { return ::write(fd, data, size); });
}

bool WriteAllAt(int fd, std::string_view bytes, off_t offset)
{
    return WriteEvery(bytes, [fd, offset](const char *data, size_t size, size_t done) {
        return ::pwrite(fd, data, size, offset + static_cast<off_t>(done));
    });
}

std::string SystemErrorText(int err)
{
    char buffer[256] = "";
    // The GNU form returns the text, which may or may not be in buffer.
    const char *text = strerror_r(err, buffer, sizeof buffer);
    if (text == nullptr || text[0] == '\0')
        return "Unknown system error";
    return text;
}

bool IsNoRoom(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

char *HeapText(std::string_view text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

} // namespace lumo::modules
