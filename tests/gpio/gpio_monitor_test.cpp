// SPDX-License-Identifier: MIT
// The input monitor on a private sysfs GPIO tree: registration, the value
// cache, restarts, the stop and release, and the thread's signal mask.
//
// Regular files cannot join an epoll set, so on this host the pins' value
// files that must wake the thread are FIFOs: closing the last writer hangs
// up the reader, which epoll reports whatever the mask, as it reports a
// sysfs edge. Real edges are exercised by the target suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "children.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"
#include "stand_in_gpio.h"
#include "stress.h"

using namespace tavik::test;

namespace {

// A pin whose value file is a FIFO, with the test's writer opened before
// the monitor starts. Closing the writer (hangUp) wakes the monitor once,
// like an edge. Until then, a cycle's read takes what was written or, if
// nothing was, waits for it. Opening a new writer while the monitor waits
// may cost it a spurious wake-up, so tests that count cycles give each edge
// a FIFO of its own.
class FifoPin {
public:
    explicit FifoPin(int pin) : path_(pinFile(pin, "value"))
    {
        addPin(pin);
        removeTree(path_);
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_);
        writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK); // does not wait for a reader
    }
    ~FifoPin() { hangUp(); }
    FifoPin(const FifoPin &) = delete;
    FifoPin &operator=(const FifoPin &) = delete;

    void write(const std::string &text)
    {
        if (::write(writer_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("fifo write");
    }
    void hangUp()
    {
        if (writer_ >= 0)
            close(writer_);
        writer_ = -1;
    }
    void edge(const std::string &text)
    {
        write(text);
        hangUp();
    }
    // A new writer for another edge; needs the monitor's reader.
    void reopen() { writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK); }

private:
    std::string path_;
    int writer_ = -1;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!freshGpioTree(&why))
            TAVIK_SKIP(why);
        baseline_ = openDescriptorCount();
        before_ = openTargets();
        ready_ = true;
    }
    void TearDown() override
    {
        clearOpenHooks();
        gpio_epoll_exit();
        // Without a baseline every pipe would count as the monitor's.
        if (ready_) {
            EXPECT_TRUE(released()) << "descriptors left after the stop";
        }
    }
    int held() { return monitorDescriptors(before_); }
    // Every descriptor the monitor held is closed again.
    bool released()
    {
        return waitFor([&] { return held() == 0; });
    }
    // Captures that last until after TearDown's stop, so that their own
    // descriptors count in the baseline.
    OutputCapture &capture(int fd)
    {
        auto &slot = fd == STDOUT_FILENO ? out_ : err_;
        if (!slot)
            slot.emplace(fd);
        return *slot;
    }
    gpio_epoll_properiy_s &rec = g_epoll;
    bool ready_ = false; // the tree is laid out and the baseline taken
    int baseline_ = 0;   // all descriptors at the start
    std::multiset<std::string> before_;
    std::optional<OutputCapture> out_;
    std::optional<OutputCapture> err_;
};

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
    eight.write("1\n");
    five.edge("1\n");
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
    const std::string second = printedRead(fd5, 0) + printedSkip(0) + printedRead(fd8, 0);
    ASSERT_TRUE(waitFor([&] { return out.text() == first + second; })) << out.text();
    EXPECT_EQ(gpio_val_get_buf(7), -1);

    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_TRUE(released());
    EXPECT_TRUE(isOpen(fd7)) << "the dropped descriptor was closed a second time";
    close(fd7);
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

// How a test makes a child that holds a copy of every descriptor.
enum class ForkKind { Fork, CloneWithoutForkHandlers };

// A child that blocks until the test closes hold, then ends. Only
// async-signal-safe calls in it: the test process has threads.
pid_t childHolding(ForkKind kind, const int hold[2])
{
    fflush(nullptr);
    const pid_t pid =
        kind == ForkKind::Fork
            ? fork()
            : static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid == 0) {
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    return pid;
}

TEST_F(MonitorTest, ExitEndsTheThreadAtOnceWhileAForkedChildLives)
{
    addPin(5, "1\n");
    const std::pair<ForkKind, const char *> kinds[] = {
        {ForkKind::Fork, "fork"},
        {ForkKind::CloneWithoutForkHandlers, "a clone that runs no fork handlers, as a raw clone or vfork"},
    };
    for (const auto &[kind, what] : kinds) {
        SCOPED_TRACE(what);
        ASSERT_EQ(startMonitorWhenFree({5}), 0);
        int hold[2]; // a socket pair: released() counts pipes as the monitor's
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold), 0);
        const pid_t child = childHolding(kind, hold);
        ASSERT_GT(child, 0);
        close(hold[0]);

        EXPECT_EQ(gpio_epoll_exit(), 0);
        EXPECT_TRUE(released()) << "the child's copy of the stop pipe held the stop back";
        EXPECT_EQ(startMonitorWhenFree({5}), 0) << "a new start was refused while the child lives";
        EXPECT_EQ(gpio_epoll_exit(), 0);
        EXPECT_TRUE(released());

        close(hold[1]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// ThreadSanitizer cannot start a thread in a child forked from a process with
// threads: there the child checks only that it has no monitor.
#ifdef __SANITIZE_THREAD__
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

TEST_F(MonitorTest, AForkedChildHasNoMonitorRunningAndStartsItsOwn)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    const std::vector<OpenDescriptor> before = openDescriptors();
    const size_t waitsBefore = waitCalls().size();
    ASSERT_EQ(startMonitor({5}), 0);
    const std::vector<OpenDescriptor> ours = openedSince(before);
    ASSERT_EQ(ours.size(), 1u + 3u);
    // Fork once the parent's thread waits in the kernel: forked while it is
    // inside the test layer's bookkeeping (a lock, an allocation), the child
    // would find that lock held for ever by a thread it does not have.
    ASSERT_TRUE(waitFor([&] { return waitCalls().size() > waitsBefore; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    struct Report {
        int sigmaNum, epollfd, value5, inherited, started, value6, ended;
    };
    const auto r = inForkedChild<Report>([&] {
        Report out{};
        out.sigmaNum = word(rec.sigma_num);
        out.epollfd = word(rec.epollfd);
        out.value5 = gpio_val_get_buf(5);
        out.inherited = static_cast<int>(sameFiles(ours, openDescriptors()).size());
        if (!kChildMayStartThreads)
            return out;
        out.started = startMonitor({6});
        out.value6 = gpio_val_get_buf(6);
        gpio_epoll_exit();
        out.ended = waitFor([&] { return word(rec.epollfd) == 0; });
        return out;
    });
    ASSERT_TRUE(r.has_value()) << "the child ended without its report";
    EXPECT_EQ(r->sigmaNum, 0);
    EXPECT_EQ(r->epollfd, 0);
    EXPECT_EQ(r->value5, -1) << "the child answers from a monitor that does not run there";
    EXPECT_EQ(r->inherited, 0) << "the child kept its copies of the monitor's descriptors";
    if (kChildMayStartThreads) {
        EXPECT_EQ(r->started, 0) << "a start in the child was refused";
        EXPECT_EQ(r->value6, 0);
        EXPECT_TRUE(r->ended);
    }

    // The parent's monitor is untouched by what the child closed.
    EXPECT_EQ(word(rec.sigma_num), 1);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(openedSince(before), ours);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

// --- stops and forks from outside the monitor's own process ----------------

// The ends of the stop pipe among the descriptors a start opened.
struct StopPipe {
    int readEnd = -1;
    int writeEnd = -1;
};

StopPipe stopPipeAmong(const std::vector<OpenDescriptor> &opened)
{
    StopPipe ends;
    for (const OpenDescriptor &d : opened) {
        if (d.target.rfind("pipe:", 0) != 0)
            continue;
        const bool writeEnd = (fcntl(d.fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
        (writeEnd ? ends.writeEnd : ends.readEnd) = d.fd;
    }
    return ends;
}

int queuedBytes(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// An application's fork handlers, registered as the test binary loads, so
// before the library registers its own at the first start: the prepare step
// runs after the library's, the parent and child steps before it (in a
// child, while it still holds the parent's monitor). Each acts only while
// armed.
struct AppForkHandlers {
    std::atomic<bool> forkInPrepare{false};
    std::atomic<pid_t> forkedInPrepare{0};
    std::atomic<bool> stopInPrepare{false};
    std::atomic<bool> startInParent{false};
    std::atomic<bool> stopInChild{false};
    std::atomic<int> startedInParent{0}; // that start's result
};
AppForkHandlers g_appFork;
void appPrepare()
{
    if (g_appFork.forkInPrepare.exchange(false)) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        g_appFork.forkedInPrepare = pid;
    }
    if (g_appFork.stopInPrepare.load())
        gpio_epoll_exit();
}
void appParent()
{
    if (!g_appFork.startInParent.load())
        return;
    gpio_io_set_t set[1] = {{5, 0}};
    g_appFork.startedInParent = gpio_epoll_init(set, 1);
}
void appChild()
{
    if (g_appFork.stopInChild.load())
        gpio_epoll_exit();
}
const bool g_appForkHandlersRegistered = pthread_atfork(appPrepare, appParent, appChild) == 0;

// ThreadSanitizer does not know that a raw clone made a process of its own:
// it takes the library's closes in that child for races with the parent's
// monitor thread, and fails the child.
#ifdef __SANITIZE_THREAD__
constexpr bool kRawCloneMayCallTheLibrary = false;
#else
constexpr bool kRawCloneMayCallTheLibrary = true;
#endif

// What reaches the stop pipe from another process than the monitor's own.
enum class StrayStop { StopInRawClone, StopInEarlierForkHandler, ByteFromChild };

// A child that does it and ends. Only async-signal-safe calls in it: the
// test process has threads.
pid_t strayChild(StrayStop kind, int stopWriteEnd)
{
    fflush(nullptr);
    if (kind == StrayStop::StopInEarlierForkHandler) {
        g_appFork.stopInChild = true;
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        g_appFork.stopInChild = false;
        return pid;
    }
    const auto pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid == 0) {
        if (kind == StrayStop::StopInRawClone) {
            gpio_epoll_exit();
        } else {
            const char byte = 1;
            _exit(write(stopWriteEnd, &byte, 1) == 1 ? 0 : 1);
        }
        _exit(0);
    }
    return pid;
}

TEST_F(MonitorTest, AStopOrAByteFromAChildNeitherStopsNorSpinsTheParentsMonitor)
{
    ASSERT_TRUE(g_appForkHandlersRegistered);
    addPin(5, "1\n"); // a regular file, which epoll refuses: only the stop pipe wakes the thread
    OutputCapture &out = capture(STDOUT_FILENO);
    const std::pair<StrayStop, const char *> kinds[] = {
        {StrayStop::StopInRawClone, "gpio_epoll_exit in a child of a raw clone, which runs no fork handlers"},
        {StrayStop::StopInEarlierForkHandler,
         "gpio_epoll_exit in an application's fork handler that runs before the library's"},
        {StrayStop::ByteFromChild, "a child writes a byte into its copy of the stop pipe"},
    };
    for (const auto &[kind, what] : kinds) {
        if (kind == StrayStop::StopInRawClone && !kRawCloneMayCallTheLibrary)
            continue;
        SCOPED_TRACE(what);
        const std::vector<OpenDescriptor> before = openDescriptors();
        ASSERT_EQ(startMonitorWhenFree({5}), 0);
        const StopPipe pipe = stopPipeAmong(openedSince(before));
        ASSERT_GE(pipe.readEnd, 0);
        ASSERT_GE(pipe.writeEnd, 0);
        const size_t printedBefore = out.text().size();

        const pid_t child = strayChild(kind, pipe.writeEnd);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        EXPECT_TRUE(waitFor([&] { return queuedBytes(pipe.readEnd) == 0; }))
            << "a byte stays in the stop pipe, and the monitor wakes for ever";
        EXPECT_EQ(word(rec.sigma_num), 1) << "the child's stop stopped the parent's monitor";
        EXPECT_EQ(gpio_val_get_buf(5), 1);

        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released()) << "the process's own stop did not end the thread";
        // The thread has ended, so all it printed is out: a wake-up by the
        // pipe alone re-reads no pin.
        EXPECT_EQ(countOf(out.text().substr(printedBefore), "fd = "), 0)
            << "event cycles after the child's stop";
    }
}

// Writes the decimal digits of n (0 or more) to out; returns how many.
// Async-signal-safe, unlike snprintf.
size_t putNumber(char *out, int n)
{
    char digits[12];
    size_t len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    std::reverse_copy(digits, digits + len, out);
    return len;
}

// How many descriptors open in this (forked) process were not open in mine
// under the same number and on the same file, report excepted; writes
// "N -> target; " for each of them to report. Async-signal-safe calls only.
int othersHeld(const std::vector<OpenDescriptor> &mine, int highest, int report)
{
    constexpr char kFdDir[] = "/proc/self/fd/";
    constexpr char kArrow[] = " -> ";
    int others = 0;
    for (int fd = 0; fd <= highest; ++fd) {
        struct stat st {};
        if (fd == report || fstat(fd, &st) != 0)
            continue;
        if (std::any_of(mine.begin(), mine.end(), [&](const OpenDescriptor &d) {
                return d.fd == fd && d.dev == st.st_dev && d.ino == st.st_ino;
            }))
            continue;
        ++others;
        char link[sizeof(kFdDir) + 12];
        std::copy(kFdDir, kFdDir + sizeof(kFdDir) - 1, link);
        link[sizeof(kFdDir) - 1 + putNumber(link + sizeof(kFdDir) - 1, fd)] = '\0';
        char line[256];
        size_t used = putNumber(line, fd);
        used = static_cast<size_t>(std::copy(kArrow, kArrow + sizeof(kArrow) - 1, line + used) - line);
        const ssize_t n = readlink(link, line + used, sizeof(line) - used - 2);
        used += n > 0 ? static_cast<size_t>(n) : 0;
        line[used++] = ';';
        line[used++] = ' ';
        (void)!write(report, line, used);
    }
    return others;
}

// Reads until end of file into *text; false when the writer has said nothing
// for deadlineMs.
bool readToEnd(int fd, std::string *text, int deadlineMs)
{
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, deadlineMs);
        if (ready == 0)
            return false;
        if (ready < 0 && errno == EINTR)
            continue;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return true;
        if (n > 0)
            text->append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            return true;
    }
}

// Set for the tests run under qemu's user mode (tests/CMakeLists.txt).
bool emulated()
{
    const char *set = getenv("TAVIK_EMULATED");
    return set != nullptr && strcmp(set, "1") == 0;
}

TEST_F(MonitorTest, AChildForkedWhileAnotherThreadStartsOrStopsTheMonitorHoldsNoneOfItsDescriptors)
{
    // Four pins make a start's registrations and a stop's closes take a
    // while; the forks land in them again and again.
    const std::vector<int> pins = {5, 6, 7, 8};
    for (int pin : pins)
        addPin(pin, "1\n");
    // A child may hold what this process held before the first start, and
    // nothing else: this thread opens only the child's report pipe.
    const std::vector<OpenDescriptor> mine = openDescriptors();
    const int highest = mine.back().fd + 64; // descriptors take the lowest free numbers
    std::atomic<int> cycles{0};
    std::jthread cycler([&](const std::stop_token &stop) {
        while (!stop.stop_requested() && startMonitorWhenFree(pins) == 0) {
            gpio_epoll_exit();
            ++cycles;
        }
    });

    // One fork per ten stress cycles: 1,000 natively, 300 where the presets
    // scale the stress tests down (a fork under qemu-aarch64 takes some
    // 100 ms).
    const int kForks = stressCycles() / 10;
    // Under qemu's user mode a fork taken while another thread runs now and
    // then leaves the child stuck in the emulator's own locks (seen: both of
    // its threads waiting on futexes in qemu's data, none of ours run). Such
    // a child is killed after a minute without a word; natively none may be.
    constexpr int kChildReportMs = 60000;
    int holding = 0;
    int stalled = 0;
    std::string example;
    for (int i = 0; i < kForks; ++i) {
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            _exit(othersHeld(mine, highest, report[1]) == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        close(report[1]);
        std::string held;
        const bool reported = readToEnd(report[0], &held, kChildReportMs);
        close(report[0]);
        if (!reported)
            kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!reported) {
            ++stalled;
            continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++holding;
            if (example.empty())
                example = held;
        }
    }
    cycler.request_stop();
    cycler.join();
    EXPECT_GT(cycles.load(), 0) << "the monitor never started";
    EXPECT_EQ(holding, 0) << holding << " of " << kForks
                          << " children held descriptors of the monitor; the first: " << example;
    if (emulated()) {
        EXPECT_LT(stalled, kForks) << "no child ran";
        if (stalled > 0)
            std::cout << "note: " << stalled << " of " << kForks
                      << " children stuck in the emulator, killed\n";
    } else {
        EXPECT_EQ(stalled, 0) << stalled << " of " << kForks << " children never reported";
    }
}

// A fork holds off starts and stops while it happens, and waits for those
// under way: neither may wait for the other on one thread. A hang fails by
// the test's time limit.
TEST_F(MonitorTest, AForkFromWithinAStartAndStartsAndStopsInForkHandlersNeverHang)
{
    ASSERT_TRUE(g_appForkHandlersRegistered);
    addPin(5, "1\n");
    addPin(6, "0\n");

    {
        SCOPED_TRACE("a fork from within a start's registrations, as from a signal handler");
        std::atomic<pid_t> forked{0};
        onOpen(pinFile(6, "value"), [&](int) {
            if (forked.load() != 0)
                return;
            const pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            forked = pid;
        });
        ASSERT_EQ(startMonitor({5, 6}), 0);
        clearOpenHooks();
        ASSERT_GT(forked.load(), 0);
        EXPECT_EQ(waitpid(forked.load(), nullptr, 0), forked.load());
        EXPECT_EQ(gpio_val_get_buf(6), 0);
        EXPECT_EQ(held(), 2 + 3) << "two value files, the epoll instance, the stop pipe";
    }
    {
        SCOPED_TRACE("a stop in the prepare step, a start in the parent and a stop in the child step");
        g_appFork.stopInPrepare = true;
        g_appFork.startInParent = true;
        g_appFork.stopInChild = true;
        const pid_t child = fork();
        if (child == 0)
            _exit(word(rec.sigma_num) == 0 ? 0 : 1); // idle once the child step has stopped it
        g_appFork.stopInPrepare = false;
        g_appFork.startInParent = false;
        g_appFork.stopInChild = false;
        ASSERT_GT(child, 0);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The start may have come before the old thread had ended, and been refused.
        if (g_appFork.startedInParent.load() == 0) {
            EXPECT_EQ(gpio_val_get_buf(5), 1);
        }
        EXPECT_EQ(gpio_epoll_exit(), 0);
    }
    {
        SCOPED_TRACE("a fork from within the prepare step, then a stop there");
        ASSERT_TRUE(released());
        ASSERT_EQ(startMonitorWhenFree({5}), 0);
        g_appFork.forkInPrepare = true;
        g_appFork.stopInPrepare = true;
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        g_appFork.stopInPrepare = false;
        ASSERT_GT(child, 0);
        EXPECT_EQ(waitpid(child, nullptr, 0), child);
        const pid_t inner = g_appFork.forkedInPrepare.exchange(0);
        ASSERT_GT(inner, 0);
        EXPECT_EQ(waitpid(inner, nullptr, 0), inner);
        EXPECT_EQ(gpio_val_get_buf(5), -1) << "the stop in the prepare step";
    }
    ASSERT_TRUE(released());
    ASSERT_EQ(startMonitorWhenFree({6}), 0);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
}

TEST_F(MonitorTest, AFailedThreadStartKeepsFirstValuesAndTheNextStartRegistersAfresh)
{
    addPin(5, "1\n");
    addPin(6, "0\n");
    addPin(7, "1\n");
    failThreadStarts(1, EAGAIN);
    EXPECT_EQ(startMonitor({5, 6}), -1);
    EXPECT_EQ(gpio_val_get_buf(5), 1);
    EXPECT_EQ(gpio_val_get_buf(6), 0);
    EXPECT_GT(word(rec.epollfd), 0);

    ASSERT_EQ(startMonitor({7}), 0);
    ASSERT_EQ(word(rec.sigma_num), 1) << "the failed start's pins are released, not carried on";
    EXPECT_EQ(word(rec.pin[0]), 7);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    EXPECT_EQ(gpio_val_get_buf(7), 1);
    EXPECT_EQ(lastThreadStartArg(), reinterpret_cast<void *>(1)); // what it releases at its stop
    EXPECT_EQ(watchedValueFiles(), std::multiset<int>({7}));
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
        rlimit one = saved_;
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
        std::optional<OneFreeDescriptor> limit;
        if (cause == Cause::EpollFails)
            failEpollCreates(1, EMFILE);
        if (cause == Cause::PipeFails)
            failPipes(1, ENFILE);
        if (cause == Cause::OneDescriptorSlotLeft)
            limit.emplace();
        const int rc = startMonitor({5});
        limit.reset();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(openDescriptorCount(), baseline_);
        EXPECT_EQ(threadStartAttempts(), starts) << "no thread that exit could not wake";
        EXPECT_EQ(word(rec.sigma_num), 0);
        EXPECT_EQ(gpio_val_get_buf(5), -1);

        // Nothing is left that would hold off the next start.
        ASSERT_EQ(startMonitor({5}), 0);
        EXPECT_EQ(gpio_val_get_buf(5), 1);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        ASSERT_TRUE(released());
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
    EXPECT_GT(held(), 0);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(held(), 0); // no thread: released by the call itself
    EXPECT_EQ(openDescriptorCount(), baseline_);
    EXPECT_EQ(gpio_val_get_buf(5), -1);
    EXPECT_EQ(word(rec.result[0]), -1);
    EXPECT_EQ(startMonitorWhenFree({5}), 0);
}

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
