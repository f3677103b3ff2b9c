// SPDX-License-Identifier: MIT
#include "host_utils_fake.h"

#include <atomic>

namespace {
// Answers the library's questions about time and rate limit with values a test sets, and counts
// each question. The values are atomic, so a test may change them while another thread reads.
// Resetting the counts leaves clock and limit as they were.
std::atomic<int64_t> g_nowMs{1'000'000'000};
std::atomic<int64_t> g_limitMs{1000};
std::atomic<int> g_clockCalls{0};
std::atomic<int> g_limitCalls{0};
} // namespace

extern "C" {
int64_t g_log_rate_limit = 1000;

int64_t tavik_clocke_get_time_monotonic_ms(void)
{
    g_clockCalls.fetch_add(1);
    return g_nowMs.load();
}

int64_t get_log_rate_limit(void)
{
    g_limitCalls.fetch_add(1);
    return g_limitMs.load();
}
}

namespace tavik::test {
void setClockMs(int64_t nowMs) { g_nowMs.store(nowMs); }
void setRateLimitMs(int64_t limitMs) { g_limitMs.store(limitMs); }
int clockCalls() { return g_clockCalls.load(); }
int rateLimitCalls() { return g_limitCalls.load(); }
void resetCallCounts()
{
    g_clockCalls.store(0);
    g_limitCalls.store(0);
}
} // namespace tavik::test
