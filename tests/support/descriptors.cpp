// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavik::test {
namespace {

// Takes snapshots of the descriptors a process holds by reading its /proc fd directory, and
// compares them. listDescriptors does the reading; each call lists anew, so a result holds only
// for the moment it was taken. A list taken before a call goes to openedSince or
// describeDescriptorChange afterwards. For GPIO line requests the link's text does not tell the
// lines apart, so requestedLines reads them from fdinfo.
constexpr char kFdDir[] = "/proc/self/fd";
constexpr char kLineRequestTarget[] = "anon_inode:gpio-line";

std::vector<OpenDescriptor> listDescriptors(const std::string &fdDir, bool own)
{
    DIR *dir = opendir(fdDir.c_str());
    if (dir == nullptr)
        throw std::runtime_error("cannot list " + fdDir + " (is /proc mounted?)");
    // opendir holds a descriptor that shows up in this process's own listing, so its number is
    // left out below. In another process's listing that number would be one of theirs; -1 matches
    // none.
    const int listing = own ? dirfd(dir) : -1;
    std::vector<OpenDescriptor> open;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = atoi(e->d_name);
        char target[PATH_MAX];
        const std::string link = fdDir + "/" + e->d_name;
        // readlink writes no terminator, so n gives the length of the target.
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        struct stat st {};
        // stat follows the /proc link to the open file itself, which works for sockets and pipes
        // too, whose target is no path. A descriptor closed since readdir fails here and is
        // dropped.
        if (fd != listing && n >= 0 && stat(link.c_str(), &st) == 0)
            open.push_back({fd, std::string(target, static_cast<size_t>(n)), st.st_dev, st.st_ino});
    }
    closedir(dir);
    std::sort(open.begin(), open.end(), [](const auto &a, const auto &b) { return a.fd < b.fd; });
    return open;
}

} // namespace

std::vector<OpenDescriptor> openDescriptors() { return listDescriptors(kFdDir, true); }

std::vector<OpenDescriptor> descriptorsOfProcess(pid_t pid)
{
    return listDescriptors("/proc/" + std::to_string(pid) + "/fd", false);
}

std::vector<OpenDescriptor> openedSince(const std::vector<OpenDescriptor> &before)
{
    std::vector<OpenDescriptor> opened;
    for (const OpenDescriptor &d : openDescriptors())
        if (std::find(before.begin(), before.end(), d) == before.end())
            opened.push_back(d);
    return opened;
}

std::vector<OpenDescriptor> numbered(const std::vector<int> &fds)
{
    std::vector<OpenDescriptor> out;
    for (const OpenDescriptor &d : openDescriptors())
        if (std::find(fds.begin(), fds.end(), d.fd) != fds.end())
            out.push_back(d);
    return out;
}

std::vector<OpenDescriptor> sameFiles(const std::vector<OpenDescriptor> &ours,
                                      const std::vector<OpenDescriptor> &theirs)
{
    std::vector<OpenDescriptor> shared;
    for (const OpenDescriptor &t : theirs)
        if (std::any_of(ours.begin(), ours.end(),
                        [&](const OpenDescriptor &o) { return o.dev == t.dev && o.ino == t.ino; }))
            shared.push_back(t);
    return shared;
}

void PrintTo(const OpenDescriptor &d, std::ostream *out)
{
    *out << "descriptor " << d.fd << " -> " << d.target;
}

std::string describeDescriptorChange(const std::vector<OpenDescriptor> &before,
                                     const std::vector<OpenDescriptor> &after)
{
    const auto holds = [](const std::vector<OpenDescriptor> &list, const OpenDescriptor &d) {
        return std::find(list.begin(), list.end(), d) != list.end();
    };
    std::string out;
    // A number reused for another file appears in both loops: 7 is reported as left open with its
    // new target and as closed or replaced with its old one.
    for (const OpenDescriptor &d : after)
        if (!holds(before, d))
            out += "\n  left open: descriptor " + std::to_string(d.fd) + " -> " + d.target;
    for (const OpenDescriptor &d : before)
        if (!holds(after, d))
            out += "\n  closed or replaced: descriptor " + std::to_string(d.fd) + " -> " + d.target;
    return out;
}

int openDescriptorCount() { return static_cast<int>(openDescriptors().size()); }

std::vector<int> descriptorsOf(const std::string &path)
{
    std::vector<int> fds;
    // Compares the link's text, so path must be spelled as the kernel gives it: absolute and with
    // symbolic links resolved.
    for (const OpenDescriptor &d : openDescriptors())
        if (d.target == path)
            fds.push_back(d.fd);
    return fds;
}

std::multiset<std::string> openTargets()
{
    std::multiset<std::string> targets;
    for (const OpenDescriptor &d : openDescriptors())
        targets.insert(d.target);
    return targets;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string requestedLines(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string chip;
    std::string lines;
    const auto valueAfter = [](const std::string &line, const std::string &key) {
        // Skips the blanks after the key, so "gpio-line:\t5" gives "5"; a key with nothing after
        // it gives an empty string.
        const size_t at = line.find_first_not_of(" \t", key.size());
        return at == std::string::npos ? std::string() : line.substr(at);
    };
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("gpio-chip:", 0) == 0)
            chip = valueAfter(line, "gpio-chip:");
        else if (line.rfind("gpio-line:", 0) == 0)
            lines += (lines.empty() ? "" : ",") + valueAfter(line, "gpio-line:");
    }
    // Both parts are needed. If fd is not open, the stream reads nothing and the result is empty
    // as well.
    return chip.empty() || lines.empty() ? std::string() : chip + ":" + lines;
}

std::multiset<std::string> heldLines()
{
    std::multiset<std::string> held;
    for (const OpenDescriptor &d : openDescriptors())
        if (d.target == kLineRequestTarget)
            if (std::string lines = requestedLines(d.fd); !lines.empty())
                held.insert(std::move(lines));
    return held;
}

std::vector<OpenDescriptor> withoutNewlyHeldLines(const std::multiset<std::string> &heldBefore,
                                                  std::vector<OpenDescriptor> after)
{
    std::set<std::string> excused;
    std::erase_if(after, [&](const OpenDescriptor &d) {
        if (d.target != kLineRequestTarget)
            return false;
        const std::string lines = requestedLines(d.fd);
        // insert succeeds only the first time, so if 8 and 9 both hold a new "gpiochip1:6", 8 is
        // removed and 9 stays. The lines are read now, not when after was taken, so a descriptor
        // closed in between reads as empty and stays in the list.
        return !lines.empty() && heldBefore.count(lines) == 0 && excused.insert(lines).second;
    });
    return after;
}

} // namespace tavik::test
