// SPDX-License-Identifier: MIT
// The serial-port object: creation, the line settings it programs into the
// device, opening and closing, the timeout setters and the accessors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "children.h"
#include "descriptors.h"
#include "device_pair.h"
#include "emulated.h"
#include "hal_io.h"
#include "hal_serial.h"
#include "serial_fixture.h"
#include "stand_in_memory.h"
#include "stand_in_settings_read.h"
#include "stand_in_terminal.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

// Opens a fresh pty through the library with the given line parameters.
struct OpenedPort {
    // Only creates the object. Each test calls serial_open() itself, after it has prepared the
    // device's settings or armed a fault.
    explicit OpenedPort(int baud, uint8_t dataBits = 8, char parity = 'N', uint8_t stopBits = 1)
        : port(serial_create(pair.devicePath().c_str(), baud, dataBits, parity, stopBits))
    {
    }
    ~OpenedPort()
    {
        serial_close(port);
        serial_destroy(port);
    }
    // Declared before port, whose initialiser needs the path. The destructor's body closes the
    // port while the pty still exists.
    PtyPair pair;
    SerialPort port;
};

// Receives the reads that are expected to fail; its content is not looked at.
uint8_t g_buf[16];

} // namespace

TEST(SerialCreate, NewObjectOpensNothingAndKeepsItsRate)
{
    const int before = openDescriptorCount();
    SerialPort port = serial_create("/dev/tavik-no-such-tty", 250, 8, 'N', 1);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(openDescriptorCount(), before) << "creating opens nothing";
    // 250 is no rate the port can run, yet creation keeps it as given: the rate is judged at the
    // open.
    EXPECT_EQ(serial_getbaudrate(port), 250);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
    serial_destroy(port);
}

TEST(SerialCreate, ReturnsNullForAPathItCannotKeepWholeOrWithoutMemory)
{
    PtyPair pair;
    LinkDir links;
    // Both links lead to the device: cutting the long path to 99 characters
    // would open the other link instead of refusing.
    const size_t dirLen = links.path().size() + 1;
    // The directory's path is 24 characters and the slash makes 25, so 74 letters give a path of
    // 99 and 75 give one of 100.
    const std::string fits = links.link(std::string(99 - dirLen, 'p'), pair.devicePath());
    const std::string tooLong = links.link(std::string(100 - dirLen, 'p'), pair.devicePath());
    // Its first 100 characters are the second link, so a cut at that length would also lead to the
    // device.
    const std::string longer = tooLong + "/more";
    ASSERT_EQ(fits.size(), 99u);
    ASSERT_EQ(tooLong.size(), 100u);

    SerialPort port = serial_create(fits.c_str(), 9600, 8, 'N', 1);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(serial_open(port));
    serial_close(port);
    serial_destroy(port);

    const struct {
        const char *what;
        const char *path;
        // How many allocations fail during the create; 0 leaves memory alone.
        int failedAllocations;
    } cases[] = {
        {"100 characters", tooLong.c_str(), 0},
        {"more than 100", longer.c_str(), 0},
        {"no path", nullptr, 0},
        {"a path that fits, but memory runs out", fits.c_str(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        failAllocations(c.failedAllocations, ENOMEM);
        SerialPort refused = serial_create(c.path, 9600, 8, 'N', 1);
        // Disarmed before the check, since the test framework allocates memory too.
        failAllocations(0, 0);
        EXPECT_EQ(refused, nullptr);
        // Null when the check held, which serial_destroy() accepts; an object created by mistake
        // is freed here.
        serial_destroy(refused);
    }
}

namespace {

// Where a read that gets too little finds its object, for the table below.
enum class Line { NeverOpened, Closed, ClosedByAFailedReopen, OneByteOfTwoQueued };

// The port is open through linkPath, a link to pair's terminal.
void bringTo(Line line, PtyPair &pair, const std::string &linkPath, SerialPort port)
{
    // Leaves before the open, so the object has never had a descriptor.
    if (line == Line::NeverOpened)
        return;
    ASSERT_TRUE(serial_open(port));
    switch (line) {
    case Line::NeverOpened:
        break;
    case Line::Closed:
        serial_close(port);
        break;
    case Line::ClosedByAFailedReopen:
        // End of file, and the device cannot be opened again: without its
        // link, since another process may get the terminal's number next.
        pair.closePeer();
        LinkDir::unlink(linkPath);
        // The read itself does the reopening: it meets end of file, tries the path again, fails on
        // the missing link and leaves the object closed.
        ASSERT_EQ(serial_readbytes(port, g_buf, 1, SERIAL_MSG_CONFIRMATION), -1);
        ASSERT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_OPEN_FAILED);
        break;
    case Line::OneByteOfTwoQueued:
        pair.send({0x11});
        // The byte has to be queued before the caller starts its stopwatch, or its arrival would
        // count towards the measured wait.
        ASSERT_TRUE(pair.waitQueuedAtDevice(1));
        break;
    }
}

} // namespace

TEST(SerialTimeouts, AReadThatGetsTooLittleFailsWithinTheWindowOfItsTimeouts)
{
    // A closed object waits the response timeout on nothing, then sleeps as
    // long; with one byte, the wait for the next is the inter-byte timeout
    // (a zero response timeout makes the sleep after it nothing).
    const struct {
        const char *what;
        Line line;
        std::optional<int> responseMs;   // serial_settimeout, unless the default
        // 300, 0, -5 must leave 300 in force: had either of the later values been taken, the read
        // would end before the 295 ms minimum.
        std::vector<int> byteTimeoutsMs; // serial_set_bytetimeout calls, in order
        // A few milliseconds below the expected time: twice the response timeout on a closed
        // object (2 x 100 gives 195, 2 x 1050 gives 2090), one inter-byte timeout with a byte
        // queued (20 gives 18). Losing the seconds of 1050 would leave about 100 ms and fall
        // short.
        long minMs;
        // Leaves room for a busy host. The 95 stays below 100, so a wait of the default response
        // timeout would show in that row.
        long maxMs;
    } cases[] = {
        {"never opened: the default 100 ms", Line::NeverOpened, std::nullopt, {}, 195, 700},
        {"closed: 1050 ms, seconds and milliseconds", Line::Closed, 1050, {}, 2090, 2700},
        {"closed by a reopen that failed", Line::ClosedByAFailedReopen, 100, {}, 195, 700},
        {"the default inter-byte timeout is 20 ms", Line::OneByteOfTwoQueued, 0, {}, 18, 95},
        {"inter-byte timeouts 0 and -5 are ignored", Line::OneByteOfTwoQueued, 0, {300, 0, -5}, 295, 700},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pair;
        const LinkDir links;
        const std::string linkPath = links.link("tty", pair.devicePath());
        SerialPort port = serial_create(linkPath.c_str(), 9600, 8, 'N', 1);
        ASSERT_NE(port, nullptr);
        // An ASSERT in a helper only leaves the helper; this wrapper makes the test stop as well.
        ASSERT_NO_FATAL_FAILURE(bringTo(c.line, pair, linkPath, port));
        // The timeouts are set once the line is in place, so the read inside bringTo() runs on the
        // defaults.
        if (c.responseMs)
            serial_settimeout(port, *c.responseMs);
        for (int ms : c.byteTimeoutsMs)
            serial_set_bytetimeout(port, ms);

        const Stopwatch sw;
        // The third argument is the index of the last byte, so 1 asks for two bytes and a single
        // queued byte is too little.
        const int n = serial_readbytes(port, g_buf, 1, SERIAL_MSG_CONFIRMATION);
        // Saved at once, since the clock and the checks below may change errno.
        const int err = errno;
        const long ms = sw.elapsedMs();
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, ETIMEDOUT);
        // Also in the row where bringTo() left SERIAL_PORT_ERROR_OPEN_FAILED: the timeout replaces
        // the earlier error.
        EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.maxMs);
        serial_close(port);
        serial_destroy(port);
    }
}

TEST(SerialOpen, ProgramsEveryRateOfTheSpeedTable)
{
    const struct {
        int rate;
        speed_t speed;
    } cases[] = {
        {110, B110},
        {300, B300},
        {600, B600},
        {1200, B1200},
        {2400, B2400},
        {4800, B4800},
        {9600, B9600},
        {19200, B19200},
        {38400, B38400},
        {57600, B57600},
        {115200, B115200},
        // Linux's rates above 115200, which a pty takes.
        {230400, B230400},
        {460800, B460800},
        {500000, B500000},
        {576000, B576000},
        {921600, B921600},
        {1000000, B1000000},
        {1152000, B1152000},
        {1500000, B1500000},
        {2000000, B2000000},
        {2500000, B2500000},
        {3000000, B3000000},
        {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        // A fresh pty for each rate, so no speed left by the row before can pass for this one's.
        OpenedPort p(c.rate);
        ASSERT_TRUE(serial_open(p.port));
        const termios t = p.pair.deviceSettings();
        // qemu's user mode carries a program's speeds only up to B460800 to
        // the kernel: there the open must say that the line did not take it.
        if (underEmulation() && c.rate > 460800 && cfgetospeed(&t) != c.speed) {
            // The condition looks at the speed too: where the emulator does carry the rate, the
            // full checks below run.
            EXPECT_EQ(serial_getlasteError(p.port), SERIAL_PORT_ERROR_INVALID_BAUDRATE);
            continue;
        }
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(serial_getlasteError(p.port), SERIAL_PORT_ERROR_NONE);
        EXPECT_EQ(serial_getbaudrate(p.port), c.rate);
    }
}

TEST(SerialOpen, UnsupportedRateOpensAt9600AndSaysSo)
{
    // Values beside the table's as well as absurd ones: 9601 is one off an entry, 4000001 one
    // above the highest. 250000 shows that no nearest rate is sought, as that would give 230400
    // and not 9600.
    for (int rate : {250, 0, -9600, 9601, 250000, 4000001}) {
        SCOPED_TRACE(rate);
        OpenedPort p(rate);
        EXPECT_TRUE(serial_open(p.port));
        const termios t = p.pair.deviceSettings();
        EXPECT_EQ(cfgetispeed(&t), B9600);
        EXPECT_EQ(cfgetospeed(&t), B9600);
        EXPECT_EQ(serial_getlasteError(p.port), SERIAL_PORT_ERROR_INVALID_BAUDRATE);
        // The object still reports the rate it was asked for, although the line runs at 9600. This
        // differs from a supported rate that the driver did not take, where it reports the line's
        // own.
        EXPECT_EQ(serial_getbaudrate(p.port), rate);
    }
}

// A 16550 whose base rate is 115200 answers 230400 by keeping its old rate,
// without an error: the open must not claim the rate it asked for.
TEST(SerialOpen, ARateTheDriverDidNotTakeIsReportedWithTheRateTheLineRuns)
{
    const struct {
        const char *what;
        int asked;
        // What reads of the settings report after the first one, in place of the speed the pty
        // really took.
        speed_t kept;
        // In bauds, translated back from the kept speed; B0 has no entry in the table and gives 0.
        int reported;
    } cases[] = {
        {"kept its old rate", 230400, B115200, 115200},
        {"fell back to 9600", 4000000, B9600, 9600},
        {"runs a rate outside the table", 921600, B0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenedPort p(c.asked);
        reportSpeedAfter(1, c.kept); // the open's first read is the device's settings
        EXPECT_TRUE(serial_open(p.port));
        // Ends the substitution, so the next rows and the plain open after the loop see the
        // device's true speed.
        reportSpeedAfter(-1, B0);
        EXPECT_EQ(serial_getlasteError(p.port), SERIAL_PORT_ERROR_INVALID_BAUDRATE);
        EXPECT_EQ(serial_getbaudrate(p.port), c.reported);
    }
    // A rate the driver took says nothing.
    OpenedPort p(230400);
    EXPECT_TRUE(serial_open(p.port));
    EXPECT_EQ(serial_getlasteError(p.port), SERIAL_PORT_ERROR_NONE);
    EXPECT_EQ(serial_getbaudrate(p.port), 230400);
}

TEST(SerialOpen, ProgramsDataBitsParityAndStopBits)
{
    // kOddKept stands for a flag that must stay as the device had it, which is what the rows
    // without parity expect.
    enum Odd { kOddCleared, kOddSet, kOddKept };
    // The rows pin down the fallbacks: 0, 9 and 255 data bits give 8; a parity that is neither 'N'
    // nor 'E' gives odd, lower-case 'n' and 'e' included; stop bits of 0, 2, 3 and 255 all set
    // CSTOPB, and 1 alone clears it.
    const struct {
        uint8_t dataBits;
        char parity;
        uint8_t stopBits;
        tcflag_t size;
        bool parityOn;
        Odd odd;
        bool twoStopBits;
    } cases[] = {
        {8, 'N', 1, CS8, false, kOddKept, false}, {7, 'E', 1, CS7, true, kOddCleared, false},
        {6, 'O', 2, CS6, true, kOddSet, true},    {5, 'N', 0, CS5, false, kOddKept, true},
        {9, 'n', 1, CS8, true, kOddSet, false},   {0, 'e', 2, CS8, true, kOddSet, true},
        {8, 'X', 3, CS8, true, kOddSet, true},    {255, '\0', 255, CS8, true, kOddSet, true},
    };
    for (const auto &c : cases) {
        // The casts print the numbers: a uint8_t would come out as a character, and a '\0' parity
        // would be invisible.
        SCOPED_TRACE(testing::Message() << int(c.dataBits) << " data bits, parity '" << c.parity << "' ("
                                        << int(c.parity) << "), " << int(c.stopBits) << " stop bits");
        OpenedPort p(9600, c.dataBits, c.parity, c.stopBits);
        // Start from odd parity with checking on, so every change shows.
        p.pair.changeDeviceSettings([](termios *t) {
            t->c_cflag |= PARENB | PARODD;
            t->c_iflag |= INPCK;
        });
        // Forgets the calls recorded so far, so that lastAppliedSettings() below can only come
        // from the open.
        resetTerminalCalls();
        ASSERT_TRUE(serial_open(p.port));

        const std::optional<termios> applied = lastAppliedSettings();
        ASSERT_TRUE(applied.has_value());
        // Two views of one open: what the library handed over, and what the device made of it. The
        // first is needed because a pty does not keep the character size and parity enable.
        std::vector<termios> views = {*applied, p.pair.deviceSettings()};
        for (size_t i = 0; i < views.size(); ++i) {
            SCOPED_TRACE(i == 0 ? "as applied" : "as the device reports");
            const termios &t = views[i];
            // Only those two fields depend on the device; the other flags are checked in both
            // views.
            const bool deviceKeepsFormat = i == 0 || p.pair.keepsCharacterFormat();
            if (deviceKeepsFormat) {
                EXPECT_EQ(t.c_cflag & CSIZE, c.size);
                EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parityOn);
            }
            EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityOn);
            if (c.odd != kOddKept) {
                EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd == kOddSet);
            } else {
                EXPECT_NE(t.c_cflag & PARODD, 0u) << "no parity leaves the odd flag alone";
            }
            EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
        }
    }
}

namespace {

// The parity a line with these settings carries.
std::string lineParity(const termios &t)
{
    // Without PARENB no parity bit is sent, whatever CMSPAR and PARODD still say.
    if ((t.c_cflag & PARENB) == 0)
        return "none";
    const bool odd = (t.c_cflag & PARODD) != 0;
    // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark (1),
    // clear for space (0).
    if ((t.c_cflag & CMSPAR) != 0)
        return odd ? "mark" : "space";
    return odd ? "odd" : "even";
}

} // namespace

TEST(SerialOpen, MarkOrSpaceParityLeftOnTheDeviceGivesWayToTheParityAsked)
{
    // A CMSPAR left standing would turn 'E' into space and 'O' into mark. As in the table above,
    // the letters other than 'N' and 'E' mean odd.
    const struct {
        char parity;
        const char *carried;
    } cases[] = {
        {'N', "none"}, {'E', "even"}, {'O', "odd"}, {'e', "odd"}, {'n', "odd"}, {'X', "odd"}, {'\0', "odd"},
    };
    for (const bool mark : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "device left at " << (mark ? "mark" : "space") << " parity, '"
                                            << c.parity << "' (" << int(c.parity) << ") asked");
            OpenedPort p(9600, 8, c.parity, 1);
            // Mark is PARENB, CMSPAR and PARODD together. Space is the first two with PARODD off,
            // so for space that flag has to be cleared and not merely left out.
            const tcflag_t set = PARENB | CMSPAR | (mark ? PARODD : 0);
            const tcflag_t clear = mark ? 0 : PARODD;
            {
                // A pty drops PARENB but keeps CMSPAR and PARODD; qemu's user
                // mode drops CMSPAR on its way to the kernel and back, and
                // where nothing sticks the C library reports EINVAL.
                const UniqueFd probe = p.pair.openProbe();
                termios t = p.pair.deviceSettings();
                t.c_cflag = (t.c_cflag & ~clear) | set;
                (void)tcsetattr(probe.get(), TCSANOW, &t);
            }
            // Read back instead of assumed, since it depends on the kernel and the emulator
            // whether the flag stuck.
            const bool deviceKeepsIt = (p.pair.deviceSettings().c_cflag & CMSPAR) != 0;
            // The library meets stick parity also where the device cannot keep it.
            alterNextControlFlags(set, clear);
            resetTerminalCalls();
            ASSERT_TRUE(serial_open(p.port));

            const std::optional<termios> applied = lastAppliedSettings();
            ASSERT_TRUE(applied.has_value());
            EXPECT_EQ(lineParity(*applied), c.carried) << "as applied";
            // Where the device never kept CMSPAR, its absence after the open would prove nothing.
            if (deviceKeepsIt) {
                const termios kept = p.pair.deviceSettings();
                EXPECT_EQ(kept.c_cflag & CMSPAR, 0u) << "as the device reports";
                if (p.pair.keepsCharacterFormat()) {
                    EXPECT_EQ(lineParity(kept), c.carried) << "as the device reports";
                }
            }
        }
    }
}

TEST(SerialOpen, SetsRawModeClearsTheInputTranslationsAndKeepsTheFlagsItDoesNotOwn)
{
    // These flags must come out as they went in. The loop starts them once set and once cleared,
    // because a single run could not tell "left alone" from "forced to that value".
    const tcflag_t keptC = CRTSCTS | HUPCL;
    const tcflag_t clearedI = ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK;
    const tcflag_t keptL = ECHONL | IEXTEN;
    for (bool keptOn : {true, false}) {
        SCOPED_TRACE(keptOn ? "flags the port leaves alone start set" : "they start cleared");
        OpenedPort p(9600);
        // A cooked terminal, as a login would leave it.
        p.pair.changeDeviceSettings([&](termios *t) {
            t->c_lflag |= ICANON | ECHO | ECHOE | ISIG;
            t->c_iflag |= IXON | IXOFF | IXANY;
            // Cleared first, because the open has to set both.
            t->c_iflag &= ~(IGNBRK | IGNPAR);
            t->c_oflag |= OPOST | ONLCR;
            // Neither value is 0, so the zeros expected below must come from the open.
            t->c_cc[VMIN] = 4;
            t->c_cc[VTIME] = 7;
            // Not the usual 0x03, so a reset to default control characters would show.
            t->c_cc[VINTR] = 0x05;
            t->c_cflag = keptOn ? (t->c_cflag | keptC) : (t->c_cflag & ~keptC);
            t->c_iflag = keptOn ? (t->c_iflag | clearedI) : (t->c_iflag & ~clearedI);
            t->c_lflag = keptOn ? (t->c_lflag | keptL) : (t->c_lflag & ~keptL);
        });
        ASSERT_TRUE(serial_open(p.port));

        const termios t = p.pair.deviceSettings();
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
        EXPECT_EQ(t.c_iflag & (IGNBRK | IGNPAR), IGNBRK | IGNPAR);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);

        EXPECT_EQ(t.c_cflag & keptC, keptOn ? keptC : 0u);
        EXPECT_EQ(t.c_iflag & clearedI, 0u) << "no input translation survives";
        EXPECT_EQ(t.c_lflag & keptL, keptOn ? keptL : 0u);
        // Still set, but without effect: ONLCR needs OPOST, which the open has cleared.
        EXPECT_NE(t.c_oflag & ONLCR, 0u);
        EXPECT_EQ(t.c_cc[VINTR], 0x05);
    }
}

TEST(SerialOpen, EveryByteValueArrivesAsSentWhateverInputTranslationThePortHad)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // Each flag would spoil the data in its own way: ICRNL turns 0x0D into 0x0A, INLCR does the
    // reverse, IGNCR drops 0x0D, ISTRIP makes 0x80 into 0x00, IUCLC makes 'A' into 'a', and PARMRK
    // doubles 0xFF.
    const struct {
        const char *what;
        tcflag_t iflag;
    } cases[] = {
        {"ICRNL, as a tty starts", ICRNL},
        {"INLCR", INLCR},
        {"IGNCR", IGNCR},
        {"ISTRIP", ISTRIP},
        {"IUCLC", IUCLC},
        {"PARMRK", PARMRK},
        {"all of them", ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenedPort p(115200);
        p.pair.changeDeviceSettings([&](termios *t) {
            t->c_iflag |= c.iflag;
            // Linux applies IUCLC only together with IEXTEN; without it that row would pass
            // whether or not the open cleared the flag.
            t->c_lflag |= IEXTEN;
        });
        ASSERT_TRUE(serial_open(p.port));
        // Generous timeouts, so that a pause on a busy host does not end the read before the last
        // byte.
        serial_settimeout(p.port, 1000);
        serial_set_bytetimeout(p.port, 200);
        p.pair.send(all);
        std::vector<uint8_t> got(256);
        // 255 is the index of the last byte, hence 256 bytes in the result. A dropped byte would
        // end in a timeout.
        EXPECT_EQ(serial_readbytes(p.port, got.data(), 255, SERIAL_MSG_CONFIRMATION), 256);
        EXPECT_EQ(got, all);
    }
}

TEST(SerialOpen, FailureLeavesTheObjectClosedAndHoldsNoDescriptor)
{
    LinkDir dir;
    // LinkDir's destructor unlinks every name that does not start with a dot, so this plain file
    // goes with the links.
    const std::string regularFile = dir.path() + "/plain";
    {
        UniqueFd f(open(regularFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(f);
    }
    PtyPair pty;
    const struct {
        const char *what;
        std::string path;
        // The row with /dev/null and 250 has two faults: the refused terminal decides the error,
        // not the unsupported rate.
        int rate;
        SerialPortError error;
        void (*fault)(); // armed for the open, if any
    } cases[] = {
        {"no such device", "/dev/tavik-no-such-tty", 9600, SERIAL_PORT_ERROR_OPEN_FAILED, nullptr},
        {"a directory", "/", 9600, SERIAL_PORT_ERROR_OPEN_FAILED, nullptr},
        {"not a terminal", "/dev/null", 9600, SERIAL_PORT_ERROR_INVALID_ARGUMENT, nullptr},
        {"a plain file", regularFile, 9600, SERIAL_PORT_ERROR_INVALID_ARGUMENT, nullptr},
        {"not a terminal, unsupported rate", "/dev/null", 250, SERIAL_PORT_ERROR_INVALID_ARGUMENT, nullptr},
        {"the terminal refuses the settings", pty.devicePath(), 9600, SERIAL_PORT_ERROR_INVALID_ARGUMENT,
         [] { failSettings(1, EINVAL); }},
        {"the input speed cannot be stored", pty.devicePath(), 9600, SERIAL_PORT_ERROR_INVALID_BAUDRATE,
         [] { failInputSpeeds(1, EINVAL); }},
        {"the output speed cannot be stored", pty.devicePath(), 9600, SERIAL_PORT_ERROR_INVALID_BAUDRATE,
         [] { failOutputSpeeds(1, EINVAL); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = openDescriptorCount();
        SerialPort port = serial_create(c.path.c_str(), c.rate, 8, 'N', 1);
        ASSERT_NE(port, nullptr);
        // Armed as late as possible, so that the open is the next call to meet the fault.
        if (c.fault != nullptr)
            c.fault();
        EXPECT_FALSE(serial_open(port));
        resetTerminalCalls(); // disarms a fault the open did not reach
        EXPECT_EQ(serial_getlasteError(port), c.error);
        EXPECT_EQ(openDescriptorCount(), before);
        uint8_t byte = 0;
        // Cleared so that an EBADF left by the failed open cannot pass for the write's own.
        errno = 0;
        EXPECT_EQ(serial_write(port, &byte, 0, 1), -1) << "closed";
        EXPECT_EQ(errno, EBADF);
        // Nothing is left to close: the failed open has already given its descriptor back.
        serial_close(port);
        EXPECT_EQ(openDescriptorCount(), before);
        serial_destroy(port);
    }
}

TEST(SerialOpen, SuccessKeepsTheErrorOfAnEarlierFailure)
{
    PtyPair pair;
    LinkDir links;
    // Nothing exists at this path yet; the link made further down brings the device there.
    const std::string path = links.path() + "/later";
    SerialPort port = serial_create(path.c_str(), 9600, 8, 'N', 1);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(serial_open(port));
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_OPEN_FAILED);

    links.link("later", pair.devicePath());
    EXPECT_TRUE(serial_open(port));
    // The last error is not the state of the last call: a successful open does not clear it, so a
    // caller has to go by the return value.
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_OPEN_FAILED);
    serial_close(port);
    serial_destroy(port);
}

TEST_F(SerialPortTest, OpeningAnOpenObjectReplacesItsDescriptor)
{
    const int oldFd = portFd();
    ASSERT_TRUE(serial_open(port));
    EXPECT_EQ(portDescriptors().size(), 1u);
    // One above the count taken in SetUp() before the first open: a leaked old descriptor would
    // make it two.
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart + 1);
    EXPECT_EQ(portFd(), oldFd) << "the old one was closed first, so its number came back";

    // The matching number alone does not show a working port, so three bytes are read through the
    // new descriptor.
    pair.send({1, 2, 3});
    uint8_t msg[3];
    serial_settimeout(port, 1000);
    EXPECT_EQ(serial_readbytes(port, msg, 2, SERIAL_MSG_CONFIRMATION), 3);
}

TEST_F(SerialPortTest, SecondCloseTouchesNoOtherDescriptor)
{
    const int oldFd = portFd();
    serial_close(port);
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart);
    EXPECT_TRUE(portDescriptors().empty());

    // Whatever takes the freed number next must survive another close.
    UniqueFd other(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // open() takes the lowest free number. Unless that is the port's old one, the second close
    // would have nothing to hit and the check would prove nothing.
    ASSERT_EQ(other.get(), oldFd);
    serial_close(port);
    // F_GETFD fails with EBADF on a closed descriptor.
    EXPECT_NE(fcntl(other.get(), F_GETFD), -1);
}

TEST_F(SerialPortTest, NoDescriptorOutlivesItsObject)
{
    // Each round starts with the port open, the first through SetUp() and the others through the
    // round before. The second of two opens in a row must close what the first one got.
    for (int i = 0; i < 3; ++i) {
        serial_close(port);
        EXPECT_EQ(openDescriptorCount(), descriptorsAtStart);
        ASSERT_TRUE(serial_open(port));
        ASSERT_TRUE(serial_open(port));
        EXPECT_EQ(openDescriptorCount(), descriptorsAtStart + 1);
    }
    // Removes only the link. The pty lives on, so it is the lookup of the path that fails.
    LinkDir::unlink(linkPath);
    EXPECT_FALSE(serial_open(port)) << "the device is gone";
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart) << "the failed open closed the old descriptor";
    serial_close(port);
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart);
}

TEST_F(SerialPortTest, DiscardEmptiesTheDeviceQueuesAndIgnoresAClosedObject)
{
    pair.send({1, 2, 3});
    // Waits for the bytes to be queued; otherwise the discard could run before they arrive and the
    // count of 0 would mean nothing.
    ASSERT_TRUE(pair.waitQueuedAtDevice(3));
    serial_discardinbuffer(port);
    EXPECT_EQ(pair.queuedAtDevice(), 0);
    const std::vector<FlushCall> flushes = flushCalls();
    // SetUp() resets the records before it opens the port, so a single entry also shows that the
    // open itself flushes nothing.
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].queues, TCIOFLUSH) << "input and output";

    serial_close(port);
    // EDOM serves as a marker: on a closed object the call must leave errno alone, and the flush
    // count below must stay at 1.
    errno = EDOM;
    serial_discardinbuffer(port);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(flushCalls().size(), 1u);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_NONE);
}

TEST_F(SerialPortTest, NegativeResponseTimeoutMakesTheWaitFail)
{
    pair.send({1, 2, 3});
    ASSERT_TRUE(pair.waitQueuedAtDevice(3));
    serial_settimeout(port, -1);
    // Index 2 asks for exactly the three bytes already queued, so the failure comes from the
    // timeout and not from missing data.
    EXPECT_EQ(serial_readbytes(port, g_buf, 2, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_SELECT_FAILED);
    // The failed wait has neither read nor flushed: the bytes are still there for a later read.
    EXPECT_EQ(pair.queuedAtDevice(), 3) << "no repair on this path";
    EXPECT_TRUE(flushCalls().empty());
}

TEST(SerialNullHandle, IsRefusedByGettersAndIgnoredByTheRest)
{
    uint8_t buf[4] = {0};
    // Checked again at the end: no call on a null handle sets errno, unlike a write to a closed
    // object, which sets EBADF.
    errno = EDOM;
    EXPECT_EQ(serial_getbaudrate(nullptr), -1);
    EXPECT_EQ(static_cast<int>(serial_getlasteError(nullptr)), -1);
    // Held in a variable of its type, as C++ callers do: -1 must be a value
    // of the enumeration (UndefinedBehaviorSanitizer checks the load).
    volatile SerialPortError held = serial_getlasteError(nullptr);
    const SerialPortError copy = held;
    EXPECT_EQ(copy, SERIAL_PORT_ERROR_NULL_HANDLE);
    EXPECT_FALSE(serial_open(nullptr));
    EXPECT_EQ(serial_readbytes(nullptr, buf, 3, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(serial_write(nullptr, buf, 0, 4), -1);
    serial_close(nullptr);
    serial_discardinbuffer(nullptr);
    serial_settimeout(nullptr, 5);
    serial_set_bytetimeout(nullptr, 5);
    serial_set_debug(nullptr, 1);
    serial_destroy(nullptr);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(SerialPortTest, AProgramTheApplicationStartsHoldsNoPortDescriptor)
{
    const std::vector<OpenDescriptor> ours = numbered({portFd()});
    // With an empty list the check below would have nothing to look for and would pass.
    ASSERT_EQ(ours.size(), 1u);
    expectAStartedProgramHoldsNone(ours);
}

namespace {

// Bytes that reach the far end of a line within a moment.
int bytesArriving(int peer)
{
    int total = 0;
    pollfd p = {peer, POLLIN, 0};
    char buf[256];
    // Ends after 300 ms without a byte, and each arrival starts that time anew. A quiet line
    // therefore costs one wait of 300 ms.
    while (poll(&p, 1, 300) > 0) {
        const ssize_t n = read(peer, buf, sizeof(buf));
        // poll() also returns for a hang-up, where read() gives no bytes; without this exit the
        // loop would spin.
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
    return total;
}

} // namespace

// A daemon that closed its standard streams opens two ports: were one of them
// standard output, every line the process prints (here the GPIO module's
// diagnostics) would go out on it.
TEST(SerialWithoutStandardStreams, PortsStayAboveThemAndPrintsNeverReachALine)
{
    // Both ptys exist before the child closes its standard streams, so their masters are not what
    // fills the freed numbers.
    OpenedPort first(9600);
    OpenedPort second(9600);
    struct Report {
        bool opened;
        int lowOpen, firstLine, secondLine;
    };
    // The child opens its own copies of the two objects; in the parent both stay closed. The
    // test's own output streams are untouched too.
    const auto r = inForkedChild<Report>([&] {
        closeStandardStreams();
        Report out{};
        out.opened = serial_open(first.port) && serial_open(second.port);
        // Looked at before anything is printed, so it shows what the two opens alone left on 0 to
        // 2.
        out.lowOpen = openStandardStreams();
        char dir[4];
        (void)gpio_edge(999999, 1);                      // "Failed to open gpio edge for writing!"
        (void)gpio_direction_get(201, dir, sizeof(dir)); // "pinnum:201invalid para!"
        // Text still in stdio's buffer would reach no descriptor, and the lines would look quiet
        // even if a port were standard output.
        fflush(stdout);
        // Counted at the far ends: whatever the process had written to a port would come out
        // there.
        out.firstLine = bytesArriving(first.pair.peer());
        out.secondLine = bytesArriving(second.pair.peer());
        return out;
    });
    ASSERT_TRUE(r.has_value()) << "the child ended without its report";
    EXPECT_TRUE(r->opened);
    EXPECT_EQ(r->lowOpen, 0) << "a port took 0, 1 or 2";
    EXPECT_EQ(r->firstLine, 0);
    EXPECT_EQ(r->secondLine, 0) << "the process's prints went out on the line";
}
