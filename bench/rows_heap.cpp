// SPDX-License-Identifier: MIT
// Heap calls on the data paths: every malloc, calloc, realloc and free in
// the process, the monitor thread's included, while each path runs.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "can_base.h"
#include "counters.h"
#include "hal_io.h"
#include "hal_serial.h"
#include "rows.h"
#include "target.h"

namespace bench {

namespace {

constexpr char kVcan[] = "vcanheap";
constexpr int kLine = 7;
constexpr int kMessage = 16;
constexpr int kDiscardEvery = 100; // keeps the peer's queue far from full
constexpr int kSeenWithinMs = 1000;
constexpr int kWarmupEdges = 2;

struct Path {
    const char *name;
    // Sum over all windows of the path, not calls per iteration: one allocation per call gives n
    // here.
    long heapCalls;
};

// The heap calls of body over a window: counting starts and stops around it.
template <typename Body> long heapCallsOf(Body body)
{
    counters::start();
    // Whatever body does is counted, the bench's own helpers included, so callers keep set-up and
    // feeding the peer outside it.
    body();
    return counters::stop().heap;
}

} // namespace

// Runs each data path n times with counting on and gathers one total per path; the row passes only
// if the totals add up to 0. Fixtures live in inner blocks, so the CAN channels and the UART pair
// are gone before the monitor runs.
void heapDataPaths(const Options &options)
{
    const int n = scaled(options, 10000, 20);
    // A check of the check: the counter must see the library's own calls.
    const long probe = heapCallsOf([] { serial_destroy(serial_create("/dev/null", 9600, 8, 'N', 1)); });
    // A counter that missed calls would turn the zeros below into a false pass, so anything but
    // exactly 2 ends the run.
    if (probe != 2)
        fail("the heap counter saw " + std::to_string(probe) +
             " calls of serial_create + serial_destroy, not 2");

    std::vector<Path> paths;
    paths.reserve(11);
    {
        Vcan vcan(kVcan);
        // Declared after vcan, so destroyed before it.
        ChannelsOn channels(kVcan);
        acceptNone(g_baseInfo[0].socket);
        CanMsg tx{};
        tx.CanId = 0x321;
        tx.DLC = 8;
        CanMsg rx{};
        long send = 0;
        long receive = 0;
        for (int i = 0; i < n; ++i) {
            // Send and receive alternate in windows of their own: each count stays separate, and a
            // frame is taken off channel 1 before the next is sent.
            send += heapCallsOf([&] {
                if (can_send(0, &tx) != 16)
                    failErrno("can_send");
            });
            receive += heapCallsOf([&] {
                if (can_rcv(1, &rx) != 0)
                    failErrno("can_rcv");
            });
        }
        paths.push_back({"can_send", send});
        paths.push_back({"can_rcv", receive});
        long busState = 0;
        long rcvTime = 0;
        for (int i = 0; i < n; ++i) {
            busState += heapCallsOf([&] {
                CanBusState state;
                if (can_get_bus_state(0, &state) != 0)
                    failErrno("can_get_bus_state");
            });
            // Nothing is received in this loop: the time asked for rests on the frames channel 1
            // took in the loop above.
            rcvTime += heapCallsOf([&] {
                timespec when;
                if (can_rcv_time(1, &when) != 0)
                    failErrno("can_rcv_time");
            });
        }
        paths.push_back({"can_get_bus_state", busState});
        paths.push_back({"can_rcv_time", rcvTime});
        long rcvFrame = 0;
        for (int i = 0; i < n; ++i) {
            // Outside the window, as sending has its own entry; this only supplies the frame to
            // read.
            if (can_send(0, &tx) != 16)
                failErrno("can_send");
            rcvFrame += heapCallsOf([&] {
                CanFrame frame;
                if (can_rcv_frame(1, &frame) != 0)
                    failErrno("can_rcv_frame");
            });
        }
        paths.push_back({"can_rcv_frame", rcvFrame});
    }
    {
        UartPair uart;
        uint8_t block[kMessage];
        memset(block, 'x', sizeof(block));
        long writes = 0;
        for (int i = 0; i < n; ++i) {
            // i = 0 discards too; after that at most 100 × 16 = 1600 bytes are written before the
            // next discard.
            if (i % kDiscardEvery == 0)
                uart.discard();
            writes += heapCallsOf([&] {
                if (serial_write(uart.port, block, 0, kMessage) != kMessage)
                    failErrno("serial_write");
            });
        }
        paths.push_back({"serial_write", writes});
        uint8_t in[kMessage];
        long reads = 0;
        for (int i = 0; i < n; ++i) {
            // The peer's block goes out before the window opens, so only the library's read is
            // counted.
            if (write(uart.peer.get(), block, sizeof(block)) != kMessage)
                failErrno("write on /dev/ttyS1");
            reads += heapCallsOf([&] {
                // The length passed is 15 while the expected return is 16; keep that difference if
                // kMessage changes.
                if (serial_readbytes(uart.port, in, kMessage - 1, SERIAL_MSG_CONFIRMATION) != kMessage)
                    failErrno("serial_readbytes");
            });
        }
        paths.push_back({"serial_readbytes", reads});
    }
    watchBothEdges(kLine);
    // No monitor exists yet in this function. The window closes before push_back runs, so the
    // vector's own storage is never counted.
    paths.push_back({"gpio_val_get", heapCallsOf([&] {
                         for (int i = 0; i < n; ++i)
                             if (gpio_val_get(kLine) < 0)
                                 fail("gpio_val_get failed");
                     })});
    {
        Vgpio vgpio;
        int level = 0;
        vgpio.set(kLine, level);
        const Monitor monitor({{kLine, 0}}, onlineCpus() > 1 ? 1 : 0);
        pinThisThread(0);
        // Flips the line and waits for the cached value to follow, so edges cannot merge and the
        // monitor's work up to storing the value falls inside the caller's window. vgpio.set and
        // spinUntil run there too: an allocation in either would be charged to the monitor.
        auto edge = [&] {
            level ^= 1;
            vgpio.set(kLine, level);
            if (!spinUntil([&] { return gpio_val_get_buf(kLine) == level; }, kSeenWithinMs))
                fail("an edge was not seen within 1 s");
        };
        // Holds counting back until the monitor has stored the starting level 0.
        if (!spinUntil([&] { return gpio_val_get_buf(kLine) == level; }, kSeenWithinMs))
            fail("the monitor does not hold line " + std::to_string(kLine));
        paths.push_back({"gpio_val_get_buf", heapCallsOf([&] {
                             for (int i = 0; i < n; ++i)
                                 if (gpio_val_get_buf(kLine) != level)
                                     fail("gpio_val_get_buf changed without an edge");
                         })});
        // Kept out of paths, so allocations on the first edges are reported without failing the
        // row. Two edges take the level 0 → 1 → 0.
        const long warmup = heapCallsOf([&] {
            for (int i = 0; i < kWarmupEdges; ++i)
                edge();
        });
        paths.push_back({"monitor edges", heapCallsOf([&] {
                             for (int i = 0; i < n; ++i)
                                 edge();
                         })});
        note("heap-data-paths", "the monitor's first " + std::to_string(kWarmupEdges) +
                                    " edges, not counted above, made " + std::to_string(warmup) +
                                    " heap calls");
    }

    long total = 0;
    std::string detail;
    for (const Path &p : paths) {
        total += p.heapCalls;
        detail += (detail.empty() ? "" : ", ") + std::string(p.name) + " " + std::to_string(p.heapCalls);
    }
    // The goal has no tolerance: a single heap call in any window makes total 1 and fails the row,
    // and detail shows which path made it.
    emit({"heap-data-paths", "heap calls during " + std::to_string(n) + " of each data-path call",
          std::to_string(total) + " (" + detail + ")", "-", "-", "0", total == 0});
}

} // namespace bench
