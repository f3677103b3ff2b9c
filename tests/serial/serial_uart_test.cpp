// SPDX-License-Identifier: MIT
// Serial ports on two real UARTs wired to each other as a null modem, as on
// the target: unlike a pty they keep data bits and parity. Both ends are
// opened through the library. Needs TAVIK_UART_PAIR="/dev/ttyS0:/dev/ttyS1".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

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

constexpr char kPairVariable[] = "TAVIK_UART_PAIR";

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

// Each test runs once per line of kLines, both ends open with its settings.
class SerialUartTest : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override
    {
        const char *pairText = getenv(kPairVariable);
        if (pairText == nullptr || *pairText == '\0')
            TAVIK_SKIP(std::string("needs the UART pair: set ") + kPairVariable + "=/dev/ttyS0:/dev/ttyS1");
        pair = std::make_unique<UartPair>(pairText);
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

INSTANTIATE_TEST_SUITE_P(Lines, SerialUartTest, ::testing::ValuesIn(kLines), [](const auto &test) {
    const LineCase &c = test.param;
    return std::to_string(c.rate) + "_" + std::to_string(c.dataBits) + c.parity + std::to_string(c.stopBits);
});
