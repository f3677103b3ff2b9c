/* SPDX-License-Identifier: MIT */
/*
 * How can_send rides out a full transmit queue, shared with tavik-can,
 * which sends remote frames (the library sends data frames only) on the
 * channel's socket itself and must retry them the same way. Included by
 * the library's sources (C++) and the tool (C11).
 */
#ifndef TAVIK_CAN_SEND_H
#define TAVIK_CAN_SEND_H

/* Writes tried while the queue answers ENOBUFS, and the pause between two. */
enum { TAVIK_CAN_SEND_ATTEMPTS = 100, TAVIK_CAN_SEND_RETRY_PAUSE_US = 200 };

#endif
