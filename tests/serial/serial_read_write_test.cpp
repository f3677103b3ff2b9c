// SPDX-License-Identifier: MIT
// The serial data path: reads bounded by the response and inter-byte
// timeouts, the repairs after a timeout or a broken device, and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "device_pair.h"
#include "hal_serial.h"
#include "serial_fixture.h"
#include "skip.h"
#include "stand_in_terminal.h"
#include "stand_in_writes.h"
#include "tavik_serial_line.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

// The text a read with debug on prints to stderr for each wait that a signal interrupts. The
// signal test compares the captured output with it exactly, so the newline is part of the
// contract.
constexpr char kSignalLine[] = "A non blocked signal was caught\n";

// Copies n bytes into a vector, so one EXPECT_EQ compares and prints them all. Callers may pass
// more than the read returned, to look at the fill bytes behind the data too.
std::vector<uint8_t> bytesOf(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Searches the recorded flushes for one on this descriptor that discarded input and output
// together. A flush of a single queue, or on another descriptor, does not count.
bool flushedBothQueues(int fd)
{
    for (const FlushCall &f : flushCalls())
        if (f.fd == fd && f.queues == TCIOFLUSH)
            return true;
    return false;
}

// The output speed the device has now, which the repair tests use as a mark: they slow the device
// to B1200, and finding B9600 afterwards shows that a reopen programmed it again.
speed_t deviceSpeed(const DevicePair &pair)
{
    const termios t = pair.deviceSettings();
    return cfgetospeed(&t);
}

void sleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Runs fn on a thread of its own until the end of the scope.
class Background {
public:
    // The thread starts here, at once. The callers' lambdas capture locals by reference, so a
    // Background must be declared after everything its function uses: it is then destroyed, and
    // joined, first.
    template <typename Fn> explicit Background(Fn fn) : thread_(fn) {}
    // Joins also when a failed ASSERT returns from the test early; destroying a std::thread that
    // is still joinable would terminate the process.
    ~Background() { join(); }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    // Tests may join before the scope ends, to have the thread's work complete before they check
    // it. The destructor then finds the thread no longer joinable and does nothing.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

// SIGUSR1 with a handler that does nothing and without SA_RESTART, so a
// signal interrupts the wait as an application's timer signal would.
class QuietSignal {
public:
    QuietSignal()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        // An empty handler, not SIG_IGN: an ignored signal would not interrupt a system call, and
        // the default action of SIGUSR1 would end the process.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        // Keeps the previous action in old_ for the destructor to put back, so the handler does
        // not outlast the test.
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~QuietSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_;
};

// A port whose last operation failed, so that what resets or keeps
// lastError shows.
void leaveSelectFailed(SerialPort port)
{
    uint8_t msg[2];
    // An indication read with a zero timeout fails without waiting, which makes it a quick way to
    // set the error. The timeout stays 0 afterwards, so a caller that goes on to wait must set its
    // own.
    serial_settimeout(port, 0);
    // A failed ASSERT returns from this helper alone, not from the test, which is why callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(serial_readbytes(port, msg, 1, SERIAL_MSG_INDICATION), -1);
    ASSERT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
}

} // namespace

using SerialReadTest = SerialPortTest;
using SerialRepairTest = SerialPortTest;
using SerialWriteTest = SerialPortTest;

// --- reads -----------------------------------------------------------------

TEST_F(SerialReadTest, CollectsOneByteMoreThanWantSize)
{
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    serial_settimeout(port, 1000);
    pair.send({1, 2, 3, 4, 5});
    uint8_t msg[8];
    // The fill value shows how far the read wrote: with want_size 4 it stores five bytes, and the
    // last three must still be 0xEE.
    memset(msg, 0xEE, sizeof(msg));
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), 5);
    EXPECT_EQ(bytesOf(msg, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
}

TEST_F(SerialReadTest, QueuedBurstIsTakenInOneReadAndTheRestStaysQueued)
{
    pair.send({1, 2, 3, 4, 5, 6, 7});
    // All seven bytes must be queued before the read starts. Otherwise it could find part of the
    // burst and need a second read, and the count of one below would depend on timing.
    ASSERT_TRUE(pair.waitQueuedAtDevice(7));
    uint8_t msg[8] = {0};
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), 5);
    EXPECT_EQ(bytesOf(msg, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    const std::vector<ReadCall> calls = readCalls(portFd());
    ASSERT_EQ(calls.size(), 1u);
    // want_size 4 plus one, although seven bytes are waiting and msg has room for eight.
    EXPECT_EQ(calls[0].asked, 5u);
    EXPECT_EQ(pair.queuedAtDevice(), 2);

    // want_size 1 collects two bytes, exactly the 6 and 7 that the first call left in the queue.
    EXPECT_EQ(serial_readbytes(port, msg, 1, SERIAL_MSG_CONFIRMATION), 2);
    EXPECT_EQ(bytesOf(msg, 2), (std::vector<uint8_t>{6, 7}));
}

TEST_F(SerialReadTest, PiecesWithShortGapsAreCollectedEachGapTimedAfresh)
{
    // Each gap is below the inter-byte timeout, all of them together above it.
    serial_settimeout(port, 1000);
    // The three pauses of 150 ms add up to 450 ms. A single 400 ms limit counted from the first
    // piece would run out before the last one; a limit started anew after each piece does not.
    serial_set_bytetimeout(port, 400);
    const std::vector<std::vector<uint8_t>> pieces = {{1, 2}, {3}, {4, 5, 6}, {7, 8}};
    Background feeder([&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                sleepMs(150);
            pair.send(pieces[i]);
        }
    });
    uint8_t msg[8] = {0};
    EXPECT_EQ(serial_readbytes(port, msg, 7, SERIAL_MSG_CONFIRMATION), 8);
    feeder.join();
    EXPECT_EQ(bytesOf(msg, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Every read asks for all the bytes still outstanding.
    const std::vector<ReadCall> calls = readCalls(portFd());
    // Not four, one for each piece: on a slow machine several pieces may be queued by the time the
    // reader runs, and one read then takes them together.
    EXPECT_GE(calls.size(), 2u);
    // want_size 7 plus one. If each piece arrives alone, the reads ask for 8, 6, 5 and 2 bytes.
    size_t outstanding = 8;
    for (const ReadCall &c : calls) {
        EXPECT_EQ(c.asked, outstanding);
        ASSERT_GT(c.result, 0);
        outstanding -= static_cast<size_t>(c.result);
    }
    EXPECT_EQ(outstanding, 0u);
}

TEST_F(SerialReadTest, GapLongerThanInterByteTimeoutSleepsThenDiscardsBothQueues)
{
    serial_settimeout(port, 300);
    serial_set_bytetimeout(port, 100);
    pair.send({1, 2, 3, 4}); // one short of want_size + 1
    ASSERT_TRUE(pair.waitQueuedAtDevice(4));
    // Arrives while the read sleeps after its timeout (100 ms to 400 ms).
    Background late([&] {
        // Counted from about the start of the read, 250 ms falls inside the sleep. These bytes
        // disappear only if the discard comes after the sleep; a flush made right at the timeout
        // would leave them queued.
        sleepMs(250);
        pair.send({9, 9, 9});
    });
    uint8_t msg[8];
    memset(msg, 0xEE, sizeof(msg));
    const Stopwatch sw;
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
    const long ms = sw.elapsedMs();
    // Saved at once, because joining the thread and the checks that follow may change errno.
    const int err = errno;
    late.join();

    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    // A gap of 100 ms and a sleep of 300 ms make 400 ms; the bound allows 10 ms for rounding.
    EXPECT_GE(ms, 390) << "the gap, then a sleep of the response timeout";
    EXPECT_LT(ms, 900);
    EXPECT_EQ(bytesOf(msg, 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE})) << "what came stays in msg";
    EXPECT_TRUE(flushedBothQueues(portFd()));
    EXPECT_EQ(pair.queuedAtDevice(), 0) << "the late bytes were discarded";
}

TEST_F(SerialReadTest, ZeroResponseTimeoutPollsOrFailsByKind)
{
    const std::vector<uint8_t> untouched(5, 0);
    const std::vector<uint8_t> queued = {1, 2, 3, 4, 5};
    const struct {
        const char *what;
        int kind;
        bool queued;
        int result;
        SerialPortError lastError;
        std::vector<uint8_t> msg; // its first 5 bytes afterwards
        // Whether the call gets as far as reading from the port's descriptor.
        bool reads;
        // Whether the call takes the timeout path that flushes input and output. An indication
        // with timeout 0 fails without it, so its five bytes stay queued.
        bool discards;
        int queuedAfter;
    } cases[] = {
        {"confirmation, nothing queued: one look, then the timeout path", SERIAL_MSG_CONFIRMATION, false, -1,
         SERIAL_PORT_ERROR_SELECT_FAILED, untouched, false, true, 0},
        {"confirmation takes what is queued", SERIAL_MSG_CONFIRMATION, true, 5, SERIAL_PORT_ERROR_NONE,
         queued, true, false, 0},
        {"any kind but 0 acts as confirmation", 7, true, 5, SERIAL_PORT_ERROR_NONE, queued, true, false, 0},
        {"indication fails at once, bytes queued or not", SERIAL_MSG_INDICATION, true, -1,
         SERIAL_PORT_ERROR_SELECT_FAILED, untouched, false, false, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what an earlier case left queued. It comes before resetTerminalCalls, so that a
        // flush made here is not counted as one made by the read under test.
        serial_discardinbuffer(port);
        resetTerminalCalls();
        if (c.queued) {
            pair.send(queued);
            ASSERT_TRUE(pair.waitQueuedAtDevice(5));
        }
        serial_settimeout(port, 0);
        uint8_t msg[8] = {0};
        const Stopwatch sw;
        EXPECT_EQ(serial_readbytes(port, msg, 4, c.kind), c.result);
        const int err = errno;
        // The sleep after a timeout lasts as long as the response timeout, so with 0 even the case
        // that discards the queues returns quickly.
        EXPECT_LT(sw.elapsedMs(), 100);
        // errno is checked on failure alone, since a successful read promises nothing about it
        // here.
        if (c.result == -1) {
            EXPECT_EQ(err, ETIMEDOUT);
        }
        EXPECT_EQ(serial_getlasteError(port), c.lastError);
        EXPECT_EQ(bytesOf(msg, 5), c.msg);
        EXPECT_EQ(!readCalls(portFd()).empty(), c.reads);
        EXPECT_EQ(flushedBothQueues(portFd()), c.discards);
        EXPECT_EQ(pair.queuedAtDevice(), c.queuedAfter);
    }
}

TEST_F(SerialReadTest, IndicationWithZeroTimeoutRepairsNothingWhateverErrnoWas)
{
    pair.send({1, 2, 3, 4, 5});
    ASSERT_TRUE(pair.waitQueuedAtDevice(5));
    // Marks the device: a reopen would set the port's own speed again, and the check for B1200 at
    // the end would fail.
    pair.changeDeviceSettings(slowDeviceDown);
    serial_settimeout(port, 0);
    // Other tests show these three errors leading to a discard or a reopen. An errno left over
    // from an earlier call must not set off such a repair; whatever it was, the read replaces it
    // with ETIMEDOUT.
    for (int stale : {ETIMEDOUT, EBADF, ECONNRESET, 0}) {
        SCOPED_TRACE(strerror(stale));
        uint8_t msg[8];
        errno = stale;
        EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_INDICATION), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    }
    EXPECT_EQ(pair.queuedAtDevice(), 5) << "nothing discarded";
    EXPECT_TRUE(flushCalls().empty());
    EXPECT_EQ(deviceSpeed(pair), B1200) << "not reopened";
    EXPECT_EQ(portDescriptors().size(), 1u);
}

TEST_F(SerialReadTest, BadArgumentsLeaveErrnoLastErrorAndTheDeviceAlone)
{
    // Sets a known lastError, so a refused call that cleared or replaced it would be noticed.
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    serial_settimeout(port, 100);
    pair.send({1, 2, 3});
    ASSERT_TRUE(pair.waitQueuedAtDevice(3));
    resetTerminalCalls();
    uint8_t msg[8];
    const struct {
        const char *what;
        SerialPort self;
        uint8_t *msg;
        int want;
    } cases[] = {
        {"null msg", port, nullptr, 4},        {"want_size 0", port, msg, 0},
        {"negative want_size", port, msg, -3}, {"want_size + 1 overflows", port, msg, INT_MAX},
        {"null handle", nullptr, msg, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A marker value: if the refused call sets errno at all, EDOM is gone.
        errno = EDOM;
        const Stopwatch sw;
        EXPECT_EQ(serial_readbytes(c.self, c.msg, c.want, SERIAL_MSG_CONFIRMATION), -1);
        EXPECT_EQ(errno, EDOM);
        EXPECT_LT(sw.elapsedMs(), 100) << "no wait";
        // Asks the real port even in the null handle case, where c.self has no state to look at.
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    }
    EXPECT_TRUE(readCalls(portFd()).empty());
    EXPECT_TRUE(flushCalls().empty());
    EXPECT_EQ(pair.queuedAtDevice(), 3);
}

// tavik-serial learns how many bytes a read that a gap ended collected from
// nothing but this echo, parsed with tavik_serial_line.h's parser: the echo
// must be exactly that parser's input, one record per byte, for a read that
// ends either way.
namespace {
// Cuts the captured output into records of TAVIK_SERIAL_ECHO_SIZE characters and parses each one.
// Characters left over at the end add a -1, so output with a broken last record cannot equal the
// expected bytes.
std::vector<int> echoedBytes(const std::string &out)
{
    std::vector<int> bytes;
    // The bound admits whole records only, which keeps the parser from being handed a shortened
    // one.
    for (size_t at = 0; at + TAVIK_SERIAL_ECHO_SIZE <= out.size(); at += TAVIK_SERIAL_ECHO_SIZE)
        bytes.push_back(tavik_serial_echoed_byte(out.c_str() + at));
    if (out.size() % TAVIK_SERIAL_ECHO_SIZE != 0)
        bytes.push_back(-1);
    return bytes;
}
} // namespace

TEST_F(SerialReadTest, DebugPrintsEachByteReadInHex)
{
    // Debug on, then off, with the same bytes: the second pass shows that the flag can be cleared
    // again and that the echo then stops.
    for (int debug : {1, 0}) {
        SCOPED_TRACE(debug);
        serial_set_debug(port, debug);
        serial_settimeout(port, 1000);
        serial_set_bytetimeout(port, 500);
        // Two bursts 100 ms apart, below the 500 ms gap limit, so the echo normally covers more
        // than one read. The bytes include a zero and printable characters, which must appear as
        // hex like the others.
        Background feeder([&] {
            pair.send({0x0A, 0xFF});
            sleepMs(100);
            pair.send({0x00, 0x7B, 0x41});
        });
        uint8_t msg[8];
        testing::internal::CaptureStdout();
        const int n = serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION);
        const std::string out = testing::internal::GetCapturedStdout();
        feeder.join();
        EXPECT_EQ(n, 5);
        EXPECT_EQ(out, debug ? "<0A><FF><00><7B><41>" : "");
        if (debug != 0) {
            EXPECT_EQ(echoedBytes(out), (std::vector<int>{0x0A, 0xFF, 0x00, 0x7B, 0x41}));
        }
    }

    // A read that a gap ends reports no count: the echo holds every byte it
    // collected all the same.
    serial_set_debug(port, 1);
    serial_settimeout(port, 200);
    serial_set_bytetimeout(port, 50);
    // Two bytes of the five wanted, and then silence: the 50 ms gap limit ends the read, which
    // sleeps for 200 ms and returns -1.
    pair.send({0xC3, 0x3C});
    uint8_t msg[8];
    testing::internal::CaptureStdout();
    const int n = serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION);
    // Taken before the capture is collected, since that does file work of its own and may change
    // errno.
    const int err = errno;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(out, "<C3><3C>");
    EXPECT_EQ(echoedBytes(out), (std::vector<int>{0xC3, 0x3C}));
}

// --- signals ---------------------------------------------------------------

TEST_F(SerialReadTest, SignalsDoNotRestartTheWaitOrTheSleep)
{
    // Declared before the signalling thread, so it is destroyed after that thread is joined. A
    // late SIGUSR1 therefore still meets the handler and not the default action, which would end
    // the process.
    QuietSignal quiet;
    serial_set_debug(port, 1);
    serial_settimeout(port, 800);
    // The signals are aimed at this thread. One sent to the whole process could be delivered to
    // the signalling thread and would then interrupt nothing in the read.
    const pthread_t reader = pthread_self();
    // Four signals during the 800 ms wait, one during the 800 ms sleep after
    // it. Restarting either with its full time would add at least 400 ms.
    Background signaller([&] {
        // These are pauses, not moments: the signals arrive at about 100, 200, 300, 400 and 1400
        // ms. The wait ends at 800 ms and the sleep at 1600 ms, so the last signal falls in the
        // sleep.
        for (int at : {100, 100, 100, 100, 1000}) {
            sleepMs(at);
            pthread_kill(reader, SIGUSR1);
        }
    });
    uint8_t msg[4];
    testing::internal::CaptureStderr();
    const Stopwatch sw;
    const int n = serial_readbytes(port, msg, 2, SERIAL_MSG_CONFIRMATION);
    const long ms = sw.elapsedMs();
    const int err = errno;
    signaller.join();
    const std::string diag = testing::internal::GetCapturedStderr();

    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GE(ms, 1590);
    // A wait started over at 400 ms would end at 1200 ms and the sleep at 2000 ms; a sleep started
    // over at 1400 ms would end at 2200 ms. Both lie above this bound.
    EXPECT_LT(ms, 1990);
    std::string fourLines;
    for (int i = 0; i < 4; ++i)
        fourLines += kSignalLine;
    EXPECT_EQ(diag, fourLines) << "one line per interrupted wait, none for the sleep";
}

// A handler that takes 1 ms, as an application's may: each interruption of
// a relative sleep restarted with its remaining time would add that much.
class SlowSignal {
public:
    SlowSignal()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        // The lambda captures nothing, as it must to convert to the plain function pointer
        // sa_handler holds.
        sa.sa_handler = [](int) {
            timespec start;
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &start);
            // Spins until 1 ms of monotonic time has passed. POSIX lists clock_gettime among the
            // functions a signal handler may call.
            do
                clock_gettime(CLOCK_MONOTONIC, &now);
            while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 1000000L);
        };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~SlowSignal() { sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_;
};

TEST_F(SerialReadTest, AStormOfSignalsDoesNotStretchTheWaitOrTheSleep)
{
    SlowSignal slow;
    serial_settimeout(port, 300);
    const pthread_t reader = pthread_self();
    // Written by this thread while the signaller polls it, hence atomic.
    std::atomic<bool> done{false};
    // Needs no atomic: the signaller alone changes it, and this thread looks at it after the join.
    int sent = 0;
    // A signal about every 2 ms: some 300 during the 300 ms wait and the
    // 300 ms sleep after it, each costing the reader 1 ms in its handler.
    Background signaller([&] {
        while (!done) {
            pthread_kill(reader, SIGUSR1);
            ++sent;
            usleep(1000);
        }
    });
    uint8_t msg[4];
    const Stopwatch sw;
    const int n = serial_readbytes(port, msg, 2, SERIAL_MSG_CONFIRMATION);
    const long ms = sw.elapsedMs();
    const int err = errno;
    // Must come before the join, because the signaller loops until it sees this flag.
    done = true;
    signaller.join();

    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GT(sent, 50) << "too few signals to show a drift";
    EXPECT_GE(ms, 590);
    // A wait or sleep restarted in full after each signal takes some 11 s;
    // the bound leaves room for a loaded machine under emulation (680 ms was
    // seen under qemu-aarch64 on two busy cores).
    EXPECT_LT(ms, 1500) << "both waits end at their deadlines, however often interrupted";
}

TEST_F(SerialReadTest, SignalDuringAWaitIsSilentWithDebugOffAndTheReadGoesOn)
{
    QuietSignal quiet;
    serial_settimeout(port, 2000);
    const pthread_t reader = pthread_self();
    Background other([&] {
        // The signal comes at about 100 ms and the data at about 300 ms, both inside the 2000 ms
        // wait. The read must therefore survive the interruption and wait on to return the three
        // bytes.
        sleepMs(100);
        pthread_kill(reader, SIGUSR1);
        sleepMs(200);
        pair.send({1, 2, 3});
    });
    uint8_t msg[4];
    testing::internal::CaptureStderr();
    const int n = serial_readbytes(port, msg, 2, SERIAL_MSG_CONFIRMATION);
    other.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(bytesOf(msg, 3), (std::vector<uint8_t>{1, 2, 3}));
}

// --- repairs ---------------------------------------------------------------

TEST_F(SerialRepairTest, DescriptorClosedBehindTheObjectsBackIsReopened)
{
    // The order matters: the first pass leaves a reopened descriptor for the second to close,
    // while the second removes the link, after which the port cannot be opened by that path.
    for (bool deviceStays : {true, false}) {
        SCOPED_TRACE(deviceStays ? "device opens again" : "device is gone");
        if (!deviceStays)
            LinkDir::unlink(linkPath);
        // Closes the number without telling the port, which goes on using it; the next read then
        // meets EBADF.
        ASSERT_EQ(close(portFd()), 0);
        uint8_t msg[8];
        EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED)
            << "also over the reopen's own error";
        EXPECT_EQ(portDescriptors().size(), deviceStays ? 1u : 0u);
        // descriptorsAtStart does not include the port's own descriptor, so an open port adds one.
        // A higher count would mean that the reopen leaked a descriptor.
        EXPECT_EQ(openDescriptorCount(), descriptorsAtStart + (deviceStays ? 1 : 0));
        if (deviceStays) {
            pair.send({1, 2, 3, 4, 5});
            serial_settimeout(port, 1000);
            EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), 5)
                << "the new descriptor works";
        }
    }
}

TEST_F(SerialRepairTest, ReadErrorsOfABrokenConnectionReopenTheDevice)
{
    const struct {
        int err;
        bool reopens;
    } cases[] = {{ECONNRESET, true}, {ECONNREFUSED, true}, {EBADF, true}, {EIO, false}, {EAGAIN, false}};
    serial_settimeout(port, 1000);
    for (const auto &c : cases) {
        SCOPED_TRACE(strerror(c.err));
        ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
        // leaveSelectFailed has set the timeout to 0, so it is raised again for the read under
        // test.
        serial_settimeout(port, 1000);
        // A read that failed in an earlier case may have left its bytes queued; they must go
        // before this case counts its own three.
        serial_discardinbuffer(port);
        pair.send({1, 2, 3});
        // With bytes already queued, the wait ends at once and the call reaches the read that is
        // made to fail.
        ASSERT_TRUE(pair.waitQueuedAtDevice(3));
        pair.changeDeviceSettings(slowDeviceDown);
        failReads(portFd(), 1, c.err);
        uint8_t msg[8];
        EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
        EXPECT_EQ(errno, c.err);
        // The call clears the error set above and records none for a failed read, whether or not
        // it reopens. The caller learns the cause from errno.
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
        EXPECT_EQ(deviceSpeed(pair), c.reopens ? B9600 : B1200) << "a reopen programs the device again";
        EXPECT_EQ(openDescriptorCount(), descriptorsAtStart + 1);
    }
}

TEST_F(SerialRepairTest, HangUpReadsEndOfFileAndTheReopenedPortWorks)
{
    if (!pair.hangUp())
        TAVIK_SKIP("vhangup is not permitted to this user (CAP_SYS_TTY_CONFIG)");
    uint8_t msg[8];
    // The read finds end of file after the hang-up. The port reports that as ECONNRESET with
    // READ_FAILED and opens the device again before it returns.
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_READ_FAILED);
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart + 1);
    EXPECT_EQ(pair.deviceSettings().c_lflag & ICANON, 0u) << "raw again after the hang-up reset it";

    pair.send({1, 2, 3, 4, 5});
    serial_settimeout(port, 1000);
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), 5);
    EXPECT_EQ(bytesOf(msg, 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(SerialRepairTest, EndOfFileFromADeviceThatCannotOpenAgainLeavesTheObjectClosed)
{
    // The link goes too: once the master is closed, the next pseudo-terminal
    // that any process opens may get this one's number and path.
    pair.closePeer();
    LinkDir::unlink(linkPath);
    uint8_t msg[8];
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(errno, ECONNRESET) << "the cause, not the failed reopen's errno";
    // The reopen fails here, so its error stands in lastError, where the hang-up test with a
    // working reopen finds READ_FAILED.
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_OPEN_FAILED);
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart - 1) << "no master, no port descriptor";

    // Closed: later reads time out (SerialTimeouts), writes find no device.
    EXPECT_EQ(serial_write(port, msg, 0, 2), -1);
    EXPECT_EQ(errno, EBADF);
    // The write clears the OPEN_FAILED left by the read, although it fails itself.
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
}

TEST_F(SerialRepairTest, DescriptorBeyondTheWaitsReachIsRefusedCleanly)
{
    // Take every number below 1024, so the next open lands at 1024.
    serial_close(port);
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // With a lower soft limit the loop below would run out of descriptors before reaching 1024;
    // 1100 leaves some room above that. The hard limit is raised only where it is smaller, which
    // needs privilege.
    if (lim.rlim_cur < 1100) {
        lim.rlim_cur = 1100;
        lim.rlim_max = std::max<rlim_t>(lim.rlim_max, 1100);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << strerror(errno);
    }
    // Owns the filler descriptors, so they are closed when the test ends, also after a failed
    // ASSERT.
    std::vector<UniqueFd> fillers;
    for (;;) {
        UniqueFd f(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(f) << strerror(errno);
        const int n = f.get();
        fillers.push_back(std::move(f));
        // open returns the lowest free number. Once it hands out FD_SETSIZE - 1, all the numbers
        // below are taken and the port's next descriptor lies outside what an fd_set can hold.
        if (n >= FD_SETSIZE - 1)
            break;
    }
    ASSERT_TRUE(serial_open(port));
    ASSERT_GE(portFd(), FD_SETSIZE);

    pair.send({1, 2, 3});
    ASSERT_TRUE(pair.waitQueuedAtDevice(3));
    serial_settimeout(port, 100);
    uint8_t msg[8];
    EXPECT_EQ(serial_readbytes(port, msg, 4, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    EXPECT_EQ(pair.queuedAtDevice(), 3) << "nothing read or discarded";
    EXPECT_TRUE(flushCalls().empty());
    EXPECT_EQ(portDescriptors().size(), 1u);

    uint8_t out[2] = {7, 8};
    EXPECT_EQ(serial_write(port, out, 0, 2), 2) << "writes still work";
    EXPECT_EQ(pair.receive(2, 1000), (std::vector<uint8_t>{7, 8}));
}

// --- writes ----------------------------------------------------------------

TEST_F(SerialWriteTest, SendsTheSliceFromStartPosAndDrainsItBeforeReturning)
{
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    const int fd = portFd();
    failWrites(fd, 0, 0); // count the writes on the port
    resetTerminalCalls();
    uint8_t buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(serial_write(port, buffer, 3, 2), 2);
    // Asks for up to ten bytes although two are due, so bytes sent from outside the slice would
    // show up as well.
    EXPECT_EQ(pair.receive(10, 200), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(writeCalls(fd), 1);
    const std::vector<DrainCall> drains = drainCalls();
    ASSERT_EQ(drains.size(), 1u);
    EXPECT_EQ(drains[0].fd, fd);
    // Writes and drains are numbered in one common order, which lets the test compare a drain with
    // a write.
    EXPECT_GT(drains[0].ordinal, lastWriteOrdinal(fd)) << "drained after the write";
    EXPECT_GE(timeCalls(), 1) << "the send time is stamped";
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
    clearWriteFaults();
}

TEST(SerialWriteDrain, OutputThatCannotLeaveFailsAfterItsLineTimeAndIsDiscarded)
{
    // The pty drains at once; the stand-in plays a line whose peer holds it.
    const struct {
        const char *what;
        int rate; // as created; 250 runs at 9600
        int bytes;
        int timeoutMs;
        // With 8N1 each byte takes ten bits. 60 bytes are 600 bits, 500 ms at 1200 bit/s, plus 100
        // ms is 600. 96 bytes are 960 bits, 100 ms at 9600, plus 200 ms is 300.
        long expectMs; // bytes * 10 bits at the device's speed, plus the timeout
    } cases[] = {
        {"1200 bit/s", 1200, 60, 100, 600},
        {"an unsupported rate runs at 9600", 250, 96, 200, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pair;
        SerialPort port = serial_create(pair.devicePath().c_str(), c.rate, 8, 'N', 1);
        ASSERT_TRUE(serial_open(port));
        serial_settimeout(port, c.timeoutMs);
        const int fd = descriptorsOf(pair.devicePath()).at(0);
        resetTerminalCalls();
        fakeOutputQueue(fd, c.bytes, 0);
        std::vector<uint8_t> block(static_cast<size_t>(c.bytes), 0x55);
        errno = 0;
        const Stopwatch watch;
        EXPECT_EQ(serial_write(port, block.data(), 0, c.bytes), -1);
        const long took = watch.elapsedMs();
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_DRAIN_TIMEOUT);
        EXPECT_GE(took, c.expectMs - 10);
        // Also tells the speeds apart: 96 bytes timed at 250 bit/s would need 3840 ms plus the
        // timeout, far above the 1800 ms allowed for that case.
        EXPECT_LT(took, c.expectMs + 1500);
        // tcdrain has no timeout, so calling it while the peer holds the line could block without
        // end.
        EXPECT_TRUE(drainCalls().empty()) << "no unbounded drain while bytes are queued";
        const std::vector<FlushCall> flushes = flushCalls();
        ASSERT_EQ(flushes.size(), 1u);
        EXPECT_EQ(flushes[0].fd, fd);
        EXPECT_EQ(flushes[0].queues, TCOFLUSH) << "the unsent output, not the input";
        EXPECT_GE(timeCalls(), 1) << "the send time is stamped";

        // The next write does not wait behind the discarded bytes.
        uint8_t one = 1;
        EXPECT_EQ(serial_write(port, &one, 0, 1), 1);
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
        serial_close(port);
        serial_destroy(port);
    }
}

TEST_F(SerialWriteTest, AQueueThatEmptiesInTimeIsDrainedAndTheWriteSucceeds)
{
    const int fd = portFd();
    resetTerminalCalls();
    fakeOutputQueue(fd, 16, 4); // empty at the fifth look
    uint8_t block[16] = {};
    EXPECT_EQ(serial_write(port, block, 0, 16), 16);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
    // Four looks find bytes and the fifth finds none, after which the write stops looking.
    EXPECT_EQ(outputQueueLooks(), 5);
    EXPECT_EQ(drainCalls().size(), 1u) << "tcdrain once the queue is empty";
    EXPECT_TRUE(flushCalls().empty());
}

TEST_F(SerialWriteTest, BadArgumentsAreRefusedWithoutTouchingAnything)
{
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    const int fd = portFd();
    failWrites(fd, 0, 0);
    resetTerminalCalls();
    uint8_t buffer[4] = {1, 2, 3, 4};
    const struct {
        const char *what;
        SerialPort self;
        uint8_t *buffer;
        int startPos;
        int bufSize;
    } cases[] = {
        {"null buffer", port, nullptr, 0, 4},      {"bufSize 0", port, buffer, 0, 0},
        {"negative bufSize", port, buffer, 0, -1}, {"negative startPos", port, buffer, -1, 2},
        {"null handle", nullptr, buffer, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = EDOM;
        EXPECT_EQ(serial_write(c.self, c.buffer, c.startPos, c.bufSize), -1);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    }
    EXPECT_EQ(writeCalls(fd), 0);
    EXPECT_TRUE(drainCalls().empty());
    EXPECT_EQ(timeCalls(), 0) << "no send time stamped";
    // Looks from the other end of the line as well: no byte may have reached the peer.
    EXPECT_TRUE(pair.receive(1, 100).empty());
    clearWriteFaults();
}

TEST_F(SerialWriteTest, FailedWriteReportsItsOwnErrnoAndStillStampsTheTime)
{
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    resetTerminalCalls();
    failWrites(portFd(), 1, EAGAIN);
    // The drain is made to fail too, with another error. The write must keep its own errno across
    // the drain, or the caller would see EIO in place of EAGAIN.
    failDrains(1, EIO);
    uint8_t buffer[2] = {1, 2};
    EXPECT_EQ(serial_write(port, buffer, 0, 2), -1);
    EXPECT_EQ(errno, EAGAIN) << "not the drain's error";
    // The drain runs even though the write failed.
    EXPECT_EQ(drainCalls().size(), 1u);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
    EXPECT_GE(timeCalls(), 1);
    clearWriteFaults();
}

TEST_F(SerialWriteTest, WriteOnAClosedObjectFailsWithEbadf)
{
    ASSERT_NO_FATAL_FAILURE(leaveSelectFailed(port));
    // Closing keeps the object usable: a write on it returns an error, clears lastError and still
    // stamps the send time.
    serial_close(port);
    resetTerminalCalls();
    uint8_t buffer[2] = {1, 2};
    EXPECT_EQ(serial_write(port, buffer, 0, 2), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
    EXPECT_GE(timeCalls(), 1);
}
