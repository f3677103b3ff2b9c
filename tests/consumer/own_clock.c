// SPDX-License-Identifier: MIT
/* An application with a clock and a log rate limit of its own: it links
 * libtavik_hal alone, and the library's log statements must call its
 * functions. */
#include <stdio.h>
#include <string.h>

#include "can_inf.h"
#include "tavik_log.h"

static int64_t clockReads;

int64_t tavik_clocke_get_time_monotonic_ms(void) { return ++clockReads; }

int64_t get_log_rate_limit(void) { return 1000; }

int main(void)
{
    CanMsg msg;

    memset(&msg, 0, sizeof(msg));
    if (canInf_sendMsg(3, &msg) != -1) {
        puts("channel 3 was not refused");
        return 1;
    }
    if (clockReads == 0) {
        puts("the library's log statement did not read the application's clock");
        return 1;
    }
    puts("own clock: ok");
    return 0;
}
