// SPDX-License-Identifier: MIT
#include "target.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "can_base.h"
#include "harness.h"
#include "monitor_start.h"

namespace bench {

namespace {

constexpr char kInterrupts[] = "/proc/interrupts";
constexpr const char *kCardNames[] = {"lnxcan1", "lnxcan2", "can2"};
constexpr char kUartLib[] = "/dev/ttyS0";
constexpr char kUartPeer[] = "/dev/ttyS1";
constexpr int kUartOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK; // the library's, but for O_EXCL
constexpr char kVgpioControl[] = "/sys/kernel/vgpio/control";
constexpr int kBothEdges = 3;
// The failure text in Monitor's constructor spells this limit out as 3 s, so the two change
// together.
constexpr auto kMonitorStartLimit = std::chrono::seconds(3);

} // namespace

tavik::UniqueFd openCanSocket(const char *interfaceName)
{
    tavik::UniqueFd fd(socket(PF_CAN, SOCK_RAW, CAN_RAW));
    if (!fd)
        failErrno("raw CAN socket");
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", interfaceName);
    if (ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0)
        failErrno(std::string("index of ") + interfaceName);
    sockaddr_can addr;
    memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        failErrno(std::string("bind to ") + interfaceName);
    // Reading SO_ERROR also resets it, and that reset is the purpose here; the value itself is not
    // looked at.
    int err = 0;
    socklen_t len = sizeof(err);
    (void)getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return fd;
}

void acceptAll(int fd)
{
    // A frame passes when its identifier and the filter's agree in the bits of the mask; with a
    // mask of 0 no bit is compared, so each frame matches.
    const can_filter all = {0, 0};
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof(all)) != 0)
        failErrno("filter for every frame");
}

void acceptNone(int fd)
{
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0)
        failErrno("empty filter list");
}

void setReceiveTimeout(int fd, int ms)
{
    // tv_usec has to stay below one second, hence the split: 1500 ms becomes 1 s and 500000 µs. 0
    // ms turns the timeout off, and a read then blocks without limit.
    const timeval tv = {ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        failErrno("receive timeout");
}

// An interface of this name may be left from an earlier run and would make the add fail, so it is
// deleted first; usually there is none, and that error is ignored.
Vcan::Vcan(const char *name) : name_(name)
{
    (void)shell("ip link del dev " + name_ + " 2>/dev/null");
    if (shell("ip link add dev " + name_ + " type vcan && ip link set dev " + name_ + " up") != 0)
        fail("cannot make the vcan interface " + name_);
}

Vcan::~Vcan() { (void)shell("ip link del dev " + name_); }

// The table keeps the pointer itself, so the name must outlive this object. Both entries are saved
// before the first can_init, because restore() puts both back even when channel 0 already fails.
ChannelsOn::ChannelsOn(const char *interfaceName)
{
    for (unsigned ch = 0; ch < 2; ++ch) {
        saved_[ch] = g_baseInfo[ch].canDev;
        g_baseInfo[ch].canDev = const_cast<char *>(interfaceName);
    }
    for (unsigned ch = 0; ch < 2; ++ch) {
        if (can_init(ch) != 0) {
            // A constructor that fails gets no destructor call, so the table is put back here.
            restore();
            fail(std::string("can_init on ") + interfaceName);
        }
    }
}

ChannelsOn::~ChannelsOn() { restore(); }

void ChannelsOn::restore()
{
    for (unsigned ch = 0; ch < 2; ++ch) {
        (void)can_DeInit(ch);
        g_baseInfo[ch].canDev = saved_[ch];
    }
}

int canInterruptCpu()
{
    std::ifstream in(kInterrupts);
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The header line has one word per CPU column, so counting its words gives the number of
    // counts to read from each line below.
    std::istringstream header(line);
    std::vector<long> perCpu;
    for (std::string word; header >> word;)
        perCpu.push_back(0);
    while (std::getline(in, line)) {
        line.erase(line.find_last_not_of(" \t") + 1);
        bool card = false;
        for (const char *name : kCardNames) {
            // Only a name at the very end of the line counts, which is why trailing blanks went
            // first. A line ending in lnxcan2 matches both "lnxcan2" and "can2", but the flag
            // makes it count once.
            const size_t at = line.rfind(name);
            card = card || (at != std::string::npos && at + strlen(name) == line.size());
        }
        if (!card)
            continue;
        std::istringstream fields(line);
        std::string irq;
        fields >> irq;
        for (long &count : perCpu) {
            long n = 0;
            if (fields >> n)
                count += n;
        }
    }
    int best = -1;
    // The strict comparison keeps the lower CPU on a tie: counts of 0, 5, 5 give 1, and all zeros
    // leave -1.
    for (size_t cpu = 0; cpu < perCpu.size(); ++cpu)
        if (perCpu[cpu] > 0 && (best < 0 || perCpu[cpu] > perCpu[static_cast<size_t>(best)]))
            best = static_cast<int>(cpu);
    return best;
}

UartPair::UartPair()
{
    port = serial_create(kUartLib, kUartBaud, 8, 'N', 1);
    if (port == nullptr || !serial_open(port))
        fail(std::string("serial_open of ") + kUartLib);
    // Line settings belong to the tty and not to the descriptor, so this one needs no termios
    // setup of its own.
    raw.reset(open(kUartLib, kUartOpenFlags));
    if (!raw)
        failErrno(std::string("open ") + kUartLib);
    peer.reset(open(kUartPeer, O_RDWR | O_NOCTTY));
    if (!peer)
        failErrno(std::string("open ") + kUartPeer);
    termios tios;
    if (tcgetattr(peer.get(), &tios) != 0)
        failErrno("tcgetattr of the peer");
    cfmakeraw(&tios);
    tios.c_cflag |= CLOCAL | CREAD;
    // With both at 0 a read returns at once with whatever is there. Writes still block, which
    // serialBurst relies on to hand over its 4096 bytes in one call.
    tios.c_cc[VMIN] = 0;
    tios.c_cc[VTIME] = 0;
    cfsetispeed(&tios, B115200);
    cfsetospeed(&tios, B115200);
    if (tcsetattr(peer.get(), TCSANOW, &tios) != 0)
        failErrno("tcsetattr of the peer");
    discard();
}

UartPair::~UartPair()
{
    serial_close(port);
    serial_destroy(port);
}

// The peer goes first: bytes it has yet to send are dropped before they can land in the queue that
// is flushed next.
void UartPair::discard()
{
    (void)tcflush(peer.get(), TCIOFLUSH);
    (void)tcflush(raw.get(), TCIOFLUSH);
}

// On failure the result is -1, which waitQueued takes as nothing queued yet, so it keeps polling
// until its time limit.
int UartPair::queued(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

BusyCpu::BusyCpu(int cpu)
{
    thread_ = std::thread([this, cpu] {
        try {
            // On a machine with one CPU serialBurst asks for CPU 1, which does not exist. The
            // failure must be caught here, as an exception leaving a thread's function ends the
            // process.
            pinThisThread(cpu);
        } catch (const Failure &) {
            return; // then the CPU idles as before: only the figures' spread grows
        }
        // SCHED_IDLE accepts only priority 0, which the empty braces give.
        const sched_param lowest{};
        (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
    });
}

BusyCpu::~BusyCpu()
{
    // The flag must be set before the join, or the loop would never end and the join would wait
    // for good.
    stop_.store(true);
    thread_.join();
}

Vgpio::Vgpio() : control_(open(kVgpioControl, O_WRONLY | O_CLOEXEC))
{
    if (!control_)
        failErrno(std::string("open ") + kVgpioControl);
}

void Vgpio::set(int line, int level)
{
    // Two 11-character integers, the fixed text and the terminator come to 29 bytes at most, so
    // the command is never cut short.
    char command[32];
    const int len = snprintf(command, sizeof(command), "set %d %d\n", line, level);
    if (write(control_.get(), command, static_cast<size_t>(len)) != len)
        failErrno("vgpio set");
}

void watchBothEdges(int line)
{
    if (gpio_export(line) != 0 || gpio_direction_set(line, 0) != 0 || gpio_edge(line, kBothEdges) != 0)
        fail("GPIO line " + std::to_string(line) + " as an input with both edges");
}

Monitor::Monitor(const std::vector<gpio_io_set_t> &pins, int cpu)
{
    // A new thread inherits the CPU affinity of its creator, so pinning the caller first is what
    // places the monitor's thread on cpu.
    pinThisThread(cpu);
    std::vector<gpio_io_set_t> set = pins;
    if (tavik::test::startMonitorWhenFree(set.data(), static_cast<int>(set.size()), kMonitorStartLimit) != 0)
        fail("gpio_epoll_init refused for 3 s");
}

Monitor::~Monitor() { (void)gpio_epoll_exit(); }

} // namespace bench
