// SPDX-License-Identifier: MIT
// Acceptance filters: the bytes handed to the kernel, recorded by the
// stand-in that answers setsockopt on a PF_CAN socket.
#include <linux/can/raw.h>

#include <string>
#include <vector>

#include "can_fixture.h"
#include "can_inf.h"
#include "net_sandbox.h"

using namespace tavik::test;

namespace {

class CanFilterTest : public SandboxedCanTest<CanFilterTest> {
public:
    static bool enterSandbox(std::string *why) { return enterNetSandbox({"lnxcan1"}, why); }

protected:
    void SetUpInSuite() override
    {
        enableFakeCanSockets(true);
        ASSERT_EQ(can_init(0), 0);
    }

    // Decodes only the newest recorded call, so a test must set a filter first: back() on an empty
    // record list is undefined.
    static std::vector<can_filter> installed()
    {
        const FilterRecord rec = canFilterCalls().back();
        EXPECT_EQ(rec.level, SOL_CAN_RAW);
        EXPECT_EQ(rec.option, CAN_RAW_FILTER);
        EXPECT_EQ(rec.bytes.size() % sizeof(can_filter), 0u);
        std::vector<can_filter> filters(rec.bytes.size() / sizeof(can_filter));
        memcpy(filters.data(), rec.bytes.data(), rec.bytes.size());
        return filters;
    }
};

TEST_F(CanFilterTest, FiltersAreMappedInOrder)
{
    CanFilter list[] = {
        {4, 0x100, 0x7FF},                        // extended: flag added, mask as given
        {0, 0x123, 0x7FF},                        // standard
        {5, 0x123, 0x7FF},                        // any value but 4 is standard
        {4, 0x1FFFFFFF, 0x80000000 | 0x1FFFFFFF}, // the flag takes part through bit 31
        {0, 0xFFFFFFFF, 0},                       // identifier word used unchanged
    };
    EXPECT_EQ(canInf_canFilterConfig(0, list, 5), 0);
    const auto filters = installed();
    ASSERT_EQ(filters.size(), 5u);
    EXPECT_EQ(filters[0].can_id, 0x100 | CAN_EFF_FLAG);
    EXPECT_EQ(filters[0].can_mask, 0x7FFu);
    EXPECT_EQ(filters[1].can_id, 0x123u);
    EXPECT_EQ(filters[2].can_id, 0x123u);
    EXPECT_EQ(filters[3].can_id, 0x1FFFFFFF | CAN_EFF_FLAG);
    EXPECT_EQ(filters[3].can_mask, 0x80000000u | 0x1FFFFFFF);
    EXPECT_EQ(filters[4].can_id, 0xFFFFFFFFu);
    EXPECT_EQ(filters[4].can_mask, 0u);
    EXPECT_EQ(canFilterCalls().back().fd, g_baseInfo[0].socket);
}

TEST_F(CanFilterTest, TheListIsCutTo512Entries)
{
    // Identifiers run from 0 to 512, so the last one kept shows where the cut fell: 512 entries of
    // 8 bytes make 4096, and entry 512 is dropped.
    std::vector<CanFilter> list(513);
    for (unsigned i = 0; i < list.size(); ++i)
        list[i] = {0, i, 0x7FF};
    EXPECT_EQ(can_setFilter(0, list.data(), 513), 0);
    EXPECT_EQ(canFilterCalls().back().bytes.size(), 4096u);
    const auto filters = installed();
    EXPECT_EQ(filters.back().can_id, 511u);

    // A list of exactly the limit goes through whole and has the same length as the cut one.
    EXPECT_EQ(can_setFilter(0, list.data(), 512), 0);
    EXPECT_EQ(canFilterCalls().back().bytes.size(), 4096u);
}

TEST_F(CanFilterTest, AnEmptyListIsInstalledWithLengthZero)
{
    // A null list is accepted because the count is zero; with a count of 1 it is refused.
    EXPECT_EQ(can_setFilter(0, nullptr, 0), 0);
    EXPECT_TRUE(canFilterCalls().back().bytes.empty());
}

TEST_F(CanFilterTest, AKernelRefusalIsReportedWithoutALogEntry)
{
    CanFilter f{0, 1, 1};
    failCanFilters(1, EINVAL);
    EXPECT_EQ(can_setFilter(0, &f, 1), -1);
    EXPECT_TRUE(logEntriesContaining("filter").empty());
}

} // namespace
