// SPDX-License-Identifier: MIT
// Starts, stops and restarts of the input monitor's thread: what a stop
// releases and answers, a start without pins, a refused second start, and
// a stop during a cycle that holds off the next start until the thread
// has ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "descriptors.h"
#include "files.h"
#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

TEST_F(MonitorTest, AfterExitValuesAnswerMinusOneAtOnceAndTheThreadReleasesEverything)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    ASSERT_EQ(startMonitor({5, 6}), 0);
    ASSERT_EQ(held(), 2 + 3) << "two value files, the epoll instance, the stop pipe";

    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    EXPECT_EQ(gpio_val_get_buf(6), -1);
    // Well before its 500 s wait would end.
    ASSERT_TRUE(released());
    EXPECT_EQ(word(rec.sigma_num), 0);
    EXPECT_EQ(word(rec.epollfd), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(word(rec.result[i]), -1);
        EXPECT_EQ(word(rec.fd[i]), 0);
    }
    EXPECT_EQ(startMonitorWhenFree({6}), 0);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(gpio_epoll_exit(), 0); // a second stop is harmless
}

TEST_F(MonitorTest, AStartWithoutPinsRunsAThreadThatExitEnds)
{
    addPin(5, "1\n");
    for (int ioNum : {0, -3}) {
        SCOPED_TRACE(ioNum);
        gpio_io_set_t set[1] = {{5, 0}};
        ASSERT_EQ(gpio_epoll_init(set, ioNum), 0);
        EXPECT_EQ(word(rec.sigma_num), 0);
        EXPECT_EQ(gpio_val_get_buf(5), -1);
        EXPECT_GT(held(), 0); // the epoll instance
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released());
        ASSERT_EQ(startMonitorWhenFree(nullptr, 0), 0);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released());
    }
}

TEST_F(MonitorTest, ANullSetWithPinsIsRefusedBeforeAnythingOpens)
{
    const int starts = threadStartAttempts();
    EXPECT_EQ(gpio_epoll_init(nullptr, 2), -1);
    EXPECT_EQ(openDescriptorCount(), baseline_);
    EXPECT_EQ(threadStartAttempts(), starts);
}

TEST_F(MonitorTest, ASecondStartIsRefusedWhileTheMonitorRuns)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    ASSERT_EQ(startMonitor({5}), 0);
    const int epollfd = word(rec.epollfd);
    const int descriptors = openDescriptorCount();
    const int starts = threadStartAttempts();

    EXPECT_EQ(startMonitor({6}), -1);
    EXPECT_EQ(word(rec.sigma_num), 1);
    EXPECT_EQ(word(rec.pin[0]), 5);
    EXPECT_EQ(word(rec.epollfd), epollfd);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(threadStartAttempts(), starts);
    EXPECT_EQ(readFile(kExportFile), "");
    EXPECT_EQ(gpio_val_get_buf(5), 1);

    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_EQ(startMonitorWhenFree({6}), 0);
    EXPECT_EQ(word(rec.sigma_num), 1);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
}

// Whether a thread of this process sleeps in a system call on fd (in this
// test only the monitor's read of an empty FIFO does), as /proc shows each
// thread's state and its call's first argument. An entry's texts come out
// only after its read, so the output cannot tell.
bool aThreadWaitsInAReadOf(int fd)
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string dir = task.path().string();
        const std::string stat = readFile(dir + "/stat");
        const size_t name = stat.rfind(')');
        unsigned long nr = 0;
        unsigned long arg0 = 0;
        if (name != std::string::npos && stat.compare(name, 3, ") S") == 0 &&
            sscanf(readFile(dir + "/syscall").c_str(), "%lu %lx", &nr, &arg0) == 2 &&
            arg0 == static_cast<unsigned long>(fd))
            return true;
    }
    return false;
}

TEST_F(MonitorTest, AStopDuringACycleHoldsOffANewStartUntilTheThreadHasEnded)
{
    FifoPin five(5);
    FifoPin six(6);
    five.write("1\n");
    six.write("0\n");
    addPin(7, "1\n");
    ASSERT_EQ(startMonitor({5, 6}), 0);
    const int fd6 = word(rec.fd[1]);

    OutputCapture &out = capture(STDOUT_FILENO);
    five.edge("0\n"); // the cycle reads 5, then waits in the read of 6, which is empty
    ASSERT_TRUE(waitFor([&] { return aThreadWaitsInAReadOf(fd6); })) << out.text();

    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    EXPECT_EQ(startMonitor({7}), -1) << "the old thread still uses the record";
    EXPECT_EQ(word(rec.pin[0]), 5);

    six.write("1\n"); // the read returns; the cycle ends early and the thread stops
    six.hangUp();
    ASSERT_TRUE(released());
    ASSERT_EQ(startMonitorWhenFree({7}), 0);
    EXPECT_EQ(word(rec.pin[0]), 7);
    EXPECT_EQ(gpio_val_get_buf(7), 1);
}

} // namespace
