// SPDX-License-Identifier: MIT
// Default host utilities for processes that have none of their own: a
// monotonic millisecond clock and the debug-log rate limit.
#include "tavik_utils.h"
#include "tavik_clock.h"
#include "tavik_export.h"
#include "tavik_log.h"

namespace {

// CLOCK_MONOTONIC starts near 0 at boot, and a log statement's first entry
// needs a reading of at least its interval: counted from this origin, every
// reading is far past any interval, so nothing is lost early after boot.
constexpr int64_t kClockOriginMs = 1'000'000'000'000; // about 31.7 years

} // namespace

extern "C" {

// Debug statements write at most once a second unless the host says otherwise.
TAVIK_EXPORT int64_t g_log_rate_limit = 1000;

TAVIK_EXPORT int64_t tavik_clocke_get_time_monotonic_ms(void)
{
    return kClockOriginMs + tavik::monotonicMs();
}

TAVIK_EXPORT int64_t get_log_rate_limit(void) { return __atomic_load_n(&g_log_rate_limit, __ATOMIC_RELAXED); }
}
