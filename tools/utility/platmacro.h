// SPDX-License-Identifier: MIT
/**
 * @file
 * CAN message and acceptance-filter records shared by the library and the
 * application.
 */
#ifndef PLATMACRO_H
#define PLATMACRO_H

#include <stdint.h>

/** IDE value that marks an extended (29-bit) identifier; any other value
 * means standard (11-bit). */
#define CAN_MSG_IDE_EXTENDED 4

/** One classic CAN frame as the application sends and receives it. */
typedef struct {
    uint32_t CanId;  /* 11- or 29-bit identifier */
    uint8_t IDE;     /* 4: extended; anything else: standard */
    uint8_t RTR;     /* carried for the application; the library ignores it */
    uint8_t DLC;     /* number of data bytes, 0..8 */
    uint8_t order;   /* carried for the application */
    uint8_t Data[8]; /* payload; the first DLC bytes are meaningful */
} CanMsg;

/** One acceptance filter (can_setFilter). */
typedef struct {
    uint32_t ide;     /* 4: extended; anything else: standard */
    uint32_t canId;   /* identifier word to accept, used unchanged */
    uint32_t canMask; /* bits of the identifier word that must agree */
} CanFilter;

#endif /* PLATMACRO_H */
