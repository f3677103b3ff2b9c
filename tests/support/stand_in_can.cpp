// SPDX-License-Identifier: MIT
#include "stand_in_can.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "stand_in.h"
#include "stand_in_netlink.h"

namespace tavik::test {
namespace {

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
constinit CallLog<SocketOptionRecord> g_socketOptions;
struct Drops {
    int fd;
    uint32_t dropped;
    bool timestampFirst;
};
constinit CallLog<Drops> g_drops; // the last one of a descriptor counts
constinit Fault g_receiveFault;

// The last stamp set for fd, if any.
bool lastStamp(int fd, timespec *when)
{
    const auto stamps = g_stamps.all();
    for (auto it = stamps.rbegin(); it != stamps.rend(); ++it)
        if (it->fd == fd) {
            *when = it->when;
            return true;
        }
    return false;
}
constinit std::mutex g_shellMutex;
constinit int g_shellSkip = 0;
constinit int g_shellFailCount = 0;
constinit int g_shellErr = 0;

struct ShellFault {
    int err;        // the armed error, or 0: the call passes on
    bool tookASkip; // one of the calls to pass was counted
};

// Whether this shell fails as armed, and with what.
ShellFault shellFault()
{
    std::lock_guard lock(g_shellMutex);
    if (g_shellSkip > 0) {
        --g_shellSkip;
        return {0, true};
    }
    if (g_shellFailCount == 0)
        return {0, false};
    --g_shellFailCount;
    return {g_shellErr, false};
}

// A call that the system refused with EINVAL made no shell: the library
// asks again for the same one.
void giveBackSkip()
{
    std::lock_guard lock(g_shellMutex);
    ++g_shellSkip;
}

// What the shells' children read before their exec, without a lock: the
// test sets them between link commands.
constexpr char kSystemShell[] = "/bin/sh";
constexpr char kPathPrefix[] = "PATH=";
constinit char g_toolDir[1024] = "";
constinit char g_shell[256] = "";

// The children record their exec in memory they share with the test
// process. Until the exec they share all of it, but where the system cannot
// make such a child (qemu's user mode) they are forks, which share only a
// shared mapping. One slot per exec, in their order.
constexpr size_t kExecSlots = 128;
struct ExecRecord {
    std::atomic<int> written;
    int argc;
    int envc;
    bool ownGroup;
    uint64_t blocked; // signal N as bit N - 1
    uint64_t ignored;
    uint64_t handled;
    bool cut;        // the strings did not fit
    char text[4096]; // path, arguments, environment, each with its NUL
};
struct ExecLog {
    std::atomic<size_t> next;
    ExecRecord slots[kExecSlots];
};
constinit std::atomic<ExecLog *> g_execLog{nullptr};
using ExecveFn = int (*)(const char *, char *const[], char *const[]);
constinit std::atomic<ExecveFn> g_nextExecve{nullptr};

// In the test process, before a child is made: the child only reads.
void prepareExecs()
{
    std::lock_guard lock(g_shellMutex);
    if (g_nextExecve.load() == nullptr)
        g_nextExecve = nextDefinition(&::execve, "execve");
    if (g_execLog.load() != nullptr)
        return;
    void *shared = mmap(nullptr, sizeof(ExecLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED)
        g_execLog = new (shared) ExecLog{}; // never unmapped, see stand_in.h
}

// What the children do before their exec calls no C library function: they
// are async-signal-safe, and under a sanitizer no wrapper of the parent's
// runs in them.
size_t lengthOf(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

bool startsWith(const char *s, const char *prefix)
{
    for (; *prefix != '\0'; ++s, ++prefix)
        if (*s != *prefix)
            return false;
    return true;
}

int countOf(char *const list[])
{
    int n = 0;
    while (list != nullptr && list[n] != nullptr)
        ++n;
    return n;
}

// Appends strings, each ended by end(), to a buffer; says when one was cut.
class TextWriter {
public:
    TextWriter(char *to, size_t size) : to_(to), left_(size) {}
    // Where the next string starts.
    char *here() const { return to_; }
    void append(const char *s)
    {
        for (; *s != '\0' && left_ > 1; ++s, --left_)
            *to_++ = *s;
        if (*s != '\0')
            cut_ = true;
    }
    void end()
    {
        if (left_ > 0) {
            *to_++ = '\0';
            --left_;
        }
    }
    void put(const char *s)
    {
        append(s);
        end();
    }
    bool cut() const { return cut_; }

private:
    char *to_;
    size_t left_;
    bool cut_ = false;
};

// rt_sigaction's record as the kernel writes it on x86-64 and aarch64.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
constexpr int kKernelSignals = 64;
constexpr unsigned long kKernelSigsetSize = kKernelSignals / 8;

void recordSignals(ExecRecord &r)
{
    r.blocked = 0;
    (void)syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &r.blocked, kKernelSigsetSize);
    r.ignored = 0;
    r.handled = 0;
    for (int sig = 1; sig <= kKernelSignals; ++sig) {
        KernelSigaction act{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &act, kKernelSigsetSize) != 0)
            continue;
        if (act.handler == SIG_IGN)
            r.ignored |= uint64_t{1} << (sig - 1);
        else if (act.handler != SIG_DFL)
            r.handled |= uint64_t{1} << (sig - 1);
    }
}

void recordExec(const char *path, char *const argv[], char *const envp[])
{
    ExecLog *log = g_execLog.load();
    if (log == nullptr)
        return;
    const size_t slot = log->next.fetch_add(1);
    if (slot >= kExecSlots)
        return;
    ExecRecord &r = log->slots[slot];
    TextWriter w(r.text, sizeof(r.text));
    w.put(path);
    r.argc = countOf(argv);
    for (int i = 0; i < r.argc; ++i)
        w.put(argv[i]);
    r.envc = countOf(envp);
    for (int i = 0; i < r.envc; ++i)
        w.put(envp[i]);
    r.cut = w.cut();
    r.ownGroup = getpgrp() == getpid();
    recordSignals(r);
    r.written.store(1);
}

SpawnRecord readRecord(const ExecRecord &r)
{
    SpawnRecord out;
    const char *at = r.text;
    auto next = [&] {
        std::string s(at);
        at += s.size() + 1;
        return s;
    };
    out.path = next();
    if (r.cut)
        out.path += " (record cut)";
    for (int i = 0; i < r.argc; ++i)
        out.argv.push_back(next());
    for (int i = 0; i < r.envc; ++i)
        out.env.push_back(next());
    out.ownGroup = r.ownGroup;
    out.blocked = r.blocked;
    out.ignored = r.ignored;
    out.handled = r.handled;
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
    for (const FakeCanSocket &s : g_sockets.all())
        close(s.peer);
    g_sockets.clear();
    g_inodes.clear();
    g_binds.clear();
    g_filters.clear();
    g_soErrorReads.clear();
    g_socketOptions.clear();
    g_drops.clear();
    for (Fault *f : {&g_socketFault, &g_bindFault, &g_filterFault, &g_receiveFault})
        f->disarm();
    g_stamps.clear();
    g_stampAsks.clear();
    resetFakeNetlink();
}

void setCanStamp(int fd, timespec when) { g_stamps.add({fd, when}); }
std::vector<SocketOptionRecord> canSocketOptions() { return g_socketOptions.all(); }
void setCanDrops(int fd, uint32_t dropped, bool timestampFirst)
{
    g_drops.add({fd, dropped, timestampFirst});
}
void failCanReceives(int count, int err) { g_receiveFault.arm(count, err); }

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

std::vector<SpawnRecord> spawns()
{
    std::vector<SpawnRecord> out;
    ExecLog *log = g_execLog.load();
    if (log == nullptr)
        return out;
    const size_t used = std::min(log->next.load(), kExecSlots);
    for (size_t i = 0; i < used; ++i)
        if (log->slots[i].written.load() != 0)
            out.push_back(readRecord(log->slots[i]));
    return out;
}

void clearSpawns()
{
    ExecLog *log = g_execLog.load();
    if (log == nullptr)
        return;
    const size_t used = std::min(log->next.load(), kExecSlots);
    for (size_t i = 0; i < used; ++i)
        log->slots[i].written.store(0);
    log->next.store(0);
}

namespace {
void setText(char *to, size_t size, const std::string &text)
{
    std::lock_guard lock(g_shellMutex);
    if (text.size() >= size) {
        fprintf(stderr, "stand-in: %s is too long for the shells' stand-in\n", text.c_str());
        abort();
    }
    memcpy(to, text.c_str(), text.size() + 1);
}
} // namespace

void setShellToolDir(const std::string &dir) { setText(g_toolDir, sizeof(g_toolDir), dir); }
void setShellProgram(const std::string &shell) { setText(g_shell, sizeof(g_shell), shell); }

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
    if (!isFakeCan(fd))
        return next(fd, level, option, value, len);
    if (level == SOL_SOCKET) {
        int v = 0;
        if (value != nullptr && len >= sizeof(v))
            memcpy(&v, value, sizeof(v));
        g_socketOptions.add({fd, option, v});
        return next(fd, level, option, value, len);
    }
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
    timespec when;
    if (lastStamp(fd, &when)) {
        memcpy(arg, &when, sizeof(when));
        return 0;
    }
    errno = ENOENT;
    return -1;
}

} // extern "C"

namespace tavik::test {
namespace {
// Appends one control message to msg as the kernel's put_cmsg does: cut
// off, with MSG_CTRUNC, where the caller's buffer ends.
void putControl(msghdr *msg, size_t *used, int type, const void *data, size_t len)
{
    if (*used + CMSG_SPACE(len) > msg->msg_controllen) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    auto *c = reinterpret_cast<cmsghdr *>(static_cast<char *>(msg->msg_control) + *used);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
    *used += CMSG_SPACE(len);
}
} // namespace

bool isFakeCanSocket(int fd) { return isFakeCan(fd); }

ssize_t receiveOnFakeCan(int fd, msghdr *msg, int flags)
{
    static const auto next = reinterpret_cast<ssize_t (*)(int, msghdr *, int)>(nextDefinitionOf("recvmsg"));
    if (g_receiveFault.strikes())
        return -1;
    void *control = msg->msg_control;
    const size_t controlLen = msg->msg_controllen;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    const ssize_t got = next(fd, msg, flags);
    const int err = errno;
    msg->msg_control = control;
    msg->msg_controllen = controlLen;
    size_t used = 0;
    if (got >= 0) {
        const auto drops = g_drops.all();
        for (auto it = drops.rbegin(); it != drops.rend(); ++it) {
            if (it->fd != fd)
                continue;
            timespec when{};
            if (it->timestampFirst && lastStamp(fd, &when))
                putControl(msg, &used, SO_TIMESTAMPNS, &when, sizeof(when));
            if (it->dropped != 0)
                putControl(msg, &used, SO_RXQ_OVFL, &it->dropped, sizeof(it->dropped));
            break;
        }
    }
    msg->msg_controllen = used;
    errno = err;
    return got;
}
} // namespace tavik::test

extern "C" {

// Calls of this thread's under way: the children that a call makes share
// this thread's memory, its thread-local part too (or, where they are forks,
// a copy of it), so a call made in them is known as one made within another.
constinit thread_local int t_clonesUnderWay = 0;

// The library makes each step's processes with the C library's __clone:
// first one in the calling thread, which is armed, then the others within
// it, which pass on with no C library call.
int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept
{
    using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto next = reinterpret_cast<CloneFn>(nextDefinitionOf("__clone"));
    pid_t *parentTid = nullptr;
    void *tls = nullptr;
    pid_t *childTid = nullptr;
    if ((flags & (CLONE_PARENT_SETTID | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID |
                  CLONE_PIDFD)) != 0) {
        va_list ap;
        va_start(ap, arg);
        parentTid = va_arg(ap, pid_t *);
        tls = va_arg(ap, void *);
        childTid = va_arg(ap, pid_t *);
        va_end(ap);
    }
    if (t_clonesUnderWay > 0)
        return next(fn, stack, flags, arg, parentTid, tls, childTid);
    prepareExecs();
    const ShellFault fault = shellFault();
    if (fault.err != 0) {
        errno = fault.err;
        return -1;
    }
    ++t_clonesUnderWay;
    const int pid = next(fn, stack, flags, arg, parentTid, tls, childTid);
    const int err = errno;
    --t_clonesUnderWay;
    if (pid < 0 && err == EINVAL && fault.tookASkip)
        giveBackSkip();
    errno = err;
    return pid;
}

// In a shell's child, before its exec: async-signal-safe work only. While a
// tool directory is set, /bin/sh finds it first on the PATH it was given; a
// shell program set runs instead of /bin/sh.
int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    ExecveFn next = g_nextExecve.load();
    if (next == nullptr) // not a shell of the library's: no child made by __clone
        next = nextDefinition(&::execve, "execve");
    recordExec(path, argv, envp);
    if (!startsWith(path, kSystemShell) || path[sizeof(kSystemShell) - 1] != '\0' ||
        (g_toolDir[0] == '\0' && g_shell[0] == '\0'))
        return next(path, argv, envp);
    constexpr int kMaxEnv = 32;
    if (countOf(envp) > kMaxEnv) {
        errno = E2BIG;
        return -1;
    }
    char text[1024];
    TextWriter w(text, sizeof(text));
    char *env[kMaxEnv + 1];
    int n = 0;
    for (; envp != nullptr && envp[n] != nullptr; ++n) {
        if (g_toolDir[0] == '\0' || !startsWith(envp[n], kPathPrefix)) {
            env[n] = envp[n];
            continue;
        }
        env[n] = w.here();
        w.append(kPathPrefix);
        w.append(g_toolDir);
        w.append(":");
        w.append(envp[n] + lengthOf(kPathPrefix));
        w.end();
    }
    env[n] = nullptr;
    if (w.cut()) {
        errno = E2BIG;
        return -1;
    }
    return next(g_shell[0] != '\0' ? g_shell : path, argv, env);
}

} // extern "C"
