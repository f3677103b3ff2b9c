// SPDX-License-Identifier: MIT
// The link state, read from operstate files laid out in a private mount
// namespace at the real sysfs path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "can_fixture.h"
#include "can_inf.h"
#include "children.h"
#include "descriptors.h"
#include "files.h"
#include "mount_sandbox.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// Checks how canInf_getState turns an interface's operstate file into a link state, using files
// the tests write themselves. The fixture empties /sys/class/net in its setup, and a test then
// lays out just the interfaces it needs, so an interface it leaves out is missing for the call.
// Besides the return value and the stored state, the tests look at the log entries and at the
// process's open descriptors. The last test swaps the file for a FIFO to hold the call in
// mid-read.
class CanStateTest : public SandboxedCanTest<CanStateTest> {
public:
    static bool enterSandbox(std::string *why) { return enterSysClassSandbox(why); }

protected:
    void SetUpInSuite() override
    {
        removeTree("/sys/class/net");
        makeDirs("/sys/class/net");
    }

    static void setOperstate(unsigned ifaceNumber, const std::string &content)
    {
        const std::string dir = "/sys/class/net/can" + std::to_string(ifaceNumber);
        makeDirs(dir);
        writeFile(dir + "/operstate", content);
    }
};

TEST_F(CanStateTest, TheFirstTwoBytesOfOperstateGiveTheState)
{
    // The prefix decides: "do" makes dormant count as down, "up" matches with or without its
    // newline, and the comparison is case-sensitive. Content too short to match gives the unknown
    // state, not a failure.
    const struct {
        const char *content;
        int state;
    } cases[] = {
        {"up\n", CAN_STATE_UP},
        {"up", CAN_STATE_UP},
        {"down\n", CAN_STATE_DOWN},
        {"dormant\n", CAN_STATE_DOWN},
        {"unknown\n", CAN_STATE_UNKNOWN},
        {"notpresent\n", CAN_STATE_UNKNOWN},
        {"lowerlayerdown\n", CAN_STATE_UNKNOWN},
        {"testing\n", CAN_STATE_UNKNOWN},
        {"u", CAN_STATE_UNKNOWN},
        {"", CAN_STATE_UNKNOWN},
        {"UP\n", CAN_STATE_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        setOperstate(0, c.content);
        // Seeded anew for each case, so a call that returned 0 without storing anything could not
        // pass on the last case's result.
        int state = -7;
        EXPECT_EQ(canInf_getState(0, &state), 0);
        EXPECT_EQ(state, c.state);
    }
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanStateTest, TheChannelNumberNamesTheInterfaceWhateverTheTableHolds)
{
    setOperstate(1, "up\n");
    setOperstate(7, "down\n");
    int state = -1;
    ASSERT_EQ(canInf_getState(1, &state), 0) << "reads can1, not lnxcan2";
    EXPECT_EQ(state, CAN_STATE_UP);
    ASSERT_EQ(canInf_getState(7, &state), 0) << "no range check: can7";
    EXPECT_EQ(state, CAN_STATE_DOWN);
}

TEST_F(CanStateTest, AMissingFileFailsAndIsLoggedOncePerTenSeconds)
{
    int state = 42;
    const int before = openDescriptorCount();
    // The first call logs; those at 3000, 6000 and 9000 ms fall inside the ten seconds, and the
    // one at 12000 ms logs again.
    for (int i = 0; i < 5; ++i) { // at 0, 3000, ..., 12000 ms
        EXPECT_EQ(canInf_getState(2, &state), -1);
        advanceClockMs(3000);
    }
    EXPECT_EQ(state, 42);
    auto entries = logEntriesContaining("failed to open can operstate for reading!");
    ASSERT_EQ(entries.size(), 2u) << "at 0 ms and 12000 ms";
    EXPECT_EQ(entries[0].priority, 11);
    EXPECT_EQ(entries[0].text.rfind("pid:" + std::to_string(getpid()) + " can_inf.cpp:", 0), 0u);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(CanStateTest, AFailedReadIsLoggedAndClosesTheFile)
{
    // A directory opens read-only, and reading it fails.
    makeDirs("/sys/class/net/can0/operstate");
    int state = 42;
    const int before = openDescriptorCount();
    EXPECT_EQ(canInf_getState(0, &state), -1);
    EXPECT_EQ(state, 42);
    EXPECT_EQ(openDescriptorCount(), before);
    const auto entries = logEntriesContaining("failed to read can state!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 11);
}

TEST_F(CanStateTest, ANullStateIsRefused)
{
    setOperstate(0, "up\n");
    const int before = openDescriptorCount();
    EXPECT_EQ(canInf_getState(0, nullptr), -1);
    EXPECT_EQ(openDescriptorCount(), before);
}

// The operstate file as a FIFO that the test holds open for writing: the
// call's read waits there until the test writes, long enough for a program
// started meanwhile to show whether it got the call's descriptor.
TEST_F(CanStateTest, AProgramStartedDuringTheCallDoesNotGetTheOperstateFile)
{
    const std::string path = "/sys/class/net/can0/operstate";
    makeDirs("/sys/class/net/can0");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO read-write does not wait for a peer on Linux, and the write end it holds
    // makes the call's read block instead of meeting end of file.
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Taken after the FIFO is opened, so the test's own descriptor is not mistaken for the call's.
    const std::vector<OpenDescriptor> before = openDescriptors();

    int state = -1;
    int rc = -1;
    std::thread call([&] { rc = canInf_getState(0, &state); });
    std::vector<OpenDescriptor> ours;
    const bool opened = waitFor([&] {
        ours = openedSince(before);
        return !ours.empty();
    });
    if (opened) {
        const SpawnedProgram program;
        EXPECT_TRUE(program.started());
        const std::vector<OpenDescriptor> theirs = program.descriptors();
        EXPECT_FALSE(theirs.empty());
        for (const OpenDescriptor &d : sameFiles(ours, theirs))
            ADD_FAILURE() << "the program holds descriptor " << d.fd << " -> " << d.target;
    }
    // Runs even when the file was never seen open, since a call still waiting in read would block
    // the join. The assertion on opened comes after the join because leaving with a joinable
    // thread terminates the process.
    EXPECT_EQ(write(writer, "up\n", 3), 3);
    call.join();
    close(writer);
    ASSERT_TRUE(opened) << "the call never opened the file";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(state, CAN_STATE_UP);
}

} // namespace
