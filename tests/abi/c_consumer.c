// SPDX-License-Identifier: MIT
/* An application written in C11: includes every public header and links
 * against the library and the default host utilities. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "can_base.h"
#include "can_inf.h"
#include "hal_io.h"
#include "hal_io_record.h"
#include "hal_serial.h"
#include "platmacro.h"
#include "tavik_log.h"
#include "tavik_utils.h"

/* The monitor's record as applications have always laid it out: three
 * words, then three tables of 200 ints, nothing between them. */
#define TAVIK_AT(field) offsetof(gpio_epoll_properiy_t, field)
_Static_assert(GPIO_EPOLL_CAPACITY == 200, "the record's capacity");
_Static_assert(TAVIK_AT(epollfd) == sizeof(int) && TAVIK_AT(tid) == 2 * sizeof(int), "the three words");
_Static_assert(TAVIK_AT(fd) == TAVIK_AT(tid) + sizeof(pthread_t) &&
                   TAVIK_AT(pin) == TAVIK_AT(fd) + 200 * sizeof(int) &&
                   TAVIK_AT(result) == TAVIK_AT(pin) + 200 * sizeof(int) &&
                   sizeof(gpio_epoll_properiy_t) == TAVIK_AT(result) + 200 * sizeof(int),
               "the three tables");
#undef TAVIK_AT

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
    /* A path of 100 characters does not fit the object; a null handle is
     * refused by every call that reports. */
    {
        char longPath[101];
        uint8_t buf[4] = {0};
        memset(longPath, 'a', 100);
        longPath[100] = '\0';
        if (serial_create(longPath, 9600, 8, 'N', 1) != NULL)
            return 1;
        if (serial_readbytes(NULL, buf, 3, SERIAL_MSG_CONFIRMATION) != -1 ||
            serial_write(NULL, buf, 0, 4) != -1)
            return 1;
        if (serial_getbaudrate(NULL) != -1 || (int)serial_getlasteError(NULL) != -1 || serial_open(NULL))
            return 1;
    }
    /* GPIO: refused without touching any file. */
    {
        char dir[4];
        if (sizeof(gpio_io_set_t) != 2 * sizeof(int))
            return 1;
        if (gpio_edge(5, 4) != -1 || gpio_epoll_init(NULL, 1) != -1 || gpio_val_get_buf(5) != -1)
            return 1;
        if (gpio_direction_get(201, dir, (int)sizeof(dir)) != -1) /* prints "pinnum:201invalid para!" */
            return 1;
        puts("");
        if (strcmp(g_gpio_chip_path[5], "/dev/gpiochip5") != 0)
            return 1;
    }
    puts("c consumer ok");
    return 0;
}
