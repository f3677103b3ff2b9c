// SPDX-License-Identifier: MIT
// Frames and the send retry, through a descriptor planted in the channel
// table: the far end of a socket pair sees the exact 16 bytes that can_send
// writes and feeds can_rcv whatever the test crafts.
#include <fcntl.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "can_fixture.h"
#include "can_inf.h"
#include "tavik_unique_fd.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

// Exercises sending, receiving, non-blocking mode and receive times on descriptors that the tests
// place in g_baseInfo themselves, so can_init is not involved. For frames, plantSocket puts one
// end of a socket pair in the table: what can_send writes comes out of readFrame at the peer, and
// what feed writes there is what can_rcv reads. Write faults and recorded sleeps drive the retry
// tests, and the fake clock decides when a repeated log entry may appear again. The receive-time
// tests plant a fake CAN socket instead, because a socket pair cannot supply the stamp. The
// fixture closes what is left in the table after a test.
can_frame readFrame(int peer)
{
    can_frame f;
    memset(&f, 0xEE, sizeof(f));
    EXPECT_EQ(read(peer, &f, sizeof(f)), 16);
    return f;
}

// The length is separate from the frame so that a test can send a cut one. SEQPACKET keeps record
// boundaries, so 8 bytes arrive as one short read and do not join up with the next frame.
void feed(int peer, const void *bytes, size_t len)
{
    ASSERT_EQ(write(peer, bytes, len), static_cast<ssize_t>(len));
}

using CanFrameTest = CanTest;

TEST_F(CanFrameTest, SendMapsTheMessageOntoTheKernelFrame)
{
    struct Case {
        const char *name;
        CanMsg msg;
        uint32_t wireId;
    };
    const Case cases[] = {
        {"IDE 4 marks an extended identifier",
         {0x123, 4, 0, 8, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
         0x123 | CAN_EFF_FLAG},
        {"IDE 0 is standard", {0x123, 0, 0, 8, 0, {8, 7, 6, 5, 4, 3, 2, 1}}, 0x123},
        {"IDE 1 is standard", {0x123, 1, 0, 1, 0, {9}}, 0x123},
        {"IDE 5 is standard", {0x123, 5, 0, 0, 0, {}}, 0x123},
        {"the identifier is not masked", {0x1FFFFFFF, 0, 0, 0, 0, {}}, 0x1FFFFFFF},
        {"RTR is not consulted", {0x7FF, 0, 1, 0, 0, {}}, 0x7FF},
        {"29-bit identifier with IDE 4",
         {0x1ABCDEF0, 4, 0, 4, 9, {0xde, 0xad, 0xbe, 0xef}},
         0x1ABCDEF0 | CAN_EFF_FLAG},
    };
    const int peer = plantSocket(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the call gets a copy and the checks below compare against the
        // original.
        CanMsg msg = c.msg;
        EXPECT_EQ(can_send(0, &msg), 16);
        const can_frame f = readFrame(peer);
        EXPECT_EQ(f.can_id, c.wireId);
        EXPECT_EQ(f.can_dlc, c.msg.DLC);
        // In the 16 bytes the identifier takes 0 to 3, the DLC takes 4 and the data starts at 8.
        // The OR is zero only if bytes 5, 6 and 7 are all zero.
        const auto *raw = reinterpret_cast<const uint8_t *>(&f);
        EXPECT_EQ(raw[5] | raw[6] | raw[7], 0) << "reserved bytes are zero";
        EXPECT_EQ(memcmp(f.data, c.msg.Data, 8), 0);
    }
}

TEST_F(CanFrameTest, SendCarriesAllEightDataBytesWhateverTheDlc)
{
    const int peer = plantSocket(1);
    // The DLC says 2, yet the six bytes after the second must reach the wire unchanged as well.
    CanMsg msg{0x55, 0, 0, 2, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
    ASSERT_EQ(canInf_sendMsg(1, &msg), 16);
    const can_frame f = readFrame(peer);
    EXPECT_EQ(f.can_dlc, 2);
    const uint8_t expected[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(memcmp(f.data, expected, 8), 0);
}

TEST_F(CanFrameTest, ReceiveMapsTheKernelFrameOntoTheMessage)
{
    struct Case {
        const char *name;
        can_frame frame;
        uint32_t canId;
        uint8_t ide; // after the receive; the record starts with IDE 4
        uint8_t dlc;
    };
    // The flag bits are stripped along with any excess identifier bits. 0x9ABCDEF1 masked with
    // 0x1FFFFFFF gives 0x1ABCDEF1, while 0x1FFFF without the extended flag is masked with 0x7FF
    // and gives 0x7FF.
    const Case cases[] = {
        {"extended frame keeps the low 29 bits",
         makeFrame(0x9ABCDEF1 | CAN_EFF_FLAG, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 0x1ABCDEF1, 4, 8},
        {"standard frame", makeFrame(0x123, 2, {0xA, 0xB}), 0x123, 0, 2},
        {"standard frame keeps the low 11 bits", makeFrame(0x1FFFF, 1, {7}), 0x7FF, 0, 1},
        {"remote frame arrives as a data frame", makeFrame(0x123 | CAN_RTR_FLAG, 0, {}), 0x123, 0, 0},
        {"extended remote frame", makeFrame(0x123 | CAN_RTR_FLAG | CAN_EFF_FLAG, 0, {}), 0x123, 4, 0},
    };
    const int peer = plantSocket(2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(peer, &c.frame, sizeof(c.frame));
        CanMsg msg;
        // The fill pattern makes an unwritten field recognisable: whatever still reads 0xCC
        // afterwards was left alone by the receive.
        memset(&msg, 0xCC, sizeof(msg));
        // Starting from 4 proves that a standard frame actively writes 0; a receive that set IDE
        // only for extended frames would leave the 4 standing.
        msg.IDE = 4;
        ASSERT_EQ(can_rcv(2, &msg), 0);
        EXPECT_EQ(msg.CanId, c.canId);
        EXPECT_EQ(msg.IDE, c.ide);
        EXPECT_EQ(msg.DLC, c.dlc);
        EXPECT_EQ(msg.RTR, 0xCC) << "RTR is never written";
        EXPECT_EQ(msg.order, 0xCC) << "order is never written";
        EXPECT_EQ(memcmp(msg.Data, c.frame.data, c.dlc), 0);
        for (int i = c.dlc; i < 8; ++i)
            EXPECT_EQ(msg.Data[i], 0xCC) << "byte " << i << " beyond the DLC was written";
    }
}

TEST_F(CanFrameTest, ReceiveNeverWritesMoreThanEightDataBytes)
{
    const int peer = plantSocket(0);
    // The guard lies directly behind the message, so a copy running off its end changes bytes the
    // test owns and can inspect.
    struct {
        CanMsg msg;
        uint8_t guard[16];
    } rec;
    memset(&rec, 0xCC, sizeof(rec));
    // 9 is the first length above the limit and 255 the largest the byte can hold. Each must be
    // reduced to 8 in the message, since callers use DLC to know how much of Data to read.
    for (uint8_t dlc : {9, 15, 255}) {
        SCOPED_TRACE(static_cast<int>(dlc));
        const can_frame f = makeFrame(0x10, dlc, {1, 2, 3, 4, 5, 6, 7, 8});
        feed(peer, &f, sizeof(f));
        ASSERT_EQ(can_rcv(0, &rec.msg), 0);
        EXPECT_EQ(rec.msg.DLC, 8) << "DLC tells how many Data bytes are valid";
        EXPECT_EQ(memcmp(rec.msg.Data, f.data, 8), 0);
        for (uint8_t b : rec.guard)
            ASSERT_EQ(b, 0xCC);
    }
}

TEST_F(CanFrameTest, ErrorFramesAndShortReadsAreRefusedWithoutTouchingTheMessage)
{
    const int peer = plantSocket(0);
    CanMsg msg;
    memset(&msg, 0xCC, sizeof(msg));
    CanMsg untouched = msg;

    // The flag 0x20000000 with 0x4 gives the 0x20000004 expected in the log text, so the entry
    // shows the raw identifier before any masking.
    const can_frame err = makeFrame(CAN_ERR_FLAG | 0x4, 8, {1, 2, 3});
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0);
    auto entries = logEntriesContaining("recv err canId = 0x20000004");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 11);

    // A second error frame within ten seconds is refused silently.
    advanceClockMs(9000);
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 1u);
    // 9000 and 1000 add up to ten seconds since the entry that was written. The silent refusal in
    // between must not restart the interval, or this third frame would be silent too.
    advanceClockMs(1000);
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 2u);

    const can_frame ok = makeFrame(0x321, 3, {1, 2, 3});
    // Half a frame fails like an error frame but adds no log entry, so the count stays at 2.
    feed(peer, &ok, 8); // short read
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 2u);
}

TEST_F(CanFrameTest, ClosedChannelsAndBadArgumentsFailWithoutALogEntry)
{
    CanMsg msg{0x1, 0, 0, 1, 0, {1}};
    CanFilter filter{0, 0x1, 0x7FF};
    EXPECT_EQ(can_send(0, &msg), -1);
    EXPECT_EQ(can_rcv(1, &msg), -1);
    EXPECT_EQ(can_setFilter(2, &filter, 1), -1);

    // With an open channel the calls can no longer fail for want of a socket, so the failures
    // below come from the null arguments.
    plantSocket(0);
    EXPECT_EQ(can_send(0, nullptr), -1);
    EXPECT_EQ(can_rcv(0, nullptr), -1);
    EXPECT_EQ(can_setFilter(0, nullptr, 1), -1);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanFrameTest, EachFunctionRefusesABadChannelThroughItsOwnStatement)
{
    const int peer = plantSocket(0);
    // Taking the descriptor out of the table also moves its ownership: UniqueFd closes it at the
    // end, and TearDown finds -1 and leaves it alone. It has to stay open until the last read,
    // which would otherwise return 0 for a hang-up instead of -1 for no data.
    const UniqueFd planted(std::exchange(g_baseInfo[0].socket, -1)); // out of the calls' reach
    CanMsg msg{0x1, 0, 0, 1, 0, {1}};
    CanFilter filter{0, 0x1, 0x7FF};
    EXPECT_EQ(can_send(3, &msg), -1);
    EXPECT_EQ(can_rcv(3, &msg), -1);
    EXPECT_EQ(can_setFilter(3, &filter, 1), -1);
    EXPECT_EQ(setnonblocking(3), -1);
    EXPECT_EQ(can_DeInit(7), -1);
    const auto entries = logEntriesContaining(kBadChannelText);
    // The five calls are made without moving the clock. A rate limit shared between the functions
    // would let only the first entry through.
    ASSERT_EQ(entries.size(), 5u) << "one entry per function";
    const std::string prefix = "pid:" + std::to_string(getpid()) + " can_base.cpp:";
    for (const auto &e : entries) {
        EXPECT_EQ(e.priority, 11);
        EXPECT_EQ(e.text.rfind(prefix, 0), 0u) << e.text;
    }

    // Within the interval each statement stays silent.
    advanceClockMs(5000);
    EXPECT_EQ(can_send(3, &msg), -1);
    // Channel 4 is silenced by the earlier entry for channel 3, so the interval belongs to the log
    // statement and not to the channel number.
    EXPECT_EQ(can_rcv(4, &msg), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 5u);

    // Nothing reached the far end.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(peer, &byte, 1), -1);
}

TEST_F(CanFrameTest, AFullTransmitQueueIsRetriedOneHundredTimes)
{
    const int peer = plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    CanMsg msg{0x42, 0, 0, 1, 0, {0x99}};

    // More faults are armed than there are tries, so the send has to stop by its own limit.
    failWrites(fd, 1000, ENOBUFS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(can_send(0, &msg), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(writeCalls(fd), 100);
    // The pauses lie between the writes, so 100 writes have 99 of them, and no pause follows the
    // last failure. At 200 microseconds each they add up to the 19800 checked below.
    EXPECT_EQ(usleepCalls(), 99);
    for (unsigned us : usleepArgs())
        EXPECT_EQ(us, 200u);
    EXPECT_GE(elapsed, std::chrono::microseconds(19800));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // The queue drains after 99 refusals: the hundredth write gets through.
    resetUsleep();
    // The write count starts over here, and one fault fewer than the limit leaves exactly the last
    // try to succeed.
    failWrites(fd, 99, ENOBUFS);
    EXPECT_EQ(can_send(0, &msg), 16);
    EXPECT_EQ(writeCalls(fd), 100);
    EXPECT_EQ(usleepCalls(), 99);
    EXPECT_EQ(readFrame(peer).data[0], 0x99);
    EXPECT_TRUE(logEntries().empty()) << "a failed write logs nothing";
}

TEST_F(CanFrameTest, OtherWriteErrorsEndTheSendAfterOneWrite)
{
    plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    CanMsg msg{0x42, 0, 0, 9, 0, {}};
    // EAGAIN is in the list on purpose: only a full queue, reported as ENOBUFS, is worth the
    // retries, and a would-block error ends the send like the others.
    for (int err : {EINVAL, ENETDOWN, EAGAIN}) {
        SCOPED_TRACE(err);
        resetUsleep();
        failWrites(fd, 1, err);
        EXPECT_EQ(can_send(0, &msg), -1);
        EXPECT_EQ(writeCalls(fd), 1);
        EXPECT_EQ(usleepCalls(), 0);
    }
}

TEST_F(CanFrameTest, ASendAndAReceiveMayRunAtOnceOnOneChannel)
{
    const int peer = plantSocket(1);
    CanMsg rx{};
    // Starts at 1, which is neither the success nor the failure value, so a result that was not
    // stored cannot pass for one.
    int rcvResult = 1;
    std::thread receiver([&] { rcvResult = can_rcv(1, &rx); });
    CanMsg tx{0x77, 0, 0, 1, 0, {5}};
    // The frame that releases the receiver is fed only after this send. If both directions shared
    // a lock held during the read, the test would hang here.
    EXPECT_EQ(can_send(1, &tx), 16); // does not wait for the blocked receive
    EXPECT_EQ(readFrame(peer).can_id, 0x77u);
    const can_frame in = makeFrame(0x66, 1, {6});
    feed(peer, &in, sizeof(in));
    // The join must come before the checks, because the thread writes rx and rcvResult without any
    // other synchronisation.
    receiver.join();
    EXPECT_EQ(rcvResult, 0);
    EXPECT_EQ(rx.CanId, 0x66u);
}

TEST_F(CanFrameTest, NonBlockingModeMakesAnEmptyReceiveReturnAtOnce)
{
    plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    // F_SETFL replaces the status flags as a whole. O_APPEND is set beforehand as a witness: it
    // survives only if setnonblocking reads the old flags and adds to them.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(setnonblocking(0), 0);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND) << "other status flags are kept";
    CanMsg msg{};
    const auto start = std::chrono::steady_clock::now();
    // Nothing is ever written at the far end, so in blocking mode this call would not return.
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanFrameTest, NonBlockingModeFailsWhereTheFlagsCannotBeReadOrWritten)
{
    // The kernel reads back the status flags of an O_PATH descriptor, but
    // refuses to change them.
    const UniqueFd pathOnly(open("/", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(pathOnly);
    ASSERT_NE(fcntl(pathOnly.get(), F_GETFL), -1);
    const struct {
        const char *what;
        int socket;
    } cases[] = {
        {"closed channel: no flags to read", -1},
        {"flags that read but cannot be written", pathOnly.get()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_baseInfo[1].socket = c.socket;
        EXPECT_EQ(setnonblocking(1), -1);
    }
    // TearDown closes any descriptor still in the table, and pathOnly would then close the same
    // number a second time.
    g_baseInfo[1].socket = -1; // the descriptor stays the test's
    EXPECT_TRUE(logEntries().empty());
}

// The receive time is the socket's own record of its last frame: the CAN
// stand-in answers the kernel's SIOCGSTAMPNS for it.
class CanReceiveTimeTest : public CanTest {
protected:
    // A fake CAN socket planted as the channel's descriptor.
    int plantFakeSocket(unsigned channel)
    {
        enableFakeCanSockets(true);
        const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        EXPECT_GE(fd, 0);
        g_baseInfo[channel].socket = fd;
        return fd;
    }
};

TEST_F(CanReceiveTimeTest, IsTheKernelsStampOfTheLastFrameRead)
{
    const int fd = plantFakeSocket(1);
    // The nanoseconds end in non-zero digits, so a detour through microseconds would show:
    // 931545123 would come back as 931545000.
    const timespec stamp{1798171379, 931545123};
    setCanStamp(fd, stamp);
    // Negative values cannot be mistaken for a real stamp, so they reveal whether the record was
    // filled.
    timespec when{-5, -5};
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    EXPECT_EQ(when.tv_sec, stamp.tv_sec);
    EXPECT_EQ(when.tv_nsec, stamp.tv_nsec);
    EXPECT_EQ(stampAsks(fd), 1);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanReceiveTimeTest, FailsWithItsCauseAndLeavesTheTimeAlone)
{
    const int fd = plantFakeSocket(0);
    const struct {
        const char *name;
        unsigned channel;
        bool nullWhen;
        int err;
    } cases[] = {
        {"no frame read since the channel was opened", 0, false, ENOENT},
        {"a closed channel", 2, false, EBADF},
        {"no record to fill", 0, true, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        timespec when{-5, -5};
        // Cleared so that the cause checked below comes from this call and not from the case
        // before.
        errno = 0;
        EXPECT_EQ(can_rcv_time(c.channel, c.nullWhen ? nullptr : &when), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(when.tv_sec, -5);
        EXPECT_EQ(when.tv_nsec, -5);
    }
    // Channel 0 appears in two cases but its socket is asked once: the null record is refused
    // before the socket is consulted.
    EXPECT_EQ(stampAsks(fd), 1) << "only the open channel's socket was asked";
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanReceiveTimeTest, ABadChannelIsRefusedAndLogged)
{
    timespec when{-5, -5};
    EXPECT_EQ(can_rcv_time(3, &when), -1);
    EXPECT_EQ(when.tv_sec, -5);
    const auto entries = logEntriesContaining(kBadChannelText);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 11);
}

} // namespace
