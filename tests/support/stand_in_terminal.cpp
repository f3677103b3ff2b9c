// SPDX-License-Identifier: MIT
#include "stand_in_terminal.h"

#include <stdarg.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "stand_in.h"

namespace tavik::test {
namespace {

// Stands between the library and the terminal calls, so that a test can see what was asked and
// make chosen calls fail. The wrappers log to shared records, consult a Fault where one exists,
// and otherwise use the real function's result. Separately, one descriptor at a time can have a
// fake output queue, which TIOCOUTQ reads and drains and tcflush() empties. resetTerminalCalls()
// returns all of this to its idle state between tests.
struct FdRead {
    int fd;
    ReadCall call;
};

constinit CallLog<FdRead> g_reads;
constinit Fault g_readFault;
constinit std::mutex g_appliedMutex;
// The settings last handed to tcsetattr(); empty until the first call and after a reset.
constinit std::optional<termios> g_applied;
constinit Fault g_settingsFault;
constinit Fault g_inputSpeedFault;
constinit Fault g_outputSpeedFault;
constinit CallLog<FlushCall> g_flushes;
constinit CallLog<DrainCall> g_drains;
constinit Fault g_drainFault;
constinit std::atomic<int> g_timeCalls{0};
constinit std::mutex g_queueMutex;
// -1 means that no descriptor has a fake queue.
constinit int g_queueFd = -1;
constinit int g_queueBytes = 0;
constinit int g_queuePerLook = 0;
constinit int g_queueLooks = 0;

} // namespace

std::vector<ReadCall> readCalls(int fd)
{
    std::vector<ReadCall> calls;
    for (const FdRead &r : g_reads.all())
        if (r.fd == fd)
            calls.push_back(r.call);
    return calls;
}

// Tied to one descriptor, so that reads elsewhere in the process do not use up the count.
void failReads(int fd, int count, int err) { g_readFault.arm(count, err, fd); }

std::optional<termios> lastAppliedSettings()
{
    std::lock_guard lock(g_appliedMutex);
    return g_applied;
}

void failSettings(int count, int err) { g_settingsFault.arm(count, err); }
void failInputSpeeds(int count, int err) { g_inputSpeedFault.arm(count, err); }
void failOutputSpeeds(int count, int err) { g_outputSpeedFault.arm(count, err); }
std::vector<FlushCall> flushCalls() { return g_flushes.all(); }
std::vector<DrainCall> drainCalls() { return g_drains.all(); }
void failDrains(int count, int err) { g_drainFault.arm(count, err); }
int timeCalls() { return g_timeCalls; }

void fakeOutputQueue(int fd, int bytes, int perLook)
{
    std::lock_guard lock(g_queueMutex);
    // Replaces any earlier fake queue, including one on another descriptor, and starts the look
    // count afresh.
    g_queueFd = fd;
    g_queueBytes = bytes;
    g_queuePerLook = perLook;
    g_queueLooks = 0;
}

int outputQueueLooks()
{
    std::lock_guard lock(g_queueMutex);
    return g_queueLooks;
}

void resetTerminalCalls()
{
    g_reads.clear();
    {
        std::lock_guard lock(g_appliedMutex);
        g_applied.reset();
    }
    for (Fault *f : {&g_readFault, &g_settingsFault, &g_inputSpeedFault, &g_outputSpeedFault, &g_drainFault})
        f->disarm();
    g_flushes.clear();
    g_drains.clear();
    g_timeCalls = 0;
    // Switches the fake queue off; it takes g_queueMutex itself, so that must not be held here.
    fakeOutputQueue(-1, 0, 0);
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

ssize_t read(int fd, void *buf, size_t count)
{
    static const auto next = nextDefinition(&::read, "read");
    if (g_readFault.strikes(fd)) {
        // Adding to the log may change errno, so the error is put back afterwards for the caller
        // to see. The same is done around the log entry for a real read below.
        const int err = errno;
        g_reads.add({fd, {count, -1}});
        errno = err;
        return -1;
    }
    const ssize_t n = next(fd, buf, count);
    const int err = errno;
    g_reads.add({fd, {count, n}});
    errno = err;
    return n;
}

int tcsetattr(int fd, int action, const termios *t) noexcept
{
    static const auto next = nextDefinition(&::tcsetattr, "tcsetattr");
    {
        std::lock_guard lock(g_appliedMutex);
        // Stored before the fault is consulted, so lastAppliedSettings() also shows settings whose
        // call then failed.
        g_applied = *t;
    }
    if (g_settingsFault.strikes())
        return -1;
    return next(fd, action, t);
}

int cfsetispeed(termios *t, speed_t speed) noexcept
{
    static const auto next = nextDefinition(&::cfsetispeed, "cfsetispeed");
    return g_inputSpeedFault.strikes() ? -1 : next(t, speed);
}

int cfsetospeed(termios *t, speed_t speed) noexcept
{
    static const auto next = nextDefinition(&::cfsetospeed, "cfsetospeed");
    return g_outputSpeedFault.strikes() ? -1 : next(t, speed);
}

int tcflush(int fd, int queues) noexcept
{
    static const auto next = nextDefinition(&::tcflush, "tcflush");
    g_flushes.add({fd, queues});
    // TCIFLUSH discards input only and so leaves the fake output queue as it is.
    if (queues == TCOFLUSH || queues == TCIOFLUSH) {
        std::lock_guard lock(g_queueMutex);
        if (fd == g_queueFd)
            g_queueBytes = 0;
    }
    return next(fd, queues);
}

int tcdrain(int fd)
{
    static const auto next = nextDefinition(&::tcdrain, "tcdrain");
    // Taken before the drain starts, so that the record is ordered by its beginning even though it
    // is logged only when the drain has returned.
    const uint64_t began = nextCallOrdinal();
    const int rc = next(fd);
    g_drains.add({fd, began});
    // An armed fault replaces only the result: the real drain has already run.
    return g_drainFault.strikes() ? -1 : rc;
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto next = nextDefinition(&::ioctl, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCOUTQ) {
        std::lock_guard lock(g_queueMutex);
        // The second test keeps a call on descriptor -1 from matching the switched-off value; it
        // goes to the real ioctl() instead.
        if (fd == g_queueFd && g_queueFd >= 0) {
            ++g_queueLooks;
            *static_cast<int *>(arg) = g_queueBytes;
            // Shrinks after answering, so the first look sees the full amount: 10 bytes at 4 per
            // look read as 10, 6, 2 and then 0. With 0 per look the queue stays full until it is
            // flushed or replaced.
            g_queueBytes = std::max(g_queueBytes - g_queuePerLook, 0);
            return 0;
        }
    }
    return next(fd, request, arg);
}

time_t time(time_t *t) noexcept
{
    static const auto next = nextDefinition(&::time, "time");
    ++g_timeCalls;
    return next(t);
}

} // extern "C"
