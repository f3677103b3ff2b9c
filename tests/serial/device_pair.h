// SPDX-License-Identifier: MIT
// The two ends of a serial line for the serial tests: the device the library
// opens by path, and the other end, which the test drives with bytes and
// timing. A pseudo-terminal serves on any Linux host; a pair of real UARTs
// wired as a null modem serves on the target.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavik_unique_fd.h"

namespace tavik::test {

class DevicePair {
public:
    virtual ~DevicePair() = default;

    // The path the library opens.
    virtual const std::string &devicePath() const = 0;
    // The test's descriptor of the line's other end: raw and non-blocking.
    virtual int peer() const = 0;
    // Does the device keep data bits and parity enable as programmed? A pty
    // forces 8 bits without parity.
    virtual bool keepsCharacterFormat() const = 0;

    // A descriptor of the device itself, next to the library's: the test
    // reads and changes the device's settings and queues through it.
    UniqueFd openProbe() const;
    termios deviceSettings() const;
    void changeDeviceSettings(const std::function<void(termios *)> &change) const;
    // Bytes received by the device and not yet read.
    int queuedAtDevice() const;
    // Waits until at least count bytes are queued at the device.
    bool waitQueuedAtDevice(int count, int timeoutMs = 2000) const;

    void send(const std::vector<uint8_t> &bytes) const;
    // Collects up to count bytes from the other end, waiting at most
    // timeoutMs for each.
    std::vector<uint8_t> receive(size_t count, int timeoutMs) const;
};

// A pseudo-terminal: the library opens its terminal side; the test holds
// the master side.
class PtyPair : public DevicePair {
public:
    PtyPair();
    const std::string &devicePath() const override { return path_; }
    int peer() const override { return master_.get(); }
    bool keepsCharacterFormat() const override { return false; }

    // Closes the master side: the terminal reads end of file and its path
    // cannot be opened again, until another pseudo-terminal gets its number
    // (a test that needs the open to fail removes its link to the path too).
    void closePeer() { master_.reset(); }
    // Hangs the terminal up, as a modem's carrier loss would: every open
    // descriptor of it then reads end of file, while new opens work. False
    // when this process may not (vhangup needs CAP_SYS_TTY_CONFIG: a
    // package build's user has it not).
    [[nodiscard]] bool hangUp() const;

private:
    UniqueFd master_;
    std::string path_;
};

// Two real UARTs wired to each other, from "DEVICE:PEER".
class UartPair : public DevicePair {
public:
    explicit UartPair(const std::string &spec);
    const std::string &devicePath() const override { return device_; }
    const std::string &peerPath() const { return peerPath_; }
    int peer() const override;
    bool keepsCharacterFormat() const override { return true; }

private:
    std::string device_;
    std::string peerPath_;
    mutable UniqueFd peer_;
};

// A temporary directory that holds symbolic links to devices: through a link
// the test can make a device impossible to open again (remove the link).
class LinkDir {
public:
    LinkDir();
    ~LinkDir();
    LinkDir(const LinkDir &) = delete;
    LinkDir &operator=(const LinkDir &) = delete;
    const std::string &path() const { return dir_; }
    // Creates dir/name -> target and returns its path.
    std::string link(const std::string &name, const std::string &target) const;
    static void unlink(const std::string &linkPath);

private:
    std::string dir_;
};

// Milliseconds on the monotonic clock since construction.
class Stopwatch {
public:
    Stopwatch();
    long elapsedMs() const;

private:
    long long startNs_;
};

} // namespace tavik::test
