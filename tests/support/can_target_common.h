// SPDX-License-Identifier: MIT
// What every CAN target binary shares and that needs no test layer, so that
// a binary linking none (can_rcv_frame_target_tests, can_faulty_bus_target_tests)
// uses the same pieces as can_target_tests: reading the tools' text, ip's
// view of a controller, frames and receiving them, and the fixtures on the
// virtual controller's cards. The channels' interfaces, the shell and the raw
// peer socket are in can_target_peer.h; the syslog entries and the host clock,
// which can_target_tests alone needs, in can_target_support.h.
#ifndef TAVIK_CAN_TARGET_COMMON_H
#define TAVIK_CAN_TARGET_COMMON_H

#include <linux/can.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "can_base.h"
#include "can_inf.h"
#include "can_target_peer.h"
#include "skip.h"

namespace tavik::test {

inline constexpr int kBitrate = 500000;
inline constexpr const char *kVcan = "vcantest0";
inline constexpr const char *kMissingInterface = "nosuchcan0";
// Frames with this identifier only tell that a listener is ready.
inline constexpr canid_t kSyncId = 0x7a5;
inline constexpr std::chrono::seconds kDeadline{5};

// --- reading the tools' text -------------------------------------------------
// Each step takes what it names off the front of a view; take and takeDigits
// return false when it is not there.

bool take(std::string_view &s, std::string_view word);

// Takes the longest run of characters that pass in(), maybe an empty one.
template <typename Pred> std::string_view takeWhile(std::string_view &s, Pred in)
{
    size_t n = 0;
    while (n < s.size() && in(s[n]))
        ++n;
    const std::string_view run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
}

bool isDigit(char c);
bool isSpace(char c);

bool takeDigits(std::string_view &s, std::string_view *digits);

// The value of a run of digits; one too big for T throws, as std::stoul does.
template <typename T> T decimal(std::string_view digits)
{
    T value{};
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
        throw std::out_of_range("not a number of its type: " + std::string(digits));
    return value;
}

// Tries parse on the text after each place where key stands, leftmost first,
// until it succeeds: the first match of a search for key and what follows.
template <typename Parse> bool parseAfter(std::string_view text, std::string_view key, Parse parse)
{
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
        if (parse(text.substr(at + key.size())))
            return true;
    return false;
}

// --- ip's view of a controller ------------------------------------------------

// What `ip -details -statistics link show` prints for the interface.
std::string ipDetails(const char *ifname);

// That view in can_get_bus_state's terms; parsed is false when a part is
// missing. A link without a CAN state (a vcan) reads CAN_BUS_NOT_CAN.
struct IpView {
    bool parsed = false;
    CanBusState state{};
};

IpView ipView(const char *ifname);

// Every field of the record, in ip's words, so that two records compare as text.
std::string describe(const CanBusState &s);

// --- vcan interfaces --------------------------------------------------------

// Adds a vcan interface and brings it up; the shell's status, 0 when done.
int addVcan(const char *name);
void deleteVcan(const char *name);

// --- frames -----------------------------------------------------------------

CanMsg message(uint32_t id, bool extended, uint8_t dlc);

// Discards what a channel's socket holds.
void drain(unsigned ch);

// can_rcv and can_rcv_frame once a frame is there (bounded, so a lost frame
// fails the test instead of hanging it); -2 when none came.
int receiveWithin(unsigned ch, CanMsg *msg, std::chrono::milliseconds within = kDeadline);
int receiveFrame(unsigned ch, CanFrame *frame, std::chrono::milliseconds within = kDeadline);

// --- fixtures ---------------------------------------------------------------

class CanTargetTest : public ::testing::Test {
protected:
    void SetUp() final
    {
        static const std::string missing = missingCards();
        if (!missing.empty())
            TAVIK_SKIP("needs the virtual controller's CAN cards (" + missing +
                       "): run it there with virtual-controller/run-target-suite");
        onTarget_ = true;
        SetUpOnTarget();
    }
    void TearDown() final
    {
        if (onTarget_)
            TearDownOnTarget();
    }
    // A fixture's own steps, where the cards are there.
    virtual void SetUpOnTarget() {}
    virtual void TearDownOnTarget() {}

private:
    bool onTarget_ = false; // the cards are there: set up and torn down
};

// Channels 0 and 1 open at 500 kbit/s, as an application opens them.
class CanPairTest : public CanTargetTest {
protected:
    void SetUpOnTarget() override
    {
        CAN_INF_CFG_STRU rx{1, kBitrate};
        CAN_INF_CFG_STRU tx{0, kBitrate};
        ASSERT_EQ(canInf_init(&rx), 0);
        ASSERT_EQ(canInf_init(&tx), 0);
    }
    void TearDownOnTarget() override
    {
        can_DeInit(0);
        can_DeInit(1);
    }
};

// Channel 2 pointed at a vcan interface of its own.
class VcanTest : public CanTargetTest {
protected:
    void SetUpOnTarget() override
    {
        ASSERT_EQ(addVcan(kVcan), 0);
        g_baseInfo[2].canDev = const_cast<char *>(kVcan);
        ASSERT_EQ(can_init(2), 0);
    }
    void TearDownOnTarget() override
    {
        can_DeInit(2);
        g_baseInfo[2].canDev = saved_;
        deleteVcan(kVcan);
    }
    char *const saved_ = g_baseInfo[2].canDev;
};

} // namespace tavik::test

#endif // TAVIK_CAN_TARGET_COMMON_H
