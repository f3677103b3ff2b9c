// SPDX-License-Identifier: MIT
// The input monitor on a kernel without sysfs GPIO: it watches copies of
// the held lines' requests, wakes on their edge events, prints its cycles
// as on sysfs, keeps the kernel's stamp of each entry's last edge, and
// leaves the lines held when it drops or closes its copies; and callers'
// threads using the same lines beside it. Each test runs
// in a fresh process (the library holds its lines until the process ends).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "descriptors.h"
#include "files.h"
#include "gpio_cdev_support.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"

using namespace tavik::test;

namespace {

// An alias of the monitor's own record in the library, not a copy, so the tests see entries change
// as cycles run. Entry i holds its pin, descriptor and last result at index i of the parallel
// arrays.
gpio_epoll_properiy_s &rec = g_epoll;

// The interest masks of the epoll instance's descriptors, as the kernel
// lists them in its fdinfo ("tfd: N events: MASK ...").
std::map<int, unsigned> epollInterest(int epollfd)
{
    std::map<int, unsigned> masks;
    std::istringstream in(readFile("/proc/self/fdinfo/" + std::to_string(epollfd)));
    std::string line;
    while (std::getline(in, line)) {
        int fd = 0;
        unsigned mask = 0;
        // Both conversions must succeed, which skips the pos, flags and other lines of the
        // listing. The mask is hexadecimal without a prefix: "80000019" is EPOLLET (80000000) with
        // EPOLLHUP (10), EPOLLERR (8) and EPOLLIN (1).
        if (sscanf(line.c_str(), "tfd: %d events: %x", &fd, &mask) == 2)
            masks[fd] = mask;
    }
    return masks;
}

// A stopped monitor's thread has closed its copies.
bool copiesClosed(const std::vector<int> &copies)
{
    // The wait is needed because gpio_epoll_exit can return before the monitor's thread has closed
    // its descriptors. The check goes by number alone, so a test must not open new descriptors
    // between the stop and this call.
    return waitFor([&] {
        for (int fd : copies)
            if (isOpen(fd))
                return false;
        return true;
    });
}

// Lines 5 and 6 of the simulator chip (global 5 and 6), inputs at 1 and 0.
void twoInputs()
{
    addTheThreeChips();
    setFakeLine(kSimChip, 5, false, 1);
    setFakeLine(kSimChip, 6, false, 0);
}

TEST(GpioCdevMonitor, RegistersCopiesOfTheHeldRequestsForInputEvents)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        // Four pins are asked for and three entries result: 70 is passed over without failing the
        // start, and the repeated 5 gets an entry of its own at index 2.
        ASSERT_EQ(startMonitor({5, 70, 6, 5}), 0); // 70 lies in no range
        ASSERT_EQ(word(rec.sigma_num), 3);
        const std::vector<int> pins = {5, 6, 5};
        const std::vector<int> first = {1, 0, 1};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(word(rec.pin[i]), pins[i]);
            EXPECT_EQ(word(rec.result[i]), first[i]);
        }
        EXPECT_EQ(gpio_val_get_buf(70), -1);
        int made = 0;
        for (const GpioIoctlCall &c : gpioIoctls(GPIO_V2_GET_LINE_IOCTL))
            made += c.err == 0;
        EXPECT_EQ(made, 2) << "one request per line";
        // Each entry's descriptor is a copy of its line's one request.
        const std::vector<int> five = requestDescriptors(kSimChip, 5);
        const std::vector<int> six = requestDescriptors(kSimChip, 6);
        ASSERT_EQ(five.size(), 3u) << "the held request and two copies";
        ASSERT_EQ(six.size(), 2u);
        // Taken before the stop, because the numbers are still needed afterwards to see that the
        // copies were closed.
        const int copies[] = {word(rec.fd[0]), word(rec.fd[1]), word(rec.fd[2])};
        for (int fd : copies) {
            // Number 0 in the record marks an entry without a descriptor, so a real copy must lie
            // above the standard streams.
            EXPECT_GT(fd, 2);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
        // Two entries on one pin need two numbers: epoll refuses to add the same descriptor twice,
        // and dropping one entry must not close the other's.
        EXPECT_NE(copies[0], copies[2]);
        EXPECT_NE(std::find(five.begin(), five.end(), copies[0]), five.end());
        EXPECT_NE(std::find(five.begin(), five.end(), copies[2]), five.end());
        EXPECT_NE(std::find(six.begin(), six.end(), copies[1]), six.end());
        // The kernel adds error and hang-up to every mask it lists.
        const std::map<int, unsigned> interest = epollInterest(word(rec.epollfd));
        for (int fd : copies) {
            ASSERT_EQ(interest.count(fd), 1u) << fd << " is not in the epoll set";
            EXPECT_EQ(interest.at(fd) & ~static_cast<unsigned>(EPOLLERR | EPOLLHUP),
                      static_cast<unsigned>(EPOLLIN | EPOLLET));
        }
        EXPECT_EQ(gpio_epoll_exit(), 0);
        EXPECT_TRUE(copiesClosed({copies[0], copies[1], copies[2]}));
    });
}

TEST(GpioCdevMonitor, AnEdgeEventWakesACycleThatRereadsAndPrintsEveryEntry)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        ASSERT_EQ(gpio_export(5), 0);
        // Edge mode 3 reports both directions: the fall to 0 and the later rise to 1 each wake a
        // cycle.
        ASSERT_EQ(gpio_edge(5, 3), 0);
        ASSERT_EQ(gpio_export(6), 0); // edge none: wakes nothing
        OutputCapture out(STDOUT_FILENO);
        ASSERT_EQ(startMonitor({5, 6}), 0);
        const int fd5 = word(rec.fd[0]);
        const int fd6 = word(rec.fd[1]);

        ASSERT_TRUE(driveFakeLine(kSimChip, 6, 1));
        ASSERT_TRUE(driveFakeLine(kSimChip, 5, 0));
        const std::string first = printedRead(fd5, 0) + printedRead(fd6, 1);
        // The whole captured text is compared, so an extra cycle or a line printed at the start
        // would make this or the next comparison fail. The text accumulates, which is why the next
        // one expects both parts.
        ASSERT_TRUE(waitFor([&] { return out.text() == first; })) << out.text();
        EXPECT_EQ(gpio_val_get_buf(5), 0);
        EXPECT_EQ(gpio_val_get_buf(6), 1);

        ASSERT_TRUE(driveFakeLine(kSimChip, 6, 0)); // no event, and no cycle
        ASSERT_TRUE(driveFakeLine(kSimChip, 5, 1));
        const std::string second = printedRead(fd5, 1) + printedRead(fd6, 0);
        ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
        EXPECT_EQ(gpio_val_get_buf(5), 1);
        EXPECT_EQ(gpio_val_get_buf(6), 0);
        EXPECT_EQ(gpio_epoll_exit(), 0);
    });
}

timespec stampOf(uint64_t ns)
{
    // Splits nanoseconds into whole seconds and a remainder: 1234567890123 ns gives 1234 s and
    // 567890123 ns.
    return {static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
}

TEST(GpioCdevMonitor, EdgeTimeIsTheKernelsStampOfTheEntrysLastEvent)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        timespec ts{};
        // Cleared before each failing call, so that the value checked afterwards comes from that
        // call and not from an earlier one.
        errno = 0;
        EXPECT_EQ(gpio_edge_time(5, &ts), -1) << "before any start";
        EXPECT_EQ(errno, ESRCH);
        ASSERT_EQ(gpio_export(5), 0);
        ASSERT_EQ(gpio_edge(5, 3), 0);
        ASSERT_EQ(gpio_export(6), 0);
        ASSERT_EQ(gpio_edge(6, 1), 0);
        ASSERT_TRUE(driveFakeLine(kSimChip, 5, 0, 1111)); // before the registration: no edge of the entry's
        OutputCapture out(STDOUT_FILENO);
        ASSERT_EQ(startMonitor({5, 6}), 0);
        const int fd5 = word(rec.fd[0]);
        const int fd6 = word(rec.fd[1]);

        struct Case {
            int pin;
            timespec *ts;
            int err;
        };
        // ENOENT means a watched pin without an edge so far, ESRCH a pin that no entry watches.
        // The null case uses pin 5, which has no edge yet either, so EINVAL shows that the pointer
        // is checked before the stamp.
        const Case before[] = {{5, &ts, ENOENT}, {6, &ts, ENOENT}, {7, &ts, ESRCH}, {5, nullptr, EINVAL}};
        for (const Case &c : before) {
            SCOPED_TRACE(c.pin);
            errno = 0;
            EXPECT_EQ(gpio_edge_time(c.pin, c.ts), -1);
            EXPECT_EQ(errno, c.err);
        }

        const uint64_t stamp = 1234ULL * 1000000000ULL + 567890123ULL;
        ASSERT_TRUE(driveFakeLine(kSimChip, 5, 1, stamp));
        const std::string first = printedRead(fd5, 1) + printedRead(fd6, 0);
        ASSERT_TRUE(waitFor([&] { return out.text() == first; })) << out.text();
        ASSERT_EQ(gpio_edge_time(5, &ts), 0);
        EXPECT_EQ(ts.tv_sec, stampOf(stamp).tv_sec);
        EXPECT_EQ(ts.tv_nsec, stampOf(stamp).tv_nsec);
        errno = 0;
        EXPECT_EQ(gpio_edge_time(6, &ts), -1) << "read in the cycle, but without an event";
        EXPECT_EQ(errno, ENOENT);

        // A stamp of the clock itself on the other line.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t later =
            static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
        ASSERT_TRUE(driveFakeLine(kSimChip, 6, 1, later));
        const std::string second = printedRead(fd5, 1) + printedRead(fd6, 1);
        ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
        ASSERT_EQ(gpio_edge_time(6, &ts), 0);
        EXPECT_EQ(ts.tv_sec, stampOf(later).tv_sec);
        EXPECT_EQ(ts.tv_nsec, stampOf(later).tv_nsec);
        ASSERT_EQ(gpio_edge_time(5, &ts), 0) << "the other entry keeps its stamp";
        EXPECT_EQ(ts.tv_nsec, stampOf(stamp).tv_nsec);

        EXPECT_EQ(gpio_epoll_exit(), 0);
        errno = 0;
        EXPECT_EQ(gpio_edge_time(5, &ts), -1) << "after the stop";
        EXPECT_EQ(errno, ESRCH);
    });
}

TEST(GpioCdevMonitor, AFailedReadDropsTheEntrysCopyButTheLineStaysHeldAndReadable)
{
    // A way to make one read fail, armed inside the test's process once the monitor runs. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct Cause {
        const char *what;
        void (*arm)();
    };
    const Cause causes[] = {
        {"the event read fails", [] { failRequestReads(1, ENODEV); }},
        {"the value read fails", [] { failGpioIoctls(GPIO_V2_LINE_GET_VALUES_IOCTL, 1, EIO); }},
    };
    for (const Cause &cause : causes) {
        SCOPED_TRACE(cause.what);
        inCharacterDeviceProcess([&] {
            twoInputs();
            ASSERT_EQ(gpio_export(5), 0);
            ASSERT_EQ(gpio_edge(5, 3), 0);
            ASSERT_EQ(gpio_export(6), 0);
            ASSERT_EQ(gpio_edge(6, 3), 0);
            OutputCapture out(STDOUT_FILENO);
            ASSERT_EQ(startMonitor({5, 6}), 0);
            const int fd5 = word(rec.fd[0]);
            const int fd6 = word(rec.fd[1]);
            const std::vector<int> held = requestDescriptors(kSimChip, 5);
            ASSERT_EQ(held.size(), 2u);

            // Armed after the start, so that the start's own reads cannot use up the single
            // failure, and before the edge, so that the cycle meets it. Entry 0 is read first and
            // takes it; entry 1 then reads normally.
            cause.arm(); // the first entry's read in the next cycle
            ASSERT_TRUE(driveFakeLine(kSimChip, 5, 0));
            // This cycle still prints the old descriptor number for the skipped entry. The next
            // one prints 0, because the drop has cleared the slot by then.
            const std::string first = printedSkip(fd5) + printedRead(fd6, 0);
            ASSERT_TRUE(waitFor([&] { return out.text() == first; })) << out.text();
            EXPECT_EQ(word(rec.fd[0]), 0);
            EXPECT_EQ(word(rec.result[0]), -1);
            EXPECT_EQ(gpio_val_get_buf(5), -1);
            EXPECT_FALSE(isOpen(fd5));
            // Closing the copy would not be enough: the held request keeps the same open file
            // alive, and epoll forgets a descriptor by itself only when the last reference goes.
            // It has to be removed from the set before it is closed.
            EXPECT_FALSE(epollInterest(word(rec.epollfd)).count(fd5)) << "still in the epoll set";
            EXPECT_TRUE(fakeLine(kSimChip, 5).requested) << "dropping the copy released the line";
            EXPECT_EQ(requestDescriptors(kSimChip, 5).size(), 1u);
            EXPECT_EQ(gpio_val_get(5), 0);

            ASSERT_TRUE(driveFakeLine(kSimChip, 6, 1));
            const std::string second = printedSkip(0) + printedRead(fd6, 1);
            ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
            // With the call log emptied, a zero count after the export proves that the line's
            // existing request was reused.
            clearGpioIoctls();
            EXPECT_EQ(gpio_export(5), 0);
            EXPECT_EQ(gpioIoctls(GPIO_V2_GET_LINE_IOCTL).size(), 0u);
            EXPECT_EQ(gpio_epoll_exit(), 0);
        });
    }
}

TEST(GpioCdevMonitor, AStopClosesOnlyTheCopiesAndTheLinesStayHeld)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        ASSERT_EQ(startMonitor({5, 6}), 0);
        const std::vector<int> held5 = requestDescriptors(kSimChip, 5);
        const int copies[] = {word(rec.fd[0]), word(rec.fd[1])};
        ASSERT_EQ(held5.size(), 2u);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(copiesClosed({copies[0], copies[1]}));
        for (int offset : {5, 6}) {
            SCOPED_TRACE(offset);
            EXPECT_TRUE(fakeLine(kSimChip, offset).requested);
            EXPECT_EQ(requestDescriptors(kSimChip, offset).size(), 1u);
        }
        clearGpioIoctls();
        EXPECT_EQ(gpio_export(5), 0);
        EXPECT_EQ(gpio_val_get(6), 0);
        EXPECT_EQ(gpioIoctls(GPIO_V2_GET_LINE_IOCTL).size(), 0u) << "a new export made a second request";

        // A new start copies the same requests again.
        ASSERT_EQ(startMonitorWhenFree({6}), 0);
        // The held request plus one new copy. A copy left over from the first run would make it
        // three.
        EXPECT_EQ(requestDescriptors(kSimChip, 6).size(), 2u);
        EXPECT_EQ(gpio_val_get_buf(6), 0);
        EXPECT_EQ(gpioIoctls(GPIO_V2_GET_LINE_IOCTL).size(), 0u);
        EXPECT_EQ(gpio_epoll_exit(), 0);
    });
}

TEST(GpioCdevMonitor, AQuietWaitEndsInAPollOfEveryLinesLevel)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        // Set up before the start, so that the monitor's first wait is the one held back.
        holdNextWaitAsTimeout();
        OutputCapture out(STDOUT_FILENO);
        ASSERT_EQ(startMonitor({5, 6}), 0);
        // The levels may change only once the monitor is waiting. Changed earlier, they could be
        // picked up by the start's own read, and the test would pass without any poll.
        ASSERT_TRUE(waitFor([] { return !waitCalls().empty(); }));
        driveFakeLine(kSimChip, 5, 0);
        driveFakeLine(kSimChip, 6, 1);
        releaseWait();
        ASSERT_TRUE(waitFor([] { return gpio_val_get_buf(5) == 0 && gpio_val_get_buf(6) == 1; }));
        EXPECT_EQ(out.text(), "") << "a timeout cycle prints nothing";
        timespec ts{};
        EXPECT_EQ(gpio_edge_time(5, &ts), -1) << "a poll is no edge";
        EXPECT_EQ(gpio_epoll_exit(), 0);
    });
}

TEST(GpioCdevMonitor, AForkedChildHoldsNoCopyButSharesTheHeldLines)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        ASSERT_EQ(gpio_export(5), 0);
        ASSERT_EQ(gpio_edge(5, 3), 0);
        OutputCapture out(STDOUT_FILENO);
        ASSERT_EQ(startMonitor({5}), 0);
        const int copy = word(rec.fd[0]);
        // The line has two descriptors in no assumed order; the held request is whichever one is
        // not the monitor's copy.
        const int held = requestDescriptors(kSimChip, 5).front() == copy
                             ? requestDescriptors(kSimChip, 5).back()
                             : requestDescriptors(kSimChip, 5).front();
        // Plain values that the child hands back to its parent. The expectations run in the
        // parent, because a failed one in the child would not reach this test's result.
        struct Report {
            bool copyOpen, heldOpen;
            int buffered, level, exported;
        };
        const auto r = inForkedChild<Report>([&] {
            Report rep{};
            rep.copyOpen = isOpen(copy);
            rep.heldOpen = isOpen(held);
            rep.buffered = gpio_val_get_buf(5);
            rep.level = gpio_val_get(5);
            rep.exported = gpio_export(5);
            return rep;
        });
        ASSERT_TRUE(r.has_value()) << "the child ended without its report";
        EXPECT_FALSE(r->copyOpen) << "the child kept the monitor's copy";
        EXPECT_TRUE(r->heldOpen) << "the child lost the held request";
        EXPECT_EQ(r->buffered, -1) << "the child's monitor is idle";
        EXPECT_EQ(r->level, 1);
        EXPECT_EQ(r->exported, 0);

        // The parent's monitor runs on.
        ASSERT_TRUE(driveFakeLine(kSimChip, 5, 0));
        ASSERT_TRUE(waitFor([&] { return out.text() == printedRead(copy, 0); })) << out.text();
        EXPECT_EQ(gpio_epoll_exit(), 0);
    });
}

// --- threads ----------------------------------------------------------------------

// ThreadSanitizer runs this: the held table is shared without a lock, with
// the monitor's cycles reading their lines beside the callers' threads.
TEST(GpioCdevThreads, ThreadsExportingAndReadingTheSamePinsAtOnceMakeOneRequestPerLine)
{
    inCharacterDeviceProcess([] {
        twoInputs();
        ASSERT_EQ(gpio_export(5), 0);
        ASSERT_EQ(gpio_edge(5, 3), 0);
        OutputCapture out(STDOUT_FILENO); // the cycles' lines
        ASSERT_EQ(startMonitor({5, 6}), 0);
        std::jthread edges([](const std::stop_token &stop) {
            for (int level = 0; !stop.stop_requested(); level ^= 1) {
                driveFakeLine(kSimChip, 5, level);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        constexpr int kThreads = 4;
        constexpr int kPins = 8;
        constexpr int kRounds = 5;
        for (int p = 0; p < kPins * kRounds; ++p)
            setFakeLine(kSimChip, 10 + p, false, p % 2);
        std::atomic<int> bad{0};
        for (int round = 0; round < kRounds; ++round) {
            const int first = 10 + round * kPins; // new lines each round
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    // Releases all four threads together, so that their first calls overlap.
                    start.arrive_and_wait();
                    for (int i = 0; i < kPins; ++i) {
                        const int p = (i + t) % kPins; // each thread in another order
                        const int pin = first + p;
                        // Even threads export and then read; odd ones read straight away, so a
                        // read alone must also obtain the line. As kPins is even, p % 2 matches
                        // the level set above: in round 2, p = 3 is pin 29, set up as index 19
                        // with level 1.
                        if ((t % 2 == 0 ? gpio_export(pin) : 0) != 0 || gpio_val_get(pin) != p % 2)
                            ++bad;
                    }
                });
            for (std::thread &t : threads)
                t.join();
        }
        edges.request_stop();
        edges.join();
        EXPECT_EQ(gpio_epoll_exit(), 0);
        EXPECT_EQ(bad.load(), 0) << "an export or a read failed while another thread did the same";
        // Starting at -2 cancels the requests for the two monitored lines, so 42 successes in the
        // log give the expected 40. Refused attempts carry an error and are not counted.
        int made = -2; // lines 5 and 6
        for (const GpioIoctlCall &c : gpioIoctls(GPIO_V2_GET_LINE_IOCTL))
            made += c.err == 0;
        EXPECT_EQ(made, kPins * kRounds);
        for (int p = 0; p < kPins * kRounds; ++p)
            EXPECT_EQ(requestDescriptors(kSimChip, 10 + p).size(), 1u) << "line " << 10 + p;
    });
}

} // namespace
