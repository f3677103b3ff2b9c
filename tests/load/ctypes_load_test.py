#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A Python test rig loads the library by its soname, as ctypes does
(dlopen with RTLD_NOW, found through LD_LIBRARY_PATH), and calls it. The
interpreter defines neither the clock nor the rate limit: the library
brings them, from the libtavik_utils beside it."""
import ctypes
import errno
import os
import socket
import unittest

HAL = "libtavik_hal.so.1"
CHANNEL_INTERFACES = [b"lnxcan1", b"lnxcan2", b"can2"]
NO_SUCH_CHANNEL = 4000000  # its operstate file cannot exist


class CanBaseInfo(ctypes.Structure):
    _fields_ = [
        ("canObjId", ctypes.c_uint32),
        ("socket", ctypes.c_int32),
        ("bitrate", ctypes.c_int32),
        ("canDev", ctypes.c_char_p),
    ]


def channel_0_outcome():
    """What opening channel 0 meets on this machine, seen without the
    library: the errno of the step that fails, or None when it can open."""
    try:
        probe = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except OSError as e:
        return e.errno  # a kernel without CAN
    probe.close()
    try:
        socket.if_nametoindex(CHANNEL_INTERFACES[0].decode())
    except OSError:
        return errno.ENODEV  # what the index lookup of a missing interface gives
    return None


def mapped_path(name):
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith(name):
                return path
    return None


class LoadedByItself(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hal = ctypes.CDLL(HAL, use_errno=True)

    def test_libtavik_utils_comes_from_beside_the_library(self):
        hal, utils = mapped_path("libtavik_hal.so"), mapped_path("libtavik_utils.so")
        self.assertIsNotNone(utils, "libtavik_utils is not loaded")
        self.assertEqual(os.path.dirname(utils), os.path.dirname(hal))

    def test_channel_0_opens_or_fails_as_the_system_allows(self):
        can_init = self.hal.can_init
        can_init.argtypes = [ctypes.c_uint]
        table = (CanBaseInfo * 3).in_dll(self.hal, "g_baseInfo")
        expected = channel_0_outcome()
        ctypes.set_errno(0)
        result = can_init(0)
        seen = ctypes.get_errno()
        if expected is None:
            self.assertEqual(result, 0)
            self.assertGreater(table[0].socket, 2)
            self.assertEqual(self.hal.can_DeInit(0), 0)
        else:
            self.assertEqual(result, -1)
            self.assertEqual(seen, expected, f"errno {errno.errorcode.get(seen, seen)}")
            self.assertEqual(table[0].socket, -1)

    def test_calls_that_need_no_hardware(self):
        table = (CanBaseInfo * 3).in_dll(self.hal, "g_baseInfo")
        self.assertEqual([entry.canDev for entry in table], CHANNEL_INTERFACES)
        self.assertEqual(self.hal.can_init(3), -1)  # a refused channel, logged
        state = ctypes.c_int(7)
        self.assertEqual(self.hal.canInf_getState(NO_SUCH_CHANNEL, ctypes.byref(state)), -1)
        self.assertEqual(state.value, 7)


if __name__ == "__main__":
    unittest.main(verbosity=2)
