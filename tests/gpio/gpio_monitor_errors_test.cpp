// SPDX-License-Identifier: MIT
// Failures the input monitor meets: a value file whose read fails, dropped
// for good; thread starts that fail, and the starts after them; an epoll
// instance or stop pipe that cannot be made.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "descriptors.h"
#include "files.h"
#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// Drives two event cycles over three pins: pin 5's hang-up starts the first, in which pin 7's read
// fails and its descriptor is dropped, and pin 8's starts the second, which shows that the drop
// lasts.
TEST_F(MonitorTest, AFailedReadDropsThePinsDescriptorForGood)
{
    FifoPin five(5);
    FifoPin eight(8);
    five.write("1\n");
    eight.write("1\n");
    addPin(7);
    removeTree(pinFile(7, "value"));
    makeDirs(pinFile(7, "value")); // opens, but every read fails
    ASSERT_EQ(startMonitor({5, 7, 8}), 0);
    EXPECT_EQ(word(rec.result[1]), -1); // the first read failed: registered all the same
    const int fd5 = word(rec.fd[0]);
    const int fd7 = word(rec.fd[1]);
    const int fd8 = word(rec.fd[2]);
    ASSERT_GT(fd7, 0);

    OutputCapture &out = capture(STDOUT_FILENO);
    // Pin 8's earlier byte went to the read at the start. Its writer is still open, so without a
    // new one the cycle's read of this FIFO would wait instead of returning.
    eight.write("1\n");
    five.edge("1\n");
    // The lines are expected in registration order: 5, 7, 8. The skip line still carries pin 7's
    // old descriptor number here; in the second cycle it carries 0, because the entry's fd has
    // been cleared by then.
    const std::string first = printedRead(fd5, 1) + printedSkip(fd7) + printedRead(fd8, 1);
    ASSERT_TRUE(waitFor([&] { return out.text() == first; })) << out.text();
    EXPECT_EQ(word(rec.fd[1]), 0);
    EXPECT_EQ(word(rec.result[1]), -1);
    EXPECT_FALSE(isOpen(fd7));
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 8}));

    // Whatever takes the number next must survive the stop.
    const int planted = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(planted, fd7), fd7);
    close(planted);

    eight.edge("0\n");
    // Pin 5's writer is closed and its text used up, so its read meets end of file and counts as
    // 0.
    const std::string second = printedRead(fd5, 0) + printedSkip(0) + printedRead(fd8, 0);
    ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
    EXPECT_EQ(gpio_val_get_buf(7), -1);

    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_TRUE(released());
    EXPECT_TRUE(isOpen(fd7)) << "the dropped descriptor was closed a second time";
    close(fd7);
}

TEST_F(MonitorTest, AFailedThreadStartKeepsFirstValuesAndTheNextStartRegistersAfresh)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    addPin(7, "1\n");
    failThreadStarts(1, EAGAIN);
    // The start reports failure, yet its registrations and epoll instance stay, so both pins keep
    // answering with their first values.
    EXPECT_EQ(startMonitor({5, 6}), -1);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
    EXPECT_GT(word(rec.epollfd), 0);

    ASSERT_EQ(startMonitor({7}), 0);
    ASSERT_EQ(word(rec.sigma_num), 1) << "the failed start's pins are released, not carried on";
    EXPECT_EQ(word(rec.pin[0]), 7);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    EXPECT_EQ(gpio_val_get_buf(7), 1);
    // The thread's argument equals the number of registered pins: 1 here, 2 when pins 5 and 6 are
    // started together.
    EXPECT_EQ(lastThreadStartArg(), reinterpret_cast<void *>(1)); // what it releases at its stop
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({7}));
    // The 3 is one epoll instance plus the two ends of the stop pipe. Anything kept from the
    // failed start would raise the total.
    EXPECT_EQ(held(), 1 + 3) << "one value file, one epoll instance, the stop pipe";
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

TEST_F(MonitorTest, RetriedStartsAfterFailedThreadStartsWatchEachPinOnce)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    failThreadStarts(5, EAGAIN);
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(startMonitor({5, 6}), -1);
        // If a retry appended to the entries of the failed start before it, this would read 4 on
        // the second attempt and 10 on the fifth.
        EXPECT_EQ(word(rec.sigma_num), 2);
        EXPECT_EQ(gpio_val_get_buf(5), 1);
        EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 6}));
    }
    ASSERT_EQ(startMonitor({5, 6}), 0);
    EXPECT_EQ(word(rec.sigma_num), 2);
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 6}));
    EXPECT_EQ(held(), 2 + 3) << "two value files, one epoll instance, the stop pipe";
    EXPECT_EQ(lastThreadStartArg(), reinterpret_cast<void *>(2));
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

// The lowest free descriptor number becomes the last one allowed, so the
// next open after one more takes it fails with EMFILE.
class OneFreeDescriptor {
public:
    OneFreeDescriptor()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowestFree = 0;
        while (isOpen(lowestFree))
            ++lowestFree;
        // Copying the saved limits leaves the hard limit as it was, so the destructor may raise
        // the soft limit again without privileges.
        rlimit one = saved_;
        // The soft limit is one more than the highest number allowed: with 7 as the lowest free
        // number it becomes 8, so 7 can still be opened and 8 cannot.
        one.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
        setrlimit(RLIMIT_NOFILE, &one);
    }
    ~OneFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OneFreeDescriptor(const OneFreeDescriptor &) = delete;
    OneFreeDescriptor &operator=(const OneFreeDescriptor &) = delete;

private:
    rlimit saved_{};
};

TEST_F(MonitorTest, AStartThatCannotMakeItsEpollInstanceOrStopPipeIsRefusedAndHoldsNothing)
{
    addPin(5, "1\n");
    enum class Cause { EpollFails, PipeFails, OneDescriptorSlotLeft };
    const std::pair<Cause, const char *> causes[] = {
        {Cause::EpollFails, "epoll_create1 fails"},
        {Cause::PipeFails, "pipe2 fails"},
        {Cause::OneDescriptorSlotLeft, "one descriptor slot left: the epoll instance takes it"},
    };
    for (const auto &[cause, what] : causes) {
        SCOPED_TRACE(what);
        const int starts = threadStartAttempts();
        // Stays empty for the two injected failures; the third cause fills it, so the lowered
        // limit covers just the one start.
        std::optional<OneFreeDescriptor> limit;
        if (cause == Cause::EpollFails)
            failEpollCreates(1, EMFILE);
        if (cause == Cause::PipeFails)
            failPipes(1, ENFILE);
        if (cause == Cause::OneDescriptorSlotLeft)
            limit.emplace();
        const int rc = startMonitor({5});
        // Restores the limit before any check, so that the checks and the starts below run with
        // the normal number of descriptors.
        limit.reset();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(openDescriptorCount(), baseline_);
        // An unchanged count shows that the start gave up before it tried to create a thread.
        EXPECT_EQ(threadStartAttempts(), starts) << "no thread that exit could not wake";
        EXPECT_EQ(word(rec.sigma_num), 0);
        EXPECT_EQ(gpio_val_get_buf(5), -1);

        // Nothing is left that would hold off the next start.
        ASSERT_EQ(startMonitor({5}), 0);
        EXPECT_EQ(gpio_val_get_buf(5), 1);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released());
        // A start that follows a stop can be refused until the old thread has ended, hence the
        // waiting variant. The plain start above follows a refused one, which left no thread to
        // wait for.
        ASSERT_EQ(startMonitorWhenFree({5}), 0);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released());
    }
}

TEST_F(MonitorTest, ExitAfterAFailedThreadStartReleasesItsRegistrations)
{
    addPin(5, "1\n");
    failThreadStarts(1, EAGAIN);
    EXPECT_EQ(startMonitor({5}), -1);
    // Makes sure the failed start did leave something behind; otherwise the zero after the exit
    // would prove nothing.
    EXPECT_GT(held(), 0);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(held(), 0); // no thread: released by the call itself
    EXPECT_EQ(openDescriptorCount(), baseline_);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    // The cleared entry holds -1, since 0 would read as a real low level.
    EXPECT_EQ(word(rec.result[0]), -1);
    EXPECT_EQ(startMonitorWhenFree({5}), 0);
}

} // namespace
