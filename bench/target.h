// SPDX-License-Identifier: MIT
// What the benchmarks set up on the virtual controller's hardware: a vcan
// with the library's channels on it, raw CAN sockets opened the way the
// library opens its own, the UART pair, the simulated GPIO lines.
#ifndef TAVIK_BENCH_TARGET_H
#define TAVIK_BENCH_TARGET_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hal_io.h"
#include "hal_serial.h"
#include "harness.h"
#include "tavik_unique_fd.h"

namespace bench {

// --- CAN ---------------------------------------------------------------------

// A raw CAN socket bound to the interface as can_init binds the library's:
// socket, interface index, bind, the pending error cleared; blocking.
tavik::UniqueFd openCanSocket(const char *interfaceName);
void acceptAll(int fd);  // the kernel's default filter: every frame
void acceptNone(int fd); // an empty filter list: no frame reaches the socket
void setReceiveTimeout(int fd, int ms);

// A vcan interface, up, for the lifetime of the object.
class Vcan {
public:
    explicit Vcan(const char *name);
    ~Vcan();
    Vcan(const Vcan &) = delete;
    Vcan &operator=(const Vcan &) = delete;

private:
    std::string name_;
};

// Channels 0 and 1 opened with can_init on one interface; afterwards they
// are closed and the table names its own interfaces again.
class ChannelsOn {
public:
    explicit ChannelsOn(const char *interfaceName);
    ~ChannelsOn();
    ChannelsOn(const ChannelsOn &) = delete;
    ChannelsOn &operator=(const ChannelsOn &) = delete;

private:
    void restore();
    char *saved_[2];
};

// The CPU that has taken most of the CAN cards' interrupts so far
// (/proc/interrupts), or -1 when they have taken none.
int canInterruptCpu();

// --- serial ------------------------------------------------------------------

constexpr int kUartBaud = 115200;

// The library's port object open on /dev/ttyS0 at 115200 8N1; the other end
// of the null modem, /dev/ttyS1, raw and blocking, as the peer; and a raw
// descriptor of /dev/ttyS0 beside the library's, opened with the same flags.
struct UartPair {
    UartPair();
    ~UartPair();
    UartPair(const UartPair &) = delete;
    UartPair &operator=(const UartPair &) = delete;

    // Discards whatever either end still holds.
    void discard();
    // The bytes queued for reading on fd.
    static int queued(int fd);

    SerialPort port = nullptr;
    tavik::UniqueFd peer;
    tavik::UniqueFd raw;
};

// A thread that keeps a CPU busy at the lowest priority (SCHED_IDLE), so
// that anything else woken there runs at once. Under TCG an idle virtual
// CPU wakes only when the host schedules its thread again, which on a
// loaded host adds milliseconds at random to whatever is woken there.
class BusyCpu {
public:
    explicit BusyCpu(int cpu);
    ~BusyCpu();
    BusyCpu(const BusyCpu &) = delete;
    BusyCpu &operator=(const BusyCpu &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- GPIO --------------------------------------------------------------------

// The simulator's control file: drives the level of an input line, firing
// its configured edge as a real pin would.
class Vgpio {
public:
    Vgpio();
    void set(int line, int level);

private:
    tavik::UniqueFd control_;
};

// An input line of the simulator with both edges configured.
void watchBothEdges(int line);

// The library's input monitor over the pins, its thread started on cpu (the
// calling thread is pinned there and stays so); stopped when the object
// goes. A monitor stopped just before may take a moment to end: the start
// is retried until then.
class Monitor {
public:
    Monitor(const std::vector<gpio_io_set_t> &pins, int cpu);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
};

// Spins until pred() holds: false when it still does not after timeoutMs.
template <typename Pred> bool spinUntil(Pred pred, int timeoutMs)
{
    const int64_t end = nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (!pred())
        if (nowNs() > end)
            return pred();
    return true;
}

} // namespace bench

#endif
