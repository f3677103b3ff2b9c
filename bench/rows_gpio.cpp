// SPDX-License-Identifier: MIT
// GPIO rows: the monitor's cached value against a read of the value file,
// and how soon an edge shows in the cache against a bare epoll waiter.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal_io.h"
#include "hal_io_record.h"
#include "rows.h"
#include "target.h"

namespace bench {

namespace {

// Pins run from 0 to kLines - 1, so kFirstPin and kLastPin below are the two ends of this range.
constexpr int kLines = 64; // the simulator's lines 0..63
// The set fills the library's whole capacity. The row texts further down spell out 200 and 199 as
// words, so they have to change together with this value.
constexpr int kEntries = GPIO_EPOLL_CAPACITY;
constexpr int kFirstPin = 0;         // entry 1
constexpr int kLastPin = kLines - 1; // entry 200, and only there
constexpr int kEdgeLine = 5;
constexpr int kBufCallsPerSample = 1000;
// Upper limit for a spin on the cache or the waiter. The failure text in edgeLatency says 1 s and
// has to follow this number.
constexpr int kSeenWithinMs = 1000;
constexpr auto kSettle = std::chrono::milliseconds(2); // lets a woken waiter go back to its wait
constexpr char kValueFmt[] = "/sys/class/gpio/gpio%d/value";

// Entry 200 holds a pin that no earlier entry holds; the rest repeat the
// other lines.
std::vector<gpio_io_set_t> fullSet()
{
    std::vector<gpio_io_set_t> set;
    set.reserve(kEntries);
    for (int i = 0; i < kEntries - 1; ++i)
        set.push_back({i % (kLines - 1), 0});
    set.push_back({kLastPin, 0});
    return set;
}

// Returns nanoseconds per call, averaged over one batch, so that the two clock reads are spread
// over 1000 calls. A batch of 25000 ns gives 25.0.
double bufCall(int pin)
{
    // OR-ing the results keeps a single -1 visible to the end, because its sign bit stays set
    // whatever the other calls return. One test after the second clock read then covers the batch
    // and stays out of the measured time.
    int sink = 0;
    const int64_t t0 = nowNs();
    for (int i = 0; i < kBufCallsPerSample; ++i)
        sink |= gpio_val_get_buf(pin);
    const int64_t t1 = nowNs();
    if (sink < 0)
        fail("gpio_val_get_buf(" + std::to_string(pin) + ") gave -1");
    return static_cast<double>(t1 - t0) / kBufCallsPerSample;
}

// Picks a CPU other than the driver's whenever there is a second one: driver 0 gives 1, any other
// driver gives 0. On a single CPU both threads have to share it.
int monitorCpuFor(int driverCpu) { return onlineCpus() > 1 ? (driverCpu == 0 ? 1 : 0) : driverCpu; }

// A thread that does what an application without the library would: wait
// on the value file with epoll, then read it again.
class BareWaiter {
public:
    BareWaiter(int line, int cpu)
    {
        char path[64];
        snprintf(path, sizeof(path), kValueFmt, line);
        value_.reset(open(path, O_RDONLY | O_CLOEXEC));
        epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
        stop_.reset(eventfd(0, EFD_CLOEXEC));
        if (!value_ || !epoll_ || !stop_)
            failErrno("bare epoll waiter");
        // Room for the digit and the newline of a value file; just the first character is used.
        char buf[4];
        if (read(value_.get(), buf, sizeof(buf)) < 0) // a read value file waits for the next edge
            failErrno(path);
        epoll_event ev{};
        // With EPOLLET a change is reported once, so run() goes back to sleep after one read
        // instead of being woken again for the same edge.
        ev.events = EPOLLPRI | EPOLLERR | EPOLLET;
        ev.data.fd = value_.get();
        epoll_event stop{};
        // Level-triggered, unlike the value file: once the destructor has written to the eventfd
        // it stays ready, so the stop request is not lost if an edge is reported first.
        stop.events = EPOLLIN;
        stop.data.fd = stop_.get();
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, value_.get(), &ev) != 0 ||
            epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &stop) != 0)
            failErrno("epoll_ctl");
        // Stored before the thread starts, so level() is valid as soon as the constructor returns.
        // The character '1' minus '0' gives 1.
        level_.store(buf[0] - '0');
        // The new thread inherits the CPU affinity of the thread that creates it, so the pin is
        // set on the caller first. The caller stays on that CPU afterwards and has to pin itself
        // back, as edgeLatency does.
        pinThisThread(cpu);
        thread_ = std::thread([this] { run(); });
    }
    ~BareWaiter()
    {
        const uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof(one));
        // The thread uses the three descriptors and level_, so it must have ended before the
        // members are destroyed.
        thread_.join();
    }
    BareWaiter(const BareWaiter &) = delete;
    BareWaiter &operator=(const BareWaiter &) = delete;

    int level() const { return level_.load(std::memory_order_acquire); }

private:
    void run()
    {
        for (;;) {
            epoll_event ev;
            // Takes one event per call and has no timeout, so n is 1 or negative; if both
            // descriptors are ready, the other one comes with the next call.
            const int n = epoll_wait(epoll_.get(), &ev, 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || ev.data.fd == stop_.get())
                return;
            char buf[4];
            // The file offset must go back to 0, or the second read would find the end of the
            // file. If either call fails, the previous level stays in place.
            if (lseek(value_.get(), 0, SEEK_SET) == 0 && read(value_.get(), buf, sizeof(buf)) > 0)
                level_.store(buf[0] - '0', std::memory_order_release);
        }
    }

    tavik::UniqueFd value_;
    tavik::UniqueFd epoll_;
    tavik::UniqueFd stop_;
    std::atomic<int> level_{-1};
    std::thread thread_;
};

} // namespace

void gpioCachedRead(const Options &options)
{
    // The monitor gets a different CPU from the measuring thread where there is one, so its
    // wake-ups do not take time from the timed loops.
    const Monitor monitor(fullSet(), monitorCpuFor(0));
    pinThisThread(0);
    // Since kLastPin sits in the last entry alone, a value for it can come from no other entry.
    // Timing starts after that, so bufCall(kLastPin) does not run into a -1.
    if (!spinUntil([] { return gpio_val_get_buf(kLastPin) >= 0; }, kSeenWithinMs))
        fail("the monitor holds no value for entry 200");

    const Side pinRead{[] {},
                       [] {
                           // One call per sample is enough here, as the goal expects it to take at
                           // least 1000 times as long as a cached read. The error check comes
                           // after the second clock read.
                           const int64_t t0 = nowNs();
                           const int level = gpio_val_get(kFirstPin);
                           const int64_t t1 = nowNs();
                           if (level < 0)
                               fail("gpio_val_get(" + std::to_string(kFirstPin) + ") failed");
                           return static_cast<double>(t1 - t0);
                       }};
    const Plan plan{scaled(options, 10, 1), scaled(options, 20, 3)};
    const Comparison first = alternate(plan, {[] {}, [] { return bufCall(kFirstPin); }}, pinRead);
    const Comparison last = alternate(plan, {[] {}, [] { return bufCall(kLastPin); }}, pinRead);

    // ratio() is library time over raw time, so its inverse is the speedup: 0.0005 becomes 2000×.
    // The goal is judged on entry 1; the figure for entry 200 is reported without a limit.
    const double speedup = 1 / first.ratio();
    const double lastSpeedup = 1 / last.ratio();
    emit({"gpio-cached-read", "gpio_val_get_buf from the monitor's record (entry 1 and entry 200 of 200)",
          "entry 1: " + duration(first.libMedian()) + "; entry 200: " + duration(last.libMedian()) + " (" +
              fixed(last.libMedian() / first.libMedian(), 1) + "× entry 1)",
          "gpio_val_get on a real line: " + duration(first.rawMedian()),
          fixed(speedup, 0) + "× faster (entry 200: " + fixed(lastSpeedup, 0) + "×)",
          "≥ 1000× faster (entry 1)", speedup >= 1000});
    note("gpio-cached-read", "entry 200 is found after a scan of the 199 entries before it");
}

namespace {

// The time from an edge on line until read() shows the new level, through
// a monitor watching pins against a bare epoll waiter on line alone.
Comparison edgeLatency(const Options &options, const std::vector<gpio_io_set_t> &pins, int line,
                       const char *id)
{
    watchBothEdges(line);
    Vgpio vgpio;
    // Both sides share this variable through their lambdas. It mirrors the simulated line, so each
    // side's setup can pick up at the level where the other one stopped.
    int level = 0;
    vgpio.set(line, level);
    const int driverCpu = 0;
    const int waiterCpu = monitorCpuFor(driverCpu);
    note(id, "edges driven from CPU " + std::to_string(driverCpu) + "; the monitor thread and the " +
                 "bare waiter pinned to CPU " + std::to_string(waiterCpu));

    // Taking the reader as a parameter lets both sides go through the same measuring code; the
    // reader is all that differs.
    auto edge = [&](auto seen) -> Sample {
        std::this_thread::sleep_for(kSettle);
        // Toggling makes each sample a real edge, alternately rising and falling; writing the same
        // level twice would produce none and the spin would time out.
        level ^= 1;
        // The clock starts before the write, so the cost of driving the line is part of both
        // sides' figures.
        const int64_t t0 = nowNs();
        vgpio.set(line, level);
        if (!spinUntil([&] { return seen() == level; }, kSeenWithinMs))
            fail("an edge on line " + std::to_string(line) + " was not seen within 1 s");
        return static_cast<double>(nowNs() - t0);
    };
    // Pointers let a setup function create its watcher and the matching teardown destroy it,
    // thread included. They are declared after vgpio, so they are also gone before it.
    std::unique_ptr<Monitor> monitor;
    std::unique_ptr<BareWaiter> waiter;
    const Side lib{
        [&] {
            monitor = std::make_unique<Monitor>(pins, waiterCpu);
            pinThisThread(driverCpu);
            // Waits for the current level and not just for any value, so that the first toggle is
            // measured from a record that agrees with the line.
            if (!spinUntil([&] { return gpio_val_get_buf(line) == level; }, kSeenWithinMs))
                fail("the monitor does not hold line " + std::to_string(line));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the start's own wake-up
        },
        [&] { return edge([&] { return gpio_val_get_buf(line); }); },
        [&] { monitor.reset(); },
    };
    const Side raw{
        [&] {
            // Needs no spin as the monitor does, because the constructor has already read the
            // level.
            waiter = std::make_unique<BareWaiter>(line, waiterCpu);
            pinThisThread(driverCpu);
        },
        [&] { return edge([&] { return waiter->level(); }); },
        [&] { waiter.reset(); },
    };
    const Comparison c = alternate({scaled(options, 10, 1), scaled(options, 30, 3)}, lib, raw);
    note(id, std::to_string(c.lib[0].size()) + " edges each, from the write to the simulator's " +
                 "control file until the new level is seen");
    return c;
}

} // namespace

void gpioEdgeLatency(const Options &options)
{
    const Comparison c = edgeLatency(options, {{kEdgeLine, 0}}, kEdgeLine, "gpio-edge-latency");
    emit({"gpio-edge-latency", "edge → value changed in the monitor's record (gpio_val_get_buf)",
          duration(c.libMedian()), "a bare epoll waiter on the same line: " + duration(c.rawMedian()),
          fixed(c.ratio(), 3), "≤ 1.2", c.ratio() <= 1.2});
}

void gpioEdgeLatency200(const Options &options)
{
    const Comparison c = edgeLatency(options, fullSet(), kLastPin, "gpio-edge-latency-200");
    emit({"gpio-edge-latency-200",
          "edge on the pin in entry 200 of 200 watched → value changed in the monitor's record",
          duration(c.libMedian()), "a bare epoll waiter on that line alone: " + duration(c.rawMedian()),
          fixed(c.ratio(), 1) + "×",
          "none: every wake re-reads the value file of each of the 200 entries and prints its diagnostic "
          "line, by design; the cost grows with the watched set, not with the library's overhead",
          false, Verdict::noGoal});
}

} // namespace bench
