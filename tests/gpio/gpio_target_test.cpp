// SPDX-License-Identifier: MIT
// The GPIO family on real lines: the virtual controller's simulated GPIO
// chip, lines 0..63. `vgpio set LINE 0|1` drives an input line's level
// (with the edges a real pin fires), `vgpio fail LINE ERRNO` makes reads of
// its value fail until `vgpio fail LINE 0`. Runs against the real kernel
// when TAVIK_TARGET_GPIO=1; elsewhere every test is skipped. The target
// suite runs it twice: on sysfs GPIO (TAVIK_GPIO_INTERFACE=sysfs) and with
// /sys/class/gpio hidden (TAVIK_GPIO_INTERFACE=chardev), where the library
// requests the lines through /dev/gpiochip* and holds them until the
// process exits. The tests expect the same of both; what they read of the
// kernel themselves comes from where each interface keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"
#include "tavik_unique_fd.h"

using namespace tavik::test;

namespace {

bool onTarget()
{
    const char *flag = getenv("TAVIK_TARGET_GPIO");
    return flag != nullptr && strcmp(flag, "1") == 0;
}

constexpr char kInterfaceVariable[] = "TAVIK_GPIO_INTERFACE";
constexpr char kDebugGpio[] = "/sys/kernel/debug/gpio";

// The interface the runner asked for, else the one this kernel offers.
bool onSysfs()
{
    const char *asked = getenv(kInterfaceVariable);
    if (asked != nullptr && strcmp(asked, "sysfs") == 0)
        return true;
    if (asked != nullptr && strcmp(asked, "chardev") == 0)
        return false;
    return pathExists(kExportFile);
}

// Who holds a line the library made available, in the kernel's words.
std::string ourHolder() { return onSysfs() ? "sysfs" : "tavik_hal"; }

// A global pin number as the kernel lists it in debugfs: under the head
// "gpiochipN: GPIOs A-B, ..." of its chip, and, once requested, a line
// " gpio-P   (NAME|CONSUMER) in  hi ...".
struct KernelLine {
    std::string chip; // gpiochipN, empty when no chip has the number
    int first = 0;    // the chip's first global number
    std::string holder;
};

KernelLine kernelLine(int pin)
{
    std::istringstream in(readFile(kDebugGpio));
    const std::string tag = " gpio-" + std::to_string(pin) + " ";
    KernelLine found;
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
        unsigned chip = 0;
        int first = 0;
        int last = 0;
        if (sscanf(line.c_str(), "gpiochip%u: GPIOs %d-%d", &chip, &first, &last) == 3) {
            ours = pin >= first && pin <= last;
            if (ours) {
                found.chip = "gpiochip" + std::to_string(chip);
                found.first = first;
            }
            continue;
        }
        const size_t bar = line.find('|');
        const size_t end = line.find(')', bar);
        if (ours && line.rfind(tag, 0) == 0 && bar != std::string::npos && end != std::string::npos) {
            found.holder = line.substr(bar + 1, end - bar - 1);
            found.holder.erase(found.holder.find_last_not_of(' ') + 1);
        }
    }
    return found;
}

std::string holderOf(int pin) { return kernelLine(pin).holder; }

// The kernel's flags of a line, read on its chip's character device (both
// interfaces' requests show there); 0 when it cannot be read.
uint64_t lineFlags(int pin)
{
    const KernelLine where = kernelLine(pin);
    if (where.chip.empty())
        return 0;
    const tavik::UniqueFd chip(open(("/dev/" + where.chip).c_str(), O_RDONLY | O_CLOEXEC));
    gpio_v2_line_info info{};
    info.offset = static_cast<uint32_t>(pin - where.first);
    if (!chip || ioctl(chip.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0)
        return 0;
    return info.flags;
}

std::string kernelDirection(int pin)
{
    const uint64_t flags = lineFlags(pin);
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0)
        return "out";
    return (flags & GPIO_V2_LINE_FLAG_INPUT) != 0 ? "in" : "?";
}

// The edge the kernel detects on a line: sysfs keeps it in the pin's edge
// file, a request in the line's flags.
std::string kernelEdge(int pin)
{
    if (onSysfs()) {
        std::string edge = readFile(pinFile(pin, "edge"));
        return edge.substr(0, edge.find('\n'));
    }
    const uint64_t flags = lineFlags(pin);
    const bool rising = (flags & GPIO_V2_LINE_FLAG_EDGE_RISING) != 0;
    const bool falling = (flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) != 0;
    return rising && falling ? "both" : rising ? "rising" : falling ? "falling" : "none";
}

// The monitor's copies of held requests: every descriptor on a line beyond
// the one the library holds it by.
int requestCopies()
{
    const std::multiset<std::string> lines = heldLines();
    int copies = 0;
    for (auto it = lines.begin(); it != lines.end(); it = lines.upper_bound(*it))
        copies += static_cast<int>(lines.count(*it)) - 1;
    return copies;
}

int64_t nsOf(const timespec &ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nsOf(now);
}

class TargetGpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onTarget())
            TAVIK_SKIP("needs the virtual controller's GPIO lines: run there with TAVIK_TARGET_GPIO=1");
        before_ = openTargets();
    }
    void TearDown() override
    {
        if (!onTarget())
            return;
        gpio_epoll_exit();
        EXPECT_TRUE(released()) << "descriptors left after the stop";
        // A request stays held until the process exits: each test sets the
        // direction and edge it needs.
        if (onSysfs()) {
            for (int pin : used_)
                std::ofstream("/sys/class/gpio/unexport") << pin;
        }
    }

    void vgpio(const std::string &args)
    {
        EXPECT_EQ(system(("vgpio " + args).c_str()), 0) << "vgpio " << args;
    }
    // An exported input line at the given level with the given edge (0..3).
    void inputLine(int pin, int level, int edge)
    {
        used_.push_back(pin);
        ASSERT_EQ(gpio_export(pin), 0);
        ASSERT_TRUE(waitFor([&] { return holderOf(pin) == ourHolder(); })) << readFile(kDebugGpio);
        ASSERT_EQ(gpio_direction_set(pin, 0), 0);
        vgpio("set " + std::to_string(pin) + " " + std::to_string(level));
        ASSERT_EQ(gpio_edge(pin, edge), 0);
    }
    bool released()
    {
        return waitFor([&] { return monitorDescriptors(before_) + requestCopies() == 0; });
    }
    // The monitor has done its first cycle: on sysfs a fresh value
    // descriptor reports one event on the first wait after it joined the
    // set. A fresh copy of a request has none (the library drops what came
    // before it): there the first cycle comes with the first edge.
    void awaitFirstCycle(OutputCapture &out, int pins)
    {
        if (onSysfs()) {
            ASSERT_TRUE(waitFor([&] { return countOf(out.text(), "read:") >= pins; })) << out.text();
        }
    }

    gpio_epoll_properiy_s &rec = g_epoll;
    std::vector<int> used_;
    std::multiset<std::string> before_;
};

TEST_F(TargetGpioTest, TheLibraryUsesTheInterfaceTheRunnerAskedFor)
{
    const char *asked = getenv(kInterfaceVariable);
    if (asked == nullptr)
        TAVIK_SKIP("the runner names the interface to meet: TAVIK_GPIO_INTERFACE=sysfs or chardev");
    const std::string interface = asked;
    ASSERT_TRUE(interface == "sysfs" || interface == "chardev") << kInterfaceVariable << "=" << interface;
    const bool sysfs = interface == "sysfs";
    ASSERT_EQ(pathExists(kExportFile), sysfs) << "sysfs GPIO is " << (sysfs ? "missing" : "not hidden");

    used_.push_back(60);
    ASSERT_EQ(gpio_export(60), 0);
    EXPECT_TRUE(waitFor([] { return !holderOf(60).empty(); })) << readFile(kDebugGpio);
    EXPECT_EQ(holderOf(60), sysfs ? "sysfs" : "tavik_hal") << readFile(kDebugGpio);
    EXPECT_EQ(pathExists(pinDir(60)), sysfs);
    // On the character device this process holds it, as line 60 of the
    // simulator's chip: one request descriptor, none on sysfs.
    const KernelLine where = kernelLine(60);
    EXPECT_EQ(heldLines().count(where.chip + ":" + std::to_string(60 - where.first)), sysfs ? 0u : 1u);
}

// Neighbours at opposite levels: a pin number off by one, or mapped to
// the wrong chip, reads the other level or none.
TEST_F(TargetGpioTest, PinNIsLineNOfTheSimulatorOnEitherInterface)
{
    const int pins[] = {0, 1, 2, 31, 32, 33, 62, 63};
    for (int pin : pins) {
        used_.push_back(pin);
        ASSERT_EQ(gpio_export(pin), 0) << pin;
        ASSERT_EQ(gpio_direction_set(pin, 0), 0) << pin;
    }
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(pins); ++i)
            vgpio("set " + std::to_string(pins[i]) + " " + std::to_string((i + round) % 2));
        for (size_t i = 0; i < std::size(pins); ++i)
            EXPECT_EQ(gpio_val_get(pins[i]), static_cast<int>((i + round) % 2)) << "pin " << pins[i];
    }
    for (int pin : pins) {
        const KernelLine line = kernelLine(pin);
        EXPECT_EQ(line.first, 0) << pin << " lies on " << line.chip;
        EXPECT_EQ(line.holder, ourHolder()) << "pin " << pin << "\n" << readFile(kDebugGpio);
        EXPECT_EQ(kernelDirection(pin), "in") << pin;
    }

    // The other chip's numbers start at its own base, above the simulator's.
    for (int pin : {504, 511}) {
        used_.push_back(pin);
        ASSERT_EQ(gpio_export(pin), 0) << pin;
        const KernelLine line = kernelLine(pin);
        EXPECT_EQ(line.first, 504) << pin << " lies on " << line.chip;
        EXPECT_NE(line.chip, kernelLine(0).chip);
        EXPECT_TRUE(waitFor([&] { return holderOf(pin) == ourHolder(); })) << readFile(kDebugGpio);
        const int value = gpio_val_get(pin);
        EXPECT_TRUE(value == 0 || value == 1) << pin << ": " << value;
    }
}

TEST_F(TargetGpioTest, PinFunctionsDriveARealLineAndTheKernelsRefusalsFail)
{
    used_.push_back(10);
    ASSERT_EQ(gpio_export(10), 0);
    ASSERT_TRUE(waitFor([] { return holderOf(10) == ourHolder(); })) << readFile(kDebugGpio);
    EXPECT_EQ(gpio_export(10), 0); // exported: nothing written, so no EBUSY

    ASSERT_EQ(gpio_direction_set(10, 1), 0);
    EXPECT_EQ(kernelDirection(10), "out");
    char dir[16] = {};
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(10, dir, sizeof(dir)), 0);
        EXPECT_EQ(out.text(), "pinnum:10");
    }
    EXPECT_STREQ(dir, "out\n");
    EXPECT_EQ(gpio_val_set(10, 1), 0);
    EXPECT_EQ(gpio_val_get(10), 1);
    EXPECT_EQ(gpio_val_set(10, 0), 0);
    EXPECT_EQ(gpio_val_get(10), 0);
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_edge(10, 1), -1); // no edges on an output
        EXPECT_EQ(out.text(), "Failed to set edge!\n");
    }

    ASSERT_EQ(gpio_direction_set(10, 0), 0);
    EXPECT_EQ(kernelDirection(10), "in");
    memset(dir, 0, sizeof(dir));
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(10, dir, sizeof(dir)), 0);
    }
    EXPECT_STREQ(dir, "in\n");
    EXPECT_EQ(gpio_val_set(10, 1), -1); // no values on an input
    vgpio("set 10 1");
    EXPECT_EQ(gpio_val_get(10), 1);
    vgpio("set 10 0");
    EXPECT_EQ(gpio_val_get(10), 0);

    const char *names[] = {"none", "rising", "falling", "both"};
    for (int edge = 0; edge < 4; ++edge) {
        EXPECT_EQ(gpio_edge(10, edge), 0);
        EXPECT_EQ(kernelEdge(10), names[edge]);
    }

    // An input with an edge becomes an output, and an input again detects
    // that edge once more.
    ASSERT_EQ(gpio_direction_set(10, 1), 0);
    EXPECT_EQ(kernelDirection(10), "out");
    ASSERT_EQ(gpio_direction_set(10, 0), 0);
    EXPECT_EQ(kernelDirection(10), "in");
    EXPECT_EQ(kernelEdge(10), "both");
}

TEST_F(TargetGpioTest, ValueGetExportsALineItCannotOpen)
{
    used_.push_back(11);
    // The first use of line 11 in this process: only sysfs has to let go.
    if (onSysfs())
        std::ofstream("/sys/class/gpio/unexport") << 11;
    ASSERT_EQ(holderOf(11), "") << readFile(kDebugGpio);
    EXPECT_GE(gpio_val_get(11), 0);
    EXPECT_EQ(holderOf(11), ourHolder()) << readFile(kDebugGpio);
    EXPECT_EQ(pathExists(pinDir(11)), onSysfs());
}

TEST_F(TargetGpioTest, ConfiguredEdgesWakeTheMonitorToRereadEveryPin)
{
    inputLine(20, 0, 3); // both
    inputLine(21, 1, 1); // rising
    inputLine(22, 0, 0); // none
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({20, 21, 22}), 0);
    awaitFirstCycle(out, 3);
    const int fd20 = word(rec.fd[0]);
    const int fd21 = word(rec.fd[1]);
    const int fd22 = word(rec.fd[2]);

    size_t mark = out.text().size();
    auto since = [&] { return out.text().substr(mark); };
    vgpio("set 20 1");
    ASSERT_TRUE(waitFor([&] { return countOf(since(), "read:") == 3; })) << since();
    EXPECT_EQ(since(), printedRead(fd20, 1) + printedRead(fd21, 1) + printedRead(fd22, 0));
    EXPECT_EQ(gpio_val_get_buf(20), 1);

    // Edges that are not configured wake nothing; the values go stale.
    mark = out.text().size();
    vgpio("set 22 1"); // edge none
    vgpio("set 21 0"); // falling on a rising-only line
    EXPECT_FALSE(waitFor([&] { return !since().empty(); }, std::chrono::milliseconds(300))) << since();
    EXPECT_EQ(gpio_val_get_buf(22), 0);
    EXPECT_EQ(gpio_val_get_buf(21), 1);

    // A configured edge on one pin refreshes all of them.
    vgpio("set 21 1");
    ASSERT_TRUE(waitFor([&] { return countOf(since(), "read:") == 3; })) << since();
    EXPECT_EQ(since(), printedRead(fd20, 1) + printedRead(fd21, 1) + printedRead(fd22, 1));
    EXPECT_EQ(gpio_val_get_buf(22), 1);
    EXPECT_EQ(gpio_val_get_buf(21), 1);
}

TEST_F(TargetGpioTest, ALineWhoseReadFailsLosesItsDescriptorForGood)
{
    inputLine(30, 0, 3);
    inputLine(31, 0, 3);
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({30, 31}), 0);
    awaitFirstCycle(out, 2);
    const int fd30 = word(rec.fd[0]);
    const int fd31 = word(rec.fd[1]);

    vgpio("fail 31 5"); // EIO
    size_t mark = out.text().size();
    auto since = [&] { return out.text().substr(mark); };
    vgpio("set 30 1");
    ASSERT_TRUE(waitFor([&] { return word(rec.fd[1]) == 0; }));
    EXPECT_EQ(gpio_val_get_buf(31), -1);
    EXPECT_FALSE(isOpen(fd31)) << "the dropped descriptor is still open";
    EXPECT_TRUE(waitFor([&] { return since() == printedRead(fd30, 1) + printedSkip(fd31); })) << since();

    // Readable again, but event cycles no longer read it.
    vgpio("fail 31 0");
    mark = out.text().size();
    vgpio("set 30 0");
    EXPECT_TRUE(waitFor([&] { return since() == printedRead(fd30, 0) + printedSkip(0); })) << since();
    EXPECT_EQ(gpio_val_get_buf(31), -1);
    EXPECT_EQ(gpio_val_get_buf(30), 0);
}

TEST_F(TargetGpioTest, ExitReleasesEveryDescriptorAtOnce)
{
    for (int pin = 40; pin < 44; ++pin)
        inputLine(pin, pin % 2, 3);
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({40, 41, 42, 43}), 0);
    awaitFirstCycle(out, 4);
    EXPECT_EQ(gpio_val_get_buf(41), 1);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_EQ(gpio_val_get_buf(41), -1);
    ASSERT_TRUE(released());
    EXPECT_EQ(word(rec.sigma_num), 0);
    ASSERT_EQ(startMonitorWhenFree({41}), 0);
    EXPECT_EQ(gpio_val_get_buf(41), 1);
    awaitFirstCycle(out, 5); // its first cycle prints into this capture
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(released());
}

TEST_F(TargetGpioTest, SignalsAndShellCommandsLeaveTheMonitorAlone)
{
    inputLine(50, 0, 3);
    OutputCapture out(STDOUT_FILENO);
    OutputCapture err(STDERR_FILENO);
    ASSERT_EQ(startMonitor({50}), 0);
    awaitFirstCycle(out, 1);

    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        EXPECT_EQ(threadHandling(sig), gettid());
    }

    // system() blocks SIGCHLD only in its caller: the shell's end signals
    // the monitor thread, unless that blocks it too.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(system("exit 0"), 0);
    vgpio("set 50 1"); // still watching
    EXPECT_TRUE(waitFor([] { return gpio_val_get_buf(50) == 1; }));
    EXPECT_EQ(gpio_epoll_exit(), 0);
    ASSERT_TRUE(released());
    EXPECT_EQ(countOf(err.text(), "epoll_wait:"), 0) << err.text();
}

// The time of an edge driven with vgpio lies between the clock read before
// the drive and the clock read once gpio_val_get_buf showed the new level.
TEST_F(TargetGpioTest, AnEdgesTimeLiesBetweenItsDriveAndItsNewLevel)
{
    inputLine(57, 0, 3);
    inputLine(58, 0, 3);
    timespec ts{};
    // 0, or the errno of the failure.
    const auto edgeTime = [&ts](int pin) {
        errno = 0;
        return gpio_edge_time(pin, &ts) == 0 ? 0 : errno;
    };
    EXPECT_EQ(edgeTime(57), ESRCH) << "no monitor runs";

    OutputCapture out(STDOUT_FILENO);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        const int printed = countOf(out.text(), "read:");
        ASSERT_EQ(startMonitorWhenFree({57}), 0);
        awaitFirstCycle(out, printed + 1);
        EXPECT_EQ(edgeTime(58), ESRCH) << "pin 58 is not watched";
        errno = 0;
        EXPECT_EQ(gpio_edge_time(57, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        // No edge since this start (the first start's stay behind); on
        // sysfs the fresh value file woke the first cycle by itself.
        EXPECT_EQ(edgeTime(57), ENOENT);

        int64_t last = 0;
        for (int level : {1, 0}) {
            SCOPED_TRACE(level == 1 ? "rising" : "falling");
            const int64_t before = monotonicNs();
            vgpio("set 57 " + std::to_string(level));
            ASSERT_TRUE(waitFor([&] { return gpio_val_get_buf(57) == level; }));
            // The time and the level are separate words: the new time may
            // show a moment after the level.
            ASSERT_TRUE(waitFor([&] { return edgeTime(57) == 0 && nsOf(ts) != last; }));
            const int64_t after = monotonicNs();
            EXPECT_GE(nsOf(ts), before);
            EXPECT_LE(nsOf(ts), after);
            EXPECT_GT(nsOf(ts), last);
            last = nsOf(ts);
        }
        EXPECT_EQ(edgeTime(58), ESRCH);
        EXPECT_EQ(gpio_epoll_exit(), 0);
        EXPECT_EQ(edgeTime(57), ESRCH) << "the monitor is stopped";
    }
}

TEST_F(TargetGpioTest, AProgramTheApplicationStartsHoldsNoneOfTheMonitorsFiles)
{
    inputLine(55, 0, 3);
    inputLine(56, 1, 3);
    const std::vector<OpenDescriptor> before = openDescriptors();
    ASSERT_EQ(startMonitor({55, 56}), 0);
    const std::vector<OpenDescriptor> ours = openedSince(before);
    ASSERT_EQ(ours.size(), 2u + 3u) << "two value files or request copies, the epoll instance, the stop pipe";

    expectAStartedProgramHoldsNone(ours);

    // And a forked child: the parent's stop ends the thread at once.
    fflush(nullptr);
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(hold[0]);
    EXPECT_EQ(gpio_epoll_exit(), 0);
    EXPECT_TRUE(waitFor([&] { return word(rec.epollfd) == 0; })) << "the child held the stop back";
    close(hold[1]);
    EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

// Given back, the kernel lists no holder; exported again, it is ours.
// Refused, and held, while the monitor watches the line. A line no other
// test of this process holds: a release there would end its request.
TEST_F(TargetGpioTest, UnexportGivesTheLineBackExceptWhileTheMonitorWatchesIt)
{
    used_.push_back(46);
    ASSERT_EQ(gpio_export(46), 0);
    ASSERT_TRUE(waitFor([] { return holderOf(46) == ourHolder(); })) << readFile(kDebugGpio);
    EXPECT_EQ(gpio_unexport(46), 0);
    EXPECT_TRUE(waitFor([] { return holderOf(46).empty(); })) << readFile(kDebugGpio);
    EXPECT_FALSE(pathExists(pinDir(46)));
    EXPECT_EQ(gpio_unexport(46), 0) << "given back already";
    const KernelLine where = kernelLine(46);
    EXPECT_EQ(heldLines().count(where.chip + ":" + std::to_string(46 - where.first)), 0u)
        << "no request left";

    inputLine(46, 0, 3);
    OutputCapture out(STDOUT_FILENO);
    ASSERT_EQ(startMonitor({46}), 0);
    errno = 0;
    EXPECT_EQ(gpio_unexport(46), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(holderOf(46), ourHolder());
    vgpio("set 46 1");
    EXPECT_TRUE(waitFor([] { return gpio_val_get_buf(46) == 1; })) << out.text();
    gpio_epoll_exit();
    EXPECT_TRUE(released());
    EXPECT_EQ(gpio_unexport(46), 0);
    EXPECT_TRUE(waitFor([] { return holderOf(46).empty(); })) << readFile(kDebugGpio);
}

} // namespace
