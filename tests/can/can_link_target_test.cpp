// SPDX-License-Identifier: MIT
// Link commands on the target's real kernel: the bit rates the emulated
// cards take and refuse, the tools the library runs whatever the caller's
// PATH, a Ctrl-C during the commands, applications that reap their
// children, and tavik-can started with SIGCHLD ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_reaping.h"
#include "can_base.h"
#include "can_target_support.h"
#include "files.h"
#include "skip.h"

using namespace tavik::test;

namespace {

using CanLinkCommands = CanTargetTest;

TEST_F(CanLinkCommands, BitrateCommandSetsRateAndRestartOnTheCards)
{
    for (unsigned ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(can_init(ch), 0);
        // Kept to show that setting the bit rate leaves the open socket in place: the descriptor
        // must be the same after both rates.
        const int fd = g_baseInfo[ch].socket;
        for (int rate : {250000, 500000}) {
            SCOPED_TRACE(std::string(kInterface[ch]) + " at " + std::to_string(rate));
            EXPECT_EQ(can_set_bitrate(ch, rate), 0);
            EXPECT_EQ(g_baseInfo[ch].bitrate, rate);
            EXPECT_EQ(g_baseInfo[ch].socket, fd);
            const std::string details = output(std::string("ip -details link show ") + kInterface[ch]);
            // The blank after the number ends the match, so 250000 is not found inside 2500000.
            EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
            EXPECT_NE(details.find("restart-ms 1000"), std::string::npos) << details;
            // ip lists the flags between commas, as in <NOARP,UP,LOWER_UP,ECHO>. Searching with
            // both commas keeps LOWER_UP from passing for UP.
            EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
        }
        can_DeInit(ch);
    }
}

TEST_F(VcanTest, ARefusedBitRateGivesIpsStatusAndTheLinkComesUpAgain)
{
    // ip refuses a bit rate on vcan ("Operation not supported", exit 2).
    ASSERT_NE(
        run(std::string("ip link set ") + kVcan + " type can bitrate 500000 restart-ms 1000 2>/dev/null"), 0);
    // The result is a wait status, not an exit code: exit 2 arrives as 512, hence the macros. A
    // result of -1 fails the check as well, because WIFEXITED is false for it.
    const int status = can_set_bitrate(2, kBitrate);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_EQ(g_baseInfo[2].bitrate, kBitrate);
    EXPECT_NE(output(std::string("ip link show ") + kVcan).find(",UP"), std::string::npos);
    EXPECT_EQ(can_reopen(2), 0) << "a restart runs no ip";

    g_baseInfo[2].canDev = const_cast<char *>(kMissingInterface);
    const int missing = can_set_bitrate(2, kBitrate);
    // -1 would mean that the call itself failed rather than a command it ran, so it is ruled out
    // before the status is taken apart.
    ASSERT_NE(missing, -1);
    EXPECT_TRUE(WIFEXITED(missing));
    EXPECT_NE(WEXITSTATUS(missing), 0) << "ifconfig of a missing interface must fail";
    g_baseInfo[2].canDev = const_cast<char *>(kVcan);
}

TEST_F(CanLinkCommands, ARateTheCardCannotRunFailsAndTheCardKeepsItsOldRateAndComesUp)
{
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
    const int status = can_set_bitrate(0, 1);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "ip's status, " << status;
    // The table now says 1 while the card still runs at kBitrate. The last call of the test brings
    // the two together again.
    EXPECT_EQ(g_baseInfo[0].bitrate, 1) << "stored whatever the outcome";
    const std::string details = output(std::string("ip -details link show ") + kInterface[0]);
    EXPECT_NE(details.find("bitrate " + std::to_string(kBitrate) + " "), std::string::npos) << details;
    EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
}

// The rates the README gives for the emulated cards: 5 kbit/s to
// 2.67 Mbit/s, each set to the nearest rate 8 MHz SJA1000 timing makes.
TEST_F(CanLinkCommands, TheCardsTakeTheRatesTheReadmeGivesAndNoneBeyond)
{
    struct Case {
        int rate;
        int readBack; // 0: refused
    };
    // A bit takes 3 to 25 time quanta and the prescaler goes up to 64. The fastest rate is
    // therefore 8000000 / 3 = 2666666 and the slowest 8000000 / (64 * 25) = 5000. 2700000 and 4999
    // lie just outside and are taken at the nearest end, while 1000 and 3000000 are too far off
    // and refused.
    const Case cases[] = {{5000, 5000},       {33333, 33333}, {2000000, 2000000}, {2666666, 2666666},
                          {2700000, 2666666}, {4999, 5000},   {1000, 0},          {3000000, 0}};
    std::string show = "ip -details link show ";
    show += kInterface[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        const int status = can_set_bitrate(0, c.rate);
        // Both sides are yes or no: success is expected exactly where a rate is to be read back. A
        // refused row ends here, since the card then still shows the rate of an earlier row.
        EXPECT_EQ(status == 0, c.readBack != 0) << "status " << status;
        if (c.readBack == 0)
            continue;
        std::string want = "bitrate ";
        want.append(std::to_string(c.readBack)).append(" ");
        const std::string details = output(show);
        EXPECT_NE(details.find(want), std::string::npos) << details;
    }
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
}

TEST_F(CanLinkCommands, TheCallersPathNeverChoosesTheTools)
{
    // Tools planted where a caller's PATH might point; they would "succeed"
    // without touching the link.
    char tmpl[] = "/tmp/tavik-planted-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is an array and not a string
    // literal.
    const std::string dir = mkdtemp(tmpl);
    for (const char *tool : {"ifconfig", "ip"}) {
        const std::string file = dir + "/" + tool;
        writeFile(file, "#!/bin/sh\necho planted >> " + dir + "/log\n");
        chmod(file.c_str(), 0755);
    }
    // Copied into a string because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string saved = getenv("PATH");
    const std::string plantedFirst = dir + ":" + saved;
    // An empty PATH entry means the current directory. The chdir below makes that the planted one,
    // so this value would find the planted tools too.
    const std::string emptyEntry = ":" + saved;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int rate = 250000;
    for (const std::string &path : {plantedFirst, emptyEntry, std::string()}) {
        SCOPED_TRACE("PATH=\"" + path + "\"");
        // The rates run 125000, 250000, 125000. As each round asks for another rate than the one
        // before, a command that never reached the card shows up as the old rate.
        rate = rate == 250000 ? 125000 : 250000;
        setenv("PATH", path.c_str(), 1);
        const int status = can_set_bitrate(1, rate);
        // Restored before anything else runs, because output() below needs the real ip.
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(status, 0);
        const std::string details = output(std::string("ip -details link show ") + kInterface[1]);
        EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
        EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
    }
    EXPECT_EQ(chdir(cwd), 0);
    // The planted scripts do nothing but append to this file, so its absence shows that none of
    // them ran.
    EXPECT_FALSE(std::ifstream(dir + "/log").good()) << "a planted tool ran";
    run("rm -rf " + dir);
    EXPECT_EQ(can_set_bitrate(1, kBitrate), 0);
}

// A child sets the bit rate and gets SIGINT at three different moments. However the child ends,
// the link must be up at the new rate by the time it has been reaped.
TEST_F(CanLinkCommands, ACtrlCDuringTheCommandsDoesNotLeaveTheLinkDown)
{
    for (int delayMs : {20, 90, 200}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms into can_set_bitrate");
        // The rates are 125000, 250000 and 125000, so no round can pass on the rate the previous
        // one left behind.
        const int rate = delayMs == 90 ? 250000 : 125000;
        // The child writes a byte once it is in its own group and about to start. The delay is
        // thus counted from there and not from the fork.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setpgid(0, 0); // the terminal's foreground group
            close(ready[0]);
            (void)!write(ready[1], "x", 1);
            // _exit leaves without running the exit handlers and flushing the buffers that the
            // child inherited from the test program.
            _exit(can_set_bitrate(0, rate) == 0 ? 0 : 1);
        }
        // Parent and child both set the group, so it exists whichever of them runs first. Without
        // a group of its own, the child could not be interrupted together with its commands while
        // the test itself is spared.
        setpgid(child, child);
        close(ready[1]);
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // The negative number addresses the whole process group, as a terminal does on Ctrl-C, so
        // commands still in the child's group get the signal too.
        kill(-child, SIGINT);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Both ends are allowed: SIGINT may kill the child, or the commands may be done before it
        // arrives.
        EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << status;
        const std::string details = output(std::string("ip -details link show ") + kInterface[0]);
        EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
        EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
    }
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
}

TEST_F(CanLinkCommands, TheResultIsTheCommandsOwnWhileTheApplicationReapsItsChildren)
{
    const struct {
        const char *name;
        Reaping how;
    } cases[] = {
        {"a thread looping on waitpid(-1, WNOHANG)", Reaping::PollingThread},
        {"a SIGCHLD handler that reaps, in another thread", Reaping::HandlerInAnotherThread},
        {"SIGCHLD ignored", Reaping::Ignored},
    };
    int rate = kBitrate;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Changes the rate for each case, so the read-back at the end of the round cannot be
        // satisfied by the previous case.
        rate = rate == 250000 ? 125000 : 250000;
        {
            // Only the library runs programs meanwhile: the reaper would take
            // the test's own too.
            const AppReaping reaping(c.how);
            errno = 0;
            int status = can_set_bitrate(0, rate);
            EXPECT_EQ(status, 0) << "can_set_bitrate: " << status << ", " << strerror(errno);
            errno = 0;
            status = can_reopen(1);
            EXPECT_EQ(status, 0) << "can_reopen: " << status << ", " << strerror(errno);
            errno = 0;
            // A refused rate belongs to the round because its exit status must get through as well
            // as a success does. The card keeps the rate set above, which is what the read-back
            // expects.
            status = can_set_bitrate(0, 1);
            EXPECT_TRUE(status > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 2)
                << "ip's refusal: " << status << ", " << strerror(errno);
            EXPECT_EQ(reaping.reaped(), 0) << "the application took none of the commands' statuses";
        }
        const std::string details = output(std::string("ip -details link show ") + kInterface[0]);
        EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
        EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
    }
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
}

// What a program started with SIGCHLD ignored (as by a daemon that wants no
// zombies) exits with and prints; 128 + N after signal N.
struct Started {
    // Stays -1 when nothing was started, because a pipe or the fork failed.
    int status = -1;
    std::string out;
    std::string err;
};

// Finds the program through PATH and returns once it has ended and both outputs are read. Standard
// output is read to its end before standard error, so this suits programs whose error text fits
// into a pipe's buffer.
Started startWithSigchldIgnored(const std::vector<std::string> &words)
{
    Started r;
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the started program. The copies made by
    // dup2 do not inherit the flag, so they stay open as its standard output and error.
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Set in the child only: with SIGCHLD ignored in the test program, the kernel would
        // discard the exit status that waitpid below is after.
        signal(SIGCHLD, SIG_IGN); // kept across the exec
        execvp(argv[0], argv.data());
        // Reached only if the exec failed; 127 is the shell's status for a command that was not
        // found.
        _exit(127);
    }
    // The parent must give up its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    // The test on pid comes first: after a failed fork it is -1, and waitpid(-1) would take the
    // status of some other child.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGKILL (9) is reported as 137, as a shell would do.
    r.status = pid < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Whether a program of that name is on PATH.
bool onPath(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        // For "/usr/bin:/bin" the colon is at 8, so "/usr/bin" is tried and 9 characters are
        // dropped. "/bin" has no colon left: substr takes all of it and the rest becomes empty,
        // which ends the loop.
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        // Empty entries are skipped, so a program in the current directory does not count as being
        // on PATH.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    }
    return false;
}

TEST_F(CanLinkCommands, TavikCanStartedWithSigchldIgnoredSaysWhatTheLinkCommandsDid)
{
    if (!onPath("tavik-can"))
        TAVIK_SKIP(
            "needs the bring-up tool tavik-can on PATH: run it with virtual-controller/run-target-suite");
    // Checks the premise first: cat prints its own status, which shows whether the ignored SIGCHLD
    // really survived the exec.
    const Started self = startWithSigchldIgnored({"cat", "/proc/self/status"});
    ASSERT_NE(self.out.find("SigIgn:"), std::string::npos) << self.err;
    // Skips the 7 characters of "SigIgn:" and takes 17, a tab and 16 hex digits; stoull passes
    // over the tab.
    const std::string ignored = self.out.substr(self.out.find("SigIgn:") + 7, 17);
    // Signal N is bit N - 1 of the mask. Where SIGCHLD is 17 that is bit 16, so a mask of
    // 0000000000010000 passes.
    ASSERT_EQ(std::stoull(ignored, nullptr, 16) >> (SIGCHLD - 1) & 1, 1u) << "SigIgn:" << ignored;

    Started r = startWithSigchldIgnored({"tavik-can", "bitrate", "1", "250000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bitrate 250000\n");
    r = startWithSigchldIgnored({"tavik-can", "bitrate", "1", "1"});
    // The tool's own exit status is 1; the 2 that ip ended with appears only in its message. The
    // 250000 in that message is the rate set by the run before, so the order of the two matters.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-can: can_set_bitrate lnxcan2: the link commands ended with status 2: RTNETLINK "
                     "answers: Numerical argument out of domain; the controller runs at 250000 bit/s\n");
    r = startWithSigchldIgnored({"tavik-can", "reopen", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The tool ran in other processes, but the rate it set stays with the card, so this test has
    // to put it back.
    EXPECT_EQ(can_set_bitrate(1, kBitrate), 0);
}

} // namespace
