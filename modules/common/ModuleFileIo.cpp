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

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool WriteAllAt(int fd, std::string_view bytes, off_t offset)
{
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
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
