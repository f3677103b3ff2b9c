// SPDX-License-Identifier: MIT
// Pin access through sysfs: the exact bytes each call writes, what it reads
// back, and what it prints. Runs against a private sysfs GPIO tree at the
// real path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpio_test_support.h"
#include "hal_io.h"
#include "skip.h"
#include "stand_in_gpio.h"

using namespace tavik::test;

namespace {

// Checks each GPIO call against files under the sysfs paths: a test prepares pins, makes the call,
// then compares the return value, the file contents and often the captured standard output. SetUp
// builds a new tree for each test and skips the test with a reason if it cannot, so no pin or file
// content carries over. Failures are provoked through the file system: a removed file fails the
// open, a link to /dev/full fails the write, and a link to a directory fails the read.
class GpioPinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!freshGpioTree(&why))
            TAVIK_SKIP(why);
    }
    // Runs even after a failed ASSERT, so an open hook set by one test cannot fire in the next.
    void TearDown() override { clearOpenHooks(); }
};

TEST_F(GpioPinTest, ExportWritesTheDecimalNumberWithoutALineEnd)
{
    // INT_MIN gives the longest text, 11 characters with the sign. None of these pins has a
    // directory, so each call goes on to write.
    const std::vector<std::pair<int, std::string>> cases = {
        {17, "17"}, {0, "0"}, {-5, "-5"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    OutputCapture out(STDOUT_FILENO);
    for (const auto &[pin, digits] : cases) {
        SCOPED_TRACE(pin);
        // Emptied so that the check sees this call alone: "0" written over the start of a leftover
        // "17" would read back as "07".
        writeFile(kExportFile, "");
        EXPECT_EQ(gpio_export(pin), 0);
        EXPECT_EQ(readFile(kExportFile), digits);
    }
    EXPECT_EQ(out.text(), "");
}

TEST_F(GpioPinTest, ExportOfAPinWhosePathExistsTouchesNoExportFile)
{
    addPin(17);
    writeFile(kGpioRoot + std::string("/gpio18"), ""); // existence only: a plain file will do
    removeTree(kExportFile);                           // an attempt to open it would fail
    EXPECT_EQ(gpio_export(17), 0);
    EXPECT_EQ(gpio_export(18), 0);
    // The control case: pin 19 has no path, so the call needs the removed export file and fails.
    // This shows that the two zeros above came from finding the path.
    EXPECT_EQ(gpio_export(19), -1);
}

TEST_F(GpioPinTest, ExportFailsWhenTheExportFileCannotBeOpenedOrWritten)
{
    removeTree(kExportFile);
    EXPECT_EQ(gpio_export(4), -1);
    // /dev/full can be opened but refuses every write with ENOSPC, which moves the failure from
    // the open to the write.
    linkTo(kExportFile, "/dev/full");
    EXPECT_EQ(gpio_export(4), -1);
}

TEST_F(GpioPinTest, EdgeWritesExactlyTheNameOfEachEdge)
{
    addPin(3);
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "none"}, {1, "rising"}, {2, "falling"}, {3, "both"}};
    OutputCapture out(STDOUT_FILENO);
    for (const auto &[edge, name] : cases) {
        SCOPED_TRACE(edge);
        writeFile(pinFile(3, "edge"), "");
        EXPECT_EQ(gpio_edge(3, edge), 0);
        EXPECT_EQ(readFile(pinFile(3, "edge")), name);
    }
    EXPECT_EQ(out.text(), "");
}

TEST_F(GpioPinTest, EdgeOutsideTheTableIsRefusedWithoutTouchingAnyFile)
{
    addPin(3, "0\n", "in\n", "sentinel");
    OutputCapture out(STDOUT_FILENO);
    // -1 and 4 sit just outside the valid range 0 to 3; the INT limits catch a check that tests
    // one end only.
    for (int edge : {-1, 4, 9, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(edge);
        EXPECT_EQ(gpio_edge(3, edge), -1);
        EXPECT_EQ(readFile(pinFile(3, "edge")), "sentinel");
        EXPECT_EQ(gpio_edge(44, edge), -1); // no such pin: not even opened
    }
    // gpio_edge prints a line when an open fails, so empty output for the absent pin 44 shows that
    // the range is checked before the open.
    EXPECT_EQ(out.text(), "");
}

TEST_F(GpioPinTest, EdgeReportsAFailedOpenAndAFailedWriteAsLines)
{
    {
        // The inner block ends this capture before the second one starts, so each message is
        // compared on its own.
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_edge(8, 1), -1);
        EXPECT_EQ(out.text(), "Failed to open gpio edge for writing!\n");
    }
    // Pin 8 had no directory until now, which made the first call fail at the open. With the edge
    // file linked to /dev/full, the same call gets as far as the write.
    addPin(8);
    linkTo(pinFile(8, "edge"), "/dev/full");
    OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(gpio_edge(8, 1), -1);
    EXPECT_EQ(out.text(), "Failed to set edge!\n");
}

TEST_F(GpioPinTest, DirectionAndValueSettersWriteExactlyTheirWord)
{
    addPin(6);
    // Both setters share one signature, so a single loop can drive them through a function
    // pointer.
    const struct {
        const char *attribute;
        int (*set)(int pin, int arg);
        int arg;
        const char *written;
    } cases[] = {
        // A direction of 0 is in, any other value out.
        {"direction", gpio_direction_set, 0, "in"},
        {"direction", gpio_direction_set, 1, "out"},
        {"direction", gpio_direction_set, -1, "out"},
        {"direction", gpio_direction_set, 5, "out"},
        {"direction", gpio_direction_set, INT_MIN, "out"},
        // A value is one character: 0, or 1 for any other value.
        {"value", gpio_val_set, 0, "0"},
        {"value", gpio_val_set, 1, "1"},
        {"value", gpio_val_set, 2, "1"},
        {"value", gpio_val_set, -1, "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.attribute << " " << c.arg);
        // Several cases in a row expect the same word; without emptying the file, a setter that
        // wrote nothing would pass on the previous result.
        writeFile(pinFile(6, c.attribute), "");
        EXPECT_EQ(c.set(6, c.arg), 0);
        EXPECT_EQ(readFile(pinFile(6, c.attribute)), c.written);
    }
}

TEST_F(GpioPinTest, DirectionAndValueWritesFailSilentlyOnMissingOrRefusingFiles)
{
    // Unlike gpio_edge, these setters print nothing on failure; the return value is the only sign
    // of it.
    OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(gpio_direction_set(9, 1), -1);
    EXPECT_EQ(gpio_val_set(9, 1), -1);
    addPin(9);
    linkTo(pinFile(9, "direction"), "/dev/full");
    linkTo(pinFile(9, "value"), "/dev/full");
    EXPECT_EQ(gpio_direction_set(9, 0), -1);
    EXPECT_EQ(gpio_val_set(9, 0), -1);
    EXPECT_EQ(out.text(), "");
}

TEST_F(GpioPinTest, ValueGetParsesTheFirstFourBytesLikeAtoiAndMapsThem)
{
    // Only four bytes count: "00001" is cut to "0000" and gives 0, while "0001" fits and gives 1.
    // Four leading spaces likewise hide the 1 behind them. Text without a number, or an empty
    // file, parses as 0 and is not an error. A parsed number other than 0 or 1, such as 10 or -1,
    // becomes -1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"1\n", 1},   {"0\n", 0},   {"2\n", -1},  {"-1\n", -1}, {"+1", 1},  {" \t1", 1},
        {"01\n", 1},  {"1abc", 1},  {"", 0},      {"abc", 0},   {"- 1", 0}, {"0001", 1},
        {"00001", 0}, {"    1", 0}, {"10\n", -1}, {"\n1\n", 1},
    };
    addPin(12);
    for (const auto &[content, expected] : cases) {
        SCOPED_TRACE("value file holds \"" + content + "\"");
        writeFile(pinFile(12, "value"), content);
        EXPECT_EQ(gpio_val_get(12), expected);
    }
}

TEST_F(GpioPinTest, ValueGetExportsAMissingPinAndReadsItInTheSameCall)
{
    // What the kernel does on export: the pin's directory appears.
    onOpen(kExportFile, [](int) { addPin(23, "1\n"); });
    // The value file exists only once the hook has run, so a result of 1 means the call exported
    // first and opened the value afterwards.
    EXPECT_EQ(gpio_val_get(23), 1);
    EXPECT_EQ(readFile(kExportFile), "23");
}

TEST_F(GpioPinTest, ValueGetFailsWhenTheValueFileStaysMissingOrCannotBeRead)
{
    makeDirs(pinDir(24)); // exported, but no value file
    EXPECT_EQ(gpio_val_get(24), -1);
    EXPECT_EQ(readFile(kExportFile), ""); // the directory exists: nothing written

    EXPECT_EQ(gpio_val_get(25), -1); // export written, but no directory appears
    EXPECT_EQ(readFile(kExportFile), "25");

    removeTree(kExportFile);
    EXPECT_EQ(gpio_val_get(26), -1);

    addPin(27);
    // A directory can be opened for reading, but read() on it fails with EISDIR, so this reaches
    // the read failure and not the open failure.
    linkTo(pinFile(27, "value"), kGpioRoot);
    EXPECT_EQ(gpio_val_get(27), -1);
}

TEST_F(GpioPinTest, DirectionGetRefusesBadArgumentsAfterPrintingThePinNumber)
{
    addPin(5, "0\n", "out\n");
    addPin(200, "0\n", "out\n");
    char buf[16];
    std::vector<DirectionGetCase> cases = directionGetArgumentCases(buf);
    // Accepted, but pin 0 has no directory and the export makes none. Before
    // the refusals: the check below is that they export nothing.
    cases.insert(cases.begin() + 1, {0, buf, 16, -1, "pinnum:0failed to open gpio direction for reading!"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        // Emptied on every pass, so the check after the loop sees what the last case left. A case
        // that does export, like pin 0, must therefore not be placed last.
        writeFile(kExportFile, "");
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(c.pinnum, c.dir, c.size), c.expected);
        EXPECT_EQ(out.text(), c.printed);
    }
    // The refused calls exported nothing.
    EXPECT_EQ(readFile(kExportFile), "");
}

TEST_F(GpioPinTest, DirectionGetStoresExactlyTheBytesReadAndNothingMore)
{
    addPin(5, "0\n", "out\n");
    // The 'x' filler makes any extra byte visible. The 4 bytes of "out\n" leave 12 fillers and no
    // terminating zero, so a caller that wants a C string must terminate it itself.
    std::string buf(16, 'x');
    EXPECT_EQ(gpio_direction_get(5, buf.data(), 16), 0);
    EXPECT_EQ(buf, "out\n" + std::string(12, 'x'));

    buf.assign(16, 'x');
    // A size of 2 cuts the word to "ou" and still counts as success.
    EXPECT_EQ(gpio_direction_get(5, buf.data(), 2), 0);
    EXPECT_EQ(buf, "ou" + std::string(14, 'x'));
}

TEST_F(GpioPinTest, DirectionGetExportsThePinAndReportsOpenAndReadFailures)
{
    char buf[16];
    {
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(7, buf, 16), -1);
        EXPECT_EQ(out.text(), "pinnum:7failed to open gpio direction for reading!");
        // The export was written, but no directory followed, so it was the open of the direction
        // file that failed.
        EXPECT_EQ(readFile(kExportFile), "7");
    }
    {
        removeTree(kExportFile);
        OutputCapture out(STDOUT_FILENO);
        EXPECT_EQ(gpio_direction_get(7, buf, 16), -1);
        EXPECT_EQ(out.text(), "pinnum:7"); // a failed export is silent
    }
    // The export file is still gone, but an existing pin directory makes the export unnecessary,
    // so the call gets as far as the read.
    addPin(7);
    linkTo(pinFile(7, "direction"), kGpioRoot);
    OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(gpio_direction_get(7, buf, 16), -1);
    EXPECT_EQ(out.text(), "pinnum:7failed to read direction!");
}

TEST_F(GpioPinTest, EveryCallClosesWhatItOpenedOnEveryPath)
{
    addPin(2, "1\n", "out\n");
    // Pin 2 works throughout. Pin 3 opens but fails to read its value and direction, refuses to be
    // opened for writing there, and fails the edge write. Pin 4 has no directory, so its opens
    // fail after the export.
    makeDirs(pinDir(3));
    linkTo(pinFile(3, "value"), kGpioRoot);
    linkTo(pinFile(3, "direction"), kGpioRoot);
    linkTo(pinFile(3, "edge"), "/dev/full");
    char buf[8];
    OutputCapture out(STDOUT_FILENO);
    // Counted with the capture already in place, so any descriptors it holds appear in both
    // numbers.
    const int before = openDescriptorCount();
    for (int pin : {2, 3, 4}) {
        gpio_export(pin);
        gpio_edge(pin, 2);
        gpio_direction_set(pin, 1);
        gpio_direction_get(pin, buf, sizeof(buf));
        gpio_val_set(pin, 1);
        gpio_val_get(pin);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// A program started by another thread while a call holds its file must not
// get it: each file is close-on-exec from the open itself.
TEST_F(GpioPinTest, EverySysfsFileIsOpenedCloseOnExec)
{
    addPin(7, "1\n");
    // The call is a std::function because one of the lambdas captures the local buffer, which a
    // plain function pointer could not hold.
    struct Case {
        const char *name;
        std::string path;
        std::function<void()> call;
    };
    char dir[8] = {};
    // gpio_export gets pin 8, which has no directory; for pin 7 it would return without opening
    // anything.
    const Case cases[] = {
        {"gpio_export", kExportFile, [] { gpio_export(8); }},
        {"gpio_edge", pinFile(7, "edge"), [] { gpio_edge(7, 1); }},
        {"gpio_direction_set", pinFile(7, "direction"), [] { gpio_direction_set(7, 0); }},
        {"gpio_direction_get", pinFile(7, "direction"), [&] { gpio_direction_get(7, dir, sizeof(dir)); }},
        {"gpio_val_set", pinFile(7, "value"), [] { gpio_val_set(7, 1); }},
        {"gpio_val_get", pinFile(7, "value"), [] { gpio_val_get(7); }},
        {"gpio_epoll_init", pinFile(7, "value"), [] { startMonitor({7}); }},
    };
    OutputCapture out(STDOUT_FILENO);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> flags;
        // The hook refers to this pass's vector, so it has to be cleared before the pass ends.
        onOpen(c.path, [&](int f) { flags.push_back(f); });
        c.call();
        clearOpenHooks();
        // Needed for the last case, which starts the monitor; the loop calls it after every case.
        gpio_epoll_exit();
        // Without this, a call that never opened the expected path would pass, since the loop
        // below would have nothing to check.
        ASSERT_FALSE(flags.empty());
        for (int f : flags)
            EXPECT_TRUE(f & O_CLOEXEC) << "open flags " << std::hex << f;
    }
}

// Uses no fixture: it only reads a table, so it runs even where the GPIO tree cannot be set up.
TEST(GpioChipTable, NamesTheSixChipDevicesInOrder)
{
    for (int n = 0; n < 6; ++n)
        EXPECT_STREQ(g_gpio_chip_path[n], ("/dev/gpiochip" + std::to_string(n)).c_str());
}

} // namespace

// --- unexport ------------------------------------------------------------------

constexpr char kUnexportFile[] = "/sys/class/gpio/unexport";

TEST_F(GpioPinTest, UnexportWritesTheDecimalNumberOfAnExportedPinWithoutALineEnd)
{
    const std::vector<std::pair<int, std::string>> cases = {{17, "17"}, {0, "0"}, {504, "504"}};
    OutputCapture out(STDOUT_FILENO);
    for (const auto &[pin, digits] : cases) {
        SCOPED_TRACE(pin);
        // The pin must exist first, because unexporting an absent pin returns 0 without writing.
        addPin(pin);
        writeFile(kUnexportFile, "");
        EXPECT_EQ(gpio_unexport(pin), 0);
        EXPECT_EQ(readFile(kUnexportFile), digits);
        EXPECT_EQ(readFile(kExportFile), "") << "no export on the way";
    }
    EXPECT_EQ(out.text(), "");
}

TEST_F(GpioPinTest, UnexportOfAPinThatIsNotExportedTouchesNoFile)
{
    addPin(17);
    removeTree(kUnexportFile); // an attempt to open it would fail
    EXPECT_EQ(gpio_unexport(18), 0);
    EXPECT_EQ(gpio_unexport(-3), 0);
    // Shows that the file really is missing, so the zeros above mean it was never needed.
    EXPECT_EQ(gpio_unexport(17), -1) << "exported: the file is needed";
}

TEST_F(GpioPinTest, UnexportFailsWhenTheUnexportFileCannotBeWritten)
{
    addPin(4);
    linkTo(kUnexportFile, "/dev/full");
    EXPECT_EQ(gpio_unexport(4), -1);
}

TEST_F(GpioPinTest, UnexportIsRefusedWhileTheMonitorWatchesThePin)
{
    addPin(4);
    addPin(5);
    writeFile(kUnexportFile, "");
    {
        OutputCapture out(STDOUT_FILENO); // the monitor's cycles
        ASSERT_EQ(startMonitorWhenFree({4}), 0);
        // Cleared so that EBUSY can only come from the call below.
        errno = 0;
        EXPECT_EQ(gpio_unexport(4), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(readFile(kUnexportFile), "");
        // The refusal applies per pin: pin 5 is released while the monitor is still running on pin
        // 4.
        EXPECT_EQ(gpio_unexport(5), 0) << "a pin it does not watch";
        EXPECT_EQ(readFile(kUnexportFile), "5");
        // The monitor has to stop before pin 4 is tried again; the same call that was refused then
        // succeeds.
        gpio_epoll_exit();
    }
    // Removes the "5" left by the other pin, so the last check sees only the write for pin 4.
    writeFile(kUnexportFile, "");
    EXPECT_EQ(gpio_unexport(4), 0);
    EXPECT_EQ(readFile(kUnexportFile), "4");
}
