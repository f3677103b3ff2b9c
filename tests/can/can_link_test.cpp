// SPDX-License-Identifier: MIT
// Link commands, through recording fakes of ifconfig and ip placed first on
// PATH: each invocation appends its command line to a log, and its exit code
// comes from the environment.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "can_fixture.h"
#include "can_inf.h"
#include "files.h"
#include "net_sandbox.h"
#include "skip.h"

using namespace tavik::test;

namespace {

// Only the tests that open a channel need the interfaces of the sandbox.
class CanLinkTest : public SandboxedCanTest<CanLinkTest, SandboxNeed::SomeTests> {
public:
    static bool enterSandbox(std::string *why)
    {
        return enterNetSandbox({"lnxcan1", "lnxcan2", "can2"}, why);
    }

    static void SetUpTestSuite()
    {
        // The real ip creates the interfaces, before the fakes take over.
        SandboxedCanTest::SetUpTestSuite();
        char tmpl[] = "/tmp/tavik-link-XXXXXX";
        dir_ = mkdtemp(tmpl);
        writeTool("ifconfig", "case \"$*\" in *' up') exit ${FAKE_IFCONFIG_UP_EXIT:-0};; esac\n"
                              "exit ${FAKE_IFCONFIG_DOWN_EXIT:-0}\n");
        writeTool("ip", "exit ${FAKE_IP_EXIT:-0}\n");
        const std::string path = dir_ + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("TAVIK_FAKE_LOG", (dir_ + "/calls").c_str(), 1);
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

protected:
    void SetUpInSuite() override
    {
        std::filesystem::remove(dir_ + "/calls");
        unsetenv("FAKE_IFCONFIG_UP_EXIT");
        unsetenv("FAKE_IFCONFIG_DOWN_EXIT");
        unsetenv("FAKE_IP_EXIT");
    }

    static void writeTool(const std::string &name, const std::string &body)
    {
        const std::string file = dir_ + "/" + name;
        writeFile(file, "#!/bin/sh\necho \"" + name + " $*\" >> \"$TAVIK_FAKE_LOG\"\n" + body);
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    static std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static inline std::string dir_;
};

TEST_F(CanLinkTest, SetBitrateRunsDownSetUpOnTheChannelsInterface)
{
    EXPECT_EQ(can_set_bitrate(0, 500000), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "ifconfig lnxcan1 down",
                           "ip link set lnxcan1 type can bitrate 500000 restart-ms 1000",
                           "ifconfig lnxcan1 up",
                       }));
    EXPECT_EQ(g_baseInfo[0].bitrate, 500000);
    const auto entries = logEntriesContaining("dev:lnxcan1, bitrate = 500000");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 15);
}

TEST_F(CanLinkTest, TheResultIsSystemsStatusUnchanged)
{
    struct Case {
        const char *name;
        const char *ipExit;
        const char *downExit;
        const char *upExit;
        bool shellStarts;
        int status; // of the whole list, as system() reports it
    };
    const Case cases[] = {
        {"all succeed", "0", "0", "0", true, 0},
        {"a refused bit rate alone does not fail the command", "2", "0", "0", true, 0},
        {"a failed down step alone does not fail the command", "0", "1", "0", true, 0},
        {"the final ifconfig decides", "0", "0", "3", true, W_EXITCODE(3, 0)},
        {"everything fails", "2", "1", "4", true, W_EXITCODE(4, 0)},
        {"no process for the shell can be made", "0", "0", "0", false, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("FAKE_IP_EXIT", c.ipExit, 1);
        setenv("FAKE_IFCONFIG_DOWN_EXIT", c.downExit, 1);
        setenv("FAKE_IFCONFIG_UP_EXIT", c.upExit, 1);
        g_baseInfo[1].bitrate = 1;
        failShells(c.shellStarts ? 0 : 2, EAGAIN);
        EXPECT_EQ(can_set_bitrate(1, 250000), c.status);
        EXPECT_EQ(g_baseInfo[1].bitrate, 250000) << "stored whatever the outcome";
        EXPECT_EQ(can_reopen(1), c.status);
    }
}

TEST_F(CanLinkTest, TheBitRateIsPassedUncheckedAndStoredFirst)
{
    setenv("FAKE_IFCONFIG_UP_EXIT", "1", 1);
    EXPECT_NE(can_set_bitrate(2, -2147483647 - 1), 0);
    EXPECT_EQ(g_baseInfo[2].bitrate, -2147483647 - 1);
    EXPECT_EQ(calls().at(1), "ip link set can2 type can bitrate -2147483648 restart-ms 1000");
}

TEST_F(CanLinkTest, ReopenTakesTheInterfaceDownAndUpAndChangesNothing)
{
    CAN_BASE_INFO before[3];
    memcpy(before, g_baseInfo, sizeof(before));
    EXPECT_EQ(canInf_reOpen(2), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"ifconfig can2 down", "ifconfig can2 up"}));
    EXPECT_EQ(memcmp(before, g_baseInfo, sizeof(before)), 0);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanLinkTest, ABadChannelOrABadInterfaceNameRunsNothing)
{
    EXPECT_EQ(can_set_bitrate(3, 500000), -1);
    EXPECT_EQ(can_reopen(3), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 2u) << "one statement per function";

    const char *names[] = {"lnxcan1;touch /tmp/x", "$(reboot)", "-a", "", "abcdefghijklmnop", "a b"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        g_baseInfo[0].canDev = const_cast<char *>(name);
        g_baseInfo[0].bitrate = 1;
        EXPECT_EQ(can_set_bitrate(0, 500000), -1);
        EXPECT_EQ(can_reopen(0), -1);
        EXPECT_EQ(g_baseInfo[0].bitrate, 1);
    }
    g_baseInfo[0].canDev = nullptr;
    EXPECT_EQ(can_set_bitrate(0, 500000), -1);
    EXPECT_EQ(can_reopen(0), -1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(CanLinkTest, ACommandThatWouldNotFitItsBufferIsNotRun)
{
    g_baseInfo[1].canDev = const_cast<char *>("abcdefghijklmno");
    // 127 characters: fits with its NUL.
    EXPECT_EQ(can_set_bitrate(1, 1000000), 0);
    EXPECT_EQ(calls().at(1), "ip link set abcdefghijklmno type can bitrate 1000000 restart-ms 1000");
    std::filesystem::remove(dir_ + "/calls");
    // 131 characters: would be cut inside the last command.
    EXPECT_EQ(can_set_bitrate(1, -2147483647 - 1), -1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(can_reopen(1), 0) << "the shorter restart command fits";
}

TEST_F(CanLinkTest, AnOpenChannelKeepsItsSocketAndLosesThePendingLinkError)
{
    if (!sandboxed())
        TAVIK_SKIP(whyNotSandboxed());
    enableFakeCanSockets(true);
    ASSERT_EQ(can_init(0), 0);
    const int fd = g_baseInfo[0].socket;
    const int afterOpen = soErrorReads(fd);
    EXPECT_EQ(can_set_bitrate(0, 125000), 0);
    EXPECT_EQ(soErrorReads(fd), afterOpen + 1);
    EXPECT_EQ(can_reopen(0), 0);
    EXPECT_EQ(soErrorReads(fd), afterOpen + 2);
    EXPECT_EQ(g_baseInfo[0].socket, fd);
}

TEST_F(CanLinkTest, InitOpensThenSetsTheBitRateAndOrsTheResults)
{
    if (!sandboxed())
        TAVIK_SKIP(whyNotSandboxed());
    enableFakeCanSockets(true);
    CAN_INF_CFG_STRU cfg{1, 1000000};
    EXPECT_EQ(canInf_init(&cfg), 0);
    EXPECT_GE(g_baseInfo[1].socket, 0);
    EXPECT_EQ(g_baseInfo[1].bitrate, 1000000);
    EXPECT_EQ(calls().at(1), "ip link set lnxcan2 type can bitrate 1000000 restart-ms 1000");

    // A failing final ifconfig shows through unchanged when the open worked.
    setenv("FAKE_IFCONFIG_UP_EXIT", "5", 1);
    const int status = canInf_init(&cfg);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(CanLinkTest, InitStillSetsTheBitRateWhenTheOpenFails)
{
    // No CAN sockets on this host: the open fails, the command still runs.
    CAN_INF_CFG_STRU cfg{2, 250000};
    EXPECT_EQ(canInf_init(&cfg), -1);
    EXPECT_EQ(g_baseInfo[2].socket, -1);
    EXPECT_EQ(g_baseInfo[2].bitrate, 250000);
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(CanLinkTest, InitRefusesANullConfigurationAndBadChannels)
{
    EXPECT_EQ(canInf_init(nullptr), -1);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logEntries().empty());

    CAN_INF_CFG_STRU cfg{5, 500000};
    EXPECT_EQ(canInf_init(&cfg), -1);
    EXPECT_TRUE(calls().empty());
    // can_init's and can_set_bitrate's own statements.
    const auto entries = logEntriesContaining(kBadChannelText);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].text, entries[1].text) << "written from two different lines";
}

} // namespace
