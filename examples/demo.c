// SPDX-License-Identifier: MIT
/*
 * A tour of libtavik_hal on the controller: CAN frames between channels 0
 * and 1, the link state, input pins watched by the monitor while they
 * toggle, and bytes over a pair of wired UARTs.
 *
 *   demo [--uart-pair DEV_A:DEV_B] [--pins P1,P2] [--toggle-cmd CMD]
 *
 * CMD is run as "CMD LINE LEVEL" to drive an input pin from outside (on the
 * virtual controller: "vgpio set"). Exits 0 when every step worked.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "can_inf.h"
#include "hal_io.h"
#include "hal_serial.h"

// Runs a CAN, a GPIO and a serial check in that fixed order and prints one verdict line for each
// step. Each verdict passes through report(), which adds failed steps to this counter, the one
// piece of state the tours share. A failed step does not stop the run: later tours still start,
// and main turns the final count into the closing line and the exit status.
static int failures;

static void report(int ok, const char *what)
{
    printf("%s %s\n", ok ? "[ok]  " : "[FAIL]", what);
    if (!ok)
        failures++;
}

// Splits ms because nanosleep wants tv_nsec below one second: 1500 becomes 1 s and 500000000 ns. A
// signal can end the sleep early, as the remainder is not slept; the callers poll in loops, so
// this only shortens one round.
static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void can_tour(void)
{
    CAN_INF_CFG_STRU cfg0 = {0, 500000};
    CAN_INF_CFG_STRU cfg1 = {1, 500000};
    int state = -1;

    puts("\n== CAN: channels 0 (lnxcan1) and 1 (lnxcan2) at 500 kbit/s");
    report(canInf_init(&cfg0) == 0, "channel 0 opened and set to 500 kbit/s");
    report(canInf_init(&cfg1) == 0, "channel 1 opened and set to 500 kbit/s");

    for (int i = 0; i < 3; i++) {
        // Ids and lengths differ per frame, so a stale or swapped frame fails the comparison: i =
        // 0 gives id 0x100 with 2 bytes, i = 2 gives 0x102, extended, with 4 bytes. The
        // initializer is positional and depends on the field order of CanMsg.
        CanMsg tx = {0x100u + (uint32_t)i,
                     (uint8_t)(i == 2 ? 4 : 0),
                     0,
                     (uint8_t)(i + 2),
                     0,
                     {0xCA, 0xFE, (uint8_t)i, 0, 0, 0, 0, 0}};
        CanMsg rx;
        char line[160];
        int sent, got;

        // Cleared because rx is printed below even when the receive fails.
        memset(&rx, 0, sizeof(rx));
        sent = canInf_sendMsg(0, &tx);
        got = canInf_recvMsg(1, &rx);
        snprintf(line, sizeof(line),
                 "frame %d: sent id 0x%X (%s, %u bytes) on channel 0, received id 0x%X (%s, %u bytes) on "
                 "channel 1",
                 i, (unsigned)tx.CanId, tx.IDE == 4 ? "extended" : "standard", tx.DLC, (unsigned)rx.CanId,
                 rx.IDE == 4 ? "extended" : "standard", rx.DLC);
        // The send must return 16 whatever the payload length, the receive 0. Only the first DLC
        // bytes are compared, so the index byte in Data[2] counts from frame 1 on.
        report(sent == 16 && got == 0 && rx.CanId == tx.CanId && rx.DLC == tx.DLC &&
                   memcmp(rx.Data, tx.Data, tx.DLC) == 0,
               line);
    }

    /* The state query reads can<N> by the channel number; channel 2's
     * interface is can2. */
    CAN_INF_CFG_STRU cfg2 = {2, 500000};
    report(canInf_init(&cfg2) == 0, "channel 2 (can2) opened");
    // At most 30 queries 100 ms apart, so a link that stays down costs about 3 s before the step
    // fails.
    for (int i = 0; i < 30; i++) { /* a freshly started card may read down for a moment */
        if (canInf_getState(2, &state) == 0 && state == CAN_STATE_UP)
            break;
        sleep_ms(100);
    }
    printf("       link state of can2: %s\n", state == CAN_STATE_UP     ? "up"
                                              : state == CAN_STATE_DOWN ? "down"
                                                                        : "unknown");
    report(state == CAN_STATE_UP, "can2 reports its link up");

    can_DeInit(0);
    can_DeInit(1);
    can_DeInit(2);
}

static void gpio_tour(const char *pins_arg, const char *toggle_cmd)
{
    gpio_io_set_t set[8];
    int count = 0;
    char copy[64];

    printf("\n== GPIO: watching input pins %s with the monitor\n", pins_arg);
    // strtok writes into the string it splits, and pins_arg may be main's string literal, so the
    // split works on a copy.
    snprintf(copy, sizeof(copy), "%s", pins_arg);
    for (char *tok = strtok(copy, ","); tok != NULL && count < 8; tok = strtok(NULL, ",")) {
        set[count].pin = atoi(tok);
        set[count].filter = 0;
        gpio_export(set[count].pin);
        gpio_direction_set(set[count].pin, 0);
        gpio_edge(set[count].pin, 3); /* both edges wake the monitor */
        count++;
    }
    report(gpio_epoll_init(set, count) == 0, "monitor started");

    for (int level = 1; level >= 0; level--) {
        for (int i = 0; i < count; i++) {
            char cmd[128];
            char line[96];
            int value = -1;

            // With the defaults this gives "vgpio set 5 1". The shell splits the line, so
            // toggle_cmd may carry arguments of its own.
            snprintf(cmd, sizeof(cmd), "%s %d %d", toggle_cmd, set[i].pin, level);
            if (system(cmd) != 0) {
                report(0, "could not drive the pin from outside");
                continue;
            }
            // Gives the monitor up to 50 rounds of 20 ms, about 1 s, to notice the edge. value
            // starts at -1, which matches neither level, so at least one reading is taken.
            for (int t = 0; t < 50 && value != level; t++) {
                sleep_ms(20);
                value = gpio_val_get_buf(set[i].pin);
            }
            snprintf(line, sizeof(line), "pin %d driven to %d, the monitor reports %d", set[i].pin, level,
                     value);
            report(value == level, line);
        }
    }
    gpio_epoll_exit();
    report(gpio_val_get_buf(set[0].pin) == -1, "monitor stopped: no value is reported any more");
}

static void serial_tour(const char *pair)
{
    char a[100], b[100];
    const char *colon = strchr(pair, ':');
    uint8_t out[] = "hello over the wire";
    uint8_t in[sizeof(out)];

    // The first name needs room for its terminator too, so it may have at most 99 characters.
    if (colon == NULL || (size_t)(colon - pair) >= sizeof(a)) {
        report(0, "--uart-pair wants DEV_A:DEV_B");
        return;
    }
    snprintf(a, sizeof(a), "%.*s", (int)(colon - pair), pair);
    snprintf(b, sizeof(b), "%s", colon + 1);
    printf("\n== Serial: %s <-> %s at 115200 8N1\n", a, b);

    SerialPort pa = serial_create(a, 115200, 8, 'N', 1);
    SerialPort pb = serial_create(b, 115200, 8, 'N', 1);
    if (pa == NULL || pb == NULL) {
        report(0, "serial objects created");
        return;
    }
    // Only pb gets timeouts, since it is the port that reads.
    serial_settimeout(pb, 1000);
    serial_set_bytetimeout(pb, 100);
    report(serial_open(pa) && serial_open(pb), "both ports opened");

    /* A read collects want_size + 1 bytes. */
    const int n = (int)sizeof(out) - 1;
    // n is 19, the text without its terminating zero, which is not sent.
    report(serial_write(pa, out, 0, n) == n, "message written on the first port");
    memset(in, 0, sizeof(in));
    // Passing 18 makes the read collect 19 bytes. in holds 20 and was zeroed, so its last byte
    // still ends the string printed next.
    const int got = serial_readbytes(pb, in, n - 1, SERIAL_MSG_CONFIRMATION);
    printf("       received %d bytes: \"%s\"\n", got, (const char *)in);
    report(got == n && memcmp(in, out, (size_t)n) == 0, "the same bytes arrived on the second port");

    serial_close(pa);
    serial_close(pb);
    serial_destroy(pa);
    serial_destroy(pb);
}

int main(int argc, char **argv)
{
    const char *pair = "/dev/ttyS0:/dev/ttyS1";
    const char *pins = "5,6";
    const char *toggle = "vgpio set";

    // Arguments are taken as name and value pairs. A last name without a value is not looked at,
    // and an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--uart-pair") == 0)
            pair = argv[i + 1];
        else if (strcmp(argv[i], "--pins") == 0)
            pins = argv[i + 1];
        else if (strcmp(argv[i], "--toggle-cmd") == 0)
            toggle = argv[i + 1];
    }

    puts("libtavik_hal demo");
    can_tour();
    gpio_tour(pins, toggle);
    serial_tour(pair);

    printf("\n%s\n", failures == 0 ? "demo finished: everything worked" : "demo finished with failures");
    return failures == 0 ? 0 : 1;
}
