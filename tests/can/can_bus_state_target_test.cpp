// SPDX-License-Identifier: MIT
// The controller's state on the target's real kernel, each channel's
// against what ip -details -statistics shows: up, down and at another bit
// rate, a vcan renamed into a channel's name, a link with many alternative
// names, and a missing interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "can_base.h"
#include "can_target_support.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// What ip -details -statistics prints for an interface, in the record's terms.
struct IpView {
    bool parsed = false;
    CanBusState state{};
};

IpView ipView(const char *ifname)
{
    const std::string out = output(std::string("ip -details -statistics link show dev ") + ifname);
    IpView v;
    // "2: lnxcan1: <NOARP,UP,LOWER_UP,ECHO> mtu 16 ...": the link's flags.
    std::string_view flags;
    if (!parseAfter(out, "<", [&](std::string_view s) {
            flags = takeWhile(
                s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ',' || c == '-'; });
            return take(s, ">");
        }))
        return v;
    const std::string f = "," + std::string(flags) + ",";
    v.state.linkUp = f.find(",UP,") != std::string::npos && f.find("NO-CARRIER") == std::string::npos;
    // "can state ERROR-ACTIVE (berr-counter tx 0 rx 0) restart-ms 1000", a stopped card without the counters.
    std::string_view state, tx, rx, restartMs;
    if (!parseAfter(out, "can state ", [&](std::string_view s) {
            state = takeWhile(s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; });
            if (state.empty() || !take(s, " "))
                return false;
            std::string_view berr = s;
            if (take(berr, "(berr-counter tx ") && takeDigits(berr, &tx) && take(berr, " rx ") &&
                takeDigits(berr, &rx) && take(berr, ") "))
                s = berr;
            else
                tx = rx = {};
            return take(s, "restart-ms ") && takeDigits(s, &restartMs);
        })) {
        v.state.state = CAN_BUS_NOT_CAN;
        v.parsed = true;
        return v;
    }
    v.state.state = 99;
    for (const auto &[word, value] : tavik::test::kIpStateWords)
        if (state == word)
            v.state.state = value;
    if (!tx.empty()) {
        v.state.txErrors = static_cast<uint16_t>(decimal<unsigned long>(tx));
        v.state.rxErrors = static_cast<uint16_t>(decimal<unsigned long>(rx));
    }
    v.state.restartMs = static_cast<uint32_t>(decimal<unsigned long>(restartMs));
    // "\t  bitrate 500000 sample-point 0.875": a line that starts with the bitrate.
    std::string_view bitrate;
    if (parseAfter(out, "\n", [&](std::string_view s) {
            takeWhile(s, isSpace);
            return take(s, "bitrate ") && takeDigits(s, &bitrate) && take(s, " ");
        }))
        v.state.bitrate = static_cast<uint32_t>(decimal<unsigned long>(bitrate));
    // "re-started bus-errors arbit-lost error-warn error-pass bus-off", then a line of six counters.
    std::string_view counters[6];
    if (!parseAfter(out, "re-started bus-errors arbit-lost error-warn error-pass bus-off",
                    [&](std::string_view s) {
                        for (std::string_view &c : counters)
                            if (takeWhile(s, isSpace).empty() || !takeDigits(s, &c))
                                return false;
                        return true;
                    }))
        return v;
    auto n = [&](int i) { return static_cast<uint32_t>(decimal<unsigned long>(counters[i])); };
    v.state.restarts = n(0);
    v.state.busErrors = n(1);
    v.state.arbitrationLost = n(2);
    v.state.errorWarning = n(3);
    v.state.errorPassive = n(4);
    v.state.busOff = n(5);
    v.parsed = true;
    return v;
}

std::string describe(const CanBusState &s)
{
    char buf[256];
    snprintf(
        buf, sizeof(buf),
        "linkUp %d state %d bitrate %u restart-ms %u berr %u/%u re-started %u bus-errors %u arbit-lost %u "
        "error-warn %u error-pass %u bus-off %u",
        s.linkUp, s.state, s.bitrate, s.restartMs, s.txErrors, s.rxErrors, s.restarts, s.busErrors,
        s.arbitrationLost, s.errorWarning, s.errorPassive, s.busOff);
    return buf;
}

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
        ASSERT_TRUE(ip.parsed) << output(std::string("ip -details -statistics link show dev ") +
                                         kInterface[ch]);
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
