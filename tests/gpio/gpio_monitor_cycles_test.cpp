// SPDX-License-Identifier: MIT
// The input monitor's record and its cycles: registration in order, the
// first values served from memory, at most 200 entries; the timeout cycle
// that polls every pin, the event cycle that rereads and prints them, the
// edge times it stores, and readers in other threads while it works.
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

TEST_F(MonitorTest, ServesEachPinsFirstValueFromMemory)
{
    EXPECT_EQ(gpio_val_get_buf(5), -1); // before any start
    addPin(5, "1\n");
    addPin(6, "0\n");
    addPin(7, "2\n"); // not a level: registered with -1
    ASSERT_EQ(startMonitor({5, 6, 7}), 0);

    EXPECT_EQ(word(rec.sigma_num), 3);
    EXPECT_GT(word(rec.epollfd), 0);
    const std::vector<int> pins = {5, 6, 7};
    const std::vector<int> first = {1, 0, -1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(word(rec.pin[i]), pins[i]);
        EXPECT_EQ(word(rec.result[i]), first[i]);
        EXPECT_GT(word(rec.fd[i]), 0);
    }
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 6, 7}));

    // Answers come from the record: changing or removing the files changes nothing.
    writeFile(pinFile(5, "value"), "0\n");
    removeTree(kGpioRoot);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
    EXPECT_EQ(gpio_val_get_buf(7), -1);
    EXPECT_EQ(gpio_val_get_buf(8), -1); // not watched
}

TEST_F(MonitorTest, RegistersInOrderSkippingPinsThatCannotBeExportedOrOpened)
{
    addPin(5, "1\n");
    addPin(6, "2\n");
    makeDirs(pinDir(8)); // exported, but without a value file
    addPin(10, "0\n");
    removeTree(kExportFile); // pin 9 has no directory and cannot be exported
    ASSERT_EQ(startMonitor({5, 9, 6, 5, 8, 10}), 0);

    ASSERT_EQ(word(rec.sigma_num), 4);
    const std::vector<int> pins = {5, 6, 5, 10};
    const std::vector<int> first = {1, -1, 1, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(word(rec.pin[i]), pins[i]);
        EXPECT_EQ(word(rec.result[i]), first[i]);
    }
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 5, 6, 10}));
    EXPECT_EQ(gpio_val_get_buf(9), -1);
    EXPECT_EQ(gpio_val_get_buf(8), -1);

    // A pin named twice answers from its first entry.
    setWord(rec.result[2], 0);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    setWord(rec.result[0], 0);
    setWord(rec.result[2], 1);
    EXPECT_EQ(gpio_val_get_buf(5), 0);
}

TEST_F(MonitorTest, FillsAtMost200EntriesAndLeavesFurtherPinsAlone)
{
    std::vector<int> pins;
    for (int p = 0; p < 205; ++p) {
        if (p < 203) // 200..202 could be registered, 203 and 204 would need an export
            addPin(p, p % 2 ? "1\n" : "0\n");
        pins.push_back(p);
    }
    ASSERT_EQ(startMonitor(pins), 0);

    ASSERT_EQ(word(rec.sigma_num), 200);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(word(rec.pin[i]), i);
        ASSERT_EQ(word(rec.result[i]), i % 2);
        ASSERT_GT(word(rec.fd[i]), 0);
    }
    for (int p = 200; p < 205; ++p)
        EXPECT_EQ(gpio_val_get_buf(p), -1);
    EXPECT_EQ(watchedValueFiles().size(), 200u);
    EXPECT_EQ(readFile(kExportFile), ""); // the pins left out were not exported either
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

TEST_F(MonitorTest, AQuietWaitOf500SecondsEndsInAPollOfEveryPinByNumber)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    addPin(7, "2\n");
    const size_t earlier = waitCalls().size();
    holdNextWaitAsTimeout(); // stands in for 500 s without an edge
    ASSERT_EQ(startMonitor({5, 6, 7}), 0);
    ASSERT_TRUE(waitFor([&] { return waitCalls().size() > earlier; }));
    const WaitCall first = waitCalls()[earlier];
    EXPECT_EQ(first.maxEvents, 10);
    EXPECT_EQ(first.timeoutMs, 500000);

    OutputCapture &out = capture(STDOUT_FILENO);
    writeFile(pinFile(5, "value"), "0\n");
    removeTree(pinFile(6, "value")); // its read fails: stored as -1
    writeFile(pinFile(7, "value"), "1\n");
    releaseWait();
    ASSERT_TRUE(waitFor([&] { return word(rec.result[0]) == 0 && word(rec.result[2]) == 1; }));
    EXPECT_EQ(word(rec.result[1]), -1);
    EXPECT_EQ(gpio_val_get_buf(5), 0);
    EXPECT_EQ(gpio_val_get_buf(7), 1);
    EXPECT_EQ(out.text(), "");                                     // a timeout cycle prints nothing
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({5, 6, 7})); // and keeps every descriptor
    EXPECT_TRUE(waitFor([&] { return waitCalls().size() == earlier + 2; })) << "the thread waits again";
}

TEST_F(MonitorTest, AnEventCycleRereadsAndPrintsEveryWatchedPin)
{
    FifoPin five(5);   // the first edge
    FifoPin eight(8);  // the second edge
    five.write("1\n"); // taken by the first reads
    eight.write("1\n");
    addPin(6, "1\n"); // epoll refuses a regular file: only cycles started by others read it
    ASSERT_EQ(startMonitor({5, 6, 8}), 0);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_val_get_buf(6), 1);
    const int fd5 = word(rec.fd[0]);
    const int fd6 = word(rec.fd[1]);
    const int fd8 = word(rec.fd[2]);

    OutputCapture &out = capture(STDOUT_FILENO);
    writeFile(pinFile(6, "value"), "0\n");
    eight.write("1\n");
    five.edge("7\n");
    const std::string first = printedRead(fd5, 7) + printedRead(fd6, 0) + printedRead(fd8, 1);
    ASSERT_TRUE(waitFor([&] { return out.text() == first; })) << out.text();
    EXPECT_EQ(word(rec.result[0]), 7);  // stored as read
    EXPECT_EQ(gpio_val_get_buf(5), -1); // and mapped on the way out
    EXPECT_EQ(gpio_val_get_buf(6), 0);

    // Pin 5 is hung up for good now: its reads find no text, which counts as 0.
    eight.edge("0\n");
    const std::string second = printedRead(fd5, 0) + printedRead(fd6, 0) + printedRead(fd8, 0);
    ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
    EXPECT_EQ(gpio_val_get_buf(5), 0);
    EXPECT_EQ(gpio_val_get_buf(8), 0);
}

timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool notAfter(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

TEST_F(MonitorTest, EdgeTimeIsWhenTheCycleReadAPinWhoseFileWokeItOrWhoseLevelChanged)
{
    FifoPin five(5);
    FifoPin eight(8); // watched, but it never wakes the monitor: its change is read in 5's cycle
    five.write("1\n");
    eight.write("1\n");
    addPin(6, "1\n"); // a regular file: the epoll set never names it
    timespec ts{};
    errno = 0;
    EXPECT_EQ(gpio_edge_time(5, &ts), -1) << "before any start";
    EXPECT_EQ(errno, ESRCH);
    ASSERT_EQ(startMonitor({5, 6, 8}), 0);
    const int fd5 = word(rec.fd[0]);
    const int fd6 = word(rec.fd[1]);
    const int fd8 = word(rec.fd[2]);
    struct Case {
        int pin;
        timespec *ts;
        int err;
    };
    const Case before[] = {
        {5, &ts, ENOENT}, {6, &ts, ENOENT}, {8, &ts, ENOENT}, {7, &ts, ESRCH}, {5, nullptr, EINVAL}};
    for (const Case &c : before) {
        SCOPED_TRACE(c.pin);
        errno = 0;
        EXPECT_EQ(gpio_edge_time(c.pin, c.ts), -1);
        EXPECT_EQ(errno, c.err);
    }

    OutputCapture &out = capture(STDOUT_FILENO);
    eight.write("0\n");
    const timespec edge = monotonicNow();
    five.edge("0\n");
    const std::string cycle = printedRead(fd5, 0) + printedRead(fd6, 1) + printedRead(fd8, 0);
    ASSERT_TRUE(waitFor([&] { return out.text() == cycle; })) << out.text();
    const timespec seen = monotonicNow();
    for (int pin : {5, 8}) {
        SCOPED_TRACE(pin);
        ASSERT_EQ(gpio_edge_time(pin, &ts), 0);
        EXPECT_TRUE(notAfter(edge, ts) && notAfter(ts, seen))
            << ts.tv_sec << "." << ts.tv_nsec << " is not between " << edge.tv_sec << "." << edge.tv_nsec
            << " and " << seen.tv_sec << "." << seen.tv_nsec;
    }
    errno = 0;
    EXPECT_EQ(gpio_edge_time(6, &ts), -1) << "read in the cycle unchanged, and the wait did not name it";
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(gpio_epoll_exit(), 0);
    errno = 0;
    EXPECT_EQ(gpio_edge_time(5, &ts), -1) << "after the stop";
    EXPECT_EQ(errno, ESRCH);
}

bool isLevel(int value) { return value == 0 || value == 1; }

// ThreadSanitizer, which runs this, reports any access to the record that is
// not a whole-word atomic one. Each reader also checks what it sees while the
// cycles rewrite the values: both entries as registered, only levels for
// the watched pins (their reads never fail), -1 for the pin not watched.
TEST_F(MonitorTest, ReadersInOtherThreadsSeeOnlyWholeValuesWhileTheThreadWorks)
{
    FifoPin five(5);
    five.write("1\n");
    addPin(6, "0\n");
    ASSERT_EQ(startMonitor({5, 6}), 0);

    std::atomic<int> bad{0};
    std::vector<std::jthread> readers; // stopped and joined at the end of the scope
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&](const std::stop_token &stop) {
            while (!stop.stop_requested()) {
                const bool entries =
                    word(rec.sigma_num) == 2 && word(rec.pin[0]) == 5 && word(rec.pin[1]) == 6;
                const bool stored = isLevel(word(rec.result[0])) && isLevel(word(rec.result[1]));
                const bool answered =
                    isLevel(gpio_val_get_buf(5)) && isLevel(gpio_val_get_buf(6)) && gpio_val_get_buf(7) == -1;
                if (!(entries && stored && answered))
                    ++bad;
            }
        });
    capture(STDOUT_FILENO); // keeps the cycles' lines out of the test log
    for (int i = 1; i <= 20; ++i) {
        writeFile(pinFile(6, "value"), i % 2 ? "1\n" : "0\n");
        if (i > 1)
            five.reopen();
        five.edge("1\n");
        ASSERT_TRUE(waitFor([&] { return gpio_val_get_buf(6) == i % 2; })) << "cycle " << i;
    }
    readers.clear(); // before the stop, which clears the entries
    EXPECT_EQ(bad.load(), 0) << "a reader saw an entry or a value the monitor never stored";
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

} // namespace
