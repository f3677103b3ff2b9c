// SPDX-License-Identifier: MIT
/**
 * @file
 * The input monitor's record g_epoll (hal_io.h), laid out as the library
 * fills it, for applications that read it directly.
 *
 * Entries 0 to sigma_num - 1 are valid, in the order of registration. While
 * the monitor thread runs it writes the record: read each field whole, with
 * an atomic load (__atomic_load_n in C, std::atomic_ref in C++).
 * gpio_val_get_buf answers the same question without touching the record.
 */
#ifndef HAL_IO_RECORD_H
#define HAL_IO_RECORD_H

#include <pthread.h>

/** How many entries the monitor's record holds: gpio_epoll_init leaves out
 * every pin past this many. */
#define GPIO_EPOLL_CAPACITY 200

/** The monitor's state. The layout is fixed: these fields, in this order. */
typedef struct gpio_epoll_properiy_s {
    int sigma_num;                   /* registered entries; 0 when stopped or stopping */
    int epollfd;                     /* the monitor's epoll instance */
    pthread_t tid;                   /* the monitor thread, once started */
    int fd[GPIO_EPOLL_CAPACITY];     /* value file per entry; 0: no descriptor */
    int pin[GPIO_EPOLL_CAPACITY];    /* GPIO number per entry */
    int result[GPIO_EPOLL_CAPACITY]; /* number last read per entry (0 or 1 for a level); -1: none */
} gpio_epoll_properiy_t;

#endif /* HAL_IO_RECORD_H */
