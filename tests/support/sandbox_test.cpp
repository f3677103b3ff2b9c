// SPDX-License-Identifier: MIT
// The sandboxes the suites lay out their sysfs trees in: the process sees
// its own tmpfs on /sys/class, and nothing it mounts shows through to the
// namespace it came from, whose mounts a new namespace shares on systemd
// hosts; / may be a mount point or not (a chroot).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "mount_sandbox.h"
#include "skip.h"

using namespace tavik::test;

namespace {

template <typename Pred> long countMounts(const std::vector<MountEntry> &mounts, Pred pred)
{
    return std::count_if(mounts.begin(), mounts.end(), pred);
}

bool isSandboxTmpfs(const MountEntry &m) { return m.source == kSandboxTmpfs; }
bool isOnRoot(const MountEntry &m) { return m.point == "/"; }

TEST(MountSandboxTest, ItsTmpfsIsOnSysClassInItsNamespaceOnly)
{
    const auto before = currentMounts();
    if (inSysClassSandbox())
        TAVIK_SKIP("this process is in the sandbox already: run the test on its own");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string why;
        int status = 0;
        if (!enterSysClassSandbox(&why)) {
            status = 2;
        } else if (countMounts(currentMounts(), [](const MountEntry &m) {
                       return isSandboxTmpfs(m) && m.point == "/sys/class";
                   }) != 1) {
            why = "the sandbox's own namespace shows no tmpfs on /sys/class";
            status = 1;
        }
        (void)!write(report[1], why.data(), why.size());
        _exit(status);
    }
    close(report[1]);
    std::string why;
    char buf[512];
    for (ssize_t got; (got = read(report[0], buf, sizeof(buf))) > 0;)
        why.append(buf, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));

    // The child has ended; what it mounted on a shared mount stays here,
    // even if it gave up on the sandbox afterwards.
    const auto after = currentMounts();
    EXPECT_EQ(countMounts(after, isSandboxTmpfs), countMounts(before, isSandboxTmpfs));
    EXPECT_EQ(countMounts(after, isOnRoot), countMounts(before, isOnRoot)) << "a mount on / showed through";
    if (countMounts(after, isSandboxTmpfs) > countMounts(before, isSandboxTmpfs))
        umount2("/sys/class", MNT_DETACH); // give the host its /sys/class back
    if (WEXITSTATUS(status) == 2 && !HasFailure())
        TAVIK_SKIP(why);
    EXPECT_EQ(WEXITSTATUS(status), 0) << why;
}

TEST(MountSandboxTest, MountPointsReadBackAsNamedWhateverCharactersTheyHold)
{
    std::string why;
    if (!enterSysClassSandbox(&why))
        TAVIK_SKIP(why);
    // mountinfo writes these four as octal escapes.
    for (const std::string name : {"plain", "a space", "a\ttab", "a\nnewline", "a\\backslash"}) {
        SCOPED_TRACE(name);
        const std::string point = "/sys/class/" + name;
        makeDirs(point);
        ASSERT_EQ(mount(kSandboxTmpfs, point.c_str(), "tmpfs", 0, nullptr), 0);
        const auto isThisOne = [&](const MountEntry &m) { return m.point == point && isSandboxTmpfs(m); };
        EXPECT_EQ(countMounts(currentMounts(), isThisOne), 1);
        umount2(point.c_str(), MNT_DETACH);
    }
}

} // namespace
