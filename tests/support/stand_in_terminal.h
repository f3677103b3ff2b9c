// SPDX-License-Identifier: MIT
// Stand-ins for the terminal calls of the serial family. Each passes the call
// on (unless told to fail it) and records it, so that a test sees what a pty
// cannot show: the settings asked for, which queues were discarded, whether
// a write was drained, how many bytes each read asked for; and makes fail
// what a pty never refuses (the settings, a speed).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavik::test {

struct ReadCall {
    size_t asked;
    ssize_t result;
};
// read() calls on fd since the last reset.
std::vector<ReadCall> readCalls(int fd);
// The next count read() calls on fd fail with err and read nothing.
void failReads(int fd, int count, int err);

// The attributes last passed to tcsetattr(), if any.
std::optional<termios> lastAppliedSettings();
// The next count tcsetattr() calls fail with err and change nothing.
void failSettings(int count, int err);
// The next count cfsetispeed() / cfsetospeed() calls fail with err and
// store nothing.
void failInputSpeeds(int count, int err);
void failOutputSpeeds(int count, int err);

struct FlushCall {
    int fd;
    int queues;
};
std::vector<FlushCall> flushCalls();

struct DrainCall {
    int fd;
    uint64_t ordinal; // when the drain began (stand_in.h)
};
std::vector<DrainCall> drainCalls();
// The next count tcdrain() calls fail with err after draining.
void failDrains(int count, int err);

// ioctl(TIOCOUTQ) on fd reports bytes queued for output, fewer by perLook
// after each look (0: the queue never empties), until a flush of the output
// queue empties it; without this, or after the reset, the kernel answers.
void fakeOutputQueue(int fd, int bytes, int perLook);
// TIOCOUTQ looks on the faked queue since it was set.
int outputQueueLooks();

// time() calls since the last reset.
int timeCalls();

void resetTerminalCalls();

} // namespace tavik::test
