// SPDX-License-Identifier: MIT
// The fixture of the monitor's suites on a private sysfs GPIO tree
// (gpio_monitor_tests), and the pins whose value files wake the monitor.
//
// Regular files cannot join an epoll set, so on this host the pins' value
// files that must wake the thread are FIFOs: closing the last writer hangs
// up the reader, which epoll reports whatever the mask, as it reports a
// sysfs edge. Real edges are exercised by the target suite.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "descriptors.h"
#include "files.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

namespace tavik::test {

// A pin whose value file is a FIFO, with the test's writer opened before
// the monitor starts. Closing the writer (hangUp) wakes the monitor once,
// like an edge. Until then, a cycle's read takes what was written or, if
// nothing was, waits for it. Opening a new writer while the monitor waits
// may cost it a spurious wake-up, so tests that count cycles give each edge
// a FIFO of its own.
class FifoPin {
public:
    explicit FifoPin(int pin) : path_(pinFile(pin, "value"))
    {
        addPin(pin);
        removeTree(path_);
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_);
        writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK); // does not wait for a reader
    }
    ~FifoPin() { hangUp(); }
    FifoPin(const FifoPin &) = delete;
    FifoPin &operator=(const FifoPin &) = delete;

    void write(const std::string &text)
    {
        if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("fifo write");
    }
    void hangUp()
    {
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }
    void edge(const std::string &text)
    {
        write(text);
        hangUp();
    }
    // A new writer for another edge; needs the monitor's reader.
    void reopen() { writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK); }

private:
    std::string path_;
    int writer_ = -1;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!freshGpioTree(&why))
            TAVIK_SKIP(why);
        baseline_ = openDescriptorCount();
        before_ = openTargets();
        ready_ = true;
    }
    void TearDown() override
    {
        clearOpenHooks();
        gpio_epoll_exit();
        // Without a baseline every pipe would count as the monitor's.
        if (ready_) {
            EXPECT_TRUE(released()) << "descriptors left after the stop";
        }
    }
    int held() { return monitorDescriptors(before_); }
    // Every descriptor the monitor held is closed again.
    bool released()
    {
        return waitFor([&] { return held() == 0; });
    }
    // Captures that last until after TearDown's stop, so that their own
    // descriptors count in the baseline.
    OutputCapture &capture(int fd)
    {
        auto &slot = fd == STDOUT_FILENO ? out_ : err_;
        if (!slot)
            slot.emplace(fd);
        return *slot;
    }
    gpio_epoll_properiy_s &rec = g_epoll;
    bool ready_ = false; // the tree is laid out and the baseline taken
    int baseline_ = 0;   // all descriptors at the start
    std::multiset<std::string> before_;
    std::optional<OutputCapture> out_;
    std::optional<OutputCapture> err_;
};

} // namespace tavik::test
