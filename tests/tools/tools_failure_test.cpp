// SPDX-License-Identifier: MIT
// The bring-up tools' failing operations on a host without the devices:
// status 1 and one line naming the operation and its cause.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "skip.h"
#include "tool_paths.h"
#include "tool_run.h"

namespace {

using tavik::test::lineCount;
using tavik::test::printCommandLine;
using tavik::test::run;
using Result = tavik::test::ToolResult;

// Runs the tools on operations that must fail and checks the exit status and the text on standard
// error. Rows of a table feed one parameterized test, which checks how the error line starts and
// that something follows; the later tests check the cause itself, first for the serial tool and
// then for CAN on a kernel without it. The expected results depend on what the host lacks, so the
// same row can end differently on a machine that has the device.
struct FailureCase {
    const char *tool;
    std::vector<std::string> args;
    const char *prefix; // of the one line on standard error; the cause follows
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase; otherwise a failing case prints as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { printCommandLine(c.tool, c.args, os); }

class ToolFailure : public testing::TestWithParam<FailureCase> {};

// This host has no CAN interface of the library's table, no GPIO pin 99999
// and no such tty.
TEST_P(ToolFailure, ExitsOneWithOneLineNamingTheOperationAndTheCause)
{
    const FailureCase &c = GetParam();
    const Result r = run(c.tool, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    // A search from the back limited to position 0 can match only at the start, so 0 means the
    // line begins with the prefix.
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    // The 1 is for the newline: "tavik-can: can_init can2: " has 26 characters, so 27 would be a
    // line without a cause and at least 28 are needed.
    EXPECT_GT(r.err.size(), std::strlen(c.prefix) + 1) << "no cause: " << r.err;
}

// Channel numbers come back as names in the expected text: 0 as lnxcan1, 1 as lnxcan2, 2 as can2.
const FailureCase kFailureCases[] = {
    {kTavikCan, {"send", "0", "123#DEADBEEF"}, "tavik-can: can_init lnxcan1: "},
    {kTavikCan, {"dump", "-n", "1", "1", "123:7FF"}, "tavik-can: can_init lnxcan2: "},
    {kTavikCan, {"send", "can2", "123#DEADBEEF"}, "tavik-can: can_init can2: "},
    {kTavikCan, {"gen", "-n", "1", "lnxcan2"}, "tavik-can: can_init lnxcan2: "},
    {kTavikCan, {"gen", "-n", "1", "-R", "-e", "-D", "0102", "0"}, "tavik-can: can_init lnxcan1: "},
    // Several channels: the first that fails, once.
    {kTavikCan, {"dump", "-d", "-e", "-r", "4096", "2", "0", "123:7FF"}, "tavik-can: can_init can2: "},
    {kTavikCan, {"dump", "any"}, "tavik-can: can_init lnxcan1: "},
    {kTavikCan, {"state"}, "tavik-can: can_get_bus_state lnxcan1: "},
    {kTavikGpio, {"get", "99999"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikGpio, {"set", "99999", "1"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikGpio, {"watch", "-n", "1", "99999"}, "tavik-gpio: gpio_export 99999: "},
    {kTavikSerial, {"/nonexistent/tty", "send", "x"}, "tavik-serial: serial_open /nonexistent/tty: "},
    {kTavikSerial, {"/dev/null", "listen"}, "tavik-serial: serial_open /dev/null: "},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolFailure, testing::ValuesIn(kFailureCases));

TEST(ToolFailureCause, IsTheSystemErrorText)
{
    EXPECT_EQ(run(kTavikSerial, {"/nonexistent/tty", "request", "x"}).err,
              "tavik-serial: serial_open /nonexistent/tty: No such file or directory\n");
    // /dev/null exists and opens, but is no terminal, so this reaches a later failure than the
    // missing path above.
    EXPECT_EQ(run(kTavikSerial, {"/dev/null", "send", "x"}).err,
              "tavik-serial: serial_open /dev/null: Inappropriate ioctl for device\n");
}

bool kernelHasCan()
{
    const int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, 1 /* CAN_RAW */);
    if (s >= 0)
        close(s);
    // Only EAFNOSUPPORT counts as no CAN; any other failure makes the test below skip. errno is
    // read only when socket() failed, so close() cannot disturb it.
    return s >= 0 || errno != EAFNOSUPPORT;
}

TEST(ToolFailureCause, AKernelWithoutCanIsSaidSoWithWhereToRunTheTool)
{
    if (kernelHasCan())
        TAVIK_SKIP("needs a kernel without CAN sockets");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"send", "0", "123#00"}, std::vector<std::string>{"dump", "lnxcan2"},
          std::vector<std::string>{"gen", "-n", "1", "2"}, std::vector<std::string>{"reopen", "0"},
          std::vector<std::string>{"bitrate", "1", "500000"}, std::vector<std::string>{"state", "can2"},
          std::vector<std::string>{"state"}, std::vector<std::string>{"dump", "any"},
          std::vector<std::string>{"dump", "0", "1"}}) {
        SCOPED_TRACE(args.front());
        const Result r = run(kTavikCan, args);
        EXPECT_EQ(r.status, 1);
        // One line is expected even where two channels are named, as in "dump 0 1".
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("this kernel has no CAN support"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the virtual controller (virtual-controller/run)"), std::string::npos) << r.err;
    }
}

} // namespace
