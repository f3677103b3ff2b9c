// SPDX-License-Identifier: MIT
// Shared set-up of the CAN tests: a fresh table, a clock far enough ahead
// that every log statement may write again, an empty log and no stand-in
// state left over from the test before; and the sandbox a suite runs in.
#pragma once

#include <gtest/gtest.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "can_base.h"
#include "host_utils_fake.h"
#include "skip.h"
#include "stand_in_can.h"
#include "stand_in_writes.h"
#include "syslog_capture.h"
#include "tavik_utils.h"

namespace tavik::test {

// The channel-check message, as the library must write it.
inline constexpr char kBadChannelText[] = "can obj Id not support,only support 0 or 1.";

class CanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        advanceClockMs(60'000); // more than every interval since the previous test
        setRateLimitMs(1000);
        memcpy(saved_, g_baseInfo, sizeof(saved_));
        clearLog();
        resetFakeCan();
        clearWriteFaults();
        resetUsleep();
    }

    void TearDown() override
    {
        for (auto &ch : g_baseInfo)
            if (ch.socket >= 0)
                close(ch.socket);
        memcpy(g_baseInfo, saved_, sizeof(saved_));
        for (auto &ch : g_baseInfo)
            ch.socket = -1;
        enableFakeCanSockets(false);
        resetFakeCan();
        failShells(0, 0);
        clearWriteFaults();
    }

    void advanceClockMs(int64_t ms) { setClockMs(now() + ms); }

    static int64_t now()
    {
        // The fake clock is write-only from here; keep our own copy in step.
        return tavik_clocke_get_time_monotonic_ms();
    }

    // Plants one end of a SEQPACKET pair as the channel's socket and returns
    // the other end, which plays the kernel.
    int plantSocket(unsigned channel)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        g_baseInfo[channel].socket = sv[0];
        peers_.push_back(sv[1]);
        return sv[1];
    }

    ~CanTest() override
    {
        for (int fd : peers_)
            close(fd);
    }

private:
    CAN_BASE_INFO saved_[3];
    std::vector<int> peers_;
};

// A CAN fixture whose suite runs in a sandbox, entered once before its first
// test (and so before any thread) by the public Suite::enterSandbox(&why).
// Where it cannot be made, each test skips with the reason; or, for a suite
// of which only some tests need it, those tests ask sandboxed().
enum class SandboxNeed { EveryTest, SomeTests };
template <typename Suite, SandboxNeed kNeed = SandboxNeed::EveryTest>
class SandboxedCanTest : public CanTest {
public:
    static void SetUpTestSuite() { ready_ = Suite::enterSandbox(&why_); }

protected:
    void SetUp() override
    {
        CanTest::SetUp(); // first: TearDown restores what it saves
        if (kNeed == SandboxNeed::EveryTest && !ready_)
            TAVIK_SKIP(why_);
        SetUpInSuite();
    }
    // The suite's own steps before each of its tests that runs.
    virtual void SetUpInSuite() {}

    static bool sandboxed() { return ready_; }
    static const std::string &whyNotSandboxed() { return why_; }

private:
    static inline bool ready_ = false;
    static inline std::string why_;
};

inline can_frame makeFrame(uint32_t id, uint8_t dlc, std::initializer_list<uint8_t> data)
{
    can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = id;
    f.can_dlc = dlc;
    size_t i = 0;
    for (uint8_t b : data)
        f.data[i++] = b;
    return f;
}

} // namespace tavik::test
