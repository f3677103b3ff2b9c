/*
 * Puts its own open, pipe2, pthread_create and epoll_wait in front of the C library's, so that a
 * test can run code at an open, make calls fail or hold a wait back. The control functions store
 * their settings in one shared state under g_mutex. The extern "C" functions consult that state
 * and then either answer themselves or forward to the next definition, found with
 * dlsym(RTLD_NEXT). A setting has to be stored before the call it is meant for, and the real
 * function is called with the mutex released.
 */
#include "syscall_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>

namespace tavik::test {
namespace {

// The state lives on the heap and is never destroyed: a detached monitor
// thread may still pass through a hook while the process exits.
struct HookState {
    // The key is matched against the path string exactly as the caller passes it, so another
    // spelling of the same file runs no hook.
    std::map<std::string, std::function<void(int)>> openHooks;
    std::string zeroPath;
    int failPipes = 0;
    int failPipeErr = 0;
    int failStarts = 0;
    int failErr = 0;
    int startAttempts = 0;
    void *lastArg = nullptr;
    std::condition_variable waitReleased;
    // Good for one wait: the next epoll_wait clears it and sets waitHeld instead.
    bool holdWait = false;
    bool waitHeld = false; // a wait is parked until releaseWait()
    std::vector<WaitCall> waitCalls;
};

std::mutex g_mutex; // trivially destructible
HookState &state()
{
    static HookState *s = new HookState;
    return *s;
}
// Set while this thread runs an open hook. An open made by the hook then goes straight to the real
// one; otherwise a hook that opens its own path would call itself without end.
thread_local bool t_inHook = false;

} // namespace

void onOpen(const std::string &path, std::function<void(int flags)> hook)
{
    std::lock_guard lock(g_mutex);
    state().openHooks[path] = std::move(hook);
}

void handOutZeroFor(const std::string &path)
{
    std::lock_guard lock(g_mutex);
    state().zeroPath = path;
}

void clearOpenHooks()
{
    std::lock_guard lock(g_mutex);
    state().openHooks.clear();
    state().zeroPath.clear();
}

void failPipes(int count, int err)
{
    std::lock_guard lock(g_mutex);
    state().failPipes = count;
    state().failPipeErr = err;
}

void failThreadStarts(int count, int err)
{
    std::lock_guard lock(g_mutex);
    state().failStarts = count;
    state().failErr = err;
}

int threadStartAttempts()
{
    std::lock_guard lock(g_mutex);
    return state().startAttempts;
}

void *lastThreadStartArg()
{
    std::lock_guard lock(g_mutex);
    return state().lastArg;
}

void holdNextWaitAsTimeout()
{
    std::lock_guard lock(g_mutex);
    state().holdWait = true;
}

void releaseWait()
{
    std::lock_guard lock(g_mutex);
    // Also disarms a hold that no wait has taken up yet, so a later wait is not parked after the
    // release.
    state().holdWait = false;
    state().waitHeld = false;
    state().waitReleased.notify_all();
}

std::vector<WaitCall> waitCalls()
{
    std::lock_guard lock(g_mutex);
    return state().waitCalls;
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

    // The hook is copied under the lock and called after it is released: a hook may then call
    // onOpen() or clearOpenHooks(), which take the same non-recursive mutex.
    std::function<void(int)> hook;
    bool toZero = false;
    if (!t_inHook) {
        std::lock_guard lock(g_mutex);
        if (auto it = state().openHooks.find(path); it != state().openHooks.end())
            hook = it->second;
        toZero = state().zeroPath == path && (flags & O_ACCMODE) == O_RDONLY;
    }
    if (hook) {
        t_inHook = true;
        hook(flags);
        t_inHook = false;
    }
    const int fd = realOpen(path, flags, mode);
    // A failure (-1) keeps its errno, and a descriptor that is already 0 needs no move.
    if (!toZero || fd <= 0)
        return fd;
    // If the real open returned 7, descriptor 0 becomes a copy of it, 7 is closed and the caller
    // gets 0.
    dup2(fd, 0);
    close(fd);
    return 0;
}

int pipe2(int fds[2], int flags)
{
    using PipeFn = int (*)(int *, int);
    static const auto realPipe = reinterpret_cast<PipeFn>(dlsym(RTLD_NEXT, "pipe2"));
    {
        std::lock_guard lock(g_mutex);
        if (state().failPipes > 0) {
            --state().failPipes;
            errno = state().failPipeErr;
            return -1;
        }
    }
    return realPipe(fds, flags);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using CreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto realCreate = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    {
        std::lock_guard lock(g_mutex);
        // Counts the starts that are made to fail as well.
        ++state().startAttempts;
        if (state().failStarts > 0) {
            --state().failStarts;
            // pthread_create reports an error through its return value, not through errno as pipe2
            // does.
            return state().failErr;
        }
        state().lastArg = arg;
    }
    return realCreate(thread, attr, start, arg);
}

int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    using WaitFn = int (*)(int, epoll_event *, int, int);
    static const auto realWait = reinterpret_cast<WaitFn>(dlsym(RTLD_NEXT, "epoll_wait"));
    {
        // The wait below must give the mutex up while parked, or releaseWait() could not take it.
        std::unique_lock lock(g_mutex);
        // Recorded before parking, so a test can see the call while its thread is still held.
        state().waitCalls.push_back({maxevents, timeout});
        if (state().holdWait) {
            state().holdWait = false;
            state().waitHeld = true;
            state().waitReleased.wait(lock, [] { return !state().waitHeld; });
            // Zero means a timeout without events, however long the thread was really parked.
            return 0;
        }
    }
    return realWait(epfd, events, maxevents, timeout);
}

} // extern "C"
