#include "syscall_faults.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tavik::test {
namespace {

std::mutex g_mutex;
int g_faultFd = -1;
int g_faultCount = 0;
int g_faultErr = 0;
// Kept apart from g_faultFd, so that clearWriteFaults() ends the failures while the count for this
// descriptor goes on.
int g_writeCallsFd = -1;
int g_writeCalls = 0;

int g_usleepCalls = 0;
std::vector<unsigned> g_usleepArgs;

bool g_fakeCan = false;
int g_socketErr = 0;
int g_bindErr = 0;
int g_filterErr = 0;
std::vector<FakeCanSocket> g_sockets;
std::vector<BindRecord> g_binds;
std::vector<FilterRecord> g_filters;
std::vector<int> g_soErrorReads; // descriptor of each SO_ERROR read

// Goes by the list of descriptors that socket() handed out. An entry stays in it until
// resetFakeCan(), whether or not the descriptor has been closed.
bool isFakeCan(int fd)
{
    for (auto &s : g_sockets)
        if (s.fd == fd)
            return true;
    return false;
}

} // namespace

void failWrites(int fd, int count, int err)
{
    std::lock_guard lock(g_mutex);
    g_faultFd = fd;
    g_faultCount = count;
    g_faultErr = err;
    g_writeCallsFd = fd;
    g_writeCalls = 0;
}

void clearWriteFaults()
{
    std::lock_guard lock(g_mutex);
    g_faultFd = -1;
    g_faultCount = 0;
}

int writeCalls(int fd)
{
    std::lock_guard lock(g_mutex);
    return fd == g_writeCallsFd ? g_writeCalls : 0;
}

int usleepCalls()
{
    std::lock_guard lock(g_mutex);
    return g_usleepCalls;
}

std::vector<unsigned> usleepArgs()
{
    std::lock_guard lock(g_mutex);
    return g_usleepArgs;
}

void resetUsleep()
{
    std::lock_guard lock(g_mutex);
    g_usleepCalls = 0;
    g_usleepArgs.clear();
}

void enableFakeCanSockets(bool on) { g_fakeCan = on; }
// The error applies to each fake socket() call from now on, until it is set to 0 or resetFakeCan()
// clears it; the bind and filter errors work the same way.
void setCanSocketError(int err) { g_socketErr = err; }
void setCanBindError(int err) { g_bindErr = err; }
void setCanFilterError(int err) { g_filterErr = err; }
const std::vector<FakeCanSocket> &fakeCanSockets() { return g_sockets; }
const std::vector<BindRecord> &canBinds() { return g_binds; }
const std::vector<FilterRecord> &canFilterCalls() { return g_filters; }

int soErrorReads(int fd)
{
    return static_cast<int>(std::count(g_soErrorReads.begin(), g_soErrorReads.end(), fd));
}

void resetFakeCan()
{
    // Closes the test's ends only: the other ends belong to whoever called socket(). Whether fake
    // sockets are enabled stays as it was.
    for (auto &s : g_sockets)
        close(s.peer);
    g_sockets.clear();
    g_binds.clear();
    g_filters.clear();
    g_soErrorReads.clear();
    g_socketErr = g_bindErr = g_filterErr = 0;
}

int openDescriptorCount()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    // With 0, 1 and 2 open the loop counts 4 entries, as opendir() holds one itself, and the
    // result is 3.
    return count - 1; // the directory's own descriptor
}

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    {
        std::lock_guard lock(g_mutex);
        // Comes before the fault check, so refused writes are counted as well.
        if (fd == g_writeCallsFd)
            ++g_writeCalls;
        if (fd == g_faultFd && g_faultCount > 0) {
            --g_faultCount;
            errno = g_faultErr;
            return -1;
        }
    }
    return syscall(SYS_write, fd, buf, count);
}

int usleep(useconds_t usec)
{
    {
        std::lock_guard lock(g_mutex);
        ++g_usleepCalls;
        g_usleepArgs.push_back(usec);
    }
    // Split because tv_nsec must stay below one second: 1,500,000 microseconds become 1 s and
    // 500,000,000 ns.
    timespec ts{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps just the rest.
    while (syscall(SYS_nanosleep, &ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

int socket(int domain, int type, int protocol)
{
    if (domain != PF_CAN || !g_fakeCan)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    if (g_socketErr != 0) {
        errno = g_socketErr;
        return -1;
    }
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries: each frame written at one end is one read at the
    // other, as on a raw CAN socket.
    if (syscall(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    g_sockets.push_back({sv[0], sv[1]});
    return sv[0];
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
    if (!isFakeCan(fd))
        return static_cast<int>(syscall(SYS_bind, fd, addr, len));
    BindRecord rec{fd, addr->sa_family, 0, len};
    // In a sockaddr_can the interface index takes bytes 4 to 7, after the family and padding. A
    // shorter address leaves ifindex at 0.
    if (len >= 8)
        memcpy(&rec.ifindex, reinterpret_cast<const char *>(addr) + 4, sizeof(int));
    // Recorded before the error is applied, so a refused bind can be inspected too.
    g_binds.push_back(rec);
    if (g_bindErr != 0) {
        errno = g_bindErr;
        return -1;
    }
    return 0;
}

int setsockopt(int fd, int level, int option, const void *value, socklen_t len)
{
    // Options at SOL_SOCKET level are passed to the real socket pair; options at other levels on a
    // fake socket are recorded.
    if (!isFakeCan(fd) || level == SOL_SOCKET)
        return static_cast<int>(syscall(SYS_setsockopt, fd, level, option, value, len));
    const auto *bytes = static_cast<const uint8_t *>(value);
    g_filters.push_back({fd, level, option, std::vector<uint8_t>(bytes, bytes + len)});
    if (g_filterErr != 0) {
        errno = g_filterErr;
        return -1;
    }
    return 0;
}

int getsockopt(int fd, int level, int option, void *value, socklen_t *len)
{
    if (isFakeCan(fd) && level == SOL_SOCKET && option == SO_ERROR)
        g_soErrorReads.push_back(fd);
    return static_cast<int>(syscall(SYS_getsockopt, fd, level, option, value, len));
}
}
