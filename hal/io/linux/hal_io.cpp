// SPDX-License-Identifier: MIT
// GPIO: pin access through sysfs or the character devices, and the input
// monitor thread.
#include "hal_io.h"
#include "hal_io_chardev.h"
#include "hal_io_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "tavik_diagnostics.h"
#include "tavik_export.h"
#include "tavik_gpio_words.h"
#include "tavik_unique_fd.h"

// [[gnu::cold]] marks set-up, stop and fork paths: optimised for size, as
// the library's loaded size has a budget; the data paths keep -O2.
namespace {

// --- fixed data ------------------------------------------------------------

constexpr char kExportPath[] = "/sys/class/gpio/export";
constexpr char kUnexportPath[] = "/sys/class/gpio/unexport";
constexpr char kPinPathFmt[] = "/sys/class/gpio/gpio%d%s";
constexpr char kPinDirectory[] = "";
constexpr char kEdgeFile[] = "/edge";
constexpr char kDirectionFile[] = "/direction";
constexpr char kValueFile[] = "/value";
constexpr char kPinNumberFmt[] = "%d";
constexpr char kPinNumFmt[] = "pinnum:%d";
constexpr char kEventFdFmt[] = "fd = %d   ";
constexpr char kEventReadFmt[] = "read:%d\n";

// Every path fits in 64 bytes; gpio_direction_get has always formatted its
// own into a cleared 128-byte buffer, and keeps that size.
constexpr size_t kPathSize = 64;
constexpr size_t kDirectionPathSize = 128;
static_assert(sizeof("/sys/class/gpio/gpio-2147483648/direction") <= kPathSize,
              "every attribute path of a 32-bit pin fits");

// The words tavik-gpio takes too: one list for both (tavik_gpio_words.h).
constexpr char kEdgeNames[][9] = {TAVIK_GPIO_EDGE_WORDS};
constexpr int kEdgeCount = static_cast<int>(std::size(kEdgeNames));
constexpr char kDirectionNames[][4] = {TAVIK_GPIO_DIRECTION_WORDS};
constexpr const char *kDirectionIn = kDirectionNames[TAVIK_GPIO_DIRECTION_IN];
constexpr const char *kDirectionOut = kDirectionNames[TAVIK_GPIO_DIRECTION_OUT];
constexpr char kLevelLow[] = "0";
constexpr char kLevelHigh[] = "1";
constexpr unsigned kMaxDirectionPin = 200;
constexpr size_t kValueReadSize = 4;

constexpr char kMsgEdgeOpen[] = "Failed to open gpio edge for writing!";
constexpr char kMsgEdgeWrite[] = "Failed to set edge!";
constexpr char kMsgInvalidPara[] = "invalid para!";
constexpr char kMsgDirectionOpen[] = "failed to open gpio direction for reading!";
constexpr char kMsgDirectionRead[] = "failed to read direction!";
constexpr char kMsgEpollWait[] = "epoll_wait:";

constexpr int kMaxEntries = static_cast<int>(std::extent_v<decltype(gpio_epoll_properiy_t::fd)>);
constexpr int kMaxEvents = 10;
constexpr int kWaitTimeoutMs = 500000;
constexpr char kStopByte = 1;
constexpr size_t kStopDrainSize = 16;
constexpr int kYieldRounds = 64; // in a wait for a window or a fork, then naps
constexpr long kNapNs = 100'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// The fork guard: open windows count in its low half, forks under way in its high half.
constexpr uint32_t kWindow = 1;
constexpr uint32_t kFork = uint32_t{1} << 16;

// --- the record's words ------------------------------------------------------

// Every field crossing threads is one word, loaded and stored whole.
static_assert(std::atomic_ref<int>::is_always_lock_free);
static_assert(std::atomic_ref<int>::required_alignment <= alignof(int));
static_assert(std::is_integral_v<pthread_t>, "tid is stored as one word");

int loadWord(int &field, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<int>(field).load(order);
}

int takeWord(int &field, int value) { return std::atomic_ref<int>(field).exchange(value); }

void storeWord(int &field, int value, std::memory_order order = std::memory_order_relaxed)
{
    std::atomic_ref<int>(field).store(value, order);
}

// --- which interface -------------------------------------------------------

enum class Interface : int { undecided, sysfs, characterDevice };
constinit std::atomic<Interface> g_interface{Interface::undecided};

// Chosen once, at the first call that needs it: sysfs where its export
// file exists, else the character devices. Never changes afterwards.
bool onCharacterDevice()
{
    Interface chosen = g_interface.load(std::memory_order_relaxed);
    if (chosen == Interface::undecided) {
        const Interface found =
            access(kExportPath, F_OK) == 0 ? Interface::sysfs : Interface::characterDevice;
        chosen =
            g_interface.compare_exchange_strong(chosen, found, std::memory_order_relaxed) ? found : chosen;
    }
    return chosen == Interface::characterDevice;
}

// Per entry, the time of the last edge the monitor saw, CLOCK_MONOTONIC,
// as one word: seconds above the nanoseconds' 30 bits, so that a reader
// takes it whole and unpacks it with a shift. Outside the record, whose
// layout is fixed. Below any time: no edge since the entry was registered,
// its sysfs file's own first wake-up still to come or already past.
constexpr uint64_t kNoEdgeYet = 0;
constexpr uint64_t kFileWokeOnce = 1;
constinit uint64_t g_edgeTime[GPIO_EPOLL_CAPACITY];
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
constexpr int kNsBits = 30;
static_assert(kNsPerSecond <= (int64_t{1} << kNsBits));

void storeEdge(int entry, uint64_t packed)
{
    std::atomic_ref<uint64_t>(g_edgeTime[entry]).store(packed, std::memory_order_relaxed);
}

constexpr uint64_t packTime(uint64_t sec, uint64_t nsec) { return (sec << kNsBits) | nsec; }

uint64_t packedNs(uint64_t ns) { return packTime(ns / kNsPerSecond, ns % kNsPerSecond); }

uint64_t packedNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return packTime(static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec));
}

// The error paths of the lock-free readers, out of their way.
[[gnu::cold, gnu::noinline]] int failWith(int err)
{
    errno = err;
    return -1;
}

// --- start and stop ----------------------------------------------------------
//
// One thread at a time owns the record: gpio_epoll_init claims it, and gives
// it back when the start fails or, once started, the monitor thread gives it
// back after it has released everything. While it runs, the read end of the
// stop pipe sits in the thread's epoll set; gpio_epoll_exit writes a byte
// into the write end, which wakes the thread at once. (Closing the end alone
// would not: a child forked meanwhile holds a copy of it.) Whoever takes the
// write end first (exit, or the stopping thread) closes it. The thread
// empties the pipe whenever it wakes by it and stops only when sigma_num,
// which only its own process can clear, says so: a byte that a child wrote
// into its copy wakes it once and changes nothing. A failed thread start
// leaves its registrations in the record, their first values readable,
// until exit or the next start releases them.
//
// A descriptor leaves the record before it is closed, so that a child forked
// at any moment finds in it only descriptors that it holds too. What a
// start or stop opens or closes is not in the record all the time (a value
// file between its open and its entry, a pipe end between leaving the
// record and its close), so every such step runs in a fork window: the fork
// handler holds a fork back until no window is open and keeps new ones
// from opening until the fork has happened; the child then holds exactly
// what the record names, and closes it. Two counts in one atomic word, no
// lock: a window opens only while no fork is under way, so a fork that has
// counted itself waits only for windows opened before it. A thread's own
// windows and forks never wait for each other (a fork from within a
// window, a start or stop from a fork handler).
struct MonitorControl {
    std::atomic<bool> busy{false};
    std::atomic<int> stopWriteFd{-1};
    std::atomic<int> stopReadFd{-1}; // set before the thread starts; closed by it
    bool orphaned = false;           // a failed start's registrations are in the record
    int orphanCount = 0;             // how many; both only while busy
    std::atomic<bool> setUp{false};  // fork handler registered, library kept loaded
    std::atomic<pid_t> process{0};   // whose monitor the state is, once set up
    std::atomic<uint32_t> forkGuard{0};
};
constinit MonitorControl control;

// This thread's open windows, and its forks between their prepare and
// parent steps (a fork handler may fork again). In the static TLS block:
// read without a call, which could allocate, in a fork handler or a child.
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_windows = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_forks = 0;

} // namespace

namespace tavik::gpio {

// One turn of a wait for another thread's window or fork, which takes a few
// system calls, or a start's registrations at most.
void pauseBriefly(int round)
{
    if (round < kYieldRounds) {
        sched_yield();
        return;
    }
    const timespec nap = {0, kNapNs};
    nanosleep(&nap, nullptr);
}

} // namespace tavik::gpio

namespace {

using tavik::gpio::pauseBriefly;

void enterForkWindow()
{
    if (t_windows > 0 || t_forks > 0) {
        // A fork that waits for this thread's windows, or this thread's own
        // fork: waiting would never end.
        control.forkGuard.fetch_add(kWindow, std::memory_order_acq_rel);
    } else {
        uint32_t guard = control.forkGuard.load(std::memory_order_acquire);
        for (int round = 0;; ++round) {
            if (guard >= kFork) {
                pauseBriefly(round);
                guard = control.forkGuard.load(std::memory_order_acquire);
            } else if (control.forkGuard.compare_exchange_weak(
                           guard, guard + kWindow, std::memory_order_acq_rel, std::memory_order_acquire)) {
                break;
            }
        }
    }
    ++t_windows;
}

void leaveForkWindow()
{
    --t_windows;
    control.forkGuard.fetch_sub(kWindow, std::memory_order_acq_rel);
}

// The steps of a start or stop that open or close the monitor's descriptors.
class ForkWindow {
public:
    ForkWindow() { enterForkWindow(); }
    ~ForkWindow() { leaveForkWindow(); }
    ForkWindow(const ForkWindow &) = delete;
    ForkWindow &operator=(const ForkWindow &) = delete;
};

bool tryClaimMonitor()
{
    bool expected = false;
    return control.busy.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

void releaseMonitor() { control.busy.store(false, std::memory_order_release); }

void closeStopWriteEnd()
{
    const int fd = control.stopWriteFd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0)
        close(fd);
}

void closeStopPipe()
{
    const int fd = control.stopReadFd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0)
        close(fd);
    closeStopWriteEnd();
}

// The stop's wake-up. Both ends are non-blocking: a full pipe means a
// wake-up is already waiting.
void wakeMonitor()
{
    const int fd = control.stopWriteFd.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0)
        return;
    // A signal may interrupt even this write.
    while (write(fd, &kStopByte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

// A child has no monitor thread, but the parent's record and copies of
// every descriptor in it: close the copies (they share the epoll set, the
// stop pipe and the files' positions with the parent's) and leave an idle
// monitor, so that a start in the child works. Only this thread runs in the
// child, and only async-signal-safe calls may be made: close, getpid and
// lock-free atomics.
[[gnu::cold]] void forgetParentsMonitor()
{
    storeWord(g_epoll.sigma_num, 0, std::memory_order_release);
    for (int i = 0; i < kMaxEntries; ++i) {
        const int fd = takeWord(g_epoll.fd[i], 0);
        if (fd > 0) {
            storeWord(g_epoll.result[i], -1);
            close(fd);
        }
    }
    const int epollfd = takeWord(g_epoll.epollfd, 0);
    if (epollfd > 0)
        close(epollfd);
    closeStopPipe();
    control.orphaned = false;
    control.orphanCount = 0;
    // Only this thread's own windows and forks (a fork from within one, or
    // from a fork handler) go on here.
    control.forkGuard.store(static_cast<uint32_t>(t_windows) * kWindow +
                                static_cast<uint32_t>(t_forks) * kFork,
                            std::memory_order_relaxed);
    control.busy.store(false, std::memory_order_release);
    control.process.store(getpid(), std::memory_order_release);
}

// The state is the parent's in a child whose fork handler has not run (yet):
// an application's handler registered before the library's runs first, and
// a raw clone runs none. Every entry that changes the state takes it over
// first, so that nothing there writes into the parent's stop pipe or waits
// for the parent's forks.
void takeOverFromParent()
{
    const pid_t owner = control.process.load(std::memory_order_acquire);
    if (owner != 0 && owner != getpid())
        forgetParentsMonitor();
}

// The fork handler's three steps.
[[gnu::cold]] void holdForkOutOfWindows()
{
    takeOverFromParent();
    ++t_forks;
    control.forkGuard.fetch_add(kFork, std::memory_order_acq_rel);
    // This thread's own windows stay open across its fork.
    const auto own = static_cast<uint32_t>(t_windows);
    for (int round = 0; (control.forkGuard.load(std::memory_order_acquire) % kFork) != own; ++round)
        pauseBriefly(round);
}

[[gnu::cold]] void letWindowsOpenAgain()
{
    --t_forks;
    control.forkGuard.fetch_sub(kFork, std::memory_order_acq_rel);
}

[[gnu::cold]] void leaveChildIdle()
{
    --t_forks;
    if (control.process.load(std::memory_order_acquire) != getpid())
        forgetParentsMonitor();
    else // taken over by an earlier handler's call, which counted this fork
        control.forkGuard.fetch_sub(kFork, std::memory_order_acq_rel);
}

// Keeps the library mapped for the rest of the process: its detached thread
// may still be ending, in the library's code, after gpio_epoll_exit has
// returned and the application has closed its handle. Linked into the
// program itself, the library can never be unloaded, and nothing is done.
[[gnu::cold]] void stayLoaded()
{
    Dl_info self;
    if (dladdr(&control, &self) == 0 || self.dli_fname == nullptr)
        return;
    if (dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
        (void)dlerror(); // not left for the application to find
}

// At the first start, never at load: 0, or -1 when the fork handler cannot
// be registered. Only while the monitor is claimed, and outside any fork
// window: a fork may hold the list of handlers while its first steps run.
[[gnu::cold]] int setUpFirstStart()
{
    if (control.setUp.load(std::memory_order_relaxed))
        return 0;
    stayLoaded();
    if (pthread_atfork(holdForkOutOfWindows, letWindowsOpenAgain, leaveChildIdle) != 0)
        return -1;
    control.process.store(getpid(), std::memory_order_release);
    control.setUp.store(true, std::memory_order_relaxed);
    return 0;
}

// --- pin files ---------------------------------------------------------------

// The path of one of a pin's sysfs files.
template <size_t Size = kPathSize> class PinPath {
public:
    PinPath(int pin, const char *file)
    {
        memset(path_, 0, sizeof(path_));
        snprintf(path_, sizeof(path_), kPinPathFmt, pin, file);
    }
    const char *get() const { return path_; }

private:
    char path_[Size];
};

// Writes the characters of text, never its zero byte: 0, or -1 when the
// call fails. A short count is success.
int writeText(int fd, const char *text, size_t len) { return write(fd, text, len) >= 0 ? 0 : -1; }

// Every sysfs file the module opens: close-on-exec, above the standard
// streams. access is O_RDONLY or O_WRONLY.
int openAttribute(const char *path, int access) { return tavik::aboveStdio(open(path, access | O_CLOEXEC)); }

// One write to an attribute file opened write-only for it: 0 or -1.
int writeAttribute(const char *path, std::string_view text)
{
    tavik::UniqueFd fd(openAttribute(path, O_WRONLY));
    if (!fd)
        return -1;
    return writeText(fd.get(), text.data(), text.size());
}

constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Parses like atoi, but only the len bytes given (the buffer is not
// terminated): blanks, an optional sign, then digits up to the first other
// byte. No digits gives 0; out-of-range numbers saturate.
constexpr int parseDecimal(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    value = negative ? -value : std::min(value, kLimit - 1);
    return static_cast<int>(value);
}

// Reads up to 4 bytes of a value file at its current position and parses
// them into *value: 0, or -1 when the read fails.
int readValue(int fd, int *value)
{
    char buf[kValueReadSize];
    const ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0)
        return -1;
    *value = parseDecimal(buf, static_cast<size_t>(got));
    return 0;
}

// Private helpers of this module keep their double-underscore names.
int __gpio_get_io_define(int raw) // NOLINT(bugprone-reserved-identifier): the GPIO module's name for it
{
    if (raw == 0)
        return 0;
    if (raw == 1)
        return 1;
    return -1;
}

int __gpio_io_fd(int pin) // NOLINT(bugprone-reserved-identifier): the GPIO module's name for it
{
    // The held request itself stays with the line; the monitor's copy goes.
    if (onCharacterDevice())
        return tavik::gpio::duplicateRequest(pin);
    return openAttribute(PinPath(pin, kValueFile).get(), O_RDONLY); // -1 when the open fails
}

// --- the monitor's epoll set -------------------------------------------------

// No readiness bit on sysfs: it signals an edge as error/hang-up, which
// epoll reports whatever the mask. A line request signals its events as
// input. Removal passes a record of the same form.
int controlEpoll(int epollfd, int op, int fd)
{
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = onCharacterDevice() ? EPOLLET | EPOLLIN : EPOLLET;
    ev.data.fd = fd;
    return epoll_ctl(epollfd, op, fd, &ev);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the GPIO module's name for it
int __gpio_add_to_epoll(int epollfd, int fd) { return controlEpoll(epollfd, EPOLL_CTL_ADD, fd); }

// NOLINTNEXTLINE(bugprone-reserved-identifier): the GPIO module's name for it
int __gpio_remove_from_epoll(int epollfd, int fd) { return controlEpoll(epollfd, EPOLL_CTL_DEL, fd); }

// Closes the record's epoll instance and the first count entries'
// descriptors, and marks their values unknown.
[[gnu::cold]] void releaseRegistrations(int count)
{
    if (const int epollfd = takeWord(g_epoll.epollfd, 0); epollfd > 0)
        close(epollfd);
    for (int i = 0; i < count; ++i) {
        storeWord(g_epoll.result[i], -1);
        const int fd = takeWord(g_epoll.fd[i], 0);
        if (fd != 0)
            close(fd);
    }
}

// Releases what a failed thread start left in the record. Only while the
// monitor is claimed, in a fork window.
[[gnu::cold]] void releaseOrphans()
{
    if (!control.orphaned)
        return;
    storeWord(g_epoll.sigma_num, 0, std::memory_order_release);
    releaseRegistrations(control.orphanCount);
    control.orphaned = false;
    control.orphanCount = 0;
}

// --- the steps of a start ----------------------------------------------------

// The epoll instance: 0 or -1. Never descriptor 0, which the record reads
// as "no descriptor"; the owner closes it.
int openEpoll(tavik::UniqueFd *epoll)
{
    epoll->reset(tavik::aboveStdio(epoll_create1(EPOLL_CLOEXEC)));
    return epoll->isValid() ? 0 : -1;
}

// The stop pipe, its read end in the epoll set, woken by the byte that
// exit writes: 0 or -1. Without it exit could not wake the thread, so a
// start without it fails.
int openStopPipe(int epollfd, tavik::UniqueFd *readEnd, tavik::UniqueFd *writeEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    readEnd->reset(tavik::aboveStdio(fds[0]));
    writeEnd->reset(tavik::aboveStdio(fds[1]));
    if (!*readEnd || !*writeEnd)
        return -1;
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = readEnd->get();
    return epoll_ctl(epollfd, EPOLL_CTL_ADD, readEnd->get(), &ev) == 0 ? 0 : -1;
}

// Fills the entries in the order of set; each is complete before sigma_num
// counts it. Pins that cannot be exported or opened, and those past the
// last entry, are left out. Returns the number registered.
int registerPins(int epollfd, const gpio_io_set_t *set, int io_num)
{
    int count = 0;
    for (int i = 0; i < io_num && count < kMaxEntries; ++i) {
        const int pin = set[i].pin;
        if (gpio_export(pin) != 0)
            continue;
        const int first = gpio_val_get(pin);
        tavik::UniqueFd value(__gpio_io_fd(pin)); // never 0: see aboveStdio
        if (!value)
            continue;
        const int fd = value.release();
        storeWord(g_epoll.fd[count], fd);
        storeWord(g_epoll.pin[count], pin);
        storeWord(g_epoll.result[count], first);
        storeEdge(count, kNoEdgeYet);
        ++count;
        storeWord(g_epoll.sigma_num, count, std::memory_order_release);
        (void)__gpio_add_to_epoll(epollfd, fd); // a failed add leaves the pin to polls
    }
    return count;
}

// Starts and detaches the thread, which releases count entries at its stop:
// 0, or -1 when it cannot be created. The thread starts with every signal
// blocked: process-directed signals belong to the application's threads,
// and must not cut its wait short.
int startThread(int count)
{
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t tid;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the exported entry's argument is an untyped pointer
    void *const arg = reinterpret_cast<void *>(static_cast<intptr_t>(count));
    const int rc = pthread_create(&tid, nullptr, __gpio_run_thread, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0)
        return -1;
    std::atomic_ref<pthread_t>(g_epoll.tid).store(tid, std::memory_order_relaxed);
    pthread_detach(tid);
    return 0;
}

// --- the thread's cycles -----------------------------------------------------

// The index bound of a cycle, read afresh before each entry so that a stop
// ends a cycle early.
int entryLimit()
{
    return std::clamp(loadWord(g_epoll.sigma_num, std::memory_order_acquire), 0, kMaxEntries);
}

void pollEveryPin()
{
    for (int i = 0; i < entryLimit(); ++i) {
        const int value = gpio_val_get(loadWord(g_epoll.pin[i]));
        storeWord(g_epoll.result[i], value < 0 ? -1 : value);
    }
}

// Empties the stop pipe if it is among the events, so that a byte in it
// wakes the thread once, whoever wrote it. Returns the number of the other
// events: edges of watched pins.
int pinEvents(std::span<const epoll_event> events, int stopReadFd)
{
    int edges = 0;
    for (const epoll_event &event : events) {
        if (event.data.fd != stopReadFd) {
            ++edges;
            continue;
        }
        char sink[kStopDrainSize];
        while (read(stopReadFd, sink, sizeof(sink)) > 0) {
        }
    }
    return edges;
}

bool namedBy(std::span<const epoll_event> events, int fd)
{
    return std::any_of(events.begin(), events.end(), [fd](const epoll_event &e) { return e.data.fd == fd; });
}

// One entry's read of a cycle: 0, or -1 when it fails. A line request
// gives the kernel's stamp of its last edge. On sysfs an entry gets the
// time of its read when the wait named its file (but for the file's own
// first wake-up), or when the read found a new level: an edge during
// another entry's cycle wakes nothing once that cycle has read it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): an entry and its descriptor
int readEntry(int entry, int fd, std::span<const epoll_event> events, int *value)
{
    if (onCharacterDevice()) {
        int64_t stamp = 0;
        if (tavik::gpio::readEdgesAndLevel(fd, &stamp, value) != 0)
            return -1;
        if (stamp != 0)
            storeEdge(entry, packedNs(static_cast<uint64_t>(stamp)));
        return 0;
    }
    (void)lseek(fd, 0, SEEK_SET);
    if (readValue(fd, value) != 0)
        return -1;
    // A value file not yet read wakes the wait once by itself.
    const int before = loadWord(g_epoll.result[entry]);
    const bool named = namedBy(events, fd);
    const bool firstWake =
        named && std::atomic_ref<uint64_t>(g_edgeTime[entry]).load(std::memory_order_relaxed) == kNoEdgeYet;
    if ((before != -1 && before != *value) || (named && !firstWake))
        storeEdge(entry, packedNow());
    else if (firstWake)
        storeEdge(entry, kFileWokeOnce);
    return 0;
}

void rereadEveryPin(int epollfd, std::span<const epoll_event> events)
{
    // Each entry's texts go out as one piece, or not at all, with the
    // cycle's others: the monitor never waits for its standard output.
    tavik::DiagnosticBatch out(stdout);
    for (int i = 0; i < entryLimit(); ++i) {
        const int fd = loadWord(g_epoll.fd[i]);
        tavik::DiagnosticLine line(out);
        line.add(kEventFdFmt, fd);
        if (fd == 0)
            continue;
        int value = 0;
        if (readEntry(i, fd, events, &value) != 0) {
            // Dropped for good: later event cycles skip it, timeout cycles
            // still poll the pin by number.
            const ForkWindow window;
            storeWord(g_epoll.result[i], -1);
            (void)__gpio_remove_from_epoll(epollfd, fd);
            storeWord(g_epoll.fd[i], 0);
            close(fd);
            continue;
        }
        storeWord(g_epoll.result[i], value);
        line.add(kEventReadFmt, value);
    }
}

} // namespace

extern "C" {

TAVIK_EXPORT gpio_epoll_properiy_t g_epoll;

TAVIK_EXPORT const char *g_gpio_chip_path[6] = {
    "/dev/gpiochip0", "/dev/gpiochip1", "/dev/gpiochip2",
    "/dev/gpiochip3", "/dev/gpiochip4", "/dev/gpiochip5",
};

// --- pin access ----------------------------------------------------------------

TAVIK_EXPORT int gpio_export(int pin)
{
    if (onCharacterDevice())
        return tavik::gpio::holdLine(pin);
    if (access(PinPath(pin, kPinDirectory).get(), F_OK) == 0)
        return 0;

    char number[16];
    const int len = snprintf(number, sizeof(number), kPinNumberFmt, pin);
    return writeAttribute(kExportPath, {number, static_cast<size_t>(len)});
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
[[gnu::cold]] TAVIK_EXPORT int gpio_edge(int pin, int edge)
{
    // Only the four names may ever reach the file.
    if (edge < 0 || edge >= kEdgeCount)
        return -1;
    if (onCharacterDevice()) {
        // The messages say what the sysfs files' open and write would.
        const tavik::gpio::Change change = tavik::gpio::setEdge(pin, edge);
        if (change != tavik::gpio::Change::done)
            puts(change == tavik::gpio::Change::notHeld ? kMsgEdgeOpen : kMsgEdgeWrite);
        return change == tavik::gpio::Change::done ? 0 : -1;
    }

    tavik::UniqueFd fd(openAttribute(PinPath(pin, kEdgeFile).get(), O_WRONLY));
    if (!fd) {
        puts(kMsgEdgeOpen);
        return -1;
    }
    const char *name = kEdgeNames[edge];
    if (writeText(fd.get(), name, strlen(name)) != 0) {
        puts(kMsgEdgeWrite);
        return -1;
    }
    return 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
[[gnu::cold]] TAVIK_EXPORT int gpio_direction_set(int pin, int dir)
{
    if (onCharacterDevice())
        return tavik::gpio::setDirection(pin, dir) == tavik::gpio::Change::done ? 0 : -1;
    const PinPath path(pin, kDirectionFile);
    return writeAttribute(path.get(),
                          dir == 0 ? std::string_view(kDirectionIn) : std::string_view(kDirectionOut));
}

[[gnu::cold]] TAVIK_EXPORT int gpio_direction_get(int pinnum, char *dir, int size)
{
    printf(kPinNumFmt, pinnum);
    if (dir == nullptr || size <= 0 || static_cast<unsigned>(pinnum) > kMaxDirectionPin) {
        fputs(kMsgInvalidPara, stdout);
        return -1;
    }
    if (gpio_export(pinnum) != 0)
        return -1;
    if (onCharacterDevice()) {
        // The bytes the sysfs attribute would give.
        const char *text = tavik::gpio::directionText(pinnum);
        if (text == nullptr) {
            fputs(kMsgDirectionOpen, stdout);
            return -1;
        }
        memcpy(dir, text, std::min(strlen(text), static_cast<size_t>(size)));
        return 0;
    }

    const PinPath<kDirectionPathSize> path(pinnum, kDirectionFile);
    tavik::UniqueFd fd(openAttribute(path.get(), O_RDONLY));
    if (!fd) {
        fputs(kMsgDirectionOpen, stdout);
        return -1;
    }
    if (read(fd.get(), dir, static_cast<size_t>(size)) < 0) {
        fd.reset();
        fputs(kMsgDirectionRead, stdout);
        return -1;
    }
    return 0;
}

TAVIK_EXPORT int gpio_val_set(int pin, int value)
{
    if (onCharacterDevice())
        return tavik::gpio::setLevel(pin, value);
    return writeAttribute(PinPath(pin, kValueFile).get(), {value == 0 ? kLevelLow : kLevelHigh, 1});
}

TAVIK_EXPORT int gpio_val_get(int pin)
{
    if (onCharacterDevice())
        return tavik::gpio::levelHoldingLine(pin);
    const PinPath path(pin, kValueFile);
    tavik::UniqueFd fd(openAttribute(path.get(), O_RDONLY));
    if (!fd) {
        if (gpio_export(pin) != 0)
            return -1;
        fd.reset(openAttribute(path.get(), O_RDONLY));
        if (!fd)
            return -1;
    }
    int value = 0;
    const int rc = readValue(fd.get(), &value);
    fd.reset();
    return rc == 0 ? __gpio_get_io_define(value) : -1;
}

[[gnu::cold]] TAVIK_EXPORT int gpio_unexport(int pin)
{
    // The monitor's entry would lose its file, or keep the line requested
    // through its copy after the release: not while it watches the pin.
    const int count = std::min(loadWord(g_epoll.sigma_num, std::memory_order_acquire), kMaxEntries);
    for (int i = 0; i < count; ++i)
        if (loadWord(g_epoll.pin[i]) == pin)
            return failWith(EBUSY);
    if (onCharacterDevice())
        return tavik::gpio::releaseLine(pin);
    if (access(PinPath(pin, kPinDirectory).get(), F_OK) != 0)
        return 0;
    char number[16];
    const int len = snprintf(number, sizeof(number), kPinNumberFmt, pin);
    return writeAttribute(kUnexportPath, {number, static_cast<size_t>(len)});
}

// --- input monitor -------------------------------------------------------------

[[gnu::cold]] TAVIK_EXPORT int gpio_epoll_init(gpio_io_set_t *set, int io_num)
{
    if (set == nullptr && io_num > 0)
        return -1;
    takeOverFromParent();
    if (!tryClaimMonitor())
        return -1; // a monitor thread still owns the record

    if (setUpFirstStart() != 0) {
        releaseMonitor();
        return -1;
    }
    int count = 0;
    {
        const ForkWindow window; // closes the owners below before it ends
        // A retry after a failed start registers its pins anew: no pin twice.
        releaseOrphans();

        tavik::UniqueFd epoll;
        tavik::UniqueFd stopRead;
        tavik::UniqueFd stopWrite;
        if (openEpoll(&epoll) != 0 || openStopPipe(epoll.get(), &stopRead, &stopWrite) != 0) {
            releaseMonitor();
            return -1;
        }
        const int epollfd = epoll.release();
        storeWord(g_epoll.epollfd, epollfd);
        count = registerPins(epollfd, set, io_num);

        control.stopReadFd.store(stopRead.release(), std::memory_order_release);
        control.stopWriteFd.store(stopWrite.release(), std::memory_order_release);
    }
    // Outside the window: creating a thread may need what another fork
    // handler holds while a fork waits for the window.
    if (startThread(count) != 0) {
        const ForkWindow window;
        closeStopPipe();
        control.orphaned = true;
        control.orphanCount = count;
        releaseMonitor();
        return -1;
    }
    return 0;
}

TAVIK_EXPORT int gpio_val_get_buf(int pin)
{
    const int count = std::min(loadWord(g_epoll.sigma_num, std::memory_order_acquire), kMaxEntries);
    for (int i = 0; i < count; ++i)
        if (loadWord(g_epoll.pin[i]) == pin)
            return __gpio_get_io_define(loadWord(g_epoll.result[i]));
    return -1;
}

TAVIK_EXPORT int gpio_edge_time(int pin, struct timespec *ts)
{
    if (ts == nullptr)
        return failWith(EINVAL);
    const int count = std::min(loadWord(g_epoll.sigma_num, std::memory_order_acquire), kMaxEntries);
    for (int i = 0; i < count; ++i) {
        if (loadWord(g_epoll.pin[i]) != pin)
            continue;
        const uint64_t packed = std::atomic_ref<uint64_t>(g_edgeTime[i]).load(std::memory_order_relaxed);
        if (packed <= kFileWokeOnce)
            return failWith(ENOENT);
        ts->tv_sec = static_cast<time_t>(packed >> kNsBits);
        ts->tv_nsec = static_cast<long>(packed & ((uint64_t{1} << kNsBits) - 1));
        return 0;
    }
    return failWith(ESRCH);
}

TAVIK_EXPORT int gpio_epoll_exit(void)
{
    takeOverFromParent(); // a child's stop must not wake the parent's thread
    storeWord(g_epoll.sigma_num, 0, std::memory_order_release);
    const ForkWindow window;
    wakeMonitor();
    // No thread exists to release what a failed start left behind.
    if (tryClaimMonitor()) {
        releaseOrphans();
        releaseMonitor();
    }
    return 0;
}

TAVIK_EXPORT void *__gpio_run_thread(void *arg)
{
    // The count comes from the start: sigma_num is already 0 at the stop.
    const int registered =
        static_cast<int>(std::clamp<intptr_t>(reinterpret_cast<intptr_t>(arg), 0, kMaxEntries));
    const int epollfd = loadWord(g_epoll.epollfd);
    const int stopReadFd = control.stopReadFd.load(std::memory_order_acquire);
    epoll_event events[kMaxEvents];
    for (;;) {
        const int ready = epoll_wait(epollfd, events, kMaxEvents, kWaitTimeoutMs);
        const int edges = ready > 0 ? pinEvents({events, static_cast<size_t>(ready)}, stopReadFd) : 0;
        if (ready < 0)
            tavik::reportError(stderr, kMsgEpollWait);
        else if (ready == 0)
            pollEveryPin();
        else if (edges > 0)
            rereadEveryPin(epollfd, {events, static_cast<size_t>(ready)}); // every pin, whichever woke us
        if (loadWord(g_epoll.sigma_num, std::memory_order_acquire) == 0)
            break;
    }

    {
        const ForkWindow window;
        closeStopPipe();
        releaseRegistrations(registered);
    }
    releaseMonitor();
    // A return, not pthread_exit: that would unwind through libgcc_s, which
    // a minimal image may not have (glibc aborts the process without it).
    return nullptr;
}

} // extern "C"
