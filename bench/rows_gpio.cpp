// SPDX-License-Identifier: MIT
// GPIO rows: the monitor's cached value against a read of the line, how
// soon an edge shows in the cache against a bare epoll waiter, and the
// edge's time against the cached value; on sysfs GPIO and on the character
// device.
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

constexpr int kLines = 64; // the simulator's lines 0..63
constexpr int kEntries = GPIO_EPOLL_CAPACITY;
constexpr int kFirstPin = 0;         // entry 1
constexpr int kLastPin = kLines - 1; // entry 200, and only there
constexpr int kEdgeLine = 5;
// On the character device a line has one holder at a time, and the library
// keeps the lines it requested until its process ends: the bare waiter takes
// another line of the same simulator.
constexpr int kBareCdevLine = 6;
constexpr int kBufCallsPerSample = 1000;
constexpr int kSeenWithinMs = 1000;
constexpr auto kSettle = std::chrono::milliseconds(2); // lets a woken waiter go back to its wait
// Lets the monitor finish re-reading 200 entries: on sysfs an edge that
// arrives while it reads the pin's file is taken in by that read, and a wake
// that did not name the file gives it no edge time.
constexpr auto kMonitorQuiet = std::chrono::milliseconds(100);
constexpr char kValueFmt[] = "/sys/class/gpio/gpio%d/value";
constexpr char kSysfsExport[] = "/sys/class/gpio/export";
constexpr char kChipFmt[] = "/dev/gpiochip%d";
constexpr int kChipsTried = 16;
constexpr char kSimulatorLabel[] = "vgpio"; // its lines' offsets are their global numbers (base 0)
constexpr char kBareConsumer[] = "bench";
constexpr char kLibraryConsumer[] = "tavik_hal";
constexpr size_t kEventsPerRead = 16;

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

// The library picks its interface at its first GPIO call by whether sysfs
// GPIO is there: the character-device rows run where it is hidden.
void requireCharacterDevice()
{
    if (access(kSysfsExport, F_OK) == 0)
        fail(std::string(kSysfsExport) +
             " exists: the library would use sysfs GPIO (hide it under a read-only " +
             "tmpfs, as bench/target-rows does)");
}

// The simulator's chip on the character device, found by its label.
tavik::UniqueFd openSimulatorChip()
{
    for (int n = 0; n < kChipsTried; ++n) {
        char path[32];
        snprintf(path, sizeof(path), kChipFmt, n);
        tavik::UniqueFd chip(open(path, O_RDONLY | O_CLOEXEC));
        gpiochip_info info{};
        if (chip && ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
            strncmp(info.label, kSimulatorLabel, sizeof(info.label)) == 0)
            return chip;
    }
    fail(std::string("no GPIO chip labelled ") + kSimulatorLabel + " among /dev/gpiochip0.." +
         std::to_string(kChipsTried - 1));
}

// That the library holds the line through the character device, not some
// other way: the kernel names the request's consumer.
void requireHeldByLibrary(int line)
{
    const tavik::UniqueFd chip = openSimulatorChip();
    gpio_v2_line_info info{};
    info.offset = static_cast<__u32>(line);
    if (ioctl(chip.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0)
        failErrno("line info of line " + std::to_string(line));
    if ((info.flags & GPIO_V2_LINE_FLAG_USED) == 0 ||
        strncmp(info.consumer, kLibraryConsumer, sizeof(info.consumer)) != 0)
        fail("line " + std::to_string(line) +
             " is not held by the library on the character device (consumer \"" +
             std::string(info.consumer, strnlen(info.consumer, sizeof(info.consumer))) + "\")");
}

// What an application without the library would watch. A value file: it
// signals an edge as priority data; each wake seeks back and reads it.
class ValueFile {
public:
    static constexpr uint32_t kEvents = EPOLLPRI | EPOLLERR | EPOLLET;

    explicit ValueFile(int line)
    {
        char path[64];
        snprintf(path, sizeof(path), kValueFmt, line);
        fd_.reset(open(path, O_RDONLY | O_CLOEXEC));
        char buf[4];
        if (!fd_ || read(fd_.get(), buf, sizeof(buf)) < 0) // a read value file waits for the next edge
            failErrno(path);
        first_ = buf[0] - '0';
    }
    int fd() const { return fd_.get(); }
    int first() const { return first_; }
    int onWake() const
    {
        char buf[4];
        if (lseek(fd_.get(), 0, SEEK_SET) == 0 && read(fd_.get(), buf, sizeof(buf)) > 0)
            return buf[0] - '0';
        return -1;
    }

private:
    tavik::UniqueFd fd_;
    int first_ = -1;
};

// A request of its own for the line on the character device, with both
// edges: each wake reads the events queued, then the value.
class LineRequest {
public:
    static constexpr uint32_t kEvents = EPOLLIN;

    explicit LineRequest(int line)
    {
        const tavik::UniqueFd chip = openSimulatorChip();
        gpio_v2_line_request request{};
        request.offsets[0] = static_cast<__u32>(line);
        request.num_lines = 1;
        request.config.flags =
            GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
        snprintf(request.consumer, sizeof(request.consumer), "%s", kBareConsumer);
        if (ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0)
            failErrno("request of line " + std::to_string(line) + " on the character device");
        fd_.reset(request.fd);
        if (first() < 0)
            failErrno("value of line " + std::to_string(line));
    }
    int fd() const { return fd_.get(); }
    int first() const
    {
        gpio_v2_line_values values{};
        values.mask = 1;
        if (ioctl(fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
            return -1;
        return static_cast<int>(values.bits & 1);
    }
    int onWake() const
    {
        std::array<gpio_v2_line_event, kEventsPerRead> events;
        return read(fd_.get(), events.data(), sizeof(events)) > 0 ? first() : -1;
    }

private:
    tavik::UniqueFd fd_;
};

// A thread that does what an application without the library would: wait
// on its source with epoll and store the level each wake reads.
template <typename Source> class Waiter {
public:
    Waiter(int line, int cpu) : source_(line)
    {
        epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
        stop_.reset(eventfd(0, EFD_CLOEXEC));
        if (!epoll_ || !stop_)
            failErrno("bare epoll waiter");
        epoll_event ev{};
        ev.events = Source::kEvents;
        ev.data.fd = source_.fd();
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.fd = stop_.get();
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source_.fd(), &ev) != 0 ||
            epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &stop) != 0)
            failErrno("epoll_ctl");
        level_.store(source_.first());
        pinThisThread(cpu);
        thread_ = std::thread([this] { run(); });
    }
    ~Waiter()
    {
        const uint64_t one = 1;
        (void)!write(stop_.get(), &one, sizeof(one));
        thread_.join();
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    int level() const { return level_.load(std::memory_order_acquire); }

private:
    void run()
    {
        for (;;) {
            epoll_event ev;
            const int n = epoll_wait(epoll_.get(), &ev, 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || ev.data.fd == stop_.get())
                return;
            if (const int level = source_.onWake(); level >= 0)
                level_.store(level, std::memory_order_release);
        }
    }

    Source source_;
    tavik::UniqueFd epoll_;
    tavik::UniqueFd stop_;
    std::atomic<int> level_{-1};
    std::thread thread_;
};

using BareWaiter = Waiter<ValueFile>;
using BareCdevWaiter = Waiter<LineRequest>;

} // namespace

namespace {

// The monitor's value of entry 1 and of entry 200 against gpio_val_get.
void cachedRead(const Options &options, const char *id, const std::string &baseline, bool cdev)
{
    const Monitor monitor(fullSet(), monitorCpuFor(0));
    pinThisThread(0);
    if (!spinUntil([] { return gpio_val_get_buf(kLastPin) >= 0; }, kSeenWithinMs))
        fail("the monitor holds no value for entry 200");
    if (cdev)
        requireHeldByLibrary(kFirstPin);

    const Side pinRead{[] {},
                       [] {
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

    const double speedup = 1 / first.ratio();
    const double lastSpeedup = 1 / last.ratio();
    emit({id, "gpio_val_get_buf from the monitor's record (entry 1 and entry 200 of 200)",
          "entry 1: " + duration(first.libMedian()) + "; entry 200: " + duration(last.libMedian()) + " (" +
              fixed(last.libMedian() / first.libMedian(), 1) + "× entry 1)",
          baseline + ": " + duration(first.rawMedian()),
          fixed(speedup, 0) + "× faster (entry 200: " + fixed(lastSpeedup, 0) + "×)",
          "≥ 1000× faster (entry 1)", speedup >= 1000});
    note(id, "entry 200 is found after a scan of the 199 entries before it");
}

} // namespace

void gpioCachedRead(const Options &options)
{
    cachedRead(options, "gpio-cached-read", "gpio_val_get on a real line", false);
}

void gpioCachedReadCdev(const Options &options)
{
    requireCharacterDevice();
    cachedRead(options, "gpio-cached-read-cdev",
               "gpio_val_get on a real line (one GET_VALUES ioctl on the request)", true);
}

namespace {

// The time from an edge until the new level shows, through a monitor
// watching pins against a bare epoll waiter (Waiter) alone on rawLine;
// libLine is the pin whose cached value is watched.
template <typename Waiter>
Comparison edgeLatency(const Options &options, const std::vector<gpio_io_set_t> &pins, int libLine,
                       int rawLine, const char *id)
{
    watchBothEdges(libLine);
    Vgpio vgpio;
    std::array<int, kLines> level{};
    vgpio.set(libLine, 0);
    vgpio.set(rawLine, 0);
    const int driverCpu = 0;
    const int waiterCpu = monitorCpuFor(driverCpu);
    note(id, "edges driven from CPU " + std::to_string(driverCpu) + "; the monitor thread and the " +
                 "bare waiter pinned to CPU " + std::to_string(waiterCpu));

    auto edge = [&](int line, auto seen) -> Sample {
        std::this_thread::sleep_for(kSettle);
        const auto at = static_cast<size_t>(line);
        level[at] ^= 1;
        const int64_t t0 = nowNs();
        vgpio.set(line, level[at]);
        if (!spinUntil([&] { return seen() == level[at]; }, kSeenWithinMs))
            fail("an edge on line " + std::to_string(line) + " was not seen within 1 s");
        return static_cast<double>(nowNs() - t0);
    };
    std::unique_ptr<Monitor> monitor;
    std::unique_ptr<Waiter> waiter;
    const Side lib{
        [&] {
            monitor = std::make_unique<Monitor>(pins, waiterCpu);
            pinThisThread(driverCpu);
            if (!spinUntil([&] { return gpio_val_get_buf(libLine) == level[static_cast<size_t>(libLine)]; },
                           kSeenWithinMs))
                fail("the monitor does not hold line " + std::to_string(libLine));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the start's own wake-up
        },
        [&] { return edge(libLine, [&] { return gpio_val_get_buf(libLine); }); },
        [&] { monitor.reset(); },
    };
    const Side raw{
        [&] {
            waiter = std::make_unique<Waiter>(rawLine, waiterCpu);
            pinThisThread(driverCpu);
        },
        [&] { return edge(rawLine, [&] { return waiter->level(); }); },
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
    const Comparison c =
        edgeLatency<BareWaiter>(options, {{kEdgeLine, 0}}, kEdgeLine, kEdgeLine, "gpio-edge-latency");
    emit({"gpio-edge-latency", "edge → value changed in the monitor's record (gpio_val_get_buf)",
          duration(c.libMedian()), "a bare epoll waiter on the same line: " + duration(c.rawMedian()),
          fixed(c.ratio(), 3), "≤ 1.2", c.ratio() <= 1.2});
}

void gpioEdgeLatencyCdev(const Options &options)
{
    requireCharacterDevice();
    const char *id = "gpio-edge-latency-cdev";
    watchBothEdges(kEdgeLine);
    requireHeldByLibrary(kEdgeLine);
    const Comparison c = edgeLatency<BareCdevWaiter>(options, {{kEdgeLine, 0}}, kEdgeLine, kBareCdevLine, id);
    emit({id, "edge → value changed in the monitor's record (gpio_val_get_buf), character device",
          duration(c.libMedian()),
          "a bare epoll waiter on a line request of its own (event read, then GET_VALUES): " +
              duration(c.rawMedian()),
          fixed(c.ratio(), 3), "≤ 1.2", c.ratio() <= 1.2});
    note(id, "the monitor watches line " + std::to_string(kEdgeLine) + ", the bare waiter line " +
                 std::to_string(kBareCdevLine) + " of the same simulator, driven alike: a line has one " +
                 "holder at a time on the character device, and the library keeps its lines until the " +
                 "process ends; the two alternate in blocks as elsewhere");
}

void gpioEdgeLatency200(const Options &options)
{
    const Comparison c =
        edgeLatency<BareWaiter>(options, fullSet(), kLastPin, kLastPin, "gpio-edge-latency-200");
    emit({"gpio-edge-latency-200",
          "edge on the pin in entry 200 of 200 watched → value changed in the monitor's record",
          duration(c.libMedian()), "a bare epoll waiter on that line alone: " + duration(c.rawMedian()),
          fixed(c.ratio(), 1) + "×",
          "none: every wake re-reads the value file of each of the 200 entries and prints its diagnostic "
          "line, by design; the cost grows with the watched set, not with the library's overhead",
          false, Verdict::noGoal});
}

namespace {

int64_t toNs(const timespec &ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

double edgeTimeCall(int pin)
{
    int sink = 0;
    timespec ts{};
    const int64_t t0 = nowNs();
    for (int i = 0; i < kBufCallsPerSample; ++i)
        sink |= gpio_edge_time(pin, &ts);
    const int64_t t1 = nowNs();
    if (sink != 0)
        fail("gpio_edge_time(" + std::to_string(pin) + ") gave -1");
    return static_cast<double>(t1 - t0) / kBufCallsPerSample;
}

// Drives an edge on pin and waits until gpio_edge_time gives a time of it:
// after the write to the control file, not after now. The microseconds
// from the write to that time.
double edgeTimeOf(Vgpio &vgpio, int pin)
{
    std::this_thread::sleep_for(kMonitorQuiet);
    const int level = gpio_val_get_buf(pin);
    if (level < 0)
        fail("the monitor holds no value of pin " + std::to_string(pin));
    const int64_t t0 = nowNs();
    vgpio.set(pin, level ^ 1);
    timespec ts{};
    if (!spinUntil([&] { return gpio_edge_time(pin, &ts) == 0 && toNs(ts) >= t0; }, kSeenWithinMs))
        fail("gpio_edge_time(" + std::to_string(pin) + ") gave no time of the edge driven within 1 s");
    const int64_t at = toNs(ts);
    if (at > nowNs())
        fail("gpio_edge_time(" + std::to_string(pin) + ") gave a time in the future");
    return static_cast<double>(at - t0) / 1e3;
}

// gpio_edge_time against gpio_val_get_buf for entry 1 and entry 200 of the
// same running monitor.
void edgeTime(const Options &options, const char *id, const char *where, bool cdev)
{
    watchBothEdges(kFirstPin);
    watchBothEdges(kLastPin);
    if (cdev)
        requireHeldByLibrary(kFirstPin);
    Vgpio vgpio;
    const Monitor monitor(fullSet(), monitorCpuFor(0));
    pinThisThread(0);
    if (!spinUntil([] { return gpio_val_get_buf(kLastPin) >= 0; }, kSeenWithinMs))
        fail("the monitor holds no value for entry 200");
    const double firstAfter = edgeTimeOf(vgpio, kFirstPin);
    const double lastAfter = edgeTimeOf(vgpio, kLastPin);

    const Plan plan{scaled(options, 20, 1), scaled(options, 20, 3)};
    const Comparison first = alternate(plan, {[] {}, [] { return edgeTimeCall(kFirstPin); }},
                                       {[] {}, [] { return bufCall(kFirstPin); }});
    const Comparison last = alternate(plan, {[] {}, [] { return edgeTimeCall(kLastPin); }},
                                      {[] {}, [] { return bufCall(kLastPin); }});
    emit({id,
          std::string("gpio_edge_time from the monitor's record (entry 1 and entry 200 of 200), ") + where,
          "entry 1: " + duration(first.libMedian()) + "; entry 200: " + duration(last.libMedian()),
          "gpio_val_get_buf of the same entries: " + duration(first.rawMedian()) + "; " +
              duration(last.rawMedian()),
          fixed(first.ratio(), 3) + " (entry 200: " + fixed(last.ratio(), 3) + ")", "≤ 1.2 (entry 1)",
          first.ratio() <= 1.2});
    note(id, "the edge's time read " + fixed(firstAfter, 1) + " µs (entry 1) and " + fixed(lastAfter, 1) +
                 " µs (entry 200) after the write to the simulator's control file");
}

} // namespace

void gpioEdgeTime(const Options &options) { edgeTime(options, "gpio-edge-time", "sysfs", false); }

void gpioEdgeTimeCdev(const Options &options)
{
    requireCharacterDevice();
    edgeTime(options, "gpio-edge-time-cdev", "character device", true);
}

} // namespace bench
