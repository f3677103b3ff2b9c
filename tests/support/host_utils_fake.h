// SPDX-License-Identifier: MIT
// A clock and a log rate limit that the tests control. Linking this into a
// test binary supplies the two host utility functions to libtavik_hal.
#pragma once

#include <cstdint>

namespace tavik::test {

void setClockMs(int64_t nowMs);
void setRateLimitMs(int64_t limitMs);
// How often the library asked for the clock and the rate limit.
int clockCalls();
int rateLimitCalls();
void resetCallCounts();

} // namespace tavik::test
