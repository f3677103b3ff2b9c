// SPDX-License-Identifier: MIT
#include "unshare.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::test {
namespace {

bool writeProcFile(const char *path, const std::string &text, std::string *why)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The reason is built before close(), which could overwrite errno.
    if (!ok)
        *why = std::string(path) + ": " + strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

bool unshareAsRoot(int flags, std::string *why)
{
    // Read before unshare(): inside a new user namespace without a mapping, these calls would
    // return the overflow ids instead.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(flags) == 0)
            return true;
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    // Without the mapping the programs we run (ip) would lose the
    // namespace's capabilities at exec.
    if (unshare(flags | CLONE_NEWUSER) != 0) {
        *why = std::string("not root, and no user namespace here (unshare: ") + strerror(errno) + ")";
        return false;
    }
    // The order matters: the kernel refuses an unprivileged write to gid_map until setgroups is
    // denied. For uid 1000 the map reads "0 1000 1": id 0 inside is 1000 outside, for a range of
    // one id.
    return writeProcFile("/proc/self/setgroups", "deny", why) &&
           writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", why) &&
           writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", why);
}

} // namespace tavik::test
