// SPDX-License-Identifier: MIT
// The default host clock right after boot. In a time namespace whose
// monotonic clock reads about 1 s, a statement's first error must still be
// written: the log statements count from 0 and write only once the clock
// has passed their interval.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "can_base.h"
#include "skip.h"
#include "syslog_capture.h"
#include "tavik_utils.h"

using namespace tavik::test;

namespace {

constexpr char kBadChannel[] = "can obj Id not support,only support 0 or 1.";

enum ChildResult { kLogged = 0, kNotLogged = 1, kClockNotEarly = 2, kClockNotMilliseconds = 3 };

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs in a process of the new time namespace.
int earlyBootChild()
{
    if (monotonicSeconds() > 5.0)
        return kClockNotEarly;
    const int64_t first = tavik_clocke_get_time_monotonic_ms();
    usleep(100 * 1000);
    const int64_t later = tavik_clocke_get_time_monotonic_ms();
    if (later - first < 95 || later - first > 2000)
        return kClockNotMilliseconds;
    clearLog();
    if (can_init(3) != -1)
        return kNotLogged;
    return logEntriesContaining(kBadChannel).size() == 1 ? kLogged : kNotLogged;
}

} // namespace

TEST(DefaultHostClock, AStatementsFirstErrorIsWrittenOneSecondAfterBoot)
{
    // Children of this process see CLOCK_MONOTONIC moved back to about 1 s.
    if (unshare(CLONE_NEWTIME) != 0)
        TAVIK_SKIP(std::string("no time namespace here: ") + strerror(errno));
    const long back = static_cast<long>(monotonicSeconds()) - 1;
    const std::string offsets = "monotonic " + std::to_string(-back) + " 0\n";
    const int fd = open("/proc/self/timens_offsets", O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, offsets.data(), offsets.size()), static_cast<ssize_t>(offsets.size()))
        << strerror(errno);
    close(fd);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(earlyBootChild());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    switch (WEXITSTATUS(status)) {
    case kLogged:
        break;
    case kClockNotEarly:
        FAIL() << "the time namespace did not move the monotonic clock back";
        break;
    case kClockNotMilliseconds:
        FAIL() << "the default clock did not advance by about 100 ms over 100 ms";
        break;
    default:
        FAIL() << "the first bad channel id of the run left no entry \"" << kBadChannel << "\"";
    }
}
