// SPDX-License-Identifier: MIT
// The libraries' own readings of CLOCK_MONOTONIC, for their waits and
// bounds. A host process's clock (tavik_utils.h) may be stepped by its
// owner, so no bound of the library's own may count on it.
#ifndef TAVIK_CLOCK_H
#define TAVIK_CLOCK_H

#include <time.h>

#include <cstdint>

namespace tavik {

inline constexpr int64_t kMsPerS = 1000;
inline constexpr int64_t kUsPerS = 1'000'000;
inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerUs = 1000;

constexpr int64_t toMs(const timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * kMsPerS + t.tv_nsec / kNsPerMs;
}

constexpr int64_t toUs(const timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * kUsPerS + t.tv_nsec / kNsPerUs;
}

inline timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

inline int64_t monotonicMs() { return toMs(monotonicNow()); }

inline int64_t monotonicUs() { return toUs(monotonicNow()); }

} // namespace tavik

#endif
