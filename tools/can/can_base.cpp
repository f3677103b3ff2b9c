// SPDX-License-Identifier: MIT
// CAN channel access: the channel table, socket lifecycle, link commands,
// frames and acceptance filters, the receive time of the last frame, and the
// controller's state read over rtnetlink.
#include "can_base.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tavik_can_send.h"
#include "tavik_clock.h"
#include "tavik_export.h"
#include "tavik_log.h"
#include "tavik_unique_fd.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_ASAN 1
#endif
#endif
#ifdef TAVIK_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The C library's own name of clone, which no header declares. The
// sanitizers' clone() treats every child as a fork: for one that shares our
// memory it would leave the calling thread's state as a forked child's
// (ThreadSanitizer then refuses every new thread).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) noexcept;

// [[gnu::cold]] marks set-up, link-command and bus-state paths: optimised
// for size, as the library's loaded size has a budget; the frame paths keep
// -O2.
namespace {

constexpr unsigned kChannelCount = std::size(g_baseInfo);
constexpr char kMsgBadChannel[] = "can obj Id not support,only support 0 or 1.";

constexpr size_t kCmdSize = 128;
constexpr int kRestartMs = 1000;
constexpr char kBitrateCmdFmt[] =
    "ifconfig %s down;ip link set %s type can bitrate %d restart-ms %d;ifconfig %s up;";
constexpr char kReopenCmdFmt[] = "ifconfig %s down; ifconfig %s up;";
constexpr char kCmdSeparator = ';';
// The step of the bit-rate list whose failure the result reports: ip's.
constexpr int kBitrateStep = 1;
constexpr int kNoReportedStep = -1;

// Each command runs in a shell of its own with the system's tool
// directories and nothing else of the caller's environment: a planted PATH,
// an exported shell function or an ENV file would otherwise choose what runs
// as root here.
constexpr char kShellPath[] = "/bin/sh";
constexpr char kShellName[] = "sh";
constexpr char kShellCommandOption[] = "-c";
constexpr char kCommandPathEnv[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char *const kCommandEnv[] = {const_cast<char *>(kCommandPathEnv), nullptr};

// Each step's status must reach us whatever the application does with its
// children (a SIGCHLD handler or thread that reaps with waitpid(-1), SIGCHLD
// ignored, SA_NOCLDWAIT). A child that has run exec is reaped by those as any
// other: exec gives it SIGCHLD as its exit signal. So the shell is the child
// of a waiter of ours that never runs exec and has no exit signal: the
// system neither reaps it nor lets waitpid(-1) or waitid(P_ALL) take it, only
// a wait for its pid with __WALL. The waiter and the shell share our memory
// until the shell's exec (as posix_spawn's children do), and this thread
// waits until the waiter has ended. The waiter shares our descriptor table
// too, so that it holds no copy of a descriptor while the command runs: one
// that the application closes meanwhile is closed at once. Where a child
// without exit signal cannot be made (qemu's user mode refuses it with
// EINVAL, and makes every such child a fork), the waiter gets SIGCHLD and
// a table of its own, and it ends as the shell ended.
constexpr int kStepCloneFlags = CLONE_VM | CLONE_VFORK;
constexpr int kWaiterCloneFlags = kStepCloneFlags | CLONE_FILES;
constexpr int kNoExitSignal = 0;
// The stacks of the waiter and of the shell until its exec, parts of the
// caller's: the signal resets, the exec call and the loader's first binding
// of it need a few KiB.
constexpr size_t kStepStackSize = 8192;
// What a step ends with when /bin/sh could not be run, as under system().
constexpr int kExecFailedStatus = 127;
// The kernel's signal numbers and the size of its signal set.
constexpr int kKernelSignalCount = 64;
constexpr unsigned long kKernelSigsetSize = kKernelSignalCount / 8;

constexpr socklen_t kCanAddrLen = 16; // what CAN_RAW's bind requires
constexpr unsigned kMaxFilters = 512;
// tavik-can retries its remote frames with the same (tavik_can_send.h).
constexpr int kSendAttempts = TAVIK_CAN_SEND_ATTEMPTS;
constexpr useconds_t kSendRetryPauseUs = TAVIK_CAN_SEND_RETRY_PAUSE_US;
constexpr uint8_t kIdeExtended = CAN_MSG_IDE_EXTENDED;
constexpr uint8_t kIdeStandard = 0;
constexpr uint8_t kMaxDataLen = 8;
// Room for the drop count and for a timestamp that the application may
// have asked for itself, so that the count is not cut off.
constexpr size_t kRcvControlSize = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));

static_assert(sizeof(can_frame) == 16, "classic CAN frame");
static_assert(sizeof(can_filter) == 8, "kernel filter record");

// The bus states are the kernel's own numbers.
constexpr bool sameState(CanBusStateValue ours, can_state kernels) { return int{ours} == int{kernels}; }
static_assert(sameState(CAN_BUS_ERROR_ACTIVE, CAN_STATE_ERROR_ACTIVE) &&
              sameState(CAN_BUS_ERROR_WARNING, CAN_STATE_ERROR_WARNING) &&
              sameState(CAN_BUS_ERROR_PASSIVE, CAN_STATE_ERROR_PASSIVE) &&
              sameState(CAN_BUS_OFF, CAN_STATE_BUS_OFF) && sameState(CAN_BUS_STOPPED, CAN_STATE_STOPPED) &&
              sameState(CAN_BUS_SLEEPING, CAN_STATE_SLEEPING));

constexpr char kCanLinkKind[] = "can"; // IFLA_INFO_KIND of a CAN controller
constexpr int kNetlinkWaitMs = 1000;
// One RTM_NEWLINK of a CAN interface is about 1.5 KiB and fits the 8 KiB the
// netlink manual asks for. Alternative names make it longer: their list is
// one nested attribute, at most 64 KiB. A longer reply is read again into a
// buffer mapped for it, never from the heap.
constexpr size_t kNetlinkBufferSize = 8192;
constexpr size_t kNetlinkLargestReply = kNetlinkBufferSize + 65536;
// The reply may grow between two asks (names added meanwhile).
constexpr int kNetlinkAsks = 3;

constinit std::atomic<uint32_t> g_netlinkSeq{0};

// The name reaches ifr_name and a shell command line: it must fit IFNAMSIZ
// and carry nothing the shell or the tools would read as syntax or options.
bool isSafeInterfaceName(const char *name)
{
    if (name == nullptr)
        return false;
    // A plain loop: the check runs on names of at most 15 characters, and
    // the vectorised form of it was 0.8 KiB of code.
    size_t len = 0;
    for (; len < IFNAMSIZ && name[len] != '\0'; ++len) {
        const char c = name[len];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (len == 0 || (c != '_' && c != '-' && c != '.')))
            return false;
    }
    return len > 0 && len < IFNAMSIZ;
}

// The kernel leaves ENETDOWN pending on a socket whose interface was down at
// bind or went down since; the next read or write would report it once, long
// after the link is back. Reading SO_ERROR consumes it.
void clearPendingError(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

// The first ask for a socket's last-packet time turns receive timestamps on
// for it, and with them the kernel's stamping of arriving frames; every read
// from then on records its frame's arrival. Done before bind, so that no
// frame reaches the socket unstamped: asked only later (by can_rcv_time),
// the kernel would answer with the time of asking. No frame has arrived
// yet, so the answer is ENOENT. Unlike SO_TIMESTAMPNS, reads carry no
// control messages.
void enableReceiveTimes(int fd)
{
    timespec unused;
    (void)ioctl(fd, SIOCGSTAMPNS, &unused);
}

// The kernel's count of frames it dropped at the socket reaches reads as a
// control message; it counts only while asked for, so asked before bind.
void enableDropCounts(int fd)
{
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
}

// Opening a channel is rare: optimised for size.
[[gnu::cold]] int can_open(char *dev)
{
    if (!isSafeInterfaceName(dev))
        return -1;

    tavik::UniqueFd sock(tavik::aboveStdio(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)));
    if (!sock) {
        LOG_RL_ERR("open %s socket error.", dev);
        return -1;
    }
    enableReceiveTimes(sock.get());
    enableDropCounts(sock.get());

    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, dev, strlen(dev) + 1); // fits: checked above
    if (ioctl(sock.get(), SIOCGIFINDEX, &ifr) != 0) {
        LOG_RL_ERR("%s:ioctl SIOCGIFINDEX failed.", dev);
        return -1;
    }

    sockaddr_can can_addr;
    memset(&can_addr, 0, sizeof(can_addr));
    can_addr.can_family = AF_CAN;
    can_addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&can_addr), kCanAddrLen) < 0) {
        LOG_RL_ERR("bind can socket failed.");
        return -1;
    }
    clearPendingError(sock.get());

    LOG_RL_DEBUG("can open success, socked = %d.", sock.get());
    return sock.release();
}

void can_close(unsigned int canObjId)
{
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    LOG_RL_DEBUG("can exit");
    if (ch.socket >= 0)
        close(ch.socket);
    ch.socket = -1;
}

// Blocks SIGINT and SIGQUIT in the calling thread for the life of the
// object, so that a Ctrl-C cannot end the caller between the down and up
// steps; it takes effect once the list is done.
class ListSignals {
public:
    ListSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &held, &saved_);
    }
    ~ListSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    ListSignals(const ListSignals &) = delete;
    ListSignals &operator=(const ListSignals &) = delete;
    const sigset_t &callersMask() const { return saved_; }

private:
    sigset_t saved_;
};

// What a step's waiter and shell need, and what they report back through
// the memory they share with us.
struct ShellStep {
    const char *text;
    const sigset_t *mask; // the shell's signal mask
    char *shellStack;     // the top of the shell's stack
    int spawnErrno;       // set when the shell could not be made or waited for
    int execErrno;        // set when /bin/sh could not be run
    int status;           // the shell's wait status, once ended is set
    bool ended;
};

// rt_sigaction's record as the kernel reads it on x86-64 and aarch64.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "KernelSigaction is laid out for x86-64 and aarch64"
#endif

void setDefaultAction(int sig)
{
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    (void)syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
}

bool takesDefaultInShell(int sig) { return sig == SIGINT || sig == SIGQUIT || sig == SIGCHLD; }

// What the waiter and the shell run before the exec calls no C library
// function but __clone, execve and syscall: they are async-signal-safe, and
// under a sanitizer no wrapper runs there that keeps state of this thread's.
//
// A handler of ours would run in them on our memory: each one becomes the
// default action again (ignored signals stay ignored across the exec, as
// under system()). SIGINT and SIGQUIT get their default actions as under
// system(); SIGCHLD too, without SA_NOCLDWAIT, so that the waiter can wait
// for the shell and a shell started by an application that ignores SIGCHLD
// still waits for its own children.
[[gnu::cold]] void resetSignalsInChild()
{
    for (int sig = 1; sig <= kKernelSignalCount; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        KernelSigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0)
            continue;
        if (takesDefaultInShell(sig) || (old.handler != SIG_DFL && old.handler != SIG_IGN))
            setDefaultAction(sig);
    }
}

// The shell, until its exec. The terminal's Ctrl-C is not the command's: it
// runs in a process group of its own, and in that background group SIGTTOU
// stays blocked (part of the mask it is given) so that a message of the
// tools still reaches a terminal set to tostop instead of stopping them.
[[gnu::cold]] int runShellChild(void *arg)
{
    auto *step = static_cast<ShellStep *>(arg);
    (void)syscall(SYS_setpgid, 0, 0);
    (void)syscall(SYS_rt_sigprocmask, SIG_SETMASK, step->mask, nullptr, kKernelSigsetSize);
    char *const argv[] = {const_cast<char *>(kShellName), const_cast<char *>(kShellCommandOption),
                          const_cast<char *>(step->text), nullptr};
    execve(kShellPath, argv, kCommandEnv);
    step->execErrno = errno;
    return kExecFailedStatus;
}

// The waiter ends as the shell ended, for where it is a fork (qemu's user
// mode) and what it stores does not reach us. It dumps no core of ours.
[[gnu::cold]] int endAsTheShell(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit noCore{0, 0};
        (void)syscall(SYS_prlimit64, 0, RLIMIT_CORE, &noCore, nullptr);
        setDefaultAction(sig);
        const uint64_t only = uint64_t{1} << (sig - 1);
        (void)syscall(SYS_kill, syscall(SYS_getpid), sig);
        (void)syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, kKernelSigsetSize);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExecFailedStatus;
}

// The waiter keeps every signal blocked and leaves the caller's process
// group before it makes the shell, so that no Ctrl-C meant for the caller
// reaches a step.
[[gnu::cold]] int runWaiter(void *arg)
{
    auto *step = static_cast<ShellStep *>(arg);
    resetSignalsInChild();
    (void)syscall(SYS_setpgid, 0, 0);
    const pid_t shell = __clone(runShellChild, step->shellStack, kStepCloneFlags | SIGCHLD, step);
    if (shell < 0) {
        step->spawnErrno = errno;
        return kExecFailedStatus;
    }
    int status = 0;
    while (syscall(SYS_wait4, shell, &status, 0, nullptr) < 0) {
        if (errno != EINTR) {
            step->spawnErrno = errno;
            return kExecFailedStatus;
        }
    }
    step->status = status;
    step->ended = true;
    return endAsTheShell(status);
}

// Makes the waiter, which returns once it has ended. Every signal stays
// blocked here until then, so that none is handled in the waiter before its
// reset; a signal for the process meanwhile goes to another thread, one
// for this thread waits until the step has ended.
pid_t startWaiter(ShellStep *step, char *stackTop)
{
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = __clone(runWaiter, stackTop, kWaiterCloneFlags | kNoExitSignal, step);
    if (pid < 0 && errno == EINVAL)
        pid = __clone(runWaiter, stackTop, kStepCloneFlags | SIGCHLD, step);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return pid;
}

// One command through the shell, with system()'s result: -1 (errno set) when
// no process could be made, /bin/sh could not be run or the shell's status
// could not be had, else its wait status.
[[gnu::cold]] int runShell(const char *text, const ListSignals &signals)
{
    sigset_t shellMask = signals.callersMask();
    sigaddset(&shellMask, SIGTTOU);
    alignas(16) char waiterStack[kStepStackSize];
    alignas(16) char shellStack[kStepStackSize];
    ShellStep step{text, &shellMask, shellStack + sizeof(shellStack), 0, 0, 0, false};
    // The waiter and the shell share errno with this thread.
    const int callersErrno = errno;
    const pid_t waiter = startWaiter(&step, waiterStack + sizeof(waiterStack));
#ifdef TAVIK_ASAN
    // The shell's frames did not return where its exec succeeded: their
    // redzones would stay marked in AddressSanitizer's record of this stack.
    __asan_unpoison_memory_region(shellStack, sizeof(shellStack));
#endif
    if (waiter < 0)
        return -1;
    int waiterStatus = 0;
    while (waitpid(waiter, &waiterStatus, __WALL) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (step.spawnErrno != 0 || step.execErrno != 0) {
        errno = step.spawnErrno != 0 ? step.spawnErrno : step.execErrno;
        return -1;
    }
    errno = callersErrno;
    return step.ended ? step.status : waiterStatus;
}

// Runs the commands of list (separated by ';') one after another, each in a
// shell of its own, so that each one's status is known. Each runs whatever
// became of the ones before, so the final one still brings the link up. The
// result is the status of step `reported` when that failed, else the final
// step's. list is cut up in place.
[[gnu::cold]] int runCommandList(char *list, int reported)
{
    const ListSignals signals;
    int reportedStatus = 0;
    int lastStatus = 0;
    int step = 0;
    int savedErrno = 0;
    for (char *text = list; text != nullptr; ++step) {
        char *end = strchr(text, kCmdSeparator);
        if (end != nullptr)
            *end = '\0';
        if (*text != '\0') {
            lastStatus = runShell(text, signals);
            if (step == reported && lastStatus != 0) {
                reportedStatus = lastStatus;
                savedErrno = errno;
            }
        }
        text = end != nullptr ? end + 1 : nullptr;
    }
    if (reportedStatus != 0) {
        errno = savedErrno;
        return reportedStatus;
    }
    return lastStatus;
}

// Formats a link command for an open or closed channel, runs it, and clears
// the pending error that its down step leaves on an open socket. A command
// longer than the buffer is refused, never cut: -1, and nothing runs.
[[gnu::cold, gnu::format(printf, 3, 4)]] int runLinkCommand(const CAN_BASE_INFO &ch, int reported,
                                                            const char *format, ...)
{
    char cmd[kCmdSize];
    memset(cmd, 0, sizeof(cmd));
    va_list args;
    va_start(args, format);
    const int len = vsnprintf(cmd, sizeof(cmd), format, args);
    va_end(args);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(cmd))
        return -1;
    const int status = runCommandList(cmd, reported);
    const int err = errno;
    if (ch.socket >= 0)
        clearPendingError(ch.socket);
    errno = err;
    return status;
}

// --- the controller's state, over rtnetlink ------------------------------------

template <typename T> bool readAttr(const rtattr *a, T *out)
{
    if (RTA_PAYLOAD(a) < sizeof(T))
        return false;
    memcpy(out, RTA_DATA(a), sizeof(T));
    return true;
}

unsigned short attrType(const rtattr *a) { return a->rta_type & NLA_TYPE_MASK; }

void readCanData(const rtattr *data, CanBusState *out)
{
    int len = static_cast<int>(RTA_PAYLOAD(data));
    for (const rtattr *a = static_cast<const rtattr *>(RTA_DATA(data)); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        uint32_t u32 = 0;
        switch (attrType(a)) {
        case IFLA_CAN_STATE:
            if (readAttr(a, &u32))
                out->state = static_cast<int32_t>(u32);
            break;
        case IFLA_CAN_BITTIMING: {
            can_bittiming bt;
            if (readAttr(a, &bt))
                out->bitrate = bt.bitrate;
            break;
        }
        case IFLA_CAN_RESTART_MS:
            if (readAttr(a, &u32))
                out->restartMs = u32;
            break;
        case IFLA_CAN_BERR_COUNTER: {
            can_berr_counter bec;
            if (readAttr(a, &bec)) {
                out->txErrors = bec.txerr;
                out->rxErrors = bec.rxerr;
            }
            break;
        }
        default:
            break;
        }
    }
}

void readCanStats(const rtattr *xstats, CanBusState *out)
{
    can_device_stats st;
    if (!readAttr(xstats, &st))
        return;
    out->busErrors = st.bus_error;
    out->errorWarning = st.error_warning;
    out->errorPassive = st.error_passive;
    out->busOff = st.bus_off;
    out->arbitrationLost = st.arbitration_lost;
    out->restarts = st.restarts;
}

// IFLA_LINKINFO: a CAN controller names its kind "can"; its link data and
// device statistics follow in any order.
void readLinkInfo(const rtattr *info, CanBusState *out)
{
    const rtattr *data = nullptr;
    const rtattr *xstats = nullptr;
    bool isCan = false;
    int len = static_cast<int>(RTA_PAYLOAD(info));
    for (const rtattr *a = static_cast<const rtattr *>(RTA_DATA(info)); RTA_OK(a, len);
         a = RTA_NEXT(a, len)) {
        switch (attrType(a)) {
        case IFLA_INFO_KIND:
            isCan =
                RTA_PAYLOAD(a) >= sizeof(kCanLinkKind) - 1 &&
                strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)) == sizeof(kCanLinkKind) - 1 &&
                memcmp(RTA_DATA(a), kCanLinkKind, sizeof(kCanLinkKind) - 1) == 0;
            break;
        case IFLA_INFO_DATA:
            data = a;
            break;
        case IFLA_INFO_XSTATS:
            xstats = a;
            break;
        default:
            break;
        }
    }
    if (!isCan)
        return;
    out->state = CAN_BUS_ERROR_ACTIVE;
    if (data != nullptr)
        readCanData(data, out);
    if (xstats != nullptr)
        readCanStats(xstats, out);
}

void readLink(const nlmsghdr *h, CanBusState *out)
{
    const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    *out = CanBusState{};
    constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;
    out->linkUp = (ifi->ifi_flags & kUpAndRunning) == kUpAndRunning ? 1 : 0;
    out->state = CAN_BUS_NOT_CAN;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi)));
    for (const rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (attrType(a) == IFLA_LINKINFO)
            readLinkInfo(a, out);
}

// Sends RTM_GETLINK for the interface name: 0, or -1 with errno.
int requestLink(int fd, const char *name, uint32_t seq)
{
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attrs[RTA_SPACE(IFNAMSIZ)];
    } req;
    memset(&req, 0, sizeof(req));
    const size_t nameSize = strlen(name) + 1; // fits: the name was checked
    req.header.nlmsg_type = RTM_GETLINK;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.header.nlmsg_seq = seq;
    req.info.ifi_family = AF_UNSPEC;
    auto *attr = reinterpret_cast<rtattr *>(req.attrs);
    attr->rta_type = IFLA_IFNAME;
    attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(nameSize));
    memcpy(RTA_DATA(attr), name, nameSize);
    req.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(req.info)) + RTA_SPACE(nameSize));
    static_assert(offsetof(decltype(req), attrs) == NLMSG_LENGTH(sizeof(ifinfomsg)), "no padding");

    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(req.header.nlmsg_len))
        return -1;
    return 0;
}

// The message at offset at of a datagram of len bytes, or null when it is
// not whole there.
const nlmsghdr *wholeMessageAt(const char *buf, size_t at, size_t len)
{
    if (len - at < sizeof(nlmsghdr))
        return nullptr;
    const auto *h = reinterpret_cast<const nlmsghdr *>(buf + at);
    return h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= len - at ? h : nullptr;
}

// An anonymous mapping for a reply too long for the stack.
class MappedBuffer {
public:
    explicit MappedBuffer(size_t size)
        : size_(size), data_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~MappedBuffer()
    {
        if (data_ != MAP_FAILED)
            munmap(data_, size_);
    }
    MappedBuffer(const MappedBuffer &) = delete;
    MappedBuffer &operator=(const MappedBuffer &) = delete;
    char *data() const { return data_ != MAP_FAILED ? static_cast<char *>(data_) : nullptr; }
    size_t size() const { return size_; }

private:
    size_t size_;
    void *data_;
};

// Waits for the reply to request seq, read into buf, until kNetlinkWaitMs
// after start: 0 with *out filled, -1 with errno, or the reply's length when
// the kernel's reply did not fit buf (then it is gone and must be asked for
// again). Datagrams from anyone but the kernel and messages of other
// requests are passed over. The socket is this call's own and joins no
// group, so every message the kernel sends it is addressed to its port: the
// port id in the messages needs no check of its own (reading it back would
// cost a getsockname, some 10 % of the call).
[[gnu::cold]] ssize_t awaitLink(int fd, CanBusState *out, uint32_t seq, char *buf, size_t size,
                                const timespec &start)
{
    for (;;) {
        sockaddr_nl from;
        memset(&from, 0, sizeof(from));
        iovec iov{buf, size};
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC: the datagram's whole length, even when it was cut.
        const ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            const int64_t waitedMs = tavik::monotonicMs() - tavik::toMs(start);
            if (waitedMs >= kNetlinkWaitMs) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kNetlinkWaitMs - waitedMs)) < 0 && errno != EINTR)
                return -1;
            continue;
        }
        if (msg.msg_namelen < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0)
            continue; // not the kernel's
        if (static_cast<size_t>(got) > size || (msg.msg_flags & MSG_TRUNC))
            return std::max(got, static_cast<ssize_t>(size) + 1);
        const auto len = static_cast<size_t>(got);
        for (size_t at = 0; at < len;
             at += NLMSG_ALIGN(reinterpret_cast<const nlmsghdr *>(buf + at)->nlmsg_len)) {
            const nlmsghdr *h = wholeMessageAt(buf, at, len);
            if (h == nullptr) { // a message cut short
                errno = EPROTO;
                return -1;
            }
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const int err = static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                errno = err < 0 ? -err : EPROTO; // 0 would be an acknowledgement, which was not asked for
                return -1;
            }
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                errno = EPROTO;
                return -1;
            }
            readLink(h, out);
            return 0;
        }
    }
}

// Asks for the link and reads the answer: on the stack when it fits, as it
// does unless the interface has many alternative names; else asks again
// with a buffer of the reply's size. 0 with *out filled, or -1 with errno.
int queryLink(int fd, const char *dev, CanBusState *out)
{
    const timespec start = tavik::monotonicNow();
    alignas(nlmsghdr) char buf[kNetlinkBufferSize];
    uint32_t seq = g_netlinkSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (requestLink(fd, dev, seq) != 0)
        return -1;
    ssize_t rc = awaitLink(fd, out, seq, buf, sizeof(buf), start);
    for (int ask = 1; rc > 0; ++ask) {
        const auto needed = static_cast<size_t>(rc);
        if (ask == kNetlinkAsks || needed > kNetlinkLargestReply) {
            errno = EMSGSIZE;
            return -1;
        }
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Room to spare, in case a name is added before the next answer.
        const MappedBuffer big((needed + needed / 4 + page - 1) / page * page);
        if (big.data() == nullptr)
            return -1;
        seq = g_netlinkSeq.fetch_add(1, std::memory_order_relaxed) + 1;
        if (requestLink(fd, dev, seq) != 0)
            return -1;
        rc = awaitLink(fd, out, seq, big.data(), big.size(), start);
    }
    return rc == 0 ? 0 : -1;
}

} // namespace

// One statement per function, so each keeps its own rate limit.
#define CAN_CHECK_CHANNEL(canObjId)           \
    do {                                      \
        if ((canObjId) >= kChannelCount) {    \
            LOG_RL_ERR("%s", kMsgBadChannel); \
            return -1;                        \
        }                                     \
    } while (0)

// The same for the calls that report their failures through errno.
#define CAN_CHECK_CHANNEL_ERRNO(canObjId)     \
    do {                                      \
        if ((canObjId) >= kChannelCount) {    \
            LOG_RL_ERR("%s", kMsgBadChannel); \
            errno = EINVAL;                   \
            return -1;                        \
        }                                     \
    } while (0)

extern "C" {

TAVIK_EXPORT CAN_BASE_INFO g_baseInfo[3] = {
    {0, -1, 500000, const_cast<char *>("lnxcan1")},
    {0, -1, 500000, const_cast<char *>("lnxcan2")},
    {0, -1, 500000, const_cast<char *>("can2")},
};

[[gnu::cold]] TAVIK_EXPORT int can_init(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    if (ch.socket >= 0)
        can_DeInit(canObjId);
    ch.socket = can_open(ch.canDev);
    return ch.socket >= 0 ? 0 : -1;
}

TAVIK_EXPORT int can_DeInit(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    can_close(canObjId);
    return 0;
}

[[gnu::cold]] TAVIK_EXPORT int setnonblocking(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    const int fd = g_baseInfo[canObjId].socket;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
[[gnu::cold]] TAVIK_EXPORT int can_set_bitrate(unsigned int canObjId, int bitrate)
{
    CAN_CHECK_CHANNEL(canObjId);
    CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    const char *dev = ch.canDev;
    if (!isSafeInterfaceName(dev))
        return -1;

    LOG_RL_DEBUG("dev:%s, bitrate = %d", dev, bitrate);
    ch.bitrate = bitrate;

    return runLinkCommand(ch, kBitrateStep, kBitrateCmdFmt, dev, dev, bitrate, kRestartMs, dev);
}

[[gnu::cold]] TAVIK_EXPORT int can_reopen(unsigned int canObjId)
{
    CAN_CHECK_CHANNEL(canObjId);
    const CAN_BASE_INFO &ch = g_baseInfo[canObjId];
    const char *dev = ch.canDev;
    if (!isSafeInterfaceName(dev))
        return -1;

    return runLinkCommand(ch, kNoReportedStep, kReopenCmdFmt, dev, dev);
}

[[gnu::cold]] TAVIK_EXPORT int can_setFilter(unsigned int canObjId, CanFilter *canFilter,
                                             unsigned int filterNum)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (canFilter == nullptr && filterNum != 0)
        return -1;

    const unsigned used = std::min(filterNum, kMaxFilters);
    can_filter filters[kMaxFilters];
    for (unsigned i = 0; i < used; ++i) {
        filters[i].can_id =
            canFilter[i].ide == kIdeExtended ? (canFilter[i].canId | CAN_EFF_FLAG) : canFilter[i].canId;
        filters[i].can_mask = canFilter[i].canMask;
    }
    return setsockopt(g_baseInfo[canObjId].socket, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                      static_cast<socklen_t>(used * sizeof(can_filter)));
}

TAVIK_EXPORT int can_send(unsigned int canObjId, CanMsg *txMsg)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (txMsg == nullptr)
        return -1;

    can_frame frame;
    memset(&frame, 0, sizeof(frame));
    frame.can_id = txMsg->IDE == kIdeExtended ? (txMsg->CanId | CAN_EFF_FLAG) : txMsg->CanId;
    frame.can_dlc = txMsg->DLC;
    memcpy(frame.data, txMsg->Data, sizeof(frame.data));

    const int fd = g_baseInfo[canObjId].socket;
    for (int attempt = 1;; ++attempt) {
        const ssize_t written = write(fd, &frame, sizeof(frame));
        if (written >= 0)
            return static_cast<int>(written);
        // ENOBUFS: the transmit queue is full; give it a moment to drain.
        if (errno != ENOBUFS || attempt == kSendAttempts)
            return -1;
        usleep(kSendRetryPauseUs);
    }
}

TAVIK_EXPORT int can_rcv(unsigned int canObjId, CanMsg *rxMsg)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (rxMsg == nullptr)
        return -1;

    can_frame frame;
    if (read(g_baseInfo[canObjId].socket, &frame, sizeof(frame)) != static_cast<ssize_t>(sizeof(frame)))
        return -1;
    if (frame.can_id & CAN_ERR_FLAG) {
        LOG_RL_ERR("recv err canId = 0x%x", frame.can_id);
        return -1;
    }

    if (frame.can_id & CAN_EFF_FLAG) {
        rxMsg->CanId = frame.can_id & CAN_EFF_MASK;
        rxMsg->IDE = kIdeExtended;
    } else {
        rxMsg->CanId = frame.can_id & CAN_SFF_MASK;
        rxMsg->IDE = kIdeStandard; // a reused record must not keep a stale 4
    }
    // DLC tells how many bytes of Data are valid, so it never exceeds them.
    const uint8_t len = std::min(frame.can_dlc, kMaxDataLen);
    rxMsg->DLC = len;
    memcpy(rxMsg->Data, frame.data, len);
    return 0;
}

TAVIK_EXPORT int can_rcv_frame(unsigned int channel, CanFrame *frame)
{
    CAN_CHECK_CHANNEL_ERRNO(channel);
    if (frame == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = g_baseInfo[channel].socket;
    can_frame raw;
    iovec iov{&raw, sizeof(raw)};
    alignas(cmsghdr) char control[kRcvControlSize];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &msg, 0);
    if (got != static_cast<ssize_t>(sizeof(raw))) {
        if (got >= 0)
            errno = EIO;
        return -1;
    }

    CanFrame out;
    memset(&out, 0, sizeof(out));
    // The kernel sends no count while it is 0.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(uint32_t)))
            memcpy(&out.dropped, CMSG_DATA(c), sizeof(out.dropped));
    // Stamps as control messages would stop the socket's own record, which
    // can_rcv_time reads: the time is taken from that record instead.
    (void)ioctl(fd, SIOCGSTAMPNS, &out.time);

    const canid_t word = raw.can_id;
    out.extended = (word & CAN_EFF_FLAG) ? 1 : 0;
    out.remote = (word & CAN_RTR_FLAG) ? 1 : 0;
    out.error = (word & CAN_ERR_FLAG) ? 1 : 0;
    out.id = word & (out.error ? CAN_ERR_MASK : out.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    out.len = std::min(raw.can_dlc, kMaxDataLen);
    if (!out.remote)
        memcpy(out.data, raw.data, out.len);
    *frame = out;
    return 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
[[gnu::cold]] TAVIK_EXPORT int can_set_error_mask(unsigned int channel, uint32_t mask)
{
    CAN_CHECK_CHANNEL_ERRNO(channel);
    if ((mask & ~CAN_ERR_MASK) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = g_baseInfo[channel].socket;
    if (fd < 0) { // said here: an emulator may judge the option before the descriptor
        errno = EBADF;
        return -1;
    }
    const can_err_mask_t classes = mask;
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &classes, sizeof(classes));
}

[[gnu::cold]] TAVIK_EXPORT int can_get_bus_state(unsigned int canObjId, CanBusState *state)
{
    CAN_CHECK_CHANNEL(canObjId);
    const char *dev = g_baseInfo[canObjId].canDev;
    if (state == nullptr || !isSafeInterfaceName(dev)) {
        errno = EINVAL;
        return -1;
    }

    tavik::UniqueFd fd(tavik::aboveStdio(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)));
    if (!fd)
        return -1;
    CanBusState read;
    if (queryLink(fd.get(), dev, &read) != 0)
        return -1;
    *state = read;
    return 0;
}

TAVIK_EXPORT int can_rcv_time(unsigned int canObjId, struct timespec *when)
{
    CAN_CHECK_CHANNEL(canObjId);
    if (when == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = g_baseInfo[canObjId].socket;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The socket's own record of its last frame (timestamps are on since
    // can_open); ENOENT while it has read none.
    timespec stamp;
    if (ioctl(fd, SIOCGSTAMPNS, &stamp) != 0)
        return -1;
    *when = stamp;
    return 0;
}

} // extern "C"
