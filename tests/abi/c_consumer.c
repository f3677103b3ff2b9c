/* An application written in C11: includes every public header and links
 * against the library and the default host utilities. */
#include <stdio.h>

#include "can_base.h"
#include "can_inf.h"
#include "platmacro.h"
#include "tavik_log.h"
#include "tavik_utils.h"

int main(void)
{
    CanMsg msg = {0x123, 0, 0, 2, 0, {1, 2, 0, 0, 0, 0, 0, 0}};
    CAN_INF_CFG_STRU cfg = {0, 500000};
    int state = -1;
    (void)cfg;
    /* Channel 3 does not exist: every call must refuse it. */
    if (can_send(3, &msg) != -1 || canInf_getState(99999, &state) != -1 || state != -1)
        return 1;
    if (g_baseInfo[0].socket != -1)
        return 1;
    if (tavik_clocke_get_time_monotonic_ms() < 0 || get_log_rate_limit() != g_log_rate_limit)
        return 1;
    puts("c consumer ok");
    return 0;
}
