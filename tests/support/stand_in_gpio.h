// SPDX-License-Identifier: MIT
// Stand-ins for access(), open(), pipe2(), pthread_create(), epoll_create1()
// and epoll_wait(), for the GPIO suites: what the host cannot do or would take
// too long for (create a pin's directory on export, hand out descriptor 0,
// refuse a thread or an epoll instance, let 500 s pass). Unarmed, each passes
// the call on.
//
// And a kernel with GPIO character devices but without sysfs GPIO, which
// the host lacks: "/sys/kernel/debug/gpio", chips "/dev/gpiochipN" and their
// lines, with open(), ioctl() and read() standing in for the kernel's (Linux
// 6.1, drivers/gpio/gpiolib-cdev.c). A line request is a pipe's read end,
// known by its inode, so duplicates of it are the same request; its edge
// events are whole struct gpio_v2_line_event records in the pipe. The
// request holds its lines until the last descriptor on it is closed.
#pragma once

#include <linux/gpio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::test {

// The library picks its GPIO interface at its first GPIO call, by whether
// /sys/class/gpio/export exists. The suites' kernel has sysfs GPIO even
// where a test removed the file before that call; after this call (made
// before the process's first GPIO call) it has none, and the character
// devices below take the place of the real paths.
void kernelWithoutSysfsGpio();

// --- the character devices (after kernelWithoutSysfsGpio) -----------------
// The text that "/sys/kernel/debug/gpio" holds; without one (and after
// removeDebugfsGpio) its open fails with ENOENT. Each read() of it returns at
// most chunk bytes when a chunk is set (0: as much as asked for).
void setDebugfsGpio(const std::string &text);
void removeDebugfsGpio();
void debugfsReadsOfAtMost(size_t chunk);

// A chip "/dev/gpiochipN" with every line an input at level 0, free. The
// name is what GPIO_GET_CHIPINFO_IOCTL reports, "gpiochipN" when empty.
void addFakeChip(int number, int lines, const std::string &label = "vgpio", const std::string &name = "");
// Its opens fail with ENOENT from now on; descriptors already open on it
// get ENODEV, as after a hot unplug.
void removeFakeChip(int number);
// The header lines the kernel lists for these chips (number, first global
// number), with a line for each line that is requested, as gpiolib's
// debugfs file shows them.
std::string debugfsGpioText(const std::vector<std::pair<int, int>> &chipsAndBases);

// A line's state as the test sets it up: direction, level, and the consumer
// of another process that holds it (empty: nobody does).
void setFakeLine(int chip, int offset, bool output, int level, const std::string &otherConsumer = "");
// An outside signal on an input: sets its level and, where a request of
// this process watches that edge, queues the edge event, stamped with
// timestampNs or CLOCK_MONOTONIC now. False for an output line, whose level
// is what it drives; nothing changes then.
bool driveFakeLine(int chip, int offset, int level, std::optional<uint64_t> timestampNs = std::nullopt);

struct FakeLineState {
    bool output = false;
    int level = 0;
    bool requested = false; // by a request of this process still open
    uint64_t flags = 0;     // the request's flags for it (edges, active low)
    std::string consumer;   // whoever holds it
};
FakeLineState fakeLine(int chip, int offset);
// This process's descriptors on the request that holds the line, lowest
// first; empty when none holds it.
std::vector<int> requestDescriptors(int chip, int offset);

// Every GPIO ioctl on a chip or a request, in order, with what it asked
// (per request code: the fields below that it has) and its error (0: none).
struct GpioIoctlCall {
    unsigned long code;
    int chip;
    unsigned offset;      // LINEINFO's, GET_LINE's first; a request's first line
    unsigned lines;       // GET_LINE's num_lines
    std::string consumer; // GET_LINE's
    uint64_t flags;       // GET_LINE's and SET_CONFIG's config.flags
    unsigned attributes;  // their config.num_attrs
    unsigned eventBufferSize;
    uint64_t bits; // GET_VALUES' result, SET_VALUES' argument
    uint64_t mask;
    int fd;  // the descriptor the call was made on
    int err; // 0 when it succeeded
};
std::vector<GpioIoctlCall> gpioIoctls();
void clearGpioIoctls();
// Only those with this request code.
std::vector<GpioIoctlCall> gpioIoctls(unsigned long code);

// The next count ioctls with this request code on a fake chip or request
// fail with err, doing nothing (recorded all the same).
void failGpioIoctls(unsigned long code, int count, int err);
// The next count read()s on a request fail with err (ENODEV: the chip is
// gone), reading nothing.
void failRequestReads(int count, int err);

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
