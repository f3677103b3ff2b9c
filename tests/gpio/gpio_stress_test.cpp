// SPDX-License-Identifier: MIT
// The input monitor started and stopped over and over on a private sysfs
// GPIO tree: every start's descriptors and thread go again, and memory
// stays flat.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"
#include "stress.h"

using namespace tavik::test;

namespace {

// The threads of this process, from /proc/self/task.
int threadCount()
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

class MonitorStressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!freshGpioTree(&why))
            TAVIK_SKIP(why);
        addPin(5, "1\n");
        addPin(6, "0\n");
        addPin(7, "1\n");
    }
    void TearDown() override { gpio_epoll_exit(); }
};

TEST_F(MonitorStressTest, StartsAndStopsLeaveNoDescriptorThreadOrMemoryBehind)
{
    // A sanitizer's runtime starts a helper thread along with the process's
    // first other thread: start one first, so that the count below holds.
    // A joined thread can still be listed for a moment (its exit wakes the
    // joiner before it is gone, under qemu-aarch64 most), so wait for that.
    pid_t warmUpTid = 0;
    std::thread([&] { warmUpTid = gettid(); }).join();
    const std::string warmUpTask = "/proc/self/task/" + std::to_string(warmUpTid);
    ASSERT_TRUE(waitFor([&] { return access(warmUpTask.c_str(), F_OK) != 0; }));
    const std::vector<int> pins = {5, 6, 7, 6};
    const int threads = threadCount();
    runStressCycles(
        [&](int) {
            ASSERT_EQ(startMonitorWhenFree(pins), 0);
            ASSERT_EQ(gpio_val_get_buf(5), 1);
            ASSERT_EQ(gpio_val_get_buf(6), 0);
            ASSERT_EQ(gpio_epoll_exit(), 0);
            ASSERT_EQ(gpio_val_get_buf(5), -1);
        },
        [&] { return threadCount() == threads; }); // the stopped thread has gone too
}

} // namespace
