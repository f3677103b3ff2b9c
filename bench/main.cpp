// tavik_bench: the library's data paths against the raw system calls.
//
//   tavik_bench [--smoke] [--samples] [--list] [--on host|target] [ID...]
//
// --on says where it runs (default host): the host runs the rows measured
// there, the virtual controller (target) those that need its kernel and
// hardware. IDs pick rows among those; none means all. Each row prints
// one tab-separated line per figure, "row ID WHAT LIBRARY BASELINE RATIO
// GOAL VERDICT", notes as "note ID TEXT", and "fail ID WHY" when it cannot
// be measured. --smoke runs a few iterations of each: that every row can be
// produced, not that its goal is met. --samples prints every sample as
// "sample lib|raw BLOCK NS" as well. Exits 1 when a row failed, 2 for a bad
// command line.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"

namespace {

using bench::Options;
using bench::Where;

struct Entry {
    const char *id;
    Where where;
    void (*run)(const Options &);
};

// In the order they run; scripts/bench orders the table. The bit-rate
// command comes last: it takes a card down and up.
constexpr Entry kRows[] = {
    {"can-frame", Where::target, bench::canFrame},
    {"can-throughput", Where::target, bench::canThroughput},
    {"log-suppressed", Where::host, [](const Options &o) { bench::logSuppressed(o, Where::host); }},
    {"log-suppressed", Where::target, [](const Options &o) { bench::logSuppressed(o, Where::target); }},
    {"gpio-cached-read", Where::target, bench::gpioCachedRead},
    {"gpio-edge-latency", Where::target, bench::gpioEdgeLatency},
    {"serial-burst", Where::target, bench::serialBurst},
    {"serial-write", Where::target, bench::serialWrite},
    {"heap-data-paths", Where::target, bench::heapDataPaths},
    {"link-command", Where::target, bench::linkCommand},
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

int usage(FILE *to, int status)
{
    fputs("usage: tavik_bench [--smoke] [--samples] [--list] [--on host|target] [ID...]\n", to);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    bool list = false;
    Where on = Where::host;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0)
            options.smoke = true;
        else if (strcmp(argv[i], "--list") == 0)
            list = true;
        else if (strcmp(argv[i], "--samples") == 0)
            bench::printSamples(true);
        else if (strcmp(argv[i], "--on") == 0 && i + 1 < argc) {
            const char *place = argv[++i];
            if (strcmp(place, "host") == 0)
                on = Where::host;
            else if (strcmp(place, "target") == 0)
                on = Where::target;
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
    noteMachine(on);
    int status = 0;
    for (const Entry &e : kRows) {
        if (!selected(e))
            continue;
        bench::unpin();
        try {
            e.run(options);
        } catch (const bench::Failure &f) {
            bench::emitFailure(e.id, f.what());
            status = 1;
        }
    }
    return status;
}
