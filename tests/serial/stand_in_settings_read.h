// SPDX-License-Identifier: MIT
// A stand-in for tcgetattr() in the serial tests: a read of a device's
// settings can report control flags the device cannot hold where the test
// runs (qemu's user mode carries no CMSPAR through its terminal calls), or
// a speed other than the one applied (a pty takes every rate), so that the
// library meets them everywhere. Otherwise it passes the call on.
#pragma once

#include <termios.h>

namespace tavik::test {

// The next successful tcgetattr() reports c_cflag with the bits of set set
// and those of clear cleared.
void alterNextControlFlags(tcflag_t set, tcflag_t clear);

// After skip more successful tcgetattr() calls, the next one reports both
// speeds as speed: a driver that kept another rate than the one applied.
void reportSpeedAfter(int skip, speed_t speed);

} // namespace tavik::test
