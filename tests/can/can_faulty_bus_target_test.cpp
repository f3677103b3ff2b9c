// SPDX-License-Identifier: MIT
// The bus states on the virtual controller's faulty bus
// (virtual-controller/run --can-bus faulty): lnxcan1, lnxcan2 and can2 are
// controllers that fail when vcanfault tells them to, and the kernel's own
// CAN device code keeps their state, counters, restart-ms and error frames.
// Each state is checked against what ip -details -statistics shows.
// Elsewhere (the emulated cards, the host) every test skips.
#include <linux/can.h>
#include <linux/can/error.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "can_base.h"
#include "can_inf.h"
#include "can_target_common.h"
#include "skip.h"
#include "wait_for.h"

using namespace std::chrono_literals;
using tavik::test::describe;
using tavik::test::ipDetails;
using tavik::test::IpView;
using tavik::test::ipView;
using tavik::test::kBitrate;
using tavik::test::output;
using tavik::test::Peer;
using tavik::test::readable;
using tavik::test::receiveFrame;
using tavik::test::run;
using tavik::test::waitFor;

namespace {

constexpr const char *kControl = "/sys/kernel/vcanfault/control";
// can_set_bitrate asks for restart-ms 1000: a restart comes within seconds
// even on a loaded machine.
constexpr auto kRestartDeadline = 20s;

// The interface's transmit errors, as ip -statistics counts them.
long txErrors(const char *ifname)
{
    std::smatch m;
    const std::string out = ipDetails(ifname);
    if (!std::regex_search(out, m, std::regex("TX:[^\n]*\n\\s*[0-9]+\\s+[0-9]+\\s+([0-9]+)")))
        return -1;
    return std::stol(m[1]);
}

bool sameState(const CanBusState &a, const CanBusState &b) { return describe(a) == describe(b); }

// Polls until the channel reads the state wanted (and the link state, unless
// linkUp is -1: the kernel's link watcher follows a carrier change up to a
// second later); then reads it once more around ip's view, so that a
// restart between the two reads is seen as a change, not as a disagreement.
::testing::AssertionResult reachesAndAgreesWithIp(unsigned ch, const char *ifname, int32_t state,
                                                  CanBusState *got, int32_t linkUp = 1)
{
    if (!waitFor(
            [&] {
                return can_get_bus_state(ch, got) == 0 && got->state == state &&
                       (linkUp == -1 || got->linkUp == linkUp);
            },
            kRestartDeadline))
        return ::testing::AssertionFailure()
               << "never reached state " << state << " with linkUp " << linkUp << ": " << describe(*got);
    CanBusState before, after;
    IpView ip;
    do {
        if (can_get_bus_state(ch, &before) != 0)
            return ::testing::AssertionFailure() << "can_get_bus_state: " << strerror(errno);
        ip = ipView(ifname);
        if (can_get_bus_state(ch, &after) != 0)
            return ::testing::AssertionFailure() << "can_get_bus_state: " << strerror(errno);
    } while (!sameState(before, after));
    *got = after;
    if (!ip.parsed)
        return ::testing::AssertionFailure() << "ip's view not understood:\n" << ipDetails(ifname);
    if (!sameState(after, ip.state))
        return ::testing::AssertionFailure()
               << "can_get_bus_state: " << describe(after) << "\nip:                " << describe(ip.state);
    return ::testing::AssertionSuccess();
}

// A frame of two bytes whose second is the identifier's low byte, so that a
// frame read tells by its data too which one was sent.
CanMsg tagged(uint32_t id)
{
    CanMsg m = tavik::test::message(id, false, 2);
    m.Data[1] = static_cast<uint8_t>(id);
    return m;
}

// Channels 0 and 1 on lnxcan1 and lnxcan2, opened as an application opens
// them (each link brought down and up again: error-active, counters 0).
class FaultyBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct stat st;
        if (stat(kControl, &st) != 0)
            TAVIK_SKIP(std::string("needs the faulty CAN bus (no ") + kControl +
                       "): run it with virtual-controller/run --can-bus faulty");
        onBus_ = true;
        CAN_INF_CFG_STRU rx{1, kBitrate};
        CAN_INF_CFG_STRU tx{0, kBitrate};
        ASSERT_EQ(canInf_init(&rx), 0);
        ASSERT_EQ(canInf_init(&tx), 0);
        CanBusState s;
        for (unsigned ch = 0; ch < 2; ++ch)
            ASSERT_TRUE(waitFor([&] { return can_get_bus_state(ch, &s) == 0 && s.linkUp == 1; }))
                << describe(s);
    }
    void TearDown() override
    {
        if (!onBus_)
            return;
        can_DeInit(0);
        can_DeInit(1);
    }

private:
    bool onBus_ = false;
};

// The error frames a state change sends, as the kernel builds them.
struct Step {
    const char *command;
    int32_t state;
    uint16_t tx, rx;
    canid_t errorClass; // what the error frame carries
    uint8_t controller; // its data[1]: CAN_ERR_CRTL_* bits, or 0
};

TEST_F(FaultyBus, EveryStateAgreesWithIpFromErrorActiveThroughBusOffAndItsRestart)
{
    Peer errors("lnxcan1", {.errors = true});
    ASSERT_TRUE(errors.ok()) << strerror(errno);
    CanBusState start;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &start));
    EXPECT_EQ(start.bitrate, static_cast<uint32_t>(kBitrate));
    EXPECT_EQ(start.restartMs, 1000u);
    EXPECT_EQ(start.txErrors, 0u);
    EXPECT_EQ(start.rxErrors, 0u);

    const Step steps[] = {
        {"error-warning", CAN_BUS_ERROR_WARNING, 96, 0, CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_TX_WARNING},
        {"error-passive 130 7", CAN_BUS_ERROR_PASSIVE, 130, 7, CAN_ERR_CRTL | CAN_ERR_CNT,
         CAN_ERR_CRTL_TX_PASSIVE},
        {"error-passive 100 140", CAN_BUS_ERROR_PASSIVE, 100, 140, 0, 0}, // no change of state, no frame
        {"bus-off", CAN_BUS_OFF, 256, 0, CAN_ERR_BUSOFF, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_EQ(run(std::string("vcanfault state lnxcan1 ") + step.command), 0);
        // In bus-off, the restart due after a second may come before the
        // link watcher has seen the carrier go.
        CanBusState got;
        ASSERT_TRUE(
            reachesAndAgreesWithIp(0, "lnxcan1", step.state, &got, step.state == CAN_BUS_OFF ? -1 : 1));
        if (got.state == step.state) {
            EXPECT_EQ(got.txErrors, step.tx);
            EXPECT_EQ(got.rxErrors, step.rx);
        } else {
            EXPECT_EQ(got.state, CAN_BUS_ERROR_ACTIVE) << "bus-off, then restarted: " << describe(got);
        }
        if (step.errorClass == 0)
            continue;
        can_frame f{};
        ASSERT_TRUE(errors.receive(&f)) << "no error frame";
        EXPECT_EQ(f.can_id, CAN_ERR_FLAG | step.errorClass);
        EXPECT_EQ(f.data[1], step.controller);
        if (step.errorClass & CAN_ERR_CNT) {
            EXPECT_EQ(f.data[6], step.tx);
            EXPECT_EQ(f.data[7], step.rx);
        }
    }
    // restart-ms 1000: the kernel restarts it, says so and clears the counters.
    CanBusState back;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &back));
    EXPECT_EQ(back.txErrors, 0u);
    EXPECT_EQ(back.rxErrors, 0u);
    EXPECT_EQ(back.restarts, start.restarts + 1);
    EXPECT_EQ(back.errorWarning, start.errorWarning + 1);
    EXPECT_EQ(back.errorPassive, start.errorPassive + 1);
    EXPECT_EQ(back.busOff, start.busOff + 1);
    can_frame f{};
    ASSERT_TRUE(errors.receive(&f, kRestartDeadline)) << "no restart frame";
    EXPECT_EQ(f.can_id, CAN_ERR_FLAG | CAN_ERR_RESTARTED);
    // The restarted controller is on the bus again.
    Peer listener("lnxcan2");
    ASSERT_TRUE(listener.ok());
    CanMsg m = tagged(0x321);
    ASSERT_EQ(can_send(0, &m), 16);
    ASSERT_TRUE(listener.receive(&f));
    EXPECT_EQ(f.can_id, 0x321u);
}

TEST_F(FaultyBus, WithoutRestartMsBusOffLastsUntilAManualRestart)
{
    ASSERT_EQ(run("ip link set lnxcan1 down && ip link set lnxcan1 type can restart-ms 0 && "
                  "ip link set lnxcan1 up"),
              0);
    CanBusState start;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &start));
    EXPECT_EQ(start.restartMs, 0u);
    ASSERT_EQ(run("vcanfault state lnxcan1 error-passive"), 0);
    ASSERT_EQ(run("vcanfault state lnxcan1 bus-off 300 12"), 0);
    CanBusState off;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_OFF, &off, 0));
    EXPECT_EQ(off.txErrors, 300u);
    EXPECT_EQ(off.rxErrors, 12u);
    EXPECT_EQ(off.busOff, start.busOff + 1);
    // Only a restart leaves bus-off.
    EXPECT_NE(run("vcanfault state lnxcan1 error-active 2>/dev/null"), 0);
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_OFF, &off, 0));
    EXPECT_EQ(off.txErrors, 300u);
    ASSERT_EQ(run("ip link set lnxcan1 type can restart"), 0);
    CanBusState back;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &back));
    EXPECT_EQ(back.txErrors, 0u);
    EXPECT_EQ(back.restarts, start.restarts + 1);
    // A restart of a controller that is not bus-off is refused by the kernel.
    EXPECT_NE(run("ip link set lnxcan1 type can restart 2>/dev/null"), 0);
}

// What an application meets while its controller is off the bus: writes
// succeed (the kernel drops them once the carrier is gone), nothing is sent
// or received, and a non-blocking read finds nothing.
TEST_F(FaultyBus, DuringBusOffSendsSucceedButNothingCrossesTheBus)
{
    ASSERT_EQ(run("ip link set lnxcan1 down && ip link set lnxcan1 type can restart-ms 0 && "
                  "ip link set lnxcan1 up"),
              0);
    // A fresh socket: the old one holds the error of the link's down.
    ASSERT_EQ(can_reopen(0), 0);
    CanBusState s;
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &s));
    ASSERT_EQ(setnonblocking(0), 0);
    Peer other("lnxcan2");
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(run("vcanfault state lnxcan1 bus-off"), 0);
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_OFF, &s, 0));

    for (uint32_t id = 0x200; id < 0x205; ++id) {
        CanMsg m = tagged(id);
        errno = 0;
        EXPECT_EQ(can_send(0, &m), 16) << id << ": " << strerror(errno);
    }
    // The other controller sends too (other hears it from its own
    // interface); the one off the bus hears nothing.
    CanMsg m = tagged(0x2ff);
    ASSERT_EQ(can_send(1, &m), 16);
    for (const can_frame &f : other.receiveAll(500ms))
        EXPECT_EQ(f.can_id, 0x2ffu) << "crossed the bus from a controller in bus-off";
    CanMsg got{};
    errno = 0;
    EXPECT_EQ(can_rcv(0, &got), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(run("ip link set lnxcan1 type can restart"), 0);
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &s));
    // Back on the bus both ways; the frames of bus-off stay lost.
    m = tagged(0x210);
    ASSERT_TRUE(waitFor([&] { return can_send(0, &m) == 16; }));
    can_frame f{};
    ASSERT_TRUE(other.receive(&f));
    EXPECT_EQ(f.can_id, 0x210u);
    m = tagged(0x2fe);
    ASSERT_EQ(can_send(1, &m), 16);
    ASSERT_TRUE(readable(g_baseInfo[0].socket, 5000ms));
    ASSERT_EQ(can_rcv(0, &got), 0);
    EXPECT_EQ(got.CanId, 0x2feu);
}

TEST_F(FaultyBus, LostFramesReachNoOtherControllerAndAreNotEchoed)
{
    Peer other("lnxcan2");
    Peer own("lnxcan1", {.ownFrames = true});
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(own.ok());
    const long errorsBefore = txErrors("lnxcan1");
    ASSERT_EQ(run("vcanfault lose lnxcan1 2"), 0);
    for (uint32_t id : {0x101u, 0x102u, 0x103u}) {
        CanMsg m = tagged(id);
        ASSERT_EQ(can_send(0, &m), 16);
    }
    for (Peer *peer : {&other, &own}) {
        const std::vector<can_frame> frames = peer->receiveAll(500ms);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].can_id, 0x103u);
    }
    EXPECT_EQ(txErrors("lnxcan1"), errorsBefore + 2);
    EXPECT_NE(output("vcanfault show").find("lnxcan1 error-active 0 0 0\n"), std::string::npos)
        << output("vcanfault show");
}

TEST_F(FaultyBus, AnErrorFrameOfTheGivenClassReachesASocketThatAsksAndIsCounted)
{
    Peer errors("lnxcan1", {.errors = true});
    Peer plain("lnxcan1");
    ASSERT_TRUE(errors.ok());
    ASSERT_TRUE(plain.ok());
    CanBusState before, after;
    ASSERT_EQ(can_get_bus_state(0, &before), 0);
    ASSERT_EQ(run("vcanfault error lnxcan1 8 0 0 02 08"), 0); // protocol: a form error in the CRC sequence
    can_frame f{};
    ASSERT_TRUE(errors.receive(&f));
    EXPECT_EQ(f.can_id, CAN_ERR_FLAG | CAN_ERR_PROT);
    EXPECT_EQ(f.data[2], CAN_ERR_PROT_FORM);
    EXPECT_EQ(f.data[3], CAN_ERR_PROT_LOC_CRC_SEQ);
    EXPECT_TRUE(plain.receiveAll(300ms).empty()) << "an error frame for a socket that did not ask";
    ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &after));
    EXPECT_EQ(after.busErrors, before.busErrors + 1);
}

TEST_F(FaultyBus, RefusedCommandsChangeNothing)
{
    const char *const refused[] = {
        "state lnxcan1 error-active 96 0",   // counters of another state
        "state lnxcan1 error-warning 128 0", //
        "state lnxcan1 error-passive 0 300", // a receive counter never passes 255
        "state lnxcan1 bus-off 255 0",       //
        "state lnxcan1 sleeping",            //
        "state nosuchcan0 error-warning",    //
        "state can2 error-warning",          // can2 is down
        "error lnxcan1 0",                   // no class
        "error lnxcan1 20000000",            // outside CAN_ERR_MASK
        "error lnxcan1 8 100",               // not a byte
        "error lnxcan1 8 1 2 3 4 5 6 7 8 9", // nine bytes
        "lose lnxcan1 x",
    };
    for (const char *cmd : refused) {
        SCOPED_TRACE(cmd);
        EXPECT_NE(run(std::string("vcanfault ") + cmd + " 2>/dev/null"), 0);
        CanBusState got;
        ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &got));
        EXPECT_EQ(got.txErrors, 0u);
    }
    EXPECT_EQ(output("vcanfault show"), "lnxcan1 error-active 0 0 0\nlnxcan2 error-active 0 0 0\n"
                                        "can2 stopped 0 0 0\n");
}

// The bit timing of the emulated cards' controller at 8 MHz, up to 1 Mbit/s.
TEST_F(FaultyBus, RatesAControllerOfTheCardsKindCanRunAreTakenAndOthersRefused)
{
    for (const int rate : {125000, 250000, 1000000, 33333}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(can_set_bitrate(0, rate), 0);
        CanBusState got;
        ASSERT_TRUE(reachesAndAgreesWithIp(0, "lnxcan1", CAN_BUS_ERROR_ACTIVE, &got));
        EXPECT_EQ(got.bitrate, static_cast<uint32_t>(rate));
    }
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
    for (const int rate : {1, 2000000}) {
        SCOPED_TRACE(rate);
        EXPECT_NE(can_set_bitrate(0, rate), 0);
        CanBusState got;
        ASSERT_TRUE(waitFor([&] { return can_get_bus_state(0, &got) == 0 && got.linkUp == 1; }))
            << describe(got);
        EXPECT_EQ(got.bitrate, static_cast<uint32_t>(kBitrate)) << "the old rate stays";
    }
}

// --- whole frames through can_rcv_frame ---------------------------------------

struct ErrorCase {
    const char *name;
    uint32_t mask;       // what channel 0 asks for
    const char *command; // the vcanfault error arguments after the device
    canid_t errorClass;  // the frame's class bits
    uint8_t data[8];     // its bytes as given
    bool arrives;
};

// Error frames on lnxcan1, read by channel 0. A witness that asks for every
// class, its error filter registered before the channel's, is offered each
// error frame after the channel (the kernel goes newest first): once the
// witness has it, the channel's socket holds it or never will.
TEST_F(FaultyBus, ErrorFramesReachCanRcvFrameForTheClassesAskedFor)
{
    const ErrorCase cases[] = {
        {"protocol, asked", CAN_ERR_PROT, "8 0 0 02 08", CAN_ERR_PROT, {0, 0, 0x02, 0x08}, true},
        {"controller, all asked", CAN_ERR_MASK, "4 0 04", CAN_ERR_CRTL, {0, 0x04}, true},
        {"two classes, one asked",
         CAN_ERR_BUSERROR,
         "88 1 2 3 4 5 6 7 8",
         CAN_ERR_PROT | CAN_ERR_BUSERROR,
         {1, 2, 3, 4, 5, 6, 7, 8},
         true},
        {"none asked", 0, "8 0 0 02 08", CAN_ERR_PROT, {}, false},
        {"another class asked", CAN_ERR_BUSOFF | CAN_ERR_CRTL, "8 0 0 02", CAN_ERR_PROT, {}, false},
    };
    Peer witness("lnxcan1", {.errors = true});
    ASSERT_TRUE(witness.ok()) << strerror(errno);
    ASSERT_EQ(setnonblocking(0), 0);
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(can_set_error_mask(0, c.mask), 0) << strerror(errno);
        ASSERT_EQ(run(std::string("vcanfault error lnxcan1 ") + c.command), 0);
        can_frame w{};
        ASSERT_TRUE(witness.receive(&w)) << "the witness got no error frame";
        ASSERT_EQ(w.can_id, CAN_ERR_FLAG | c.errorClass);
        CanFrame f{};
        errno = 0;
        if (!c.arrives) {
            EXPECT_EQ(can_rcv_frame(0, &f), -1) << "an error frame of class 0x" << std::hex << f.id;
            EXPECT_EQ(errno, EAGAIN);
            continue;
        }
        ASSERT_EQ(can_rcv_frame(0, &f), 0) << strerror(errno);
        EXPECT_EQ(f.error, 1);
        EXPECT_EQ(f.id, c.errorClass);
        EXPECT_EQ(f.remote, 0);
        EXPECT_EQ(f.extended, 0);
        EXPECT_EQ(f.len, CAN_ERR_DLC);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(f.data[i], c.data[i]) << "byte " << i;
    }
    // With error frames asked for, can_rcv refuses one and takes it off the queue.
    ASSERT_EQ(can_set_error_mask(0, CAN_ERR_PROT), 0);
    ASSERT_EQ(run("vcanfault error lnxcan1 8 0 0 02 08"), 0);
    can_frame w{};
    ASSERT_TRUE(witness.receive(&w));
    CanMsg msg{};
    msg.CanId = 0x5a5;
    EXPECT_EQ(can_rcv(0, &msg), -1);
    EXPECT_EQ(msg.CanId, 0x5a5u) << "can_rcv wrote an error frame into the record";
    CanFrame f{};
    errno = 0;
    EXPECT_EQ(can_rcv_frame(0, &f), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// lnxcan2 loses the next two frames it sends: channel 0 never sees them,
// the third comes first, then the fourth, and the socket dropped nothing.
TEST_F(FaultyBus, FramesThatVcanfaultLosesNeverReachCanRcvFrame)
{
    ASSERT_EQ(setnonblocking(0), 0);
    ASSERT_EQ(run("vcanfault lose lnxcan2 2"), 0);
    for (uint32_t id : {0x101u, 0x102u, 0x103u, 0x104u}) {
        CanMsg m = tagged(id);
        ASSERT_EQ(can_send(1, &m), 16);
    }
    for (uint32_t id : {0x103u, 0x104u}) {
        CanFrame f{};
        ASSERT_EQ(receiveFrame(0, &f), 0) << strerror(errno);
        EXPECT_EQ(f.id, id);
        EXPECT_EQ(f.len, 2);
        EXPECT_EQ(f.data[1], static_cast<uint8_t>(id));
        EXPECT_EQ(f.dropped, 0u);
    }
    // Nothing behind them: a frame sent now is the next one read.
    CanMsg m = tagged(0x105);
    ASSERT_EQ(can_send(1, &m), 16);
    CanFrame f{};
    ASSERT_EQ(receiveFrame(0, &f), 0);
    EXPECT_EQ(f.id, 0x105u);
}

// A remote request of length 0 between two controllers of the faulty bus.
TEST_F(FaultyBus, ARemoteFrameReachesCanRcvFrameAsARemoteRequest)
{
    Peer sender("lnxcan2");
    ASSERT_TRUE(sender.ok());
    for (const canid_t word : {0x321u | CAN_RTR_FLAG, 0x12345678u | CAN_EFF_FLAG | CAN_RTR_FLAG}) {
        SCOPED_TRACE(word);
        ASSERT_TRUE(sender.send(word, 0));
        CanFrame f{};
        ASSERT_EQ(receiveFrame(0, &f), 0) << strerror(errno);
        EXPECT_EQ(f.remote, 1);
        EXPECT_EQ(f.error, 0);
        EXPECT_EQ(f.extended, (word & CAN_EFF_FLAG) ? 1 : 0);
        EXPECT_EQ(f.id, word & CAN_EFF_MASK);
        EXPECT_EQ(f.len, 0);
    }
}

} // namespace
