// SPDX-License-Identifier: MIT
// Pin access on a kernel without sysfs GPIO, through the character devices
// that the GPIO layer stands in for: how global numbers find their chip's
// line, the requests the library makes and holds, and each call's results
// and printed texts, which are those of the sysfs suite for the same
// situation. Each test runs in a fresh process (the library holds its lines
// until the process ends).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "gpio_cdev_support.h"
#include "gpio_test_support.h"
#include "hal_io.h"
#include "stand_in_gpio.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// Runs the library's GPIO calls against fake chips and compares return values and printed texts,
// the recorded ioctls and the state of the fake lines. A typical body sets up chips and lines,
// clears the record, makes a call and then looks at what it left behind. The record, the lines and
// the library's table of held pins last for the whole child process, so the order of steps
// matters. The library takes global pin numbers while the fake is asked by chip and offset; on the
// simulator chip, whose base is 0, both are the same number.
constexpr uint64_t kInput = GPIO_V2_LINE_FLAG_INPUT;
constexpr uint64_t kOutput = GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kRising = GPIO_V2_LINE_FLAG_EDGE_RISING;
constexpr uint64_t kFalling = GPIO_V2_LINE_FLAG_EDGE_FALLING;

// Refused requests count as well, because the record keeps failed calls together with their error.
// The count covers the time since the last clearGpioIoctls.
size_t requestsMade() { return gpioIoctls(GPIO_V2_GET_LINE_IOCTL).size(); }

// One chip of 300 lines at 0..299, and the library holding 0..255: its
// whole table. Room for its 256 requests and the stand-in's two
// descriptors per request.
void holdAFullTable()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &limit);
    addFakeChip(1, 300);
    setDebugfsGpio(debugfsGpioText({{1, 0}}));
    // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    for (int pin = 0; pin < 256; ++pin)
        ASSERT_EQ(gpio_export(pin), 0) << pin;
}

// --- the fake kernel itself ----------------------------------------------------

// What the tests below take for the kernel's behaviour (gpiolib-cdev.c of
// Linux 6.1), shown on the stand-in without the library.
TEST(GpioFakeKernel, BehavesAsTheKernelsCharacterDevice)
{
    inCharacterDeviceProcess([] {
        addFakeChip(3, 4, "fake");
        // An output at level 1 is the state that a careless request would disturb, which makes "as
        // it is" visible below.
        setFakeLine(3, 1, true, 1);
        const int chip = open("/dev/gpiochip3", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(chip, 0);
        EXPECT_EQ(open("/dev/gpiochip4", O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
        gpiochip_info info{};
        ASSERT_EQ(ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
        EXPECT_STREQ(info.name, "gpiochip3");
        EXPECT_EQ(info.lines, 4u);

        // Returns 0 or the errno of the request. The descriptor is stored in both cases, so *fd
        // stands for a held line only after a return of 0.
        const auto request = [&](unsigned offset, uint64_t flags, int *fd) {
            gpio_v2_line_request r{};
            r.offsets[0] = offset;
            r.num_lines = 1;
            strcpy(r.consumer, "t");
            r.config.flags = flags;
            const int rc = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r);
            *fd = r.fd;
            return rc == 0 ? 0 : errno;
        };
        int fd = -1;
        EXPECT_EQ(request(0, kOutput | kRising, &fd), EINVAL) << "edges need an input";
        EXPECT_EQ(request(4, kInput, &fd), EINVAL) << "no such line";
        ASSERT_EQ(request(1, 0, &fd), 0);
        EXPECT_TRUE(fakeLine(3, 1).output) << "flags 0: as it is";
        EXPECT_EQ(fakeLine(3, 1).level, 1);
        int second = -1;
        EXPECT_EQ(request(1, kInput, &second), EBUSY);
        gpio_v2_line_config lc{};
        lc.flags = kOutput;
        ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), 0);
        EXPECT_EQ(fakeLine(3, 1).level, 0) << "an output without values drives 0";
        // Back to an input at level 0: the write below is then refused, and driving the line to 1
        // and to 0 gives one rising and one falling edge.
        lc.flags = kInput | kRising;
        ASSERT_EQ(ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &lc), 0);
        gpio_v2_line_values values{1, 1};
        EXPECT_EQ(ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);
        EXPECT_EQ(errno, EPERM);

        // Only the watched edge queues an event, a whole record with the stamp given.
        ASSERT_TRUE(driveFakeLine(3, 1, 1, 777));
        ASSERT_TRUE(driveFakeLine(3, 1, 0, 888));
        // The second read finds the queue empty; without this flag it would block instead of
        // failing with EAGAIN.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        gpio_v2_line_event events[4];
        // One byte short of four records, so the buffer size is no multiple of a record. The read
        // still returns one whole record, since the falling edge at 888 was not queued.
        ASSERT_EQ(read(fd, events, sizeof(events) - 1), static_cast<ssize_t>(sizeof(events[0])));
        EXPECT_EQ(events[0].timestamp_ns, 777u);
        EXPECT_EQ(events[0].id, static_cast<uint32_t>(GPIO_V2_LINE_EVENT_RISING_EDGE));
        EXPECT_EQ(read(fd, events, sizeof(events)), -1);
        EXPECT_EQ(errno, EAGAIN);

        // A duplicate is the same request; the last close releases the line.
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        EXPECT_TRUE(fakeLine(3, 1).requested);
        close(copy);
        EXPECT_FALSE(fakeLine(3, 1).requested);
        EXPECT_EQ(request(1, kInput, &fd), 0);
        close(fd);
        close(chip);
    });
}

// --- global numbers ----------------------------------------------------------

TEST(GpioCdevMapping, EachGlobalNumberRequestsItsChipsLineAndNumbersOutsideEveryRangeFail)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        struct Case {
            int pin;
            int chip; // -1: in no range
            int offset;
        };
        // Both ends of each range and their neighbours outside. The offset is the pin less the
        // chip's base: 115 - 100 = 15 is the last line of the small chip and 116 is in no range;
        // 511 - 504 = 7 is the last of the PL061 and 512 is past it.
        const Case cases[] = {
            {0, kSimChip, 0},  {63, kSimChip, 63}, {100, kSmallChip, 0}, {115, kSmallChip, 15},
            {504, kPlChip, 0}, {511, kPlChip, 7},  {37, kSimChip, 37},   {64, -1, 0},
            {99, -1, 0},       {116, -1, 0},       {503, -1, 0},         {512, -1, 0},
            {-1, -1, 0},       {INT_MIN, -1, 0},   {INT_MAX, -1, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pin);
            // The record is emptied for each case, so that the single request expected below is
            // the one of this pin.
            clearGpioIoctls();
            if (c.chip < 0) {
                EXPECT_EQ(gpio_export(c.pin), -1);
                // A number in no range has to fail at the lookup, before any line is requested.
                EXPECT_EQ(requestsMade(), 0u);
                continue;
            }
            EXPECT_EQ(gpio_export(c.pin), 0);
            const auto made = gpioIoctls(GPIO_V2_GET_LINE_IOCTL);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].chip, c.chip);
            EXPECT_EQ(made[0].offset, static_cast<unsigned>(c.offset));
            EXPECT_TRUE(fakeLine(c.chip, c.offset).requested);
        }
        EXPECT_EQ(openChipDescriptors(), 0) << "a chip's descriptor was left open";
    });
}

// A listed chip is used only if its device exists and agrees with the listing in name and line
// count. Three listed chips break one of these conditions each, while gpiochip1 matches and serves
// pin 5 at the end.
TEST(GpioCdevMapping, WithoutTheListingOrWithAChipThatIsNotTheListedOneNothingIsRequested)
{
    inCharacterDeviceProcess([] {
        addFakeChip(1, 64);
        addFakeChip(3, 8, "renamed", "gpiochip7"); // its name is another chip's
        addFakeChip(4, 16);                        // listed with 8 lines
        // The range 200-207 has the 8 lines that chip 3 really has, so only the name can rule it
        // out. The range 300-307 has 8 lines where chip 4 has 16.
        const std::string listing = debugfsGpioText({{1, 0}}) + "\ngpiochip3: GPIOs 200-207, x:\n" +
                                    "\ngpiochip4: GPIOs 300-307, x:\n" +
                                    "\ngpiochip5: GPIOs 400-407, gone:\n";
        setDebugfsGpio(listing);
        struct Case {
            int pin;
            const char *what;
        };
        const Case cases[] = {
            {200, "a chip named otherwise"},
            {300, "a chip with another line count"},
            {400, "a listed chip that does not exist"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(gpio_export(c.pin), -1);
            // gpio_val_get exports a pin that is not held, so it goes through the same lookup and
            // must fail there too.
            EXPECT_EQ(gpio_val_get(c.pin), -1);
        }
        EXPECT_EQ(requestsMade(), 0u);

        removeDebugfsGpio();
        clearGpioIoctls();
        // Pin 5 lies in the range of the matching chip and was not exported before, so the absent
        // listing is the only reason left for a failure.
        EXPECT_EQ(gpio_export(5), -1) << "without the listing";
        EXPECT_TRUE(gpioIoctls().empty()) << "no chip was to be asked";
        setDebugfsGpio(listing); // read anew for a pin not held
        // Succeeds although the same pin failed just before: neither the failure nor the absent
        // listing is remembered.
        EXPECT_EQ(gpio_export(5), 0);
        EXPECT_EQ(openChipDescriptors(), 0);
    });
}

TEST(GpioCdevMapping, AListingLongerThanOneReadIsReadToTheChipAtItsEnd)
{
    inCharacterDeviceProcess([] {
        // Three hundred other chips with a held line each before the one
        // wanted: some 60 KiB, whose headings fall across reads.
        std::string listing;
        for (int n = 0; n < 300; ++n) {
            // Bases run from 1000 to 1000 + 8 * 299 = 3392, clear of the wanted 100-115, so that
            // no earlier heading can match the pin.
            const int base = 1000 + 8 * n;
            listing += "gpiochip" + std::to_string(100 + n) + ": GPIOs " + std::to_string(base) + "-" +
                       std::to_string(base + 7) + ", parent: platform/other" + std::to_string(n) +
                       ", other:\n";
            listing += " gpio-" + std::to_string(base) +
                       " (                    |someone             ) in  lo IRQ \n\n";
        }
        addFakeChip(2, 16);
        listing += "gpiochip2: GPIOs 100-115, parent: platform/small, small:";
        setDebugfsGpio(listing); // the last heading has no line end
        int pin = 100;
        // Different read sizes move the breaks to different places in the text; with one byte per
        // read, even the numbers of a heading arrive in pieces.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{37}, size_t{511}, size_t{4096}}) {
            SCOPED_TRACE(chunk);
            debugfsReadsOfAtMost(chunk);
            EXPECT_EQ(gpio_export(pin), 0);
            EXPECT_TRUE(fakeLine(2, pin - 100).requested);
            // A held pin is answered without reading the listing again, so each read size needs a
            // pin of its own: 100 to 104.
            ++pin;
        }
    });
}

// --- the held lines ----------------------------------------------------------

TEST(GpioCdevExport, RequestsAnInputForTavikHalOnceAndHoldsIt)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        // Level 1 differs from the usual 0, so the value read further down must come from the line
        // itself.
        setFakeLine(kSimChip, 5, false, 1);
        OutputCapture out(STDOUT_FILENO);
        ASSERT_EQ(gpio_export(5), 0);
        const auto calls = gpioIoctls();
        // The order follows from what each step needs: the chip is checked against the listing,
        // the line's present direction is read, and that direction decides the flags of the
        // request.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].code, GPIO_GET_CHIPINFO_IOCTL);
        EXPECT_EQ(calls[1].code, GPIO_V2_GET_LINEINFO_IOCTL);
        EXPECT_EQ(calls[1].offset, 5u);
        const GpioIoctlCall &made = calls[2];
        EXPECT_EQ(made.code, GPIO_V2_GET_LINE_IOCTL);
        EXPECT_EQ(made.err, 0);
        EXPECT_EQ(made.lines, 1u);
        EXPECT_EQ(made.offset, 5u);
        EXPECT_EQ(made.consumer, "tavik_hal");
        EXPECT_EQ(made.flags, kInput);
        EXPECT_EQ(made.attributes, 0u);
        EXPECT_EQ(made.eventBufferSize, 0u);
        EXPECT_EQ(openChipDescriptors(), 0) << "the chip's descriptor is closed again";

        const FakeLineState line = fakeLine(kSimChip, 5);
        EXPECT_TRUE(line.requested);
        EXPECT_EQ(line.consumer, "tavik_hal");
        EXPECT_FALSE(line.output);
        const std::vector<int> held = requestDescriptors(kSimChip, 5);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_GT(held[0], 2);
        // O_NONBLOCK belongs to the open request and FD_CLOEXEC to this one descriptor, hence two
        // different queries.
        EXPECT_TRUE(fcntl(held[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(held[0], F_GETFD) & FD_CLOEXEC);

        clearGpioIoctls();
        EXPECT_EQ(gpio_export(5), 0);
        EXPECT_EQ(gpio_val_get(5), 1);
        EXPECT_EQ(requestsMade(), 0u) << "exported twice, requested once";
        EXPECT_EQ(gpioIoctls(GPIO_V2_GET_LINEINFO_IOCTL).size(), 0u);
        // The same descriptor number as before: the second export neither replaced nor duplicated
        // the request.
        EXPECT_EQ(requestDescriptors(kSimChip, 5), held);
        EXPECT_EQ(out.text(), "");
    });
}

TEST(GpioCdevExport, AnOutputIsRequestedAsItIsAndKeepsItsLevel)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        for (int level : {0, 1}) {
            SCOPED_TRACE(level);
            // Offset 7 for level 0 and offset 8 for level 1. The first line is still held in the
            // second round, and a held line would not be requested again.
            const int offset = 7 + level;
            setFakeLine(kSimChip, offset, true, level);
            clearGpioIoctls();
            ASSERT_EQ(gpio_export(offset), 0);
            const auto made = gpioIoctls(GPIO_V2_GET_LINE_IOCTL);
            ASSERT_EQ(made.size(), 1u);
            // Asking for an output without giving a value would drive the line to 0, which the
            // round with level 1 would show.
            EXPECT_EQ(made[0].flags, 0u) << "no direction flag: as it is";
            EXPECT_EQ(made[0].attributes, 0u);
            EXPECT_TRUE(fakeLine(kSimChip, offset).output);
            EXPECT_EQ(fakeLine(kSimChip, offset).level, level);
            EXPECT_EQ(gpio_val_get(offset), level);
            char dir[8] = {};
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_direction_get(offset, dir, sizeof(dir)), 0);
            EXPECT_STREQ(dir, "out\n");
        }
    });
}

TEST(GpioCdevExport, ALineAnotherProcessHoldsIsNotExported)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        // The last argument names a consumer, which makes the line one that is already held.
        setFakeLine(kSimChip, 9, false, 1, "other-app");
        char dir[8] = {};
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_export(9), -1);
        EXPECT_EQ(gpio_val_get(9), -1);
        EXPECT_EQ(gpio_direction_get(9, dir, sizeof(dir)), -1);
        // The text comes from gpio_direction_get alone, which prints the pin number before it
        // tries to export.
        EXPECT_EQ(out.text(), "pinnum:9") << "a failed export is silent";
        EXPECT_EQ(fakeLine(kSimChip, 9).consumer, "other-app");
        // The loop also passes if the library made no request at all, for instance because it saw
        // from the line info that the line is in use. Either way is accepted.
        for (const GpioIoctlCall &c : gpioIoctls(GPIO_V2_GET_LINE_IOCTL))
            EXPECT_EQ(c.err, EBUSY);
        EXPECT_EQ(openChipDescriptors(), 0);
    });
}

TEST(GpioCdevExport, AChildForkedDuringAnExportRequestsThatLineItselfInsteadOfWaiting)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        // Forked while this thread has claimed pin 7 and looks for its chip:
        // in the child nobody finishes that claim.
        pid_t child = -1;
        // The hook runs inside gpio_export, when the library opens the listing, so the fork
        // happens at a moment when the pin is claimed but not yet held.
        onOpen("/sys/kernel/debug/gpio", [&](int) {
            // Keeps a second opening of the listing from forking again. In the child the variable
            // is 0 rather than -1, so the child's own export passes through here and goes on.
            if (child != -1)
                return;
            child = fork();
            // The child must end here: returning from the hook would carry on the parent's
            // interrupted export in the child.
            if (child == 0)
                _exit(gpio_export(7) == 0 && gpio_val_get(7) == 0 ? 0 : 1);
        });
        EXPECT_EQ(gpio_export(7), 0);
        ASSERT_GT(child, 0);
        int status = 0;
        // The 60 seconds are shorter than the 90 that the surrounding process is given, so a hang
        // is reported here and not as a hang of the whole test.
        const bool ended =
            waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the child waited for its parent's claim";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(requestsMade(), 1u) << "the parent's own request";
    });
}

TEST(GpioCdevExport, At256HeldLinesTheTableIsFullAndHeldLinesStillAnswer)
{
    inCharacterDeviceProcess([] {
        ASSERT_NO_FATAL_FAILURE(holdAFullTable());
        // Pins 256 and 257 exist on the chip of 300 lines, so only the full table can refuse them.
        // One comes by gpio_export and the other by the export inside gpio_val_get.
        EXPECT_EQ(gpio_export(256), -1);
        EXPECT_EQ(gpio_val_get(257), -1);
        EXPECT_FALSE(fakeLine(1, 256).requested);
        EXPECT_FALSE(fakeLine(1, 257).requested);
        clearGpioIoctls();
        // The first, the last and a middle pin of the table are still found, without a new
        // request.
        EXPECT_EQ(gpio_export(0), 0);
        EXPECT_EQ(gpio_export(255), 0);
        EXPECT_EQ(gpio_val_get(128), 0);
        EXPECT_EQ(requestsMade(), 0u);
    });
}

TEST(GpioCdevExport, ARequestThatCameAsDescriptorZeroIsMovedAboveTheStandardStreams)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        // With 0 and 1 free the kernel gives the request one of them.
        const int savedOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        const int rc = gpio_export(5);
        const std::vector<int> held = requestDescriptors(kSimChip, 5);
        // Has to be looked up before stdout is put back, since descriptor 1 is open again after
        // that.
        const bool lowOpen = isOpen(STDIN_FILENO) || isOpen(STDOUT_FILENO);
        // The expectations come after this step, because the message of a failed one would
        // otherwise go to a closed stdout.
        dup2(savedOut, STDOUT_FILENO);
        close(savedOut);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_GT(held[0], 2);
        EXPECT_FALSE(lowOpen) << "a descriptor of the library's was left at 0 or 1";
        EXPECT_EQ(gpio_val_get(5), 0);
    });
}

TEST(GpioCdevExport, TheListingAndTheChipAreOpenedReadOnlyAndCloseOnExec)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        std::vector<int> flags;
        // Both hooks append to the same local vector through a reference, so they are removed
        // before the checks read it.
        onOpen("/sys/kernel/debug/gpio", [&](int f) { flags.push_back(f); });
        onOpen("/dev/gpiochip1", [&](int f) { flags.push_back(f); });
        ASSERT_EQ(gpio_export(3), 0);
        clearOpenHooks();
        // Two entries mean one opening of the listing and one of the chip for a single export.
        ASSERT_EQ(flags.size(), 2u);
        for (int f : flags) {
            EXPECT_EQ(f & O_ACCMODE, O_RDONLY);
            EXPECT_TRUE(f & O_CLOEXEC) << std::hex << f;
        }
    });
}

// --- the calls on a held line, as the sysfs suite sees them --------------------

TEST(GpioCdevCalls, EdgeSetsEachEdgesFlagsOnTheHeldInput)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        ASSERT_EQ(gpio_export(3), 0);
        // Each edge replaces the one before: falling after rising must leave falling alone. Edge 0
        // comes last, when both edges are set and there is something to take away.
        const std::pair<int, uint64_t> cases[] = {
            {1, kInput | kRising}, {2, kInput | kFalling}, {3, kInput | kRising | kFalling}, {0, kInput}};
        OutputCapture out(STDOUT_FILENO);
        for (const auto &[edge, flags] : cases) {
            SCOPED_TRACE(edge);
            clearGpioIoctls();
            EXPECT_EQ(gpio_edge(3, edge), 0);
            const auto calls = gpioIoctls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].code, GPIO_V2_LINE_SET_CONFIG_IOCTL);
            EXPECT_EQ(calls[0].flags, flags);
            EXPECT_EQ(calls[0].attributes, 0u);
            EXPECT_EQ(fakeLine(kSimChip, 3).flags & (kRising | kFalling), flags & (kRising | kFalling));
        }
        EXPECT_EQ(out.text(), "");
    });
}

TEST(GpioCdevCalls, EdgeOutsideTheTableIsRefusedSilentlyWithoutAnIoctl)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        ASSERT_EQ(gpio_export(3), 0);
        clearGpioIoctls();
        OutputCapture out(STDOUT_FILENO);
        // The numbers -1 and 4 lie just outside the valid 0 to 3; the others are farther out.
        for (int edge : {-1, 4, 9, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(edge);
            EXPECT_EQ(gpio_edge(3, edge), -1);
            // The edge is checked before the pin. The other way round, this pin would print the
            // message about opening the edge file, and the text below would not be empty.
            EXPECT_EQ(gpio_edge(44, edge), -1); // not held
        }
        EXPECT_TRUE(gpioIoctls().empty());
        EXPECT_EQ(out.text(), "");
    });
}

TEST(GpioCdevCalls, EdgeReportsAPinNotHeldAndARefusedChangeAsTheSysfsFilesWould)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        {
            // The block ends this capture before the next begins, so that each message is compared
            // on its own.
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_edge(8, 1), -1);
            EXPECT_EQ(out.text(), "Failed to open gpio edge for writing!\n");
            EXPECT_TRUE(gpioIoctls().empty()) << "gpio_edge does not export";
            EXPECT_FALSE(fakeLine(kSimChip, 8).requested);
        }
        ASSERT_EQ(gpio_export(8), 0);
        // One SET_CONFIG is made to fail. The pin is held by now, so the message differs from the
        // one above, and the line keeps its old setting.
        failGpioIoctls(GPIO_V2_LINE_SET_CONFIG_IOCTL, 1, EIO);
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_edge(8, 1), -1);
        EXPECT_EQ(out.text(), "Failed to set edge!\n");
        EXPECT_EQ(fakeLine(kSimChip, 8).flags & (kRising | kFalling), 0u);
    });
}

TEST(GpioCdevCalls, AnOutputTakesEdgeNoneAndRefusesTheOthersWithoutAnIoctl)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSimChip, 4, true, 1);
        ASSERT_EQ(gpio_export(4), 0);
        clearGpioIoctls();
        {
            OutputCapture out(STDOUT_FILENO);
            // Edge none is what this output already has, so the call succeeds with nothing to
            // change.
            EXPECT_EQ(gpio_edge(4, 0), 0);
            EXPECT_EQ(out.text(), "");
        }
        for (int edge : {1, 2, 3}) {
            SCOPED_TRACE(edge);
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_edge(4, edge), -1);
            EXPECT_EQ(out.text(), "Failed to set edge!\n");
        }
        // No configuration call may be made even for edge none: configuring an output without a
        // value would drive it to 0 and lose the level 1 checked next.
        EXPECT_TRUE(gpioIoctls().empty());
        EXPECT_EQ(fakeLine(kSimChip, 4).level, 1) << "edge none left the output's level alone";
    });
}

TEST(GpioCdevCalls, DirectionSetConfiguresTheRequestAsTheSysfsWordsWould)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        ASSERT_EQ(gpio_export(6), 0);
        // Any direction other than 0 means output, negative numbers included.
        const struct {
            int dir;
            uint64_t flags;
        } outputs[] = {{1, kOutput}, {-1, kOutput}, {5, kOutput}, {INT_MIN, kOutput}};
        for (const auto &c : outputs) {
            SCOPED_TRACE(c.dir);
            ASSERT_EQ(gpio_direction_set(6, 0), 0);
            // Raises the line while it is an input, so that the 0 found after the change comes
            // from the switch to output and not from an earlier round.
            ASSERT_TRUE(driveFakeLine(kSimChip, 6, 1));
            clearGpioIoctls();
            EXPECT_EQ(gpio_direction_set(6, c.dir), 0);
            const auto calls = gpioIoctls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].code, GPIO_V2_LINE_SET_CONFIG_IOCTL);
            EXPECT_EQ(calls[0].flags, c.flags);
            EXPECT_EQ(calls[0].attributes, 0u) << "no output values: driven low, as sysfs's out";
            EXPECT_TRUE(fakeLine(kSimChip, 6).output);
            EXPECT_EQ(fakeLine(kSimChip, 6).level, 0);
            char dir[8] = {};
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_direction_get(6, dir, sizeof(dir)), 0);
            EXPECT_STREQ(dir, "out\n");
        }
        // Back to an input, keeping the edge it had.
        ASSERT_EQ(gpio_direction_set(6, 0), 0);
        ASSERT_EQ(gpio_edge(6, 2), 0);
        clearGpioIoctls();
        EXPECT_EQ(gpio_direction_set(6, 0), 0);
        // The call is repeated on a line that is already an input, and it still configures the
        // request once.
        ASSERT_EQ(gpioIoctls().size(), 1u);
        EXPECT_EQ(gpioIoctls()[0].flags, kInput | kFalling);
        char dir[8] = {};
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(6, dir, sizeof(dir)), 0);
        EXPECT_STREQ(dir, "in\n");
    });
}

TEST(GpioCdevCalls, AnInputWithAnEdgeBecomesAnOutputThatKeepsItsEdgeForLaterAndAPinNotHeldIsRefusedSilently)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        ASSERT_EQ(gpio_export(6), 0);
        ASSERT_EQ(gpio_edge(6, 1), 0);
        clearGpioIoctls();
        OutputCapture out(STDOUT_FILENO);
        // As sysfs does: the line becomes an output driven low, and its
        // edge applies again once it is an input.
        EXPECT_EQ(gpio_direction_set(6, 1), 0);
        EXPECT_TRUE(fakeLine(kSimChip, 6).output);
        EXPECT_EQ(fakeLine(kSimChip, 6).level, 0);
        EXPECT_EQ(fakeLine(kSimChip, 6).flags, 0u) << "an output detects no edge";
        // An output accepts edge 0 or the edge it already keeps, here 1 from before the direction
        // change. Any other is refused, as the next call shows with 2.
        EXPECT_EQ(gpio_edge(6, 1), 0) << "the edge it kept";
        // Cleared first, so that the EIO below can only come from the refused call.
        errno = 0;
        EXPECT_EQ(gpio_edge(6, 2), -1) << "a new one";
        EXPECT_EQ(errno, EIO) << "as sysfs refuses it";
        EXPECT_EQ(gpio_direction_set(6, 0), 0);
        EXPECT_FALSE(fakeLine(kSimChip, 6).output);
        // The kept edge is applied again with the change to input; the refused edge 2 has not
        // replaced it.
        EXPECT_EQ(fakeLine(kSimChip, 6).flags, kRising);
        EXPECT_EQ(gpio_direction_set(6, 1), 0);
        // On an output this only changes the edge that is kept, so its effect is seen after the
        // next change to input.
        EXPECT_EQ(gpio_edge(6, 0), 0);
        EXPECT_EQ(gpio_direction_set(6, 0), 0);
        EXPECT_EQ(fakeLine(kSimChip, 6).flags, 0u) << "edge none on the output was kept too";
        // The four are the direction changes out, in, out and in. The three gpio_edge calls made
        // in between add nothing.
        EXPECT_EQ(gpioIoctls(GPIO_V2_LINE_SET_CONFIG_IOCTL).size(), 4u)
            << "the edges on the output made none";
        // One message for the whole sequence, from the refused edge 2; gpio_direction_set prints
        // nothing.
        EXPECT_EQ(out.text(), "Failed to set edge!\n");

        clearGpioIoctls();
        // Unlike gpio_val_get and gpio_direction_get, the setters need a pin that is already held
        // and fail without looking for its chip.
        EXPECT_EQ(gpio_direction_set(9, 0), -1); // not held
        EXPECT_EQ(gpio_direction_set(9, 1), -1);
        EXPECT_EQ(gpio_val_set(9, 1), -1);
        EXPECT_TRUE(gpioIoctls().empty());
        EXPECT_FALSE(fakeLine(kSimChip, 9).requested) << "these calls do not export";
    });
}

TEST(GpioCdevCalls, ValueSetWritesOneBitAndAnInputRefusesIt)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSimChip, 6, true, 0);
        ASSERT_EQ(gpio_export(6), 0);
        // Any value other than 0 is written as the bit 1, so 2, -1 and INT_MIN all give level 1.
        // The zeros before 2 and before INT_MIN put the line low, so that a write without effect
        // would be noticed.
        const std::pair<int, int> cases[] = {{1, 1}, {0, 0}, {2, 1}, {-1, 1}, {0, 0}, {INT_MIN, 1}};
        for (const auto &[value, level] : cases) {
            SCOPED_TRACE(value);
            clearGpioIoctls();
            EXPECT_EQ(gpio_val_set(6, value), 0);
            const auto calls = gpioIoctls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].code, GPIO_V2_LINE_SET_VALUES_IOCTL);
            EXPECT_EQ(calls[0].bits, static_cast<uint64_t>(level));
            // Each request holds one line, which is bit 0 of the mask whatever its offset on the
            // chip.
            EXPECT_EQ(calls[0].mask, 1u);
            EXPECT_EQ(fakeLine(kSimChip, 6).level, level);
            EXPECT_EQ(gpio_val_get(6), level);
        }
        ASSERT_EQ(gpio_export(7), 0); // an input
        clearGpioIoctls();
        EXPECT_EQ(gpio_val_set(7, 1), -1);
        // The library does not refuse the write by itself: the ioctl is made, and its EPERM
        // becomes the -1.
        ASSERT_EQ(gpioIoctls(GPIO_V2_LINE_SET_VALUES_IOCTL).size(), 1u);
        EXPECT_EQ(gpioIoctls(GPIO_V2_LINE_SET_VALUES_IOCTL)[0].err, EPERM);
    });
}

TEST(GpioCdevCalls, ValueGetReadsTheLevelAndExportsAPinNotYetHeldInTheSameCall)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSmallChip, 3, false, 1);
        EXPECT_EQ(gpio_val_get(kSmallBase + 3), 1);
        const auto calls = gpioIoctls();
        ASSERT_GE(calls.size(), 2u);
        // Only the last two calls are fixed, the request and then the read of the value. The chip
        // and line queries may come before them.
        EXPECT_EQ(calls[calls.size() - 2].code, GPIO_V2_GET_LINE_IOCTL);
        EXPECT_EQ(calls.back().code, GPIO_V2_LINE_GET_VALUES_IOCTL);
        EXPECT_EQ(calls.back().mask, 1u);
        for (int level : {0, 1, 1, 0}) {
            SCOPED_TRACE(level);
            driveFakeLine(kSmallChip, 3, level);
            EXPECT_EQ(gpio_val_get(kSmallBase + 3), level);
        }
        // The first read made this request; the four after it used the held line.
        EXPECT_EQ(requestsMade(), 1u);
        EXPECT_EQ(gpio_val_get(kSmallBase + 16), -1); // in no range
    });
}

TEST(GpioCdevCalls, DirectionGetRefusesBadArgumentsAfterPrintingThePinNumberAndExportsNothing)
{
    inCharacterDeviceProcess([] {
        addFakeChip(1, 202);
        setDebugfsGpio(debugfsGpioText({{1, 0}}));
        setFakeLine(1, 5, true, 0);
        setFakeLine(1, 200, true, 0);
        char buf[16];
        for (const DirectionGetCase &c : directionGetArgumentCases(buf)) {
            SCOPED_TRACE(c.printed);
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_direction_get(c.pinnum, c.dir, c.size), c.expected);
            EXPECT_EQ(out.text(), c.printed);
        }
        EXPECT_FALSE(fakeLine(1, 5).requested) << "a refused call exported the pin";
        EXPECT_FALSE(fakeLine(1, 201).requested);
        // At least one case got as far as the export, so the two unrequested lines above are not
        // the result of a call that never exports.
        EXPECT_TRUE(fakeLine(1, 200).requested);
    });
}

TEST(GpioCdevCalls, DirectionGetStoresExactlyTheBytesOfTheSysfsFileAndNothingMore)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSimChip, 5, true, 0);
        struct Case {
            int pin;
            int size;
            std::string stored;
        };
        // At most size bytes are stored and no terminating zero is added: size 2 cuts "out\n" to
        // "ou", and size 4 fits it exactly. The other tests compare the result as a string only
        // because they fill the buffer with zeros first.
        const Case cases[] = {
            {5, 16, "out\n" + std::string(12, 'x')}, {5, 2, "ou" + std::string(14, 'x')},
            {5, 4, "out\n" + std::string(12, 'x')},  {6, 16, "in\n" + std::string(13, 'x')},
            {6, 1, "i" + std::string(15, 'x')},      {6, 3, "in\n" + std::string(13, 'x')},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.pin << " " << c.size);
            // Filled with x over all 16 bytes, so a zero or any other byte written past the text
            // shows up in the comparison.
            std::string buf(16, 'x');
            OutputCapture out(STDOUT_FILENO);
            EXPECT_EQ(gpio_direction_get(c.pin, buf.data(), c.size), 0);
            EXPECT_EQ(buf, c.stored);
            EXPECT_EQ(out.text(), "pinnum:" + std::to_string(c.pin));
        }
        EXPECT_TRUE(fakeLine(kSimChip, 6).requested) << "exported by the call";
    });
}

// --- each ioctl failing -----------------------------------------------------------

TEST(GpioCdevFailures, EachIoctlThatFailsFailsItsCallOnceAndTheNextCallSucceeds)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSimChip, 20, true, 0); // an output for gpio_val_set
        ASSERT_EQ(gpio_export(20), 0);
        ASSERT_EQ(gpio_export(21), 0); // an input for the others
        struct Case {
            unsigned long code;
            const char *what;
            std::function<int()> call;
            std::string printed;
        };
        // The lambdas refer to this variable, so both calls of a case use the same pin and the
        // next case a new one: the chip info case uses 30, the line info case 31. The cases on
        // pins 20 and 21 leave it unused, though it still advances.
        int pin = 30;
        const Case cases[] = {
            {GPIO_GET_CHIPINFO_IOCTL, "chip info", [&] { return gpio_export(pin); }, ""},
            {GPIO_V2_GET_LINEINFO_IOCTL, "line info", [&] { return gpio_export(pin); }, ""},
            {GPIO_V2_GET_LINE_IOCTL, "the request", [&] { return gpio_export(pin); }, ""},
            {GPIO_V2_GET_LINE_IOCTL, "the request of gpio_val_get",
             [&] { return gpio_val_get(pin) < 0 ? -1 : 0; }, ""},
            {GPIO_V2_LINE_SET_CONFIG_IOCTL, "gpio_edge's", [] { return gpio_edge(21, 3); },
             "Failed to set edge!\n"},
            {GPIO_V2_LINE_SET_CONFIG_IOCTL, "gpio_direction_set's", [] { return gpio_direction_set(21, 0); },
             ""},
            {GPIO_V2_LINE_GET_VALUES_IOCTL, "gpio_val_get's", [] { return gpio_val_get(21) < 0 ? -1 : 0; },
             ""},
            {GPIO_V2_LINE_SET_VALUES_IOCTL, "gpio_val_set's", [] { return gpio_val_set(20, 1); }, ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // Only one call fails, which lets the second c.call() below show whether the library
            // recovers.
            failGpioIoctls(c.code, 1, EIO);
            {
                OutputCapture out(STDOUT_FILENO);
                EXPECT_EQ(c.call(), -1);
                EXPECT_EQ(out.text(), c.printed);
            }
            // The record is not cleared between cases, so the latest entry of this code is the one
            // to look at, and it must be read before the call is repeated.
            const auto failed = gpioIoctls(c.code);
            ASSERT_FALSE(failed.empty());
            EXPECT_EQ(failed.back().err, EIO) << "the fault did not strike this call";
            // A failed export must leave no line held. For the cases on pins 20 and 21 this looks
            // at a line that no call has touched.
            EXPECT_FALSE(fakeLine(kSimChip, pin).requested);
            OutputCapture out(STDOUT_FILENO);
            // The same call now has to do the whole work again, so a failed export must not leave
            // the pin marked as claimed in the table.
            EXPECT_EQ(c.call(), 0) << "the failure was kept";
            EXPECT_EQ(out.text(), "");
            ++pin;
        }
        EXPECT_EQ(openChipDescriptors(), 0);
    });
}

} // namespace

// --- giving lines back -----------------------------------------------------------

TEST(GpioCdevUnexport, ReleasesTheHeldLineAndTheNextExportRequestsItAnew)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        setFakeLine(kSimChip, 5, true, 1);
        ASSERT_EQ(gpio_export(5), 0);
        ASSERT_EQ(requestDescriptors(kSimChip, 5).size(), 1u);
        OutputCapture out(STDOUT_FILENO);
        clearGpioIoctls();
        // The descriptor closed here is the only one of the request, so closing it releases the
        // line without any ioctl.
        EXPECT_EQ(gpio_unexport(5), 0);
        EXPECT_FALSE(fakeLine(kSimChip, 5).requested);
        EXPECT_TRUE(requestDescriptors(kSimChip, 5).empty());
        EXPECT_TRUE(gpioIoctls().empty()) << "a release is a close";
        EXPECT_EQ(fakeLine(kSimChip, 5).level, 1) << "the output keeps its level";

        // Given back: the calls that need a held line fail as on an unexported pin.
        EXPECT_EQ(gpio_val_set(5, 0), -1);
        // Edge 0 is a valid number, so the refusal is about the pin. It prints the one message
        // compared at the end.
        EXPECT_EQ(gpio_edge(5, 0), -1);
        EXPECT_EQ(gpio_unexport(5), 0) << "not held: nothing to do";

        ASSERT_EQ(gpio_export(5), 0);
        // The record was cleared before the release, and nothing since then made a request except
        // this export.
        EXPECT_EQ(requestsMade(), 1u);
        EXPECT_TRUE(fakeLine(kSimChip, 5).requested);
        // The line was still an output when it was requested again, so it takes a value without
        // gpio_direction_set.
        EXPECT_EQ(gpio_val_set(5, 0), 0);
        EXPECT_EQ(fakeLine(kSimChip, 5).level, 0);
        EXPECT_EQ(out.text(), "Failed to open gpio edge for writing!\n");
    });
}

TEST(GpioCdevUnexport, PinsNeverHeldOrOutsideEveryRangeAreGivenBackAtOnce)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        // Pin 7 exists but was never exported, while 99999 and -1 are in no range. All three count
        // as given back, and no chip is asked about them.
        for (int pin : {7, 99999, -1}) {
            SCOPED_TRACE(pin);
            EXPECT_EQ(gpio_unexport(pin), 0);
        }
        EXPECT_TRUE(gpioIoctls().empty());
        EXPECT_EQ(openChipDescriptors(), 0);
    });
}

TEST(GpioCdevUnexport, AReleasedSlotTakesAnotherLineWhenTheTableIsFull)
{
    inCharacterDeviceProcess([] {
        ASSERT_NO_FATAL_FAILURE(holdAFullTable());
        ASSERT_EQ(gpio_export(256), -1);
        // Frees one of the 256 places. Pin 256 then takes it, which leaves none for pin 100 when
        // it is exported again.
        ASSERT_EQ(gpio_unexport(100), 0);
        EXPECT_EQ(gpio_export(256), 0);
        EXPECT_TRUE(fakeLine(1, 256).requested);
        EXPECT_EQ(gpio_export(100), -1) << "full again";
        // The other lines kept their own requests.
        setFakeLine(1, 255, false, 1);
        // The two pins are given different levels, so a table entry that led to the wrong request
        // would return the wrong value.
        EXPECT_EQ(gpio_val_get(255), 1);
        EXPECT_EQ(gpio_val_get(256), 0);
    });
}

TEST(GpioCdevUnexport, IsRefusedWhileTheMonitorWatchesThePinAndWorksAfterItsStop)
{
    inCharacterDeviceProcess([] {
        addTheThreeChips();
        ASSERT_EQ(gpio_export(5), 0);
        // Held but not watched, to show that the refusal concerns single pins and not the whole
        // library while the monitor runs.
        ASSERT_EQ(gpio_export(6), 0);
        ASSERT_EQ(startMonitor({5}), 0);
        errno = 0;
        EXPECT_EQ(gpio_unexport(5), -1);
        EXPECT_EQ(errno, EBUSY);
        // The monitor watches through a duplicate of the held descriptor. The line stays requested
        // until both are closed, so closing the library's own would not free it.
        EXPECT_EQ(requestDescriptors(kSimChip, 5).size(), 2u) << "held, and the monitor's copy";
        EXPECT_EQ(gpio_unexport(6), 0) << "a pin it does not watch";
        EXPECT_FALSE(fakeLine(kSimChip, 6).requested);
        gpio_epoll_exit();
        // Succeeds once the monitor has been told to stop, even if its thread has yet to close the
        // duplicate. That is why the line's release is waited for and not checked at once.
        EXPECT_EQ(gpio_unexport(5), 0);
        EXPECT_TRUE(waitFor([] { return !fakeLine(kSimChip, 5).requested; }))
            << "free once the ending thread has closed its copy";
    });
}
