// SPDX-License-Identifier: MIT
// CAN rows: a frame through the library against the raw calls on a vcan
// (with and without 512 filters on the receiver), throughput between the
// emulated cards, the controller's state, and the bit-rate command.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "can_base.h"
#include "counters.h"
#include "rows.h"
#include "target.h"

// Measures CAN operations by giving each row two Side objects, one going through the library and
// one making the bare system calls, whose sample lambdas time a single operation. alternate() runs
// them in turn, and the row is judged on a figure paired block by block. The per-frame rows share
// framesOnVcan, which sets up the sockets and leaves the choice of filters and receive calls to
// its caller. The rows on the emulated cards set the bit rate first, since they need the link up.
// Library channels 0 and 1 are reached through g_baseInfo, so their sockets must be open before a
// lambda uses them.
extern char **environ;

namespace bench {

namespace {

constexpr char kVcan[] = "vcanbench";
constexpr char kVcanFilters[] = "vcanfilters";
// Identifiers start at 0x100, so 512 filters cover 0x100 to 0x2FF, and kFrameId 0x123 matches the
// one at index 0x23, which is 35. Changing either the first identifier or the frame's must keep
// the frame inside that range, or the receiver in canFilters512 gets nothing.
constexpr uint32_t kFilters = 512; // the kernel's limit, CAN_RAW_FILTER_MAX
constexpr uint32_t kFirstFilterId = 0x100;
constexpr char kSender[] = "lnxcan1";   // channel 0
constexpr char kReceiver[] = "lnxcan2"; // channel 1
constexpr int kBitrate = 500000;
constexpr int kOtherBitrate = 250000;
constexpr uint32_t kFrameId = 0x123;
constexpr long kAhead = 64;             // frames the sender may be ahead of the receiver
constexpr int kReceiveTimeoutMs = 1000; // a receiver that waits longer has lost frames
constexpr useconds_t kRetryPauseUs = 200;
constexpr int kSendAttempts = 100;

// The payload holds the sequence number in bytes 0 to 3, in host byte order, zeros in 4 to 6 and a
// fixed 0xa5 in byte 7. frame() builds the same bytes for the raw side, so both sides move
// identical frames; change the two together.
CanMsg message(uint32_t seq)
{
    CanMsg m{};
    m.CanId = kFrameId;
    m.DLC = 8;
    memcpy(m.Data, &seq, sizeof(seq));
    m.Data[7] = 0xa5;
    return m;
}

can_frame frame(uint32_t seq)
{
    can_frame f;
    // memset also clears the reserved bytes of the struct, so all 16 bytes handed to write() are
    // defined.
    memset(&f, 0, sizeof(f));
    f.can_id = kFrameId;
    f.can_dlc = 8;
    memcpy(f.data, &seq, sizeof(seq));
    f.data[7] = 0xa5;
    return f;
}

// The inverse of the memcpy in message() and frame(). Copying avoids an unaligned read through a
// cast pointer.
uint32_t sequenceOf(const uint8_t *data)
{
    uint32_t seq;
    memcpy(&seq, data, sizeof(seq));
    return seq;
}

// --- the bit-rate command ------------------------------------------------------

// Runs a program without a shell and waits for it: its exit status, or -1.
int spawnWait(std::vector<std::string> args)
{
    // posix_spawnp wants a null-terminated array of mutable pointers. They point into args, which
    // is the function's own copy and must stay unchanged until the spawn has returned.
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for the program and reports failure by its return value, not
    // through errno.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A program killed by a signal has no exit status, so it too yields -1, which callers
    // comparing with 0 take as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether ip reports the interface up with the given bit rate.
bool linkReads(const char *interfaceName, int bitrate)
{
    const std::string cmd = std::string("ip -details link show dev ") + interfaceName;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    pclose(p);
    // The comma keeps LOWER_UP from counting as UP: in <NOARP,UP,LOWER_UP> only the second flag
    // follows a comma directly. The space after the number keeps 50000 from matching a link that
    // runs at 500000.
    return out.find(",UP") != std::string::npos &&
           out.find("bitrate " + std::to_string(bitrate) + " ") != std::string::npos;
}

// CAN bit timing can't be changed while the interface is up, so linkCommand calls this before each
// change, outside the timed part. That also gives both sides the same starting state.
void takeDown(const char *interfaceName)
{
    if (spawnWait({"ip", "link", "set", "dev", interfaceName, "down"}) != 0)
        fail(std::string("ip link set dev ") + interfaceName + " down");
}

// --- traffic between the cards ---------------------------------------------------

struct StreamTotals {
    // Totals add up over every call of stream() for one side, so they cover all blocks of a row.
    // The difference between sent and received is what the row reports as lost.
    long sent = 0;
    long received = 0;
    long outOfOrder = 0;
    long retries = 0; // writes refused with ENOBUFS and tried again
};

// Sends frames from the calling thread to a receiver thread on receiverCpu;
// the sender never runs more than kAhead frames ahead. Returns the
// nanoseconds from the first send to the last frame received.
template <typename Send, typename Receive>
double stream(int frames, int senderCpu, int receiverCpu, StreamTotals *totals, Send send, Receive receive)
{
    std::atomic<long> received{0};
    std::atomic<bool> ready{false};
    std::atomic<int64_t> lastAt{0};
    long outOfOrder = 0;
    // The new thread inherits the CPU of its creator, so the caller moves to the receiver's CPU
    // first, starts the thread, and only then moves to its own.
    pinThisThread(receiverCpu);
    std::thread rx([&] {
        ready.store(true);
        uint32_t expected = 0;
        for (long n = 0; n < frames; ++n) {
            uint32_t seq = 0;
            if (!receive(&seq))
                break;
            // Resuming from the number that did arrive counts a gap once: after 0, 1, 3, 4 only
            // the 3 is out of order, not every frame behind it.
            if (seq != expected)
                ++outOfOrder;
            expected = seq + 1;
            lastAt.store(nowNs(), std::memory_order_relaxed);
            // Published after lastAt with release order; the sender's acquire load of this counter
            // is what paces it.
            received.store(n + 1, std::memory_order_release);
        }
    });
    try {
        pinThisThread(senderCpu);
    } catch (...) {
        // A std::thread destroyed while still joinable ends the process, so the receiver must be
        // joined before the exception leaves.
        rx.join(); // it gives up once its receive times out
        throw;
    }
    // Starting the clock only once the receiver thread runs keeps thread creation out of the
    // measured time.
    while (!ready.load())
        std::this_thread::yield();
    const int64_t start = nowNs();
    long sent = 0;
    for (uint32_t seq = 0; seq < static_cast<uint32_t>(frames); ++seq) {
        // With kAhead at 64, frame 63 may go out while nothing has been received, but frame 64
        // waits until the first has arrived. The loop spins instead of sleeping, so no wake-up
        // delay enters the rate.
        while (static_cast<long>(seq) - received.load(std::memory_order_acquire) >= kAhead) {
        }
        if (!send(seq))
            break;
        ++sent;
    }
    // After the join the plain outOfOrder counter can be read here without a race, and received
    // and lastAt have their final values.
    rx.join();
    totals->sent += sent;
    totals->received += received.load();
    totals->outOfOrder += outOfOrder;
    const long got = received.load();
    // Dividing by the frames that arrived, up to the arrival of the last one, leaves a final
    // receive timeout out of the figure. With nothing received there is no end time, so the result
    // is 0.
    return got > 0 ? static_cast<double>(lastAt.load() - start) / static_cast<double>(got) : 0;
}

// What a careful raw loop does while the transmit queue is full (poll would
// report the socket writable all the same): pause and try again, as often
// as the library does.
bool rawSendRetrying(int fd, const can_frame &f, long *retries)
{
    for (int attempt = 1;; ++attempt) {
        if (write(fd, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f)))
            return true;
        // Only a full transmit queue is worth another try; other errors end the loop at once. 100
        // attempts contain at most 99 pauses of 200 µs, so a frame is given up after roughly 20 ms
        // or more.
        if (errno != ENOBUFS || attempt == kSendAttempts)
            return false;
        ++*retries;
        usleep(kRetryPauseUs);
    }
}

// --- the controller's state ------------------------------------------------------

// The bare query: a netlink socket, one RTM_GETLINK by name, the reply read
// into a stack buffer, the socket closed. Whether the reply is the link.
bool rawGetLink(const char *interfaceName)
{
    tavik::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return false;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        // Room for one name attribute of the longest interface name the kernel allows, its
        // terminating null included.
        char attrs[RTA_SPACE(IFNAMSIZ)];
    } req;
    memset(&req, 0, sizeof(req));
    const size_t nameSize = strlen(interfaceName) + 1;
    req.header.nlmsg_type = RTM_GETLINK;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.header.nlmsg_seq = 1;
    auto *attr = reinterpret_cast<rtattr *>(req.attrs);
    attr->rta_type = IFLA_IFNAME;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(nameSize));
    memcpy(RTA_DATA(attr), interfaceName, nameSize);
    // The attribute follows the ifinfomsg directly. For lnxcan1 the name takes 8 bytes with its
    // null, the attribute 12 with its header, and the message 16 + 16 + 12 = 44. Only that length
    // is sent, not the whole struct.
    req.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(req.info)) + RTA_SPACE(nameSize));
    if (send(fd.get(), &req, req.header.nlmsg_len, 0) != static_cast<ssize_t>(req.header.nlmsg_len))
        return false;
    alignas(nlmsghdr) char buf[8192];
    const ssize_t got = recv(fd.get(), buf, sizeof(buf), 0);
    // The kernel answers an unknown interface with an error message, not RTM_NEWLINK, so a reply
    // alone is not proof of success.
    return got >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
           reinterpret_cast<const nlmsghdr *>(buf)->nlmsg_type == RTM_NEWLINK;
}

// Turns nanoseconds per frame into a rate: 200000 ns gives 5000 frames/s. A zero, which stream()
// returns when nothing arrived, prints as 0 rather than dividing by it.
std::string rate(double nsPerFrame) { return fixed(nsPerFrame > 0 ? 1e9 / nsPerFrame : 0, 0) + " frames/s"; }

std::string hex(uint32_t value)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%X", value);
    return buf;
}

// One frame written on one vcan socket and read on the other, the only
// socket that takes it, with the sender's loopback as the kernel does it.
// Before each block, receiveOn(rx, other) lets frames reach rx (the
// library's channel 1 or the raw socket) and none the other.
// libReceive() and rawReceive(fd) read one frame and say whether it was
// the one sent.
template <typename ReceiveOn, typename LibReceive, typename RawReceive>
Comparison framesOnVcan(const Plan &plan, const char *vcanName, ReceiveOn receiveOn, LibReceive libReceive,
                        RawReceive rawReceive)
{
    // Declaration order matters: the interface has to exist before channels and sockets are bound
    // to it, and destruction in reverse closes those before the interface object goes.
    Vcan vcan(vcanName);
    ChannelsOn channels(vcanName);
    tavik::UniqueFd rawTx = openCanSocket(vcanName);
    tavik::UniqueFd rawRx = openCanSocket(vcanName);
    const int libRx = g_baseInfo[1].socket;
    // Both senders' sockets are on the same vcan and would otherwise be given the other side's
    // frames too, adding delivery work to each send and filling queues that nobody reads.
    acceptNone(g_baseInfo[0].socket);
    acceptNone(rawTx.get());

    CanMsg tx = message(1);
    const can_frame ftx = frame(1);
    // The clock is read three times, so the two steps meet without a gap and their sum is the
    // whole operation. The checks between them are the same kind on both sides: the byte count of
    // the send (16, the size of a can_frame) and the outcome of the receive.
    const Side lib{
        [&] { receiveOn(libRx, rawRx.get()); },
        [&]() -> Sample {
            const int64_t t0 = nowNs();
            if (can_send(0, &tx) != 16)
                failErrno("can_send");
            const int64_t t1 = nowNs();
            if (!libReceive())
                failErrno("the library's receive");
            const int64_t t2 = nowNs();
            return {static_cast<double>(t1 - t0), static_cast<double>(t2 - t1)};
        },
    };
    const Side raw{
        [&] { receiveOn(rawRx.get(), libRx); },
        [&]() -> Sample {
            const int64_t t0 = nowNs();
            if (write(rawTx.get(), &ftx, sizeof(ftx)) != static_cast<ssize_t>(sizeof(ftx)))
                failErrno("write");
            const int64_t t1 = nowNs();
            if (!rawReceive(rawRx.get()))
                failErrno("the raw receive");
            const int64_t t2 = nowNs();
            return {static_cast<double>(t1 - t0), static_cast<double>(t2 - t1)};
        },
    };
    // When merged comparisons are being replayed, alternate() returns one of those and the lambdas
    // don't run, although the sockets above are still set up. Rows that tally results inside their
    // lambdas, such as canThroughput and linkCommand, therefore have no process count in kRows.
    return alternate(plan, lib, raw);
}

std::string sendReceive(double whole, double send, double receive)
{
    return duration(whole) + " (send " + duration(send) + ", receive " + duration(receive) + ")";
}

std::string sendReceiveRatio(const Comparison &c)
{
    // These are medians of per-pair ratios, so they need not equal the quotient of the two medians
    // that sendReceive() prints beside them.
    return fixed(c.ratio(), 3) + " (send " + fixed(c.ratio(1), 3) + ", receive " + fixed(c.ratio(2), 3) + ")";
}

bool libReceive()
{
    CanMsg rx{};
    // The identifier is compared along with the return code so that a stray frame fails the row
    // instead of being timed as the expected one.
    return can_rcv(1, &rx) == 0 && rx.CanId == kFrameId;
}

bool rawRead(int fd)
{
    can_frame f;
    return read(fd, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f)) && f.can_id == kFrameId;
}

// The default choice of receiver for a block. Swapping the arguments between the two sides' enter
// functions moves delivery from one socket to the other.
void onlyTo(int rx, int other)
{
    acceptAll(rx);
    acceptNone(other);
}

bool libReceiveFrame()
{
    CanFrame f;
    return can_rcv_frame(1, &f) == 0 && f.id == kFrameId;
}

// What can_rcv_frame asks of the kernel, made by hand: the frame with the
// drop count's control message, and the socket's stamp of it.
bool rawReceiveFrame(int fd)
{
    can_frame f;
    iovec iov{&f, sizeof(f)};
    // cmsghdr alignment is needed because the CMSG macros read headers in place. The space covers
    // the drop count and one timespec.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd, &msg, 0) != static_cast<ssize_t>(sizeof(f)))
        return false;
    // Stays 0 when the kernel attaches no drop count. A count above 0 fails the receive below,
    // since a lost frame would spoil the comparison.
    uint32_t dropped = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
            memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
    timespec when;
    // The ioctl returns the stamp of the last frame passed to the reader on this socket, so it has
    // to come after recvmsg.
    return ioctl(fd, SIOCGSTAMPNS, &when) == 0 && f.can_id == kFrameId && dropped == 0;
}

} // namespace

void canFrame(const Options &options)
{
    // A full run makes 40 pairs of blocks with 250 samples each, 10,000 frames per side; a smoke
    // run makes 2 times 10. The goal is judged on the paired ratio of send and receive together,
    // not on either step.
    const Comparison c =
        framesOnVcan({scaled(options, 40, 2), scaled(options, 250, 10)}, kVcan, onlyTo, libReceive, rawRead);
    emit({"can-frame", "can_send + can_rcv per frame on a vcan (loopback, one receiver)",
          sendReceive(c.libMedian(), c.libMedian(1), c.libMedian(2)),
          "write + read: " + sendReceive(c.rawMedian(), c.rawMedian(1), c.rawMedian(2)), sendReceiveRatio(c),
          "≤ 1.03", c.ratio() <= 1.03});
    note("can-frame", std::to_string(c.lib[0].size()) + " frames each way, paired median over " +
                          std::to_string(c.blockRatio[0].size()) + " pairs of blocks");
}

void canRcvFrame(const Options &options)
{
    // The raw receiver asks what can_init asks of the library's: the drop
    // count (again before each block: the library's has it already).
    const auto onlyToCounting = [](int rx, int other) {
        onlyTo(rx, other);
        const int on = 1;
        if (setsockopt(rx, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0)
            failErrno("SO_RXQ_OVFL");
    };
    const Comparison c = framesOnVcan({scaled(options, 40, 2), scaled(options, 250, 10)}, kVcan,
                                      onlyToCounting, libReceiveFrame, rawReceiveFrame);
    emit({"can-rcv-frame", "can_send + can_rcv_frame per frame on a vcan (loopback, one receiver)",
          sendReceive(c.libMedian(), c.libMedian(1), c.libMedian(2)),
          "write + recvmsg (drop count) + SIOCGSTAMPNS: " +
              sendReceive(c.rawMedian(), c.rawMedian(1), c.rawMedian(2)),
          sendReceiveRatio(c), "≤ 1.05", c.ratio() <= 1.05});
    note("can-rcv-frame", std::to_string(c.lib[0].size()) + " frames each way, paired median over " +
                              std::to_string(c.blockRatio[0].size()) + " pairs of blocks");
}

void busState(const Options &options)
{
    // Sets the rate the samples check for and brings the link up, so that the controller reports
    // error-active.
    if (can_set_bitrate(0, kBitrate) != 0)
        fail("can_set_bitrate on channel 0");
    CanBusState state{};
    const Side lib{
        [] {},
        [&]() -> Sample {
            const int64_t t0 = nowNs();
            const int rc = can_get_bus_state(0, &state);
            const int64_t t1 = nowNs();
            // Checked after the second clock reading, so the comparison costs nothing in the
            // figure. A wrong state or rate ends the row, because a fast but wrong answer is no
            // measurement.
            if (rc != 0 || state.state != CAN_BUS_ERROR_ACTIVE || state.bitrate != kBitrate)
                failErrno("can_get_bus_state of lnxcan1");
            return static_cast<double>(t1 - t0);
        },
    };
    const Side raw{
        [] {},
        [&]() -> Sample {
            const int64_t t0 = nowNs();
            const bool ok = rawGetLink(kSender);
            const int64_t t1 = nowNs();
            if (!ok)
                failErrno("RTM_GETLINK of lnxcan1");
            return static_cast<double>(t1 - t0);
        },
    };
    const Comparison c = alternate({scaled(options, 20, 2), scaled(options, 200, 10)}, lib, raw);
    emit({"bus-state",
          "can_get_bus_state of lnxcan1, an emulated card (netlink socket, RTM_GETLINK, reply read)",
          duration(c.libMedian()), "socket + RTM_GETLINK by name + recv + close: " + duration(c.rawMedian()),
          fixed(c.ratio(), 3), "≤ 1.2", c.ratio() <= 1.2});
    note("bus-state",
         "the library also checks the reply's sender, sequence, type and length and walks its attributes; " +
             std::to_string(c.lib[0].size()) + " calls each, paired median over " +
             std::to_string(c.blockRatio[0].size()) + " pairs of blocks");
}

// The receiver holds the most filters the kernel takes: standard
// identifiers under an 11-bit mask, the one the frames carry among them.
// Masks other than the exact-identifier one keep every filter on the
// kernel's list that each frame is matched against.
void canFilters512(const Options &options)
{
    std::vector<CanFilter> filters(kFilters);
    std::vector<can_filter> rawFilters(kFilters);
    for (uint32_t i = 0; i < kFilters; ++i) {
        const uint32_t id = kFirstFilterId + i;
        filters[i] = {0, id, CAN_SFF_MASK};
        rawFilters[i] = {id, CAN_SFF_MASK}; // what can_setFilter installs for a standard identifier
    }
    const Comparison c = framesOnVcan(
        {scaled(options, 20, 2), scaled(options, 250, 10)}, kVcanFilters,
        [&](int rx, int other) {
            // Filters are installed again before every block, since the socket was set to accept
            // nothing while the other side had its turn. Comparing rx with the library's socket
            // tells which side is about to run.
            acceptNone(other);
            if (rx == g_baseInfo[1].socket) {
                if (can_setFilter(1, filters.data(), kFilters) != 0)
                    failErrno("can_setFilter with 512 filters");
            } else if (setsockopt(rx, SOL_CAN_RAW, CAN_RAW_FILTER, rawFilters.data(),
                                  kFilters * sizeof(can_filter)) != 0) {
                failErrno("CAN_RAW_FILTER with 512 filters");
            }
        },
        libReceive, rawRead);
    emit({"can-filters-512", "can_send + can_rcv per frame on a vcan, the receiver holding 512 filters",
          sendReceive(c.libMedian(), c.libMedian(1), c.libMedian(2)),
          "write + read, the raw receiver holding the same filters: " +
              sendReceive(c.rawMedian(), c.rawMedian(1), c.rawMedian(2)),
          sendReceiveRatio(c), "≤ 1.03", c.ratio() <= 1.03});
    note("can-filters-512", "filters on identifiers 0x" + hex(kFirstFilterId) + " to 0x" +
                                hex(kFirstFilterId + kFilters - 1) + " under the mask 0x7FF, installed " +
                                "by can_setFilter on one side and by CAN_RAW_FILTER on the other; " +
                                std::to_string(c.lib[0].size()) + " frames each way");
}

void linkCommand(const Options &options)
{
    // Each side counts its own turns, starting at 500000 and then switching between that and
    // 250000, so its successive calls ask for different rates however the blocks are interleaved.
    int libTurn = 0;
    int rawTurn = 0;
    bool readBack = true;
    const int rates[] = {kBitrate, kOtherBitrate};
    const Side lib{
        [] {},
        [&]() -> Sample {
            const int bitrate = rates[libTurn++ % 2];
            takeDown(kSender);
            const int64_t t0 = nowNs();
            const int status = can_set_bitrate(0, bitrate);
            const int64_t t1 = nowNs();
            // Once a change has failed, readBack stays false and the slow query is skipped for the
            // rest of the run; one bad change is enough to miss the row. The query runs after the
            // clock has stopped.
            readBack = readBack && status == 0 && linkReads(kSender, bitrate);
            return static_cast<double>(t1 - t0);
        },
    };
    const Side raw{
        [] {},
        [&]() -> Sample {
            const int bitrate = rates[rawTurn++ % 2];
            takeDown(kSender);
            const int64_t t0 = nowNs();
            const int status = spawnWait({"ip", "link", "set", "dev", kSender, "up", "type", "can", "bitrate",
                                          std::to_string(bitrate), "restart-ms", "1000"});
            const int64_t t1 = nowNs();
            readBack = readBack && status == 0 && linkReads(kSender, bitrate);
            return static_cast<double>(t1 - t0);
        },
    };
    const Comparison c = alternate({scaled(options, 4, 1), scaled(options, 3, 1), 1}, lib, raw);
    // The last sample may have left the link at 250000. Later rows and the other card expect
    // kBitrate, so the rate is restored before the row is printed.
    if (can_set_bitrate(0, kBitrate) != 0)
        fail("can_set_bitrate back to 500 kbit/s");
    emit({"link-command", "can_set_bitrate wall time (from down to up with the new rate)",
          duration(c.libMedian()), "one ip link set ... up type can bitrate ...: " + duration(c.rawMedian()),
          fixed(c.ratio(), 2), "none for the time; status 0 and the rate read back", readBack});
    note("link-command",
         "the library runs ifconfig down; ip link set; ifconfig up through sh (a shell and three "
         "programs), the baseline one ip without a shell; every change read back with ip -details");
}

void canThroughput(const Options &options)
{
    // Both cards need the same bit rate, or no frame crosses between them.
    for (unsigned ch = 0; ch < 2; ++ch)
        if (can_set_bitrate(ch, kBitrate) != 0)
            fail("can_set_bitrate on channel " + std::to_string(ch));

    // Traffic first, so that the cards' interrupts show where they land.
    {
        tavik::UniqueFd tx = openCanSocket(kSender);
        tavik::UniqueFd rx = openCanSocket(kReceiver);
        setReceiveTimeout(rx.get(), 2000);
        const can_frame f = frame(0);
        can_frame got;
        for (int i = 0; i < 20; ++i) {
            long retries = 0;
            // One frame at a time, each read back before the next is sent, which also proves the
            // path works before any figure is taken.
            if (!rawSendRetrying(tx.get(), f, &retries) || read(rx.get(), &got, sizeof(got)) != sizeof(got))
                fail("no frame crosses from lnxcan1 to lnxcan2");
        }
    }
    const int cpus = onlineCpus();
    const int irqCpu = canInterruptCpu();
    // The sender shares the CPU that takes the cards' interrupts and the receiver gets another:
    // interrupts on CPU 2 of 4 put the sender on 2 and the receiver on 0. With no interrupt CPU
    // found the sender takes 0, and on a single CPU both run there.
    const int senderCpu = irqCpu >= 0 ? irqCpu : 0;
    const int receiverCpu = cpus > 1 ? (senderCpu == 0 ? 1 : 0) : 0;
    note("can-throughput", "the cards interrupt CPU " + std::to_string(irqCpu) +
                               " (/proc/interrupts): receiver " + "pinned to CPU " +
                               std::to_string(receiverCpu) + ", sender to CPU " + std::to_string(senderCpu) +
                               ", at most " + std::to_string(kAhead) + " frames ahead of the receiver");

    // Many short blocks: under emulation one block's rate spreads widely
    // (pairs of 10,000-frame blocks gave ratios of 0.67 to 1.70, and the
    // median of ten of them 0.90 to 1.08 from run to run), the median of
    // 200 pairs of 500 frames 0.975 to 0.982.
    const int frames = scaled(options, 500, 100);
    StreamTotals libTotals;
    StreamTotals rawTotals;
    const Side lib{
        [] {
            for (unsigned ch = 0; ch < 2; ++ch)
                if (can_init(ch) != 0)
                    fail("can_init " + std::to_string(ch));
            // can_init runs anew for every block, so the timeout has to be set again on the socket
            // it opened. Without it a lost frame would leave the receiver thread waiting and the
            // join in stream() hanging.
            setReceiveTimeout(g_baseInfo[1].socket, kReceiveTimeoutMs);
        },
        [&]() -> Sample {
            CanMsg rx{};
            // The library doesn't report its retries, so they are counted as usleep() calls during
            // the stream. The raw side's own pauses fall outside this window and are counted by
            // rawSendRetrying().
            counters::start();
            const double ns = stream(
                frames, senderCpu, receiverCpu, &libTotals,
                [](uint32_t seq) {
                    CanMsg tx = message(seq);
                    return can_send(0, &tx) == 16;
                },
                [&rx](uint32_t *seq) {
                    // Runs on the receiver thread while rx lives in the enclosing sample; stream()
                    // joins that thread before it returns, so the reference stays valid.
                    if (can_rcv(1, &rx) != 0)
                        return false;
                    *seq = sequenceOf(rx.Data);
                    return true;
                });
            libTotals.retries += counters::stop().pauses;
            return ns;
        },
        [] {
            (void)can_DeInit(0);
            (void)can_DeInit(1);
        },
    };
    tavik::UniqueFd rawTx;
    tavik::UniqueFd rawRx;
    const Side raw{
        [&] {
            rawTx = openCanSocket(kSender);
            rawRx = openCanSocket(kReceiver);
            setReceiveTimeout(rawRx.get(), kReceiveTimeoutMs);
        },
        [&]() -> Sample {
            can_frame got;
            return stream(
                frames, senderCpu, receiverCpu, &rawTotals,
                [&](uint32_t seq) { return rawSendRetrying(rawTx.get(), frame(seq), &rawTotals.retries); },
                [&](uint32_t *seq) {
                    if (read(rawRx.get(), &got, sizeof(got)) != static_cast<ssize_t>(sizeof(got)))
                        return false;
                    *seq = sequenceOf(got.data);
                    return true;
                });
        },
        [&] {
            // Closing the raw sockets after each block matches can_DeInit on the other side, so
            // neither side's sockets are left to receive copies of the other's frames.
            rawTx.reset();
            rawRx.reset();
        },
    };
    // One sample per block and no warm-up: a sample is already a whole stream of 500 frames, and a
    // full run sends 200 times 500, or 100,000, per side. Without warm-up runs the totals cover
    // exactly the measured streams.
    const Comparison c = alternate({scaled(options, 200, 2), 1, 0}, lib, raw);
    std::vector<double> speedRatio;
    // blockRatio is library time over raw time, while this row speaks of rates, so each is
    // inverted: a time ratio of 1.25 becomes a speed ratio of 0.8. The goal of at least 0.97 is
    // applied to the median of these.
    for (double r : c.blockRatio[0])
        speedRatio.push_back(1 / r);
    const double ratio = median(speedRatio);
    auto outcome = [](const StreamTotals &t) {
        return std::to_string(t.received) + " of " + std::to_string(t.sent) + " received, " +
               std::to_string(t.sent - t.received) + " lost, " + std::to_string(t.outOfOrder) +
               " out of order, " + std::to_string(t.retries) + " ENOBUFS retries";
    };
    // Speed alone doesn't meet the goal: both sides must have received all they sent, in order.
    // The last condition is there because zero sent and zero received would otherwise pass as
    // intact.
    const bool intact = libTotals.sent == libTotals.received && rawTotals.sent == rawTotals.received &&
                        libTotals.outOfOrder == 0 && rawTotals.outOfOrder == 0 && libTotals.sent > 0;
    emit({"can-throughput",
          "frames/s lnxcan1 → lnxcan2 over the emulated cards, " + std::to_string(libTotals.sent) +
              " frames, paced",
          rate(c.libMedian()) + " (" + std::to_string(libTotals.sent - libTotals.received) + " lost)",
          "raw send/receive loop: " + rate(c.rawMedian()) + " (" +
              std::to_string(rawTotals.sent - rawTotals.received) + " lost)",
          speedRatioText(speedRatio), "≥ 0.97, 0 lost", ratio >= 0.97 && intact});
    note("can-throughput", "library: " + outcome(libTotals));
    note("can-throughput", "raw: " + outcome(rawTotals));
}

} // namespace bench
