// SPDX-License-Identifier: MIT
// Frames and the send retry, through a descriptor planted in the channel
// table: the far end of a socket pair sees the exact 16 bytes that can_send
// writes and feeds can_rcv whatever the test crafts.
#include <fcntl.h>

#include <linux/can/error.h>
#include <linux/can/raw.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "can_fixture.h"
#include "can_inf.h"
#include "tavik_unique_fd.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

// Exercises the channel functions in one process, without a CAN interface. plantSocket stores one
// end of a SEQPACKET pair in g_baseInfo, and the other end, read by readFrame and filled by feed,
// stands for the kernel; such a pair keeps message boundaries, so one write there is one read in
// the library. The later fixtures plant a fake CAN socket instead, on which stamps, drop counts
// and failing calls can be set. Records are filled with marker values where a test must see what
// was written, and the log checks move the fake clock by hand to decide whether a rate-limited
// statement may write again.
can_frame readFrame(int peer)
{
    can_frame f;
    // Not zero, so that bytes a short read leaves out cannot pass for the zero bytes the tests
    // expect.
    memset(&f, 0xEE, sizeof(f));
    EXPECT_EQ(read(peer, &f, sizeof(f)), 16);
    return f;
}

// A fatal assertion in a helper ends only the helper, so the calling test goes on after a failed
// write. A len below sizeof(can_frame) produces a short read at the library's end.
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
        // The identifier word with its flag bits: 0x123 with IDE 4 goes out as 0x80000123.
        uint32_t wireId;
    };
    // Of the IDE values tried, 4 alone sets the extended flag; 0, 1 and 5 leave it clear.
    // 0x1FFFFFFF with IDE 0 goes out whole, neither flagged nor cut to 11 bits.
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
        CanMsg msg = c.msg;
        EXPECT_EQ(can_send(0, &msg), 16);
        const can_frame f = readFrame(peer);
        EXPECT_EQ(f.can_id, c.wireId);
        EXPECT_EQ(f.can_dlc, c.msg.DLC);
        const auto *raw = reinterpret_cast<const uint8_t *>(&f);
        // Bytes 0 to 3 are the identifier and byte 4 is the length, so these three lie between the
        // length and the data. The OR is zero only when each of them is.
        EXPECT_EQ(raw[5] | raw[6] | raw[7], 0) << "reserved bytes are zero";
        EXPECT_EQ(memcmp(f.data, c.msg.Data, 8), 0);
    }
}

// Goes through canInf_sendMsg instead of can_send and looks past the DLC: the frame says 2, yet
// the bytes 0x33 to 0x88 are in it as well.
TEST_F(CanFrameTest, SendCarriesAllEightDataBytesWhateverTheDlc)
{
    const int peer = plantSocket(1);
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
    // The extended flag picks the mask. 0x9ABCDEF1 has it set as bit 31 and keeps the low 29 bits,
    // 0x1ABCDEF1; 0x1FFFF has not and is cut to 0x7FF. The remote flag leaves no trace in the
    // message.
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
        memset(&msg, 0xCC, sizeof(msg));
        // Starts as extended, so a standard frame passes only if can_rcv really writes 0 here.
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
    struct {
        CanMsg msg;
        // Lies behind the message, so a copy driven by a length of 255 would run out of Data and
        // into these bytes.
        uint8_t guard[16];
    } rec;
    memset(&rec, 0xCC, sizeof(rec));
    // The socket pair does not look at the length, so values that a CAN socket refuses to send can
    // be fed here.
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

    const can_frame err = makeFrame(CAN_ERR_FLAG | 0x4, 8, {1, 2, 3});
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0);
    auto entries = logEntriesContaining("recv err canId = 0x20000004");
    ASSERT_EQ(entries.size(), 1u);
    // 11 is the syslog facility user, 8, plus the severity error, 3.
    EXPECT_EQ(entries[0].priority, 11);

    // A second error frame within ten seconds is refused silently.
    advanceClockMs(9000);
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 1u);
    // 10000 ms after the first entry the statement writes again, so the interval includes neither
    // this moment nor a restart by the frame refused in silence at 9000 ms.
    advanceClockMs(1000);
    feed(peer, &err, sizeof(err));
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 2u);

    const can_frame ok = makeFrame(0x321, 3, {1, 2, 3});
    // Eight of the 16 bytes hold the identifier and the length but no data. The frame is refused
    // as a whole, and unlike an error frame it leaves no log entry.
    feed(peer, &ok, 8); // short read
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0);
    EXPECT_EQ(logEntriesContaining("recv err").size(), 2u);
}

TEST_F(CanFrameTest, ClosedChannelsAndBadArgumentsFailWithoutALogEntry)
{
    CanMsg msg{0x1, 0, 0, 1, 0, {1}};
    CanFilter filter{0, 0x1, 0x7FF};
    // Nothing is planted yet, so these three calls meet closed channels. After plantSocket(0)
    // channel 0 is open, and only the null pointer is left as the cause of failure.
    EXPECT_EQ(can_send(0, &msg), -1);
    EXPECT_EQ(can_rcv(1, &msg), -1);
    EXPECT_EQ(can_setFilter(2, &filter, 1), -1);

    plantSocket(0);
    EXPECT_EQ(can_send(0, nullptr), -1);
    EXPECT_EQ(can_rcv(0, nullptr), -1);
    EXPECT_EQ(can_setFilter(0, nullptr, 1), -1);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanFrameTest, EachFunctionRefusesABadChannelThroughItsOwnStatement)
{
    const int peer = plantSocket(0);
    // With the table entry at -1, TearDown does not close the descriptor that UniqueFd now owns.
    // It has to stay open until the end of the test: were it closed, the last read from peer would
    // return 0 for end of file instead of -1.
    const UniqueFd planted(std::exchange(g_baseInfo[0].socket, -1)); // out of the calls' reach
    CanMsg msg{0x1, 0, 0, 1, 0, {1}};
    CanFilter filter{0, 0x1, 0x7FF};
    // The table has the channels 0 to 2, so 3 is the first number beyond it.
    EXPECT_EQ(can_send(3, &msg), -1);
    EXPECT_EQ(can_rcv(3, &msg), -1);
    EXPECT_EQ(can_setFilter(3, &filter, 1), -1);
    EXPECT_EQ(setnonblocking(3), -1);
    EXPECT_EQ(can_DeInit(7), -1);
    const auto entries = logEntriesContaining(kBadChannelText);
    // The clock stands still during the five calls, so five entries show that each function has an
    // interval of its own; a shared one would have let only the first through.
    ASSERT_EQ(entries.size(), 5u) << "one entry per function";
    const std::string prefix = "pid:" + std::to_string(getpid()) + " can_base.cpp:";
    for (const auto &e : entries) {
        EXPECT_EQ(e.priority, 11);
        EXPECT_EQ(e.text.rfind(prefix, 0), 0u) << e.text;
    }

    // Within the interval each statement stays silent.
    advanceClockMs(5000);
    EXPECT_EQ(can_send(3, &msg), -1);
    // Channel 4 is silenced by the entry for channel 3: the interval belongs to the statement, not
    // to the channel number.
    EXPECT_EQ(can_rcv(4, &msg), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 5u);

    // Nothing reached the far end.
    fcntl(peer, F_SETFL, O_NONBLOCK);
    char byte;
    // The peer is non-blocking by now, so an empty queue gives -1 at once instead of a wait.
    EXPECT_EQ(read(peer, &byte, 1), -1);
}

TEST_F(CanFrameTest, AFullTransmitQueueIsRetriedOneHundredTimes)
{
    const int peer = plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    CanMsg msg{0x42, 0, 0, 1, 0, {0x99}};

    // More refusals than can_send makes attempts, so only its own limit can end the loop. Between
    // 100 writes lie 99 pauses of 200 µs, which add up to the 19800 µs checked below.
    failWrites(fd, 1000, ENOBUFS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(can_send(0, &msg), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(writeCalls(fd), 100);
    EXPECT_EQ(usleepCalls(), 99);
    for (unsigned us : usleepArgs())
        EXPECT_EQ(us, 200u);
    EXPECT_GE(elapsed, std::chrono::microseconds(19800));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // The queue drains after 99 refusals: the hundredth write gets through.
    resetUsleep();
    // Starts the write count anew, so the 100 below belong to this send alone: 99 refused and one
    // that succeeds.
    failWrites(fd, 99, ENOBUFS);
    EXPECT_EQ(can_send(0, &msg), 16);
    EXPECT_EQ(writeCalls(fd), 100);
    EXPECT_EQ(usleepCalls(), 99);
    // Shows that the last write reached the far end and was not merely counted.
    EXPECT_EQ(readFrame(peer).data[0], 0x99);
    EXPECT_TRUE(logEntries().empty()) << "a failed write logs nothing";
}

TEST_F(CanFrameTest, OtherWriteErrorsEndTheSendAfterOneWrite)
{
    plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    CanMsg msg{0x42, 0, 0, 9, 0, {}};
    for (int err : {EINVAL, ENETDOWN, EAGAIN}) {
        SCOPED_TRACE(err);
        resetUsleep();
        // A single refusal is planted, so a retry would get through and return 16; -1 therefore
        // proves that there was none. With EAGAIN in the list, a full buffer on a non-blocking
        // channel is not retried either.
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
    // Neither 0 nor -1, so a result that was never stored is noticed.
    int rcvResult = 1;
    // This receive cannot finish before the frame is fed further down, after can_send has
    // returned. If the two calls shared a lock, a receive that took it first would keep the send
    // waiting for ever.
    std::thread receiver([&] { rcvResult = can_rcv(1, &rx); });
    CanMsg tx{0x77, 0, 0, 1, 0, {5}};
    EXPECT_EQ(can_send(1, &tx), 16); // does not wait for the blocked receive
    EXPECT_EQ(readFrame(peer).can_id, 0x77u);
    const can_frame in = makeFrame(0x66, 1, {6});
    feed(peer, &in, sizeof(in));
    // The thread writes rx and rcvResult, so they may be read only after the join.
    receiver.join();
    EXPECT_EQ(rcvResult, 0);
    EXPECT_EQ(rx.CanId, 0x66u);
}

TEST_F(CanFrameTest, NonBlockingModeMakesAnEmptyReceiveReturnAtOnce)
{
    plantSocket(0);
    const int fd = g_baseInfo[0].socket;
    // O_APPEND serves as a marker: setnonblocking has to read the flags and add its own, while a
    // plain F_SETFL with O_NONBLOCK would clear it.
    ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(setnonblocking(0), 0);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(flags & O_APPEND) << "other status flags are kept";
    CanMsg msg{};
    const auto start = std::chrono::steady_clock::now();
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
    // Precondition of the second case: the flags can be read, so the failure there comes from
    // writing them.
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
        // Planted without handing over ownership, since pathOnly still closes the descriptor.
        // Without the reset behind the loop TearDown would close it too.
        g_baseInfo[1].socket = c.socket;
        EXPECT_EQ(setnonblocking(1), -1);
    }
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
    const timespec stamp{1798171379, 931545123};
    setCanStamp(fd, stamp);
    // A time that no stamp has, so a field left unwritten shows.
    timespec when{-5, -5};
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    EXPECT_EQ(when.tv_sec, stamp.tv_sec);
    EXPECT_EQ(when.tv_nsec, stamp.tv_nsec);
    // One call asks the socket once, and the time arrives to the nanosecond.
    EXPECT_EQ(stampAsks(fd), 1);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanReceiveTimeTest, FailsWithItsCauseAndLeavesTheTimeAlone)
{
    const int fd = plantFakeSocket(0);
    // Each cause has its own errno, so a caller can tell an open channel without a frame, ENOENT,
    // from a closed one, EBADF, and from a null pointer, EINVAL.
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
        errno = 0;
        EXPECT_EQ(can_rcv_time(c.channel, c.nullWhen ? nullptr : &when), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(when.tv_sec, -5);
        EXPECT_EQ(when.tv_nsec, -5);
    }
    // Three calls but one question: the closed channel and the null pointer are turned away before
    // a socket is asked.
    EXPECT_EQ(stampAsks(fd), 1) << "only the open channel's socket was asked";
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanReceiveTimeTest, ABadChannelIsRefusedAndLogged)
{
    timespec when{-5, -5};
    // Unlike the failures of the test above, a channel number beyond the table leaves a log entry.
    EXPECT_EQ(can_rcv_time(3, &when), -1);
    EXPECT_EQ(when.tv_sec, -5);
    const auto entries = logEntriesContaining(kBadChannelText);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 11);
}

// The whole frame: what recvmsg gave, the drop count of its control
// message and the socket's stamp, through a fake CAN socket.
class CanFrameRecordTest : public CanReceiveTimeTest {
protected:
    static CanFrame poisoned()
    {
        CanFrame f;
        // Marks each byte, so a test can show that success writes the fields and that failure
        // leaves the record as it was.
        memset(&f, 0xCC, sizeof(f));
        return f;
    }
    int peerOf(int fd)
    {
        for (const FakeCanSocket &s : fakeCanSockets())
            if (s.fd == fd)
                return s.peer;
        ADD_FAILURE() << "no fake socket " << fd;
        return -1;
    }
};

TEST_F(CanFrameRecordTest, TheFlagsBecomeFieldsAndTheIdentifierIsMaskedByThem)
{
    struct Case {
        const char *name;
        can_frame frame;
        uint32_t id;
        uint8_t extended, remote, error, len;
        std::vector<uint8_t> data; // all 8 bytes of the record
    };
    // The bytes beyond the length are cleared, unlike with can_rcv: five bytes fed with length 3
    // give 1, 2, 3 and five zeros. A remote frame keeps its length but none of the fed 9s. A
    // standard 0x12345 is cut to 0x345, while an error frame loses only its flag, so 0x1000 |
    // CAN_ERR_BUSOFF stays 0x1040.
    const Case cases[] = {
        {"standard data frame",
         makeFrame(0x123, 3, {1, 2, 3, 4, 5}),
         0x123,
         0,
         0,
         0,
         3,
         {1, 2, 3, 0, 0, 0, 0, 0}},
        {"stray bits above 11 are masked off",
         makeFrame(0x12345, 0, {}),
         0x345,
         0,
         0,
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"extended data frame",
         makeFrame(0x1ABCDEF0 | CAN_EFF_FLAG, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
         0x1ABCDEF0,
         1,
         0,
         0,
         8,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"remote frame asking for 3 bytes",
         makeFrame(0x123 | CAN_RTR_FLAG, 3, {9, 9, 9}),
         0x123,
         0,
         1,
         0,
         3,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"extended remote frame asking for 8",
         makeFrame(0x1F334455 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, {}),
         0x1F334455,
         1,
         1,
         0,
         8,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"error frame: class bits and details",
         makeFrame(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_BUSERROR, 8, {0, 0x04, 0, 0, 0, 0, 0x80, 0x7F}),
         CAN_ERR_CRTL | CAN_ERR_BUSERROR,
         0,
         0,
         1,
         8,
         {0, 0x04, 0, 0, 0, 0, 0x80, 0x7F}},
        {"error frame: bits above the classes stay",
         makeFrame(CAN_ERR_FLAG | 0x1000 | CAN_ERR_BUSOFF, 8, {}),
         0x1000 | CAN_ERR_BUSOFF,
         0,
         0,
         1,
         8,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a length above 8 is cut to the data there is",
         makeFrame(0x10, 15, {1, 2, 3, 4, 5, 6, 7, 8}),
         0x10,
         0,
         0,
         0,
         8,
         {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    const int fd = plantFakeSocket(2);
    const int peer = peerOf(fd);
    const timespec stamp{1798171379, 931545123};
    // The stamp belongs to the socket, not to one frame, so setting it once serves all cases.
    setCanStamp(fd, stamp);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(peer, &c.frame, sizeof(c.frame));
        // Filled anew for each case, so that a field left over from the frame before cannot pass.
        CanFrame f = poisoned();
        ASSERT_EQ(can_rcv_frame(2, &f), 0) << strerror(errno);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.extended, c.extended);
        EXPECT_EQ(f.remote, c.remote);
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(f.len, c.len);
        EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 8), c.data);
        EXPECT_EQ(f.time.tv_sec, stamp.tv_sec);
        EXPECT_EQ(f.time.tv_nsec, stamp.tv_nsec);
        EXPECT_EQ(f.dropped, 0u) << "no count sent while none was dropped";
    }
    EXPECT_TRUE(logEntries().empty()) << "an error frame is a frame here, not a failure";
}

TEST_F(CanFrameRecordTest, DroppedIsTheKernelsCountAsItWrapsAndTheTimeIsZeroWithoutAStamp)
{
    const int fd = plantFakeSocket(0);
    const int peer = peerOf(fd);
    const struct {
        const char *name;
        uint32_t kernels;
        // Puts a timestamp in front of the count, so code that looks only at the first control
        // message would miss the 7 of the last case.
        bool timestampFirst;
    } cases[] = {
        {"none dropped: no control message", 0, false},
        {"five dropped", 5, false},
        {"the largest count", 0xFFFFFFFFu, false},
        {"after the count wrapped at 2^32", 2, false},
        {"only a timestamp the application asked for", 0, true},
        {"behind a timestamp the application asked for", 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The socket keeps this stamp for later frames, so the cases that expect a time of 0 have
        // to come first in the table.
        if (c.timestampFirst)
            setCanStamp(fd, timespec{1, 2});
        setCanDrops(fd, c.kernels, c.timestampFirst);
        const can_frame raw = makeFrame(0x55, 1, {0xAA});
        feed(peer, &raw, sizeof(raw));
        CanFrame f = poisoned();
        ASSERT_EQ(can_rcv_frame(0, &f), 0) << strerror(errno);
        // The count is passed on as it stands, neither added up nor turned into a difference. A
        // caller who wants the loss between two frames subtracts modulo 2^32: from 0xFFFFFFFF to 2
        // that is 3.
        EXPECT_EQ(f.dropped, c.kernels);
        EXPECT_EQ(f.time.tv_sec, c.timestampFirst ? 1 : 0) << "from the socket's record: 0 while it has none";
        EXPECT_EQ(f.time.tv_nsec, c.timestampFirst ? 2 : 0);
        EXPECT_EQ(f.id, 0x55u);
    }
}

TEST_F(CanFrameRecordTest, FailuresGiveTheirCauseAndLeaveTheRecordAlone)
{
    const int fd = plantFakeSocket(0);
    const int peer = peerOf(fd);
    const can_frame ok = makeFrame(0x321, 3, {1, 2, 3});
    const struct {
        const char *name;
        unsigned channel;
        bool nullFrame;
        // Runs just before the call, and its effect can last: the third case leaves channel 0
        // non-blocking for the rest of the test, which also keeps the can_rcv at the end from
        // waiting.
        std::function<void()> arrange;
        int err;
    } cases[] = {
        {"no record to fill", 0, true, [] {}, EINVAL},
        {"a closed channel", 1, false, [] {}, EBADF},
        {"non-blocking with nothing waiting", 0, false, [] { ASSERT_EQ(setnonblocking(0), 0); }, EAGAIN},
        {"the kernel's errno of the read", 0, false, [] { failCanReceives(1, ENETDOWN); }, ENETDOWN},
        {"a read shorter than a frame", 0, false, [&] { feed(peer, &ok, 8); }, EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CanFrame f = poisoned();
        const CanFrame untouched = f;
        // Cleared first, so the value checked below can only come from this call.
        errno = 0;
        EXPECT_EQ(can_rcv_frame(c.channel, c.nullFrame ? nullptr : &f), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(memcmp(&f, &untouched, sizeof(f)), 0);
    }
    // As can_rcv: a failed read is no log entry.
    EXPECT_TRUE(logEntries().empty());
    CanMsg msg;
    // Takes back any planted receive failure, so that can_rcv meets a socket that is merely empty.
    failCanReceives(0, 0);
    EXPECT_EQ(can_rcv(0, &msg), -1) << "can_rcv fails on the same empty socket";
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanFrameRecordTest, ABadChannelIsEinvalAndLoggedByEachCallsOwnStatement)
{
    CanFrame f = poisoned();
    const CanFrame untouched = f;
    errno = 0;
    EXPECT_EQ(can_rcv_frame(3, &f), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(memcmp(&f, &untouched, sizeof(f)), 0);
    errno = 0;
    EXPECT_EQ(can_set_error_mask(3, CAN_ERR_BUSOFF), -1);
    EXPECT_EQ(errno, EINVAL);
    CanMsg msg;
    EXPECT_EQ(can_rcv(3, &msg), -1);
    const auto entries = logEntriesContaining(kBadChannelText);
    // can_rcv_frame, can_set_error_mask and can_rcv were called at the same clock time, so three
    // entries mean three separate intervals.
    ASSERT_EQ(entries.size(), 3u) << "one entry per function";
    for (const auto &e : entries)
        EXPECT_EQ(e.priority, 11);
    advanceClockMs(5000);
    // A different bad number, but the same statement as for channel 3, so it stays silent 5000 ms
    // later.
    EXPECT_EQ(can_rcv_frame(7, &f), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 3u) << "rate-limited";
}

TEST_F(CanFrameRecordTest, TheErrorMaskIsTheSocketsErrorFilter)
{
    const int fd = plantFakeSocket(1);
    // The classes lie within the 29 bits of CAN_ERR_MASK. One bit above them makes the whole mask
    // invalid: 0x80000000 | CAN_ERR_BUSOFF does not set bus-off either. 0 is a valid mask and has
    // to reach the socket like the others.
    const struct {
        const char *name;
        unsigned channel;
        uint32_t mask;
        int result;
        int err;
        bool set; // the option reached the socket
    } cases[] = {
        {"bus-off and controller problems", 1, CAN_ERR_BUSOFF | CAN_ERR_CRTL, 0, 0, true},
        {"every class", 1, CAN_ERR_MASK, 0, 0, true},
        {"0 turns them off", 1, 0, 0, 0, true},
        {"the error flag is no class", 1, CAN_ERR_FLAG, -1, EINVAL, false},
        {"bit 31 is no class", 1, 0x80000000u | CAN_ERR_BUSOFF, -1, EINVAL, false},
        {"a closed channel", 2, CAN_ERR_BUSOFF, -1, EBADF, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = canFilterCalls().size();
        errno = 0;
        EXPECT_EQ(can_set_error_mask(c.channel, c.mask), c.result);
        EXPECT_EQ(errno, c.err);
        const auto calls = canFilterCalls();
        ASSERT_EQ(calls.size(), before + (c.set ? 1 : 0));
        if (!c.set)
            continue;
        const FilterRecord &r = calls.back();
        EXPECT_EQ(r.fd, fd);
        EXPECT_EQ(r.level, SOL_CAN_RAW);
        EXPECT_EQ(r.option, CAN_RAW_ERR_FILTER);
        ASSERT_EQ(r.bytes.size(), sizeof(can_err_mask_t));
        // The option value was recorded as raw bytes; copying them into an integer avoids reading
        // the buffer through a pointer of another type.
        uint32_t asked;
        memcpy(&asked, r.bytes.data(), sizeof(asked));
        EXPECT_EQ(asked, c.mask);
    }
    // The mask is valid and the channel open, so the failure can only come from the option call,
    // whose errno has to reach the caller unchanged.
    failCanFilters(1, ENOPROTOOPT);
    errno = 0;
    EXPECT_EQ(can_set_error_mask(1, CAN_ERR_BUSOFF), -1) << "the kernel refused the option";
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_TRUE(logEntries().empty());
}

} // namespace
