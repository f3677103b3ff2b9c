// SPDX-License-Identifier: MIT
// A stand-in for tcgetattr() in the serial tests: the next read of a
// device's settings can report control flags the device cannot hold where
// the test runs (qemu's user mode carries no CMSPAR through its terminal
// calls), so that the library meets them everywhere. Otherwise it passes
// the call on.
#pragma once

#include <termios.h>

namespace tavik::test {

// The next successful tcgetattr() reports c_cflag with the bits of set set
// and those of clear cleared.
void alterNextControlFlags(tcflag_t set, tcflag_t clear);

} // namespace tavik::test
