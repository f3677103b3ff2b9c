// SPDX-License-Identifier: MIT
// The benchmarks' timing harness: monotonic nanoseconds, medians, and
// comparisons that alternate between the library and the raw operation in
// blocks, so that whatever slows a loaded or emulated machine down hits both
// sides alike. Rows go to the report stream as tab-separated lines.
#ifndef TAVIK_BENCH_HARNESS_H
#define TAVIK_BENCH_HARNESS_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

int64_t nowNs();
double median(std::vector<double> values);

struct Options {
    bool smoke = false; // a few iterations of each row: it runs, nothing more
};

inline int scaled(const Options &options, int full, int smoke) { return options.smoke ? smoke : full; }

// One measured operation: its nanoseconds, and where it is made of two steps
// (a send and a receive) the nanoseconds of each.
struct Sample {
    Sample(double total) : ns(total) {} // implicit: most samples are one figure
    Sample(double first, double second) : ns(first + second), part{first, second}, hasParts(true) {}
    double ns;
    double part[2] = {0, 0};
    bool hasParts = false;
};

// One side of a comparison. enter and leave run around each of its blocks,
// untimed; sample measures one operation.
struct Side {
    std::function<void()> enter = [] {};
    std::function<Sample()> sample;
    std::function<void()> leave = [] {};
};

struct Plan {
    int blocks;   // pairs of blocks
    int perBlock; // samples per block, after the warm-up
    int warmup = 2;
};

// Every sample of both sides, and per pair of blocks the ratio of the
// library's block median to the raw one's. Index 0 is the whole operation,
// 1 and 2 its steps when the samples have them.
struct Comparison {
    std::vector<double> lib[3];
    std::vector<double> raw[3];
    std::vector<double> blockRatio[3];
    double libMedian(int step = 0) const { return median(lib[step]); }
    double rawMedian(int step = 0) const { return median(raw[step]); }
    double ratio(int step = 0) const { return median(blockRatio[step]); } // the paired median
};

// Runs plan.blocks pairs of blocks; the library goes first in every other
// pair, so neither side always meets the caches or the clock first.
Comparison alternate(const Plan &plan, const Side &lib, const Side &raw);

// With it on, every sample is printed too: "sample lib|raw BLOCK NS".
void printSamples(bool on);

// Pooling over processes. Under TCG the figures of a process depend on where
// its code and data landed: they hold steady from run to run with address
// randomization off and spread with it on. So a row can be measured in
// several processes, each with its own layout, and their comparisons merged.
//
// A recording process also prints every comparison it makes, in order:
// "cmp INDEX SERIES VALUE...", SERIES one of lib0..2, raw0..2, ratio0..2.
void recordComparisons(bool on);
// Adds the comparisons recorded in a process's output to merged, by index.
void mergeRecorded(const std::string &output, std::vector<Comparison> *merged);
// While set, alternate() hands out these, in order, instead of measuring.
void replayComparisons(std::vector<Comparison> merged);

// The 95 % confidence interval of the median of values, free of any
// assumption about their distribution: the order statistics around the
// middle that hold the true median with that probability. With too few
// values for it, the whole range.
struct Interval {
    double low;
    double high;
};
Interval medianInterval(std::vector<double> values);

// The speed of the library against raw from per-pair ratios of time (raw
// over library, above 1 the library is faster): their median with its
// 95 % interval and the count, as the table prints it.
std::string speedRatioText(const std::vector<double> &speedRatio);

// What a row's figures say about its goal.
enum class Verdict {
    judged, // met or missed, as Row::met says
    noGoal, // measured for the record: the row's goal column says why
};

// A line of the results table.
struct Row {
    std::string id;
    std::string what;
    std::string library;
    std::string baseline;
    std::string ratio;
    std::string goal;
    bool met = false;
    Verdict verdict = Verdict::judged;
};

// Off for a smoke run: its few iterations show that every row is produced,
// too few to judge a goal, so every row's verdict reads "not judged".
void judgeGoals(bool on);

// The report goes to what standard output was at start; standard output
// itself then leads to /dev/null, since the GPIO monitor prints a line per
// pin and edge there.
void takeOverStdout();
void emit(const Row &row);
void note(const std::string &id, const std::string &text);
// A row whose measurement could not be made: printed as missed, with why.
void emitFailure(const std::string &id, const std::string &why);

// Ends the row being measured: the measurement cannot be made.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string &why);
[[noreturn]] void failErrno(const std::string &what); // with strerror(errno)

std::string duration(double ns); // "812 ns", "16.2 µs", "95.0 ms"
std::string fixed(double value, int decimals);

// Pins the calling thread to one CPU; threads it creates inherit that.
void pinThisThread(int cpu);
// Lets the calling thread run on every CPU again.
void unpin();
int onlineCpus();

// Runs a command through the shell; its exit status, -1 when it did not exit.
int shell(const std::string &command);

} // namespace bench

#endif
