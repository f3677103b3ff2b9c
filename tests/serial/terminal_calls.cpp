/*
 * Replaces read, three terminal functions and time for the whole test program with definitions
 * that record their calls and still do the real work unless a failure is armed. Records and armed
 * failures are process-wide and guarded by one mutex. A test arms a failure, runs the code under
 * test, then takes copies of the records; resetTerminalCalls clears both before the next round.
 */
#include "terminal_calls.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "syscall_faults.h"

namespace tavik::test {
namespace {

std::mutex g_mutex;
struct FdRead {
    int fd;
    ReadCall call;
};
std::vector<FdRead> g_reads;
int g_readFaultFd = -1;
int g_readFaultErr = 0;
std::optional<termios> g_applied;
std::vector<FlushCall> g_flushes;
std::vector<DrainCall> g_drains;
int g_drainFaultErr = 0;
int g_timeCalls = 0;

// Finds the definition after this program's own in the search order, the C library's; calling
// tcsetattr by name here would only recurse.
template <typename Fn> Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

std::vector<ReadCall> readCalls(int fd)
{
    std::lock_guard lock(g_mutex);
    std::vector<ReadCall> calls;
    for (const FdRead &r : g_reads)
        if (r.fd == fd)
            calls.push_back(r.call);
    return calls;
}

void failNextRead(int fd, int err)
{
    std::lock_guard lock(g_mutex);
    g_readFaultFd = fd;
    g_readFaultErr = err;
}

std::optional<termios> lastAppliedSettings()
{
    std::lock_guard lock(g_mutex);
    return g_applied;
}

std::vector<FlushCall> flushCalls()
{
    std::lock_guard lock(g_mutex);
    return g_flushes;
}

std::vector<DrainCall> drainCalls()
{
    std::lock_guard lock(g_mutex);
    return g_drains;
}

void failNextDrain(int err)
{
    std::lock_guard lock(g_mutex);
    g_drainFaultErr = err;
}

int timeCalls()
{
    std::lock_guard lock(g_mutex);
    return g_timeCalls;
}

void resetTerminalCalls()
{
    std::lock_guard lock(g_mutex);
    g_reads.clear();
    g_readFaultFd = -1;
    g_readFaultErr = 0;
    g_applied.reset();
    g_flushes.clear();
    g_drains.clear();
    g_drainFaultErr = 0;
    g_timeCalls = 0;
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

ssize_t read(int fd, void *buf, size_t count)
{
    {
        std::lock_guard lock(g_mutex);
        // Used up at once, without asking the kernel, so waiting data stays unread: after
        // failNextRead(5, EIO), read(5, buf, 16) records {16, -1} and the next read of 5 is real.
        if (fd == g_readFaultFd) {
            g_readFaultFd = -1;
            g_reads.push_back({fd, {count, -1}});
            errno = g_readFaultErr;
            return -1;
        }
    }
    // Runs unlocked, since a read that blocks would hold up the other recorded calls.
    const ssize_t n = syscall(SYS_read, fd, buf, count);
    // Locking and growing the vector may change errno.
    const int err = errno;
    {
        std::lock_guard lock(g_mutex);
        g_reads.push_back({fd, {count, n}});
    }
    errno = err;
    return n;
}

int tcsetattr(int fd, int action, const termios *t) noexcept
{
    {
        std::lock_guard lock(g_mutex);
        // Stored before the call, so settings that the real function refuses are kept too.
        g_applied = *t;
    }
    return next<int (*)(int, int, const termios *)>("tcsetattr")(fd, action, t);
}

int tcflush(int fd, int queues) noexcept
{
    {
        std::lock_guard lock(g_mutex);
        g_flushes.push_back({fd, queues});
    }
    return next<int (*)(int, int)>("tcflush")(fd, queues);
}

int tcdrain(int fd)
{
    const int writes = writeCalls(fd);
    const int rc = next<int (*)(int)>("tcdrain")(fd);
    std::lock_guard lock(g_mutex);
    g_drains.push_back({fd, writes});
    // The real drain has already run; an armed failure replaces only its result, whatever the
    // descriptor.
    if (g_drainFaultErr != 0) {
        errno = std::exchange(g_drainFaultErr, 0);
        return -1;
    }
    return rc;
}

time_t time(time_t *t) noexcept
{
    {
        std::lock_guard lock(g_mutex);
        ++g_timeCalls;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t != nullptr)
        *t = ts.tv_sec;
    return ts.tv_sec;
}
}
