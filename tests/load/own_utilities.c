// SPDX-License-Identifier: MIT
/* An application with a clock and a rate limit of its own, linked with
 * libtavik_hal alone. libtavik_utils comes in as libtavik_hal's dependency,
 * and still the library's log statements must call this program's functions:
 * the executable comes first in the lookup, with lazy binding and under
 * LD_BIND_NOW=1 alike. Each call below runs known log statements; the
 * counts say whose functions they called.
 *
 * Exit status: 0 passed, 1 failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "can_base.h"
#include "can_inf.h"
#include "tavik_log.h"

static const char kUtils[] = "libtavik_utils.so.1";

static int64_t clockCalls;
static int64_t rateLimitCalls;

/* Far past every interval, so that each statement writes. */
int64_t tavik_clocke_get_time_monotonic_ms(void) { return 1000000 + 20000 * ++clockCalls; }

int64_t get_log_rate_limit(void)
{
    ++rateLimitCalls;
    return 0;
}

static int refuseChannel3(void) { return can_init(3); }
static int closeClosedChannel(void) { return can_DeInit(0); }
static int sendOnChannel3(void)
{
    CanMsg msg;
    memset(&msg, 0, sizeof(msg));
    return canInf_sendMsg(3, &msg);
}

static const struct {
    const char *what;
    int (*call)(void);
    int result;
    int clockCalls;     /* one per log statement executed */
    int rateLimitCalls; /* one per LOG_RL_DEBUG executed */
} kCases[] = {
    {"can_init(3): the channel check's LOG_RL_ERR", refuseChannel3, -1, 1, 0},
    {"can_DeInit(0) of a closed channel: LOG_RL_DEBUG \"can exit\"", closeClosedChannel, 0, 1, 1},
    {"canInf_sendMsg(3): can_send's channel check", sendOnChannel3, -1, 1, 0},
};

int main(void)
{
    const char *bindNow = getenv("LD_BIND_NOW");
    printf("LD_BIND_NOW %s\n", bindNow != NULL && *bindNow != '\0' ? bindNow : "unset (lazy binding)");
    int failed = 0;

    void *utils = dlopen(kUtils, RTLD_NOW | RTLD_NOLOAD);
    if (utils == NULL) {
        printf("FAILED: %s is not loaded: libtavik_hal did not bring it\n", kUtils);
        failed = 1;
    } else {
        /* Both definitions are in the process; only this program's may be called. */
        int64_t (*const own)(void) = get_log_rate_limit;
        void *ours = NULL;
        memcpy(&ours, &own, sizeof(ours));
        void *theirs = dlsym(utils, "get_log_rate_limit");
        if (theirs == NULL || theirs == ours) {
            printf("FAILED: libtavik_utils has no get_log_rate_limit of its own\n");
            failed = 1;
        }
        dlclose(utils);
    }

    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
        const int64_t clockBefore = clockCalls;
        const int64_t rateLimitBefore = rateLimitCalls;
        const int result = kCases[i].call();
        const int64_t clocks = clockCalls - clockBefore;
        const int64_t rateLimits = rateLimitCalls - rateLimitBefore;
        const int ok = result == kCases[i].result && clocks == kCases[i].clockCalls &&
                       rateLimits == kCases[i].rateLimitCalls;
        printf("%s: %s: returned %d (expected %d); calls of this program's clock %lld (expected %d), "
               "of its rate limit %lld (expected %d)\n",
               ok ? "ok" : "FAILED", kCases[i].what, result, kCases[i].result, (long long)clocks,
               kCases[i].clockCalls, (long long)rateLimits, kCases[i].rateLimitCalls);
        failed |= !ok;
    }
    return failed;
}
