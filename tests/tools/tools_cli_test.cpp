// SPDX-License-Identifier: MIT
// The bring-up tools as a shell runs them, on any host: their exit statuses
// and messages for bad input and failing operations, --help and --version,
// and tavik-serial against a pseudo-terminal whose other end the test
// drives. CAN and GPIO against real devices: tests/tools/tools_target_test.sh
// on the virtual controller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulated.h"
#include "files.h"
#include "mount_sandbox.h"
#include "skip.h"
#include "tool_paths.h"

// Runs the three tools as child processes and checks their exit status, both output streams and,
// for tavik-serial, the bytes and settings on a pseudo-terminal. Tool spawns and collects a
// process and returns a Result; Pty is the serial device, whose other end the test reads and
// writes. Two tables drive the cases of refused input (status 2) and a third those of failing
// operations (status 1); later tests talk to a running tool, which they first wait for by its raw
// mode or its request. The GPIO tests lay out a sysfs tree in a sandbox that outlasts them, so
// each clears it again.
extern char **environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// --- running a tool -----------------------------------------------------------

struct Result {
    int status = -1; // exit status; 128 + N after signal N
    std::string out;
    std::string err;
    // Tells a tool that sleeps while it waits from one that spins, which elapsed time cannot.
    std::chrono::milliseconds cpu{0}; // user and system time the tool used
};

// Reads until read() returns 0, which it does once every write end is closed, or until it fails.
// It is called after the tool has been collected, so the whole output is already in the pipe.
std::string drainPipe(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// One run of a tool, started at once; the test may talk to its devices
// meanwhile. Its output is small enough to wait in the pipes until it ends.
class Tool {
public:
    // terminal: a tty for standard input and output, as an engineer's
    // terminal is; without one, input from /dev/null, output to a pipe.
    Tool(const char *path, const std::vector<std::string> &args, const char *terminal = nullptr)
    {
        // The command line is the emulator's words, if there are any, then the tool's path, then
        // its arguments.
        std::vector<std::string> words(std::begin(kToolEmulator), std::end(kToolEmulator));
        // An empty word in kToolEmulator counts as no word: in first place it would become
        // argv[0], the program to spawn. The erase must come before args are added, so that an
        // empty argument, such as the empty DATA of a usage case, still reaches the tool.
        words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
        words.push_back(path);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        argv.reserve(words.size() + 1);
        // argv holds pointers into the strings of words, so words must stay unchanged until
        // posix_spawn() has returned.
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);

        int out[2];
        int err[2];
        // O_CLOEXEC keeps these four descriptors out of the tool. The copies that dup2 makes as 1
        // and 2 do not inherit the flag, so they survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, terminal != nullptr ? terminal : "/dev/null",
                                         terminal != nullptr ? O_RDWR | O_NOCTTY : O_RDONLY, 0);
        // File actions run in the order they were added, so this one replaces the pipe put on
        // standard output above. With a terminal, Result::out therefore stays empty and the test
        // reads the screen from the pty's other end; standard error still goes to its pipe.
        if (terminal != nullptr)
            posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
        // posix_spawn() returns the error number rather than setting errno, and it searches no
        // PATH: argv[0] must be a path.
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copies of the write ends must go, or drainPipe() would wait for an end of
        // output that cannot come.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0)
            throw std::runtime_error("posix_spawn " + words[0]);
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;
    // Ends a tool the test left running, as when a failed ASSERT returns early. SIGKILL cannot be
    // caught, and waitpid() then collects the process so that no zombie stays. After wait() pid_
    // is -1 and just the pipes are left to close.
    ~Tool()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Call it before wait(), after which pid_ no longer names the tool.
    void signal(int sig) const { kill(pid_, sig); }

    // Waits for the end, at most limit (then kills it: status 128 + 9).
    Result wait(std::chrono::milliseconds limit = 30s)
    {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        rusage usage{};
        // With WNOHANG, wait4() returns 0 while the tool still runs and its pid once it has ended.
        // Unlike waitpid() it also fills in the resources this one child used, from which cpu is
        // taken.
        while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                // Blocks until the killed tool is collected; status then carries signal 9, so
                // r.status becomes 137.
                wait4(pid_, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Once collected, the pid may be given to another process, so the destructor must not find
        // it here.
        pid_ = -1;
        Result r;
        // A tool that exits with 2 gives 2; one that SIGTERM (15) ended gives 143, as a shell
        // reports it.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Whole milliseconds, rounded down: 1 s and 234567 us give 1234 ms.
        const auto ms = [](const timeval &tv) {
            return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        };
        r.cpu = ms(usage.ru_utime) + ms(usage.ru_stime);
        r.out = drainPipe(out_);
        r.err = drainPipe(err_);
        return r;
    }

private:
    // Above 0 while there is a tool to signal and collect.
    pid_t pid_ = -1;
    // The read ends of the pipes on the tool's standard output and, below, its standard error.
    int out_ = -1;
    int err_ = -1;
};

// For a tool that needs nothing from the test while it runs. The temporary Tool lives until wait()
// has returned, with the default limit of 30 s.
Result run(const char *tool, const std::vector<std::string> &args) { return Tool(tool, args).wait(); }

// Counts newlines, so an unfinished last line is not counted: "a\nb" gives 1. A message checked
// for one line must therefore also end it.
size_t lineCount(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// --- a pseudo-terminal as the serial device --------------------------------------

class Pty {
public:
    // Makes a new pseudo-terminal: the master is the test's end, and path_ names the terminal
    // side, which the tool opens as its device. The terminal side can be opened only after
    // grantpt() and unlockpt().
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("posix_openpt");
        // ptsname() returns a static buffer that the next call overwrites, and some tests hold two
        // Ptys at once: path_ keeps a copy.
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
        // cfmakeraw() has cleared this flag too, so it must be set after that call. The library's
        // raw mode clears it again, which is the change waitUntilRaw() looks for.
        t.c_lflag |= ICANON;
        tcsetattr(slave_, TCSANOW, &t);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty()
    {
        close(slave_);
        close(master_);
    }

    const std::string &path() const { return path_; }

    // Goes through the test's own descriptor, so it works while the tool runs and after the tool
    // has closed the device.
    termios settings() const
    {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    // tcsetattr() reports success if it could make any of the changes, so a test that compares
    // settings later reads them back with settings() instead of trusting t.
    void apply(const termios &t) const { tcsetattr(slave_, TCSANOW, &t); }

    // Writes on the terminal side until the other end, which never reads,
    // takes no more: a line that does not drain.
    void fillOutput() const
    {
        // O_NONBLOCK belongs to the open file, so a separate open leaves slave_ blocking. With it
        // a full queue answers EAGAIN, where a blocking write would hang the test.
        const int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The kernel moves what was written to the other end's queue a
        // moment later and makes room again: full is when a pause frees
        // nothing more.
        const std::string block(4096, 'f');
        // Each round writes until the queue refuses, then pauses. The loop ends after a round
        // whose first write was refused, which means that the pause before it freed no room.
        for (bool took = true; took;) {
            took = false;
            while (write(fd, block.data(), block.size()) > 0)
                took = true;
            // Another error would mean that the writes stopped for some reason other than a full
            // queue.
            EXPECT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(50ms);
        }
        // The queued bytes outlast this close, as slave_ still holds the terminal open.
        close(fd);
    }

    // True from the constructor until the tool programs the device. A tcgetattr() that fails
    // counts as not canonical.
    bool canonical() const
    {
        termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0;
    }

    // The tool has opened the device once the library's raw mode shows.
    bool waitUntilRaw(std::chrono::milliseconds limit = 10s) const
    {
        const auto deadline = Clock::now() + limit;
        while (canonical()) {
            // Bounds the wait for a tool that fails before it opens the device; the caller's
            // ASSERT_TRUE then ends the test.
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // What is written to the master arrives as the device's input, as from a peer on the line.
    // ASSERT_EQ works only in a function that returns void, and on a short write it leaves this
    // function, not the test that called it.
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Bytes that reach the other end within limit, until count have come.
    std::string receive(size_t count, std::chrono::milliseconds limit = 10s) const
    {
        std::string got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd p = {master_, POLLIN, 0};
            // The short poll brings the loop back to its deadline check, so it overruns limit by
            // about 10 ms at most. When the limit passes first, the caller gets the shorter text
            // and its comparison fails.
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buf[256];
            // Asks for no more than is still missing, so bytes beyond count stay queued for the
            // next receive() or pending().
            const ssize_t n = read(master_, buf, std::min(sizeof(buf), count - got.size()));
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Whatever reached the other end so far.
    std::string pending() const
    {
        std::string got;
        pollfd p = {master_, POLLIN, 0};
        char buf[256];
        // Stops at the first 50 ms in which nothing arrives. An empty result therefore says that
        // no byte was waiting and none came in that time.
        while (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(master_, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    // The test's end: the tool reads what is written here, and what the tool writes is read here.
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// --- usage errors --------------------------------------------------------------

struct UsageCase {
    const char *tool;
    std::vector<std::string> args;
    const char *message; // part of the first line on standard error
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter of a
// failing case, so the report shows a command line such as tavik-can 'send' '0' instead of the
// object's bytes.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << std::strrchr(c.tool, '/') + 1;
    for (const std::string &a : c.args)
        *os << " '" << a << "'";
}

// Two tables feed this suite: one row per kind of bad input, then the messages that point at what
// was meant.
class ToolUsageError : public testing::TestWithParam<UsageCase> {};

// The path must contain a '/'. What follows the last one is the name that the tools put before
// their messages.
std::string toolName(const char *tool) { return std::strrchr(tool, '/') + 1; }

// On this host every CAN and GPIO call fails (status 1): a status 2 shows
// that the input was refused before anything was tried.
TEST_P(ToolUsageError, ExitsTwoWithOneLineOfReasonAndAPointerToHelp)
{
    const UsageCase &c = GetParam();
    const Result r = run(c.tool, c.args);
    const std::string name = toolName(c.tool);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lineCount(r.err), 2u) << r.err;
    // rfind() with position 0 can match only at the start, so a result of 0 means that the line
    // begins with the tool's name.
    EXPECT_EQ(firstLine(r.err).rfind(name + ": ", 0), 0u) << r.err;
    EXPECT_NE(firstLine(r.err).find(c.message), std::string::npos) << r.err;
    // Everything after the first newline must be this pointer, its own newline included.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try '" + name + " --help'.\n");
}

// Each row is a command line and a part of the reason it must be refused with; a short part, such
// as "channel '1x'", leaves the rest of the wording free. Several rows lie just past a limit:
// identifier 800 where three digits reach 7FF, 20000000 where eight reach 1FFFFFFF, -g 3600001
// where 3600000 is allowed, -L 9 where 8 is. A tool's message and its rows here must change
// together.
const UsageCase kUsageCases[] = {
    {kTavikCan, {}, "a command is missing"},
    {kTavikCan, {"blink", "0"}, "unknown command 'blink'"},
    {kTavikCan, {"-q"}, "unknown option -q"},
    {kTavikCan, {"--frob", "send"}, "unknown option '--frob'"},
    {kTavikCan, {"send", "3", "123#00"}, "channel '3' is not one of 0 to 2 or lnxcan1, lnxcan2, can2"},
    {kTavikCan, {"send", "-1", "123#00"}, "unknown option -1"},
    {kTavikCan, {"send", "1x", "123#00"}, "channel '1x'"},
    {kTavikCan, {"send", "lnxcan3", "123#00"}, "channel 'lnxcan3'"},
    {kTavikCan, {"send", "LNXCAN1", "123#00"}, "channel 'LNXCAN1'"},
    {kTavikCan, {"send", "-n", "1", "0", "123#00"}, "send takes no option -n"},
    {kTavikCan, {"send", "0"}, "at least one frame"},
    {kTavikCan, {"send", "0", "12#00"}, "malformed frame '12#00'"},
    {kTavikCan, {"send", "0", "1234#00"}, "malformed frame '1234#00'"},
    {kTavikCan, {"send", "0", "123"}, "malformed frame '123'"},
    {kTavikCan, {"send", "0", "12G#00"}, "malformed frame '12G#00'"},
    {kTavikCan, {"send", "0", "800#00"}, "at most 7FF"},
    {kTavikCan, {"send", "0", "20000000#00"}, "at most 1FFFFFFF"},
    {kTavikCan, {"send", "0", "123#0"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#.00"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#00..11"}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#00."}, "pairs of hex digits"},
    {kTavikCan, {"send", "0", "123#001122334455667788"}, "more than 8 data bytes"},
    {kTavikCan, {"send", "0", "123#R"}, "remote frames cannot be sent"},
    {kTavikCan, {"send", "0", "123##1"}, "CAN FD frames cannot be sent"},
    // One bad frame among good ones: none of them is sent.
    {kTavikCan, {"send", "0", "123#00", "456#zz"}, "malformed frame '456#zz'"},
    {kTavikCan, {"dump"}, "dump wants a channel"},
    {kTavikCan, {"dump", "-x", "0"}, "unknown option -x"},
    {kTavikCan, {"dump", "-n"}, "option -n wants a value"},
    {kTavikCan, {"dump", "-n", "0", "0"}, "-n wants a count above 0"},
    // Options after the operands are options all the same.
    {kTavikCan, {"dump", "1", "-n", "0"}, "-n wants a count above 0"},
    {kTavikCan, {"dump", "1", "123:7FF", "-n"}, "option -n wants a value"},
    {kTavikCan, {"dump", "-g", "5", "1"}, "dump takes no option -g"},
    {kTavikCan, {"dump", "-t", "x", "1"}, "-t wants a, d, z or A, not 'x'"},
    {kTavikCan, {"dump", "-tad", "1"}, "-t wants a, d, z or A, not 'ad'"},
    {kTavikCan, {"dump", "-l", "-t", "a", "1"}, "-t does not go with -l"},
    {kTavikCan, {"state", "-t", "a", "1"}, "state takes no option -t"},
    {kTavikCan, {"dump", "0", "123"}, "malformed filter '123'"},
    {kTavikCan, {"dump", "0", "123:"}, "malformed filter '123:'"},
    {kTavikCan, {"dump", "0", "123456789:7FF"}, "malformed filter"},
    {kTavikCan, {"bitrate", "0"}, "bitrate wants a channel and a rate"},
    {kTavikCan, {"bitrate", "0", "fast"}, "rate 'fast'"},
    {kTavikCan, {"bitrate", "0", "0"}, "rate '0'"},
    {kTavikCan, {"reopen", "4"}, "channel '4'"},
    {kTavikCan, {"state", "0", "1"}, "state wants one channel, or none for all of them"},
    {kTavikCan, {"state", "can3"}, "channel 'can3'"},
    {kTavikCan, {"gen"}, "gen wants a channel"},
    {kTavikCan, {"gen", "0", "1"}, "gen wants a channel"},
    {kTavikCan, {"gen", "-l", "0"}, "gen takes no option -l"},
    {kTavikCan, {"gen", "-g", "x", "0"}, "-g wants milliseconds from 0 to 3600000"},
    {kTavikCan, {"gen", "0", "-g", "3600001"}, "-g wants milliseconds"},
    {kTavikCan, {"gen", "-n", "0", "0"}, "-n wants a count above 0"},
    {kTavikCan, {"gen", "-I", "12", "0"}, "-I wants r, i or an identifier, not '12'"},
    {kTavikCan, {"gen", "-I", "800", "0"}, "at most 7FF"},
    {kTavikCan, {"gen", "-I", "20000000", "0"}, "at most 1FFFFFFF"},
    {kTavikCan, {"gen", "-I", "x", "0"}, "-I wants r, i or an identifier"},
    {kTavikCan, {"gen", "-L", "9", "0"}, "-L wants a length of 0 to 8, r or i, not '9'"},
    {kTavikCan, {"gen", "-L", "R", "0"}, "-L wants a length"},
    {kTavikCan,
     {"gen", "-D", "123", "0"},
     "-D wants r, i or 1 to 8 data bytes in hex (pairs of digits), not '123'"},
    {kTavikCan, {"gen", "-D", "112233445566778899", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-D", "12zz", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-D", "", "0"}, "-D wants r, i or 1 to 8 data bytes"},
    {kTavikCan, {"gen", "-d", "0"}, "gen takes no option -d"},
    {kTavikCan, {"send", "-R", "0", "123#00"}, "send takes no option -R"},
    {kTavikCan, {"dump", "-R", "0"}, "dump takes no option -R"},
    {kTavikCan, {"dump", "-D", "i", "0"}, "dump takes no option -D"},
    // Several channels, then the filters.
    {kTavikCan, {"dump", "0", "2", "0"}, "channel lnxcan1 is named twice"},
    {kTavikCan, {"dump", "1", "lnxcan2"}, "channel lnxcan2 is named twice"},
    {kTavikCan, {"dump", "any", "1"}, "'any' stands for all channels"},
    {kTavikCan, {"dump", "0", "any"}, "'any' stands for all channels"},
    {kTavikCan, {"dump", "0", "1", "123"}, "malformed filter '123'"},
    {kTavikCan, {"dump", "0", "123:7FF", "1"}, "malformed filter '1'"},
    {kTavikCan, {"dump", "lnxcan3", "1"}, "channel 'lnxcan3'"},
    {kTavikCan, {"dump", "-r", "0", "1"}, "-r wants a receive buffer size in bytes, not '0'"},
    {kTavikCan, {"dump", "-r", "4k", "1"}, "-r wants a receive buffer size"},
    {kTavikGpio, {}, "a command is missing"},
    {kTavikGpio, {"get", "x"}, "pin 'x' is not a number"},
    {kTavikGpio, {"get", "-5"}, "unknown option -5"},
    {kTavikGpio, {"get", "-n", "1", "5"}, "get takes no option -n"},
    {kTavikGpio, {"get", "5", "6"}, "get wants one pin"},
    {kTavikGpio, {"set", "5", "2"}, "value '2' is not 0 or 1"},
    {kTavikGpio, {"set", "5", "01"}, "value '01' is not 0 or 1"},
    {kTavikGpio, {"set", "5"}, "set wants a pin and a value"},
    {kTavikGpio, {"direction", "5", "sideways"}, "direction 'sideways' is not in or out"},
    {kTavikGpio, {"edge", "5", "up"}, "edge 'up' is not none, rising, falling or both"},
    {kTavikGpio, {"edge", "5"}, "edge wants a pin and an edge"},
    {kTavikGpio, {"watch"}, "watch wants at least one pin"},
    {kTavikGpio, {"watch", "5", "six"}, "pin 'six' is not a number"},
    {kTavikGpio, {"watch", "-n", "x", "5"}, "-n wants a count above 0"},
    {kTavikGpio, {"watch", "-z", "5"}, "unknown option -z"},
    {kTavikGpio, {"watch", "5", "-n", "0"}, "-n wants a count above 0"},
    {kTavikGpio, {"info", "5"}, "info takes no operand"},
    {kTavikGpio, {"unexport"}, "unexport wants at least one pin"},
    {kTavikGpio, {"unexport", "5", "x"}, "pin 'x' is not a number"},
    {kTavikGpio, {"--frob"}, "unknown option '--frob'"},
    {kTavikSerial, {}, "a device and a command are missing"},
    {kTavikSerial, {"/dev/null"}, "a command is missing"},
    {kTavikSerial, {"/dev/null", "shout", "x"}, "unknown command 'shout'"},
    {kTavikSerial, {"-q", "/dev/null", "send", "x"}, "unknown option -q"},
    {kTavikSerial, {"-b", "fast", "/dev/null", "send", "x"}, "-b wants a baud rate"},
    // The rates hal_serial.h lists; any other the library would run at 9600.
    {kTavikSerial,
     {"-b", "12345", "/dev/null", "send", "x"},
     "-b wants a baud rate the library supports (110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
     "115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, "
     "3500000, 4000000), not '12345'"},
    {kTavikSerial, {"/dev/null", "send", "-b", "250000", "x"}, "not '250000'"},
    {kTavikSerial, {"/dev/null", "send", "-b", "4000001", "x"}, "not '4000001'"},
    {kTavikSerial, {"-f", "9N1", "/dev/null", "send", "x"}, "-f wants data bits, parity and stop bits"},
    {kTavikSerial, {"-f", "8X1", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-f", "8N3", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-f", "8N", "/dev/null", "send", "x"}, "-f wants"},
    {kTavikSerial, {"-t", "-1", "/dev/null", "send", "x"}, "-t wants milliseconds"},
    {kTavikSerial, {"-i", "0", "/dev/null", "send", "x"}, "-i wants milliseconds from 1"},
    {kTavikSerial, {"-i"}, "option -i wants a value"},
    {kTavikSerial, {"/dev/null", "send"}, "send wants one DATA"},
    {kTavikSerial, {"/dev/null", "send", ""}, "DATA is empty"},
    {kTavikSerial, {"/dev/null", "send", "a\\q"}, "unknown escape"},
    {kTavikSerial, {"/dev/null", "send", "\\x4"}, "unknown escape"},
    {kTavikSerial, {"-x", "/dev/null", "send", "0"}, "is not pairs of hex digits"},
    {kTavikSerial, {"-x", "/dev/null", "send", "01  02"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "-x", "send", "0"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "send", "0", "-x"}, "is not pairs of hex digits"},
    {kTavikSerial, {"/dev/null", "send", "-n", "1", "x"}, "send takes no option -n"},
    {kTavikSerial, {"/dev/null", "request"}, "request wants one DATA"},
    {kTavikSerial, {"/dev/null", "listen", "-n", "0"}, "-n wants a count above 0"},
    {kTavikSerial, {"-n", "x", "/dev/null", "listen"}, "-n wants a count above 0"},
    {kTavikSerial, {"/dev/null", "listen", "extra"}, "listen takes no DATA"},
    {kTavikSerial,
     {"/dev/null", "listen", "-t", "q"},
     "-t wants milliseconds, or a, d or z for listen's stamps"},
    {kTavikSerial, {"/dev/null", "listen", "-t", "ad"}, "not 'ad'"},
    {kTavikSerial, {"-t", "a", "/dev/null", "send", "x"}, "send takes no -t a: stamps go with listen"},
    {kTavikSerial, {"-t", "z", "/dev/null", "request", "x"}, "request takes no -t z"},
    {kTavikSerial, {"-F", "hw", "/dev/null", "send", "x"}, "-F wants none, rtscts or xonxoff, not 'hw'"},
    {kTavikSerial, {"-D", "2", "/dev/null", "send", "x"}, "-D wants a level of 0 or 1, not '2'"},
    {kTavikSerial, {"-R", "on", "/dev/null", "listen"}, "-R wants a level of 0 or 1, not 'on'"},
    {kTavikSerial, {"-F", "rtscts", "-R", "1", "/dev/null", "listen"}, "-R does not go with -F rtscts"},
    {kTavikSerial, {"/dev/null", "break"}, "break wants MS"},
    {kTavikSerial, {"/dev/null", "break", "0"}, "break wants milliseconds from 1 to 60000, not '0'"},
    {kTavikSerial, {"/dev/null", "break", "-x", "10"}, "break takes no option -x"},
    {kTavikSerial, {"/dev/null", "term", "x"}, "term takes no operand"},
    {kTavikSerial, {"/dev/null", "term", "-n", "1"}, "term takes no option -n"},
};

// Runs the TEST_P body once per row. The name Tools keeps these tests apart from those of the
// second table, as a suite may be instantiated more than once but not twice under one name.
INSTANTIATE_TEST_SUITE_P(Tools, ToolUsageError, testing::ValuesIn(kUsageCases));

// The shared messages point at what was meant: the order of the words, the
// commands there are, and "--" before an operand that looks like an option.
const UsageCase kPointedUsageCases[] = {
    {kTavikSerial,
     {"request", "/dev/ttyS1", "PING"},
     "unknown command '/dev/ttyS1': the device comes first, as in 'tavik-serial /dev/ttyS1 request'"},
    {kTavikSerial,
     {"/dev/null", "shout", "x"},
     "unknown command 'shout' (the commands: send, request, listen,"},
    {kTavikSerial,
     {"/dev/null", "send", "-1"},
     "unknown option -1 (an operand that begins with '-' follows '--')"},
    {kTavikCan, {"send", "-1", "123#00"}, "unknown option -1 (an operand that begins with '-' follows '--')"},
    {kTavikCan, {"blink", "0"}, "unknown command 'blink' (the commands: "},
    {kTavikGpio, {"get", "-5"}, "unknown option -5 (an operand that begins with '-' follows '--')"},
    {kTavikGpio, {"blink", "5"}, "unknown command 'blink' (the commands: "},
};

// The same body runs for these rows, so they too need status 2, two lines and the pointer to
// --help.
INSTANTIATE_TEST_SUITE_P(Pointed, ToolUsageError, testing::ValuesIn(kPointedUsageCases));

// Help must win over everything around it. The serial lines name /dev/null, which the library
// fails to open as a serial device (see kFailureCases), so status 0 also shows that no open was
// tried.
TEST(ToolUsage, HelpAndVersionGoToStandardOutputAndExitZeroWhereverTheyStand)
{
    struct Line {
        const char *tool;
        std::vector<std::string> args;
    };
    const Line kHelp[] = {
        {kTavikCan, {"--help"}},
        {kTavikCan, {"-h"}},
        {kTavikCan, {"dump", "--help"}},
        {kTavikCan, {"gen", "-g", "10", "1", "--help"}},
        {kTavikGpio, {"--help"}},
        {kTavikGpio, {"watch", "5", "--help"}},
        {kTavikSerial, {"--help"}},
        {kTavikSerial, {"/dev/null", "send", "--help"}},
        {kTavikSerial, {"-x", "/dev/null", "--help", "listen"}},
    };
    for (const Line &l : kHelp) {
        const std::string name = toolName(l.tool);
        SCOPED_TRACE(name + " " + l.args.front());
        const Result help = run(l.tool, l.args);
        EXPECT_EQ(help.status, 0);
        // The space after the name keeps a longer name from passing.
        EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
    for (const char *tool : {kTavikCan, kTavikGpio, kTavikSerial}) {
        const std::string name = toolName(tool);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--version"}, std::vector<std::string>{"state", "--version"}}) {
            // tavik-serial takes its first operand for the device, so "state" means something else
            // there than in tavik-can; the version must be printed all the same.
            SCOPED_TRACE(name + " " + args.front());
            const Result version = run(tool, args);
            EXPECT_EQ(version.status, 0);
            EXPECT_EQ(version.out, name + " (tavik-hal) " + kProjectVersion + "\n");
            EXPECT_EQ(version.err, "");
        }
    }
}

// The rows have, in turn, a bad format, an unknown option, a lone backslash, a bad count and two
// bad rates, some before the device's name and some after it. Nothing may be sent, not even the
// well-formed "ok" before the backslash. The rows share one pty, so bytes or settings left by one
// would show in that row's checks.
TEST(ToolUsage, ABadSerialCommandLineLeavesTheDeviceAlone)
{
    Pty pty;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-f", "8Q1", pty.path(), "send", "x"},
          std::vector<std::string>{"-z", pty.path(), "send", "x"},
          std::vector<std::string>{pty.path(), "send", "ok\\"},
          std::vector<std::string>{pty.path(), "listen", "-n", "none"},
          std::vector<std::string>{"-b", "12345", pty.path(), "send", "x"},
          std::vector<std::string>{pty.path(), "request", "x", "-b", "250000"}}) {
        EXPECT_EQ(run(kTavikSerial, args).status, 2);
        EXPECT_TRUE(pty.canonical()) << "the tool programmed the device";
        EXPECT_EQ(pty.pending(), "") << "the tool wrote to the device";
    }
}

// --- failing operations ----------------------------------------------------------

struct FailureCase {
    const char *tool;
    std::vector<std::string> args;
    const char *prefix; // of the one line on standard error; the cause follows
};

// Borrows the printer above by wrapping the case in a UsageCase. The prefix fills the place of the
// message, which that printer does not show.
void PrintTo(const FailureCase &c, std::ostream *os) { PrintTo(UsageCase{c.tool, c.args, c.prefix}, os); }

// Command lines that are well formed but whose operation cannot succeed here: they end with 1,
// where a refused one ends with 2.
class ToolFailure : public testing::TestWithParam<FailureCase> {};

// This host has no CAN interface of the library's table, no GPIO pin 99999
// and no such tty.
TEST_P(ToolFailure, ExitsOneWithOneLineNamingTheOperationAndTheCause)
{
    const FailureCase &c = GetParam();
    const Result r = run(c.tool, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // One line, without the pointer to --help that a usage error adds as its second.
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    // The + 1 stands for the final newline: a message of just the prefix and a newline is exactly
    // that long and fails the check, so at least one character of cause must follow.
    EXPECT_GT(r.err.size(), std::strlen(c.prefix) + 1) << "no cause: " << r.err;
}

// The prefix names the tool, the library call and what it was called on. Channel numbers appear as
// names there: 0 is lnxcan1, 1 is lnxcan2 and 2 is can2. Several channels are opened in the order
// given, so "2", "0" stops at can2, while "any" and a bare state begin with lnxcan1.
const FailureCase kFailureCases[] = {
    {kTavikCan, {"send", "0", "123#DEADBEEF"}, "tavik-can: can_init lnxcan1: "},
    {kTavikCan, {"dump", "-n", "1", "1", "123:7FF"}, "tavik-can: can_init lnxcan2: "},
    {kTavikCan, {"send", "can2", "123#DEADBEEF"}, "tavik-can: can_init can2: "},
    {kTavikCan, {"gen", "-n", "1", "lnxcan2"}, "tavik-can: can_init lnxcan2: "},
    {kTavikCan, {"gen", "-n", "1", "-R", "-e", "-D", "0102", "0"}, "tavik-can: can_init lnxcan1: "},
    // Several channels: the first that fails, once.
    {kTavikCan, {"dump", "-d", "-e", "-r", "4096", "2", "0", "123:7FF"}, "tavik-can: can_init can2: "},
    {kTavikCan, {"dump", "any"}, "tavik-can: can_init lnxcan1: "},
    {kTavikCan, {"state"}, "tavik-can: can_get_bus_state lnxcan1: "},
    {kTavikGpio, {"get", "99999"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikGpio, {"set", "99999", "1"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikGpio, {"watch", "-n", "1", "99999"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikSerial, {"/nonexistent/tty", "send", "x"}, "tavik-serial: serial_open /nonexistent/tty: "},
    {kTavikSerial, {"/dev/null", "listen"}, "tavik-serial: serial_open /dev/null: "},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolFailure, testing::ValuesIn(kFailureCases));

// Checks two causes in full: a path that does not exist (ENOENT), and one that exists but is no
// terminal (ENOTTY).
TEST(ToolFailureCause, IsTheSystemErrorText)
{
    EXPECT_EQ(run(kTavikSerial, {"/nonexistent/tty", "request", "x"}).err,
              "tavik-serial: serial_open /nonexistent/tty: No such file or directory\n");
    EXPECT_EQ(run(kTavikSerial, {"/dev/null", "send", "x"}).err,
              "tavik-serial: serial_open /dev/null: Inappropriate ioctl for device\n");
}

// EAFNOSUPPORT is the one error that counts as a kernel without CAN. Any other, such as a missing
// permission, still returns true. When the socket was made errno is not looked at, so close()
// cannot disturb the answer.
bool kernelHasCan()
{
    const int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, 1 /* CAN_RAW */);
    if (s >= 0)
        close(s);
    return s >= 0 || errno != EAFNOSUPPORT;
}

TEST(ToolFailureCause, AKernelWithoutCanIsSaidSoWithWhereToRunTheTool)
{
    // Where the kernel has CAN sockets the message under test cannot come up.
    if (kernelHasCan())
        TAVIK_SKIP("needs a kernel without CAN sockets");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"send", "0", "123#00"}, std::vector<std::string>{"dump", "lnxcan2"},
          std::vector<std::string>{"gen", "-n", "1", "2"}, std::vector<std::string>{"reopen", "0"},
          std::vector<std::string>{"bitrate", "1", "500000"}, std::vector<std::string>{"state", "can2"},
          std::vector<std::string>{"state"}, std::vector<std::string>{"dump", "any"},
          std::vector<std::string>{"dump", "0", "1"}}) {
        SCOPED_TRACE(args.front());
        const Result r = run(kTavikCan, args);
        EXPECT_EQ(r.status, 1);
        // Holds for "state" without a channel, "dump any" and "dump 0 1" too: several channels,
        // yet the missing support is reported once.
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("this kernel has no CAN support"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the virtual controller (virtual-controller/run)"), std::string::npos) << r.err;
    }
}

// --- tavik-serial on a pseudo-terminal ---------------------------------------------

TEST(SerialTool, SendWritesTheTextWithItsEscapes)
{
    Pty pty;
    // C++ takes one level of backslashes away: the tool receives AT+X=\\1\r\n\t\x7f\0. as typed
    // characters and must turn each escape into one byte.
    const Result r = run(kTavikSerial, {pty.path(), "send", "AT+X=\\\\1\\r\\n\\t\\x7f\\0."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 5 for AT+X=, then backslash, 1, CR, LF, tab, 7F, 0 and the dot, 13 in all.
    EXPECT_EQ(pty.pending(), std::string("AT+X=\\1\r\n\t\x7f\0.", 13));
}

// Spaces, dots or nothing between the pairs, and digits in either case, spell the same four bytes.
TEST(SerialTool, SendWritesHexPairsWithOrWithoutSeparators)
{
    for (const char *data : {"01 03 fF 00", "01.03.Ff.00", "0103FF00"}) {
        SCOPED_TRACE(data);
        Pty pty;
        const Result r = run(kTavikSerial, {"-x", pty.path(), "send", data});
        EXPECT_EQ(r.status, 0) << r.err;
        // The explicit length 4 keeps the final zero byte in the expected string.
        EXPECT_EQ(pty.pending(), std::string("\x01\x03\xff\x00", 4));
    }
}

// A responder on the other end: reads the request, then answers in the
// given pieces with the given pauses between them.
struct Piece {
    std::string bytes;
    // The silence before these bytes; measured against the tool's -i it decides whether they still
    // belong to the reply.
    std::chrono::milliseconds pauseBefore;
};

Result request(const Pty &pty, const std::vector<std::string> &args, const std::string &expected,
               const std::vector<Piece> &reply)
{
    Tool tool(kTavikSerial, args);
    // The reply must not go out before the request has come: the tool discards input that was
    // waiting before it (RequestDiscardsWhatWaitedBeforeIt).
    EXPECT_EQ(pty.receive(expected.size()), expected);
    // With an empty reply nothing is sent, and the tool runs into its response timeout.
    for (const Piece &p : reply) {
        std::this_thread::sleep_for(p.pauseBefore);
        pty.send(p.bytes);
    }
    return tool.wait();
}

// -t bounds the wait for the reply and -i the silence that ends it. The pauses keep well away from
// -i so that a slow host does not tip the result: 20 ms against 300 for the joined pieces, 600 ms
// against 50 for the split ones.
TEST(SerialTool, RequestPrintsTheReplyUpToTheFirstGapLongerThanTheInterByteTimeout)
{
    Pty pty;
    // Gaps well below the inter-byte timeout join the pieces into one reply.
    Result r = request(pty, {"-t", "1000", "-i", "300", pty.path(), "request", "ping\\r"}, "ping\r",
                       {{"po", 0ms}, {"n", 20ms}, {"g", 20ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The peer sent no line end; the tool adds this one.
    EXPECT_EQ(r.out, "pong\n");
    EXPECT_EQ(r.err, "");

    // A gap well above it ends the reply; the rest is not printed.
    r = request(pty, {"-t", "1000", "-i", "50", pty.path(), "request", "ping"}, "ping",
                {{"po", 0ms}, {"ng", 600ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "po\n");
}

TEST(SerialTool, RequestPrintsEveryByteInTheNotationItTakes)
{
    Pty pty;
    // Eleven bytes: a, backslash, b, CR, LF, tab, 01, 7F, FF, 0 and z. Without the length the
    // string would stop at the zero byte.
    const std::string reply("a\\b\r\n\t\x01\x7f\xff\0z", 11);
    Result r = request(pty, {pty.path(), "request", "?"}, "?", {{reply, 0ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    // A backslash is doubled, and bytes without a short escape print as \x and two upper-case
    // digits; the zero byte does so too, although send also accepts \0.
    EXPECT_EQ(r.out, "a\\\\b\\r\\n\\t\\x01\\x7F\\xFF\\x00z\n");

    // -x covers both directions: DATA is read as hex pairs and the reply is printed as such.
    r = request(pty, {"-x", pty.path(), "request", "01 03"}, "\x01\x03", {{reply, 0ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "61 5C 62 0D 0A 09 01 7F FF 00 7A\n");
}

TEST(SerialTool, RequestWithoutReplyFailsWithNoReplyAfterTheResponseTimeout)
{
    Pty pty;
    // Taken before the tool starts, so the measured time includes its start-up and only a lower
    // bound can be checked. RequestWithoutReplyEndsAtTheResponseTimeout checks the upper one, from
    // the arrival of the request.
    const auto start = Clock::now();
    const Result r = request(pty, {"-t", "300", pty.path(), "request", "anyone?"}, "anyone?", {});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-serial: request " + pty.path() + ": no reply\n");
    EXPECT_GE(took, 300ms);
}

TEST(SerialTool, ListenPrintsEachMessageOnALineOfItsOwn)
{
    Pty pty;
    Tool tool(kTavikSerial, {"-i", "200", pty.path(), "listen", "-n", "3"});
    // listen prints nothing when it is ready; the raw mode is the sign that it has opened the
    // device.
    ASSERT_TRUE(pty.waitUntilRaw());
    pty.send("first");
    // Four times the 200 ms of -i, so the message has ended. The 5 ms between "sec" and "ond" are
    // far below it, and the two arrive as one message.
    std::this_thread::sleep_for(800ms);
    pty.send("sec");
    std::this_thread::sleep_for(5ms);
    pty.send("ond\n");
    std::this_thread::sleep_for(800ms);
    pty.send("3");
    const Result r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline the peer sent prints as an escape, so a message stays on one line. The third
    // message ends the tool, by -n 3.
    EXPECT_EQ(r.out, "first\nsecond\\n\n3\n");
}

TEST(SerialTool, ListenMissesNoMessageThatFollowsALongQuietTime)
{
    // A response timeout shorter than the quiet time before the message:
    // the library's read would sleep and discard after it; listen does not
    // let it.
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "100", "-i", "30", pty.path(), "listen", "-n", "1"});
    ASSERT_TRUE(pty.waitUntilRaw());
    // Two and a half times the 100 ms of -t, so more than one response timeout has passed when the
    // message comes.
    std::this_thread::sleep_for(250ms);
    pty.send("late");
    const Result r = tool.wait(10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "late\n");
}

TEST(SerialTool, ListenEndsWithStatusZeroAtSigtermAndSigint)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Pty pty;
        Tool tool(kTavikSerial, {pty.path(), "listen"});
        ASSERT_TRUE(pty.waitUntilRaw());
        pty.send("one");
        // Gives the message time to end and be printed, so that the signal finds the tool waiting
        // for the next one.
        std::this_thread::sleep_for(300ms);
        tool.signal(sig);
        const Result r = tool.wait(10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "one\n");
    }
}

TEST(SerialTool, RequestEndsAsSoonAsTheReplyHasEnded)
{
    // Measured before: the reply printed a whole response timeout after
    // it ended (1160 ms at -t 1000 for a reply that came after 50 ms).
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "1000", "-i", "20", pty.path(), "request", "ping"});
    EXPECT_EQ(pty.receive(4), "ping");
    // The clock starts when the request has arrived, which leaves the tool's start-up out of the
    // bounds below.
    const auto asked = Clock::now();
    std::this_thread::sleep_for(50ms);
    pty.send("pong");
    const Result r = tool.wait();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    // 50 ms before the reply and the 20 ms gap that ends it make 70 ms. The upper bound of 700 ms
    // stays below the response timeout of 1000 ms, so a tool that waited that long after the reply
    // fails it.
    EXPECT_GE(took, 70ms) << "the reply ends only after a gap of the inter-byte timeout";
    EXPECT_LT(took, 700ms) << "the reply was printed a response timeout after it ended";
}

TEST(SerialTool, RequestWithoutReplyEndsAtTheResponseTimeout)
{
    Pty pty;
    Tool tool(kTavikSerial, {"-t", "500", pty.path(), "request", "anyone?"});
    EXPECT_EQ(pty.receive(7), "anyone?");
    const auto asked = Clock::now();
    const Result r = tool.wait();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-serial: request " + pty.path() + ": no reply\n");
    // 50 ms less than the timeout, as the clock starts when the test has seen the request, a
    // little after the tool sent it. A second timeout would bring the time to about 1000 ms, past
    // the bound of 900 below.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 900ms) << "the tool slept a second response timeout";
}

TEST(SerialTool, RequestDiscardsWhatWaitedBeforeIt)
{
    // Measured before: the stale line printed as the reply, status 0.
    Pty pty;
    // slave_ is open, so the line waits in the terminal's input queue before the tool has started.
    pty.send("STALE\r\n");
    const Result r = request(pty, {"-t", "1000", pty.path(), "request", "ping"}, "ping", {{"pong", 30ms}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
}

TEST(SerialTool, OptionsMayStandAfterTheDeviceAndTheCommand)
{
    struct Case {
        std::vector<std::string> args;
        std::string sent;
    };
    Pty pty;
    // The options stand before the command, after DATA and on both sides of it. In the last row
    // "--" ends the options, so -x is DATA and goes out as two characters.
    const Case kCases[] = {
        {{pty.path(), "-x", "send", "01 02"}, std::string("\x01\x02")},
        {{pty.path(), "send", "01.02", "-x"}, std::string("\x01\x02")},
        {{pty.path(), "send", "-i", "30", "-x", "0102", "-t", "200"}, std::string("\x01\x02")},
        {{pty.path(), "send", "--", "-x"}, std::string("-x")},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Result r = run(kTavikSerial, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pty.pending(), c.sent);
    }
}

// Compares the four flag words and every control character, VMIN and VTIME among them. The speeds
// are read through their functions, since where termios keeps them differs between systems.
bool sameSettings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(SerialTool, TheDeviceGetsBackTheSettingsItHadHoweverTheToolEnds)
{
    // Settings the library changes, as a terminal program may leave them.
    Pty pty;
    termios before = pty.settings();
    // Unlike the values cfmakeraw() left, 1 and 0, so a tool that put back fixed defaults instead
    // of what it had found would fail.
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 3;
    before.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | IGNPAR);
    before.c_iflag |= IXON | ICRNL;
    before.c_lflag |= ECHOE | ISIG;
    cfsetspeed(&before, B9600);
    pty.apply(before);
    // Read back, as the pty may not keep every flag it was given: what it did keep is what each
    // run must restore.
    before = pty.settings();

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        int signal; // sent once the tool has opened the device; 0: none
    };
    // A run ends by success, by failure or by a signal. SIGTERM gives listen status 0, as a signal
    // is its usual end, while SIGINT gives an unanswered request status 1. All runs share the pty
    // and are compared with the same settings.
    const Case kCases[] = {
        {"send", {pty.path(), "send", "x"}, 0, 0},
        {"send with other line settings", {"-b", "57600", "-f", "7E2", pty.path(), "send", "x"}, 0, 0},
        {"a request without reply", {"-t", "100", pty.path(), "request", "x"}, 1, 0},
        {"listen until SIGTERM", {pty.path(), "listen"}, 0, SIGTERM},
        {"a request stopped by SIGINT", {"-t", "5000", pty.path(), "request", "x"}, 1, SIGINT},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Tool tool(kTavikSerial, c.args);
        if (c.signal != 0) {
            ASSERT_TRUE(pty.waitUntilRaw());
            // The raw mode shows during the opening already; the pause lets the tool get from
            // there into its wait.
            std::this_thread::sleep_for(100ms);
            tool.signal(c.signal);
        }
        const Result r = tool.wait();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(sameSettings(pty.settings(), before)) << "the tool left the device's settings changed";
        // Takes what this run sent off the queue, so that nothing piles up over the runs.
        pty.pending();
    }
}

TEST(SerialTool, SendToALineThatTakesNothingFailsWithinTheBoundWithoutSpinning)
{
    // Measured before: 100 % CPU until killed.
    Pty pty;
    // Nobody reads the other end during the run, so the tool's write finds no room from start to
    // end.
    pty.fillOutput();
    const auto start = Clock::now();
    const Result r = Tool(kTavikSerial, {"-t", "1000", pty.path(), "send", "hello"}).wait(20s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("tavik-serial: serial_write " + pty.path() + ": ", 0), 0u) << r.err;
    // Five bytes take a millisecond at 115200 bit/s; the bound adds the
    // response timeout.
    EXPECT_GE(took, 950ms);
    // Generous for a slow host, yet well below the 20 s at which wait() would kill the tool.
    EXPECT_LT(took, 5s);
    // A tool that retried without sleeping would use about as much CPU as the second it waits.
    EXPECT_LT(r.cpu, 400ms) << "the tool spun while it waited";
}

// listen -t: candump's stamps. Three messages, the last two close together.
struct Stamped {
    // One entry for each line that had the expected form, in step with lines.
    std::vector<double> stamps; // seconds
    std::vector<std::string> lines;
    double sentSecond; // the second message, in seconds of the realtime clock
    double ended;      // realtime when the tool had ended
    // Realtime just before the tool was spawned.
    double started;
};

// The realtime clock rather than Clock, since -t a prints seconds since the epoch and the two are
// compared.
double realtimeSeconds()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs listen for three messages and splits each output line into its stamp and its text. The
// absolute form has ten digits of seconds, the other two have three, as in (000.000000). It
// returns a value, so it can use EXPECT but not ASSERT; after a mismatch it returns fewer entries,
// which the caller's own checks catch.
Stamped listenStamped(const char *mode)
{
    Pty pty;
    Stamped st;
    st.started = realtimeSeconds();
    Tool tool(kTavikSerial, {"-t", mode, pty.path(), "listen", "-n", "3"});
    EXPECT_TRUE(pty.waitUntilRaw());
    pty.send("one");
    std::this_thread::sleep_for(1000ms);
    st.sentSecond = realtimeSeconds();
    pty.send("two");
    // No -i is given here, so this pause must be longer than the tool's default gap, or "two" and
    // "three" would join into one message.
    std::this_thread::sleep_for(150ms);
    pty.send("three");
    const Result r = tool.wait();
    st.ended = realtimeSeconds();
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // " (SECONDS.MICROSECONDS) MESSAGE", as candump's " (...)" lead.
        const std::regex kStamped(std::string(mode) == "a" ? R"( \((\d{10}\.\d{6})\) (.*))"
                                                           : R"( \((\d{3}\.\d{6})\) (.*))");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
        // After a match m holds three entries: the whole line, the stamp and the text. After a
        // mismatch it is empty and the line is left out.
        if (m.size() == 3) {
            st.stamps.push_back(std::stod(m[1]));
            st.lines.push_back(m[2]);
        }
    }
    return st;
}

TEST(SerialTool, ListenStampsAsCandumpAbsoluteDeltaOrFromZero)
{
    const std::vector<std::string> kMessages = {"one", "two", "three"};
    const Stamped a = listenStamped("a");
    EXPECT_EQ(a.lines, kMessages);
    for (double t : a.stamps) {
        // The stamp has six decimals, and a double of this size is exact to about a quarter of a
        // microsecond: 1 us of slack covers both.
        EXPECT_GE(t, a.started - 1e-6);
        EXPECT_LE(t, a.ended + 1e-6);
    }

    const Stamped z = listenStamped("z");
    EXPECT_EQ(z.lines, kMessages);
    ASSERT_EQ(z.stamps.size(), 3u);
    EXPECT_EQ(z.stamps[0], 0.0);
    EXPECT_LT(z.stamps[0], z.stamps[1]);
    EXPECT_LT(z.stamps[1], z.stamps[2]);
    // The time between the first and last message cannot exceed the length of the whole run.
    EXPECT_LE(z.stamps[2], z.ended - z.started);

    // Each delta counts from the message before: the third from the second,
    // which was sent after the first message had been printed.
    const Stamped d = listenStamped("d");
    EXPECT_EQ(d.lines, kMessages);
    ASSERT_EQ(d.stamps.size(), 3u);
    EXPECT_EQ(d.stamps[0], 0.0);
    EXPECT_GT(d.stamps[1], 0.0);
    // sentSecond was taken before "two" went out and ended after "three" was printed, so a delta
    // between these two fits in the interval. Counted from the first message it would be a second
    // longer.
    EXPECT_LE(d.stamps[2], d.ended - d.sentSecond) << "counted from the first message, not the one before";
}

TEST(SerialTool, FlowControlIsTheOneAskedForWhileTheToolRunsAndAsItWasAfterwards)
{
    struct Case {
        const char *flow;
        tcflag_t cflag; // of CRTSCTS
        tcflag_t iflag; // of IXON | IXOFF
    };
    for (const Case &c : {Case{"rtscts", CRTSCTS, 0}, Case{"xonxoff", 0, IXON | IXOFF}, Case{"none", 0, 0}}) {
        // Both starting states matter: a kind asked for has to be switched on where it was off,
        // the others switched off where they were on, and either state has to come back at the
        // end.
        for (const bool onBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.flow) + (onBefore ? ", both on before" : ", both off before"));
            Pty pty;
            termios t = pty.settings();
            t.c_cflag = onBefore ? t.c_cflag | CRTSCTS : t.c_cflag & ~CRTSCTS;
            t.c_iflag = onBefore ? t.c_iflag | IXON | IXOFF : t.c_iflag & ~(IXON | IXOFF);
            pty.apply(t);
            const termios before = pty.settings();
            Tool tool(kTavikSerial, {"-F", c.flow, pty.path(), "listen"});
            ASSERT_TRUE(pty.waitUntilRaw());
            // The flow control follows the library's open: polled for.
            const auto asked = [&] {
                const termios now = pty.settings();
                // Compares the whole masked flags, so the kind that was not asked for must be off
                // too.
                return (now.c_cflag & CRTSCTS) == c.cflag && (now.c_iflag & (IXON | IXOFF)) == c.iflag;
            };
            const auto deadline = Clock::now() + 10s;
            while (!asked() && Clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(asked());
            tool.signal(SIGTERM);
            EXPECT_EQ(tool.wait().status, 0);
            EXPECT_TRUE(sameSettings(pty.settings(), before));
        }
    }
}

TEST(SerialTool, XoffFromThePeerHoldsTheOutputOfXonxoffUntilXon)
{
    Pty device;
    Pty keyboard;
    // -t also bounds a write that cannot go on (see the test of a line that takes nothing), so 20
    // s leaves the held keys time to wait for XON.
    Tool tool(kTavikSerial, {"-F", "xonxoff", "-t", "20000", device.path(), "term"}, keyboard.path().c_str());
    ASSERT_TRUE(device.waitUntilRaw());
    ASSERT_TRUE(keyboard.waitUntilRaw()); // after the device's flow control
    // Hex 13 is XOFF and hex 11, sent below, is XON. With IXON set the kernel's terminal driver
    // acts on them itself: it stops and restarts the device's output.
    device.send("\x13");
    keyboard.send("held");
    std::this_thread::sleep_for(300ms);
    // pending() watches for another 50 ms after the pause before it reports nothing.
    EXPECT_EQ(device.pending(), "") << "sent after XOFF";
    device.send("\x11");
    EXPECT_EQ(device.receive(4), "held");
    // Ctrl-], which ends the session.
    keyboard.send("\x1d");
    EXPECT_EQ(tool.wait().status, 0);
}

TEST(SerialTool, ModemLinesOnADeviceWithoutThemFailWithOneLine)
{
    Pty pty; // a pty has no modem lines
    // The line's level is asked for together with a send: when it cannot be set, the tool must
    // stop before it writes DATA.
    const Result r = run(kTavikSerial, {"-D", "1", pty.path(), "send", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-serial: modem lines " + pty.path() + ": Inappropriate ioctl for device\n");
    EXPECT_EQ(pty.pending(), "") << "sent although the line was not as asked";
}

TEST(SerialTool, BreakHoldsTheLineForItsTimeAndLeavesTheSettings)
{
    Pty pty;
    const termios before = pty.settings();
    const auto start = Clock::now();
    const Result r = run(kTavikSerial, {pty.path(), "break", "300"});
    // Checked ahead of the emulation branch, so it holds for a break that failed as well.
    EXPECT_TRUE(sameSettings(pty.settings(), before));
    // qemu's user mode passes no break ioctl on: the tool says so in one line.
    if (tavik::test::underEmulation() && r.status == 1) {
        EXPECT_EQ(r.err, "tavik-serial: break " + pty.path() + ": Function not implemented\n");
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The time includes the tool's start-up, so only a lower bound is checked.
    EXPECT_GE(Clock::now() - start, 300ms);
}

// term: a second pty is the engineer's terminal on standard input.
TEST(SerialTool, TermCarriesKeysToTheDeviceAndItsBytesToTheScreenUntilCtrlBracket)
{
    Pty device;
    Pty keyboard;
    const termios deviceBefore = device.settings();
    const termios keyboardBefore = keyboard.settings();
    // The keyboard's terminal side becomes the tool's standard input and output; the test types
    // and reads the screen at its other end.
    Tool tool(kTavikSerial, {device.path(), "term"}, keyboard.path().c_str());
    ASSERT_TRUE(device.waitUntilRaw());
    ASSERT_TRUE(keyboard.waitUntilRaw()) << "the terminal is not raw: keys would wait for a line end";
    // CR must arrive as CR, not LF, and hex 03 as a byte, not as SIGINT: the tool has to switch
    // off ICRNL and ISIG on its terminal.
    keyboard.send("AT\r\x03");
    EXPECT_EQ(device.receive(4), "AT\r\x03") << "Ctrl-C is a key for the device";
    // No CR may appear before the LF on the screen, as the terminal's output processing would add
    // one.
    device.send("OK\n\x01");
    EXPECT_EQ(keyboard.receive(4), "OK\n\x01") << "the device's bytes as they came";
    // One write carries all three: x goes out, Ctrl-] (hex 1D) ends the session and y is dropped.
    keyboard.send("x\x1dy");
    const Result r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The hint goes to standard error, a pipe here, so it does not mix with the device's bytes on
    // the screen.
    EXPECT_EQ(r.err, "tavik-serial: " + device.path() + ": Ctrl-] ends the session\n");
    EXPECT_EQ(device.pending(), "x") << "what follows Ctrl-] is not sent";
    EXPECT_TRUE(sameSettings(device.settings(), deviceBefore));
    EXPECT_TRUE(sameSettings(keyboard.settings(), keyboardBefore));
}

TEST(SerialTool, TermWithInputFromAPipeEndsOnceTheDeviceIsQuietAfterIt)
{
    Pty device;
    // /dev/null gives end of file at once and no Ctrl-] can come, so the session has to end by
    // itself.
    const Result r = run(kTavikSerial, {"-t", "200", device.path(), "term"}); // standard input: /dev/null
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no hint without a terminal";
}

// --- tavik-gpio info on a sysfs tree laid out in a sandbox ----------------------

class GpioInfo : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!tavik::test::enterSysClassSandbox(&why))
            TAVIK_SKIP(why);
        // Set only once the sandbox is entered: TearDown() runs after a skip too, and must not
        // touch the host's own tree then.
        sandboxed_ = true;
        // The chips' character devices are the host's own.
        if (access("/dev/gpiochip0", F_OK) == 0)
            TAVIK_SKIP("this host has GPIO chips of its own in /dev");
        // Entries left by another test would be listed as chips or pins, and the test without any
        // chip needs the directory gone.
        tavik::test::removeTree(kRoot);
    }
    // The sandbox outlasts the test in this process: the tests after it
    // must meet a host without sysfs GPIO again.
    void TearDown() override
    {
        if (sandboxed_)
            tavik::test::removeTree(kRoot);
    }
    bool sandboxed_ = false;
    // Makes one sysfs entry: a directory with a file per attribute, each value followed by a
    // newline as the kernel writes it. An attribute left out of attrs is a missing file, which the
    // question mark test uses.
    static void entry(const std::string &name, const std::vector<std::pair<std::string, std::string>> &attrs)
    {
        tavik::test::makeDirs(kRoot + "/" + name);
        for (const auto &[attr, value] : attrs)
            tavik::test::writeFile(kRoot + "/" + name + "/" + attr, value + "\n");
    }
    // base is the chip's first pin number and ngpio its number of pins: 504 and 8 stand for pins
    // 504 to 511.
    static void chip(const std::string &name, const char *base, const char *ngpio, const char *label)
    {
        entry(name, {{"base", base}, {"ngpio", ngpio}, {"label", label}});
    }
    // The chip's device link, to the GPIO device itself as a simulator's
    // is, or to a parent device that holds it, as a platform chip's does.
    static void deviceIs(const std::string &name, const std::string &gpioDevice)
    {
        // The link lies in /sys/class/gpio/NAME, from where three levels up is /sys. No test here
        // creates the target, so the device's name can come only from the link's text. chip() must
        // have made the entry first.
        ASSERT_EQ(symlink(("../../../" + gpioDevice).c_str(), (kRoot + "/" + name + "/device").c_str()), 0);
    }
    // Here device is a real directory, and the GPIO device is an entry inside it.
    static void deviceHolds(const std::string &name, const std::string &gpioDevice)
    {
        tavik::test::makeDirs(kRoot + "/" + name + "/device/" + gpioDevice);
    }
    // Makes the pin look exported, which in sysfs is what the presence of its gpioN directory
    // means.
    static void pin(int n, const char *direction, const char *value, const char *edge,
                    const char *activeLow = "0")
    {
        entry("gpio" + std::to_string(n),
              {{"direction", direction}, {"value", value}, {"edge", edge}, {"active_low", activeLow}});
    }
    // Returns the file's text with its newline, so the tests compare with "out\n" rather than
    // "out".
    static std::string attr(int n, const char *name)
    {
        return tavik::test::readFile(kRoot + "/gpio" + std::to_string(n) + "/" + name);
    }
    // Outside the sandbox this is the kernel's own directory, so the helpers may be used only
    // after SetUp() has entered the sandbox.
    inline static const std::string kRoot = "/sys/class/gpio";
};

TEST_F(GpioInfo, ListsEachChipByItsDeviceAndNumbersAndUnderItItsExportedPins)
{
    // As the kernel lays it out: export files beside the entries, chips
    // and pins in no order, numbers that sort differently as text, sysfs
    // names that are not the devices' names.
    tavik::test::makeDirs(kRoot);
    tavik::test::writeFile(kRoot + "/export", "");
    tavik::test::writeFile(kRoot + "/unexport", "");
    // Laid out first but expected last: chips are listed by base number, 0 before 504. The names
    // cross as well, since sysfs gpiochip504 is /dev/gpiochip0 and sysfs gpiochip0 is
    // /dev/gpiochip1.
    chip("gpiochip504", "504", "8", "9030000.pl061");
    deviceHolds("gpiochip504", "gpiochip0");
    chip("gpiochip0", "0", "64", "vgpio");
    deviceIs("gpiochip0", "gpiochip1");
    // Sorted as text, 17 would come before 5; the listing wants 5 first.
    pin(17, "out", "1", "none");
    pin(5, "in", "0", "both", "1");
    // Lies within 504 to 511 and so belongs under that chip, while 5 and 17 lie within 0 to 63.
    pin(510, "in", "1", "rising");
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A chip's range ends at base + ngpio - 1: 0 + 64 - 1 is 63 and 504 + 8 - 1 is 511.
    EXPECT_EQ(r.out, "/dev/gpiochip1: 0-63 \"vgpio\" sysfs gpiochip0\n"
                     "    5 in 0 both active-low\n"
                     "    17 out 1 none active-high\n"
                     "/dev/gpiochip0: 504-511 \"9030000.pl061\" sysfs gpiochip504\n"
                     "    510 in 1 rising active-high\n");
}

TEST_F(GpioInfo, AnAttributeThatCannotBeReadShowsAsAQuestionMarkAndFailsWithOneLine)
{
    // The chip gets no device link, so its /dev name shows as a question mark too. That alone adds
    // no line to standard error.
    chip("gpiochip0", "0", "64", "vgpio");
    pin(5, "in", "0", "both");
    // Has no value file, so reading that one attribute fails while the others can still be shown.
    entry("gpio6", {{"direction", "in"}, {"edge", "none"}, {"active_low", "0"}});
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "?: 0-63 \"vgpio\" sysfs gpiochip0\n"
                     "    5 in 0 both active-high\n"
                     "    6 in ? none active-high\n");
    EXPECT_EQ(r.err, "tavik-gpio: info /sys/class/gpio/gpio6/value: No such file or directory\n");
}

TEST_F(GpioInfo, WithoutAnyChipFailsWithOneLine)
{
    // SetUp() has removed the sysfs tree and skipped a host that has /dev/gpiochip0.
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-gpio: info /sys/class/gpio, /dev/gpiochip*: no GPIO chip\n");
}

// --- tavik-gpio leaves the pins as it found them ----------------------------------

TEST_F(GpioInfo, GetKeepsAPinThatWasExportedAndUnexportGivesItBack)
{
    tavik::test::makeDirs(kRoot);
    // In the sandbox export and unexport are plain files: what the tool writes stays in them
    // instead of being acted on, and so shows which pins it asked the kernel for.
    tavik::test::writeFile(kRoot + "/export", "");
    tavik::test::writeFile(kRoot + "/unexport", "");
    pin(5, "in", "1", "none");
    const Result got = run(kTavikGpio, {"get", "5"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "1\n");
    // The pin's directory was there before the tool ran, so get must not unexport it when it ends.
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "exported before the get";
    const Result given = run(kTavikGpio, {"unexport", "5"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out + given.err, "");
    // The command unexport gives back a pin whoever exported it, and writes the bare number
    // without a newline.
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "5");
}

TEST_F(GpioInfo, WatchRefusesAnOutputBeforeItChangesAnyPin)
{
    tavik::test::makeDirs(kRoot);
    tavik::test::writeFile(kRoot + "/export", "");
    tavik::test::writeFile(kRoot + "/unexport", "");
    pin(5, "in", "0", "none");
    pin(17, "out", "1", "none");
    // Pin 5 is a proper input and is named first, yet its edge must be untouched afterwards: every
    // direction has to be checked before any edge is set. The limit is there because a watch that
    // did start would not end by itself.
    const Result r = Tool(kTavikGpio, {"watch", "5", "17"}).wait(10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-gpio: watch 17: an output; watch takes inputs only, as the kernel reports no "
                     "edges on an output\n");
    EXPECT_EQ(attr(17, "direction"), "out\n");
    EXPECT_EQ(attr(17, "value"), "1\n");
    EXPECT_EQ(attr(5, "edge"), "none\n");
    EXPECT_EQ(attr(17, "edge"), "none\n");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "both were exported before";
}

TEST_F(GpioInfo, WatchPutsBackTheEdgeOfAnInputItFoundExported)
{
    tavik::test::makeDirs(kRoot);
    tavik::test::writeFile(kRoot + "/export", "");
    tavik::test::writeFile(kRoot + "/unexport", "");
    // rising differs both from "both", which watch sets, and from none, so only an edge that was
    // saved and put back passes.
    pin(5, "in", "0", "rising");
    Tool watch(kTavikGpio, {"watch", "5"});
    // The library writes the name alone over what the file held.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Only the start is compared: "both" written over "rising" and its newline leaves "bothng" and
    // the newline.
    while (attr(5, "edge").rfind("both", 0) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(attr(5, "edge").rfind("both", 0), 0u) << attr(5, "edge");
    // Sent once the edge has changed, so there is something to put back.
    watch.signal(SIGTERM);
    const Result r = watch.wait(10s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The six letters of "rising" cover "bothng" exactly, and the newline that pin() wrote is
    // still behind them.
    EXPECT_EQ(attr(5, "edge"), "rising\n");
    EXPECT_EQ(attr(5, "direction"), "in\n");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "exported before the watch";
}

} // namespace
