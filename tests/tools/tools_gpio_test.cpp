// SPDX-License-Identifier: MIT
// tavik-gpio on a sysfs tree laid out in a sandbox: what info lists, and
// the pins' state the tool leaves as it found it. Against real pins:
// tests/tools/tools_target_test.sh on the virtual controller.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "mount_sandbox.h"
#include "skip.h"
#include "tool_paths.h"
#include "tool_run.h"

using namespace std::chrono_literals;

namespace {

using tavik::test::run;
using tavik::test::Tool;
using Result = tavik::test::ToolResult;

class GpioInfo : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!tavik::test::enterSysClassSandbox(&why))
            TAVIK_SKIP(why);
        sandboxed_ = true;
        // The chips' character devices are the host's own.
        if (access("/dev/gpiochip0", F_OK) == 0)
            TAVIK_SKIP("this host has GPIO chips of its own in /dev");
        tavik::test::removeTree(kRoot);
    }
    // The sandbox outlasts the test in this process: the tests after it
    // must meet a host without sysfs GPIO again.
    void TearDown() override
    {
        if (sandboxed_)
            tavik::test::removeTree(kRoot);
    }
    bool sandboxed_ = false;
    // /sys/class/gpio itself, with its export and unexport files.
    static void sysfsRoot()
    {
        tavik::test::makeDirs(kRoot);
        tavik::test::writeFile(kRoot + "/export", "");
        tavik::test::writeFile(kRoot + "/unexport", "");
    }
    static void entry(const std::string &name, const std::vector<std::pair<std::string, std::string>> &attrs)
    {
        tavik::test::makeDirs(kRoot + "/" + name);
        for (const auto &[attr, value] : attrs)
            tavik::test::writeFile(kRoot + "/" + name + "/" + attr, value + "\n");
    }
    static void chip(const std::string &name, const char *base, const char *ngpio, const char *label)
    {
        entry(name, {{"base", base}, {"ngpio", ngpio}, {"label", label}});
    }
    // The chip's device link, to the GPIO device itself as a simulator's
    // is, or to a parent device that holds it, as a platform chip's does.
    static void deviceIs(const std::string &name, const std::string &gpioDevice)
    {
        ASSERT_EQ(symlink(("../../../" + gpioDevice).c_str(), (kRoot + "/" + name + "/device").c_str()), 0);
    }
    static void deviceHolds(const std::string &name, const std::string &gpioDevice)
    {
        tavik::test::makeDirs(kRoot + "/" + name + "/device/" + gpioDevice);
    }
    static void pin(int n, const char *direction, const char *value, const char *edge,
                    const char *activeLow = "0")
    {
        entry("gpio" + std::to_string(n),
              {{"direction", direction}, {"value", value}, {"edge", edge}, {"active_low", activeLow}});
    }
    static std::string attr(int n, const char *name)
    {
        return tavik::test::readFile(kRoot + "/gpio" + std::to_string(n) + "/" + name);
    }
    inline static const std::string kRoot = "/sys/class/gpio";
};

TEST_F(GpioInfo, ListsEachChipByItsDeviceAndNumbersAndUnderItItsExportedPins)
{
    // As the kernel lays it out: export files beside the entries, chips
    // and pins in no order, numbers that sort differently as text, sysfs
    // names that are not the devices' names.
    sysfsRoot();
    chip("gpiochip504", "504", "8", "9030000.pl061");
    deviceHolds("gpiochip504", "gpiochip0");
    chip("gpiochip0", "0", "64", "vgpio");
    deviceIs("gpiochip0", "gpiochip1");
    pin(17, "out", "1", "none");
    pin(5, "in", "0", "both", "1");
    pin(510, "in", "1", "rising");
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "/dev/gpiochip1: 0-63 \"vgpio\" sysfs gpiochip0\n"
                     "    5 in 0 both active-low\n"
                     "    17 out 1 none active-high\n"
                     "/dev/gpiochip0: 504-511 \"9030000.pl061\" sysfs gpiochip504\n"
                     "    510 in 1 rising active-high\n");
}

TEST_F(GpioInfo, AnAttributeThatCannotBeReadShowsAsAQuestionMarkAndFailsWithOneLine)
{
    chip("gpiochip0", "0", "64", "vgpio");
    pin(5, "in", "0", "both");
    entry("gpio6", {{"direction", "in"}, {"edge", "none"}, {"active_low", "0"}});
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "?: 0-63 \"vgpio\" sysfs gpiochip0\n"
                     "    5 in 0 both active-high\n"
                     "    6 in ? none active-high\n");
    EXPECT_EQ(r.err, "tavik-gpio: info /sys/class/gpio/gpio6/value: No such file or directory\n");
}

TEST_F(GpioInfo, WithoutAnyChipFailsWithOneLine)
{
    const Result r = run(kTavikGpio, {"info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-gpio: info /sys/class/gpio, /dev/gpiochip*: no GPIO chip\n");
}

// --- tavik-gpio leaves the pins as it found them ----------------------------------

TEST_F(GpioInfo, GetKeepsAPinThatWasExportedAndUnexportGivesItBack)
{
    sysfsRoot();
    pin(5, "in", "1", "none");
    const Result got = run(kTavikGpio, {"get", "5"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "1\n");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "exported before the get";
    const Result given = run(kTavikGpio, {"unexport", "5"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out + given.err, "");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "5");
}

TEST_F(GpioInfo, WatchRefusesAnOutputBeforeItChangesAnyPin)
{
    sysfsRoot();
    pin(5, "in", "0", "none");
    pin(17, "out", "1", "none");
    const Result r = Tool(kTavikGpio, {"watch", "5", "17"}).wait(10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavik-gpio: watch 17: an output; watch takes inputs only, as the kernel reports no "
                     "edges on an output\n");
    EXPECT_EQ(attr(17, "direction"), "out\n");
    EXPECT_EQ(attr(17, "value"), "1\n");
    EXPECT_EQ(attr(5, "edge"), "none\n");
    EXPECT_EQ(attr(17, "edge"), "none\n");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "both were exported before";
}

TEST_F(GpioInfo, WatchPutsBackTheEdgeOfAnInputItFoundExported)
{
    sysfsRoot();
    pin(5, "in", "0", "rising");
    Tool watch(kTavikGpio, {"watch", "5"});
    // The library writes the name alone over what the file held.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (attr(5, "edge").rfind("both", 0) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(attr(5, "edge").rfind("both", 0), 0u) << attr(5, "edge");
    watch.signal(SIGTERM);
    const Result r = watch.wait(10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(attr(5, "edge"), "rising\n");
    EXPECT_EQ(attr(5, "direction"), "in\n");
    EXPECT_EQ(tavik::test::readFile(kRoot + "/unexport"), "") << "exported before the watch";
}

// The tool turns each word into the library's number for it, and the
// library writes its word for that number: the word given must be the word
// the pin gets.
TEST_F(GpioInfo, EachEdgeAndDirectionWordReachesThePinAsItself)
{
    sysfsRoot();
    pin(5, "in", "0", "none");
    struct Case {
        const char *command;
        const char *word;
        const char *attribute;
    };
    const Case kCases[] = {
        {"edge", "rising", "edge"}, {"edge", "falling", "edge"},       {"edge", "both", "edge"},
        {"edge", "none", "edge"},   {"direction", "out", "direction"}, {"direction", "in", "direction"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.word);
        // Emptied first: the library writes the word alone over what the
        // file held, and a regular file keeps the rest.
        tavik::test::writeFile(kRoot + "/gpio5/" + c.attribute, "");
        const Result r = run(kTavikGpio, {c.command, "5", c.word});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string got = attr(5, c.attribute);
        EXPECT_TRUE(got == c.word || got == std::string(c.word) + "\n") << got;
    }
}

} // namespace
