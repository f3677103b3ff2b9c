// SPDX-License-Identifier: MIT
// The input monitor's descriptors and the standard streams: none of them
// below three, a value file opened at 0 moved above them, and none held by
// a program the application starts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "children.h"
#include "descriptors.h"
#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// A daemon that closed its standard streams: nothing of the monitor may
// take 0, 1 or 2, where the process's prints would reach it.
TEST_F(MonitorTest, WithoutStandardStreamsTheMonitorStartsAndHoldsNothingBelowThree)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    struct Report {
        int started, lowOpen, epollfd, fd5, fd6, value5, value6, ended;
    };
    const auto r = inForkedChild<Report>([&] {
        closeStandardStreams();
        Report out{};
        out.started = startMonitor({5, 6});
        out.lowOpen = openStandardStreams();
        out.epollfd = word(rec.epollfd);
        out.fd5 = word(rec.fd[0]);
        out.fd6 = word(rec.fd[1]);
        out.value5 = gpio_val_get_buf(5);
        out.value6 = gpio_val_get_buf(6);
        gpio_epoll_exit();
        out.ended = waitFor([&] { return word(rec.epollfd) == 0 && !isOpen(out.epollfd); });
        return out;
    });
    ASSERT_TRUE(r.has_value()) << "the child ended without its report";
    EXPECT_EQ(r->started, 0);
    EXPECT_EQ(r->lowOpen, 0) << "the epoll instance, the stop pipe or a value file took 0, 1 or 2";
    EXPECT_GT(r->epollfd, 2);
    EXPECT_GT(r->fd5, 2);
    EXPECT_GT(r->fd6, 2);
    EXPECT_EQ(r->value5, 1);
    EXPECT_EQ(r->value6, 0);
    EXPECT_TRUE(r->ended);
}

TEST_F(MonitorTest, AValueFileOpenedAtZeroMovesAboveTheStandardStreamsAndIsWatched)
{
    const int savedStdin = dup(STDIN_FILENO);
    addPin(5, "1\n");
    addPin(6, "0\n");
    handOutZeroFor(pinFile(5, "value")); // takes the place of stdin
    ASSERT_EQ(startMonitor({5, 6}), 0);
    EXPECT_FALSE(isOpen(STDIN_FILENO)) << "descriptor 0 was not given back";
    EXPECT_EQ(word(rec.sigma_num), 2);
    EXPECT_EQ(word(rec.pin[0]), 5);
    EXPECT_GT(word(rec.fd[0]), 2);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 6}));
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
}

TEST_F(MonitorTest, AProgramTheApplicationStartsHoldsNoneOfTheMonitorsDescriptors)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    const std::vector<OpenDescriptor> before = openDescriptors();
    ASSERT_EQ(startMonitor({5, 6}), 0);
    const std::vector<OpenDescriptor> ours = openedSince(before);
    ASSERT_EQ(ours.size(), 2u + 3u) << "two value files, the epoll instance, the stop pipe";

    expectAStartedProgramHoldsNone(ours);
}

} // namespace
