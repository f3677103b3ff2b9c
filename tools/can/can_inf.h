// SPDX-License-Identifier: MIT
/**
 * @file
 * Application-facing CAN functions and the link-state query.
 *
 * The forwarders add no check of their own: see can_base.h for what each
 * reaches. The facade has no close or non-blocking call; use can_DeInit and
 * setnonblocking for those.
 *
 * Child processes: as for can_base.h; the operstate file that
 * canInf_getState holds during the call is close-on-exec too, and never
 * descriptor 0, 1 or 2.
 */
#ifndef CAN_INF_H
#define CAN_INF_H

#include <stdint.h>

#include "can_base.h"
#include "platmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Set-up of one channel (canInf_init). */
typedef struct {
    uint32_t canObjId;   /* channel number, 0..2 */
    uint32_t canBitRate; /* bit/s */
} CAN_INF_CFG_STRU;

/** Link states stored by canInf_getState. */
enum {
    CAN_STATE_DOWN = 0,    /* operstate begins with "do" */
    CAN_STATE_UP = 1,      /* operstate begins with "up" */
    CAN_STATE_UNKNOWN = 2, /* anything else */
    CAN_STATE_MAX = 3
};

/** Opens a channel and sets its bit rate: can_init, then can_set_bitrate
 * whatever can_init returned; returns the bitwise OR of both results (0 only
 * when both succeeded). -1 for a null configuration, with nothing done. */
int32_t canInf_init(CAN_INF_CFG_STRU *pCanInitCfg);

/** Forwards to can_setFilter. */
int32_t canInf_canFilterConfig(uint32_t canObjId, CanFilter *pCanFilter, uint32_t filterNum);

/** Forwards to can_send: 16 on success, -1 on failure. */
int32_t canInf_sendMsg(uint32_t canObjId, CanMsg *txMsg);

/** Forwards to can_rcv: 0 or -1. */
int32_t canInf_recvMsg(uint32_t canObjId, CanMsg *rxMsg);

/** Forwards to can_reopen. */
int32_t canInf_reOpen(uint32_t canObjId);

/**
 * Reads `/sys/class/net/can<canObjId>/operstate` (the number is the channel
 * id itself, whatever the table names) and stores CAN_STATE_UP,
 * CAN_STATE_DOWN or CAN_STATE_UNKNOWN in *state. Returns 0; -1 when the file
 * cannot be opened or read (logged) or state is null, *state unchanged. Safe
 * from any thread.
 */
int32_t canInf_getState(uint32_t canObjId, int *state);

#ifdef __cplusplus
}
#endif

#endif /* CAN_INF_H */
