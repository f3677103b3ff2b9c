// SPDX-License-Identifier: MIT
// The descriptors this process holds, from /proc/self/fd: for tests that
// show a call closed what it opened, or which file a descriptor is.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tavik::test {

struct OpenDescriptor {
    int fd;
    std::string target; // what its /proc/self/fd link reads
    dev_t dev = 0;      // the open file itself: the link's text can change
    ino_t ino = 0;      // with the namespace it is read in (a chroot's root)
    bool operator==(const OpenDescriptor &o) const { return fd == o.fd && dev == o.dev && ino == o.ino; }
};
// How GoogleTest prints one in a failed comparison: its number and file.
void PrintTo(const OpenDescriptor &d, std::ostream *out);
// Each descriptor of after that before did not hold ("left open") and each
// of before that after does not ("closed or replaced"), a line each.
std::string describeDescriptorChange(const std::vector<OpenDescriptor> &before,
                                     const std::vector<OpenDescriptor> &after);

// Every open descriptor but the listing's own, lowest first.
std::vector<OpenDescriptor> openDescriptors();
// Those of another process.
std::vector<OpenDescriptor> descriptorsOfProcess(pid_t pid);
// The descriptors open now that were not in before: what a call opened.
std::vector<OpenDescriptor> openedSince(const std::vector<OpenDescriptor> &before);
// The descriptors among ours whose numbers are listed.
std::vector<OpenDescriptor> numbered(const std::vector<int> &fds);
// The descriptors of theirs that hold a file one of ours holds.
std::vector<OpenDescriptor> sameFiles(const std::vector<OpenDescriptor> &ours,
                                      const std::vector<OpenDescriptor> &theirs);
int openDescriptorCount();
// The descriptors open on path.
std::vector<int> descriptorsOf(const std::string &path);
// What each open descriptor refers to.
std::multiset<std::string> openTargets();
bool isOpen(int fd);

// The GPIO lines a line-request descriptor of this process holds, as its
// fdinfo names them ("gpiochip1:5", more lines of one request after
// commas); empty for any other descriptor.
std::string requestedLines(int fd);
// Those of every request descriptor open now.
std::multiset<std::string> heldLines();
// after without the descriptors by which a GPIO line is held that was not
// held before: a line requested through its character device stays held
// until the process exits. One per line; a copy of it is no such
// descriptor.
std::vector<OpenDescriptor> withoutNewlyHeldLines(const std::multiset<std::string> &heldBefore,
                                                  std::vector<OpenDescriptor> after);

} // namespace tavik::test
