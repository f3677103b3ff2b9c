// SPDX-License-Identifier: MIT
// Link commands, through recording fakes of ifconfig and ip that the
// execve stand-in puts first on the PATH the library gives its shells: each
// invocation appends its command line to a log, and its exit code comes from
// a file next to it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_reaping.h"
#include "can_fixture.h"
#include "can_inf.h"
#include "files.h"
#include "net_sandbox.h"
#include "skip.h"
#include "wait_for.h"

using namespace tavik::test;

namespace {

// Only the tests that open a channel need the interfaces of the sandbox.
class CanLinkTest : public SandboxedCanTest<CanLinkTest, SandboxNeed::SomeTests> {
public:
    // The three names line up with channels 0, 1 and 2: the tests below expect lnxcan1, lnxcan2
    // and can2 in the commands for those channels.
    static bool enterSandbox(std::string *why)
    {
        return enterNetSandbox({"lnxcan1", "lnxcan2", "can2"}, why);
    }

    static void SetUpTestSuite()
    {
        // The real ip creates the interfaces, before the fakes take over.
        SandboxedCanTest::SetUpTestSuite();
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tavik-link-XXXXXX";
        dir_ = mkdtemp(tmpl);
        toolDir_ = dir_ + "/tools";
        plantedDir_ = dir_ + "/planted";
        std::filesystem::create_directory(toolDir_);
        std::filesystem::create_directory(plantedDir_);
        // The fake looks at its files anew on each run, so a test can change the outcome between
        // two commands without rewriting the script. Arguments ending in " up" exit at once with
        // the code in up.exit. Anything else, in practice the down step, first sleeps for
        // down.sleep seconds if that file exists, then loops until down.hold is gone, then exits
        // with down.exit. A missing exit file counts as 0.
        writeTool(toolDir_, "ifconfig",
                  "case \"$*\" in *' up') exit $(cat " + dir_ + "/up.exit 2>/dev/null || echo 0);; esac\n" +
                      "[ -f " + dir_ + "/down.sleep ] && sleep $(cat " + dir_ + "/down.sleep)\n" +
                      "while [ -f " + dir_ + "/down.hold ]; do sleep 0.01; done\n" + "exit $(cat " + dir_ +
                      "/down.exit 2>/dev/null || echo 0)\n");
        writeTool(toolDir_, "ip", "exit $(cat " + dir_ + "/ip.exit 2>/dev/null || echo 0)\n");
        // What a caller's environment might offer instead: they log as
        // "planted ...".
        writeTool(plantedDir_, "ifconfig", "exit 0\n", "planted ");
        writeTool(plantedDir_, "ip", "exit 0\n", "planted ");
        // Comes last, when both fakes are written, and after the base class has used the real ip.
        setShellToolDir(toolDir_);
    }

    static void TearDownTestSuite()
    {
        // The redirection is undone before the directory it names is deleted.
        setShellToolDir("");
        std::filesystem::remove_all(dir_);
    }

protected:
    // Removing the control files brings each test back to tools that succeed at once, with an
    // empty log and no recorded spawns. The scripts themselves stay for the whole suite. Removing
    // a file that does not exist is no error here, so tests need not tidy up after themselves.
    void SetUpInSuite() override
    {
        for (const char *f : {"calls", "up.exit", "down.exit", "ip.exit", "down.sleep", "down.hold"})
            std::filesystem::remove(dir_ + "/" + f);
        clearSpawns();
    }

    // The step is "ip", "down" or "up", matching the file names the fake scripts read. The code
    // stays in force until it is overwritten or the file is removed.
    static void setExit(const std::string &step, const std::string &code)
    {
        writeFile(dir_ + "/" + step + ".exit", code + "\n");
    }

    // The echo stands before the body, so a call is logged even if the tool then fails, sleeps or
    // is held. "$*" joins the arguments with single spaces, which means the log shows the words
    // the tool received and not the spacing of the command text. dir_ becomes part of the script,
    // so it must be set before this is called.
    static void writeTool(const std::string &where, const std::string &name, const std::string &body,
                          const std::string &tag = "")
    {
        const std::string file = where + "/" + name;
        writeFile(file, "#!/bin/sh\necho \"" + tag + name + " $*\" >> " + dir_ + "/calls\n" + body);
        // A shell runs a file it finds through PATH only if it is executable; a newly written file
        // is not.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    // If no tool has run there is no log file; the stream then fails to open, the loop does not
    // start and the result is empty. Tests rely on this to show that nothing ran.
    static std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(dir_ + "/calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    static inline std::string dir_;
    static inline std::string toolDir_;
    static inline std::string plantedDir_;
};

// The commands of can_set_bitrate(0, 500000), as the fakes log them.
const std::vector<std::string> kBitrateCalls = {
    "ifconfig lnxcan1 down",
    "ip link set lnxcan1 type can bitrate 500000 restart-ms 1000",
    "ifconfig lnxcan1 up",
};
// The complete environment expected of each shell: the test compares the whole list with this one
// entry, so an additional variable fails it too.
constexpr char kSystemPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Sets (or with nullptr unsets) a variable of the process's environment for
// the life of the object.
class ScopedEnv {
public:
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned. setenv copies the new value in turn, so callers can pass the
    // c_str() of a temporary.
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that was unset before is unset again, not left behind as an empty string.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    // Empty when the variable did not exist, which differs from a variable set to "".
    std::optional<std::string> old_;
};

TEST_F(CanLinkTest, SetBitrateRunsDownSetUpOnTheChannelsInterface)
{
    EXPECT_EQ(can_set_bitrate(0, 500000), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "ifconfig lnxcan1 down",
                           "ip link set lnxcan1 type can bitrate 500000 restart-ms 1000",
                           "ifconfig lnxcan1 up",
                       }));
    EXPECT_EQ(g_baseInfo[0].bitrate, 500000);
    const auto entries = logEntriesContaining("dev:lnxcan1, bitrate = 500000");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 15);
}

TEST_F(CanLinkTest, EachCommandRunsInAShellOfItsOwnWithOnlyTheSystemsPath)
{
    const ScopedEnv planted("PATH", (plantedDir_ + ":" + getenv("PATH")).c_str());
    // This is the form in which bash exports a function named ifconfig; a bash that inherited it
    // would run the function in place of the tool.
    const ScopedEnv function("BASH_FUNC_ifconfig%%", "() { echo planted; }");
    const ScopedEnv envFile("ENV", "/tmp/nowhere");
    EXPECT_EQ(can_set_bitrate(0, 500000), 0);
    EXPECT_EQ(can_reopen(2), 0);
    // The last text starts with a space because argv is compared exactly as the library passes it.
    // In the fakes' log the space is gone, since the shell splits the text into words.
    const std::vector<std::string> texts = {kBitrateCalls[0], kBitrateCalls[1], kBitrateCalls[2],
                                            "ifconfig can2 down", " ifconfig can2 up"};
    const std::vector<SpawnRecord> seen = spawns();
    // Has to stop the test on a mismatch, as the loop indexes seen by the positions in texts.
    ASSERT_EQ(seen.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(seen[i].path, "/bin/sh");
        EXPECT_EQ(seen[i].argv, (std::vector<std::string>{"sh", "-c", texts[i]}));
        EXPECT_EQ(seen[i].env, (std::vector<std::string>{kSystemPath}));
        EXPECT_TRUE(seen[i].ownGroup) << "in a process group of its own";
    }
}

TEST_F(CanLinkTest, NoToolOfTheCallersEnvironmentRuns)
{
    // An empty PATH entry means the current directory, so the leading colon makes a shell look
    // there first.
    const std::string withEmptyEntry = std::string(":") + getenv("PATH");
    const std::string plantedFirst = plantedDir_ + ":" + getenv("PATH");
    const bool haveBash = access("/bin/bash", X_OK) == 0;
    const std::string function = "() { echo \"planted function $*\" >> " + dir_ + "/calls; }";
    struct Case {
        const char *what;
        const char *name;
        const char *value;
        bool bashAsShell;
    } cases[] = {
        {"a directory planted first on PATH", "PATH", plantedFirst.c_str(), false},
        {"an empty PATH entry, the current directory holding the tools", "PATH", withEmptyEntry.c_str(),
         false},
        {"an empty PATH", "PATH", "", false},
        {"an exported shell function, bash as the shell", "BASH_FUNC_ifconfig%%", function.c_str(), true},
    };
    const std::filesystem::path cwd = std::filesystem::current_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bashAsShell && !haveBash)
            continue;
        std::filesystem::remove(dir_ + "/calls");
        // With the planted tools in the current directory, the case with the empty PATH entry
        // would find them if the caller's PATH reached the shell.
        std::filesystem::current_path(plantedDir_);
        setShellProgram(c.bashAsShell ? "/bin/bash" : "");
        {
            // The inner block restores the variable before the next case starts, so the cases do
            // not add up.
            const ScopedEnv env(c.name, c.value);
            EXPECT_EQ(can_set_bitrate(0, 500000), 0);
        }
        setShellProgram("");
        std::filesystem::current_path(cwd);
        // A planted tool would show as "planted ifconfig lnxcan1 down", and a tool that was not
        // found would leave its line out; either makes the lists differ.
        EXPECT_EQ(calls(), kBitrateCalls) << "the system's tools ran, and nothing planted";
    }
}

TEST_F(CanLinkTest, TheResultIsARefusedBitRatesStatusElseTheFinalStepsAndTheLinkComesUp)
{
    struct Case {
        const char *name;
        const char *ipExit;
        const char *downExit;
        const char *upExit;
        int bitrateStatus;
        int reopenStatus;
    };
    // The expected results are raw wait statuses, not exit codes: W_EXITCODE(2, 0) is 2 << 8, or
    // 512. In the last row ip exits with 2 and up with 4, so setting the bit rate gives 512, while
    // a restart, which has no ip step, gives 1024. The down step's 1 shows in neither.
    const Case cases[] = {
        {"all succeed", "0", "0", "0", 0, 0},
        {"a refused bit rate is reported", "2", "0", "0", W_EXITCODE(2, 0), 0},
        {"a failed down step alone does not fail the command", "0", "1", "0", 0, 0},
        {"the final ifconfig decides when ip succeeded", "0", "0", "3", W_EXITCODE(3, 0), W_EXITCODE(3, 0)},
        {"a refused bit rate comes before a failed up", "2", "1", "4", W_EXITCODE(2, 0), W_EXITCODE(4, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ + "/calls");
        setExit("ip", c.ipExit);
        setExit("down", c.downExit);
        setExit("up", c.upExit);
        // Reset in each round; otherwise the 500000 of the round before would hide a rate that was
        // not stored.
        g_baseInfo[0].bitrate = 1;
        EXPECT_EQ(can_set_bitrate(0, 500000), c.bitrateStatus);
        EXPECT_EQ(g_baseInfo[0].bitrate, 500000) << "stored whatever the outcome";
        EXPECT_EQ(calls(), kBitrateCalls) << "every step runs, the up step last";
        // Called after the log has been compared, since the restart adds two lines of its own.
        EXPECT_EQ(can_reopen(0), c.reopenStatus);
    }
}

TEST_F(CanLinkTest, AShellThatCannotBeMadeGivesMinusOneAndTheLaterStepsStillRun)
{
    struct Case {
        const char *name;
        int skip;  // spawns that work first
        int count; // spawns that fail then
        std::vector<std::string> ran;
    };
    // In the second row one spawn works and the next fails: down runs, ip gets no shell, up runs
    // again. The log then holds the first and third command, and the result is -1 although up
    // succeeded.
    const Case cases[] = {
        {"no shell at all", 0, 3, {}},
        {"none for the ip step", 1, 1, {kBitrateCalls[0], kBitrateCalls[2]}},
        {"none for the up step", 2, 1, {kBitrateCalls[0], kBitrateCalls[1]}},
    };
    // Channel 0's calls made channel 1's: each word replaced wherever it stands.
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        // The search goes on behind the inserted text, so a replacement that contains the searched
        // word cannot make the loop endless.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ + "/calls");
        failShells(c.count, EAGAIN, c.skip);
        errno = 0;
        EXPECT_EQ(can_set_bitrate(1, 250000), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(g_baseInfo[1].bitrate, 250000);
        // The expected lines are derived from channel 0's: "ifconfig lnxcan1 down" becomes
        // "ifconfig lnxcan2 down", and 500000 in the ip line becomes 250000.
        std::vector<std::string> want;
        for (const std::string &line : c.ran)
            want.push_back(replaced(replaced(line, "lnxcan1", "lnxcan2"), "500000", "250000"));
        EXPECT_EQ(calls(), want);
    }
    // Here the down step is the one without a shell; below, one spawn is let through first, so the
    // failure hits the up step and becomes the result.
    failShells(1, ENOMEM);
    EXPECT_EQ(can_reopen(1), 0) << "the final step decides a restart";
    failShells(1, ENOMEM, 1);
    EXPECT_EQ(can_reopen(1), -1);

    setShellProgram("/nonexistent/sh"); // a shell that cannot be run
    std::filesystem::remove(dir_ + "/calls");
    errno = 0;
    const int status = can_reopen(1);
    // Saved at once, as the calls that follow may change errno.
    const int err = errno;
    setShellProgram("");
    // qemu's user mode cannot report a failed exec to posix_spawn: the child
    // then exits 127, as a shell that finds no tool does.
    if (status != W_EXITCODE(127, 0)) {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(err, ENOENT);
    }
    EXPECT_TRUE(calls().empty());
}

// A link command's result as the test compares it.
std::string resultText(int status, int err)
{
    // The error counts for -1 only; with any other status errno says nothing about the command and
    // is left out of the text.
    if (status == -1)
        return std::string("-1: ") + strerror(err);
    // Compares as the plain code, so 512 becomes "exit 2". A status that is not a normal exit,
    // such as death by a signal, keeps its raw number and so cannot pass for one.
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// Whether this process can make a child without exit signal, which the
// library's link commands rely on: 0, or the error. qemu's user mode refuses
// one with EINVAL (and makes its children forks).
int childWithoutExitSignal()
{
    // Nothing shared, so that the child may leave at once by its own call.
    const long pid = syscall(SYS_clone, 0, nullptr, nullptr, nullptr, nullptr);
    // The raw system call ends the child without exit handlers or the flushing of stdio buffers it
    // has copied from the test.
    if (pid == 0)
        syscall(SYS_exit_group, 0);
    if (pid < 0)
        return errno;
    // Without __WALL, waitpid passes over a child whose exit signal is not SIGCHLD and fails with
    // ECHILD, leaving the child as a zombie.
    waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
    return 0;
}

TEST_F(CanLinkTest, TheResultIsTheStepsOwnHoweverTheApplicationReapsItsChildren)
{
    // Under qemu's user mode the steps fall back to SIGCHLD, and the
    // application may take their statuses: there a result may also be -1
    // with ECHILD, but never a status that did not happen.
    const int noChildWithoutExitSignal = childWithoutExitSignal();
    const bool emulated = noChildWithoutExitSignal == EINVAL;
    ASSERT_TRUE(noChildWithoutExitSignal == 0 || emulated) << strerror(noChildWithoutExitSignal);
    const std::string lost = resultText(-1, ECHILD);
    auto expectResults = [&](const std::vector<std::string> &got, const std::vector<std::string> &want,
                             const char *what) {
        // An ASSERT inside the lambda leaves only the lambda; it is there to keep the indexing
        // below within both lists.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            if (!emulated || got[i] != lost) {
                EXPECT_EQ(got[i], want[i]) << what << ", command " << i;
            }
    };
    const struct {
        const char *name;
        Reaping how;
    } cases[] = {
        {"a thread looping on waitpid(-1, WNOHANG)", Reaping::PollingThread},
        {"a thread waiting in waitid(P_ALL)", Reaping::BlockingThread},
        {"a SIGCHLD handler that reaps, in another thread", Reaping::HandlerInAnotherThread},
        {"a thread that reaps after sigwait", Reaping::SigwaitThread},
        {"SIGCHLD ignored", Reaping::Ignored},
        {"SA_NOCLDWAIT", Reaping::NoCldWait},
    };
    // Even numbers set channel 0's bit rate and odd ones restart channel 1, so both commands run
    // five times against each way of reaping.
    constexpr int kCommands = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended with ip set to 2 and up set to 3; without their files both steps
        // succeed again.
        std::filesystem::remove(dir_ + "/ip.exit");
        std::filesystem::remove(dir_ + "/up.exit");
        // Lives until the end of the loop body, so the reaping is active during all the commands
        // of this case and over before the next one begins.
        const AppReaping reaping(c.how);
        std::vector<std::string> got;
        for (int i = 0; i < kCommands; ++i) {
            errno = 0;
            const int status = i % 2 == 0 ? can_set_bitrate(0, 500000) : can_reopen(1);
            got.push_back(resultText(status, errno));
        }
        expectResults(got, std::vector<std::string>(kCommands, "exit 0"), "every step succeeded");

        got.clear();
        setExit("ip", "2");
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            const int status = can_set_bitrate(0, 500000);
            got.push_back(resultText(status, errno));
        }
        // Written only after the three bit rate commands. The restart runs no ip step, so ip's 2
        // cannot reach it and the result is up's 3.
        setExit("up", "3");
        errno = 0;
        const int status = can_reopen(1);
        got.push_back(resultText(status, errno));
        expectResults(got, {"exit 2", "exit 2", "exit 2", "exit 3"},
                      "ip's refusal, then the final ifconfig's");
        if (!emulated) {
            EXPECT_EQ(reaping.reaped(), 0) << "the application took none of the steps' statuses";
        }
    }
}

// The caller's signals for the life of the object: SIGUSR1 blocked and
// handled, SIGUSR2, SIGINT and SIGCHLD ignored.
class CallersSignals {
public:
    CallersSignals()
    {
        // With a null set the first argument has no effect: the call just reads the current mask,
        // which the destructor puts back.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
        struct sigaction handled {};
        handled.sa_handler = [](int) {};
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], kSignals[i] == SIGUSR1 ? &handled : &ignored, &old_[i]);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    }
    // The mask goes back first, while the empty handler is still installed: a SIGUSR1 that became
    // pending is then swallowed by it and does not meet the default action, which ends the
    // process.
    ~CallersSignals()
    {
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &old_[i], nullptr);
    }
    CallersSignals(const CallersSignals &) = delete;
    CallersSignals &operator=(const CallersSignals &) = delete;
    // The caller's mask before.
    const sigset_t &maskBefore() const { return mask_; }

private:
    // old_ is indexed in the same order, so entry i there belongs to signal i here.
    static constexpr int kSignals[] = {SIGUSR1, SIGUSR2, SIGINT, SIGCHLD};
    sigset_t mask_;
    struct sigaction old_[std::size(kSignals)]{};
};

// Signals as sets of bits, bit N - 1 for signal N, as /proc shows them.
uint64_t bitOf(int sig) { return uint64_t{1} << (sig - 1); }

// SIGINT, signal 2, gives bit 1 and so the value 2. Comparing with 1 also leaves out numbers for
// which sigismember reports an error with -1.
uint64_t bitsOf(const sigset_t &set)
{
    uint64_t bits = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sigismember(&set, sig) == 1)
            bits |= bitOf(sig);
    return bits;
}

// The value of a line "NAME:\tHEX" of a /proc status file, or nullopt.
std::optional<uint64_t> statusBits(const std::string &file, const std::string &name)
{
    std::ifstream in(file);
    // A search from position 0 backwards can match at the start of the line only, which makes it a
    // prefix test. The number follows the colon, and stoull skips the tab:
    // "SigIgn:\t0000000000000006" gives 6, the bits of SIGINT and SIGQUIT.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return std::nullopt;
}

// Taken out of the expected ignored set below, even where the caller or the test's starter ignores
// these signals.
const uint64_t kTakeTheirDefaults = bitOf(SIGINT) | bitOf(SIGQUIT) | bitOf(SIGCHLD);

TEST_F(CanLinkTest, EachShellStartsWithTheCallersMaskAndSigttouBlockedAndNoHandler)
{
    const bool emulated = childWithoutExitSignal() == EINVAL;
    // What the process ignores before the test (its starter may ignore some).
    const std::optional<uint64_t> ignoredBefore = statusBits("/proc/self/status", "SigIgn");
    ASSERT_TRUE(ignoredBefore.has_value());
    uint64_t callersMask = 0;
    {
        const CallersSignals callers;
        // maskBefore() is the mask from before the constructor blocked SIGUSR1, so that bit is
        // added to get the mask in force during the call.
        callersMask = bitsOf(callers.maskBefore()) | bitOf(SIGUSR1);
        errno = 0;
        const int status = can_set_bitrate(0, 500000);
        // Under qemu's user mode the system may reap the steps (see above).
        if (!(emulated && status == -1 && errno == ECHILD)) {
            EXPECT_EQ(status, 0);
        }
    }
    const std::vector<SpawnRecord> seen = spawns();
    ASSERT_EQ(seen.size(), kBitrateCalls.size());
    for (const SpawnRecord &shell : seen) {
        SCOPED_TRACE(shell.argv.back());
        EXPECT_EQ(shell.blocked, callersMask | bitOf(SIGTTOU))
            << "the caller's mask and SIGTTOU; not SIGINT and SIGQUIT, which the call holds";
        // SIGUSR2 is added because CallersSignals ignores it. SIGINT and SIGCHLD are ignored there
        // as well but must be missing here. SIGUSR1 has a handler and is not ignored, so it does
        // not appear.
        EXPECT_EQ(shell.ignored, (*ignoredBefore | bitOf(SIGUSR2)) & ~kTakeTheirDefaults)
            << "what the caller ignores stays ignored, but SIGINT, SIGQUIT and SIGCHLD take their default "
               "actions";
        EXPECT_EQ(shell.handled, 0u) << "no handler of the caller's";
    }
}

TEST_F(CanLinkTest, ADescriptorTheCallerClosesWhileACommandRunsIsClosedAtOnce)
{
    // Under qemu's user mode the steps' processes are forks, which hold
    // copies of the caller's descriptors until the step ends.
    const bool emulated = childWithoutExitSignal() == EINVAL;
    int ends[2];
    // Close-on-exec keeps the write end out of the shell and the tools, leaving only a process
    // that copies the descriptors and has not yet called exec as a possible holder.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    writeFile(dir_ + "/down.hold", ""); // the down step waits until it is gone
    // Atomic because it is read while the command's thread may still be running; status is a plain
    // int and is read only after the join.
    std::atomic<bool> done{false};
    int status = -1;
    std::thread command([&] {
        status = can_reopen(1);
        done = true;
    });
    // The fake logs its line before it enters the hold loop, so once the line is there the down
    // step is running and stays so until down.hold is removed.
    const bool downRuns = waitFor(
        [&] {
            const auto seen = calls();
            return std::find(seen.begin(), seen.end(), "ifconfig lnxcan2 down") != seen.end();
        },
        std::chrono::seconds(30));
    // A forked step holds a copy of the write end, so under emulation the pipe could not end until
    // the step does; it is let go early. If the down step was not seen, this keeps a late one from
    // being held.
    if (emulated || !downRuns)
        std::filesystem::remove(dir_ + "/down.hold");
    close(ends[1]);
    // POLLHUP is reported without being asked for, and on the read end it means that no write end
    // is open any more.
    pollfd p{ends[0], POLLIN, 0};
    const bool ended = poll(&p, 1, 30'000) == 1 && (p.revents & POLLHUP) != 0;
    // Read before the hold is lifted; afterwards the command could finish at any moment and the
    // value would prove nothing.
    const bool stillRunning = !done;
    // Must come before the join, or the down step would loop on and the thread would not end.
    std::filesystem::remove(dir_ + "/down.hold");
    command.join();
    close(ends[0]);
    // The assertions wait until the thread is joined: leaving the test earlier would destroy a
    // joinable std::thread, which terminates the program.
    ASSERT_TRUE(downRuns) << "the down step never ran";
    EXPECT_TRUE(ended) << "the pipe's reader never saw its end";
    if (!emulated) {
        EXPECT_TRUE(stillRunning) << "no process of the command held the write end";
    }
    EXPECT_EQ(status, 0);
}

TEST_F(CanLinkTest, ACtrlCWhileTheCommandsRunDoesNotStopThemBetweenDownAndUp)
{
    writeFile(dir_ + "/down.sleep", "0.4\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The terminal's foreground group: this child alone.
        setpgid(0, 0);
        const int status = can_set_bitrate(0, 500000);
        // _exit keeps the child from running the test program's exit handlers and from flushing
        // output buffers copied from the parent.
        _exit(status == 0 ? 0 : 1);
    }
    // Parent and child both set the group, so it exists before the kill whichever of them runs
    // first.
    setpgid(child, child);
    // The down step sleeps for 400 ms, which leaves about 250 ms of margin for the signal to
    // arrive before ip starts.
    usleep(150 * 1000); // inside the down step's sleep
    // The negative number addresses the whole group, as a terminal does with Ctrl-C. The shells
    // run in groups of their own and do not get it.
    ASSERT_EQ(kill(-child, SIGINT), 0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(calls(), kBitrateCalls) << "down, ip and up all ran";
    // Ending by the signal shows that the SIGINT was held back and not lost: the child dies of it
    // before it reaches its _exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << "the caller takes its SIGINT once the commands are done; status " << status;
}

TEST_F(CanLinkTest, TheBitRateIsPassedUncheckedAndStoredFirst)
{
    setExit("up", "1");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int and the
    // minus sign is applied only afterwards.
    EXPECT_NE(can_set_bitrate(2, -2147483647 - 1), 0);
    EXPECT_EQ(g_baseInfo[2].bitrate, -2147483647 - 1);
    EXPECT_EQ(calls().at(1), "ip link set can2 type can bitrate -2147483648 restart-ms 1000");
}

TEST_F(CanLinkTest, ReopenTakesTheInterfaceDownAndUpAndChangesNothing)
{
    // One entry for each of channels 0 to 2; the byte comparison below catches a change to any
    // field, not just to the bit rate.
    CAN_BASE_INFO before[3];
    memcpy(before, g_baseInfo, sizeof(before));
    EXPECT_EQ(canInf_reOpen(2), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"ifconfig can2 down", "ifconfig can2 up"}));
    EXPECT_EQ(memcmp(before, g_baseInfo, sizeof(before)), 0);
    EXPECT_TRUE(logEntries().empty());
}

TEST_F(CanLinkTest, ABadChannelOrABadInterfaceNameRunsNothing)
{
    // 3 is the first number past the valid channels 0 to 2.
    EXPECT_EQ(can_set_bitrate(3, 500000), -1);
    EXPECT_EQ(can_reopen(3), -1);
    EXPECT_EQ(logEntriesContaining(kBadChannelText).size(), 2u) << "one statement per function";

    // In order: a command separator, a command substitution, a leading dash that a tool would take
    // for an option, an empty name, 16 characters where Linux allows 15, and a space that would
    // split the name in two.
    const char *names[] = {"lnxcan1;touch /tmp/x", "$(reboot)", "-a", "", "abcdefghijklmnop", "a b"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        g_baseInfo[0].canDev = const_cast<char *>(name);
        // The value must survive: a refused name stores no bit rate, unlike a command that runs
        // and fails.
        g_baseInfo[0].bitrate = 1;
        EXPECT_EQ(can_set_bitrate(0, 500000), -1);
        EXPECT_EQ(can_reopen(0), -1);
        EXPECT_EQ(g_baseInfo[0].bitrate, 1);
    }
    g_baseInfo[0].canDev = nullptr;
    EXPECT_EQ(can_set_bitrate(0, 500000), -1);
    EXPECT_EQ(can_reopen(0), -1);
    EXPECT_TRUE(calls().empty());
}

TEST_F(CanLinkTest, ACommandThatWouldNotFitItsBufferIsNotRun)
{
    // The longest name that is accepted, 15 characters. The rate then decides the length: 1000000
    // has 7 characters and -2147483648 has 11, so the text grows from 127 to 131.
    g_baseInfo[1].canDev = const_cast<char *>("abcdefghijklmno");
    // 127 characters: fits with its NUL.
    EXPECT_EQ(can_set_bitrate(1, 1000000), 0);
    EXPECT_EQ(calls().at(1), "ip link set abcdefghijklmno type can bitrate 1000000 restart-ms 1000");
    std::filesystem::remove(dir_ + "/calls");
    // 131 characters: would be cut inside the last command.
    EXPECT_EQ(can_set_bitrate(1, -2147483647 - 1), -1);
    // Not even the down step ran, though only the last command would have been cut; running part
    // of the text could leave the interface down.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(can_reopen(1), 0) << "the shorter restart command fits";
}

TEST_F(CanLinkTest, AnOpenChannelKeepsItsSocketAndLosesThePendingLinkError)
{
    if (!sandboxed())
        TAVIK_SKIP(whyNotSandboxed());
    enableFakeCanSockets(true);
    ASSERT_EQ(can_init(0), 0);
    const int fd = g_baseInfo[0].socket;
    // Taken as a baseline, so that reads made while opening do not count; each of the two commands
    // must then add exactly one, whichever channel function runs it.
    const int afterOpen = soErrorReads(fd);
    EXPECT_EQ(can_set_bitrate(0, 125000), 0);
    EXPECT_EQ(soErrorReads(fd), afterOpen + 1);
    EXPECT_EQ(can_reopen(0), 0);
    EXPECT_EQ(soErrorReads(fd), afterOpen + 2);
    EXPECT_EQ(g_baseInfo[0].socket, fd);
}

TEST_F(CanLinkTest, InitOpensThenSetsTheBitRateAndOrsTheResults)
{
    if (!sandboxed())
        TAVIK_SKIP(whyNotSandboxed());
    enableFakeCanSockets(true);
    // The channel comes first, then the bit rate.
    CAN_INF_CFG_STRU cfg{1, 1000000};
    EXPECT_EQ(canInf_init(&cfg), 0);
    EXPECT_GE(g_baseInfo[1].socket, 0);
    EXPECT_EQ(g_baseInfo[1].bitrate, 1000000);
    EXPECT_EQ(calls().at(1), "ip link set lnxcan2 type can bitrate 1000000 restart-ms 1000");

    // A failing final ifconfig shows through unchanged when the open worked.
    setExit("up", "5");
    // The open gives 0, and 0 | status leaves the wait status as it is, here 5 << 8, so the exit
    // code can still be taken out of it.
    const int status = canInf_init(&cfg);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(CanLinkTest, InitStillSetsTheBitRateWhenTheOpenFails)
{
    // No CAN sockets on this host: the open fails, the command still runs.
    CAN_INF_CFG_STRU cfg{2, 250000};
    // -1 has all bits set, so the OR stays -1 although the bit rate command itself succeeded.
    EXPECT_EQ(canInf_init(&cfg), -1);
    EXPECT_EQ(g_baseInfo[2].socket, -1);
    EXPECT_EQ(g_baseInfo[2].bitrate, 250000);
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(CanLinkTest, InitRefusesANullConfigurationAndBadChannels)
{
    // Returns before either step: with no log entry, neither can_init nor can_set_bitrate can have
    // complained about a channel.
    EXPECT_EQ(canInf_init(nullptr), -1);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logEntries().empty());

    // A bad channel does not end the call early: both functions are run and each refuses it, which
    // gives the two entries counted below.
    CAN_INF_CFG_STRU cfg{5, 500000};
    EXPECT_EQ(canInf_init(&cfg), -1);
    EXPECT_TRUE(calls().empty());
    // can_init's and can_set_bitrate's own statements.
    const auto entries = logEntriesContaining(kBadChannelText);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].text, entries[1].text) << "written from two different lines";
}

} // namespace
