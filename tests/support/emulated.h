// SPDX-License-Identifier: MIT
// Whether a test runs under qemu's user mode, which tests/CMakeLists.txt
// tells it (TAVIK_EMULATED=1): for what only the emulator does.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tavik::test {

inline bool underEmulation()
{
    const char *set = getenv("TAVIK_EMULATED");
    return set != nullptr && strcmp(set, "1") == 0;
}

} // namespace tavik::test
