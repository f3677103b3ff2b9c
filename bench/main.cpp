// SPDX-License-Identifier: MIT
// tavik_bench: the library's data paths against the raw system calls.
//
//   tavik_bench [--smoke] [--samples] [--list] [--on host|target|target-cdev] [ID...]
//
// --on says where it runs (default host): the host runs the rows measured
// there, the virtual controller (target) those that need its kernel and
// hardware, target-cdev those of the GPIO character device, run there with
// sysfs GPIO hidden (bench/target-rows). IDs pick rows among those; none
// means all. Each row prints
// one tab-separated line per figure, "row ID WHAT LIBRARY BASELINE RATIO
// GOAL VERDICT", notes as "note ID TEXT", and "fail ID WHY" when it cannot
// be measured. --smoke runs a few iterations of each: that every row can be
// produced, too few to judge a goal (every verdict reads "not judged").
// --samples prints every sample as "sample lib|raw BLOCK NS" as well. The rows whose figures depend on the
// process's address layout run in several processes (--record is how each
// reports to the first) and are merged. Exits 1 when a row failed, 2 for a bad
// command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"

extern char **environ;

namespace {

using bench::Options;
using bench::Where;

struct Entry {
    const char *id;
    Where where;
    void (*run)(const Options &);
    int processes = 0; // more than 0: measured in that many processes (bench::recordComparisons)
};

constexpr int kPooledProcessesSmoke = 2;
constexpr char kSelf[] = "/proc/self/exe";

// In the order they run; scripts/bench orders the table. The bit-rate
// command comes last: it takes a card down and up.
constexpr Entry kRows[] = {
    {"can-frame", Where::target, bench::canFrame, 5},
    {"can-rcv-frame", Where::target, bench::canRcvFrame, 5},
    {"can-filters-512", Where::target, bench::canFilters512, 5},
    {"can-throughput", Where::target, bench::canThroughput},
    {"bus-state", Where::target, bench::busState},
    // A few nanoseconds a statement: the layout weighs most here.
    {"log-suppressed", Where::host, [](const Options &o) { bench::logSuppressed(o, Where::host); }, 20},
    {"log-suppressed", Where::target, [](const Options &o) { bench::logSuppressed(o, Where::target); }, 20},
    {"gpio-cached-read", Where::target, bench::gpioCachedRead},
    {"gpio-edge-latency", Where::target, bench::gpioEdgeLatency},
    {"gpio-edge-latency-200", Where::target, bench::gpioEdgeLatency200},
    // Some ten nanoseconds a call against as many: the layout weighs here too.
    {"gpio-edge-time", Where::target, bench::gpioEdgeTime, 5},
    {"serial-burst", Where::target, bench::serialBurst},
    {"serial-write", Where::target, bench::serialWrite},
    {"serial-timeout", Where::target, bench::serialTimeout},
    {"heap-data-paths", Where::target, bench::heapDataPaths},
    {"link-command", Where::target, bench::linkCommand},
    // With sysfs GPIO hidden, each in a process of its own (bench/target-rows):
    // the library keeps the lines it requested until its process ends.
    // Its entry-1 figure read 21 and 35 ns in two runs of one process each.
    {"gpio-cached-read-cdev", Where::targetCdev, bench::gpioCachedReadCdev, 5},
    {"gpio-edge-latency-cdev", Where::targetCdev, bench::gpioEdgeLatencyCdev},
    {"gpio-edge-time-cdev", Where::targetCdev, bench::gpioEdgeTimeCdev, 5},
};

// What the figures were measured on.
void noteMachine(Where on)
{
    utsname u;
    if (uname(&u) != 0)
        return;
    bench::note("machine", std::string(on == Where::host ? "host" : "virtual controller") + " " + u.sysname +
                               " " + u.release + " " + u.machine + ", " +
                               std::to_string(bench::onlineCpus()) + " CPUs");
}

const char *placeName(Where on)
{
    switch (on) {
    case Where::host:
        return "host";
    case Where::target:
        return "target";
    case Where::targetCdev:
        return "target-cdev";
    }
    return "host";
}

// Runs the row in a process of its own that records its comparisons, and
// returns what that process printed.
std::string recordInChild(const Entry &e, const Options &options)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        bench::failErrno("pipe");
    std::vector<std::string> args = {"tavik_bench", "--record", "--on", placeName(e.where)};
    if (options.smoke)
        args.emplace_back("--smoke");
    args.emplace_back(e.id);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid;
    const int rc = posix_spawn(&pid, kSelf, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errno = rc;
        bench::failErrno("starting a recording process");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // "fail ID WHY" tells why the row could not be measured.
    const std::string lines = "\n" + out;
    const size_t failed = lines.find("\nfail\t");
    if (failed != std::string::npos) {
        const size_t why = lines.find('\t', failed + 6) + 1;
        bench::fail(lines.substr(why, lines.find('\n', why) - why));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::fail("a recording process ended with status " + std::to_string(status));
    return out;
}

// Measures the row in several processes, each with its own address layout,
// and prints it from their comparisons merged.
void runPooled(const Entry &e, const Options &options)
{
    const int processes = bench::scaled(options, e.processes, kPooledProcessesSmoke);
    std::vector<bench::Comparison> merged;
    for (int p = 0; p < processes; ++p)
        bench::mergeRecorded(recordInChild(e, options), &merged);
    bench::replayComparisons(std::move(merged));
    try {
        e.run(options);
    } catch (...) {
        bench::replayComparisons({});
        throw;
    }
    bench::replayComparisons({});
    bench::note(e.id,
                "pooled over " + std::to_string(processes) +
                    " processes, each with its own address layout (a process's figures depend on where its "
                    "code landed, under TCG most)");
}

int usage(FILE *to, int status)
{
    fputs("usage: tavik_bench [--smoke] [--samples] [--list] [--on host|target|target-cdev] [ID...]\n", to);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool list = false;
    Where on = Where::host;
    bool record = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0)
            options.smoke = true;
        else if (strcmp(argv[i], "--list") == 0)
            list = true;
        else if (strcmp(argv[i], "--samples") == 0)
            bench::printSamples(true);
        else if (strcmp(argv[i], "--record") == 0)
            record = true;
        else if (strcmp(argv[i], "--on") == 0 && i + 1 < argc) {
            const char *place = argv[++i];
            if (strcmp(place, "host") == 0)
                on = Where::host;
            else if (strcmp(place, "target") == 0)
                on = Where::target;
            else if (strcmp(place, "target-cdev") == 0)
                on = Where::targetCdev;
            else
                return usage(stderr, 2);
        } else if (strcmp(argv[i], "--help") == 0)
            return usage(stdout, 0);
        else if (argv[i][0] == '-')
            return usage(stderr, 2);
        else
            wanted.emplace_back(argv[i]);
    }
    auto selected = [&](const Entry &e) {
        if (e.where != on)
            return false;
        if (wanted.empty())
            return true;
        for (const std::string &w : wanted)
            if (w == e.id)
                return true;
        return false;
    };
    for (const std::string &w : wanted) {
        bool known = false;
        for (const Entry &e : kRows)
            known = known || w == e.id;
        if (!known) {
            fprintf(stderr, "tavik_bench: no row %s\n", w.c_str());
            return usage(stderr, 2);
        }
    }
    if (list) {
        for (const Entry &e : kRows)
            if (selected(e))
                printf("%s\n", e.id);
        return 0;
    }

    bench::takeOverStdout();
    bench::recordComparisons(record);
    bench::judgeGoals(!options.smoke);
    if (!record)
        noteMachine(on);
    int status = 0;
    for (const Entry &e : kRows) {
        if (!selected(e))
            continue;
        bench::unpin();
        try {
            if (e.processes > 0 && !record)
                runPooled(e, options);
            else
                e.run(options);
        } catch (const bench::Failure &f) {
            bench::emitFailure(e.id, f.what());
            status = 1;
        }
    }
    return status;
}
