// SPDX-License-Identifier: MIT
#include "mount_sandbox.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "unshare.h"

namespace tavik::test {
namespace {

constexpr char kSysClass[] = "/sys/class";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kWhat[] = "needs a private mount namespace: ";

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool isUnder(const std::string &path, const std::string &point)
{
    return point == "/" || path == point || path.rfind(point + "/", 0) == 0;
}

// Where / is not a mount point (a chroot), its file system belongs to a
// mount outside our root, which cannot be named and so cannot be made
// private; binding / onto itself would be a mount on that one, seen by the
// namespace we came from. Each mount below / is made private instead, and
// the sandbox mounts only on those.
bool makeMountsBelowRootPrivate(std::vector<std::string> *points, std::string *why)
{
    const auto mounts = currentMounts();
    if (mounts.empty()) {
        *why = std::string("cannot read ") + kMountInfo + " (is /proc mounted?)";
        return false;
    }
    for (const auto &m : mounts) {
        // One stacked on our root, if any, lies above it: out of reach, and unused.
        if (m.point == "/")
            continue;
        if (mount(nullptr, m.point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = "make " + m.point + " private: " + strerror(errno);
            return false;
        }
        points->push_back(m.point);
    }
    return true;
}

// A mount namespace shares the mounts it was copied from with its parent
// (as on systemd hosts): nothing mounted in the sandbox may show there.
bool mountPrivately(const char *target, std::string *why)
{
    std::vector<std::string> points;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        points.emplace_back("/");
    } else if (errno != EINVAL) {
        *why = std::string("make / private: ") + strerror(errno);
        return false;
    } else if (!makeMountsBelowRootPrivate(&points, why)) {
        return false;
    }
    bool onPrivate = false;
    for (const auto &p : points)
        onPrivate = onPrivate || isUnder(target, p);
    if (!onPrivate) {
        *why = std::string(target) +
               " is on the root's own file system, and / is not a mount point (mount /sys)";
        return false;
    }
    if (mount(kSandboxTmpfs, target, "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("tmpfs on ") + target + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool g_tried = false;
bool g_entered = false;

} // namespace

bool enterSysClassSandbox(std::string *why)
{
    static std::string reason;
    if (!g_tried) {
        g_tried = true;
        g_entered = unshareAsRoot(CLONE_NEWNS, &reason) && mountPrivately(kSysClass, &reason);
        if (!g_entered)
            reason = kWhat + reason;
    }
    *why = reason;
    return g_entered;
}

bool inSysClassSandbox() { return g_entered; }

std::vector<MountEntry> currentMounts()
{
    std::vector<MountEntry> mounts;
    std::ifstream in(kMountInfo);
    for (std::string line; std::getline(in, line);) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
        std::istringstream fields(line);
        std::string skip;
        std::string point;
        fields >> skip >> skip >> skip >> skip >> point;
        while (fields >> skip && skip != "-") {
        }
        std::string source;
        fields >> skip >> source;
        mounts.push_back({unescape(point), unescape(source)});
    }
    return mounts;
}

} // namespace tavik::test
