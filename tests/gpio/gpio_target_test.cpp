// SPDX-License-Identifier: MIT
// The GPIO family on real lines: the virtual controller's simulated GPIO
// chip, lines 0..63. `vgpio set LINE 0|1` drives an input line's level
// (with the edges a real pin fires), `vgpio fail LINE ERRNO` makes reads of
// its value fail until `vgpio fail LINE 0`. Runs against the real
// /sys/class/gpio when TAVIK_TARGET_GPIO=1; elsewhere every test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "children.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"

using namespace tavik::test;

namespace {

bool onTarget()
{
    const char *flag = getenv("TAVIK_TARGET_GPIO");
    return flag != nullptr && strcmp(flag, "1") == 0;
}

class TargetGpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onTarget())
            TAVIK_SKIP("needs the virtual controller's GPIO lines: run there with TAVIK_TARGET_GPIO=1");
        before_ = openTargets();
    }
    void TearDown() override
    {
        if (!onTarget())
            return;
        gpio_epoll_exit();
        EXPECT_TRUE(released()) << "descriptors left after the stop";
        for (int pin : used_)
            std::ofstream("/sys/class/gpio/unexport") << pin;
    }

    void vgpio(const std::string &args)
    {
        EXPECT_EQ(system(("vgpio " + args).c_str()), 0) << "vgpio " << args;
    }
    // An exported input line at the given level with the given edge (0..3).
    void inputLine(int pin, int level, int edge)
    {
        used_.push_back(pin);
        ASSERT_EQ(gpio_export(pin), 0);
        ASSERT_TRUE(waitFor([&] { return pathExists(pinFile(pin, "value")); }));
        ASSERT_EQ(gpio_direction_set(pin, 0), 0);
        vgpio("set " + std::to_string(pin) + " " + std::to_string(level));
        ASSERT_EQ(gpio_edge(pin, edge), 0);
    }
    bool released()
    {
        return waitFor([&] { return monitorDescriptors(before_) == 0; });
    }
    // The monitor has done its first cycle: a fresh value descriptor
    // reports one event on the first wait after it joined the set.
    void awaitFirstCycle(OutputCapture &out, int pins)
    {
        ASSERT_TRUE(waitFor([&] { return countOf(out.text(), "read:") >= pins; })) << out.text();
    }

    gpio_epoll_properiy_s &rec = g_epoll;
    std::vector<int> used_;
    std::multiset<std::string> before_;
};

TEST_F(TargetGpioTest, PinFunctionsDriveARealLineAndTheKernelsRefusalsFail)
{
    used_.push_back(10);
    ASSERT_EQ(gpio_export(10), 0);
    ASSERT_TRUE(waitFor([] { return pathExists(pinDir(10)); }));
    EXPECT_EQ(gpio_export(10), 0); // exported: nothing written, so no EBUSY

    ASSERT_EQ(gpio_direction_set(10, 1), 0);
    char dir[16] = {};
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(10, dir, sizeof(dir)), 0);
        EXPECT_EQ(out.text(), "pinnum:10");
    }
    EXPECT_STREQ(dir, "out\n");
    EXPECT_EQ(gpio_val_set(10, 1), 0);
    EXPECT_EQ(gpio_val_get(10), 1);
    EXPECT_EQ(gpio_val_set(10, 0), 0);
    EXPECT_EQ(gpio_val_get(10), 0);
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_edge(10, 1), -1); // no edges on an output
        EXPECT_EQ(out.text(), "Failed to set edge!\n");
    }

    ASSERT_EQ(gpio_direction_set(10, 0), 0);
    memset(dir, 0, sizeof(dir));
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(10, dir, sizeof(dir)), 0);
    }
    EXPECT_STREQ(dir, "in\n");
    EXPECT_EQ(gpio_val_set(10, 1), -1); // no values on an input
    vgpio("set 10 1");
    EXPECT_EQ(gpio_val_get(10), 1);
    vgpio("set 10 0");
    EXPECT_EQ(gpio_val_get(10), 0);

    const char *names[] = {"none", "rising", "falling", "both"};
    for (int edge = 0; edge < 4; ++edge) {
        EXPECT_EQ(gpio_edge(10, edge), 0);
        EXPECT_EQ(readFile(pinFile(10, "edge")), std::string(names[edge]) + "\n");
    }
}

TEST_F(TargetGpioTest, ValueGetExportsALineItCannotOpen)
{
    used_.push_back(11);
    std::ofstream("/sys/class/gpio/unexport") << 11;
    ASSERT_FALSE(pathExists(pinDir(11)));
    EXPECT_GE(gpio_val_get(11), 0);
    EXPECT_TRUE(pathExists(pinDir(11)));
}

TEST_F(TargetGpioTest, ConfiguredEdgesWakeTheMonitorToRereadEveryPin)
{
    inputLine(20, 0, 3); // both
    inputLine(21, 1, 1); // rising
    inputLine(22, 0, 0); // none
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({20, 21, 22}), 0);
    awaitFirstCycle(out, 3);
    const int fd20 = word(rec.fd[0]);
    const int fd21 = word(rec.fd[1]);
    const int fd22 = word(rec.fd[2]);

    size_t mark = out.text().size();
    auto since = [&] { return out.text().substr(mark); };
    vgpio("set 20 1");
    ASSERT_TRUE(waitFor([&] { return countOf(since(), "read:") == 3; })) << since();
    EXPECT_EQ(since(), printedRead(fd20, 1) + printedRead(fd21, 1) + printedRead(fd22, 0));
    EXPECT_EQ(gpio_val_get_buf(20), 1);

    // Edges that are not configured wake nothing; the values go stale.
    mark = out.text().size();
    vgpio("set 22 1"); // edge none
    vgpio("set 21 0"); // falling on a rising-only line
    EXPECT_FALSE(waitFor([&] { return !since().empty(); }, std::chrono::milliseconds(300))) << since();
    EXPECT_EQ(gpio_val_get_buf(22), 0);
    EXPECT_EQ(gpio_val_get_buf(21), 1);

    // A configured edge on one pin refreshes all of them.
    vgpio("set 21 1");
    ASSERT_TRUE(waitFor([&] { return countOf(since(), "read:") == 3; })) << since();
    EXPECT_EQ(since(), printedRead(fd20, 1) + printedRead(fd21, 1) + printedRead(fd22, 1));
    EXPECT_EQ(gpio_val_get_buf(22), 1);
    EXPECT_EQ(gpio_val_get_buf(21), 1);
}

TEST_F(TargetGpioTest, ALineWhoseReadFailsLosesItsDescriptorForGood)
{
    inputLine(30, 0, 3);
    inputLine(31, 0, 3);
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({30, 31}), 0);
    awaitFirstCycle(out, 2);
    const int fd30 = word(rec.fd[0]);
    const int fd31 = word(rec.fd[1]);

    vgpio("fail 31 5"); // EIO
    size_t mark = out.text().size();
    auto since = [&] { return out.text().substr(mark); };
    vgpio("set 30 1");
    ASSERT_TRUE(waitFor([&] { return word(rec.fd[1]) == 0; }));
    EXPECT_EQ(gpio_val_get_buf(31), -1);
    EXPECT_FALSE(isOpen(fd31)) << "the dropped descriptor is still open";
    EXPECT_TRUE(waitFor([&] { return since() == printedRead(fd30, 1) + printedSkip(fd31); })) << since();

    // Readable again, but event cycles no longer read it.
    vgpio("fail 31 0");
    mark = out.text().size();
    vgpio("set 30 0");
    EXPECT_TRUE(waitFor([&] { return since() == printedRead(fd30, 0) + printedSkip(0); })) << since();
    EXPECT_EQ(gpio_val_get_buf(31), -1);
    EXPECT_EQ(gpio_val_get_buf(30), 0);
}

TEST_F(TargetGpioTest, ExitReleasesEveryDescriptorAtOnce)
{
    for (int pin = 40; pin < 44; ++pin)
        inputLine(pin, pin % 2, 3);
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({40, 41, 42, 43}), 0);
    awaitFirstCycle(out, 4);
    EXPECT_EQ(gpio_val_get_buf(41), 1);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(gpio_val_get_buf(41), -1);
    ASSERT_TRUE(released());
    EXPECT_EQ(word(rec.sigma_num), 0);
    ASSERT_EQ(startMonitorWhenFree({41}), 0);
    EXPECT_EQ(gpio_val_get_buf(41), 1);
    awaitFirstCycle(out, 5); // its first cycle prints into this capture
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

TEST_F(TargetGpioTest, SignalsAndShellCommandsLeaveTheMonitorAlone)
{
    inputLine(50, 0, 3);
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    ASSERT_EQ(startMonitor({50}), 0);
    awaitFirstCycle(out, 1);

    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        EXPECT_EQ(threadHandling(sig), gettid());
    }

    // system() blocks SIGCHLD only in its caller: the shell's end signals
    // the monitor thread, unless that blocks it too.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(system("exit 0"), 0);
    vgpio("set 50 1"); // still watching
    EXPECT_TRUE(waitFor([] { return gpio_val_get_buf(50) == 1; }));
    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_TRUE(released());
    EXPECT_EQ(countOf(err.text(), "epoll_wait:"), 0) << err.text();
}

TEST_F(TargetGpioTest, AProgramTheApplicationStartsHoldsNoneOfTheMonitorsFiles)
{
    inputLine(55, 0, 3);
    inputLine(56, 1, 3);
    const std::vector<OpenDescriptor> before = openDescriptors();
    ASSERT_EQ(startMonitor({55, 56}), 0);
    const std::vector<OpenDescriptor> ours = openedSince(before);
    ASSERT_EQ(ours.size(), 2u + 3u) << "two value files, the epoll instance, the stop pipe";

    expectAStartedProgramHoldsNone(ours);

    // And a forked child: the parent's stop ends the thread at once.
    fflush(nullptr);
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(hold[0]);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(waitFor([&] { return word(rec.epollfd) == 0; })) << "the child held the stop back";
    close(hold[1]);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

} // namespace
