// SPDX-License-Identifier: MIT
#include "stand_in_writes.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "stand_in.h"

namespace tavik::test {
namespace {

// State of the one watched descriptor, guarded by g_mutex. With fd at -1, before failWrites names
// one, no open descriptor matches and nothing is counted.
struct WriteWatch {
    int fd = -1;
    int failures = 0;
    int err = 0;
    int calls = 0;
    uint64_t lastOrdinal = 0;
};

constinit std::mutex g_mutex;
constinit WriteWatch g_watch;
constinit CallLog<unsigned> g_usleeps;

} // namespace

void failWrites(int fd, int count, int err)
{
    std::lock_guard lock(g_mutex);
    // The whole record is replaced, so naming the same descriptor again also restarts its count
    // and ordinal at 0.
    g_watch = {fd, count, err, 0, 0};
}

void clearWriteFaults()
{
    std::lock_guard lock(g_mutex);
    // Just the remaining failures go: the descriptor stays watched and its writes are still
    // counted.
    g_watch.failures = 0;
}

int writeCalls(int fd)
{
    std::lock_guard lock(g_mutex);
    return fd == g_watch.fd ? g_watch.calls : 0;
}

uint64_t lastWriteOrdinal(int fd)
{
    std::lock_guard lock(g_mutex);
    return fd == g_watch.fd ? g_watch.lastOrdinal : 0;
}

int usleepCalls() { return static_cast<int>(g_usleeps.all().size()); }
std::vector<unsigned> usleepArgs() { return g_usleeps.all(); }
void resetUsleep() { g_usleeps.clear(); }

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    static const auto next = nextDefinition(&::write, "write");
    {
        std::lock_guard lock(g_mutex);
        if (fd == g_watch.fd) {
            ++g_watch.calls;
            // Counted and numbered before the failure check, so a refused write shows up in
            // writeCalls() and lastWriteOrdinal() too.
            g_watch.lastOrdinal = nextCallOrdinal();
            if (g_watch.failures > 0) {
                --g_watch.failures;
                errno = g_watch.err;
                return -1;
            }
        }
    }
    // Passed on after the lock is released, so a write that blocks does not hold up other threads.
    return next(fd, buf, count);
}

int usleep(useconds_t usec)
{
    static const auto next = nextDefinition(&::usleep, "usleep");
    g_usleeps.add(usec);
    return next(usec);
}

} // extern "C"
