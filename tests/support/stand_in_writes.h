// SPDX-License-Identifier: MIT
// Stand-ins for write() and usleep(): a kernel that refuses writes on one
// descriptor (a full transmit queue, a link that is down), and a count of the
// pauses a caller takes between its attempts, which still pause for real.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik::test {

// The next count writes on fd fail with err, and the writes on fd are
// counted from now on (count 0: counted only). One descriptor at a time.
void failWrites(int fd, int count, int err);
void clearWriteFaults();
// Writes on fd since failWrites named it; 0 for any other descriptor.
int writeCalls(int fd);
// The call ordinal (stand_in.h) of the last of them; 0 when there was none.
uint64_t lastWriteOrdinal(int fd);

int usleepCalls();
std::vector<unsigned> usleepArgs();
void resetUsleep();

} // namespace tavik::test
