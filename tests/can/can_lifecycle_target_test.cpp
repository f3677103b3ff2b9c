// SPDX-License-Identifier: MIT
// Opening and closing channels on the target's real kernel: each channel
// bound to its card's interface, a missing interface refused and logged,
// the first frames after an open on links that were down and after a
// reopen, and a send on a link that is down.
#include <linux/can.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "can_base.h"
#include "can_inf.h"
#include "can_target_support.h"

using namespace tavik::test;

namespace {

using CanChannelTable = CanTargetTest;
using CanPendingLinkError = CanTargetTest;

std::string boundInterface(int fd)
{
    sockaddr_can addr{};
    socklen_t len = sizeof(addr);
    char name[IF_NAMESIZE] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        if_indextoname(static_cast<unsigned>(addr.can_ifindex), name) == nullptr)
        return "";
    return name;
}

// --- channel table ----------------------------------------------------------

TEST_F(CanChannelTable, InitBindsEachChannelToItsInterface)
{
    for (unsigned ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(kInterface[ch]);
        ASSERT_EQ(can_init(ch), 0);
        EXPECT_EQ(boundInterface(g_baseInfo[ch].socket), kInterface[ch]);
        EXPECT_EQ(can_DeInit(ch), 0);
        EXPECT_EQ(g_baseInfo[ch].socket, -1);
    }
}

TEST_F(CanChannelTable, InitOnAMissingInterfaceFailsAndLogsItsName)
{
    char *saved = g_baseInfo[2].canDev;
    g_baseInfo[2].canDev = const_cast<char *>(kMissingInterface);
    freshClock();
    SyslogCursor log;
    EXPECT_EQ(can_init(2), -1);
    EXPECT_EQ(g_baseInfo[2].socket, -1);
    g_baseInfo[2].canDev = saved;

    // Appended rather than added: g++ 12 at -O1 takes the sum for an overrun.
    std::string message = kMissingInterface;
    message.append(":ioctl SIOCGIFINDEX failed.");
    const auto entries = log.newEntriesWith(message);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_base.cpp");
}

// --- pending link errors ----------------------------------------------------

TEST_F(CanPendingLinkError, FirstFrameAfterCanInfInitArrives)
{
    // Sockets bound while their links are down carry a pending ENETDOWN.
    ASSERT_EQ(run("ifconfig lnxcan1 down; ifconfig lnxcan2 down"), 0);
    CAN_INF_CFG_STRU rx{1, kBitrate};
    CAN_INF_CFG_STRU tx{0, kBitrate};
    ASSERT_EQ(canInf_init(&rx), 0);
    ASSERT_EQ(canInf_init(&tx), 0);

    CanMsg m = message(0x77, false, 3);
    EXPECT_EQ(can_send(0, &m), 16) << strerror(errno);
    CanMsg got{};
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x77u);
    can_DeInit(0);
    can_DeInit(1);
}

TEST_F(CanPairTest, FirstReceiveAfterReopenReturnsTheNextFrame)
{
    drain(1);
    EXPECT_EQ(canInf_reOpen(1), 0);
    CanMsg m = message(0x78, false, 2);
    ASSERT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x78u);

    // The same on the sending side.
    EXPECT_EQ(canInf_reOpen(0), 0);
    m.CanId = 0x79;
    EXPECT_EQ(can_send(0, &m), 16) << strerror(errno);
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x79u);
}

TEST_F(CanPairTest, SendOnALinkThatIsReallyDownFailsWithEnetdown)
{
    ASSERT_EQ(run("ifconfig lnxcan1 down"), 0);
    CanMsg m = message(0x7a, false, 1);
    errno = 0;
    EXPECT_EQ(can_send(0, &m), -1);
    EXPECT_EQ(errno, ENETDOWN);
    EXPECT_EQ(can_send(0, &m), -1) << "the link is still down";
    EXPECT_EQ(errno, ENETDOWN);
    ASSERT_EQ(run("ifconfig lnxcan1 up"), 0);
}

} // namespace
