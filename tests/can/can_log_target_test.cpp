// SPDX-License-Identifier: MIT
// The CAN family's log entries as syslogd stores them on the target: their
// text, priority and source file, and the rate limits of error and debug
// entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "can_base.h"
#include "can_target_support.h"
#include "host_utils_fake.h"

using namespace tavik::test;

namespace {

using CanLog = CanTargetTest;

TEST_F(CanLog, EntriesCarryTextPriorityAndSourceAndAreRateLimited)
{
    const int64_t t0 = freshClock();
    SyslogCursor log;
    CanMsg m = message(0x1, false, 0);
    EXPECT_EQ(can_send(3, &m), -1);
    EXPECT_EQ(can_send(3, &m), -1);
    EXPECT_EQ(can_rcv(3, &m), -1); // a statement of its own
    setClockMs(t0 + 9999);
    EXPECT_EQ(can_send(3, &m), -1);
    setClockMs(t0 + 10000);
    EXPECT_EQ(can_send(3, &m), -1);

    ASSERT_EQ(can_init(0), 0);
    const int fd = g_baseInfo[0].socket;
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
    EXPECT_EQ(can_DeInit(0), 0);

    const auto entries = log.newEntries();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"err", "can obj Id not support,only support 0 or 1."},
        {"err", "can obj Id not support,only support 0 or 1."},
        {"err", "can obj Id not support,only support 0 or 1."},
        {"debug", "can open success, socked = " + std::to_string(fd) + "."},
        {"debug", "dev:lnxcan1, bitrate = 500000"},
        {"debug", "can exit"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &e : entries) {
        got.emplace_back(e.level, e.message);
        EXPECT_EQ(e.file, "can_base.cpp");
    }
    EXPECT_EQ(got, expected);
    // The send statement wrote twice, the receive statement once.
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].line, entries[2].line);
    EXPECT_NE(entries[0].line, entries[1].line);

    // Debug entries: one per rate limit, which is asked at every execution.
    SyslogCursor debug;
    EXPECT_EQ(can_DeInit(0), 0); // same clock as the last "can exit"
    setClockMs(t0 + 10999);
    EXPECT_EQ(can_DeInit(0), 0);
    setClockMs(t0 + 11000);
    EXPECT_EQ(can_DeInit(0), 0); // 1000 ms on: writes
    setRateLimitMs(0);
    EXPECT_EQ(can_DeInit(0), 0); // no limit: writes
    const auto exits = debug.newEntriesWith("can exit");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1].level, "debug");
}

} // namespace
