// SPDX-License-Identifier: MIT
// Move-only owner of a file descriptor, private to the library's sources.
#ifndef TAVIK_UNIQUE_FD_H
#define TAVIK_UNIQUE_FD_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavik {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    explicit operator bool() const { return isValid(); }

    // Gives up ownership; the caller closes the descriptor, so dropping the
    // result would leak it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor and holds fd instead; resetting to the held
    // descriptor itself keeps it open.
    void reset(int fd = -1)
    {
        if (fd_ >= 0 && fd_ != fd)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// fd itself, or, when it landed on 0, 1 or 2 (a process that closed its
// standard streams), a close-on-exec copy of it at 3 or above, the low one
// closed: what the process prints must never reach a device. -1 (errno
// kept) when fd is -1 or the copy fails. Wrap every open in it.
inline int aboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

} // namespace tavik

#endif
