// SPDX-License-Identifier: MIT
// The link state on the target's real kernel: a card's operstate as it
// goes up and down, vcan's, and a missing interface refused and logged.
#include <gtest/gtest.h>

#include "can_inf.h"
#include "can_target_support.h"
#include "files.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

using CanLinkState = CanTargetTest;

bool stateBecomes(unsigned ch, int want)
{
    return waitFor([&] {
        int state = -1;
        return canInf_getState(ch, &state) == 0 && state == want;
    });
}

TEST_F(CanLinkState, FollowsTheCardsOperstate)
{
    // Channel 2's interface is can2, which is also the file canInf_getState reads.
    ASSERT_EQ(can_set_bitrate(2, kBitrate), 0);
    EXPECT_TRUE(stateBecomes(2, CAN_STATE_UP)) << readFile("/sys/class/net/can2/operstate");
    ASSERT_EQ(run("ifconfig can2 down"), 0);
    EXPECT_TRUE(stateBecomes(2, CAN_STATE_DOWN)) << readFile("/sys/class/net/can2/operstate");
}

TEST_F(CanLinkState, VcanReadsUnknownWhileUpAndDownWhileDown)
{
    ASSERT_EQ(run("ip link add dev can5 type vcan && ip link set can5 up"), 0);
    EXPECT_TRUE(stateBecomes(5, CAN_STATE_UNKNOWN)) << readFile("/sys/class/net/can5/operstate");
    ASSERT_EQ(run("ip link set can5 down"), 0);
    EXPECT_TRUE(stateBecomes(5, CAN_STATE_DOWN)) << readFile("/sys/class/net/can5/operstate");
    run("ip link del dev can5");
}

TEST_F(CanLinkState, MissingInterfaceFailsAndLogsOncePerInterval)
{
    freshClock();
    SyslogCursor log;
    int state = 77;
    EXPECT_EQ(canInf_getState(7, &state), -1);
    EXPECT_EQ(canInf_getState(7, &state), -1);
    EXPECT_EQ(state, 77);
    const auto entries = log.newEntriesWith("failed to open can operstate for reading!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_inf.cpp");
}

} // namespace
