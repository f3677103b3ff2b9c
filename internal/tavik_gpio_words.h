/* SPDX-License-Identifier: MIT */
/*
 * The words of sysfs GPIO that the pin calls write and tavik-gpio takes on
 * its command line, each at the number the calls take for it (gpio_edge,
 * gpio_direction_set): one list for the library's sources (C++) and the
 * tool (C11), so that a word always reaches the pin as itself.
 */
#ifndef TAVIK_GPIO_WORDS_H
#define TAVIK_GPIO_WORDS_H

enum {
    TAVIK_GPIO_EDGE_NONE = 0,
    TAVIK_GPIO_EDGE_RISING = 1,
    TAVIK_GPIO_EDGE_FALLING = 2,
    TAVIK_GPIO_EDGE_BOTH = 3,
};
/* By edge number: an initializer's list, so that each side keeps its own
 * form of the table. */
#define TAVIK_GPIO_EDGE_WORDS "none", "rising", "falling", "both"

enum {
    TAVIK_GPIO_DIRECTION_IN = 0,
    TAVIK_GPIO_DIRECTION_OUT = 1,
};
#define TAVIK_GPIO_DIRECTION_WORDS "in", "out"

#endif
