// SPDX-License-Identifier: MIT
// Frames on the target's real kernel: frames of every length between the
// cards, checked against candump; cansend's frames and remote frames
// through can_rcv; refused lengths and a full transmit queue; error
// frames; the non-blocking mode; and the receive time against candump's.
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "can_base.h"
#include "can_target_support.h"
#include "files.h"
#include "stand_in_writes.h"
#include "wait_for.h"

// Pairs each library call with a second witness: candump and cansend run as child processes on the
// same interfaces, and a Peer sends raw frames past the library. A message that is to be received
// into is filled with a marker byte where the test must see which fields the library leaves alone.
// Where candump takes part, waitReady has to succeed before the frames that count are sent, and a
// drain follows it because the sync frames reach the channel as well. Tests that count writes
// start the counter with failWrites and clear it afterwards, since g_baseInfo and the counters are
// shared state.
extern char **environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tavik::test;

namespace {

// Standard and extended frames with every data length: what a channel sends.
std::vector<CanMsg> everyDlc()
{
    // Two messages per length, 18 in all: 0x100 to 0x108 as standard and 0x1abcd00 to 0x1abcd08 as
    // extended identifiers, so the identifier alone tells which length a frame was sent with.
    std::vector<CanMsg> all;
    for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
        all.push_back(message(0x100 + dlc, false, dlc));
        all.push_back(message(0x1abcd00 + dlc, true, dlc));
    }
    return all;
}

// How candump -L writes a data frame: ID#DATA, upper-case hex.
std::string dumpWord(const CanMsg &m)
{
    // The longest word has 8 identifier digits, the #, 16 data digits and the terminator, 26 bytes
    // in all. DLC must not exceed 8, because the loop reads that many Data bytes. A standard 0x102
    // with the data 01 02 becomes 102#0102.
    char buf[40];
    int n = snprintf(buf, sizeof(buf), m.IDE == CAN_MSG_IDE_EXTENDED ? "%08X#" : "%03X#", m.CanId);
    for (uint8_t i = 0; i < m.DLC; ++i)
        n += snprintf(buf + n, sizeof(buf) - n, "%02X", m.Data[i]);
    return buf;
}
// candump on one interface, writing to a file: -L by default, or another
// output mode (-ta: absolute timestamps before candump's columns).
class Candump {
public:
    // The file name depends on the interface alone, so two objects on one interface would write
    // over each other; the truncation below discards what an earlier run left.
    explicit Candump(const char *ifname, const char *mode = "-L")
        : path_(std::string("/tmp/candump-") + ifname)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        char *argv[] = {const_cast<char *>("candump"), const_cast<char *>(mode), const_cast<char *>(ifname),
                        nullptr};
        // posix_spawnp returns its error and gives no usable pid on failure; -1 keeps waitReady
        // and stop from acting on one.
        if (posix_spawnp(&pid_, "candump", &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Candump() { stop(); }
    // A copy would signal and reap the same child a second time.
    Candump(const Candump &) = delete;
    Candump &operator=(const Candump &) = delete;

    // Sends sync frames from peer until candump has written one.
    bool waitReady(Peer &peer)
    {
        // candump opens its socket some time after the spawn and misses what was sent before, so
        // the sync frame is repeated on each poll until it shows in the file. Both forms are
        // searched for: 7A5# is how -L prints it, the bare identifier between blanks is how -ta
        // does. After a failed spawn the answer is false at once.
        return pid_ > 0 && waitFor([&] {
                   peer.send(kSyncId, 0);
                   std::this_thread::sleep_for(30ms);
                   const std::string out = readFile(path_);
                   return out.find("7A5#") != std::string::npos || out.find(" 7A5 ") != std::string::npos;
               });
    }

    // The ID#DATA words of the frames written so far, sync frames left out.
    std::vector<std::string> words() const
    {
        std::vector<std::string> out;
        // Three fields per line fit the -L output only; a -ta line has more columns and would put
        // the triples out of step.
        std::ifstream in(path_);
        std::string stamp, ifname, word;
        while (in >> stamp >> ifname >> word)
            if (word.rfind("7A5#", 0) != 0)
                out.push_back(word);
        return out;
    }

    // The -ta stamp of the first frame with the identifier id (upper-case
    // hex, as candump prints it), in microseconds; -1 when none is there.
    int64_t stampOf(const std::string &id) const
    {
        // Skips a run of blanks and tells whether there was one, so it serves for optional and for
        // required separators.
        auto spaces = [](std::string_view &s) {
            return !takeWhile(s, [](char c) { return c == ' '; }).empty();
        };
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            // " (1798171379.931545)  lnxcan2  111   [1]  01": the stamp, the interface, the identifier.
            std::string_view s = line, seconds, micros;
            spaces(s);
            // Each step consumes its part of the line and the first mismatch drops the line.
            // Exactly six fraction digits are required because they are added as microseconds:
            // 1798171379 and 931545 give 1798171379931545, while a shorter fraction would be
            // scaled wrongly.
            if (!take(s, "(") || !takeDigits(s, &seconds) || !take(s, ".") || !takeDigits(s, &micros) ||
                micros.size() != 6 || !take(s, ")") || !spaces(s) ||
                takeWhile(s, [](char c) { return !isSpace(c); }).empty() || !spaces(s))
                continue;
            const std::string_view word =
                takeWhile(s, [](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); });
            // The blank behind the identifier must be there already, so a line that candump has
            // written only in part cannot match on a shortened identifier.
            if (!word.empty() && s.starts_with(' ') && word == id)
                return decimal<long long>(seconds) * 1000000 + decimal<long long>(micros);
        }
        return -1;
    }

    // After a timeout the caller still gets the words there are, so its comparison shows what is
    // missing. The file is read again after the wait, and more than count words may come back.
    std::vector<std::string> waitWords(size_t count)
    {
        waitFor([&] { return words().size() >= count; });
        return words();
    }

    void stop()
    {
        // SIGTERM only asks the child to end; waitpid blocks until it has and reaps it. The reset
        // of pid_ makes a second call, such as the destructor's, do nothing.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string path_;
    // Positive from a successful spawn until stop has reaped the child.
    pid_t pid_ = -1;
};

// --- frames -----------------------------------------------------------------

class CanDirectionTest : public CanPairTest,
                         public ::testing::WithParamInterface<std::pair<unsigned, unsigned>> {};

TEST_P(CanDirectionTest, FramesOfEveryLengthCrossTheBus)
{
    const auto [from, to] = GetParam();
    // The sync frames go in at the sending card, so seeing one proves the way across the bus as
    // well as candump's start.
    Peer sync(kInterface[from]);
    ASSERT_TRUE(sync.ok());
    Candump dump(kInterface[to]);
    ASSERT_TRUE(dump.waitReady(sync));
    drain(to);

    const auto sent = everyDlc();
    std::vector<std::string> expected;
    // All 18 frames are sent before the first is read, so the receiving socket has to queue them
    // and the reads below prove their order too. 16 is the size of the kernel's can_frame,
    // whatever the data length.
    for (auto m : sent) {
        expected.push_back(dumpWord(m));
        ASSERT_EQ(can_send(from, &m), 16) << dumpWord(m) << ": " << strerror(errno);
    }
    for (const auto &m : sent) {
        SCOPED_TRACE(dumpWord(m));
        CanMsg got;
        // A byte that still holds 0xee afterwards was not written. For a frame of length 3 that
        // must be true of Data[3] to Data[7], and for every length of RTR and order.
        memset(&got, 0xee, sizeof(got));
        ASSERT_EQ(receiveWithin(to, &got), 0);
        EXPECT_EQ(got.CanId, m.CanId);
        EXPECT_EQ(got.IDE, m.IDE);
        EXPECT_EQ(got.DLC, m.DLC);
        EXPECT_EQ(memcmp(got.Data, m.Data, m.DLC), 0);
        for (int i = m.DLC; i < 8; ++i)
            EXPECT_EQ(got.Data[i], 0xee) << "byte " << i << " beyond the length was written";
        EXPECT_EQ(got.RTR, 0xee);
        EXPECT_EQ(got.order, 0xee);
    }
    // Compares content, order and number at once, as a second view that does not pass through
    // can_rcv.
    EXPECT_EQ(dump.waitWords(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(BothWays, CanDirectionTest,
                         ::testing::Values(std::make_pair(0u, 1u), std::make_pair(1u, 0u)),
                         [](const auto &param) {
                             return "Channel" + std::to_string(param.param.first) + "To" +
                                    std::to_string(param.param.second);
                         });

// cansend takes three identifier digits as a standard frame and eight as an extended one, so
// 00000001#AA must arrive as extended although 0x1 would fit in 11 bits. An R behind the # makes a
// remote frame, which can_rcv delivers as an ordinary message.
TEST_F(CanPairTest, CansendFramesArriveThroughCanRcv)
{
    struct Case {
        const char *frame;
        uint32_t id;
        bool extended;
        std::vector<uint8_t> data;
    };
    // Remote frames only with DLC 0 between the emulated cards: one with a
    // length puts the receiving card's FIFO out of step.
    const Case cases[] = {
        {"123#DEADBEEF", 0x123, false, {0xde, 0xad, 0xbe, 0xef}},
        {"1ABCDEF0#0102030405060708", 0x1abcdef0, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"7FF#", 0x7ff, false, {}},
        {"00000001#AA", 0x1, true, {0xaa}},
        {"321#R", 0x321, false, {}},
        {"12345678#R", 0x12345678, true, {}},
    };
    drain(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_EQ(run(std::string("cansend lnxcan1 ") + c.frame), 0);
        CanMsg got;
        memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(receiveWithin(1, &got), 0);
        EXPECT_EQ(got.CanId, c.id);
        EXPECT_EQ(got.IDE == CAN_MSG_IDE_EXTENDED, c.extended);
        // A mismatch has to end the test here: the next line reads DLC bytes from Data, and a
        // wrong length could run past the array.
        ASSERT_EQ(got.DLC, c.data.size());
        EXPECT_EQ(std::vector<uint8_t>(got.Data, got.Data + got.DLC), c.data);
        EXPECT_EQ(got.RTR, 0x5a) << "RTR is the application's";
    }
}

TEST_F(VcanTest, RemoteFramesWithALengthArriveAsPlainMessages)
{
    Peer peer(kVcan);
    ASSERT_TRUE(peer.ok());
    struct Case {
        // The identifier with its flag bits, as a raw socket takes it: 0x123 with CAN_RTR_FLAG is
        // 0x40000123 and must arrive as 0x123.
        canid_t word;
        uint8_t dlc;
        uint32_t id;
        bool extended;
    };
    const Case cases[] = {
        {0x123 | CAN_RTR_FLAG, 5, 0x123, false},
        {0x1234567 | CAN_RTR_FLAG | CAN_EFF_FLAG, 8, 0x1234567, true},
        {0x7ff | CAN_RTR_FLAG, 1, 0x7ff, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(peer.send(c.word, c.dlc));
        CanMsg got;
        memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(receiveWithin(2, &got), 0);
        EXPECT_EQ(got.CanId, c.id);
        EXPECT_EQ(got.IDE == CAN_MSG_IDE_EXTENDED, c.extended);
        // In a remote frame the length is the number of bytes asked for. It comes through as DLC
        // although no data came with it, which is why Data is not compared.
        EXPECT_EQ(got.DLC, c.dlc);
        EXPECT_EQ(got.RTR, 0x5a);
    }
}

// can_send hands the length on and leaves the refusal to the kernel, which answers EINVAL. The
// single write shows that this error is not retried, unlike ENOBUFS.
TEST_F(CanPairTest, DataLengthAboveEightFailsAfterOneWrite)
{
    const int fd = g_baseInfo[0].socket;
    for (uint8_t dlc : {9, 15, 255}) {
        SCOPED_TRACE(static_cast<int>(dlc));
        CanMsg m = message(0x123, false, dlc);
        // Also restarts the count, so each length is measured on its own.
        failWrites(fd, 0, 0); // count only
        errno = 0;
        EXPECT_EQ(can_send(0, &m), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(writeCalls(fd), 1);
    }
    clearWriteFaults();
}

TEST_F(CanPairTest, FullTransmitQueueFailsAfterAHundredWrites)
{
    // A pfifo with limit 0 has no room for a single packet, so each write fails with ENOBUFS like
    // on a queue that never drains.
    ASSERT_EQ(run("tc qdisc add dev lnxcan1 root pfifo limit 0"), 0);
    const int fd = g_baseInfo[0].socket;
    CanMsg m = message(0x321, false, 2);
    failWrites(fd, 0, 0); // count only
    resetUsleep();
    const auto start = Clock::now();
    errno = 0;
    const int result = can_send(0, &m);
    const auto took = Clock::now() - start;
    // errno and the counters are copied before the clean-up, whose calls can change them. No fatal
    // assertion stands between adding the qdisc and removing it, so a failed check cannot leave
    // the interface unable to send.
    const int err = errno;
    const int writes = writeCalls(fd);
    const int pauses = usleepCalls();
    clearWriteFaults();
    ASSERT_EQ(run("tc qdisc del dev lnxcan1 root"), 0);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(writes, 100);
    // There is a pause between two writes and none after the last: 99 pauses of 200 µs make the
    // 19800 µs below.
    EXPECT_EQ(pauses, 99);
    EXPECT_GE(took, 19800us);

    // The queue works again once the qdisc is gone.
    drain(1);
    EXPECT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got), 0);
    EXPECT_EQ(got.CanId, 0x321u);
}

// --- error frames -----------------------------------------------------------

TEST_F(VcanTest, ErrorFramesReachOnlyASocketThatAsksAndAreRefusedAndLogged)
{
    Peer peer(kVcan);
    ASSERT_TRUE(peer.ok());
    // 0x20000000 | 0x4 gives 0x20000004, the number the log entry is searched by. For the
    // controller class the detail stands in data byte 1.
    constexpr canid_t kErrorWord = CAN_ERR_FLAG | CAN_ERR_CRTL;
    const uint8_t payload[8] = {0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0};

    // Without an error filter the kernel keeps error frames away.
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    // Frames keep their order, so a delivered error frame would have been met first and the
    // receive would not have returned 0x111.
    ASSERT_TRUE(peer.send(0x111, 0));
    CanMsg got{};
    ASSERT_EQ(receiveWithin(2, &got), 0);
    EXPECT_EQ(got.CanId, 0x111u);

    const can_err_mask_t mask = CAN_ERR_MASK;
    // Set on the channel's socket directly, not through the library; CAN_ERR_MASK asks for all
    // error classes.
    ASSERT_EQ(setsockopt(g_baseInfo[2].socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask)), 0);
    freshClock();
    SyslogCursor log;
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    CanMsg untouched;
    memset(&untouched, 0x5a, sizeof(untouched));
    CanMsg msg = untouched;
    // The return value alone would not prove that a frame was read and refused; the log entry
    // checked below does.
    EXPECT_EQ(receiveWithin(2, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0) << "a refused frame must not reach the record";

    // A second one within the interval is refused without an entry.
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    EXPECT_EQ(receiveWithin(2, &msg), -1);
    const auto entries = log.newEntriesWith("recv err canId = 0x20000004");
    // Two refusals but one entry: the interval limits the log statement, not the refusal.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_base.cpp");

    // Data frames still come through afterwards.
    ASSERT_TRUE(peer.send(0x222, 0));
    ASSERT_EQ(receiveWithin(2, &got), 0);
    EXPECT_EQ(got.CanId, 0x222u);
}

// --- non-blocking mode ------------------------------------------------------

TEST_F(CanPairTest, SetnonblockingMakesAnEmptyReceiveReturnAtOnce)
{
    const int fd = g_baseInfo[1].socket;
    drain(1);
    const int before = fcntl(fd, F_GETFL);
    ASSERT_EQ(setnonblocking(1), 0);
    // Compared with the earlier flags plus O_NONBLOCK, so a call that overwrote the other flags
    // would be caught.
    EXPECT_EQ(fcntl(fd, F_GETFL), before | O_NONBLOCK);

    CanMsg got{};
    const auto start = Clock::now();
    errno = 0;
    // On a blocking socket this call would wait for a frame; EAGAIN and the time limit together
    // show that it came back because nothing was queued.
    EXPECT_EQ(can_rcv(1, &got), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(Clock::now() - start, 1s);

    // A pending frame is still read.
    CanMsg m = message(0x42, false, 1);
    ASSERT_EQ(can_send(0, &m), 16);
    // The frame needs time to cross the bus and can_rcv no longer waits for it, so the call itself
    // is polled.
    ASSERT_TRUE(waitFor([&] { return can_rcv(1, &got) == 0; }));
    EXPECT_EQ(got.CanId, 0x42u);
}

// --- the receive time ---------------------------------------------------------

timespec realNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The nanosecond part may be negative and then borrows from the seconds: from 9.9 s to 10.1 s the
// sum is 1000000 - 800000 = 200000 µs. The argument must come from CLOCK_REALTIME, and a step of
// that clock in between distorts the age.
std::chrono::microseconds since(const timespec &when)
{
    const timespec now = realNow();
    return std::chrono::microseconds((now.tv_sec - when.tv_sec) * 1000000 +
                                     (now.tv_nsec - when.tv_nsec) / 1000);
}

// Run while no socket of the system asks for timestamps (no candump): the
// kernel then stamps arriving frames only because the library asked.
TEST_F(CanPairTest, TheReceiveTimeIsWhenTheFrameArrivedNotWhenItWasRead)
{
    timespec when{};
    errno = 0;
    EXPECT_EQ(can_rcv_time(1, &when), -1) << "no frame yet";
    EXPECT_EQ(errno, ENOENT);

    CanMsg m = message(0x2a1, false, 2);
    ASSERT_EQ(can_send(0, &m), 16);
    // Waits for the arrival without reading, so the sleep lies between arrival and read. A stamp
    // taken at the read would have an age near 0, the arrival's is at least 200 ms; 190 leaves a
    // margin.
    ASSERT_TRUE(readable(g_baseInfo[1].socket, kDeadline));
    std::this_thread::sleep_for(200ms);
    CanMsg got{};
    ASSERT_EQ(can_rcv(1, &got), 0);
    ASSERT_EQ(got.CanId, 0x2a1u);
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    const auto age = since(when);
    EXPECT_GE(age, 190ms) << "the stamp is the time of the read, not of the arrival";
    EXPECT_LT(age, 2s);

    // The next frame's time replaces it; asking again changes nothing.
    m.CanId = 0x2a2;
    ASSERT_EQ(can_send(0, &m), 16);
    ASSERT_EQ(receiveWithin(1, &got), 0);
    timespec next{};
    ASSERT_EQ(can_rcv_time(1, &next), 0);
    // The first frame's stamp is older than 190 ms by now, so a smaller age can only belong to the
    // second frame.
    EXPECT_LT(since(next), 190ms);
    timespec again{};
    ASSERT_EQ(can_rcv_time(1, &again), 0);
    EXPECT_EQ(again.tv_sec, next.tv_sec);
    EXPECT_EQ(again.tv_nsec, next.tv_nsec);

    // Opened anew, the channel has read nothing yet.
    ASSERT_EQ(can_init(1), 0);
    EXPECT_EQ(can_rcv_time(1, &when), -1);
    EXPECT_EQ(errno, ENOENT);
    can_DeInit(1);
    EXPECT_EQ(can_rcv_time(1, &when), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CanPairTest, TheReceiveTimeMatchesCandumpsStampOfTheSameFrame)
{
    Peer peer(kInterface[0]);
    ASSERT_TRUE(peer.ok());
    Candump dump(kInterface[1], "-ta");
    ASSERT_TRUE(dump.waitReady(peer));
    // A sync frame left in the queue would be read in place of the test's own frame.
    drain(1);
    CanMsg m = message(0x2b3, false, 1);
    ASSERT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got), 0);
    ASSERT_EQ(got.CanId, 0x2b3u);
    timespec when{};
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    int64_t candumpUs = -1;
    // candump writes its file in its own time, so the stamp is polled for; -1 means that the line
    // is not there yet.
    ASSERT_TRUE(waitFor([&] { return (candumpUs = dump.stampOf("2B3")) >= 0; }));
    // Cut to whole microseconds to match what candump prints: 931545123 ns count as 931545 µs.
    const int64_t oursUs = static_cast<int64_t>(when.tv_sec) * 1000000 + when.tv_nsec / 1000;
    EXPECT_LE(std::llabs(oursUs - candumpUs), 2000)
        << "ours " << oursUs << " µs, candump's " << candumpUs << " µs";
}

} // namespace
