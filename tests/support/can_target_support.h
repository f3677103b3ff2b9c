// SPDX-License-Identifier: MIT
// What the suites of can_target_tests share. They run on the target's real
// kernel, inside the virtual controller (virtual-controller/run-target-suite),
// where lnxcan1, lnxcan2 and can2 are emulated SJA1000 cards on one bus,
// vcan is loaded, the real ifconfig, ip, tc and can-utils are on PATH and
// syslogd writes /var/log/messages. Elsewhere (the host, qemu's user mode)
// the cards are missing and every test skips. The test binary supplies the
// host clock (a fake one, so that rate limits can be stepped) and counts
// write() and usleep() calls; everything else is the kernel's.
//
// Here: the entries syslogd stored and the host clock. What the other CAN
// target binaries share with these suites (the tools' text, ip's view,
// frames, the fixtures) is in can_target_common.h, the channels' interfaces,
// the shell and the raw peer socket in can_target_peer.h.
#ifndef TAVIK_CAN_TARGET_SUPPORT_H
#define TAVIK_CAN_TARGET_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can_target_common.h"

namespace tavik::test {

// --- syslog -----------------------------------------------------------------

struct SyslogEntry {
    std::string level; // "err", "debug", ...
    std::string file;
    int line;
    std::string message;
};

// This process's entries in the daemon's file, in order.
std::vector<SyslogEntry> ourSyslogEntries();

// Returns once everything logged before the call is in the file: syslogd
// stores datagrams in order, so a marker written now comes after them.
void syncSyslog();

// The entries written since it was made.
class SyslogCursor {
public:
    SyslogCursor();
    std::vector<SyslogEntry> newEntries() const;
    std::vector<SyslogEntry> newEntriesWith(const std::string &message) const;

private:
    size_t seen_ = 0;
};

// Moves the host clock far enough that every statement may write again.
int64_t freshClock();

} // namespace tavik::test

#endif // TAVIK_CAN_TARGET_SUPPORT_H
