// SPDX-License-Identifier: MIT
// The system log's socket in a process that closed its standard streams (a
// daemon): the C library's syslog() opens it on the lowest free descriptor,
// and whatever the process printed would then go to the log. Here the C
// library's own syslog() runs, towards a log socket of the test's at
// /dev/log, in a forked child with a mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "can_base.h"
#include "children.h"
#include "host_utils_fake.h"
#include "log_statement.h"
#include "mount_sandbox.h"
#include "skip.h"
#include "tavik_unique_fd.h"
#include "unshare.h"

using namespace tavik::test;
using tavik::UniqueFd;

namespace {

constexpr char kDev[] = "/dev";
constexpr char kDevNull[] = "/dev/null";
constexpr char kDevLog[] = "/dev/log"; // where the C library sends the log
// The library's entry for a channel number it does not have.
constexpr char kBadChannelText[] = "can obj Id not support,only support 0 or 1.";
constexpr char kLibraryFile[] = "can_base.cpp";
constexpr int kNoSuchChannel = 3;
constexpr char kCText[] = "from a statement in C";
// What a daemon's GPIO code prints, after the entry.
constexpr char kPrinted[] = "pinnum:5\n";
constexpr int kArrivalMs = 5000;

struct Report {
    char why[200]; // what the set-up lacked; empty when it ran
    int pid;
    unsigned openBefore; // bit n: descriptor n (0 to 2) open
    unsigned openAfter;
    unsigned socketsAfter; // bit n: descriptor n is a socket
    int errnoAfter;        // set to EILSEQ before the statement
    int line;              // of the statement in C
    int entries;           // datagrams the log got
    char firstEntry[512];
};

void setWhy(Report *r, const std::string &why) { snprintf(r->why, sizeof(r->why), "%s", why.c_str()); }

std::string failed(const std::string &what) { return what + ": " + strerror(errno); }

// Mounts a tmpfs on /dev in a private mount namespace, with the real
// /dev/null bound into it and a datagram socket at /dev/log, which it
// returns. -1 with why when this process cannot.
int fakeSystemLog(std::string *why)
{
    if (!unshareAsRoot(CLONE_NEWNS, why))
        return -1;
    // Nothing mounted here may show in the namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        (errno != EINVAL || mount(nullptr, kDev, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        *why = failed("make / or /dev private");
        return -1;
    }
    const UniqueFd realNull(open(kDevNull, O_PATH | O_CLOEXEC));
    if (!realNull) {
        *why = failed(kDevNull);
        return -1;
    }
    if (mount(kSandboxTmpfs, kDev, "tmpfs", 0, "mode=0755") != 0) {
        *why = failed("tmpfs on /dev");
        return -1;
    }
    const UniqueFd target(open(kDevNull, O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    const std::string source = "/proc/self/fd/" + std::to_string(realNull.get());
    if (!target || mount(source.c_str(), kDevNull, nullptr, MS_BIND, nullptr) != 0) {
        *why = failed("bind /dev/null");
        return -1;
    }
    UniqueFd log(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kDevLog);
    if (!log || bind(log.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        *why = failed(std::string("a socket at ") + kDevLog);
        return -1;
    }
    return log.release();
}

unsigned standardFdsWhere(bool (*holds)(int fd))
{
    unsigned set = 0;
    for (int fd = 0; fd <= 2; ++fd)
        if (holds(fd))
            set |= 1u << fd;
    return set;
}
bool isOpenFd(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool isSocketFd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The datagrams the log has got: the first one within kArrivalMs, then what
// is already queued behind it (a datagram is queued before its send returns).
void collectEntries(int log, Report *r)
{
    pollfd p = {log, POLLIN, 0};
    if (poll(&p, 1, kArrivalMs) != 1)
        return;
    char buf[sizeof(r->firstEntry)];
    for (ssize_t n; (n = recv(log, buf, sizeof(buf) - 1, MSG_DONTWAIT)) >= 0;) {
        if (r->entries++ == 0)
            memcpy(r->firstEntry, buf, static_cast<size_t>(n));
    }
}

enum class Streams { allClosed, onlyInputOpen };
enum class Writer { library, applicationInC };

struct Case {
    const char *name;
    Streams streams;
    bool logOpenBefore; // the C library already holds its socket, above 2
    Writer writer;
    int threads; // writing at once, one entry each
};

// Returns the statement's line where the test knows it, else 0.
int writeOneEntry(Writer writer)
{
    if (writer == Writer::library) {
        (void)can_init(kNoSuchChannel); // the channel check writes an error entry
        return 0;
    }
    return logFromC(kCText);
}

Report runInChild(const Case &c)
{
    Report r{};
    r.pid = getpid();
    std::string why;
    const UniqueFd log(fakeSystemLog(&why));
    if (!log) {
        setWhy(&r, why);
        return r;
    }
    // As in a process that has written no entry yet, or one that has.
    closelog();
    if (c.logOpenBefore)
        openlog(nullptr, LOG_NDELAY, 0);
    fflush(nullptr);
    if (c.streams == Streams::allClosed)
        close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    r.openBefore = standardFdsWhere(isOpenFd);

    errno = EILSEQ;
    if (c.threads == 1) {
        r.line = writeOneEntry(c.writer);
    } else {
        std::vector<std::thread> writers;
        for (int t = 0; t < c.threads; ++t)
            writers.emplace_back([&] { (void)writeOneEntry(c.writer); });
        for (auto &t : writers)
            t.join();
    }
    r.errnoAfter = errno;
    r.socketsAfter = standardFdsWhere(isSocketFd);
    r.openAfter = standardFdsWhere(isOpenFd);
    // Where the log's socket took descriptor 1, this would reach the log.
    (void)!write(STDOUT_FILENO, kPrinted, sizeof(kPrinted) - 1);
    collectEntries(log.get(), &r);
    return r;
}

// The entry's text as the statement makes it; the library's line number is
// its own business.
std::string expectedEntry(const Case &c, const Report &r)
{
    const std::string pid = "pid:" + std::to_string(r.pid) + " ";
    if (c.writer == Writer::library)
        return pid + kLibraryFile + ":";
    return pid + "log_statement.c:" + (r.line > 0 ? std::to_string(r.line) + " " + kCText : "");
}

TEST(LogDescriptors, TheLogsSocketNeverTakesAClosedStandardStream)
{
    setClockMs(1'000'000); // every statement writes
    setRateLimitMs(0);
    const Case cases[] = {
        {"library, 0 to 2 closed", Streams::allClosed, false, Writer::library, 1},
        {"library, only 0 open", Streams::onlyInputOpen, false, Writer::library, 1},
        {"library, log already open", Streams::allClosed, true, Writer::library, 1},
        {"statement in C, 0 to 2 closed", Streams::allClosed, false, Writer::applicationInC, 1},
        {"statement in C, only 0 open", Streams::onlyInputOpen, false, Writer::applicationInC, 1},
        {"statement in C, log already open", Streams::onlyInputOpen, true, Writer::applicationInC, 1},
        {"four threads, 0 to 2 closed", Streams::allClosed, false, Writer::applicationInC, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Report> got = inForkedChild<Report>([&] { return runInChild(c); });
        ASSERT_TRUE(got.has_value()) << "the child ended without a report";
        const Report &r = *got;
        if (r.why[0] != '\0')
            TAVIK_SKIP(std::string("needs /dev/log of its own in a mount namespace: ") + r.why);

        const unsigned expectedOpen = c.streams == Streams::allClosed ? 0u : 1u;
        EXPECT_EQ(r.openBefore, expectedOpen) << "the set-up";
        EXPECT_EQ(r.socketsAfter, 0u) << "bit n: a socket on descriptor n";
        EXPECT_EQ(r.openAfter, expectedOpen) << "the free ones among 0 to 2 are free again";
        if (c.writer == Writer::applicationInC && c.threads == 1) {
            EXPECT_EQ(r.errnoAfter, EILSEQ) << "the caller's errno";
        }
        EXPECT_EQ(r.entries, c.threads) << "one entry each, and nothing printed: first " << r.firstEntry;
        const std::string entry = r.firstEntry;
        EXPECT_NE(entry.find(expectedEntry(c, r)), std::string::npos) << entry;
        EXPECT_NE(entry.find(c.writer == Writer::library ? kBadChannelText : kCText), std::string::npos)
            << entry;
    }
}

} // namespace
