// SPDX-License-Identifier: MIT
// Move-only owner of a file descriptor, private to the library's sources.
#ifndef TAVIK_UNIQUE_FD_H
#define TAVIK_UNIQUE_FD_H

#include <unistd.h>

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

} // namespace tavik

#endif
