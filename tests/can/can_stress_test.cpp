// SPDX-License-Identifier: MIT
// Channels opened, reopened, refused and closed over and over: every
// socket a cycle makes is closed again and memory stays flat. The host has
// no CAN sockets, so socket() and bind() are the stand-ins'; the interfaces
// are those of a private network namespace.
#include <string>
#include <vector>

#include "can_fixture.h"
#include "descriptors.h"
#include "net_sandbox.h"
#include "stress.h"

using namespace tavik::test;

namespace {

class CanStressTest : public SandboxedCanTest<CanStressTest> {
public:
    static bool enterSandbox(std::string *why) { return enterNetSandbox({"lnxcan1", "lnxcan2"}, why); }

protected:
    void SetUpInSuite() override { enableFakeCanSockets(true); }
};

// The ways an open of a closed channel fails; each must close what it made.
enum class Refusal { NoSocket, NoInterface, NoBind };

// Refuses an open of channel 1, then puts the channel back as it was.
void expectRefusedOpen(Refusal refusal)
{
    switch (refusal) {
    case Refusal::NoSocket:
        failCanSockets(1, EMFILE);
        break;
    case Refusal::NoInterface:
        g_baseInfo[1].canDev = const_cast<char *>("nosuchcan");
        break;
    case Refusal::NoBind:
        failCanBinds(1, EADDRINUSE);
        break;
    }
    EXPECT_EQ(can_init(1), -1);
    EXPECT_EQ(g_baseInfo[1].socket, -1);
    g_baseInfo[1].canDev = const_cast<char *>("lnxcan2");
    failCanSockets(0, 0);
    failCanBinds(0, 0);
}

TEST_F(CanStressTest, OpensReopensAndRefusedOpensLeaveNoDescriptorOrMemoryBehind)
{
    const Refusal refusals[] = {Refusal::NoSocket, Refusal::NoInterface, Refusal::NoBind};
    runStressCycles([&](int i) {
        ASSERT_EQ(can_init(0), 0);
        ASSERT_EQ(can_init(0), 0) << "reopen"; // closes the socket it held first
        ASSERT_NO_FATAL_FAILURE(expectRefusedOpen(refusals[i % 3]));
        ASSERT_EQ(can_DeInit(0), 0);
        ASSERT_EQ(g_baseInfo[0].socket, -1);
        resetFakeCan(); // the stand-in's far ends and records
    });
}

} // namespace
