// SPDX-License-Identifier: MIT
// Serial ports on two real UARTs wired to each other as a null modem, as on
// the target: unlike a pty they keep data bits and parity. Both ends are
// opened through the library. Needs TAVIK_UART_PAIR="/dev/ttyS0:/dev/ttyS1".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_pair.h"
#include "hal_serial.h"
#include "skip.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

#define TAVIK_UART_PAIR_VARIABLE "TAVIK_UART_PAIR"
constexpr char kPairVariable[] = TAVIK_UART_PAIR_VARIABLE;
constexpr char kNoPair[] = "needs the UART pair: set " TAVIK_UART_PAIR_VARIABLE "=/dev/ttyS0:/dev/ttyS1";

struct LineCase {
    int rate;
    speed_t speed;
    uint8_t dataBits;
    tcflag_t size;
    char parity;
    uint8_t stopBits;
};

// As the test names and traces show a line: "115200 8N1".
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.rate << " " << int(c.dataBits) << c.parity << int(c.stopBits);
}

// Both ends of the line as objects of the library, with the same settings.
class UartLine {
public:
    UartLine(const UartPair &pair, const LineCase &c)
        : a_(serial_create(pair.devicePath().c_str(), c.rate, c.dataBits, c.parity, c.stopBits)),
          b_(serial_create(pair.peerPath().c_str(), c.rate, c.dataBits, c.parity, c.stopBits))
    {
    }
    ~UartLine()
    {
        for (SerialPort p : {a_, b_}) {
            serial_close(p);
            serial_destroy(p);
        }
    }
    UartLine(const UartLine &) = delete;
    UartLine &operator=(const UartLine &) = delete;
    SerialPort a() const { return a_; }
    SerialPort b() const { return b_; }

private:
    SerialPort a_;
    SerialPort b_;
};

const LineCase kLines[] = {
    {115200, B115200, 8, CS8, 'N', 1}, {9600, B9600, 7, CS7, 'E', 1}, {19200, B19200, 8, CS8, 'O', 2},
    {38400, B38400, 6, CS6, 'N', 2},   {4800, B4800, 5, CS5, 'E', 1},
};

// The pair that TAVIK_UART_PAIR names; null when it names none.
std::unique_ptr<UartPair> namedUartPair()
{
    const char *pairText = getenv(kPairVariable);
    if (pairText == nullptr || *pairText == '\0')
        return nullptr;
    return std::make_unique<UartPair>(pairText);
}

// Each test runs once per line of kLines, both ends open with its settings.
class SerialUartTest : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        pair = namedUartPair();
        if (!pair)
            TAVIK_SKIP(kNoPair);
        line = std::make_unique<UartLine>(*pair, GetParam());
        ASSERT_TRUE(serial_open(line->a()));
        ASSERT_TRUE(serial_open(line->b()));
    }
    std::unique_ptr<UartPair> pair;
    std::unique_ptr<UartLine> line;
};

termios settingsOf(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios t{};
    EXPECT_TRUE(fd) << path;
    EXPECT_EQ(tcgetattr(fd.get(), &t), 0) << path;
    return t;
}

} // namespace

TEST_P(SerialUartTest, BothEndsReadBackTheProgrammedLine)
{
    const LineCase &c = GetParam();
    for (const std::string &path : {pair->devicePath(), pair->peerPath()}) {
        SCOPED_TRACE(path);
        const termios t = settingsOf(path);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != 'N');
        if (c.parity != 'N') {
            EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 'O');
        }
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits != 1);
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
    }
}

TEST_P(SerialUartTest, BytesCrossThePairBothWays)
{
    // Values that fit the narrowest character (5 bits).
    uint8_t out[5] = {0x01, 0x0A, 0x15, 0x1E, 0x1F};
    for (bool aToB : {true, false}) {
        SerialPort from = aToB ? line->a() : line->b();
        SerialPort to = aToB ? line->b() : line->a();
        serial_discardinbuffer(to);
        serial_settimeout(to, 2000);
        serial_set_bytetimeout(to, 500);
        ASSERT_EQ(serial_write(from, out, 0, 5), 5);
        uint8_t in[5] = {0};
        EXPECT_EQ(serial_readbytes(to, in, 4, SERIAL_MSG_CONFIRMATION), 5) << (aToB ? "a to b" : "b to a");
        EXPECT_EQ(std::vector<uint8_t>(in, in + 5), std::vector<uint8_t>(out, out + 5));
    }
}

namespace {

// The settings a serial tty has after boot: the kernel's standard termios
// (a cooked line with ICRNL, IXON, OPOST, ONLCR, ICANON, ECHO, ISIG) at
// 9600 bit/s, as the serial core sets it.
void setBootSettings(const std::string &path)
{
    UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    termios t{};
    ASSERT_EQ(tcgetattr(fd.get(), &t), 0) << path;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(fd.get(), TCSANOW, &t), 0) << path;
}

// Each test of this suite gets the pair, its ends closed.
class SerialUartLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pair = namedUartPair();
        if (!pair)
            TAVIK_SKIP(kNoPair);
    }
    std::unique_ptr<UartPair> pair;
};

// SIGALRM ends a drain that would never return, so that the test reports it.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, &old_);
        alarm(seconds);
    }
    ~Watchdog()
    {
        alarm(0);
        sigaction(SIGALRM, &old_, nullptr);
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    struct sigaction old_;
};

} // namespace

TEST_F(SerialUartLineTest, EveryByteValueCrossesBothWaysAfterTheKernelsBootSettings)
{
    ASSERT_NO_FATAL_FAILURE(setBootSettings(pair->devicePath()));
    ASSERT_NO_FATAL_FAILURE(setBootSettings(pair->peerPath()));
    UartLine line(*pair, {115200, B115200, 8, CS8, 'N', 1});
    ASSERT_TRUE(serial_open(line.a()));
    ASSERT_TRUE(serial_open(line.b()));
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    for (bool aToB : {true, false}) {
        SCOPED_TRACE(aToB ? "ttyS0 to ttyS1" : "ttyS1 to ttyS0");
        SerialPort from = aToB ? line.a() : line.b();
        SerialPort to = aToB ? line.b() : line.a();
        serial_settimeout(to, 2000);
        serial_set_bytetimeout(to, 500);
        ASSERT_EQ(serial_write(from, all.data(), 0, 256), 256);
        std::vector<uint8_t> got(256);
        EXPECT_EQ(serial_readbytes(to, got.data(), 255, SERIAL_MSG_CONFIRMATION), 256);
        EXPECT_EQ(got, all);
    }
}

TEST_F(SerialUartLineTest, MarkOrSpaceParityLeftOnTheUartGivesWayToTheParityAsked)
{
    const struct {
        char parity;
        bool enabled;
        bool odd;
    } cases[] = {{'N', false, false}, {'E', true, false}, {'O', true, true}};
    for (const bool mark : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "left at " << (mark ? "mark" : "space") << " parity, '" << c.parity << "' asked");
            pair->changeDeviceSettings([&](termios *t) {
                t->c_cflag |= PARENB | CMSPAR;
                t->c_cflag = mark ? (t->c_cflag | PARODD) : (t->c_cflag & ~PARODD);
            });
            ASSERT_NE(settingsOf(pair->devicePath()).c_cflag & CMSPAR, 0u) << "the UART keeps stick parity";
            SerialPort port = serial_create(pair->devicePath().c_str(), 9600, 8, c.parity, 1);
            ASSERT_TRUE(serial_open(port));
            const termios t = settingsOf(pair->devicePath());
            serial_close(port);
            serial_destroy(port);
            EXPECT_EQ(t.c_cflag & CMSPAR, 0u);
            EXPECT_EQ((t.c_cflag & PARENB) != 0, c.enabled);
            if (c.enabled) {
                EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
            }
        }
    }
}

TEST_F(SerialUartLineTest, AWriteThatThePeerDoesNotTakeFailsInTimeAndIsDiscarded)
{
    // The peer UART stays closed: its side takes no bytes.
    SerialPort port = serial_create(pair->devicePath().c_str(), 115200, 8, 'N', 1);
    ASSERT_TRUE(serial_open(port));
    serial_settimeout(port, 100);
    std::vector<uint8_t> block(4000, 0x5A);
    long took = 0;
    int result = 0;
    int err = 0;
    {
        const Watchdog watchdog(20);
        const Stopwatch watch;
        errno = 0;
        result = serial_write(port, block.data(), 0, 4000);
        err = errno;
        took = watch.elapsedMs();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_DRAIN_TIMEOUT);
    // 4000 bytes at 115200 bit/s take 347 ms, plus the 100 ms timeout.
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 5000);
    UniqueFd probe = pair->openProbe();
    int queued = -1;
    ASSERT_EQ(ioctl(probe.get(), TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0) << "the unsent output is discarded";

    // Once the peer takes bytes, a new block goes out at once.
    SerialPort peer = serial_create(pair->peerPath().c_str(), 115200, 8, 'N', 1);
    ASSERT_TRUE(serial_open(peer));
    usleep(300 * 1000); // what was on its way already arrives
    serial_discardinbuffer(peer);
    uint8_t fresh[16];
    for (int i = 0; i < 16; ++i)
        fresh[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(serial_write(port, fresh, 0, 16), 16);
    serial_settimeout(peer, 2000);
    uint8_t got[16] = {};
    EXPECT_EQ(serial_readbytes(peer, got, 15, SERIAL_MSG_CONFIRMATION), 16);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 16), std::vector<uint8_t>(fresh, fresh + 16));
    for (SerialPort p : {port, peer}) {
        serial_close(p);
        serial_destroy(p);
    }
}

// The emulated 16550's base rate is 115200: its driver answers a faster
// rate with success and keeps the rate the line had. The open reports that
// rate instead of the one asked for.
TEST_F(SerialUartLineTest, ARateAboveTheUartsBaseRateIsReportedWithTheRateItRuns)
{
    SerialPort before = serial_create(pair->devicePath().c_str(), 115200, 8, 'N', 1);
    ASSERT_TRUE(serial_open(before));
    serial_close(before);
    serial_destroy(before);

    SerialPort port = serial_create(pair->devicePath().c_str(), 230400, 8, 'N', 1);
    ASSERT_TRUE(serial_open(port));
    const termios t = settingsOf(pair->devicePath());
    EXPECT_EQ(serial_getlasteError(port), SERIAL_PORT_ERROR_INVALID_BAUDRATE);
    EXPECT_EQ(serial_getbaudrate(port), 115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    serial_close(port);
    serial_destroy(port);
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialUartTest, ::testing::ValuesIn(kLines), [](const auto &test) {
    const LineCase &c = test.param;
    return std::to_string(c.rate) + "_" + std::to_string(c.dataBits) + c.parity + std::to_string(c.stopBits);
});
