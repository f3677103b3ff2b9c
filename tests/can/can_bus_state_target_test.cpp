// SPDX-License-Identifier: MIT
// The controller's state on the target's real kernel, each channel's
// against what ip -details -statistics shows: up, down and at another bit
// rate, a vcan renamed into a channel's name, a link with many alternative
// names, and a missing interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "can_base.h"
#include "can_target_support.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// Reads the channel's state until it has the link state wanted (a card reads
// NO-CARRIER for about a second after up).
bool busStateBecomes(unsigned ch, int32_t linkUp, CanBusState *got)
{
    return waitFor([&] { return can_get_bus_state(ch, got) == 0 && got->linkUp == linkUp; });
}

using CanBusStateTarget = CanTargetTest;

TEST_F(CanBusStateTarget, EachChannelAgreesWithIp)
{
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
    ASSERT_EQ(can_set_bitrate(1, 250000), 0);
    // Channel 2 without automatic restart.
    ASSERT_EQ(run("ip link set can2 down && ip link set can2 type can bitrate 1000000 restart-ms 0 && "
                  "ip link set can2 up"),
              0);
    for (unsigned ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(kInterface[ch]);
        CanBusState got;
        ASSERT_TRUE(busStateBecomes(ch, 1, &got)) << strerror(errno);
        const IpView ip = ipView(kInterface[ch]);
        ASSERT_TRUE(ip.parsed) << ipDetails(kInterface[ch]);
        EXPECT_EQ(describe(got), describe(ip.state));
        EXPECT_EQ(got.state, CAN_BUS_ERROR_ACTIVE);
    }
    CanBusState got;
    ASSERT_EQ(can_get_bus_state(2, &got), 0);
    EXPECT_EQ(got.bitrate, 1000000u);
    EXPECT_EQ(got.restartMs, 0u);
    ASSERT_EQ(can_set_bitrate(1, kBitrate), 0);
    ASSERT_EQ(can_set_bitrate(2, kBitrate), 0);
}

TEST_F(CanBusStateTarget, ADownInterfaceReadsStoppedAndABitRateChangeShows)
{
    ASSERT_EQ(run("ip link set lnxcan1 down"), 0);
    CanBusState got;
    ASSERT_EQ(can_get_bus_state(0, &got), 0) << strerror(errno);
    EXPECT_EQ(got.state, CAN_BUS_STOPPED);
    EXPECT_EQ(got.linkUp, 0);
    EXPECT_EQ(describe(got), describe(ipView("lnxcan1").state));

    ASSERT_EQ(can_set_bitrate(0, 125000), 0);
    ASSERT_TRUE(busStateBecomes(0, 1, &got));
    EXPECT_EQ(got.state, CAN_BUS_ERROR_ACTIVE);
    EXPECT_EQ(got.bitrate, 125000u);
    EXPECT_EQ(got.restartMs, 1000u);
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
}

TEST_F(CanBusStateTarget, AVcanRenamedIntoAChannelsNameIsNoCanController)
{
    // can2 steps aside for a vcan of its name, and comes back afterwards.
    ASSERT_EQ(run("ip link set can2 down && ip link set can2 name can2held"), 0);
    struct Restore {
        ~Restore() { run("ip link del dev can2 2>/dev/null; ip link set can2held name can2"); }
    } restore;
    ASSERT_EQ(run("ip link add dev can2 type vcan && ip link set can2 up"), 0);
    CanBusState got;
    ASSERT_TRUE(busStateBecomes(2, 1, &got)) << strerror(errno);
    const CanBusState notCan{1, CAN_BUS_NOT_CAN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(describe(got), describe(notCan));
    EXPECT_EQ(describe(got), describe(ipView("can2").state));
    ASSERT_EQ(run("ip link set can2 down"), 0);
    ASSERT_EQ(can_get_bus_state(2, &got), 0);
    EXPECT_EQ(got.linkUp, 0);
    EXPECT_EQ(got.state, CAN_BUS_NOT_CAN);
}

// ip shows such a link; its reply no longer fits the 8 KiB a link's reply
// usually takes.
TEST_F(CanBusStateTarget, ALinkWithManyAlternativeNamesOfFullLengthIsRead)
{
    struct Drop {
        ~Drop() { run("ip -force -batch /tmp/altnames.del >/dev/null 2>&1"); }
    } drop;
    for (const int count : {80, 400}) {
        SCOPED_TRACE(std::to_string(count) + " names of 127 characters");
        std::string add;
        std::string del;
        for (int i = 0; i < count; ++i) {
            std::string name = "alt" + std::to_string(i) + "-";
            name.resize(127, 'x');
            add += "link property add dev can2 altname " + name + "\n";
            del += "link property del dev can2 altname " + name + "\n";
        }
        std::ofstream("/tmp/altnames.add") << add;
        std::ofstream("/tmp/altnames.del") << del;
        ASSERT_EQ(run("ip -batch /tmp/altnames.add"), 0);
        CanBusState got;
        ASSERT_EQ(can_get_bus_state(2, &got), 0) << strerror(errno);
        EXPECT_EQ(describe(got), describe(ipView("can2").state));
        ASSERT_EQ(run("ip -batch /tmp/altnames.del"), 0);
    }
}

TEST_F(CanBusStateTarget, AMissingInterfaceFailsWithEnodev)
{
    char *const saved = g_baseInfo[0].canDev;
    g_baseInfo[0].canDev = const_cast<char *>(kMissingInterface);
    CanBusState got{};
    got.bitrate = 7;
    errno = 0;
    EXPECT_EQ(can_get_bus_state(0, &got), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(got.bitrate, 7u);
    g_baseInfo[0].canDev = saved;
}

} // namespace
