// SPDX-License-Identifier: MIT
// Stand-ins for access(), open(), pipe2(), pthread_create(), epoll_create1()
// and epoll_wait(), for the GPIO suites: what the host cannot do or would take
// too long for (create a pin's directory on export, hand out descriptor 0,
// refuse a thread or an epoll instance, let 500 s pass). Unarmed, each passes
// the call on.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavik::test {

// The library picks its GPIO interface at its first GPIO call, by whether
// /sys/class/gpio/export exists. The suites' kernel has sysfs GPIO even
// where a test removed the file before that call; after this call (made
// before the process's first GPIO call) it has none.
void kernelWithoutSysfsGpio();

// Runs before every open() of path by the library (and anyone else in the
// process), with the open's flags.
void onOpen(const std::string &path, std::function<void(int flags)> hook);
// Read-only opens of path return descriptor 0 (the real descriptor moved
// there) instead of its own number.
void handOutZeroFor(const std::string &path);
void clearOpenHooks();

// The next count pipe2() calls fail with err, without opening anything.
void failPipes(int count, int err);

// The next count epoll_create1() calls fail with err, without opening anything.
void failEpollCreates(int count, int err);

// The next count thread starts fail with err, without starting anything.
void failThreadStarts(int count, int err);
int threadStartAttempts();
// The start argument of the last thread start that was passed on.
void *lastThreadStartArg();

// The next epoll_wait waits until releaseWait() and then reports a timeout,
// as if its whole timeout had passed without an event.
void holdNextWaitAsTimeout();
void releaseWait();
struct WaitCall {
    int maxEvents;
    int timeoutMs;
};
std::vector<WaitCall> waitCalls();

} // namespace tavik::test
