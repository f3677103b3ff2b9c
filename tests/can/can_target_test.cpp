// SPDX-License-Identifier: MIT
// The CAN family on the target's real kernel: run inside the virtual
// controller (virtual-controller/run-target-suite), where lnxcan1, lnxcan2
// and can2 are emulated SJA1000 cards on one bus, vcan is loaded, the real
// ifconfig, ip, tc and can-utils are on PATH and syslogd writes
// /var/log/messages. Elsewhere (the host, qemu's user mode) the cards are
// missing and every test skips. The test binary supplies the host clock (a
// fake one, so that rate limits can be stepped) and counts write() and
// usleep() calls; everything else is the kernel's.
#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_reaping.h"
#include "can_base.h"
#include "can_inf.h"
#include "can_target_peer.h"
#include "children.h"
#include "descriptors.h"
#include "files.h"
#include "host_utils_fake.h"
#include "skip.h"
#include "stand_in_writes.h"
#include "tavik_unique_fd.h"
#include "wait_for.h"

// Drives the CAN library on real interfaces and compares its results with what the kernel, ip,
// candump and syslogd report on their own. CanTargetTest skips a test when the cards are missing;
// CanPairTest adds open channels 0 and 1, and VcanTest points channel 2 at a virtual interface.
// Frames leave through can_send, cansend or a raw Peer socket and come back through can_rcv. Tests
// share the channel table g_baseInfo, the cards' bit rates, the fake clock and the syslog file, so
// what a test changes it must put back. Log checks move the clock first, then make a SyslogCursor,
// then call the library.
extern char **environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tavik::test;
using tavik::UniqueFd;

namespace {

// The cards keep their rate from one test to the next, so a test that sets another rate ends by
// setting this one again.
constexpr int kBitrate = 500000;
constexpr const char *kSyslogFile = "/var/log/messages";
constexpr const char *kVcan = "vcantest0";
// Ten characters, within the 15 an interface name may have, so a lookup fails because there is no
// such device and not because the name is too long.
constexpr const char *kMissingInterface = "nosuchcan0";
// Frames with this identifier only tell that a listener is ready.
constexpr canid_t kSyncId = 0x7a5;
constexpr auto kDeadline = 5s;

// --- shell and tools -------------------------------------------------------

// --- reading the tools' text -------------------------------------------------
// Each step takes what it names off the front of a view; take and takeDigits
// return false when it is not there.

bool take(std::string_view &s, std::string_view word)
{
    // A mismatch leaves s as it was. A chain of takes that fails halfway has already consumed its
    // first words, though, so a caller with an optional part tries it on a copy of the view, as
    // ipView does for the error counters.
    if (!s.starts_with(word))
        return false;
    s.remove_prefix(word.size());
    return true;
}

// Takes the longest run of characters that pass in(), maybe an empty one.
template <typename Pred> std::string_view takeWhile(std::string_view &s, Pred in)
{
    size_t n = 0;
    while (n < s.size() && in(s[n]))
        ++n;
    // The run is a view into the caller's text and not a copy, so the string behind it must
    // outlive the result. The parsers below keep the line or the tool's output in a local variable
    // for that reason.
    const std::string_view run = s.substr(0, n);
    s.remove_prefix(n);
    return run;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// isspace is undefined for negative values, and a plain char may be negative for bytes above 0x7f,
// hence the cast.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool takeDigits(std::string_view &s, std::string_view *digits)
{
    *digits = takeWhile(s, isDigit);
    // On false nothing was removed from s, because the run was empty, but the digits view has been
    // overwritten with that empty run.
    return !digits->empty();
}

// The value of a run of digits; one too big for T throws, as std::stoul does.
template <typename T> T decimal(std::string_view digits)
{
    // Checks the conversion's error code and not where it stopped, so callers pass runs that
    // takeDigits has cut out. For example, decimal<int> of "2147483648" throws, and so does an
    // empty run.
    T value{};
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
        throw std::out_of_range("not a number of its type: " + std::string(digits));
    return value;
}

// Tries parse on the text after each place where key stands, leftmost first,
// until it succeeds: the first match of a search for key and what follows.
template <typename Parse> bool parseAfter(std::string_view text, std::string_view key, Parse parse)
{
    // Each attempt gets a fresh view of the text after the key, so what a failed parse consumed
    // does not matter to the next one. Variables it captured do keep their values, so callers use
    // them only after a true result. Searching on from at + 1 also finds keys that overlap.
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
        if (parse(text.substr(at + key.size())))
            return true;
    return false;
}

// --- frames -----------------------------------------------------------------

CanMsg message(uint32_t id, bool extended, uint8_t dlc)
{
    // Zeroes RTR and order. The identifier is stored without flag bits, and the IDE field alone
    // tells the two formats apart.
    CanMsg m{};
    m.CanId = id;
    m.IDE = extended ? CAN_MSG_IDE_EXTENDED : 0;
    m.DLC = dlc;
    // Fills all eight bytes whatever the length, so a test can see whether bytes beyond DLC leak
    // through. Values depend on length and position: DLC 3 gives 0x31, 0x32, 0x33 and so on, which
    // shows up frames that were mixed up.
    for (uint8_t i = 0; i < 8; ++i)
        m.Data[i] = static_cast<uint8_t>(0x10 * dlc + i + 1);
    return m;
}

// Standard and extended frames with every data length: what a channel sends.
std::vector<CanMsg> everyDlc()
{
    // Gives 18 messages, a standard and an extended one for each length from 0 to 8. The
    // identifier ends in the length, 0x103 and 0x1abcd03 for three bytes, so a failure message
    // names the frame that went wrong.
    std::vector<CanMsg> all;
    for (uint8_t dlc = 0; dlc <= 8; ++dlc) {
        all.push_back(message(0x100 + dlc, false, dlc));
        all.push_back(message(0x1abcd00 + dlc, true, dlc));
    }
    return all;
}

// How candump -L writes a data frame: ID#DATA, upper-case hex.
std::string dumpWord(const CanMsg &m)
{
    // Meant for lengths up to 8: the longest word is then 8 identifier digits, the # and 16 data
    // digits, 25 characters and the terminator. message(0x103, false, 3) becomes "103#313233", and
    // an extended identifier is padded to eight digits, as in "01ABCD03#".
    char buf[40];
    int n = snprintf(buf, sizeof(buf), m.IDE == CAN_MSG_IDE_EXTENDED ? "%08X#" : "%03X#", m.CanId);
    for (uint8_t i = 0; i < m.DLC; ++i)
        n += snprintf(buf + n, sizeof(buf) - n, "%02X", m.Data[i]);
    return buf;
}

// Discards what a channel's socket holds.
void drain(unsigned ch)
{
    // Ends once 50 ms pass without a frame, so it suits a bus where the senders have finished. A
    // failing read ends it too, which keeps a socket error from turning this into an endless loop.
    can_frame f;
    while (readable(g_baseInfo[ch].socket, 50ms))
        if (::read(g_baseInfo[ch].socket, &f, sizeof(f)) <= 0)
            break;
}

// can_rcv once a frame is there (bounded, so a lost frame fails the test
// instead of hanging it).
int receiveWithin(unsigned ch, CanMsg *msg, std::chrono::milliseconds within = kDeadline)
{
    // The value -2 is none that can_rcv gives in these tests, so a failed assertion tells a frame
    // that never came from one that can_rcv refused with -1.
    if (!readable(g_baseInfo[ch].socket, within))
        return -2;
    return can_rcv(ch, msg);
}

// candump on one interface, writing to a file: -L by default, or another
// output mode (-ta: absolute timestamps before candump's columns).
class Candump {
public:
    // The output path depends on the interface alone, so two dumps of one interface at the same
    // time would write over each other. Truncating on open removes what an earlier test left
    // there, which would otherwise count as frames of this one.
    explicit Candump(const char *ifname, const char *mode = "-L")
        : path_(std::string("/tmp/candump-") + ifname)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        char *argv[] = {const_cast<char *>("candump"), const_cast<char *>(mode), const_cast<char *>(ifname),
                        nullptr};
        // With pid_ at -1 after a failed start, waitReady returns false at once and stop has
        // nothing to do, so the test fails at its first assertion on the dump.
        if (posix_spawnp(&pid_, "candump", &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Candump() { stop(); }
    Candump(const Candump &) = delete;
    Candump &operator=(const Candump &) = delete;

    // Sends sync frames from peer until candump has written one.
    bool waitReady(Peer &peer)
    {
        return pid_ > 0 && waitFor([&] {
                   // A frame sent before candump has bound its socket is lost to it, so the frame
                   // is sent again on each try. Several may therefore be on the bus by the time
                   // this succeeds, and tests drain the receiving channel before their own frames.
                   peer.send(kSyncId, 0);
                   std::this_thread::sleep_for(30ms);
                   const std::string out = readFile(path_);
                   // The two searches serve the two output modes: -L joins the identifier to the
                   // data with #, while -ta prints it as a column of its own between spaces.
                   return out.find("7A5#") != std::string::npos || out.find(" 7A5 ") != std::string::npos;
               });
    }

    // The ID#DATA words of the frames written so far, sync frames left out.
    std::vector<std::string> words() const
    {
        // Relies on the -L layout of exactly three words a line: stamp, interface, frame. The
        // columns of -ta would put the reading out of step, so stampOf parses that mode line by
        // line.
        std::vector<std::string> out;
        std::ifstream in(path_);
        std::string stamp, ifname, word;
        while (in >> stamp >> ifname >> word)
            if (word.rfind("7A5#", 0) != 0)
                out.push_back(word);
        return out;
    }

    // The -ta stamp of the first frame with the identifier id (upper-case
    // hex, as candump prints it), in microseconds; -1 when none is there.
    int64_t stampOf(const std::string &id) const
    {
        auto spaces = [](std::string_view &s) {
            return !takeWhile(s, [](char c) { return c == ' '; }).empty();
        };
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            // " (1798171379.931545)  lnxcan2  111   [1]  01": the stamp, the interface, the identifier.
            std::string_view s = line, seconds, micros;
            // The result is ignored because the leading space is optional here. Further on a
            // missing gap means the line is not a frame and it is skipped.
            spaces(s);
            if (!take(s, "(") || !takeDigits(s, &seconds) || !take(s, ".") || !takeDigits(s, &micros) ||
                micros.size() != 6 || !take(s, ")") || !spaces(s) ||
                takeWhile(s, [](char c) { return !isSpace(c); }).empty() || !spaces(s))
                continue;
            // The identifier must be followed by a space, so the whole column is compared and not
            // just its beginning. For the line above and id "111" the result is 1798171379 *
            // 1000000 + 931545 = 1798171379931545; the check for six decimals is what lets the
            // fraction be added without scaling.
            const std::string_view word =
                takeWhile(s, [](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); });
            if (!word.empty() && s.starts_with(' ') && word == id)
                return decimal<long long>(seconds) * 1000000 + decimal<long long>(micros);
        }
        return -1;
    }

    std::vector<std::string> waitWords(size_t count)
    {
        // The outcome of the wait is not checked: when it runs out, the words written so far are
        // returned, and the caller's comparison then shows which frames are missing.
        waitFor([&] { return words().size() >= count; });
        return words();
    }

    void stop()
    {
        // The guard matters because kill with -1 would signal every process this one may signal.
        // Setting pid_ back to -1 lets the destructor run after an explicit stop, and waitpid
        // keeps the ended candump from staying behind as a zombie.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// --- syslog -----------------------------------------------------------------

struct SyslogEntry {
    std::string level; // "err", "debug", ...
    std::string file;
    // The source line of the statement that logged. Two statements can write the same text, and
    // the rate-limit test tells them apart by this number.
    int line;
    std::string message;
};

// This process's entries in the daemon's file, in order.
std::vector<SyslogEntry> ourSyslogEntries()
{
    // The file also holds entries of other processes and of earlier runs, so entries are kept by
    // process number. The whole file is read again on each call, and nothing is remembered in
    // between.
    const std::string pid = std::to_string(getpid());
    std::vector<SyslogEntry> out;
    std::ifstream in(kSyslogFile);
    std::string text;
    while (std::getline(in, text)) {
        // "Dec 25 04:03:04 tavik-vc user.err can_target_tests: pid:136 can_base.cpp:145 MESSAGE".
        std::string_view level, from, file, line, message;
        const bool entry = parseAfter(text, " user.", [&](std::string_view s) {
            level =
                takeWhile(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
            if (level.empty() || !take(s, " "))
                return false;
            // At least one character must stand before the colon. The markers of syncSyslog have
            // no "pid:" after the tag, so they fail here and are not counted as entries.
            const std::string_view tag = takeWhile(s, [](char c) { return c != ' '; });
            if (tag.size() < 2 || !tag.ends_with(':') || !take(s, " pid:") || !takeDigits(s, &from) ||
                !take(s, " "))
                return false;
            file = takeWhile(s, [](char c) { return c != ' ' && c != ':'; });
            if (file.empty() || !take(s, ":") || !takeDigits(s, &line) || !take(s, " ") ||
                s.find_first_of("\r\n") != std::string_view::npos)
                return false;
            message = s;
            return true;
        });
        if (entry && from == pid)
            out.push_back({std::string(level), std::string(file), decimal<int>(line), std::string(message)});
    }
    return out;
}

// Returns once everything logged before the call is in the file: syslogd
// stores datagrams in order, so a marker written now comes after them.
void syncSyslog()
{
    // The counter makes each marker new within the process, so finding it in the file cannot be
    // due to an earlier call.
    static int serial = 0;
    const std::string marker = "tavik-sync-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    syslog(LOG_USER | LOG_INFO, "%s", marker.c_str());
    // A fatal assertion returns from this function and not from its caller, so after a timeout the
    // failure is recorded and the caller goes on with whatever the file holds.
    ASSERT_TRUE(waitFor([&] { return readFile(kSyslogFile).find(marker) != std::string::npos; }))
        << "syslogd did not store " << marker;
}

// The entries written since it was made.
class SyslogCursor {
public:
    SyslogCursor()
    {
        // Waiting first matters: an entry logged earlier but stored late would otherwise be missed
        // by the count and later pass for a new one. Make the cursor before the call whose entries
        // are to be checked.
        syncSyslog();
        seen_ = ourSyslogEntries().size();
    }
    std::vector<SyslogEntry> newEntries() const
    {
        syncSyslog();
        // The cursor does not move, so a second call returns the earlier entries again along with
        // later ones. The smaller of the two counts keeps the start within the list when the file
        // has become shorter, which gives an empty result.
        auto all = ourSyslogEntries();
        return std::vector<SyslogEntry>(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                        all.end());
    }
    std::vector<SyslogEntry> newEntriesWith(const std::string &message) const
    {
        std::vector<SyslogEntry> out;
        // The text must match in full, not in part, so a message with a different interface name
        // or number is not counted.
        for (auto &e : newEntries())
            if (e.message == message)
                out.push_back(e);
        return out;
    }

private:
    size_t seen_ = 0;
};

// Moves the host clock far enough that every statement may write again.
int64_t freshClock()
{
    // Each call goes 100 s further, so the first returns 2000100000 and the second 2000200000.
    // That is beyond the 10 s and 1 s intervals the log test steps through, so an entry written by
    // an earlier test cannot hold back one expected here. It also puts the rate limit back to 1000
    // ms, which a test may have set to 0.
    static int64_t now = 2'000'000'000;
    now += 100'000;
    setClockMs(now);
    setRateLimitMs(1000);
    return now;
}

// --- fixtures ---------------------------------------------------------------

class CanTargetTest : public ::testing::Test {
protected:
    void SetUp() final
    {
        // Looked up once for the whole run, since the variable is static. Being final, this method
        // leaves derived fixtures only SetUpOnTarget to override, so none of them can touch the
        // cards before the check for them.
        static const std::string missing = missingCards();
        if (!missing.empty())
            TAVIK_SKIP("needs the virtual controller's CAN cards (" + missing +
                       "): run it there with virtual-controller/run-target-suite");
        // Set before the fixture's own steps, because googletest runs TearDown even when an
        // assertion fails during set-up. A half-finished set-up is then still undone, while a
        // skipped test undoes nothing.
        onTarget_ = true;
        SetUpOnTarget();
    }
    void TearDown() final
    {
        if (onTarget_)
            TearDownOnTarget();
    }
    // A fixture's own steps, where the cards are there.
    virtual void SetUpOnTarget() {}
    virtual void TearDownOnTarget() {}

private:
    bool onTarget_ = false; // the cards are there: set up and torn down
};
using CanChannelTable = CanTargetTest;
using CanLinkCommands = CanTargetTest;
using CanLinkState = CanTargetTest;
using CanLog = CanTargetTest;
using CanPendingLinkError = CanTargetTest;

// Channels 0 and 1 open at 500 kbit/s, as an application opens them.
class CanPairTest : public CanTargetTest {
protected:
    void SetUpOnTarget() override
    {
        CAN_INF_CFG_STRU rx{1, kBitrate};
        CAN_INF_CFG_STRU tx{0, kBitrate};
        // The bit rate command restarts the link, so these calls also leave both cards up at the
        // common rate, without which no frame could cross the bus.
        ASSERT_EQ(canInf_init(&rx), 0);
        ASSERT_EQ(canInf_init(&tx), 0);
    }
    void TearDownOnTarget() override
    {
        // Both are closed whatever the test did with them. Closing a channel that is closed
        // already is harmless: the log test closes channel 0 several times and gets 0 each time.
        can_DeInit(0);
        can_DeInit(1);
    }
};

// Channel 2 pointed at a vcan interface of its own.
class VcanTest : public CanTargetTest {
protected:
    void SetUpOnTarget() override
    {
        ASSERT_EQ(run(std::string("ip link add dev ") + kVcan + " type vcan && ip link set " + kVcan + " up"),
                  0);
        // The name has to be in the table before can_init, which binds the socket to the interface
        // found there. canDev is a plain char pointer, hence the cast; the constant lives as long
        // as the program, so the pointer stays valid.
        g_baseInfo[2].canDev = const_cast<char *>(kVcan);
        ASSERT_EQ(can_init(2), 0);
    }
    void TearDownOnTarget() override
    {
        // Closes the socket while its interface still exists, then puts the table back, then
        // deletes the interface. Without the middle step later tests would open channel 2 on a
        // name that is gone.
        can_DeInit(2);
        g_baseInfo[2].canDev = saved_;
        run(std::string("ip link del dev ") + kVcan);
    }
    // Initialised when the fixture is constructed, which is before SetUpOnTarget replaces the
    // name.
    char *const saved_ = g_baseInfo[2].canDev;
};

// Asks the kernel which interface index the socket is bound to and turns it into a name, so the
// check does not depend on the library's own table. An unbound socket or a vanished interface
// gives an empty string, which equals no channel's name.
std::string boundInterface(int fd)
{
    sockaddr_can addr{};
    socklen_t len = sizeof(addr);
    char name[IF_NAMESIZE] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        if_indextoname(static_cast<unsigned>(addr.can_ifindex), name) == nullptr)
        return "";
    return name;
}

// --- channel table ----------------------------------------------------------

TEST_F(CanChannelTable, InitBindsEachChannelToItsInterface)
{
    for (unsigned ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(kInterface[ch]);
        ASSERT_EQ(can_init(ch), 0);
        EXPECT_EQ(boundInterface(g_baseInfo[ch].socket), kInterface[ch]);
        EXPECT_EQ(can_DeInit(ch), 0);
        EXPECT_EQ(g_baseInfo[ch].socket, -1);
    }
}

TEST_F(CanChannelTable, InitOnAMissingInterfaceFailsAndLogsItsName)
{
    char *saved = g_baseInfo[2].canDev;
    g_baseInfo[2].canDev = const_cast<char *>(kMissingInterface);
    freshClock();
    SyslogCursor log;
    EXPECT_EQ(can_init(2), -1);
    EXPECT_EQ(g_baseInfo[2].socket, -1);
    // Put back before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would find the wrong name in the table.
    g_baseInfo[2].canDev = saved;

    const auto entries = log.newEntriesWith(std::string(kMissingInterface) + ":ioctl SIOCGIFINDEX failed.");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_base.cpp");
}

// --- link commands ----------------------------------------------------------

TEST_F(CanLinkCommands, BitrateCommandSetsRateAndRestartOnTheCards)
{
    for (unsigned ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(can_init(ch), 0);
        // Remembered to show that changing the rate keeps the channel's socket: an application
        // that polls this descriptor may go on using it.
        const int fd = g_baseInfo[ch].socket;
        for (int rate : {250000, 500000}) {
            SCOPED_TRACE(std::string(kInterface[ch]) + " at " + std::to_string(rate));
            EXPECT_EQ(can_set_bitrate(ch, rate), 0);
            EXPECT_EQ(g_baseInfo[ch].bitrate, rate);
            EXPECT_EQ(g_baseInfo[ch].socket, fd);
            const std::string details = output(std::string("ip -details link show ") + kInterface[ch]);
            EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
            EXPECT_NE(details.find("restart-ms 1000"), std::string::npos) << details;
            // The commas on both sides keep this from matching LOWER_UP, which would otherwise
            // pass for the UP flag. In the same way the space after the rate keeps 250000 from
            // matching 2500000.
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
    // The result is a wait status and not an exit code, so it has to be taken apart with the
    // macros: ip's exit 2 arrives as 512. The run of ip above first confirms that ip refuses on
    // this kernel, so the expectation has a cause.
    const int status = can_set_bitrate(2, kBitrate);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
    EXPECT_EQ(g_baseInfo[2].bitrate, kBitrate);
    EXPECT_NE(output(std::string("ip link show ") + kVcan).find(",UP"), std::string::npos);
    EXPECT_EQ(can_reopen(2), 0) << "a restart runs no ip";

    g_baseInfo[2].canDev = const_cast<char *>(kMissingInterface);
    const int missing = can_set_bitrate(2, kBitrate);
    // The macros that follow need a real wait status, and -1 is none, so it is ruled out first.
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
    // The table now holds 1 while the card still runs at 500000, so the stored rate is the one
    // last asked for and not proof of what the card does.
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
    // The rate read back can differ from the one asked: 2700000 is taken and gives 2666666, and
    // 4999 gives 5000. A zero marks a rate that ip must refuse, as on both sides of the range with
    // 1000 and 3000000.
    const Case cases[] = {{5000, 5000},       {33333, 33333}, {2000000, 2000000}, {2666666, 2666666},
                          {2700000, 2666666}, {4999, 5000},   {1000, 0},          {3000000, 0}};
    std::string show = "ip -details link show ";
    show += kInterface[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        const int status = can_set_bitrate(0, c.rate);
        EXPECT_EQ(status == 0, c.readBack != 0) << "status " << status;
        // After a refusal there is no new rate to look for, so the check of ip's output is left
        // out.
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
    const std::string dir = mkdtemp(tmpl);
    for (const char *tool : {"ifconfig", "ip"}) {
        const std::string file = dir + "/" + tool;
        // Each planted script appends to a log file in its directory, so the mere existence of
        // that file at the end shows that one of them ran.
        writeFile(file, "#!/bin/sh\necho planted >> " + dir + "/log\n");
        chmod(file.c_str(), 0755);
    }
    const std::string saved = getenv("PATH");
    const std::string plantedFirst = dir + ":" + saved;
    const std::string emptyEntry = ":" + saved;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // An empty entry in PATH stands for the current directory, so the test has to stand in the
    // planted directory for the second path to lead there.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int rate = 250000;
    for (const std::string &path : {plantedFirst, emptyEntry, std::string()}) {
        SCOPED_TRACE("PATH=\"" + path + "\"");
        // Switches between 125000 and 250000, so each pass asks for a rate the card does not have
        // yet. A planted tool that did nothing but report success would leave the previous rate in
        // place and be noticed.
        rate = rate == 250000 ? 125000 : 250000;
        setenv("PATH", path.c_str(), 1);
        const int status = can_set_bitrate(1, rate);
        // Restored at once, because output below looks for ip itself and would otherwise pick the
        // planted one.
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(status, 0);
        const std::string details = output(std::string("ip -details link show ") + kInterface[1]);
        EXPECT_NE(details.find("bitrate " + std::to_string(rate) + " "), std::string::npos) << details;
        EXPECT_NE(details.find(",UP,"), std::string::npos) << details;
    }
    // Goes back before the directory is deleted, so that later commands do not start in a
    // directory that no longer exists.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(std::ifstream(dir + "/log").good()) << "a planted tool ran";
    run("rm -rf " + dir);
    EXPECT_EQ(can_set_bitrate(1, kBitrate), 0);
}

TEST_F(CanLinkCommands, ACtrlCDuringTheCommandsDoesNotLeaveTheLinkDown)
{
    for (int delayMs : {20, 90, 200}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms into can_set_bitrate");
        // Gives 125000, 250000 and 125000 for the three delays, so each pass has to change the
        // rate and a leftover of the pass before cannot satisfy the check.
        const int rate = delayMs == 90 ? 250000 : 125000;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Both the child and the parent set the group, because either may run first. The
            // parent's kill needs the group to exist, and the child must be in it before the
            // commands start.
            setpgid(0, 0); // the terminal's foreground group
            close(ready[0]);
            (void)!write(ready[1], "x", 1);
            // Leaves without the exit handlers and buffered output that fork copied from the test
            // program.
            _exit(can_set_bitrate(0, rate) == 0 ? 0 : 1);
        }
        setpgid(child, child);
        close(ready[1]);
        // The byte comes right before can_set_bitrate is called, so the delay is measured from
        // there and not from the fork.
        char byte;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // The negative number signals the whole process group, as a terminal does on Ctrl-C, and
        // so reaches whatever the library started inside that group.
        kill(-child, SIGINT);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The child may die from the signal or finish first, and either is accepted. What counts
        // is the link afterwards: up and at the new rate.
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
        // Starts from 500000 and gives 250000, 125000, 250000, so each way of reaping has to bring
        // about a change that ip can then show.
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
            // This refusal leaves the card at the rate set just before, which is why the check
            // after the block still looks for that rate.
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
    // Stays -1 when the pipes or the fork fail, a value that no exit code or signal produces.
    int status = -1;
    std::string out;
    std::string err;
};

Started startWithSigchldIgnored(const std::vector<std::string> &words)
{
    // Runs a program and collects its exit and both of its output streams. The pipes carry
    // close-on-exec, while the copies dup2 makes do not, so the started program keeps its standard
    // output and error but none of the pipes' original descriptors.
    Started r;
    int out[2];
    int err[2];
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
        signal(SIGCHLD, SIG_IGN); // kept across the exec
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to close its own write ends, or the reads below would never see the end of
    // the output.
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
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Folds a wait status into one number as a shell does: exit 2 gives 2, and death by signal 9
    // gives 137.
    r.status = pid < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Whether a program of that name is on PATH.
bool onPath(const std::string &name)
{
    // Walks the colon-separated list from the front. For "/bin:/usr/bin" it tries /bin, drops five
    // characters and tries /usr/bin. Empty entries are passed over, so a program in the current
    // directory does not count, and an unset PATH finds nothing.
    const char *path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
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
    const Started self = startWithSigchldIgnored({"cat", "/proc/self/status"});
    ASSERT_NE(self.out.find("SigIgn:"), std::string::npos) << self.err;
    // The label has 7 characters, and a tab and 16 hexadecimal digits follow, 17 in all; stoull
    // skips the tab. Reading the mask through the same helper first shows that the signal really
    // stays ignored in the started program.
    const std::string ignored = self.out.substr(self.out.find("SigIgn:") + 7, 17);
    // Signal N is bit N - 1 of the mask. With SIGCHLD as 17 the shift is 16, so a mask of 10000 in
    // hexadecimal gives 1.
    ASSERT_EQ(std::stoull(ignored, nullptr, 16) >> (SIGCHLD - 1) & 1, 1u) << "SigIgn:" << ignored;

    Started r = startWithSigchldIgnored({"tavik-can", "bitrate", "1", "250000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bitrate 250000\n");
    // Has to follow the successful change to 250000, because the expected message names that rate
    // as the one the controller still runs at.
    r = startWithSigchldIgnored({"tavik-can", "bitrate", "1", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavik-can: can_set_bitrate lnxcan2: the link commands ended with status 2: RTNETLINK "
                     "answers: Numerical argument out of domain; the controller runs at 250000 bit/s\n");
    r = startWithSigchldIgnored({"tavik-can", "reopen", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(can_set_bitrate(1, kBitrate), 0);
}

// --- frames -----------------------------------------------------------------

class CanDirectionTest : public CanPairTest,
                         public ::testing::WithParamInterface<std::pair<unsigned, unsigned>> {};

TEST_P(CanDirectionTest, FramesOfEveryLengthCrossTheBus)
{
    const auto [from, to] = GetParam();
    Peer sync(kInterface[from]);
    ASSERT_TRUE(sync.ok());
    Candump dump(kInterface[to]);
    ASSERT_TRUE(dump.waitReady(sync));
    // The sync frames that made candump ready have also reached this channel's socket and would
    // otherwise be read as the first results.
    drain(to);

    const auto sent = everyDlc();
    std::vector<std::string> expected;
    for (auto m : sent) {
        expected.push_back(dumpWord(m));
        // A successful can_send returns 16, the size of the kernel's can_frame, whatever the data
        // length is. The loop works on copies because can_send takes a pointer that is not const.
        ASSERT_EQ(can_send(from, &m), 16) << dumpWord(m) << ": " << strerror(errno);
    }
    for (const auto &m : sent) {
        SCOPED_TRACE(dumpWord(m));
        CanMsg got;
        // A pattern that no part of the sent messages relies on, so the checks below can tell the
        // fields can_rcv wrote from those it left alone: data beyond the length, RTR and order.
        memset(&got, 0xee, sizeof(got));
        ASSERT_EQ(receiveWithin(to, &got), 0);
        EXPECT_EQ(got.CanId, m.CanId);
        EXPECT_EQ(got.IDE, m.IDE);
        EXPECT_EQ(got.DLC, m.DLC);
        EXPECT_EQ(memcmp(got.Data, m.Data, m.DLC), 0);
        for (int i = m.DLC; i < 8; ++i)
            EXPECT_EQ(got.Data[i], 0xee) << "byte " << i << " beyond the length was written";
        EXPECT_EQ(got.RTR, 0xee);
        EXPECT_EQ(got.order, 0xee);
    }
    // candump serves as a second witness on the receiving interface. The whole list is compared,
    // so a missing, repeated or reordered frame shows even if can_rcv returned plausible messages.
    EXPECT_EQ(dump.waitWords(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(BothWays, CanDirectionTest,
                         ::testing::Values(std::make_pair(0u, 1u), std::make_pair(1u, 0u)),
                         [](const auto &param) {
                             return "Channel" + std::to_string(param.param.first) + "To" +
                                    std::to_string(param.param.second);
                         });

TEST_F(CanPairTest, CansendFramesArriveThroughCanRcv)
{
    struct Case {
        const char *frame;
        uint32_t id;
        bool extended;
        std::vector<uint8_t> data;
    };
    // Remote frames only with DLC 0 between the emulated cards: one with a
    // length puts the receiving card's FIFO out of step.
    const Case cases[] = {
        {"123#DEADBEEF", 0x123, false, {0xde, 0xad, 0xbe, 0xef}},
        {"1ABCDEF0#0102030405060708", 0x1abcdef0, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"7FF#", 0x7ff, false, {}},
        {"00000001#AA", 0x1, true, {0xaa}},
        {"321#R", 0x321, false, {}},
        {"12345678#R", 0x12345678, true, {}},
    };
    // cansend is started anew for each case, and its frames are read one at a time, so anything
    // left in the socket would shift all results by one.
    drain(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_EQ(run(std::string("cansend lnxcan1 ") + c.frame), 0);
        CanMsg got;
        memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(receiveWithin(1, &got), 0);
        EXPECT_EQ(got.CanId, c.id);
        EXPECT_EQ(got.IDE == CAN_MSG_IDE_EXTENDED, c.extended);
        // Fatal on purpose: the next line uses the length to form the end of a range inside Data,
        // so a wrong length must not get that far.
        ASSERT_EQ(got.DLC, c.data.size());
        EXPECT_EQ(std::vector<uint8_t>(got.Data, got.Data + got.DLC), c.data);
        EXPECT_EQ(got.RTR, 0x5a) << "RTR is the application's";
    }
}

TEST_F(VcanTest, RemoteFramesWithALengthArriveAsPlainMessages)
{
    Peer peer(kVcan);
    ASSERT_TRUE(peer.ok());
    struct Case {
        canid_t word;
        uint8_t dlc;
        uint32_t id;
        bool extended;
    };
    const Case cases[] = {
        {0x123 | CAN_RTR_FLAG, 5, 0x123, false},
        {0x1234567 | CAN_RTR_FLAG | CAN_EFF_FLAG, 8, 0x1234567, true},
        {0x7ff | CAN_RTR_FLAG, 1, 0x7ff, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(peer.send(c.word, c.dlc));
        CanMsg got;
        memset(&got, 0x5a, sizeof(got));
        ASSERT_EQ(receiveWithin(2, &got), 0);
        EXPECT_EQ(got.CanId, c.id);
        EXPECT_EQ(got.IDE == CAN_MSG_IDE_EXTENDED, c.extended);
        EXPECT_EQ(got.DLC, c.dlc);
        // can_rcv leaves RTR alone, so its caller sees identifier, format and length but no sign
        // that the frame was a remote request. The pattern set before the call is still there.
        EXPECT_EQ(got.RTR, 0x5a);
    }
}

TEST_F(CanPairTest, DataLengthAboveEightFailsAfterOneWrite)
{
    const int fd = g_baseInfo[0].socket;
    for (uint8_t dlc : {9, 15, 255}) {
        SCOPED_TRACE(static_cast<int>(dlc));
        CanMsg m = message(0x123, false, dlc);
        // Arms no failure but starts the count again, so each pass sees its own writes. One write
        // per call shows that EINVAL is returned at once, unlike ENOBUFS, which can_send tries
        // again.
        failWrites(fd, 0, 0); // count only
        errno = 0;
        EXPECT_EQ(can_send(0, &m), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(writeCalls(fd), 1);
    }
    clearWriteFaults();
}

TEST_F(CanPairTest, FullTransmitQueueFailsAfterAHundredWrites)
{
    // A queue of length 0 turns away each frame, so write fails with ENOBUFS for as long as this
    // stays in place.
    ASSERT_EQ(run("tc qdisc add dev lnxcan1 root pfifo limit 0"), 0);
    const int fd = g_baseInfo[0].socket;
    CanMsg m = message(0x321, false, 2);
    failWrites(fd, 0, 0); // count only
    resetUsleep();
    const auto start = Clock::now();
    errno = 0;
    const int result = can_send(0, &m);
    const auto took = Clock::now() - start;
    const int err = errno;
    const int writes = writeCalls(fd);
    const int pauses = usleepCalls();
    clearWriteFaults();
    // Removed before the results are checked, because a queue left behind would keep lnxcan1 from
    // sending in later tests. The results were copied into variables beforehand for the same
    // reason.
    ASSERT_EQ(run("tc qdisc del dev lnxcan1 root"), 0);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(writes, 100);
    // A pause stands between two writes and not after the last, so 100 writes have 99 pauses. At
    // 200 µs each that makes the 19800 µs checked next.
    EXPECT_EQ(pauses, 99);
    EXPECT_GE(took, 19800us);

    // The queue works again once the qdisc is gone.
    drain(1);
    EXPECT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got), 0);
    EXPECT_EQ(got.CanId, 0x321u);
}

// --- filters ----------------------------------------------------------------

struct Probe {
    uint32_t id;
    bool extended;
};
// Lets googletest compare whole lists of probes, and the stream operator lets it print them
// readably when they differ.
bool operator==(const Probe &a, const Probe &b) { return a.id == b.id && a.extended == b.extended; }
std::ostream &operator<<(std::ostream &os, const Probe &p)
{
    return os << (p.extended ? "ext 0x" : "std 0x") << std::hex << p.id << std::dec;
}

// Chosen around the edges of the filters below: 0x123 in both formats, neighbours that differ in
// one identifier, and 0x12f and 0x130 on the two sides of the mask 0x7f0.
constexpr Probe kProbes[] = {{0x123, false}, {0x123, true},     {0x124, false},   {0x12f, false},
                             {0x130, false}, {0x1234567, true}, {0x1234568, true}};

// Sends every probe from channel 0 and returns those that channel 1's
// filters let through, in order. An unfiltered peer on lnxcan2 tells when
// the last one has been delivered.
std::vector<Probe> probesThrough(Peer &watch)
{
    drain(1);
    for (const auto &p : kProbes) {
        CanMsg m = message(p.id, p.extended, 1);
        EXPECT_EQ(can_send(0, &m), 16);
    }
    CanMsg end = message(kSyncId, false, 0);
    EXPECT_EQ(can_send(0, &end), 16);
    // The frames arrive in the order sent, so once the unfiltered peer has the end frame, the
    // probes before it have been through channel 1's filters too. Without this, a short wait could
    // not tell a filtered probe from a late one.
    EXPECT_TRUE(watch.receiveUntil(kSyncId));

    std::vector<Probe> passed;
    CanMsg got;
    while (readable(g_baseInfo[1].socket, 50ms) && can_rcv(1, &got) == 0)
        if (got.CanId != kSyncId)
            passed.push_back({got.CanId, got.IDE == CAN_MSG_IDE_EXTENDED});
    return passed;
}

TEST_F(CanPairTest, FiltersMatchAsTheKernelDoes)
{
    struct Case {
        const char *what;
        std::vector<CanFilter> filters;
        std::vector<Probe> passed;
    };
    // A frame passes when its identifier word and the filter's agree in the bits of the mask. With
    // 0x120 and mask 0x7f0, 0x12f gives 0x120 and passes, while 0x130 stays 0x130 and does not.
    // Bit 31 marks the extended format, so a mask without it lets both formats through.
    const Case cases[] = {
        {"a standard filter whose mask lacks bit 31 passes extended frames with those bits too",
         {{0, 0x120, 0x7f0}},
         {{0x123, false}, {0x123, true}, {0x124, false}, {0x12f, false}}},
        {"bit 31 in the mask keeps a standard filter to standard frames",
         {{0, 0x123, CAN_EFF_FLAG | CAN_SFF_MASK}},
         {{0x123, false}}},
        {"an extended filter with bit 31 in the mask passes only its extended frame",
         {{CAN_MSG_IDE_EXTENDED, 0x1234567, CAN_EFF_FLAG | CAN_EFF_MASK}},
         {{0x1234567, true}}},
        {"an extended filter whose mask lacks bit 31 passes the standard frame too",
         {{CAN_MSG_IDE_EXTENDED, 0x123, CAN_SFF_MASK}},
         {{0x123, false}, {0x123, true}}},
        {"several filters pass what any of them passes",
         {{0, 0x124, CAN_EFF_FLAG | CAN_SFF_MASK},
          {CAN_MSG_IDE_EXTENDED, 0x1234568, CAN_EFF_FLAG | CAN_EFF_MASK}},
         {{0x124, false}, {0x1234568, true}}},
        {"the empty list passes nothing", {}, {}},
    };
    Peer watch("lnxcan2");
    ASSERT_TRUE(watch.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto filters = c.filters;
        // Each call replaces the list of the call before, so the cases do not build on one
        // another. The copy above is needed because the cases are const.
        ASSERT_EQ(can_setFilter(1, filters.data(), static_cast<unsigned>(filters.size())), 0);
        EXPECT_EQ(probesThrough(watch), c.passed);
    }
}

TEST_F(CanPairTest, FilterListOf513EntriesIsCutTo512)
{
    // Entry i passes exactly the standard identifier 0x200 + i.
    std::vector<CanFilter> filters;
    for (uint32_t i = 0; i < 513; ++i)
        filters.push_back({0, 0x200 + i, CAN_EFF_FLAG | CAN_SFF_MASK});
    ASSERT_EQ(can_setFilter(1, filters.data(), 513), 0);

    can_filter installed[513];
    socklen_t len = sizeof(installed);
    ASSERT_EQ(getsockopt(g_baseInfo[1].socket, SOL_CAN_RAW, CAN_RAW_FILTER, installed, &len), 0);
    // 512 entries of 8 bytes are 4096 bytes, read back from the kernel and not from the library.
    // The array has room for 513, so one entry too many would show in the length.
    EXPECT_EQ(len, 512 * sizeof(can_filter));

    Peer watch("lnxcan2");
    ASSERT_TRUE(watch.ok());
    drain(1);
    CanMsg last = message(0x200 + 511, false, 0);
    CanMsg dropped = message(0x200 + 512, false, 0);
    // The identifier of the 513th entry, 0x400, goes first and 0x3ff second. If the cut entry had
    // been installed, 0x400 would be the first frame read and the check below would fail.
    ASSERT_EQ(can_send(0, &dropped), 16);
    ASSERT_EQ(can_send(0, &last), 16);
    ASSERT_TRUE(watch.receiveUntil(0x200 + 511));
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got, 1s), 0);
    EXPECT_EQ(got.CanId, 0x200u + 511) << "the 513th entry must not have been installed";
    EXPECT_FALSE(readable(g_baseInfo[1].socket, 100ms));
}

// --- error frames -----------------------------------------------------------

TEST_F(VcanTest, ErrorFramesReachOnlyASocketThatAsksAndAreRefusedAndLogged)
{
    Peer peer(kVcan);
    ASSERT_TRUE(peer.ok());
    // The two flags combine to 0x20000004, the word that the log message further down must show.
    constexpr canid_t kErrorWord = CAN_ERR_FLAG | CAN_ERR_CRTL;
    const uint8_t payload[8] = {0, CAN_ERR_CRTL_RX_WARNING, 0, 0, 0, 0, 0, 0};

    // Without an error filter the kernel keeps error frames away.
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    ASSERT_TRUE(peer.send(0x111, 0));
    CanMsg got{};
    ASSERT_EQ(receiveWithin(2, &got), 0);
    // The data frame was sent after the error frame, so reading it first shows that the error
    // frame never entered the queue; no waiting for something absent is needed.
    EXPECT_EQ(got.CanId, 0x111u);

    const can_err_mask_t mask = CAN_ERR_MASK;
    ASSERT_EQ(setsockopt(g_baseInfo[2].socket, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask)), 0);
    freshClock();
    SyslogCursor log;
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    CanMsg untouched;
    // Sets the whole record, padding included, so that a byte-by-byte comparison after the refused
    // receive is meaningful.
    memset(&untouched, 0x5a, sizeof(untouched));
    CanMsg msg = untouched;
    EXPECT_EQ(receiveWithin(2, &msg), -1);
    EXPECT_EQ(memcmp(&msg, &untouched, sizeof(msg)), 0) << "a refused frame must not reach the record";

    // A second one within the interval is refused without an entry.
    ASSERT_TRUE(peer.send(kErrorWord, 8, payload));
    EXPECT_EQ(receiveWithin(2, &msg), -1);
    // Two frames were refused and the clock did not move in between, so the rate limit lets a
    // single entry through.
    const auto entries = log.newEntriesWith("recv err canId = 0x20000004");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_base.cpp");

    // Data frames still come through afterwards.
    ASSERT_TRUE(peer.send(0x222, 0));
    ASSERT_EQ(receiveWithin(2, &got), 0);
    EXPECT_EQ(got.CanId, 0x222u);
}

// --- non-blocking mode ------------------------------------------------------

TEST_F(CanPairTest, SetnonblockingMakesAnEmptyReceiveReturnAtOnce)
{
    const int fd = g_baseInfo[1].socket;
    drain(1);
    const int before = fcntl(fd, F_GETFL);
    ASSERT_EQ(setnonblocking(1), 0);
    // Compares with the flags read before the call, so the mode must be added without losing any
    // flag already set.
    EXPECT_EQ(fcntl(fd, F_GETFL), before | O_NONBLOCK);

    CanMsg got{};
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(can_rcv(1, &got), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(Clock::now() - start, 1s);

    // A pending frame is still read.
    CanMsg m = message(0x42, false, 1);
    ASSERT_EQ(can_send(0, &m), 16);
    // The frame may still be on its way when can_rcv is first called. In this mode that returns -1
    // without waiting, so the call is simply repeated.
    ASSERT_TRUE(waitFor([&] { return can_rcv(1, &got) == 0; }));
    EXPECT_EQ(got.CanId, 0x42u);
}

// --- link state -------------------------------------------------------------

bool stateBecomes(unsigned ch, int want)
{
    return waitFor([&] {
        // Reset on each try, so a failed read cannot leave an earlier value to match. Repeating is
        // needed because operstate follows a link command with some delay.
        int state = -1;
        return canInf_getState(ch, &state) == 0 && state == want;
    });
}

TEST_F(CanLinkState, FollowsTheCardsOperstate)
{
    // Channel 2's interface is can2, which is also the file canInf_getState reads.
    ASSERT_EQ(can_set_bitrate(2, kBitrate), 0);
    EXPECT_TRUE(stateBecomes(2, CAN_STATE_UP)) << readFile("/sys/class/net/can2/operstate");
    ASSERT_EQ(run("ifconfig can2 down"), 0);
    EXPECT_TRUE(stateBecomes(2, CAN_STATE_DOWN)) << readFile("/sys/class/net/can2/operstate");
}

TEST_F(CanLinkState, VcanReadsUnknownWhileUpAndDownWhileDown)
{
    ASSERT_EQ(run("ip link add dev can5 type vcan && ip link set can5 up"), 0);
    // No channel is opened for this: the state is read for the number 5 and found under can5, as
    // with can2 above. The kernel reports a vcan that is up as unknown because its driver keeps no
    // operational state.
    EXPECT_TRUE(stateBecomes(5, CAN_STATE_UNKNOWN)) << readFile("/sys/class/net/can5/operstate");
    ASSERT_EQ(run("ip link set can5 down"), 0);
    EXPECT_TRUE(stateBecomes(5, CAN_STATE_DOWN)) << readFile("/sys/class/net/can5/operstate");
    run("ip link del dev can5");
}

TEST_F(CanLinkState, MissingInterfaceFailsAndLogsOncePerInterval)
{
    freshClock();
    SyslogCursor log;
    // A value that is no link state, to show that a failing call leaves the caller's variable
    // alone.
    int state = 77;
    EXPECT_EQ(canInf_getState(7, &state), -1);
    EXPECT_EQ(canInf_getState(7, &state), -1);
    EXPECT_EQ(state, 77);
    const auto entries = log.newEntriesWith("failed to open can operstate for reading!");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "err");
    EXPECT_EQ(entries[0].file, "can_inf.cpp");
}

// --- the controller's state and the receive time ------------------------------

// What ip -details -statistics prints for an interface, in the record's terms.
struct IpView {
    // False means that ip's text did not have the expected shape, which a test must treat as a
    // failure and not compare. An interface that is no CAN controller still counts as parsed.
    bool parsed = false;
    CanBusState state{};
};

// Builds the same record the library returns, but from ip's text, so the two can be compared field
// by field. It reads the flags, the controller state, the bit rate and the six counters in turn.
IpView ipView(const char *ifname)
{
    const std::string out = output(std::string("ip -details -statistics link show dev ") + ifname);
    IpView v;
    // "2: lnxcan1: <NOARP,UP,LOWER_UP,ECHO> mtu 16 ...": the link's flags.
    std::string_view flags;
    if (!parseAfter(out, "<", [&](std::string_view s) {
            flags = takeWhile(
                s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ',' || c == '-'; });
            return take(s, ">");
        }))
        return v;
    // Commas added at both ends let the first and the last flag match like those in the middle. A
    // link that is up but has no carrier counts as down here, the state a card is in for a moment
    // after it is brought up.
    const std::string f = "," + std::string(flags) + ",";
    v.state.linkUp = f.find(",UP,") != std::string::npos && f.find("NO-CARRIER") == std::string::npos;
    // "can state ERROR-ACTIVE (berr-counter tx 0 rx 0) restart-ms 1000", a stopped card without the counters.
    std::string_view state, tx, rx, restartMs;
    if (!parseAfter(out, "can state ", [&](std::string_view s) {
            state = takeWhile(s, [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; });
            if (state.empty() || !take(s, " "))
                return false;
            // The counters are optional, so they are tried on a copy: only a full match moves s
            // past them. Otherwise the captures are cleared, since the first number may have been
            // taken before the match failed, and the errors stay 0.
            std::string_view berr = s;
            if (take(berr, "(berr-counter tx ") && takeDigits(berr, &tx) && take(berr, " rx ") &&
                takeDigits(berr, &rx) && take(berr, ") "))
                s = berr;
            else
                tx = rx = {};
            return take(s, "restart-ms ") && takeDigits(s, &restartMs);
        })) {
        // Without the words "can state" the interface has no controller. The record then carries
        // the link flag and this state, with the other fields left at zero.
        v.state.state = CAN_BUS_NOT_CAN;
        v.parsed = true;
        return v;
    }
    // Stays when ip prints a word that is not in the table, so the comparison fails visibly and
    // does not pass for the state numbered 0.
    v.state.state = 99;
    for (const auto &[word, value] : tavik::test::kIpStateWords)
        if (state == word)
            v.state.state = value;
    if (!tx.empty()) {
        v.state.txErrors = static_cast<uint16_t>(decimal<unsigned long>(tx));
        v.state.rxErrors = static_cast<uint16_t>(decimal<unsigned long>(rx));
    }
    v.state.restartMs = static_cast<uint32_t>(decimal<unsigned long>(restartMs));
    // "\t  bitrate 500000 sample-point 0.875": a line that starts with the bitrate.
    std::string_view bitrate;
    // Each line is tried in turn, and the word has to be its first, so a similar word further into
    // a line is not taken. With no such line the rate stays 0.
    if (parseAfter(out, "\n", [&](std::string_view s) {
            takeWhile(s, isSpace);
            return take(s, "bitrate ") && takeDigits(s, &bitrate) && take(s, " ");
        }))
        v.state.bitrate = static_cast<uint32_t>(decimal<unsigned long>(bitrate));
    // "re-started bus-errors arbit-lost error-warn error-pass bus-off", then a line of six counters.
    std::string_view counters[6];
    if (!parseAfter(out, "re-started bus-errors arbit-lost error-warn error-pass bus-off",
                    [&](std::string_view s) {
                        for (std::string_view &c : counters)
                            if (takeWhile(s, isSpace).empty() || !takeDigits(s, &c))
                                return false;
                        return true;
                    }))
        return v;
    // The order is that of ip's heading: restarts, bus errors, arbitration lost, warning, passive,
    // bus off.
    auto n = [&](int i) { return static_cast<uint32_t>(decimal<unsigned long>(counters[i])); };
    v.state.restarts = n(0);
    v.state.busErrors = n(1);
    v.state.arbitrationLost = n(2);
    v.state.errorWarning = n(3);
    v.state.errorPassive = n(4);
    v.state.busOff = n(5);
    v.parsed = true;
    return v;
}

// Puts the whole record on one line, so that one comparison covers all the fields and a failure
// shows both records side by side.
std::string describe(const CanBusState &s)
{
    char buf[256];
    snprintf(
        buf, sizeof(buf),
        "linkUp %d state %d bitrate %u restart-ms %u berr %u/%u re-started %u bus-errors %u arbit-lost %u "
        "error-warn %u error-pass %u bus-off %u",
        s.linkUp, s.state, s.bitrate, s.restartMs, s.txErrors, s.rxErrors, s.restarts, s.busErrors,
        s.arbitrationLost, s.errorWarning, s.errorPassive, s.busOff);
    return buf;
}

// Reads the channel's state until it has the link state wanted (a card reads
// NO-CARRIER for about a second after up).
bool busStateBecomes(unsigned ch, int32_t linkUp, CanBusState *got)
{
    return waitFor([&] { return can_get_bus_state(ch, got) == 0 && got->linkUp == linkUp; });
}

using CanBusStateTarget = CanTargetTest;

TEST_F(CanBusStateTarget, EachChannelAgreesWithIp)
{
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
    ASSERT_EQ(can_set_bitrate(1, 250000), 0);
    // Channel 2 without automatic restart.
    ASSERT_EQ(run("ip link set can2 down && ip link set can2 type can bitrate 1000000 restart-ms 0 && "
                  "ip link set can2 up"),
              0);
    for (unsigned ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(kInterface[ch]);
        CanBusState got;
        // Waits for the carrier before ip is asked. Otherwise the library and ip might be read on
        // different sides of that change and disagree without cause.
        ASSERT_TRUE(busStateBecomes(ch, 1, &got)) << strerror(errno);
        const IpView ip = ipView(kInterface[ch]);
        ASSERT_TRUE(ip.parsed) << output(std::string("ip -details -statistics link show dev ") +
                                         kInterface[ch]);
        EXPECT_EQ(describe(got), describe(ip.state));
        EXPECT_EQ(got.state, CAN_BUS_ERROR_ACTIVE);
    }
    CanBusState got;
    ASSERT_EQ(can_get_bus_state(2, &got), 0);
    EXPECT_EQ(got.bitrate, 1000000u);
    EXPECT_EQ(got.restartMs, 0u);
    ASSERT_EQ(can_set_bitrate(1, kBitrate), 0);
    ASSERT_EQ(can_set_bitrate(2, kBitrate), 0);
}

TEST_F(CanBusStateTarget, ADownInterfaceReadsStoppedAndABitRateChangeShows)
{
    ASSERT_EQ(run("ip link set lnxcan1 down"), 0);
    CanBusState got;
    ASSERT_EQ(can_get_bus_state(0, &got), 0) << strerror(errno);
    EXPECT_EQ(got.state, CAN_BUS_STOPPED);
    EXPECT_EQ(got.linkUp, 0);
    EXPECT_EQ(describe(got), describe(ipView("lnxcan1").state));

    ASSERT_EQ(can_set_bitrate(0, 125000), 0);
    ASSERT_TRUE(busStateBecomes(0, 1, &got));
    EXPECT_EQ(got.state, CAN_BUS_ERROR_ACTIVE);
    EXPECT_EQ(got.bitrate, 125000u);
    EXPECT_EQ(got.restartMs, 1000u);
    ASSERT_EQ(can_set_bitrate(0, kBitrate), 0);
}

TEST_F(CanBusStateTarget, AVcanRenamedIntoAChannelsNameIsNoCanController)
{
    // can2 steps aside for a vcan of its name, and comes back afterwards.
    ASSERT_EQ(run("ip link set can2 down && ip link set can2 name can2held"), 0);
    struct Restore {
        ~Restore() { run("ip link del dev can2 2>/dev/null; ip link set can2held name can2"); }
    } restore;
    ASSERT_EQ(run("ip link add dev can2 type vcan && ip link set can2 up"), 0);
    CanBusState got;
    ASSERT_TRUE(busStateBecomes(2, 1, &got)) << strerror(errno);
    const CanBusState notCan{1, CAN_BUS_NOT_CAN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(describe(got), describe(notCan));
    EXPECT_EQ(describe(got), describe(ipView("can2").state));
    ASSERT_EQ(run("ip link set can2 down"), 0);
    ASSERT_EQ(can_get_bus_state(2, &got), 0);
    EXPECT_EQ(got.linkUp, 0);
    EXPECT_EQ(got.state, CAN_BUS_NOT_CAN);
}

// ip shows such a link; its reply no longer fits the 8 KiB a link's reply
// usually takes.
TEST_F(CanBusStateTarget, ALinkWithManyAlternativeNamesOfFullLengthIsRead)
{
    // Runs when an assertion ends the test early. With -force ip carries on past names that were
    // never added or are already gone, so the batch works from any point.
    struct Drop {
        ~Drop() { run("ip -force -batch /tmp/altnames.del >/dev/null 2>&1"); }
    } drop;
    for (const int count : {80, 400}) {
        SCOPED_TRACE(std::to_string(count) + " names of 127 characters");
        std::string add;
        std::string del;
        for (int i = 0; i < count; ++i) {
            std::string name = "alt" + std::to_string(i) + "-";
            // Pads to 127 characters, the longest an alternative name may be. 80 of them are 10160
            // characters, already more than 8192, and 400 are 50800.
            name.resize(127, 'x');
            add += "link property add dev can2 altname " + name + "\n";
            del += "link property del dev can2 altname " + name + "\n";
        }
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before ip reads it.
        std::ofstream("/tmp/altnames.add") << add;
        std::ofstream("/tmp/altnames.del") << del;
        ASSERT_EQ(run("ip -batch /tmp/altnames.add"), 0);
        CanBusState got;
        ASSERT_EQ(can_get_bus_state(2, &got), 0) << strerror(errno);
        EXPECT_EQ(describe(got), describe(ipView("can2").state));
        // Both rounds start numbering at 0, so the first round's names must be gone or the second
        // would add duplicates.
        ASSERT_EQ(run("ip -batch /tmp/altnames.del"), 0);
    }
}

TEST_F(CanBusStateTarget, AMissingInterfaceFailsWithEnodev)
{
    char *const saved = g_baseInfo[0].canDev;
    g_baseInfo[0].canDev = const_cast<char *>(kMissingInterface);
    CanBusState got{};
    // A mark in the record: a failed call must return with it unchanged.
    got.bitrate = 7;
    errno = 0;
    EXPECT_EQ(can_get_bus_state(0, &got), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(got.bitrate, 7u);
    g_baseInfo[0].canDev = saved;
}

// The kernel stamps frames with the wall clock, so the comparison needs that clock and not the
// fake one the library gets for its rate limits.
timespec realNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::chrono::microseconds since(const timespec &when)
{
    const timespec now = realNow();
    // A negative nanosecond part is made good by the seconds. From 9.9 s to 10.1 s the sum is
    // 1000000 - 800000 = 200000 µs.
    return std::chrono::microseconds((now.tv_sec - when.tv_sec) * 1000000 +
                                     (now.tv_nsec - when.tv_nsec) / 1000);
}

// Run while no socket of the system asks for timestamps (no candump): the
// kernel then stamps arriving frames only because the library asked.
TEST_F(CanPairTest, TheReceiveTimeIsWhenTheFrameArrivedNotWhenItWasRead)
{
    timespec when{};
    errno = 0;
    EXPECT_EQ(can_rcv_time(1, &when), -1) << "no frame yet";
    EXPECT_EQ(errno, ENOENT);

    CanMsg m = message(0x2a1, false, 2);
    ASSERT_EQ(can_send(0, &m), 16);
    ASSERT_TRUE(readable(g_baseInfo[1].socket, kDeadline));
    // Puts 200 ms between arrival and reading, so a stamp taken on reading would be far too young
    // for the check below. The limit of 190 ms leaves a little room for the clocks.
    std::this_thread::sleep_for(200ms);
    CanMsg got{};
    ASSERT_EQ(can_rcv(1, &got), 0);
    ASSERT_EQ(got.CanId, 0x2a1u);
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    const auto age = since(when);
    EXPECT_GE(age, 190ms) << "the stamp is the time of the read, not of the arrival";
    EXPECT_LT(age, 2s);

    // The next frame's time replaces it; asking again changes nothing.
    m.CanId = 0x2a2;
    ASSERT_EQ(can_send(0, &m), 16);
    ASSERT_EQ(receiveWithin(1, &got), 0);
    timespec next{};
    ASSERT_EQ(can_rcv_time(1, &next), 0);
    // This frame is read as soon as it arrives. The first frame's stamp is over 200 ms old by now,
    // so it could not pass here if it had not been replaced.
    EXPECT_LT(since(next), 190ms);
    timespec again{};
    ASSERT_EQ(can_rcv_time(1, &again), 0);
    EXPECT_EQ(again.tv_sec, next.tv_sec);
    EXPECT_EQ(again.tv_nsec, next.tv_nsec);

    // Opened anew, the channel has read nothing yet.
    ASSERT_EQ(can_init(1), 0);
    EXPECT_EQ(can_rcv_time(1, &when), -1);
    EXPECT_EQ(errno, ENOENT);
    can_DeInit(1);
    EXPECT_EQ(can_rcv_time(1, &when), -1);
    // The two errors tell the cases apart: ENOENT for an open channel that has read no frame,
    // EBADF for a closed one.
    EXPECT_EQ(errno, EBADF);
}

TEST_F(CanPairTest, TheReceiveTimeMatchesCandumpsStampOfTheSameFrame)
{
    Peer peer(kInterface[0]);
    ASSERT_TRUE(peer.ok());
    Candump dump(kInterface[1], "-ta");
    ASSERT_TRUE(dump.waitReady(peer));
    drain(1);
    CanMsg m = message(0x2b3, false, 1);
    ASSERT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    ASSERT_EQ(receiveWithin(1, &got), 0);
    ASSERT_EQ(got.CanId, 0x2b3u);
    timespec when{};
    ASSERT_EQ(can_rcv_time(1, &when), 0) << strerror(errno);
    int64_t candumpUs = -1;
    ASSERT_TRUE(waitFor([&] { return (candumpUs = dump.stampOf("2B3")) >= 0; }));
    // Drops the nanoseconds below a microsecond, since candump prints six decimals.
    const int64_t oursUs = static_cast<int64_t>(when.tv_sec) * 1000000 + when.tv_nsec / 1000;
    EXPECT_LE(std::llabs(oursUs - candumpUs), 2000)
        << "ours " << oursUs << " µs, candump's " << candumpUs << " µs";
}

// --- log entries ------------------------------------------------------------

TEST_F(CanLog, EntriesCarryTextPriorityAndSourceAndAreRateLimited)
{
    const int64_t t0 = freshClock();
    SyslogCursor log;
    CanMsg m = message(0x1, false, 0);
    EXPECT_EQ(can_send(3, &m), -1);
    EXPECT_EQ(can_send(3, &m), -1);
    EXPECT_EQ(can_rcv(3, &m), -1); // a statement of its own
    // The limit for this statement is 10 s. At 9999 ms the entry is held back and at 10000 ms it
    // is written, so of four failed sends the first and the last appear, with the receive's entry
    // between them.
    setClockMs(t0 + 9999);
    EXPECT_EQ(can_send(3, &m), -1);
    setClockMs(t0 + 10000);
    EXPECT_EQ(can_send(3, &m), -1);

    ASSERT_EQ(can_init(0), 0);
    // Copied now because the log text contains the number and can_DeInit sets the table's copy to
    // -1.
    const int fd = g_baseInfo[0].socket;
    EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
    EXPECT_EQ(can_DeInit(0), 0);

    const auto entries = log.newEntries();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"err", "can obj Id not support,only support 0 or 1."},
        {"err", "can obj Id not support,only support 0 or 1."},
        {"err", "can obj Id not support,only support 0 or 1."},
        {"debug", "can open success, socked = " + std::to_string(fd) + "."},
        {"debug", "dev:lnxcan1, bitrate = 500000"},
        {"debug", "can exit"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &e : entries) {
        got.emplace_back(e.level, e.message);
        EXPECT_EQ(e.file, "can_base.cpp");
    }
    EXPECT_EQ(got, expected);
    // The send statement wrote twice, the receive statement once.
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0].line, entries[2].line);
    EXPECT_NE(entries[0].line, entries[1].line);

    // Debug entries: one per rate limit, which is asked at every execution.
    SyslogCursor debug;
    // The last "can exit" was written at t0 + 10000 with a limit of 1000 ms. So this call and the
    // one at t0 + 10999 stay silent, t0 + 11000 writes, and with the limit at 0 the last call
    // writes at that same time: two entries.
    EXPECT_EQ(can_DeInit(0), 0); // same clock as the last "can exit"
    setClockMs(t0 + 10999);
    EXPECT_EQ(can_DeInit(0), 0);
    setClockMs(t0 + 11000);
    EXPECT_EQ(can_DeInit(0), 0); // 1000 ms on: writes
    setRateLimitMs(0);
    EXPECT_EQ(can_DeInit(0), 0); // no limit: writes
    const auto exits = debug.newEntriesWith("can exit");
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1].level, "debug");
}

// --- pending link errors ----------------------------------------------------

TEST_F(CanPendingLinkError, FirstFrameAfterCanInfInitArrives)
{
    // Sockets bound while their links are down carry a pending ENETDOWN.
    ASSERT_EQ(run("ifconfig lnxcan1 down; ifconfig lnxcan2 down"), 0);
    CAN_INF_CFG_STRU rx{1, kBitrate};
    CAN_INF_CFG_STRU tx{0, kBitrate};
    ASSERT_EQ(canInf_init(&rx), 0);
    ASSERT_EQ(canInf_init(&tx), 0);

    CanMsg m = message(0x77, false, 3);
    // The very first send must succeed: a pending ENETDOWN that canInf_init had left on the socket
    // would be returned here in place of 16.
    EXPECT_EQ(can_send(0, &m), 16) << strerror(errno);
    CanMsg got{};
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x77u);
    // Closed by hand because this fixture, unlike CanPairTest, opens and closes no channels
    // itself.
    can_DeInit(0);
    can_DeInit(1);
}

TEST_F(CanPairTest, FirstReceiveAfterReopenReturnsTheNextFrame)
{
    drain(1);
    EXPECT_EQ(canInf_reOpen(1), 0);
    CanMsg m = message(0x78, false, 2);
    ASSERT_EQ(can_send(0, &m), 16);
    CanMsg got{};
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x78u);

    // The same on the sending side.
    EXPECT_EQ(canInf_reOpen(0), 0);
    m.CanId = 0x79;
    EXPECT_EQ(can_send(0, &m), 16) << strerror(errno);
    EXPECT_EQ(receiveWithin(1, &got), 0) << strerror(errno);
    EXPECT_EQ(got.CanId, 0x79u);
}

TEST_F(CanPairTest, SendOnALinkThatIsReallyDownFailsWithEnetdown)
{
    ASSERT_EQ(run("ifconfig lnxcan1 down"), 0);
    CanMsg m = message(0x7a, false, 1);
    errno = 0;
    EXPECT_EQ(can_send(0, &m), -1);
    EXPECT_EQ(errno, ENETDOWN);
    // Reporting a pending socket error clears it, so a second failure shows that the error comes
    // from the link itself and is not a leftover.
    EXPECT_EQ(can_send(0, &m), -1) << "the link is still down";
    EXPECT_EQ(errno, ENETDOWN);
    ASSERT_EQ(run("ifconfig lnxcan1 up"), 0);
}

// --- descriptors in child programs -------------------------------------------

TEST_F(CanPairTest, AProgramTheApplicationStartsHoldsNoChannelSocket)
{
    const std::vector<OpenDescriptor> ours = numbered({g_baseInfo[0].socket, g_baseInfo[1].socket});
    // Without both descriptors in the list the check after it could pass for having nothing to
    // look for.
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
    // The program this process runs is looked up before the scanner starts, since each scan
    // compares other processes with it.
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
        // The scanner fills found_ without a lock, so it has to be joined before the set is read.
        // Call this once: joining a thread that has been joined already throws.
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
            // Entries of /proc that are not process numbers give 0 and are passed over. This
            // process is left out too, as it rightly holds the sockets.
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
            // Asked a second time because the process may have been replaced or have ended while
            // its descriptors were read; the list counts only if it ran another program on both
            // sides of the reading.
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
        // An unreadable program counts as not another one, so a process that has just ended and a
        // kernel thread are left out and not reported.
        return program != std::pair<dev_t, ino_t>{0, 0} && program != self_;
    }

    std::vector<OpenDescriptor> ours_;
    std::pair<dev_t, ino_t> self_;
    std::set<std::string> found_;
    // Declared last on purpose: members are initialised in this order, so the thread starts when
    // the others are ready. They are destroyed in reverse, so the thread is stopped and joined
    // before the data it uses goes away.
    std::jthread scanner_;
};

TEST_F(CanPairTest, TheLinkCommandsShellAndToolsHoldNoChannelSocket)
{
    ProcessWatch watch(numbered({g_baseInfo[0].socket, g_baseInfo[1].socket}));
    // The tools live briefly and a scan may miss them, so the commands run several times to give
    // the scans more chances.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(can_set_bitrate(0, kBitrate), 0);
        EXPECT_EQ(can_reopen(1), 0);
    }
    for (const std::string &f : watch.found())
        ADD_FAILURE() << "a link command's process held ours: " << f;
}

} // namespace
