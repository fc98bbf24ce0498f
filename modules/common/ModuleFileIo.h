/*
 * File helpers shared by the output modules: a descriptor that is closed
 * exactly once, whole writes that survive short writes and signals, error
 * texts from the reentrant strerror, and heap copies for the bridge's error
 * slot.
 */
#ifndef LUMO_MODULE_FILE_IO_H
#define LUMO_MODULE_FILE_IO_H

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace lumo::modules {

// Owns one descriptor; closes it once, on close() or at the end of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes now: 0, or -1 with errno. The descriptor is given up either way.
    int close();

private:
    int fd_ = -1;
};

// Writes every byte at the descriptor's offset; true, or false with errno set.
bool WriteAll(int fd, std::string_view bytes);
// Writes every byte at offset; true, or false with errno set.
bool WriteAllAt(int fd, std::string_view bytes, off_t offset);

// The system's text for err ("Unknown system error" when it has none).
std::string SystemErrorText(int err);

// True for errors that mean "no room now" (disk or quota full, file size
// limit): a later attempt can succeed once room is made.
bool IsNoRoom(int err);

// A malloc copy of text for the bridge's error slot (null when memory fails).
char *HeapText(std::string_view text);

} // namespace lumo::modules

#endif
