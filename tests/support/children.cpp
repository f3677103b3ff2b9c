// SPDX-License-Identifier: MIT
#include "children.h"

#include <fcntl.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace tavik::test {
namespace {

constexpr char kShell[] = "/bin/sh";
// Says it runs, then waits for its standard input to end.
constexpr char kScript[] = "echo started; read line";

} // namespace

// Counts as started only once the shell's first output arrives; on a failure pid_ stays -1 and the
// pipes are closed again.
SpawnedProgram::SpawnedProgram()
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec but the copies dup2 makes are not, so the shell keeps the
    // pipes only as its 0 and 1.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(kScript),
                          nullptr};
    char *const envp[] = {nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, kShell, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this end still open here, the read below would never return if the shell died without
    // writing.
    close(out[1]);
    if (err == 0) {
        // Its first line comes after the exec.
        char line[16];
        // Output proves that the exec is done and close-on-exec has taken effect, so a later
        // listing shows the shell's own descriptors.
        if (read(out[0], line, sizeof(line)) > 0) {
            pid_ = pid;
            input_ = in[1];
        } else {
            close(in[1]);
            waitpid(pid, nullptr, 0);
        }
    } else {
        close(in[1]);
    }
    close(out[0]);
}

SpawnedProgram::~SpawnedProgram()
{
    if (pid_ <= 0)
        return;
    // Must come before the wait: the shell sits in its read until its input ends.
    close(input_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<OpenDescriptor> SpawnedProgram::descriptors() const
{
    return pid_ > 0 ? descriptorsOfProcess(pid_) : std::vector<OpenDescriptor>{};
}

void closeStandardStreams()
{
    // Text still buffered would otherwise be lost, or land in a file that later got number 1.
    fflush(nullptr);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        close(fd);
}

int openStandardStreams()
{
    int n = 0;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        n += isOpen(fd) ? 1 : 0;
    return n;
}

std::optional<std::vector<char>> reportOfChild(const std::function<std::vector<char>()> &body)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        const std::vector<char> report = body();
        size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = write(ends[1], report.data() + done, report.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Skips the atexit handlers and static destructors inherited from the parent.
        _exit(0);
    }
    close(ends[1]);
    std::vector<char> report;
    char buf[256];
    // Reads to the end before waiting: a child whose report exceeds the pipe's capacity blocks in
    // write until it is read.
    for (;;) {
        const ssize_t n = read(ends[0], buf, sizeof(buf));
        if (n > 0)
            report.insert(report.end(), buf, buf + n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(ends[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that crashed yields nothing even if bytes arrived; so does a failed fork, where the
    // loop above met the end of the pipe at once.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return report;
}

void expectAStartedProgramHoldsNone(const std::vector<OpenDescriptor> &ours)
{
    const SpawnedProgram program;
    ASSERT_TRUE(program.started()) << "no program could be started";
    const std::vector<OpenDescriptor> theirs = program.descriptors();
    // An empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(theirs.empty()) << "the program's descriptors could not be listed";
    for (const OpenDescriptor &d : sameFiles(ours, theirs))
        ADD_FAILURE() << "the program holds descriptor " << d.fd << " -> " << d.target;
}

} // namespace tavik::test
