// SPDX-License-Identifier: MIT
#include "tool_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace tavik::test {

namespace {
using Clock = std::chrono::steady_clock;
}

Pty::Pty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("posix_openpt");
    path_ = ptsname(master_);
    // Held open, so that the terminal never hangs up when the tool closes
    // it; the test also reads the tool's settings through it.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("open " + path_);
    // Raw like the controller's UARTs, which the library leaves alone in
    // what it does not program (CR to NL on input, for one); canonical
    // input alone tells whether the tool has programmed it yet.
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    t.c_lflag |= ICANON;
    tcsetattr(slave_, TCSANOW, &t);
}

Pty::~Pty()
{
    close(slave_);
    close(master_);
}

termios Pty::settings() const
{
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

void Pty::apply(const termios &t) const { tcsetattr(slave_, TCSANOW, &t); }

void Pty::fillOutput() const
{
    const int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The kernel moves what was written to the other end's queue a
    // moment later and makes room again: full is when a pause frees
    // nothing more.
    const std::string block(4096, 'f');
    for (bool took = true; took;) {
        took = false;
        while (write(fd, block.data(), block.size()) > 0)
            took = true;
        EXPECT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
}

bool Pty::canonical() const
{
    termios t;
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

bool Pty::waitUntilRaw(std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    while (canonical()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Pty::send(const std::string &bytes) const
{
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string Pty::receive(size_t count, std::chrono::milliseconds limit) const
{
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count && Clock::now() < deadline) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(master_, buf, std::min(sizeof(buf), count - got.size()));
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string Pty::pending() const
{
    std::string got;
    pollfd p = {master_, POLLIN, 0};
    char buf[256];
    while (poll(&p, 1, 50) > 0) {
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace tavik::test
