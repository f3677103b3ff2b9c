// SPDX-License-Identifier: MIT
#include "gpio_cdev_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "descriptors.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

namespace tavik::test {

// Gives the GPIO suites a forked child for each test body and a set of fake chips to run it on.
// The child's exit status carries the verdict back: it is 0 only if the body returned with no
// recorded failure. The parent waits for that status and turns it into expectations of its own.
void inCharacterDeviceProcess(const std::function<void()> &body)
{
    // Text still buffered at the fork would be printed by both processes.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork";
    if (child == 0) {
        int status = 1;
        try {
            kernelWithoutSysfsGpio();
            body();
            status = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception &e) {
            fprintf(stderr, "exception in the child: %s\n", e.what());
        }
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent. It
        // writes no stdio buffers either, hence the flush before it.
        _exit(status);
    }
    // A child that hangs is ended well within the test's time limit.
    int status = 0;
    const bool ended =
        waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(90));
    if (!ended) {
        kill(child, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child hung and was killed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (its failures are printed above), status " << status;
}

void addTheThreeChips()
{
    addFakeChip(kPlChip, 8, "pl061");
    addFakeChip(kSimChip, 64, "vgpio");
    addFakeChip(kSmallChip, 16, "small");
    setDebugfsGpio(debugfsGpioText({{kSimChip, 0}, {kSmallChip, kSmallBase}, {kPlChip, kPlBase}}));
}

int openChipDescriptors()
{
    int n = 0;
    for (const std::string &target : openTargets())
        if (target.rfind("/memfd:gpiochip", 0) == 0)
            ++n;
    return n;
}

} // namespace tavik::test
