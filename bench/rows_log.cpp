// SPDX-License-Identifier: MIT
// A log statement that its rate limit silences, against one call of the host
// clock: what such a statement adds to the code around it.
#include <cstdint>

#include "rows.h"
#include "tavik_log.h"
#include "tavik_utils.h"

namespace bench {

namespace {

constexpr int kCallsPerSample = 1000;
constexpr int64_t kSilentDebugLimitMs = int64_t{3600} * 1000; // long enough for the whole row

double perCall(int64_t t0) { return static_cast<double>(nowNs() - t0) / kCallsPerSample; }

// Each loop holds one statement, expanded in the loop's body as in an
// application's code (a function or lambda around it would add a call, and
// the compiler declines to inline one with the statement's 4 KiB buffer).
double silencedError()
{
    const int64_t t0 = nowNs();
    for (int i = 0; i < kCallsPerSample; ++i)
        LOG_RL_ERR("benchmark: an error statement, silenced after its first entry");
    return perCall(t0);
}

double silencedDebug()
{
    const int64_t t0 = nowNs();
    for (int i = 0; i < kCallsPerSample; ++i)
        LOG_RL_DEBUG("benchmark: a debug statement, silenced after its first entry");
    return perCall(t0);
}

double hostClock()
{
    const int64_t t0 = nowNs();
    for (int i = 0; i < kCallsPerSample; ++i)
        (void)tavik_clocke_get_time_monotonic_ms();
    return perCall(t0);
}

} // namespace

void logSuppressed(const Options &options, Where where)
{
    const int64_t savedLimit = __atomic_load_n(&g_log_rate_limit, __ATOMIC_RELAXED);
    __atomic_store_n(&g_log_rate_limit, kSilentDebugLimitMs, __ATOMIC_RELAXED);
    // The first execution writes its entry; from then on each is silent.
    (void)silencedError();
    (void)silencedDebug();

    const Side clock{[] {}, [] { return hostClock(); }};
    // Short: the row runs in many processes (see main.cpp).
    const Plan plan{scaled(options, 10, 2), scaled(options, 20, 3)};
    const Comparison err = alternate(plan, {[] {}, [] { return silencedError(); }}, clock);
    const Comparison debug = alternate(plan, {[] {}, [] { return silencedDebug(); }}, clock);
    __atomic_store_n(&g_log_rate_limit, savedLimit, __ATOMIC_RELAXED);

    const std::string on = where == Where::host ? "host" : "virtual controller";
    emit({"log-suppressed", "a silenced LOG_RL_ERR, " + on, duration(err.libMedian()),
          "one call of the host clock: " + duration(err.rawMedian()), fixed(err.ratio(), 3), "≤ 1.05",
          err.ratio() <= 1.05});
    emit({"log-suppressed", "a silenced LOG_RL_DEBUG (asks the rate limit too), " + on,
          duration(debug.libMedian()), "one call of the host clock: " + duration(debug.rawMedian()),
          fixed(debug.ratio(), 3), "≤ 1.3", debug.ratio() <= 1.3});
}

} // namespace bench
