// SPDX-License-Identifier: MIT
#include "stand_in_can.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "stand_in.h"
#include "stand_in_netlink.h"

namespace tavik::test {
namespace {

// Stands in for the socket calls and posix_spawn, so that CAN code runs without a CAN device.
// While enabled, socket() answers a CAN request with one end of a Unix socket pair and keeps the
// other as the bus end for the test. The other socket calls recognise the library's end by its
// inode, record what was asked and fail if armed; whatever is not fake goes to the next
// definition. Disabling only affects sockets opened later. Spawns are recorded whether or not the
// sockets are enabled, and /bin/sh can be given another program or tool directory.
constinit std::atomic<bool> g_enabled{false};
constinit Fault g_socketFault;
constinit Fault g_bindFault;
constinit Fault g_filterFault;
constinit CallLog<FakeCanSocket> g_sockets;
constinit CallLog<BindRecord> g_binds;
constinit CallLog<FilterRecord> g_filters;
constinit CallLog<int> g_soErrorReads; // the descriptor of each read
struct Stamp {
    int fd;
    timespec when;
};
constinit CallLog<Stamp> g_stamps;  // the last one of a descriptor counts
constinit CallLog<int> g_stampAsks; // the descriptor of each SIOCGSTAMPNS
constinit std::mutex g_shellMutex;
constinit int g_shellSkip = 0;
constinit int g_shellFailCount = 0;
constinit int g_shellErr = 0;
constinit CallLog<SpawnRecord> g_spawns;
constinit std::string *g_toolDir = nullptr; // never freed, see stand_in.h
constinit std::string *g_shell = nullptr;

// Whether this spawn fails as armed, and with what.
int shellFault()
{
    std::lock_guard lock(g_shellMutex);
    // The skipped spawns come first: with skip 1 and count 2, the first passes, the second and
    // third fail, and the fourth passes again. Spawns of any program count, not just the shell's.
    if (g_shellSkip > 0) {
        --g_shellSkip;
        return 0;
    }
    if (g_shellFailCount == 0)
        return 0;
    --g_shellFailCount;
    return g_shellErr;
}

std::vector<std::string> strings(char *const list[])
{
    std::vector<std::string> out;
    // A null list, such as an absent environment, gives an empty vector.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i)
        out.emplace_back(list[i]);
    return out;
}

constinit CallLog<ino_t> g_inodes; // of the library's ends

// By the socket, not the number: the library may move its end to another.
bool isFakeCan(int fd)
{
    struct stat st {};
    // A closed descriptor is not fake, so the call goes on to the next definition, which reports
    // the error.
    if (fstat(fd, &st) != 0)
        return false;
    const auto inodes = g_inodes.all();
    return std::find(inodes.begin(), inodes.end(), st.st_ino) != inodes.end();
}

} // namespace

void enableFakeCanSockets(bool on) { g_enabled = on; }
void failCanSockets(int count, int err) { g_socketFault.arm(count, err); }
void failCanBinds(int count, int err) { g_bindFault.arm(count, err); }
void failCanFilters(int count, int err) { g_filterFault.arm(count, err); }
std::vector<FakeCanSocket> fakeCanSockets() { return g_sockets.all(); }
std::vector<BindRecord> canBinds() { return g_binds.all(); }
std::vector<FilterRecord> canFilterCalls() { return g_filters.all(); }

int soErrorReads(int fd)
{
    const auto reads = g_soErrorReads.all();
    return static_cast<int>(std::count(reads.begin(), reads.end(), fd));
}

void resetFakeCan()
{
    // Only the bus ends are closed here; the other ends belong to the library. The enabled switch,
    // the shell settings and the recorded spawns stay as they are.
    for (const FakeCanSocket &s : g_sockets.all())
        close(s.peer);
    g_sockets.clear();
    g_inodes.clear();
    g_binds.clear();
    g_filters.clear();
    g_soErrorReads.clear();
    for (Fault *f : {&g_socketFault, &g_bindFault, &g_filterFault})
        f->disarm();
    // Descriptor numbers are reused, so a stamp left behind would answer for a later socket.
    g_stamps.clear();
    g_stampAsks.clear();
    resetFakeNetlink();
}

void setCanStamp(int fd, timespec when) { g_stamps.add({fd, when}); }

int stampAsks(int fd)
{
    const auto asks = g_stampAsks.all();
    return static_cast<int>(std::count(asks.begin(), asks.end(), fd));
}

void failShells(int count, int err, int skip)
{
    // One lock for all three, so that a spawn on another thread never sees them half set.
    std::lock_guard lock(g_shellMutex);
    g_shellSkip = skip;
    g_shellFailCount = count;
    g_shellErr = err;
}

std::vector<SpawnRecord> spawns() { return g_spawns.all(); }
void clearSpawns() { g_spawns.clear(); }

void setShellToolDir(const std::string &dir)
{
    std::lock_guard lock(g_shellMutex);
    // Setting an empty string later turns the replacement off again, since posix_spawn tests for
    // empty rather than null.
    if (g_toolDir == nullptr)
        g_toolDir = new std::string;
    *g_toolDir = dir;
}

void setShellProgram(const std::string &shell)
{
    std::lock_guard lock(g_shellMutex);
    if (g_shell == nullptr)
        g_shell = new std::string;
    *g_shell = shell;
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    static const auto next = nextDefinition(&::socket, "socket");
    if (domain == AF_NETLINK && protocol == NETLINK_ROUTE && fakeNetlinkEnabled())
        return openFakeNetlink(type);
    if (domain != PF_CAN || !g_enabled)
        return next(domain, type, protocol);
    // Struck only once the call is known to be for a fake CAN socket, so other sockets do not use
    // up the armed count.
    if (g_socketFault.strikes())
        return -1;
    // The socket's own flags (close-on-exec, non-blocking) as the caller
    // asked; the bus end is the kernel's: out of the way of the standard
    // streams and of programs the test starts.
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write is one read, as with CAN frames. The
    // mask drops the caller's socket type and passes on just the two flags.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0, sv) != 0)
        return -1;
    // Takes the lowest free number from 3 up. The original is closed straight after, leaving a
    // single bus end, so that closing it hangs up on the library.
    const int peer = fcntl(sv[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(sv[1]);
    struct stat st {};
    fstat(sv[0], &st);
    g_inodes.add(st.st_ino);
    g_sockets.add({sv[0], peer});
    return sv[0];
}

int bind(int fd, const sockaddr *addr, socklen_t len) noexcept
{
    static const auto next = nextDefinition(&::bind, "bind");
    if (!isFakeCan(fd))
        return next(fd, addr, len);
    BindRecord rec{fd, addr->sa_family, 0, len};
    // In a sockaddr_can the interface index follows the two-byte family and two bytes of padding.
    // A shorter address is recorded with index 0.
    if (len >= 8)
        memcpy(&rec.ifindex, reinterpret_cast<const char *>(addr) + 4, sizeof(int));
    // Recorded before the fault is struck, so failed binds are in the log too.
    g_binds.add(rec);
    return g_bindFault.strikes() ? -1 : 0;
}

int setsockopt(int fd, int level, int option, const void *value, socklen_t len) noexcept
{
    static const auto next = nextDefinition(&::setsockopt, "setsockopt");
    // Socket-level options such as timeouts mean something to the Unix socket and reach it. The
    // rest are for CAN, which it does not know, so they are recorded and reported as done.
    if (!isFakeCan(fd) || level == SOL_SOCKET)
        return next(fd, level, option, value, len);
    const auto *bytes = static_cast<const uint8_t *>(value);
    g_filters.add({fd, level, option, std::vector<uint8_t>(bytes, bytes + len)});
    return g_filterFault.strikes() ? -1 : 0;
}

int getsockopt(int fd, int level, int option, void *value, socklen_t *len) noexcept
{
    static const auto next = nextDefinition(&::getsockopt, "getsockopt");
    // The read is only noted; the answer comes from the Unix socket itself.
    if (level == SOL_SOCKET && option == SO_ERROR && isFakeCan(fd))
        g_soErrorReads.add(fd);
    return next(fd, level, option, value, len);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto next = nextDefinition(&::ioctl, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request != SIOCGSTAMPNS || !isFakeCan(fd))
        return next(fd, request, arg);
    // A socket that has read no frame has no stamp.
    g_stampAsks.add(fd);
    const auto stamps = g_stamps.all();
    // Searched from the newest, so setting a second stamp for a descriptor replaces the first.
    for (auto it = stamps.rbegin(); it != stamps.rend(); ++it)
        if (it->fd == fd) {
            memcpy(arg, &it->when, sizeof(it->when));
            return 0;
        }
    errno = ENOENT;
    return -1;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    static const auto next = nextDefinition(&::posix_spawn, "posix_spawn");
    short flags = 0;
    pid_t group = -1;
    if (attr != nullptr) {
        posix_spawnattr_getflags(attr, &flags);
        posix_spawnattr_getpgroup(attr, &group);
    }
    // The last field is true only if the flag is set and the group is 0, which makes the child the
    // leader of a new process group. Recording comes first, so spawns that fail as armed are
    // listed as well.
    g_spawns.add({path, strings(argv), strings(envp), (flags & POSIX_SPAWN_SETPGROUP) != 0 && group == 0});
    if (const int err = shellFault(); err != 0)
        return err;
    std::string toolDir;
    std::string shell;
    {
        // Copied so that the lock is not held while the program is started.
        std::lock_guard lock(g_shellMutex);
        toolDir = g_toolDir != nullptr ? *g_toolDir : "";
        shell = g_shell != nullptr ? *g_shell : "";
    }
    if (strcmp(path, "/bin/sh") != 0 || (toolDir.empty() && shell.empty()))
        return next(pid, path, actions, attr, argv, envp);
    std::vector<std::string> env = strings(envp);
    for (std::string &e : env)
        if (!toolDir.empty() && e.rfind("PATH=", 0) == 0)
            e = "PATH=" + toolDir + ":" + e.substr(5);
    // These pointers lead into the strings of env, which must stay unchanged until the spawn
    // returns.
    std::vector<char *> envv;
    for (std::string &e : env)
        envv.push_back(e.data());
    envv.push_back(nullptr);
    return next(pid, shell.empty() ? path : shell.c_str(), actions, attr, argv, envv.data());
}

} // extern "C"
