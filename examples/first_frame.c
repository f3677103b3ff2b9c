// SPDX-License-Identifier: MIT
/* A first application: opens CAN channel 0 (lnxcan1) at 500 kbit/s, sends
 * one frame and says how it went. Exits 0 when the frame was sent. */
#include <stdio.h>

#include "can_inf.h"

int main(void)
{
    CAN_INF_CFG_STRU cfg = {.canObjId = 0, .canBitRate = 500000};
    CanMsg frame = {.CanId = 0x123, .DLC = 4, .Data = {0xDE, 0xAD, 0xBE, 0xEF}};
    int sent = -1;

    int rc = canInf_init(&cfg); /* opens the channel's socket, then sets the bit rate */
    if (rc != 0)
        fprintf(stderr, "channel 0 at 500 kbit/s: canInf_init returned %d\n", rc);
    else if ((sent = canInf_sendMsg(0, &frame)) != 16) /* 16: the kernel frame's size */
        perror("canInf_sendMsg");
    else
        printf("sent 123#DEADBEEF on channel 0\n");
    can_DeInit(0);
    return sent == 16 ? 0 : 1;
}
