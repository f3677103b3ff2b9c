// A private mount namespace in which the test may lay out its own sysfs
// files at the real paths (/sys/class/net, /sys/class/gpio), without
// touching the host's. Call before the test binary starts any thread.
#pragma once

#include <string>

namespace tavik::test {

// Enters a private mount namespace (once per process) and mounts an empty
// tmpfs on /sys/class. Returns false, with a reason, when that is not
// possible here.
bool enterSysClassSandbox(std::string *why);

// Helpers for laying out files in the sandbox.
void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
void makeDirs(const std::string &path);
void removeTree(const std::string &path);

} // namespace tavik::test
