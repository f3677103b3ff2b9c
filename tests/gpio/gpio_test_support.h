// SPDX-License-Identifier: MIT
// Helpers shared by the GPIO suites on the host and on the virtual
// controller: starts and printed cycles of the monitor, captured standard streams, and a sysfs GPIO tree
// laid out like the kernel's.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "descriptors.h"
#include "files.h"
#include "hal_io.h"
#include "hal_io_record.h"
#include "monitor_start.h"
#include "wait_for.h"

namespace tavik::test {

// One word of the record, read whole as the monitor thread writes it.
inline int word(int &field) { return std::atomic_ref<int>(field).load(); }
inline void setWord(int &field, int value) { std::atomic_ref<int>(field).store(value); }

// Redirects a standard descriptor (1 or 2) into a file until destroyed. The
// library prints through stdio, so text() flushes it first. When the test
// has failed, the captured text is echoed to the real stream at the end.
class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    std::string text() const;

private:
    int fd_;
    int saved_;
    int file_;
};

// --- pin calls ---------------------------------------------------------------
// A gpio_direction_get call, its result and what it prints: the same on
// both interfaces.
struct DirectionGetCase {
    int pinnum;
    char *dir;
    int size;
    int expected;
    std::string printed;
};
// Pin 200 accepted into buf (16 bytes), then each refused argument of pin
// 5, 201, -1 and INT_MIN; the pins 5 and 200 must exist.
std::vector<DirectionGetCase> directionGetArgumentCases(char *buf);

// --- the monitor ----------------------------------------------------------
// gpio_epoll_init with these pins, in order; the second retries while the
// previous monitor's thread is still ending (monitor_start.h).
int startMonitor(const std::vector<int> &pins);
int startMonitorWhenFree(const std::vector<int> &pins);
// What an event cycle prints for an entry whose value file read value, and
// for one it skips or whose read fails (a descriptor of 0: none).
std::string printedRead(int fd, int value);
std::string printedSkip(int fd);

// --- descriptors (descriptors.h) ------------------------------------------
// Pins of the read-only descriptors open on value files (".../gpioN/value"):
// the monitor's registrations. A test's own writers are not read-only.
std::multiset<int> watchedValueFiles();
// Descriptors of the kinds the monitor holds (epoll instances, pipes,
// read-only value files) that were not among before: what the test itself
// holds (captures, writers) is of another kind or was open before.
int monitorDescriptors(const std::multiset<std::string> &before);

// Sends sig to the process while the calling thread blocks it, so that only
// another thread could take it; leaves it a moment to do so, then unblocks
// it here. Returns the thread id that ran the handler (0 if none did).
pid_t threadHandling(int sig);

// Number of non-overlapping occurrences of needle in text.
int countOf(const std::string &text, const std::string &needle);

// --- a sysfs GPIO tree in the private mount namespace ---------------------
constexpr char kGpioRoot[] = "/sys/class/gpio";
constexpr char kExportFile[] = "/sys/class/gpio/export";

std::string pinDir(int pin);
std::string pinFile(int pin, const char *attribute);

// Enters the sandbox and lays out an empty /sys/class/gpio with an empty
// export file. Returns false, with a reason, when that is not possible.
bool freshGpioTree(std::string *why);
// gpioN with direction, edge and value files.
void addPin(int pin, const std::string &value = "0\n", const std::string &direction = "in\n",
            const std::string &edge = "none\n");
// Replaces a path by a symlink: to /dev/full, writes fail (ENOSPC); to a
// directory, reads fail (EISDIR).
void linkTo(const std::string &path, const std::string &target);

} // namespace tavik::test
