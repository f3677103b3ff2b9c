#include "syscall_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>

namespace tavik::test {
namespace {

std::mutex g_mutex;
std::map<std::string, std::function<void(int)>> g_openHooks;
std::string g_zeroPath;
int g_failStarts = 0;
int g_failErr = 0;
int g_startAttempts = 0;
void *g_lastArg = nullptr;
thread_local bool t_inHook = false;
std::condition_variable g_waitReleased;
bool g_holdWait = false;
bool g_waitHeld = false; // a wait is parked until releaseWait()
std::vector<WaitCall> g_waitCalls;

} // namespace

void onOpen(const std::string &path, std::function<void(int flags)> hook)
{
    std::lock_guard lock(g_mutex);
    g_openHooks[path] = std::move(hook);
}

void handOutZeroFor(const std::string &path)
{
    std::lock_guard lock(g_mutex);
    g_zeroPath = path;
}

void clearOpenHooks()
{
    std::lock_guard lock(g_mutex);
    g_openHooks.clear();
    g_zeroPath.clear();
}

void failThreadStarts(int count, int err)
{
    std::lock_guard lock(g_mutex);
    g_failStarts = count;
    g_failErr = err;
}

int threadStartAttempts()
{
    std::lock_guard lock(g_mutex);
    return g_startAttempts;
}

void *lastThreadStartArg()
{
    std::lock_guard lock(g_mutex);
    return g_lastArg;
}

void holdNextWaitAsTimeout()
{
    std::lock_guard lock(g_mutex);
    g_holdWait = true;
}

void releaseWait()
{
    std::lock_guard lock(g_mutex);
    g_holdWait = false;
    g_waitHeld = false;
    g_waitReleased.notify_all();
}

std::vector<WaitCall> waitCalls()
{
    std::lock_guard lock(g_mutex);
    return g_waitCalls;
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    using OpenFn = int (*)(const char *, int, ...);
    static const auto realOpen = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));

    std::function<void(int)> hook;
    bool toZero = false;
    if (!t_inHook) {
        std::lock_guard lock(g_mutex);
        if (auto it = g_openHooks.find(path); it != g_openHooks.end())
            hook = it->second;
        toZero = g_zeroPath == path && (flags & O_ACCMODE) == O_RDONLY;
    }
    if (hook) {
        t_inHook = true;
        hook(flags);
        t_inHook = false;
    }
    const int fd = realOpen(path, flags, mode);
    if (!toZero || fd <= 0)
        return fd;
    dup2(fd, 0);
    close(fd);
    return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    {
        std::lock_guard lock(g_mutex);
        ++g_startAttempts;
        if (g_failStarts > 0) {
            --g_failStarts;
            return g_failErr;
        }
        g_lastArg = arg;
    }
    return realCreate(thread, attr, start, arg);
}

int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    using WaitFn = int (*)(int, epoll_event *, int, int);
    static const auto realWait = reinterpret_cast<WaitFn>(dlsym(RTLD_NEXT, "epoll_wait"));
    {
        std::unique_lock lock(g_mutex);
        g_waitCalls.push_back({maxevents, timeout});
        if (g_holdWait) {
            g_holdWait = false;
            g_waitHeld = true;
            g_waitReleased.wait(lock, [] { return !g_waitHeld; });
            return 0;
        }
    }
    return realWait(epfd, events, maxevents, timeout);
}

} // extern "C"
