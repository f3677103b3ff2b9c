// SPDX-License-Identifier: MIT
// The controller's state over rtnetlink, answered by the netlink stand-in in
// the kernel's message layout: the states the emulated cards never reach
// (error-warning, error-passive, bus-off, with their counters), the link
// flags, interfaces that are no CAN controller, and replies that are not
// the answer or no answer at all.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "can_fixture.h"
#include "stand_in_netlink.h"

// How a failed comparison shows a record (found by argument lookup).
static void PrintTo(const CanBusState &s, std::ostream *os)
{
    *os << "{linkUp " << s.linkUp << ", state " << s.state << ", bitrate " << s.bitrate << ", restartMs "
        << s.restartMs << ", tx " << s.txErrors << ", rx " << s.rxErrors << ", busErrors " << s.busErrors
        << ", errorWarning " << s.errorWarning << ", errorPassive " << s.errorPassive << ", busOff "
        << s.busOff << ", arbitrationLost " << s.arbitrationLost << ", restarts " << s.restarts << "}";
}

using namespace tavik::test;
using namespace std::chrono_literals;

namespace {

constexpr char kChannel0[] = "lnxcan1";

// The CAN_BUS_* values, as the kernel numbers enum can_state.
enum : uint32_t { kActive = 0, kWarning = 1, kPassive = 2, kBusOff = 3, kStopped = 4, kSleeping = 5 };

// The port the stand-in bound the socket to, as its own answer carries it.
uint32_t portOf(const std::vector<NetlinkDatagram> &answer)
{
    // Copied out with memcpy because the datagram is a plain byte vector at no particular
    // alignment. The answer must hold at least one datagram with a full header, so call this
    // before clearing or replacing it.
    uint32_t port;
    memcpy(&port, answer[0].bytes.data() + offsetof(nlmsghdr, nlmsg_pid), sizeof(port));
    return port;
}

class CanBusStateTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        enableFakeNetlink(true);
    }

    // A record whose every byte shows whether the call wrote it.
    static CanBusState untouched()
    {
        // memset fills the whole object, padding included, so a field the call forgets reads
        // 0x5A5A5A5A if it is 32 bits wide, instead of a zero that might pass for the expected
        // value.
        CanBusState s;
        memset(&s, 0x5A, sizeof(s));
        return s;
    }
    static bool isUntouched(const CanBusState &s)
    {
        const CanBusState u = untouched();
        return memcmp(&s, &u, sizeof(s)) == 0;
    }
};

// The default flags describe a link that is up and running, so its linkUp reads 1. The kind stays
// at FakeLink's own default; a test for another kind sets it on the returned link.
FakeLink canLink(const char *name, FakeCanController can, unsigned flags = IFF_UP | IFF_RUNNING | IFF_NOARP)
{
    FakeLink l;
    l.name = name;
    l.flags = flags;
    l.can = can;
    return l;
}

// Compares all bytes at once, so every field counts, including those a test does not name. When it
// fails, PrintTo above shows both records field by field.
bool sameState(const CanBusState &a, const CanBusState &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

TEST_F(CanBusStateTest, EveryControllerStateWithItsCountersFillsTheRecord)
{
    struct Case {
        const char *name;
        FakeCanController can;
        unsigned flags;
        CanBusState expected;
    };
    constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_NOARP | kIffLowerUp;
    // Controller and record list the error counts and the six statistics in the same order, so
    // they can be compared by eye: tx 97, rx 5 and 41, 1, 0, 0, 2, 0 in the error-warning case.
    // The bus-off values also catch narrowing: 256 does not fit 8 bits, and 70000 cut to 16 bits
    // would read 4464. The last case has no error counter at all, and its tx and rx must be
    // written as 0, not left at the fill pattern.
    const Case cases[] = {
        {"error-active",
         {kActive, 500000, 1000, {{0, 0}}, {0, 0, 0, 0, 0, 0}},
         kUp,
         {1, CAN_BUS_ERROR_ACTIVE, 500000, 1000, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"error-warning after bus errors",
         {kWarning, 250000, 100, {{97, 5}}, {41, 1, 0, 0, 2, 0}},
         kUp,
         {1, CAN_BUS_ERROR_WARNING, 250000, 100, 97, 5, 41, 1, 0, 0, 2, 0}},
        {"error-passive (a wrong bit rate on the bus)",
         {kPassive, 125000, 1000, {{8, 128}}, {300, 1, 1, 0, 0, 0}},
         kUp,
         {1, CAN_BUS_ERROR_PASSIVE, 125000, 1000, 8, 128, 300, 1, 1, 0, 0, 0}},
        {"bus-off, not running, restarted twice before",
         {kBusOff, 1000000, 1000, {{256, 0}}, {70000, 3, 3, 3, 9, 2}},
         IFF_UP | IFF_NOARP,
         {0, CAN_BUS_OFF, 1000000, 1000, 256, 0, 70000, 3, 3, 3, 9, 2}},
        {"stopped: the interface is down, counters kept",
         {kStopped, 500000, 0, {{0, 0}}, {4, 4, 4, 4, 4, 4}},
         IFF_NOARP,
         {0, CAN_BUS_STOPPED, 500000, 0, 0, 0, 4, 4, 4, 4, 4, 4}},
        {"sleeping",
         {kSleeping, 500000, 0, {{0, 0}}, {}},
         kUp,
         {1, CAN_BUS_SLEEPING, 500000, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no bit rate set, no error counter reported",
         {kStopped, 0, 0, std::nullopt, {}},
         IFF_NOARP,
         {0, CAN_BUS_STOPPED, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setFakeLink(canLink(kChannel0, c.can, c.flags));
        CanBusState got = untouched();
        ASSERT_EQ(can_get_bus_state(0, &got), 0) << strerror(errno);
        EXPECT_PRED2(sameState, got, c.expected);
    }
    // Checked once after all cases: reading a state, even bus-off, must not write to the log.
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanBusStateTest, LinkUpNeedsTheInterfaceUpAndRunning)
{
    // Both IFF_UP and IFF_RUNNING are needed: either one alone gives 0, and the additional flags
    // in the second row change nothing.
    const struct {
        unsigned flags;
        int32_t linkUp;
    } cases[] = {
        {IFF_UP | IFF_RUNNING, 1}, {IFF_UP | IFF_RUNNING | IFF_NOARP | kIffLowerUp | IFF_MULTICAST, 1},
        {IFF_UP | IFF_NOARP, 0}, // up, no carrier yet
        {IFF_RUNNING, 0},          {0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        setFakeLink(canLink(kChannel0, {kActive, 500000, 1000, {{0, 0}}, {}}, c.flags));
        CanBusState got = untouched();
        ASSERT_EQ(can_get_bus_state(0, &got), 0);
        EXPECT_EQ(got.linkUp, c.linkUp);
    }
}

TEST_F(CanBusStateTest, AnInterfaceThatIsNoCanControllerReadsNotCanWithItsFlags)
{
    const struct {
        const char *kind; // "" for no IFLA_LINKINFO
        unsigned flags;
        int32_t linkUp;
    } cases[] = {
        {"vcan", IFF_UP | IFF_RUNNING | IFF_NOARP, 1},
        {"vcan", IFF_NOARP, 0},
        {"vxcan", IFF_UP | IFF_RUNNING, 1},
        {"cannot", IFF_UP | IFF_RUNNING, 1}, // a kind that only begins like "can"
        {"", IFF_UP | IFF_RUNNING, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("kind \"") + c.kind + "\"");
        // The link is given a bus-off controller with nonzero counts on purpose. Since its kind is
        // not "can", none of these values may reach the record: only linkUp follows the flags, and
        // the rest is CAN_BUS_NOT_CAN and zeros.
        FakeLink l = canLink(kChannel0, {kBusOff, 500000, 1000, {{256, 0}}, {1, 1, 1, 1, 1, 1}}, c.flags);
        l.kind = c.kind;
        setFakeLink(l);
        CanBusState got = untouched();
        ASSERT_EQ(can_get_bus_state(0, &got), 0);
        const CanBusState expected{c.linkUp, CAN_BUS_NOT_CAN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_PRED2(sameState, got, expected);
    }
}

TEST_F(CanBusStateTest, AsksTheKernelForTheTablesInterfaceOfEachChannelOpenOrNot)
{
    // Static because the table keeps only the pointer, which would dangle after the test if the
    // array were on the stack. It is an array and not a literal because canDev points to non-const
    // char.
    static char renamed[] = "busx0";
    g_baseInfo[1].canDev = renamed;
    g_baseInfo[2].socket = -1; // closed channels are asked about too
    const char *names[] = {"lnxcan1", "busx0", "can2"};
    for (const char *n : names)
        setFakeLink(canLink(n, {kActive, 500000, 1000, {{0, 0}}, {}}));
    for (unsigned ch = 0; ch < 3; ++ch) {
        CanBusState got;
        ASSERT_EQ(can_get_bus_state(ch, &got), 0);
    }
    const auto requests = netlinkRequests();
    // Exactly one request per call, in call order, so that requests[i] belongs to channel i in the
    // loop below.
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const NetlinkRequest &r = requests[i];
        EXPECT_EQ(r.name, names[i]);
        EXPECT_EQ(r.type, RTM_GETLINK);
        EXPECT_EQ(r.flags, NLM_F_REQUEST) << "one link, no dump, no acknowledgement";
        EXPECT_EQ(r.family, AF_UNSPEC);
        EXPECT_EQ(r.index, 0) << "looked up by name";
        EXPECT_EQ(r.destPid, 0u) << "sent to the kernel";
        EXPECT_EQ(r.socketType, SOCK_RAW | SOCK_CLOEXEC);
        // Consecutive requests need different sequence numbers: that is how a late answer to an
        // earlier request is told from the current one.
        if (i > 0) {
            EXPECT_NE(r.seq, requests[i - 1].seq);
        }
    }
}

TEST_F(CanBusStateTest, FailuresReturnTheirCauseAndLeaveTheRecordAlone)
{
    setFakeLink(canLink(kChannel0, {kBusOff, 500000, 1000, {{256, 0}}, {}}));
    using Edit = NetlinkAnswerEdit;
    struct Case {
        const char *name;
        const char *dev;
        Edit edit;
        int err;
    };
    const Case cases[] = {
        {"no interface of that name", "nosuchcan0", nullptr, ENODEV},
        {"the kernel refuses", kChannel0,
         [](const NetlinkRequest &r, std::vector<NetlinkDatagram> &a) {
             // portOf(a) is evaluated before the assignment, so it still reads the port from the
             // original answer that this message replaces.
             a = {{errorMessage(-EPERM, r.seq, portOf(a))}};
         },
         EPERM},
        {"the reply is cut short", kChannel0,
         [](const NetlinkRequest &, std::vector<NetlinkDatagram> &a) {
             // nlmsg_len still says the whole message
             a[0].bytes.resize(a[0].bytes.size() / 2);
         },
         EPROTO},
        {"a reply longer than any the kernel sends for a link", kChannel0,
         [](const NetlinkRequest &, std::vector<NetlinkDatagram> &a) { a[0].bytes.resize(80 * 1024); },
         EMSGSIZE},
        {"a message of another type", kChannel0,
         [](const NetlinkRequest &, std::vector<NetlinkDatagram> &a) {
             // In nlmsghdr the 16-bit type follows the 32-bit length, hence offset 4. Length,
             // sequence number and port stay right, so only the type can get the message refused.
             const uint16_t type = RTM_NEWADDR;
             memcpy(a[0].bytes.data() + 4, &type, sizeof(type));
         },
         EPROTO},
        {"an acknowledgement instead of the link", kChannel0,
         [](const NetlinkRequest &r, std::vector<NetlinkDatagram> &a) {
             // In netlink an error message with code 0 is an acknowledgement. It reports success
             // but carries no link, so the call must fail with EPROTO and not return an empty
             // record.
             a = {{errorMessage(0, r.seq, portOf(a))}};
         },
         EPROTO},
    };
    static char dev[16];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer's 16 bytes hold the longest name used here, "nosuchcan0", with its
        // terminator; a longer name added to the cases must still fit.
        strcpy(dev, c.dev);
        g_baseInfo[0].canDev = dev;
        editNetlinkAnswers(c.edit);
        CanBusState got = untouched();
        // Cleared so that an errno left by the previous case cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(can_get_bus_state(0, &got), -1);
        EXPECT_EQ(errno, c.err) << strerror(errno);
        EXPECT_TRUE(isUntouched(got));
    }
}

// ip reads such links; their reply outgrows the 8 KiB a link's reply
// usually fits in. Up to the kernel's limit: one nested attribute of 64 KiB
// of names, each at most 127 characters.
TEST_F(CanBusStateTest, ALinkWithManyAlternativeNamesIsReadWhole)
{
    struct Case {
        const char *name;
        int count;
        size_t length;
    };
    // Each name takes a 4-byte attribute header, its characters and a terminator, rounded up to 4.
    // Names of 100 characters take 108 bytes, and 80 of them 8640, already past 8192. Full-length
    // names take RTA_SPACE(128) = 132 bytes, so 65535 / 132 gives 496 names in the last case.
    const Case cases[] = {
        {"80 names of 100 characters", 80, 100},
        {"80 names of full length", 80, 127},
        {"as many full-length names as the kernel takes", 65535 / RTA_SPACE(128), 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link = canLink(kChannel0, {kPassive, 250000, 1000, {{0, 131}}, {0, 0, 4, 0, 0, 0}});
        for (int i = 0; i < c.count; ++i) {
            std::string n = "alt" + std::to_string(i) + "-";
            // Padding comes after the running number, so the names stay distinct at equal length.
            n.resize(c.length, 'x');
            link.altNames.push_back(n);
        }
        setFakeLink(link);
        size_t replyLength = 0;
        // This edit changes nothing; it only notes the reply's size, so that the check below
        // proves the reply really outgrew 8 KiB.
        editNetlinkAnswers([&](const NetlinkRequest &, std::vector<NetlinkDatagram> &a) {
            replyLength = a[0].bytes.size();
        });
        CanBusState got = untouched();
        ASSERT_EQ(can_get_bus_state(0, &got), 0) << strerror(errno);
        EXPECT_GT(replyLength, size_t{8192});
        EXPECT_EQ(got.state, CAN_BUS_ERROR_PASSIVE);
        EXPECT_EQ(got.bitrate, 250000u);
        EXPECT_EQ(got.rxErrors, 131);
        EXPECT_EQ(got.errorPassive, 4u);
    }
}

TEST_F(CanBusStateTest, MessagesThatAreNotTheAnswerArePassedOver)
{
    // The decoy for the edits below, not set as a link: it reads bus-off with tx 256, while the
    // real link reads error-passive with rx 130, so taking the wrong message shows at once.
    const FakeLink busOff = canLink(kChannel0, {kBusOff, 500000, 1000, {{256, 0}}, {0, 0, 0, 1, 0, 0}});
    setFakeLink(canLink(kChannel0, {kPassive, 500000, 1000, {{0, 130}}, {}}));
    struct Case {
        const char *name;
        NetlinkAnswerEdit edit;
    };
    const Case cases[] = {
        {"an earlier request's answer first",
         [&](const NetlinkRequest &r, std::vector<NetlinkDatagram> &a) {
             a.insert(a.begin(), {newLinkMessage(busOff, r.seq - 1, portOf(a))});
         }},
        {"a datagram from a process, not the kernel, first",
         [&](const NetlinkRequest &r, std::vector<NetlinkDatagram> &a) {
             // The sequence number and port are the right ones here; only the sender's port, 4242
             // where the kernel has 0, gives the message away.
             a.insert(a.begin(), {newLinkMessage(busOff, r.seq, portOf(a)), 4242});
         }},
        {"a stale message in the same datagram",
         [&](const NetlinkRequest &r, std::vector<NetlinkDatagram> &a) {
             // The stale message comes first, so the reader must step over it to the next message
             // in the datagram instead of dropping the datagram or waiting for another.
             std::vector<uint8_t> both = newLinkMessage(busOff, r.seq + 7, portOf(a));
             both.insert(both.end(), a[0].bytes.begin(), a[0].bytes.end());
             a[0].bytes = both;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        editNetlinkAnswers(c.edit);
        CanBusState got = untouched();
        ASSERT_EQ(can_get_bus_state(0, &got), 0) << strerror(errno);
        EXPECT_EQ(got.state, CAN_BUS_ERROR_PASSIVE);
        EXPECT_EQ(got.rxErrors, 130);
    }
}

TEST_F(CanBusStateTest, AKernelThatDoesNotAnswerFailsAfterAboutASecond)
{
    // The link exists, so the failure can come only from the emptied answer, not from a missing
    // interface.
    setFakeLink(canLink(kChannel0, {}));
    editNetlinkAnswers([](const NetlinkRequest &, std::vector<NetlinkDatagram> &a) { a.clear(); });
    CanBusState got = untouched();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(can_get_bus_state(0, &got), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(isUntouched(got));
    // The lower bound shows that the call really waits for a late answer; the wide upper one shows
    // that the wait ends, without depending on how busy the machine is.
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(CanBusStateTest, BadArgumentsAreRefusedWithoutAskingTheKernel)
{
    CanBusState got = untouched();
    EXPECT_EQ(can_get_bus_state(3, &got), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 1u);
    errno = 0;
    EXPECT_EQ(can_get_bus_state(0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A name with a space and a semicolon is refused with EINVAL before any request is made, as
    // the empty request list at the end confirms.
    static char badName[] = "lnx can;1";
    g_baseInfo[1].canDev = badName;
    errno = 0;
    EXPECT_EQ(can_get_bus_state(1, &got), -1);
    EXPECT_EQ(errno, EINVAL);
    g_baseInfo[2].canDev = nullptr;
    EXPECT_EQ(can_get_bus_state(2, &got), -1);
    EXPECT_TRUE(isUntouched(got));
    EXPECT_TRUE(netlinkRequests().empty());
}

TEST_F(CanBusStateTest, CallsFromSeveralThreadsEachGetTheirOwnChannelsAnswer)
{
    const uint32_t bitrates[] = {125000, 250000, 500000};
    const char *names[] = {"lnxcan1", "lnxcan2", "can2"};
    for (unsigned ch = 0; ch < 3; ++ch)
        setFakeLink(canLink(names[ch], {ch, bitrates[ch], 1000, {{static_cast<uint16_t>(ch), 0}}, {}}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Six threads over three channels put two on each, so calls compete both on the same channel
    // and across channels.
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, ch = t % 3] {
            for (int i = 0; i < 200; ++i) {
                CanBusState got;
                // The return value is tested first, because a failed call leaves got uninitialized
                // and its fields must not be read then.
                if (can_get_bus_state(ch, &got) != 0 || got.bitrate != bitrates[ch] ||
                    got.state != static_cast<int32_t>(ch) || got.txErrors != ch)
                    ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // 6 threads times 200 calls: each call sends one request of its own, with none shared or
    // repeated.
    EXPECT_EQ(netlinkRequests().size(), 1200u);
}

} // namespace
