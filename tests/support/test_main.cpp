// SPDX-License-Identifier: MIT
// The main of every test binary: GoogleTest's, with a check around each
// test that the descriptors open after it are exactly those open before it.
// A test that leaves one open, closes one it did not open or leaves a
// number pointing elsewhere fails, naming the descriptor and its target.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "descriptors.h"
#include "wait_for.h"

namespace {

using tavik::test::OpenDescriptor;

// The GPIO monitor's thread closes its descriptors moments after the stop
// that a test's tear-down asked for; nothing else may take this long.
constexpr auto kSettleTime = std::chrono::seconds(3);

class DescriptorCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        before_ = tavik::test::openDescriptors();
        heldBefore_ = tavik::test::heldLines();
    }

    // Runs before the result printer's OnTestEnd (end events go to the
    // listeners in reverse order), so the failure counts for the test.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::vector<OpenDescriptor> after;
        const bool same = tavik::test::waitFor(
            [&] {
                // The library holds a GPIO line it requested until the
                // process exits: that descriptor stays.
                after = tavik::test::withoutNewlyHeldLines(heldBefore_, tavik::test::openDescriptors());
                return after == before_;
            },
            kSettleTime);
        if (!same)
            ADD_FAILURE() << "the test changed the open descriptors"
                          << tavik::test::describeDescriptorChange(before_, after);
    }

private:
    std::vector<OpenDescriptor> before_;
    std::multiset<std::string> heldBefore_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The C library keeps its connection to the system log open from the
    // first entry on, for the rest of the process: make it now, so that it
    // is there before every test (where no log daemon runs, none is kept).
    // A null ident and facility 0 keep the defaults.
    openlog(nullptr, LOG_NDELAY, 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorCheck); // owned by GoogleTest
    return RUN_ALL_TESTS();
}
