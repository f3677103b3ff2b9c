// SPDX-License-Identifier: MIT
// What the stress tests share: how many cycles they run, and the heap
// bytes in use, so that a test can show memory stays flat over them.
#pragma once

#include <cstddef>
#include <functional>

namespace tavik::test {

// The cycles of each stress test: 10,000, or TAVIK_STRESS_CYCLES when set
// (a preset whose machine is too slow for the full count scales it there:
// the aarch64 one, under user-mode emulation, and tsan run 3,000).
int stressCycles();

// Bytes the process's heap holds in allocations now: the sanitizer
// allocator's count in the sanitized builds, glibc's otherwise.
size_t heapBytesInUse();

// How far the heap may grow over a stress test after its warm-up: less than
// one lost allocation (at least 32 bytes) per cycle would add over 3,000
// cycles, far less over 10,000.
inline constexpr size_t kFlatHeapBytes = 64 * 1024;

// The loop of every stress test: cycle(i) for each of the stressCycles()
// cycles, stopping at the first fatal failure (named with its cycle). After
// cycle 0, every 1000th cycle, the warm-up and the last cycle, the open
// descriptors must be those open before the first, and settled() must hold
// when given (a thread count): both are waited for a few seconds, for what a
// stopped thread releases, and a failure names each descriptor left open or
// lost. The heap may grow by at most kFlatHeapBytes after the warm-up.
void runStressCycles(const std::function<void(int cycle)> &cycle, const std::function<bool()> &settled = {});

} // namespace tavik::test
