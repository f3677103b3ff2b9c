// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace bench {

namespace {

FILE *report = stdout;
bool judging = true;
bool samplesToo = false;
bool recording = false;
// Index of the next comparison this process records. Merging relies on it: the processes of one
// row make the same comparisons in the same order, so equal indexes belong together.
int recorded = 0;
// Not empty means that alternate() replays instead of measuring; replayed is the position of the
// next one to hand out.
std::vector<Comparison> replaying;
size_t replayed = 0;

// Writes nine lines per comparison, such as "cmp 0 ratio2 1.01 0.99" with tabs between the fields.
// A series without values still gets its line. mergeRecorded reads this format back, so the two
// must change together.
void record(const Comparison &c)
{
    const int index = recorded++;
    auto series = [&](const char *name, int k, const std::vector<double> &values) {
        fprintf(report, "cmp\t%d\t%s%d\t", index, name, k);
        for (size_t i = 0; i < values.size(); ++i)
            fprintf(report, i == 0 ? "%.6g" : " %.6g", values[i]);
        fputc('\n', report);
    };
    for (int k = 0; k < 3; ++k) {
        series("lib", k, c.lib[k]);
        series("raw", k, c.raw[k]);
        series("ratio", k, c.blockRatio[k]);
    }
}

std::string field(const std::string &text)
{
    // The report is tab-separated, one line per record.
    std::string clean = text;
    std::replace_if(
        clean.begin(), clean.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    return clean;
}

// Index 0 holds whole operations; 1 and 2 stay empty when the samples have no parts.
struct Block {
    std::vector<double> step[3];
};

Block block(const Side &side, const Plan &plan, const char *which, int index)
{
    side.enter();
    for (int i = 0; i < plan.warmup; ++i)
        (void)side.sample();
    Block b;
    // Room is made up front so that push_back does not reallocate between measurements.
    for (auto &s : b.step)
        s.reserve(static_cast<size_t>(plan.perBlock));
    for (int i = 0; i < plan.perBlock; ++i) {
        const Sample s = side.sample();
        // Printing here costs no measured time, because sample() has already taken its own
        // timestamps.
        if (samplesToo)
            fprintf(report, "sample\t%s\t%d\t%.0f\n", which, index, s.ns);
        b.step[0].push_back(s.ns);
        if (s.hasParts) {
            b.step[1].push_back(s.part[0]);
            b.step[2].push_back(s.part[1]);
        }
    }
    side.leave();
    return b;
}

} // namespace

// Only differences between two results mean anything. The monotonic clock does not jump when the
// system time is set.
int64_t nowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Takes a copy because nth_element reorders it. For {4, 1, 3, 2}, mid is 2 and upper is 3; the
// largest value before mid is 2, so the result is 2.5. No values give NAN, which duration() prints
// as n/a.
double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 != 0)
        return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

Interval medianInterval(std::vector<double> values)
{
    if (values.empty())
        return {NAN, NAN};
    std::sort(values.begin(), values.end());
    // The rank of the median among n values is binomial(n, 1/2): the
    // normal approximation, good from about 20 values, gives the ranks.
    const double n = static_cast<double>(values.size());
    const double reach = 1.96 * std::sqrt(n) / 2;
    // With 200 values reach is 13.86, so low is 86 and the interval runs from values[86] to
    // values[113]. With one to three values low is negative and the whole range is returned.
    const auto low = static_cast<ptrdiff_t>(std::floor(n / 2 - reach));
    const auto last = static_cast<ptrdiff_t>(values.size()) - 1;
    if (low < 0)
        return {values.front(), values.back()};
    return {values[static_cast<size_t>(low)], values[static_cast<size_t>(last - low)]};
}

Comparison alternate(const Plan &plan, const Side &lib, const Side &raw)
{
    if (!replaying.empty()) {
        // A replay has to ask for no more comparisons than were recorded; running out fails the
        // row.
        if (replayed == replaying.size())
            fail("the recorded processes made fewer comparisons than this one");
        return replaying[replayed++];
    }
    Comparison c;
    for (int b = 0; b < plan.blocks; ++b) {
        Block l;
        Block r;
        if (b % 2 == 0) {
            l = block(lib, plan, "lib", b);
            r = block(raw, plan, "raw", b);
        } else {
            r = block(raw, plan, "raw", b);
            l = block(lib, plan, "lib", b);
        }
        for (int k = 0; k < 3; ++k) {
            // A step that either side lacks has no ratio, so it is left out of all three series.
            if (l.step[k].empty() || r.step[k].empty())
                continue;
            // The ratio is taken within the pair, so a slowdown that hits both blocks cancels:
            // 1100/1000 and 2200/2000 both give 1.1. The samples pooled below serve the medians
            // shown beside it.
            c.blockRatio[k].push_back(median(l.step[k]) / median(r.step[k]));
            c.lib[k].insert(c.lib[k].end(), l.step[k].begin(), l.step[k].end());
            c.raw[k].insert(c.raw[k].end(), r.step[k].begin(), r.step[k].end());
        }
    }
    if (recording)
        record(c);
    return c;
}

void recordComparisons(bool on) { recording = on; }

void mergeRecorded(const std::string &output, std::vector<Comparison> *merged)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Other report lines, such as rows and notes, are passed over.
        if (line.rfind("cmp\t", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        size_t index = 0;
        std::string series;
        if (!(fields >> index >> series) || series.size() < 2)
            fail("a recorded comparison that does not parse: " + line.substr(0, 40));
        // The resize may move the elements, so the reference below is taken after it.
        if (merged->size() <= index)
            merged->resize(index + 1);
        Comparison &c = (*merged)[index];
        // The last character is the step: "ratio2" splits into "ratio" and 2.
        const int k = series.back() - '0';
        series.pop_back();
        if (k < 0 || k > 2 || (series != "lib" && series != "raw" && series != "ratio"))
            fail("a recorded comparison of an unknown series: " + line.substr(0, 40));
        std::vector<double> *to = series == "lib"   ? &c.lib[k]
                                  : series == "raw" ? &c.raw[k]
                                                    : &c.blockRatio[k];
        // Values are appended, so each further process adds its samples and block ratios to the
        // same comparison.
        for (double v; fields >> v;)
            to->push_back(v);
    }
}

// An empty vector sends alternate() back to measuring.
void replayComparisons(std::vector<Comparison> merged)
{
    replaying = std::move(merged);
    replayed = 0;
}

void printSamples(bool on) { samplesToo = on; }

void takeOverStdout()
{
    // Anything still buffered has to reach the original standard output before the descriptor is
    // redirected.
    fflush(stdout);
    // The duplicate keeps the original output open; close-on-exec keeps it from programs started
    // later.
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *stream = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (stream == nullptr)
        return; // the report then shares standard output with the library
    // Line buffering gets each record out whole as it is written, also when the report is a pipe.
    setvbuf(stream, nullptr, _IOLBF, 0);
    report = stream;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        // dup2 clears close-on-exec on the copy, so child programs inherit /dev/null as their
        // standard output.
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

void judgeGoals(bool on) { judging = on; }

void emit(const Row &row)
{
    // A smoke run overrides the rest, then a missing goal; row.met counts only after both.
    const char *verdict = !judging                         ? "not judged"
                          : row.verdict == Verdict::noGoal ? "no goal"
                          : row.met                        ? "met"
                                                           : "missed";
    fprintf(report, "row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", field(row.id).c_str(), field(row.what).c_str(),
            field(row.library).c_str(), field(row.baseline).c_str(), field(row.ratio).c_str(),
            field(row.goal).c_str(), verdict);
}

void note(const std::string &id, const std::string &text)
{
    fprintf(report, "note\t%s\t%s\n", field(id).c_str(), field(text).c_str());
}

void emitFailure(const std::string &id, const std::string &why)
{
    fprintf(report, "fail\t%s\t%s\n", field(id).c_str(), field(why).c_str());
}

void fail(const std::string &why) { throw Failure(why); }

// Reads errno at the time of the call, so nothing that may change it should come between the
// failing call and this one.
void failErrno(const std::string &what) { throw Failure(what + ": " + strerror(errno)); }

// The unit changes at 1,000 and 1,000,000 ns: 812 gives "812 ns" and 16,200 gives "16.2 µs".
std::string duration(double ns)
{
    char buf[32];
    if (std::isnan(ns))
        return "n/a";
    if (ns < 100)
        snprintf(buf, sizeof(buf), "%.1f ns", ns);
    else if (ns < 1e3)
        snprintf(buf, sizeof(buf), "%.0f ns", ns);
    else if (ns < 1e6)
        snprintf(buf, sizeof(buf), "%.1f µs", ns / 1e3);
    else
        snprintf(buf, sizeof(buf), "%.1f ms", ns / 1e6);
    return buf;
}

std::string speedRatioText(const std::vector<double> &speedRatio)
{
    const Interval interval = medianInterval(speedRatio);
    return fixed(median(speedRatio), 3) + " (speed: raw time / library time; 95 % interval " +
           fixed(interval.low, 3) + " to " + fixed(interval.high, 3) + ", " +
           std::to_string(speedRatio.size()) + " pairs of blocks)";
}

std::string fixed(double value, int decimals)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.*f", decimals, value);
    return buf;
}

void pinThisThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (rc != 0) {
        // pthread functions return the error instead of setting errno, which failErrno reads.
        errno = rc;
        failErrno("pinning a thread to CPU " + std::to_string(cpu));
    }
}

void unpin()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The bound by CPU_SETSIZE keeps CPU_SET inside the set.
    for (int cpu = 0; cpu < onlineCpus() && cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

int onlineCpus()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int shell(const std::string &command)
{
    // Flushes every output stream first, so that buffered text comes out ahead of what the command
    // prints.
    fflush(nullptr);
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace bench
