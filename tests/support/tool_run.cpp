// SPDX-License-Identifier: MIT
#include "tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tool_paths.h"

// Runs a bring-up tool as a child process and hands its exit status, output and CPU time back to
// the test. The constructor spawns the tool with its standard streams on pipes or on a terminal,
// wait() collects it and then reads both pipes to their end, and the destructor kills a tool that
// was not waited for. pid_ ties them together: wait() sets it to -1, so signal() must come before
// wait(). As the pipes are read after the end, a tool that writes more than they hold blocks until
// the limit kills it.
extern char **environ;

namespace tavik::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string drainPipe(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace

Tool::Tool(const char *path, const std::vector<std::string> &args, const char *terminal)
{
    std::vector<std::string> words(std::begin(kToolEmulator), std::end(kToolEmulator));
    // Empty words go before the path and arguments are added: one in first place would be taken
    // for the program, while an empty argument must reach the tool.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of words, which must not change until posix_spawn() has
    // returned.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, terminal != nullptr ? terminal : "/dev/null",
                                     terminal != nullptr ? O_RDWR | O_NOCTTY : O_RDONLY, 0);
    if (terminal != nullptr)
        posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With a write end still open here, drainPipe() would not see the end of the output.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0)
        throw std::runtime_error("posix_spawn " + words[0]);
}

Tool::~Tool()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

void Tool::signal(int sig) const { kill(pid_, sig); }

ToolResult Tool::wait(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    ToolResult r;
    // Exit status 2 gives 2; an end by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto ms = [](const timeval &tv) {
        return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    };
    r.cpu = ms(usage.ru_utime) + ms(usage.ru_stime);
    r.out = drainPipe(out_);
    r.err = drainPipe(err_);
    return r;
}

ToolResult run(const char *tool, const std::vector<std::string> &args) { return Tool(tool, args).wait(); }

size_t lineCount(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string toolName(const char *tool) { return std::strrchr(tool, '/') + 1; }

void printCommandLine(const char *tool, const std::vector<std::string> &args, std::ostream *os)
{
    *os << std::strrchr(tool, '/') + 1;
    for (const std::string &a : args)
        *os << " '" << a << "'";
}

} // namespace tavik::test
