// SPDX-License-Identifier: MIT
#include "stand_in_settings_read.h"

#include <mutex>

#include "stand_in.h"

namespace tavik::test {
namespace {

// Held by the two setters and by tcgetattr() whenever they touch the variables below; the real
// call runs before it is taken.
constinit std::mutex g_mutex;
constinit bool g_armed = false;
constinit tcflag_t g_set = 0;
constinit tcflag_t g_clear = 0;
constinit int g_speedSkip = -1; // -1: no speed to report
constinit speed_t g_speed = B0;

} // namespace

void alterNextControlFlags(tcflag_t set, tcflag_t clear)
{
    std::lock_guard lock(g_mutex);
    g_armed = true;
    g_set = set;
    g_clear = clear;
}

void reportSpeedAfter(int skip, speed_t speed)
{
    std::lock_guard lock(g_mutex);
    g_speedSkip = skip;
    g_speed = speed;
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

int tcgetattr(int fd, termios *t) noexcept
{
    static const auto next = nextDefinition(&::tcgetattr, "tcgetattr");
    const int rc = next(fd, t);
    // A failed call uses up neither the armed flags nor a step of the skip count.
    if (rc == 0) {
        std::lock_guard lock(g_mutex);
        // Clearing comes first, so a bit named in both masks ends up set.
        if (g_armed)
            t->c_cflag = (t->c_cflag & ~g_clear) | g_set;
        g_armed = false;
        if (g_speedSkip == 0) {
            cfsetispeed(t, g_speed);
            cfsetospeed(t, g_speed);
        }
        // Counting on from 0 to -1 makes the report a single one: with skip 2, calls find 2, 1 and
        // 0, and the third gets g_speed.
        if (g_speedSkip >= 0)
            --g_speedSkip;
    }
    return rc;
}
}
