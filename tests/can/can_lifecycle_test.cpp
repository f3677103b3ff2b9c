// SPDX-License-Identifier: MIT
// Opening and closing channels. The host has no CAN sockets, so socket() and
// bind() of PF_CAN are answered by the stand-ins; the interface lookup is
// the real kernel's, on interfaces of a private network namespace.
#include <net/if.h>

#include <string>

#include "can_fixture.h"
#include "children.h"
#include "descriptors.h"
#include "net_sandbox.h"

using namespace tavik::test;

namespace {

// The class passes itself to its base as the template argument, so the base can reach the static
// enterSandbox without an object. The base's set-up then calls SetUpInSuite for what these tests
// add to it.
class CanLifecycleTest : public SandboxedCanTest<CanLifecycleTest> {
public:
    // Tests may look up just these names. The first three are the table's defaults, and
    // "can-7.x_y" serves the name test, which needs an accepted name with a dash, a dot and an
    // underscore. "nosuchcan" must stay out of the list, because two tests depend on its lookup
    // failing.
    static bool enterSandbox(std::string *why)
    {
        return enterNetSandbox({"lnxcan1", "lnxcan2", "can2", "can-7.x_y"}, why);
    }

protected:
    void SetUpInSuite() override { enableFakeCanSockets(true); }
};

TEST_F(CanLifecycleTest, EachChannelIsBoundToItsOwnInterface)
{
    const char *names[] = {"lnxcan1", "lnxcan2", "can2"};
    for (unsigned ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(names[ch]);
        advanceClockMs(1000); // one debug statement serves all three opens
        ASSERT_EQ(can_init(ch), 0);
        EXPECT_GE(g_baseInfo[ch].socket, 0);
        const BindRecord bind = canBinds().back();
        EXPECT_EQ(bind.fd, g_baseInfo[ch].socket);
        EXPECT_EQ(bind.family, AF_CAN);
        EXPECT_EQ(bind.len, 16u);
        EXPECT_EQ(static_cast<unsigned>(bind.ifindex), if_nametoindex(names[ch]));
        EXPECT_EQ(soErrorReads(g_baseInfo[ch].socket), 1) << "the pending link error is consumed";
        EXPECT_EQ(stampAsks(g_baseInfo[ch].socket), 1) << "receive timestamps are turned on";
        int dropCounts = 0;
        // Matching descriptor, option and value together leaves out the other channels' sockets,
        // and a call that turned the counter off would not be counted.
        for (const SocketOptionRecord &o : canSocketOptions())
            if (o.fd == g_baseInfo[ch].socket && o.option == SO_RXQ_OVFL && o.value == 1)
                ++dropCounts;
        EXPECT_EQ(dropCounts, 1) << "the kernel counts dropped frames from the open on";
        // The full stop after the number belongs to the search text: without it, a search for
        // descriptor 5 would also match a line about 50.
        EXPECT_EQ(
            logEntriesContaining("can open success, socked = " + std::to_string(g_baseInfo[ch].socket) + ".")
                .size(),
            1u);
    }
    // A syslog priority is facility times 8 plus level, so user (1) and debug (7) give 15. The
    // error lines checked further down have level 3 and so 11.
    for (auto &e : logEntriesContaining("can open success"))
        EXPECT_EQ(e.priority, 15);
}

TEST_F(CanLifecycleTest, ReopeningAChannelClosesItsOldSocketFirst)
{
    // With no rate limit each "can exit" reaches the log, so the count of one below also shows
    // that the first open, from a closed channel, logged none.
    setRateLimitMs(0);
    ASSERT_EQ(can_init(0), 0);
    const FakeCanSocket first = fakeCanSockets().back();
    ASSERT_EQ(can_init(0), 0);
    EXPECT_EQ(logEntriesContaining("can exit").size(), 1u);
    // The old descriptor is closed: its far end sees the hang-up.
    char byte;
    // A read of 0 is end of file, which the far end gets only once no copy of the old descriptor
    // is left open.
    EXPECT_EQ(read(first.peer, &byte, 1), 0);
    EXPECT_EQ(g_baseInfo[0].socket, fakeCanSockets().back().fd);
    // The kernel hands out the lowest free number, so the two can be equal only if the old socket
    // was closed before the new one was made.
    EXPECT_EQ(g_baseInfo[0].socket, first.fd) << "the freed number is handed out again";
}

// Each row starts from an open channel and makes one step of the next open fail: creating the
// socket, finding the interface or binding. The old socket must be gone afterwards even though no
// new one replaces it.
TEST_F(CanLifecycleTest, FailedOpensLeaveTheChannelClosedAndNoDescriptorOpen)
{
    struct Case {
        const char *name;
        const char *dev;
        int socketErr;
        int bindErr;
        int socketsMade; // by the failed open
        const char *logText;
        int err; // errno after the failed open: the failed step's
    };
    const Case cases[] = {
        {"socket cannot be created", "lnxcan1", EAFNOSUPPORT, 0, 0, "open lnxcan1 socket error.",
         EAFNOSUPPORT},
        {"interface has no index", "nosuchcan", 0, 0, 1, "nosuchcan:ioctl SIOCGIFINDEX failed.", ENODEV},
        {"bind fails", "lnxcan1", 0, EADDRNOTAVAIL, 1, "bind can socket failed.", EADDRNOTAVAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Twenty seconds take each row past the ten-second log limit, so an earlier row cannot
        // silence the messages counted here.
        advanceClockMs(20000);
        clearLog();
        resetFakeCan();
        g_baseInfo[1].canDev = const_cast<char *>("lnxcan2");
        ASSERT_EQ(can_init(1), 0) << "start from an open channel";
        const int before = openDescriptorCount();
        const size_t fakes = fakeCanSockets().size();
        g_baseInfo[1].canDev = const_cast<char *>(c.dev);
        // A row with error 0 arms no failure for that step. The middle row arms neither, as its
        // unknown interface name is enough.
        failCanSockets(c.socketErr != 0 ? 1 : 0, c.socketErr);
        failCanBinds(c.bindErr != 0 ? 1 : 0, c.bindErr);

        errno = 0;
        const int result = can_init(1);
        // Saved at once, since the checks that follow make calls of their own that may change
        // errno.
        const int err = errno;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.err) << strerror(err);
        EXPECT_EQ(g_baseInfo[1].socket, -1);
        ASSERT_EQ(fakeCanSockets().size() - fakes, static_cast<size_t>(c.socketsMade));
        // The stand-in keeps the far end of a socket it handed out.
        EXPECT_EQ(openDescriptorCount(), before - 1 + c.socketsMade) << "old socket closed, new one not kept";
        // When no socket was made, back() would not be one from the failed open, so the read is
        // left out.
        if (c.socketsMade == 1) {
            char byte;
            EXPECT_EQ(read(fakeCanSockets().back().peer, &byte, 1), 0) << "the new socket was closed";
        }
        const auto entries = logEntriesContaining(c.logText);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, 11);
        EXPECT_EQ(logEntriesContaining("can exit").size(), 1u);
    }
}

// The calls fall at 0, 1999, 3998, 5997 and 7996 ms, and only the first is logged. The sixth comes
// at 10005 ms and is logged again, so the ten seconds run from the last logged message: if
// silenced calls renewed them, this one would be silent too.
TEST_F(CanLifecycleTest, TheSameFailureWithinTenSecondsIsLoggedOnce)
{
    g_baseInfo[0].canDev = const_cast<char *>("nosuchcan");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(can_init(0), -1);
        advanceClockMs(1999);
    }
    EXPECT_EQ(logEntriesContaining("ioctl SIOCGIFINDEX failed.").size(), 1u);
    advanceClockMs(10);
    EXPECT_EQ(can_init(0), -1);
    EXPECT_EQ(logEntriesContaining("ioctl SIOCGIFINDEX failed.").size(), 2u);
}

TEST_F(CanLifecycleTest, InterfaceNamesThatAreNotPlainNamesAreRefused)
{
    // An interface name has room for 15 characters and the closing null, so the 16-character entry
    // is the shortest that is too long.
    const char *names[] = {
        "",                    // empty
        "lnxcan1-with-16char", // longer than 15: would be cut to another name
        "abcdefghijklmnop",    // exactly 16
        "-lnxcan1",            // would read as an option
        ".hidden",             // starts with something other than a letter or digit
        "lnx can",             // blank
        "lnxcan1;reboot",      // shell syntax
        "can$(id)",
        "can/0",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        advanceClockMs(20000);
        // Each round opens the channel under a good name first, or there would be no old socket
        // whose closing could be seen.
        g_baseInfo[2].canDev = const_cast<char *>("can2");
        ASSERT_EQ(can_init(2), 0);
        resetFakeCan(); // forget the good open
        g_baseInfo[2].canDev = const_cast<char *>(name);
        const int before = openDescriptorCount();
        EXPECT_EQ(can_init(2), -1);
        EXPECT_TRUE(fakeCanSockets().empty()) << "no socket is created for a bad name";
        EXPECT_EQ(g_baseInfo[2].socket, -1);
        EXPECT_EQ(openDescriptorCount(), before - 1) << "the old socket is closed, nothing new kept";
    }
    // The last bad name already left the channel closed, so only the refusal is checked for a null
    // name.
    g_baseInfo[2].canDev = nullptr;
    EXPECT_EQ(can_init(2), -1);
    // The longest acceptable name, all allowed characters.
    g_baseInfo[2].canDev = const_cast<char *>("can-7.x_y");
    EXPECT_EQ(can_init(2), 0);
    EXPECT_EQ(static_cast<unsigned>(canBinds().back().ifindex), if_nametoindex("can-7.x_y"));
}

TEST_F(CanLifecycleTest, DeInitClosesAndIsHarmlessOnAClosedChannel)
{
    setRateLimitMs(0);
    EXPECT_EQ(can_DeInit(1), 0) << "never opened";
    ASSERT_EQ(can_init(1), 0);
    const int before = openDescriptorCount();
    EXPECT_EQ(can_DeInit(1), 0);
    EXPECT_EQ(g_baseInfo[1].socket, -1);
    EXPECT_EQ(openDescriptorCount(), before - 1);
    EXPECT_EQ(can_DeInit(1), 0);
    // Three calls give three lines: on the never opened channel, on the open one and on the one
    // just closed. can_DeInit logs even when there is nothing to close.
    EXPECT_EQ(logEntriesContaining("can exit").size(), 3u);
    for (auto &e : logEntriesContaining("can exit"))
        EXPECT_EQ(e.priority, 15);
}

TEST_F(CanLifecycleTest, ABadChannelLeavesTheWholeTableAsItWas)
{
    ASSERT_EQ(can_init(0), 0);
    // Channel 0 is open when the copy is taken, so the comparison would also notice its socket
    // being closed or replaced. Names are compared as pointers, not as text.
    CAN_BASE_INFO before[3];
    memcpy(before, g_baseInfo, sizeof(before));
    const size_t sockets = fakeCanSockets().size();
    EXPECT_EQ(can_init(3), -1);
    EXPECT_EQ(memcmp(before, g_baseInfo, sizeof(before)), 0);
    EXPECT_EQ(fakeCanSockets().size(), sockets);
    ASSERT_EQ(logEntriesContaining(kBadChannelText).size(), 1u);
    advanceClockMs(9999);
    EXPECT_EQ(can_init(3), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 1u);
}

TEST_F(CanLifecycleTest, TheTableStartsWithEveryChannelClosed)
{
    // Restored by the fixture to what the library held at load.
    const char *names[] = {"lnxcan1", "lnxcan2", "can2"};
    for (unsigned ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(g_baseInfo[ch].canObjId, 0u);
        EXPECT_EQ(g_baseInfo[ch].socket, -1);
        EXPECT_EQ(g_baseInfo[ch].bitrate, 500000);
        EXPECT_STREQ(g_baseInfo[ch].canDev, names[ch]);
    }
}

TEST_F(CanLifecycleTest, AProgramTheApplicationStartsHoldsNoChannelSocket)
{
    for (unsigned ch = 0; ch < 3; ++ch)
        ASSERT_EQ(can_init(ch), 0);
    const std::vector<OpenDescriptor> ours =
        numbered({g_baseInfo[0].socket, g_baseInfo[1].socket, g_baseInfo[2].socket});
    // Checked first, so that the search below cannot pass merely because it was given too few
    // descriptors.
    ASSERT_EQ(ours.size(), 3u);

    expectAStartedProgramHoldsNone(ours);
}

TEST_F(CanLifecycleTest, WithoutStandardStreamsAChannelsSocketStaysAboveThem)
{
    struct Report {
        int opened, socket, lowOpen, bound;
    };
    // The streams are closed in a child because the test program needs its own for its output. For
    // the same reason the child only fills in the report and the parent does the checking. With 0,
    // 1 and 2 free, the kernel would give a new socket one of those numbers.
    const auto r = inForkedChild<Report>([] {
        closeStandardStreams();
        Report out{};
        out.opened = can_init(0);
        out.socket = g_baseInfo[0].socket;
        out.lowOpen = openStandardStreams();
        out.bound = static_cast<int>(canBinds().size());
        return out;
    });
    ASSERT_TRUE(r.has_value()) << "the child ended without its report";
    EXPECT_EQ(r->opened, 0);
    EXPECT_GT(r->socket, 2);
    EXPECT_EQ(r->lowOpen, 0) << "the socket took 0, 1 or 2";
    EXPECT_EQ(r->bound, 1);
}

} // namespace
