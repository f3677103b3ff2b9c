// SPDX-License-Identifier: MIT
// A private mount namespace in which the test may lay out its own sysfs
// files at the real paths (/sys/class/net, /sys/class/gpio; files.h), without
// touching the host's. Call before the test binary starts any thread.
#pragma once

#include <string>
#include <vector>

namespace tavik::test {

// The name the sandbox's tmpfs is mounted under.
inline constexpr char kSandboxTmpfs[] = "tavik-test";

// Enters a private mount namespace (once per process) and mounts an empty
// tmpfs on /sys/class. Works where / is not a mount point (a chroot) as
// long as /sys is one. Returns false, with a one-line reason that says what
// is missing, when that is not possible here; later calls give the same.
bool enterSysClassSandbox(std::string *why);
// Whether this process has entered it.
bool inSysClassSandbox();

// The mounts this process sees, from /proc/self/mountinfo.
struct MountEntry {
    std::string point;
    std::string source;
};
std::vector<MountEntry> currentMounts();

} // namespace tavik::test
