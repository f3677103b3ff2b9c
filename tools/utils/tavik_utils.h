/**
 * @file
 * Utility functions that the host process supplies to the library.
 *
 * libtavik_hal does not define these: the application, or the default
 * host-utility library libtavik_utils, provides them.
 */
#ifndef TAVIK_UTILS_H
#define TAVIK_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Current time of a monotonic clock, in milliseconds. Must be callable from
 * any thread at any time. */
int64_t tavik_clocke_get_time_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_UTILS_H */
