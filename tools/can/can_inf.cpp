// SPDX-License-Identifier: MIT
// CAN interface facade and link state.
#include "can_inf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tavik_export.h"
#include "tavik_log.h"
#include "tavik_unique_fd.h"

namespace {
constexpr char kOperstatePathFmt[] = "/sys/class/net/can%d/operstate";
constexpr size_t kPathSize = 128;
// Both arrays hold exactly two bytes with no terminating zero, so they must be compared with
// memcmp, not with string functions.
constexpr char kStateUp[2] = {'u', 'p'};
constexpr char kStateDown[2] = {'d', 'o'}; // "down", told apart by its first two bytes
} // namespace

extern "C" {

TAVIK_EXPORT int32_t canInf_init(CAN_INF_CFG_STRU *pCanInitCfg)
{
    if (pCanInitCfg == nullptr)
        return -1;
    const int opened = can_init(pCanInitCfg->canObjId);
    // Runs even when can_init failed, so the link is still cycled down and up; a socket opened
    // above stays open if this step fails.
    const int configured = can_set_bitrate(pCanInitCfg->canObjId, static_cast<int>(pCanInitCfg->canBitRate));
    // Zero only when both steps returned 0. With the channel open and the rate refused by ip, 0 |
    // (2 << 8) gives 512; a failed can_init gives -1 whatever the second status.
    return opened | configured;
}

TAVIK_EXPORT int32_t canInf_canFilterConfig(uint32_t canObjId, CanFilter *pCanFilter, uint32_t filterNum)
{
    return can_setFilter(canObjId, pCanFilter, filterNum);
}

// Success is 16, not 0.
TAVIK_EXPORT int32_t canInf_sendMsg(uint32_t canObjId, CanMsg *txMsg) { return can_send(canObjId, txMsg); }

TAVIK_EXPORT int32_t canInf_recvMsg(uint32_t canObjId, CanMsg *rxMsg) { return can_rcv(canObjId, rxMsg); }

TAVIK_EXPORT int32_t canInf_reOpen(uint32_t canObjId) { return can_reopen(canObjId); }

// *state is written only when 0 is returned.
TAVIK_EXPORT int32_t canInf_getState(uint32_t canObjId, int *state)
{
    if (state == nullptr)
        return -1;

    char path[kPathSize];
    snprintf(path, sizeof(path), kOperstatePathFmt, static_cast<int>(canObjId));
    tavik::UniqueFd file(tavik::aboveStdio(open(path, O_RDONLY | O_CLOEXEC)));
    if (!file) {
        LOG_RL_ERR("failed to open can operstate for reading!");
        return -1;
    }

    // Zeroed so that an empty or one-byte read, which is no error, matches neither word and yields
    // CAN_STATE_UNKNOWN.
    char word[2] = {0, 0};
    if (read(file.get(), word, sizeof(word)) < 0) {
        LOG_RL_ERR("failed to read can state!");
        return -1;
    }
    if (memcmp(word, kStateUp, sizeof(word)) == 0)
        *state = CAN_STATE_UP;
    else if (memcmp(word, kStateDown, sizeof(word)) == 0)
        *state = CAN_STATE_DOWN;
    else
        *state = CAN_STATE_UNKNOWN;
    return 0;
}

} // extern "C"
