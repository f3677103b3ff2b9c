// SPDX-License-Identifier: MIT
// A pseudo-terminal as a serial device for the bring-up tools: the tool
// opens its terminal side, the test drives the other end and reads the
// settings the tool left.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>

namespace tavik::test {

class Pty {
public:
    Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty();

    const std::string &path() const { return path_; }

    termios settings() const;
    void apply(const termios &t) const;

    // Writes on the terminal side until the other end, which never reads,
    // takes no more: a line that does not drain.
    void fillOutput() const;

    bool canonical() const;

    // The tool has opened the device once the library's raw mode shows.
    bool waitUntilRaw(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    void send(const std::string &bytes) const;

    // Bytes that reach the other end within limit, until count have come.
    std::string receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Whatever reached the other end so far.
    std::string pending() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace tavik::test
