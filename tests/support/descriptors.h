// The descriptors this process holds, from /proc/self/fd: for tests that
// show a call closed what it opened, or which file a descriptor is.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tavik::test {

struct OpenDescriptor {
    int fd;
    std::string target; // what its /proc/self/fd link reads
    bool operator==(const OpenDescriptor &) const = default;
};
// Every open descriptor but the listing's own, lowest first.
std::vector<OpenDescriptor> openDescriptors();
int openDescriptorCount();
// The descriptors open on path.
std::vector<int> descriptorsOf(const std::string &path);
// What each open descriptor refers to.
std::multiset<std::string> openTargets();
bool isOpen(int fd);

} // namespace tavik::test
