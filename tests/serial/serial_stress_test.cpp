// SPDX-License-Identifier: MIT
// A port opened, repaired, closed and refused over and over on a
// pseudo-terminal: every descriptor a cycle opens is closed again and
// memory stays flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "descriptors.h"
#include "device_pair.h"
#include "hal_serial.h"
#include "stand_in_terminal.h"
#include "stress.h"

using namespace tavik::test;

namespace {

// The library's one descriptor of the device; -1 unless there is exactly one.
int portFd(const PtyPair &pair)
{
    const std::vector<int> fds = descriptorsOf(pair.devicePath());
    return fds.size() == 1 ? fds[0] : -1;
}

// A read that finds the connection broken and reopens the port: the
// descriptor closed behind the object's back (the wait fails with EBADF),
// or a read refused with ECONNRESET.
void expectRepairedRead(SerialPort port, const PtyPair &pair, bool closedBehindItsBack)
{
    const int fd = portFd(pair);
    ASSERT_GE(fd, 0);
    int cause = EBADF;
    if (closedBehindItsBack) {
        ASSERT_EQ(close(fd), 0);
    } else {
        cause = ECONNRESET;
        failReads(fd, 1, cause);
        pair.send({0x5A}); // the wait must report data for the read to run
    }
    uint8_t msg[4];
    EXPECT_EQ(serial_readbytes(port, msg, 2, SERIAL_MSG_CONFIRMATION), -1);
    EXPECT_EQ(errno, cause);
    EXPECT_GE(portFd(pair), 0) << "reopened";
    serial_discardinbuffer(port);
}

// The ways an open fails; each must close the descriptor it opened.
enum class Refusal { NoDevice, SettingsRefused, SpeedRefused };

void expectRefusedOpen(Refusal refusal, SerialPort port)
{
    SerialPortError expected = SERIAL_PORT_ERROR_OPEN_FAILED;
    SerialPort target = port;
    switch (refusal) {
    case Refusal::NoDevice:
        target = serial_create("/dev/tavik-no-such-tty", 9600, 8, 'N', 1);
        ASSERT_NE(target, nullptr);
        break;
    case Refusal::SettingsRefused:
        failSettings(1, EINVAL);
        expected = SERIAL_PORT_ERROR_INVALID_ARGUMENT;
        break;
    case Refusal::SpeedRefused:
        failInputSpeeds(1, EINVAL);
        expected = SERIAL_PORT_ERROR_INVALID_BAUDRATE;
        break;
    }
    EXPECT_FALSE(serial_open(target));
    EXPECT_EQ(serial_getlasteError(target), expected);
    if (target != port)
        serial_destroy(target);
}

TEST(SerialStressTest, OpensRepairsClosesAndRefusedOpensLeaveNoDescriptorOrMemoryBehind)
{
    const Refusal refusals[] = {Refusal::NoDevice, Refusal::SettingsRefused, Refusal::SpeedRefused};
    PtyPair pair;
    SerialPort port = serial_create(pair.devicePath().c_str(), 115200, 8, 'N', 1);
    ASSERT_NE(port, nullptr);
    serial_settimeout(port, 1000);
    runStressCycles([&](int i) {
        ASSERT_TRUE(serial_open(port));
        ASSERT_NO_FATAL_FAILURE(expectRepairedRead(port, pair, i % 2 == 0));
        serial_close(port);
        ASSERT_NO_FATAL_FAILURE(expectRefusedOpen(refusals[i % 3], port));
        resetTerminalCalls(); // the stand-ins' records
    });
    serial_destroy(port);
}

} // namespace
