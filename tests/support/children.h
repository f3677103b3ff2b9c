// SPDX-License-Identifier: MIT
// Child processes of a test: a program started the way an application
// starts one, whose descriptors the test lists; and a forked child that runs
// a piece of the test and reports back, for what must not happen in the
// test process itself (closing the standard streams, being a fork).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "descriptors.h"

namespace tavik::test {

// A shell started with posix_spawn, which runs no fork handlers: only
// close-on-exec keeps a descriptor out of it. Alive until destroyed.
class SpawnedProgram {
public:
    SpawnedProgram();
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram &) = delete;
    SpawnedProgram &operator=(const SpawnedProgram &) = delete;

    // What the program holds, as /proc lists it; its own standard input
    // among them.
    std::vector<OpenDescriptor> descriptors() const;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int input_ = -1; // the write end of its standard input
};

// Starts a program and fails the test for each of ours that it holds (by
// device and inode, whatever number it has there).
void expectAStartedProgramHoldsNone(const std::vector<OpenDescriptor> &ours);

// Closes 0, 1 and 2, as a daemon may have; stdio's buffers are flushed first.
void closeStandardStreams();
// How many of 0, 1 and 2 are open.
int openStandardStreams();

// Forks; the child runs body, sends its report and ends. The report, or
// nothing when the child ended without one.
std::optional<std::vector<char>> reportOfChild(const std::function<std::vector<char>()> &body);
template <typename Report> std::optional<Report> inForkedChild(const std::function<Report()> &body)
{
    static_assert(std::is_trivially_copyable_v<Report>);
    const auto bytes = reportOfChild([&] {
        const Report r = body();
        const char *p = reinterpret_cast<const char *>(&r);
        return std::vector<char>(p, p + sizeof(r));
    });
    if (!bytes || bytes->size() != sizeof(Report))
        return std::nullopt;
    Report r;
    std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char *>(&r));
    return r;
}

} // namespace tavik::test
