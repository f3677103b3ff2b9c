// SPDX-License-Identifier: MIT
// The CAN soak on the target: FRAMES frames from channel 0 (lnxcan1) to
// channel 1 (lnxcan2) through the library, each carrying its sequence
// number, checked to arrive exactly once and in order. The sender stays at
// most WINDOW frames ahead of the receiver, so that the receiving socket's
// queue never overflows; the receiver runs on CPU 1, away from CPU 0, where
// the emulated cards interrupt. scripts/soak runs it on the virtual
// controller.
//
//   can_soak [--window N] FRAMES
//
// Counts every write that can_send repeated after ENOBUFS (the test layer's
// count of writes on the sending socket) and every frame the receiving
// socket dropped (SO_RXQ_OVFL, read with the last frame). Exits 0 when
// every frame arrived once, in order, and none was dropped; 1 otherwise; 2
// for a bad command line.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "can_base.h"
#include "can_inf.h"
#include "files.h"
#include "stand_in_writes.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kSender = 0;
constexpr unsigned kReceiver = 1;
constexpr int kBitrate = 500000;
constexpr int kSenderCpu = 0;
constexpr int kReceiverCpu = 1;
constexpr long kDefaultWindow = 64;
constexpr uint32_t kFrameId = 0x123;
constexpr uint32_t kLastFrameId = 0x7FF; // after the run: carries the drop count
constexpr uint32_t kCheckPattern = 0xA5A5A5A5;
constexpr auto kStallLimit = 3s; // no progress for this long ends the run
constexpr auto kLinkUpLimit = 5s;
constexpr char kUsage[] = "usage: can_soak [--window N] FRAMES\n";

struct Counts {
    std::atomic<long> received{0}; // distinct frames, in any order
    std::atomic<bool> stalled{false};
    std::atomic<bool> senderDone{false};
    long sent = 0;
    long sendFailures = 0;
    long late = 0; // arrived after a later frame
    long duplicates = 0;
    long corrupt = 0;
    Clock::time_point lastArrival;
};

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
        fprintf(stderr, "can_soak: cannot pin a thread to CPU %d; it runs unpinned\n", cpu);
}

void putWord(uint8_t *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getWord(const uint8_t *at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(at[i]) << (8 * i);
    return v;
}

// A card just brought up may read down for a moment: wait for both.
bool linksUp()
{
    const auto deadline = Clock::now() + kLinkUpLimit;
    for (;;) {
        bool up = true;
        for (unsigned ch : {kSender, kReceiver})
            up = up &&
                 tavik::test::readFile(std::string("/sys/class/net/") + g_baseInfo[ch].canDev + "/operstate")
                         .rfind("up", 0) == 0;
        if (up)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

void sendFrames(long frames, long window, Counts *c)
{
    pinTo(kSenderCpu);
    auto progressAt = Clock::now();
    long seen = 0;
    for (long seq = 0; seq < frames;) {
        const long received = c->received.load(std::memory_order_acquire);
        if (received != seen) {
            seen = received;
            progressAt = Clock::now();
        }
        if (seq - received >= window) {
            if (Clock::now() - progressAt > kStallLimit) {
                c->stalled = true;
                break;
            }
            std::this_thread::sleep_for(50us);
            continue;
        }
        CanMsg msg = {kFrameId, 0, 0, 8, 0, {0}};
        putWord(msg.Data, static_cast<uint32_t>(seq));
        putWord(msg.Data + 4, static_cast<uint32_t>(seq) ^ kCheckPattern);
        if (can_send(kSender, &msg) != 16) {
            ++c->sendFailures; // after 100 ENOBUFS or another error: the same frame again
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ++seq;
        c->sent = seq;
    }
    c->senderDone = true;
}

void receiveFrames(long frames, Counts *c)
{
    pinTo(kReceiverCpu);
    std::vector<bool> seen(static_cast<size_t>(frames));
    long highest = -1;
    long distinct = 0;
    const int fd = g_baseInfo[kReceiver].socket;
    auto quietSince = Clock::now();
    while (distinct < frames) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            if (c->stalled || (c->senderDone && Clock::now() - quietSince > kStallLimit))
                break;
            continue;
        }
        quietSince = Clock::now();
        CanMsg msg;
        if (can_rcv(kReceiver, &msg) != 0) {
            ++c->corrupt;
            continue;
        }
        const long seq = getWord(msg.Data);
        if (msg.CanId != kFrameId || msg.IDE != 0 || msg.DLC != 8 ||
            getWord(msg.Data + 4) != (static_cast<uint32_t>(seq) ^ kCheckPattern) || seq >= frames) {
            ++c->corrupt;
            continue;
        }
        if (seen[static_cast<size_t>(seq)]) {
            ++c->duplicates;
            continue;
        }
        seen[static_cast<size_t>(seq)] = true;
        if (seq < highest)
            ++c->late;
        highest = std::max(highest, seq);
        c->received.store(++distinct, std::memory_order_release);
        c->lastArrival = Clock::now();
    }
}

// Sends one more frame and reads it with recvmsg, for the count of frames
// the receiving socket has dropped so far (SO_RXQ_OVFL); -1 when it does
// not arrive.
long droppedFrames()
{
    CanMsg last = {kLastFrameId, 0, 0, 0, 0, {0}};
    if (can_send(kSender, &last) != 16)
        return -1;
    const int fd = g_baseInfo[kReceiver].socket;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return -1;
    can_frame frame;
    iovec iov = {&frame, sizeof(frame)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (recvmsg(fd, &m, 0) != sizeof(frame) || frame.can_id != kLastFrameId)
        return -1;
    for (cmsghdr *h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops = 0;
            memcpy(&drops, CMSG_DATA(h), sizeof(drops));
            return drops;
        }
    return 0; // the kernel adds the message only once something was dropped
}

bool parseCount(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0)
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    long window = kDefaultWindow;
    long frames = 0;
    std::vector<const char *> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string a = args[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--window" && i + 1 < args.size() && parseCount(args[i + 1], &window)) {
            ++i;
            continue;
        }
        if (frames != 0 || !parseCount(args[i], &frames)) {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (frames == 0 || frames > UINT32_MAX) {
        fputs(kUsage, stderr);
        return 2;
    }

    for (unsigned ch : {kSender, kReceiver}) {
        CAN_INF_CFG_STRU cfg = {ch, kBitrate};
        if (canInf_init(&cfg) != 0) {
            fprintf(stderr, "can_soak: channel %u (%s) does not open at %d bit/s\n", ch,
                    g_baseInfo[ch].canDev, kBitrate);
            return 1;
        }
    }
    const int one = 1;
    if (setsockopt(g_baseInfo[kReceiver].socket, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof(one)) != 0) {
        perror("can_soak: SO_RXQ_OVFL");
        return 1;
    }
    if (!linksUp())
        fprintf(stderr, "can_soak: the links do not read up yet; sending anyway\n");
    tavik::test::failWrites(g_baseInfo[kSender].socket, 0, 0); // count its writes from here

    printf("soak: %ld frames %s -> %s (channel %u -> %u) at %d bit/s, at most %ld ahead; "
           "sender on CPU %d, receiver on CPU %d\n",
           frames, g_baseInfo[kSender].canDev, g_baseInfo[kReceiver].canDev, kSender, kReceiver, kBitrate,
           window, kSenderCpu, kReceiverCpu);
    fflush(stdout);
    Counts c;
    const auto start = Clock::now();
    c.lastArrival = start;
    std::thread receiver(receiveFrames, frames, &c);
    std::thread sender(sendFrames, frames, window, &c);
    sender.join();
    receiver.join();
    const long sendCalls = c.sent + c.sendFailures;
    const long retries = tavik::test::writeCalls(g_baseInfo[kSender].socket) - sendCalls;
    const long drops = droppedFrames();
    const double seconds = std::chrono::duration<double>(c.lastArrival - start).count();
    const long received = c.received.load();
    const long lost = frames - received;

    printf("sent             %ld\n", c.sent);
    printf("received         %ld\n", received);
    printf("lost             %ld\n", lost);
    printf("out of order     %ld\n", c.late);
    printf("duplicates       %ld\n", c.duplicates);
    printf("corrupt          %ld\n", c.corrupt);
    printf("ENOBUFS retries  %ld\n", retries);
    printf("send failures    %ld\n", c.sendFailures);
    if (drops < 0)
        printf("SO_RXQ_OVFL      unknown (the last frame did not arrive)\n");
    else
        printf("SO_RXQ_OVFL      %ld dropped\n", drops);
    printf("duration         %.1f s\n", seconds);
    printf("rate             %.0f frames/s\n", seconds > 0 ? received / seconds : 0.0);
    can_DeInit(kSender);
    can_DeInit(kReceiver);

    const bool passed = lost == 0 && c.late == 0 && c.duplicates == 0 && c.corrupt == 0 && drops == 0;
    printf("soak %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}
