// SPDX-License-Identifier: MIT
/**
 * @file
 * Utility functions that the library's log statements call.
 *
 * libtavik_hal does not define these: the default host-utility library
 * libtavik_utils does, and libtavik_hal loads it with itself. An application
 * that defines them itself gets its own called, as the executable comes first
 * in the lookup.
 */
#ifndef TAVIK_UTILS_H
#define TAVIK_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Current time of a monotonic clock, in milliseconds. Must be callable from
 * any thread at any time. A log statement writes its first entry only once
 * this reads at least its interval (10,000 ms for errors), so a clock that
 * starts at 0 at boot silences the first 10 s; libtavik_utils counts from an
 * origin of 10^12 ms instead. */
int64_t tavik_clocke_get_time_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_UTILS_H */
