// SPDX-License-Identifier: MIT
// What the stress tests share: how many cycles they run, and the heap
// bytes in use, so that a test can show memory stays flat over them.
#pragma once

#include <cstddef>

namespace tavik::test {

// The cycles of each stress test: 10,000, or TAVIK_STRESS_CYCLES when set
// (a preset whose machine is too slow for the full count scales it there).
int stressCycles();

// Bytes the process's heap holds in allocations now: the sanitizer
// allocator's count in the sanitized builds, glibc's otherwise.
size_t heapBytesInUse();

// How far the heap may grow over a stress test after its warm-up: far less
// than one lost allocation per cycle would add.
inline constexpr size_t kFlatHeapBytes = 64 * 1024;

} // namespace tavik::test
