// SPDX-License-Identifier: MIT
// can_rcv_frame on the target's real kernel (virtual-controller/run-target-suite):
// remote frames with their length on vcan and between the controllers, and
// the drop count of an overrun against candump -d's on the same traffic.
// Elsewhere (the host, qemu's user mode) the interfaces are missing and
// every test skips.
#include <fcntl.h>
#include <linux/can.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "can_base.h"
#include "can_target_common.h"
#include "files.h"
#include "wait_for.h"

extern char **environ;

using namespace std::chrono_literals;
using tavik::test::addVcan;
using tavik::test::CanPairTest;
using tavik::test::deleteVcan;
using tavik::test::kInterface;
using tavik::test::kSyncId;
using tavik::test::Peer;
using tavik::test::readFile;
using tavik::test::receiveFrame;
using tavik::test::waitFor;

namespace {

constexpr const char *kVcan = "vcanrcv0";
// candump is a process of its own: what it writes may come late on a loaded machine.
constexpr auto kDumpDeadline = 10s;

// Channel 2 on a vcan interface of its own, non-blocking; lnxcan1 and
// lnxcan2 (channels 0 and 1) open at 500 kbit/s.
class RcvFrame : public CanPairTest {
protected:
    void SetUpOnTarget() override
    {
        ASSERT_EQ(addVcan(kVcan), 0);
        CanPairTest::SetUpOnTarget();
    }
    // Opens channel 2 on the vcan, after the sockets that must be older.
    void openVcanChannel()
    {
        g_baseInfo[2].canDev = const_cast<char *>(kVcan);
        ASSERT_EQ(can_init(2), 0);
        ASSERT_EQ(setnonblocking(2), 0);
    }
    void TearDownOnTarget() override
    {
        CanPairTest::TearDownOnTarget();
        can_DeInit(2);
        g_baseInfo[2].canDev = saved_;
        deleteVcan(kVcan);
    }

private:
    char *const saved_ = g_baseInfo[2].canDev;
};

struct RemoteCase {
    canid_t word; // as sent: the identifier with its flags
    uint32_t id;
    uint8_t extended;
};

// What a remote frame sent with junk in its data looks like through
// can_rcv_frame: a remote request of the length asked, no data.
::testing::AssertionResult isRemote(const CanFrame &f, const RemoteCase &c, uint8_t dlc)
{
    static constexpr uint8_t kZeros[8] = {};
    if (f.remote != 1 || f.error != 0 || f.id != c.id || f.extended != c.extended || f.len != dlc ||
        memcmp(f.data, kZeros, sizeof(kZeros)) != 0) {
        char got[96];
        snprintf(got, sizeof(got), "id 0x%x extended %d remote %d error %d len %d data[0] 0x%02x", f.id,
                 f.extended, f.remote, f.error, f.len, f.data[0]);
        return ::testing::AssertionFailure() << got;
    }
    return ::testing::AssertionSuccess();
}

constexpr RemoteCase kRemoteCases[] = {
    {0x123 | CAN_RTR_FLAG, 0x123, 0},
    {0x1abcdef0 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0x1abcdef0, 1},
};
constexpr uint8_t kJunk[8] = {0xde, 0xad, 0xbe, 0xef, 0x55, 0xaa, 0x01, 0x80};

TEST_F(RcvFrame, RemoteFramesOnVcanKeepTheirRequestedLength)
{
    Peer sender(kVcan);
    ASSERT_TRUE(sender.ok()) << strerror(errno);
    openVcanChannel();
    for (const RemoteCase &c : kRemoteCases)
        for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
            SCOPED_TRACE("id " + std::to_string(c.id) + " dlc " + std::to_string(dlc));
            ASSERT_TRUE(sender.send(c.word, dlc, kJunk));
            CanFrame f{};
            ASSERT_EQ(receiveFrame(2, &f), 0) << strerror(errno);
            EXPECT_TRUE(isRemote(f, c, dlc));
        }
    // A data frame of the same identifier is no remote request.
    ASSERT_TRUE(sender.send(0x123, 3, kJunk));
    CanFrame f{};
    ASSERT_EQ(receiveFrame(2, &f), 0);
    EXPECT_EQ(f.remote, 0);
    EXPECT_EQ(f.len, 3);
    EXPECT_EQ(f.data[2], kJunk[2]);
    EXPECT_EQ(f.data[3], 0);
}

// Only remote frames of length 0 are safe between the emulated cards.
TEST_F(RcvFrame, RemoteFramesOfLengthZeroCrossBetweenTheControllers)
{
    Peer sender(kInterface[0]);
    ASSERT_TRUE(sender.ok()) << strerror(errno);
    ASSERT_EQ(setnonblocking(1), 0);
    for (const RemoteCase &c : kRemoteCases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(sender.send(c.word, 0));
        CanFrame f{};
        ASSERT_EQ(receiveFrame(1, &f), 0) << strerror(errno);
        EXPECT_TRUE(isRemote(f, c, 0));
    }
}

// candump -d on an interface, writing -L lines to a file; stopped and
// continued by the test.
class DropDump {
public:
    explicit DropDump(const char *ifname) : path_(std::string("/tmp/candump-d-") + ifname)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        char *argv[] = {const_cast<char *>("candump"), const_cast<char *>("-d"), const_cast<char *>("-L"),
                        const_cast<char *>(ifname), nullptr};
        if (posix_spawnp(&pid_, "candump", &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DropDump()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DropDump(const DropDump &) = delete;
    DropDump &operator=(const DropDump &) = delete;

    std::string text() const { return readFile(path_); }
    // Lines that hold the -L word ID#..., e.g. "100#".
    size_t count(const std::string &word) const
    {
        const std::string out = text();
        size_t n = 0;
        for (size_t at = out.find(" " + word); at != std::string::npos; at = out.find(" " + word, at + 1))
            ++n;
        return n;
    }
    // Sends sync frames until candump has written one.
    bool waitReady(Peer &peer, canid_t sync)
    {
        char word[16];
        snprintf(word, sizeof(word), "%03X#", sync);
        return pid_ > 0 && waitFor(
                               [&] {
                                   peer.send(sync, 0);
                                   std::this_thread::sleep_for(30ms);
                                   return count(word) > 0;
                               },
                               kDumpDeadline);
    }
    // Stops it, or continues it; true once /proc shows it so.
    bool pause(bool stopped)
    {
        if (kill(pid_, stopped ? SIGSTOP : SIGCONT) != 0)
            return false;
        const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
        return waitFor(
            [&] {
                const std::string s = readFile(stat);
                const size_t paren = s.rfind(')');
                return paren != std::string::npos && paren + 2 < s.size() && (s[paren + 2] == 'T') == stopped;
            },
            kDumpDeadline);
    }
    // The total of its last "DROPCOUNT: ... (total drops N)" line; -1 if none.
    long totalDrops() const
    {
        const std::string out = text();
        const std::regex line(
            "DROPCOUNT: dropped [0-9]+ CAN frames? on '[^']*' socket \\(total drops ([0-9]+)\\)");
        long total = -1;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            total = std::stol((*it)[1]);
        return total;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// Both the channel's socket and candump's keep the kernel's default receive
// buffer and read nothing while a burst far larger than it arrives: the
// kernel drops the same frames for each, and its counts must agree. A
// witness with a buffer for the whole burst tells when the burst is through:
// the kernel offers each frame to the newest socket first, so the witness,
// bound before the others, gets it last.
TEST_F(RcvFrame, TheDropCountOfAnOverrunIsCandumpsCount)
{
    // Far more than the default buffer holds, fewer than the kernel's backlog
    // of received frames (1000), which would drop them for every socket.
    constexpr unsigned kBurst = 800;
    constexpr canid_t kBurstId = 0x100;
    constexpr canid_t kMarkId = 0x7a6;
    Peer witness(kVcan, {.rcvbuf = 16 << 20});
    ASSERT_TRUE(witness.ok()) << strerror(errno);
    Peer sender(kVcan);
    ASSERT_TRUE(sender.ok());
    openVcanChannel();
    DropDump dump(kVcan);
    ASSERT_TRUE(dump.waitReady(sender, kSyncId)) << dump.text();
    // Once candump has written the last frame sent, its queue is empty.
    ASSERT_TRUE(sender.send(kMarkId, 0));
    ASSERT_TRUE(waitFor([&] { return dump.count("7A6#") == 1; }, kDumpDeadline)) << dump.text();
    ASSERT_TRUE(dump.pause(true));
    ASSERT_TRUE(witness.receiveUntil(kMarkId));
    CanFrame f{};
    do
        ASSERT_EQ(receiveFrame(2, &f), 0) << strerror(errno);
    while (f.id != kMarkId);
    EXPECT_EQ(f.dropped, 0u) << "before the burst";

    for (unsigned seq = 0; seq < kBurst; ++seq) {
        uint8_t data[8] = {};
        memcpy(data, &seq, sizeof(seq));
        ASSERT_TRUE(sender.send(kBurstId, 4, data)) << seq << ": " << strerror(errno);
    }
    can_frame w{};
    unsigned last = 0;
    while (last + 1 < kBurst) {
        ASSERT_TRUE(witness.receive(&w)) << "the witness stopped at " << last;
        if (w.can_id == kBurstId)
            memcpy(&last, w.data, sizeof(last));
    }

    // What the channel kept: the burst's first frames, each queued before any loss.
    unsigned kept = 0;
    while (can_rcv_frame(2, &f) == 0) {
        ASSERT_EQ(f.id, kBurstId);
        unsigned seq;
        memcpy(&seq, f.data, sizeof(seq));
        EXPECT_EQ(seq, kept);
        EXPECT_EQ(f.dropped, 0u) << seq;
        ++kept;
    }
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, kBurst) << "no overrun: the burst fitted the buffer";

    // The frame after the loss carries the count; candump reports it on the same frame.
    ASSERT_TRUE(dump.pause(false));
    ASSERT_TRUE(waitFor([&] { return dump.count("100#") >= kept; }, kDumpDeadline))
        << dump.count("100#") << " of " << kept;
    ASSERT_TRUE(sender.send(kMarkId, 0));
    ASSERT_EQ(receiveFrame(2, &f), 0) << strerror(errno);
    EXPECT_EQ(f.id, kMarkId);
    EXPECT_EQ(f.dropped, kBurst - kept);
    ASSERT_TRUE(waitFor([&] { return dump.count("7A6#") == 2; }, kDumpDeadline)) << dump.text();
    EXPECT_EQ(dump.count("100#"), kept);
    EXPECT_EQ(dump.totalDrops(), static_cast<long>(f.dropped)) << dump.text().substr(0, 400);
}

} // namespace
