// SPDX-License-Identifier: MIT
// One statement executed by several threads at once: the time stamp is read
// and written whole (ThreadSanitizer runs this), and the statement still
// writes at most one entry per interval unless threads pass together.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host_utils_fake.h"
#include "syslog_capture.h"
#include "tavik_log.h"

using namespace tavik::test;

namespace {

void sharedStatement() { LOG_RL_ERR("shared statement"); }

TEST(LogThreadTest, ThreadsSharingOneStatementNeitherRaceNorFlood)
{
    clearLog();
    setClockMs(1'000'000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i)
                sharedStatement();
        });
    for (auto &t : threads)
        t.join();
    const size_t written = logEntriesContaining("shared statement").size();
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 4u) << "only threads that pass the check together may both write";

    // The clock did not move: the statement stays silent.
    clearLog();
    sharedStatement();
    EXPECT_TRUE(logEntries().empty());
}

} // namespace
