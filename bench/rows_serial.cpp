// SPDX-License-Identifier: MIT
// Serial rows on the UART pair: a queued burst read by serial_readbytes
// against a raw select+read loop, a drained 16-byte write, and a read that
// times out.
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "hal_serial.h"
#include "rows.h"
#include "target.h"

namespace bench {

namespace {

constexpr int kBurst = 4096;
constexpr int kWrite = 16;
constexpr int kResponseTimeoutMs = 1000; // generous: only a lost byte may end a read
constexpr int kByteTimeoutMs = 100;
constexpr int kQueueStableMs = 20; // no byte more for this long: the burst is queued
constexpr int kQueueWithinMs = 5000;
constexpr int kTimeoutMs = 100; // the response timeout of serial-timeout's reads

// Waits until the burst has arrived as far as the tty takes it: all but the
// last byte (its line discipline holds 4095), or else until the count of
// queued bytes has stopped growing. Returns that count.
int waitQueued(int fd)
{
    const int64_t end = nowNs() + static_cast<int64_t>(kQueueWithinMs) * 1000000;
    int last = -1;
    int64_t since = nowNs();
    for (;;) {
        const int now = UartPair::queued(fd);
        if (now >= kBurst - 1)
            return now;
        if (now != last) {
            last = now;
            since = nowNs();
        } else if (now > 0 && nowNs() - since >= static_cast<int64_t>(kQueueStableMs) * 1000000) {
            return now;
        }
        if (nowNs() > end)
            fail("the burst did not arrive on /dev/ttyS0");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What an application without the library would write: wait with select,
// read all that is still outstanding, until the burst is complete.
int rawBurstRead(int fd, uint8_t *buf, int size)
{
    int got = 0;
    timeval tv = {kResponseTimeoutMs / 1000, suseconds_t{kResponseTimeoutMs % 1000} * 1000};
    while (got < size) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
            return -1;
        const ssize_t n = read(fd, buf + got, static_cast<size_t>(size - got));
        if (n <= 0)
            return -1;
        got += static_cast<int>(n);
        tv = {0, suseconds_t{kByteTimeoutMs} * 1000};
    }
    return got;
}

} // namespace

void serialBurst(const Options &options)
{
    // The reader on CPU 1, the other CPU kept busy: the last byte of a
    // burst reaches the reader through a kernel worker, which then starts
    // at once wherever it lands.
    const int readerCpu = onlineCpus() > 1 ? 1 : 0;
    const BusyCpu busy(readerCpu == 1 ? 0 : 1);
    pinThisThread(readerCpu);
    UartPair uart;
    serial_settimeout(uart.port, kResponseTimeoutMs);
    serial_set_bytetimeout(uart.port, kByteTimeoutMs);
    std::vector<uint8_t> out(kBurst);
    for (int i = 0; i < kBurst; ++i)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 256);
    std::vector<uint8_t> in(kBurst + 1);
    std::vector<double> libReads;
    std::vector<double> rawReads;
    std::vector<double> queuedAtStart;

    auto queueBurst = [&] {
        uart.discard();
        if (write(uart.peer.get(), out.data(), out.size()) != kBurst)
            failErrno("write of the burst on /dev/ttyS1");
        queuedAtStart.push_back(waitQueued(uart.raw.get()));
        memset(in.data(), 0, in.size());
    };
    auto check = [&](int got, const char *who) {
        if (got != kBurst || memcmp(in.data(), out.data(), out.size()) != 0)
            fail(std::string(who) + " did not read the burst intact");
    };
    const Side lib{[] {},
                   [&] {
                       queueBurst();
                       counters::start();
                       const int64_t t0 = nowNs();
                       const int got =
                           serial_readbytes(uart.port, in.data(), kBurst - 1, SERIAL_MSG_CONFIRMATION);
                       const int64_t t1 = nowNs();
                       libReads.push_back(static_cast<double>(counters::stop().reads));
                       check(got, "serial_readbytes");
                       return static_cast<double>(t1 - t0);
                   }};
    const Side raw{[] {},
                   [&] {
                       queueBurst();
                       counters::start();
                       const int64_t t0 = nowNs();
                       const int got = rawBurstRead(uart.raw.get(), in.data(), kBurst);
                       const int64_t t1 = nowNs();
                       rawReads.push_back(static_cast<double>(counters::stop().reads));
                       check(got, "the select+read loop");
                       return static_cast<double>(t1 - t0);
                   }};
    // The time of a burst spreads widely (the kernel's worker that passes on
    // the last byte): many short blocks keep the paired median steady, and
    // enough of them that its interval stays clear of the goal.
    const Comparison c = alternate({scaled(options, 160, 1), scaled(options, 4, 2), 1}, lib, raw);
    std::vector<double> speedRatio;
    for (double r : c.blockRatio[0])
        speedRatio.push_back(1 / r);
    const double ratio = median(speedRatio);
    const double libPerBurst = median(libReads);
    const double rawPerBurst = median(rawReads);
    emit({"serial-burst", "a queued 4 KiB burst read with serial_readbytes on /dev/ttyS0",
          duration(c.libMedian()) + ", " + fixed(libPerBurst, 0) + " reads per burst",
          "a raw select+read loop on the same tty: " + duration(c.rawMedian()) + ", " +
              fixed(rawPerBurst, 0) + " reads per burst",
          speedRatioText(speedRatio), "reads per burst ≤ raw; ratio ≥ 0.95",
          libPerBurst <= rawPerBurst && ratio >= 0.95});
    note("serial-burst",
         "bytes queued when each read began: " + fixed(median(queuedAtStart), 0) + " of " +
             std::to_string(kBurst) + " (the rest still on its way); the reader pinned to CPU " +
             std::to_string(readerCpu) + ", the other CPU kept busy at the lowest priority (an " +
             "idle virtual CPU under TCG wakes only when the host schedules it)");
}

void serialWrite(const Options &options)
{
    // The writer on the CPU that takes the UART's interrupt (CPU 0, where
    // the guest's interrupt controller sends every line's): there the write
    // hands the bytes to the UART before it returns. Elsewhere the bytes wait
    // for the other virtual CPU to wake, which under TCG comes at the host's
    // whim and made the ratio wander with wherever the process ran.
    constexpr int kWriterCpu = 0;
    pinThisThread(kWriterCpu);
    UartPair uart;
    uint8_t block[kWrite];
    for (int i = 0; i < kWrite; ++i)
        block[i] = static_cast<uint8_t>('A' + i);
    auto discard = [&] { uart.discard(); };
    const Side lib{discard, [&] {
                       const int64_t t0 = nowNs();
                       const int n = serial_write(uart.port, block, 0, kWrite);
                       const int64_t t1 = nowNs();
                       if (n != kWrite)
                           failErrno("serial_write");
                       return static_cast<double>(t1 - t0);
                   }};
    const Side raw{discard, [&] {
                       const int64_t t0 = nowNs();
                       const ssize_t n = write(uart.raw.get(), block, kWrite);
                       (void)tcdrain(uart.raw.get());
                       const int64_t t1 = nowNs();
                       if (n != kWrite)
                           failErrno("write");
                       return static_cast<double>(t1 - t0);
                   }};
    const Comparison c = alternate({scaled(options, 10, 1), scaled(options, 50, 3)}, lib, raw);
    emit({"serial-write", "a 16-byte serial_write on /dev/ttyS0 (written and drained)",
          duration(c.libMedian()), "raw write + tcdrain: " + duration(c.rawMedian()), fixed(c.ratio(), 3),
          "≤ 1.2", c.ratio() <= 1.2});
    note("serial-write", "the writer pinned to CPU " + std::to_string(kWriterCpu) +
                             ", the one that takes the UART's interrupt");
}

void serialTimeout(const Options &options)
{
    UartPair uart;
    serial_settimeout(uart.port, kTimeoutMs);
    uint8_t in[kWrite];
    bool timedOut = true;
    auto discard = [&] { uart.discard(); };
    const Side lib{discard, [&] {
                       const int64_t t0 = nowNs();
                       const int got = serial_readbytes(uart.port, in, kWrite - 1, SERIAL_MSG_CONFIRMATION);
                       const int saved = errno;
                       const int64_t t1 = nowNs();
                       timedOut = timedOut && got == -1 && saved == ETIMEDOUT;
                       return static_cast<double>(t1 - t0);
                   }};
    const Side raw{discard, [&] {
                       fd_set set;
                       FD_ZERO(&set);
                       FD_SET(uart.raw.get(), &set);
                       timeval tv = {kTimeoutMs / 1000, suseconds_t{kTimeoutMs % 1000} * 1000};
                       const int64_t t0 = nowNs();
                       const int ready = select(uart.raw.get() + 1, &set, nullptr, nullptr, &tv);
                       const int64_t t1 = nowNs();
                       if (ready != 0)
                           fail("a byte arrived on /dev/ttyS0 while nothing was sent");
                       return static_cast<double>(t1 - t0);
                   }};
    const Comparison c = alternate({scaled(options, 4, 1), scaled(options, 5, 1), 1}, lib, raw);
    const double timeoutNs = kTimeoutMs * 1e6;
    emit({"serial-timeout",
          "serial_readbytes with nothing arriving, response timeout " + std::to_string(kTimeoutMs) + " ms",
          duration(c.libMedian()) + " (" + fixed(c.libMedian() / timeoutNs, 2) + " response timeouts)",
          "a raw select with the same timeout: " + duration(c.rawMedian()), fixed(c.ratio(), 2),
          "none for the time: by design the read sleeps one more response timeout after the wait, then "
          "discards both queues, so it takes twice the timeout; -1 with ETIMEDOUT, and at least that long",
          timedOut && c.libMedian() >= 2 * timeoutNs});
}

} // namespace bench
