// SPDX-License-Identifier: MIT
// The input monitor and forks: a stop while a forked child lives, a child
// without the parent's monitor, stops and stop bytes from other processes
// than the monitor's own, children forked while another thread starts or
// stops it, and forks in starts and in the application's fork handlers.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "children.h"
#include "descriptors.h"
#include "emulated.h"
#include "gpio_monitor_fixture.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "stress.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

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
    if (underEmulation()) {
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

} // namespace
