// SPDX-License-Identifier: MIT
// The input monitor's thread and signals: process signals reach the
// application's threads, not the monitor; shell commands run meanwhile do
// not cut its wait short; a wait that fails is reported and waited again.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

TEST_F(MonitorTest, ProcessSignalsReachTheApplicationsThreadsNotTheMonitor)
{
    addPin(5, "1\n");
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_EQ(startMonitor({5}), 0);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < SIGRTMIN; ++sig)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "caller's mask changed: " << sig;

    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        EXPECT_EQ(threadHandling(sig), gettid());
    }
}

TEST_F(MonitorTest, ShellCommandsRunWhileTheMonitorWaitsDoNotCutItsWaitShort)
{
    OutputCapture &err = capture(STDERR_FILENO);
    addPin(5, "1\n");
    ASSERT_EQ(startMonitor({5}), 0);
    // As for the link commands: system() blocks SIGCHLD in the calling thread
    // while its shell runs, so the shell's end signals a thread that leaves
    // it open, if there is one.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(system("exit 0"), 0);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_TRUE(released()); // anything the thread was going to print is out
    EXPECT_EQ(countOf(err.text(), "epoll_wait:"), 0) << err.text();
}

TEST_F(MonitorTest, AFailedWaitIsReportedAndTheMonitorWaitsAgain)
{
    OutputCapture &err = capture(STDERR_FILENO);
    addPin(5, "1\n");
    const size_t earlier = waitCalls().size();
    ASSERT_EQ(startMonitor({5}), 0);
    // A stop and continue of the process ends a blocked epoll_wait with
    // EINTR, blocked signals or not; but only if the thread is in the wait
    // by then, so it is tried until it lands.
    ASSERT_TRUE(waitFor([&] { return waitCalls().size() > earlier; }));
    const auto stopAndContinue = [] {
        const pid_t self = getpid();
        const pid_t child = fork();
        if (child == 0) {
            const timespec pause = {0, 20 * 1000 * 1000};
            kill(self, SIGSTOP);
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
            kill(self, SIGCONT);
            _exit(0);
        }
        int status = 0;
        while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    };
    const std::string report = "epoll_wait:: Interrupted system call\n";
    bool reported = false;
    for (int attempt = 0; attempt < 20 && !reported; ++attempt) {
        stopAndContinue();
        reported = waitFor([&] { return err.text().find(report) != std::string::npos; },
                           std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(reported) << err.text();
    EXPECT_EQ(word(rec.sigma_num), 1);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

} // namespace
