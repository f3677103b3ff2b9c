// SPDX-License-Identifier: MIT
#include "stand_in_gpio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

#include "stand_in.h"

namespace tavik::test {
namespace {

struct OpenHooks {
    std::map<std::string, std::function<void(int)>> before;
    std::string zeroPath;
};

// A parked epoll_wait, released by the test.
struct HeldWait {
    std::condition_variable released;
    bool next = false; // the next wait is to be held
    bool held = false; // a wait is parked now
};

constinit std::mutex g_mutex;
constinit OpenHooks *g_open = nullptr; // never freed, see stand_in.h
constinit HeldWait *g_wait = nullptr;  // likewise
constinit Fault g_pipeFault;
constinit Fault g_epollFault;
constinit Fault g_threadFault;
constinit std::atomic<int> g_startAttempts{0};
constinit std::atomic<void *> g_lastArg{nullptr};
constinit CallLog<WaitCall> g_waitCalls;
constinit std::atomic<bool> g_withoutSysfs{false};
constexpr char kSysfsExport[] = "/sys/class/gpio/export";
thread_local bool t_inHook = false;

// Both only under g_mutex.
OpenHooks &openHooks()
{
    if (g_open == nullptr)
        g_open = new OpenHooks;
    return *g_open;
}

HeldWait &heldWait()
{
    if (g_wait == nullptr)
        g_wait = new HeldWait;
    return *g_wait;
}

} // namespace

void onOpen(const std::string &path, std::function<void(int flags)> hook)
{
    std::lock_guard lock(g_mutex);
    openHooks().before[path] = std::move(hook);
}

void handOutZeroFor(const std::string &path)
{
    std::lock_guard lock(g_mutex);
    openHooks().zeroPath = path;
}

void clearOpenHooks()
{
    std::lock_guard lock(g_mutex);
    openHooks() = {};
}

void kernelWithoutSysfsGpio() { g_withoutSysfs = true; }

void failPipes(int count, int err) { g_pipeFault.arm(count, err); }
void failEpollCreates(int count, int err) { g_epollFault.arm(count, err); }
void failThreadStarts(int count, int err) { g_threadFault.arm(count, err); }
int threadStartAttempts() { return g_startAttempts; }
void *lastThreadStartArg() { return g_lastArg; }

void holdNextWaitAsTimeout()
{
    std::lock_guard lock(g_mutex);
    heldWait().next = true;
}

void releaseWait()
{
    std::lock_guard lock(g_mutex);
    heldWait().next = false;
    heldWait().held = false;
    heldWait().released.notify_all();
}

std::vector<WaitCall> waitCalls() { return g_waitCalls.all(); }

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

int access(const char *path, int mode) noexcept
{
    static const auto next = nextDefinition(&::access, "access");
    if (strcmp(path, kSysfsExport) != 0)
        return next(path, mode);
    if (!g_withoutSysfs)
        return 0;
    errno = ENOENT;
    return -1;
}

int open(const char *path, int flags, ...)
{
    static const auto next = nextDefinition(&::open, "open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    std::function<void(int)> hook;
    bool toZero = false;
    if (!t_inHook) {
        std::lock_guard lock(g_mutex);
        if (auto it = openHooks().before.find(path); it != openHooks().before.end())
            hook = it->second;
        toZero = openHooks().zeroPath == path && (flags & O_ACCMODE) == O_RDONLY;
    }
    if (hook) {
        t_inHook = true;
        hook(flags);
        t_inHook = false;
    }
    const int fd = next(path, flags, mode);
    if (!toZero || fd <= 0)
        return fd;
    dup2(fd, 0);
    close(fd);
    return 0;
}

// What a caller built with _FORTIFY_SOURCE (a distribution's flags) calls
// for an open whose flags the compiler cannot see: the same open.
int __open_2(const char *path, int flags) { return open(path, flags); }

int pipe2(int fds[2], int flags) noexcept
{
    static const auto next = nextDefinition(&::pipe2, "pipe2");
    return g_pipeFault.strikes() ? -1 : next(fds, flags);
}

int epoll_create1(int flags) noexcept
{
    static const auto next = nextDefinition(&::epoll_create1, "epoll_create1");
    return g_epollFault.strikes() ? -1 : next(flags);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) noexcept
{
    static const auto next = nextDefinition(&::pthread_create, "pthread_create");
    ++g_startAttempts;
    if (const int err = g_threadFault.strike(); err != 0)
        return err;
    g_lastArg = arg;
    return next(thread, attr, start, arg);
}

int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    static const auto next = nextDefinition(&::epoll_wait, "epoll_wait");
    {
        // Logged under the lock that decides the hold: a test that sees the
        // call and then releases the wait must find it held, not about to
        // be (it would pass on to the real wait, 500 s long).
        std::unique_lock lock(g_mutex);
        g_waitCalls.add({maxevents, timeout});
        HeldWait &wait = heldWait();
        if (wait.next) {
            wait.next = false;
            wait.held = true;
            wait.released.wait(lock, [&] { return !wait.held; });
            return 0;
        }
    }
    return next(epfd, events, maxevents, timeout);
}

} // extern "C"
