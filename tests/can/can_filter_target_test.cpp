// SPDX-License-Identifier: MIT
// Acceptance filters on the target's real kernel: what the frames from
// channel 0 that channel 1's filters let through show of how the kernel
// matches them, and the list cut to 512 entries.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "can_base.h"
#include "can_target_support.h"

using namespace std::chrono_literals;
using namespace tavik::test;

namespace {

// Checks channel 1's acceptance filters by their effect: a filter list is installed, channel 0
// sends frames, and what channel 1 can still read is compared with the expected list. A separate
// peer on lnxcan2 sees the frames unfiltered, so a frame missing on channel 1 was filtered rather
// than still on its way. A second test installs one entry too many and checks both the kernel's
// stored list and the frames at the cut.
struct Probe {
    uint32_t id;
    bool extended;
};
bool operator==(const Probe &a, const Probe &b) { return a.id == b.id && a.extended == b.extended; }
std::ostream &operator<<(std::ostream &os, const Probe &p)
{
    return os << (p.extended ? "ext 0x" : "std 0x") << std::hex << p.id << std::dec;
}

// The identifiers sit on the edges of the filters below: under mask 0x7f0, 0x12f gives 0x120 and
// matches, while 0x130 does not. 0x123 appears in both formats to show whether bit 31 is compared.
constexpr Probe kProbes[] = {{0x123, false}, {0x123, true},     {0x124, false},   {0x12f, false},
                             {0x130, false}, {0x1234567, true}, {0x1234568, true}};

// Sends every probe from channel 0 and returns those that channel 1's
// filters let through, in order. An unfiltered peer on lnxcan2 tells when
// the last one has been delivered.
std::vector<Probe> probesThrough(Peer &watch)
{
    // Frames left from an earlier filter list would otherwise be counted as passed by this one.
    drain(1);
    for (const auto &p : kProbes) {
        CanMsg m = message(p.id, p.extended, 1);
        EXPECT_EQ(can_send(0, &m), 16);
    }
    CanMsg end = message(kSyncId, false, 0);
    EXPECT_EQ(can_send(0, &end), 16);
    EXPECT_TRUE(watch.receiveUntil(kSyncId));

    std::vector<Probe> passed;
    CanMsg got;
    // Ends after 50 ms of silence. The sync frame is skipped because a filter list may let it
    // through as well.
    while (readable(g_baseInfo[1].socket, 50ms) && can_rcv(1, &got) == 0)
        if (got.CanId != kSyncId)
            passed.push_back({got.CanId, got.IDE == CAN_MSG_IDE_EXTENDED});
    return passed;
}

TEST_F(CanPairTest, FiltersMatchAsTheKernelDoes)
{
    struct Case {
        const char *what;
        std::vector<CanFilter> filters;
        std::vector<Probe> passed;
    };
    const Case cases[] = {
        {"a standard filter whose mask lacks bit 31 passes extended frames with those bits too",
         {{0, 0x120, 0x7f0}},
         {{0x123, false}, {0x123, true}, {0x124, false}, {0x12f, false}}},
        {"bit 31 in the mask keeps a standard filter to standard frames",
         {{0, 0x123, CAN_EFF_FLAG | CAN_SFF_MASK}},
         {{0x123, false}}},
        {"an extended filter with bit 31 in the mask passes only its extended frame",
         {{CAN_MSG_IDE_EXTENDED, 0x1234567, CAN_EFF_FLAG | CAN_EFF_MASK}},
         {{0x1234567, true}}},
        {"an extended filter whose mask lacks bit 31 passes the standard frame too",
         {{CAN_MSG_IDE_EXTENDED, 0x123, CAN_SFF_MASK}},
         {{0x123, false}, {0x123, true}}},
        {"several filters pass what any of them passes",
         {{0, 0x124, CAN_EFF_FLAG | CAN_SFF_MASK},
          {CAN_MSG_IDE_EXTENDED, 0x1234568, CAN_EFF_FLAG | CAN_EFF_MASK}},
         {{0x124, false}, {0x1234568, true}}},
        {"the empty list passes nothing", {}, {}},
    };
    Peer watch("lnxcan2");
    ASSERT_TRUE(watch.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto filters = c.filters;
        // For the empty list data() may be null with a count of 0, and the call must still
        // succeed.
        ASSERT_EQ(can_setFilter(1, filters.data(), static_cast<unsigned>(filters.size())), 0);
        EXPECT_EQ(probesThrough(watch), c.passed);
    }
}

TEST_F(CanPairTest, FilterListOf513EntriesIsCutTo512)
{
    // Entry i passes exactly the standard identifier 0x200 + i.
    std::vector<CanFilter> filters;
    for (uint32_t i = 0; i < 513; ++i)
        filters.push_back({0, 0x200 + i, CAN_EFF_FLAG | CAN_SFF_MASK});
    ASSERT_EQ(can_setFilter(1, filters.data(), 513), 0);

    // Room for 513 entries, so an uncut list would show as a greater length.
    can_filter installed[513];
    socklen_t len = sizeof(installed);
    ASSERT_EQ(getsockopt(g_baseInfo[1].socket, SOL_CAN_RAW, CAN_RAW_FILTER, installed, &len), 0);
    EXPECT_EQ(len, 512 * sizeof(can_filter));

    Peer watch("lnxcan2");
    ASSERT_TRUE(watch.ok());
    drain(1);
    CanMsg last = message(0x200 + 511, false, 0);
    CanMsg dropped = message(0x200 + 512, false, 0);
    // The frame for the cut entry, 0x400, goes first: were it let through, it would be read before
    // 0x3ff and fail the identifier check.
    ASSERT_EQ(can_send(0, &dropped), 16);
    ASSERT_EQ(can_send(0, &last), 16);
    ASSERT_TRUE(watch.receiveUntil(0x200 + 511));
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got, 1s), 0);
    EXPECT_EQ(got.CanId, 0x200u + 511) << "the 513th entry must not have been installed";
    EXPECT_FALSE(readable(g_baseInfo[1].socket, 100ms));
}

} // namespace
