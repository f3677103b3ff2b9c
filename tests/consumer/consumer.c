// SPDX-License-Identifier: MIT
/* A C application that knows nothing of the library's build tree: it finds
 * the library through an installed prefix, links the default host utilities
 * or leaves them to the library (the -hal-only builds), and calls none of
 * their functions itself, so only libtavik_hal's own needs bring them in. It
 * checks that the calls answer as documented. */
#include <stdio.h>
#include <string.h>

#include "can_inf.h"
#include "hal_io.h"
#include "hal_serial.h"

int main(void)
{
    CanMsg msg;
    int state = 7;

    /* Refused with a log statement, which reads the host utilities' clock. */
    memset(&msg, 0, sizeof(msg));
    if (canInf_sendMsg(3, &msg) != -1) {
        puts("channel 3 was not refused");
        return 1;
    }
    if (canInf_getState(4000000, &state) != -1 || state != 7) {
        puts("a missing operstate file was not refused");
        return 1;
    }
    if (strcmp(g_baseInfo[0].canDev, "lnxcan1") != 0) {
        puts("unexpected channel table");
        return 1;
    }
    if (serial_create(NULL, 9600, 8, 'N', 1) != NULL || serial_getbaudrate(NULL) != -1) {
        puts("a serial call did not refuse a null argument");
        return 1;
    }
    if (gpio_val_get_buf(5) != -1) {
        puts("a stopped GPIO monitor answered");
        return 1;
    }
    puts("consumer: ok");
    return 0;
}
