# SPDX-License-Identifier: MIT
# Cross build for the aarch64 target with Debian's g++-aarch64-linux-gnu:
# this library's aarch64 preset, and applications (the -dev package ships
# this file as /usr/share/tavik_hal/aarch64-linux-gnu.cmake). ctest runs
# cross-built tests under qemu-aarch64-static where it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Not CMAKE_SYSROOT: Debian's cross compilers know their own, and setting it
# breaks linking.
# Appended, so that a -DCMAKE_FIND_ROOT_PATH=PREFIX (an installed copy of a
# package) is searched as well.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also from the host's own root: Debian's multiarch layout puts an
# arm64 -dev package's CMake files in /usr/lib/aarch64-linux-gnu/cmake, which
# the search takes from CMAKE_LIBRARY_ARCHITECTURE (aarch64-linux-gnu), so
# the host's amd64 copies stay out of reach.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(TAVIK_QEMU_AARCH64 qemu-aarch64-static)
if(TAVIK_QEMU_AARCH64)
    # The guest's loader looks in /lib/aarch64-linux-gnu first, and qemu falls
    # back to the host's path when the prefix lacks it: on a host with arm64
    # packages installed, that is another libc build than the sysroot's
    # loader, and thread creation hangs. Keep the guest on the sysroot's /lib.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVIK_QEMU_AARCH64} -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/lib)
endif()
