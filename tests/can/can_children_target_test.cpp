// SPDX-License-Identifier: MIT
// The channels' sockets and the programs started beside the library on the
// target: neither a program the application starts nor the link commands'
// shell and tools hold one.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "can_base.h"
#include "can_target_support.h"
#include "children.h"
#include "descriptors.h"

using namespace tavik::test;

namespace {

TEST_F(CanPairTest, AProgramTheApplicationStartsHoldsNoChannelSocket)
{
    const std::vector<OpenDescriptor> ours = numbered({g_baseInfo[0].socket, g_baseInfo[1].socket});
    ASSERT_EQ(ours.size(), 2u);
    expectAStartedProgramHoldsNone(ours);
}

// Every other process's descriptors that hold one of ours, seen by scans of
// /proc until stopped: the link commands' shell and tools live only while
// the command runs. Only processes that run another program count, before
// and after their descriptors were listed: a child between its creation and
// its exec still holds our descriptors, rightly, since close-on-exec acts at
// the exec.
class ProcessWatch {
public:
    explicit ProcessWatch(std::vector<OpenDescriptor> ours)
        : ours_(std::move(ours)), self_(programOf("self")), scanner_([this](const std::stop_token &stop) {
              while (!stop.stop_requested())
                  scan();
          })
    {
    }
    // Stops the scans; what they found, as "pid fd -> target".
    std::set<std::string> found()
    {
        scanner_.request_stop();
        scanner_.join();
        return found_;
    }

private:
    void scan()
    {
        DIR *proc = opendir("/proc");
        if (proc == nullptr)
            return;
        while (const dirent *e = readdir(proc)) {
            const pid_t pid = atoi(e->d_name);
            if (pid <= 0 || pid == getpid())
                continue;
            const std::string name = std::to_string(pid);
            if (!runsAnotherProgram(name))
                continue;
            std::vector<OpenDescriptor> held;
            try {
                held = sameFiles(ours_, descriptorsOfProcess(pid));
            } catch (const std::exception &) {
                continue; // it ended meanwhile
            }
            if (held.empty() || !runsAnotherProgram(name))
                continue;
            for (const OpenDescriptor &d : held)
                found_.insert(name + " " + std::to_string(d.fd) + " -> " + d.target);
        }
        closedir(proc);
    }

    // The file a process runs (dev, inode), or {0, 0} when it cannot be read
    // (it ended, or it is a kernel thread).
    static std::pair<dev_t, ino_t> programOf(const std::string &pid)
    {
        struct stat st {};
        if (stat(("/proc/" + pid + "/exe").c_str(), &st) != 0)
            return {0, 0};
        return {st.st_dev, st.st_ino};
    }
    bool runsAnotherProgram(const std::string &pid) const
    {
        const auto program = programOf(pid);
        return program != std::pair<dev_t, ino_t>{0, 0} && program != self_;
    }

    std::vector<OpenDescriptor> ours_;
    std::pair<dev_t, ino_t> self_;
    std::set<std::string> found_;
    std::jthread scanner_;
};

TEST_F(CanPairTest, TheLinkCommandsShellAndToolsHoldNoChannelSocket)
{
    ProcessWatch watch(numbered({g_baseInfo[0].socket, g_baseInfo[1].socket}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
        EXPECT_EQ(can_reopen(1), 0);
    }
    for (const std::string &f : watch.found())
        ADD_FAILURE() << "a link command's process held ours: " << f;
}

} // namespace
