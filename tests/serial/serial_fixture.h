// SPDX-License-Identifier: MIT
// A serial-port object open on a pseudo-terminal, through a link that the
// test can remove to make the device impossible to open again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptors.h"
#include "device_pair.h"
#include "hal_serial.h"
#include "stand_in_terminal.h"
#include "stand_in_writes.h"

namespace tavik::test {

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetTerminalCalls();
        descriptorsAtStart = openDescriptorCount();
        linkPath = links.link("tty", pair.devicePath());
        port = serial_create(linkPath.c_str(), 9600, 8, 'N', 1);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(serial_open(port));
        ASSERT_EQ(portDescriptors().size(), 1u);
    }
    void TearDown() override
    {
        serial_close(port);
        serial_destroy(port);
    }

    // The library's descriptors of the device.
    std::vector<int> portDescriptors() const { return descriptorsOf(pair.devicePath()); }
    int portFd() const
    {
        const std::vector<int> fds = portDescriptors();
        return fds.size() == 1 ? fds[0] : -1;
    }

    PtyPair pair;
    LinkDir links;
    std::string linkPath;
    SerialPort port = nullptr;
    int descriptorsAtStart = 0;
};

// Speed changes made behind the object's back survive until something
// programs the device again: they show whether the object was reopened.
inline void slowDeviceDown(termios *t)
{
    cfsetispeed(t, B1200);
    cfsetospeed(t, B1200);
}

} // namespace tavik::test
