// SPDX-License-Identifier: MIT
#include "device_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "wait_for.h"

namespace tavik::test {
namespace {

// Gives the serial tests both ends of a line: the far end, which they feed and drain, and the
// device itself, seen through extra descriptors opened for one call. A set-up call that fails
// throws with errno's text, so a broken set-up cannot pass for a result of the library. The shared
// calls reach the line through peer() and devicePath(); the pty opens its master in the
// constructor, the UART pair its peer at the first use. Temporary links and a monotonic stopwatch
// complete the tools.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + strerror(errno)); }

void makeRaw(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        fail("tcgetattr of the other end");
    cfmakeraw(&t);
    // glibc's cfmakeraw() sets VMIN to 1. With both values at 0 a read of an empty queue returns
    // at once, and receive() does its waiting in poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        fail("tcsetattr of the other end");
}

long long monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 64-bit arithmetic: 3 s are already 3,000,000,000 ns, more than a signed 32-bit value holds.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

UniqueFd DevicePair::openProbe() const
{
    // O_NOCTTY keeps the device from becoming the test's controlling terminal; O_NONBLOCK keeps
    // the open from waiting for a carrier.
    UniqueFd fd(open(devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        fail("open " + devicePath());
    return fd;
}

termios DevicePair::deviceSettings() const
{
    termios t;
    memset(&t, 0, sizeof(t));
    // The temporary probe lives until the end of this full expression, so it is open during the
    // call and closed right after it.
    if (tcgetattr(openProbe().get(), &t) != 0)
        fail("tcgetattr " + devicePath());
    return t;
}

void DevicePair::changeDeviceSettings(const std::function<void(termios *)> &change) const
{
    UniqueFd probe = openProbe();
    termios t;
    if (tcgetattr(probe.get(), &t) != 0)
        fail("tcgetattr " + devicePath());
    change(&t);
    // tcsetattr() succeeds when it could make at least one of the changes: a test that depends on
    // a certain flag has to read it back.
    if (tcsetattr(probe.get(), TCSANOW, &t) != 0)
        fail("tcsetattr " + devicePath());
}

int DevicePair::queuedAtDevice() const
{
    int n = -1;
    if (ioctl(openProbe().get(), FIONREAD, &n) != 0)
        fail("FIONREAD " + devicePath());
    return n;
}

bool DevicePair::waitQueuedAtDevice(int count, int timeoutMs) const
{
    return waitFor([&] { return queuedAtDevice() >= count; }, std::chrono::milliseconds(timeoutMs));
}

void DevicePair::send(const std::vector<uint8_t> &bytes) const
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part: of 256 bytes with 200 accepted, the next round offers the
        // remaining 56.
        const ssize_t n = write(peer(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            fail("write to the other end");
        pollfd p = {peer(), POLLOUT, 0};
        (void)poll(&p, 1, 100);
    }
}

std::vector<uint8_t> DevicePair::receive(size_t count, int timeoutMs) const
{
    std::vector<uint8_t> got;
    while (got.size() < count) {
        // The timeout runs anew for each wait and is no total; on a timeout or end of file the
        // caller gets what has come so far, possibly nothing.
        pollfd p = {peer(), POLLIN, 0};
        const int rc = poll(&p, 1, timeoutMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        uint8_t buf[256];
        // Takes no more than is still missing, so later bytes stay queued for the next call: a
        // count of 300 reads at most 256, then 44.
        const ssize_t n = read(peer(), buf, std::min(sizeof(buf), count - got.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

PtyPair::PtyPair()
{
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_)
        fail("posix_openpt");
    // The terminal side cannot be opened before it is unlocked, so this comes before the path is
    // handed out.
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
        fail("grantpt/unlockpt");
    char name[PATH_MAX];
    if (ptsname_r(master_.get(), name, sizeof(name)) != 0)
        fail("ptsname_r");
    path_ = name;
    // On Linux the settings of a pty's master are those of its terminal side, so the terminal
    // starts raw and without echo.
    makeRaw(master_.get());
}

bool PtyPair::hangUp() const
{
    // vhangup() hangs up the caller's controlling terminal: a child in a
    // session of its own takes the terminal as its controlling one first.
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        signal(SIGHUP, SIG_IGN); // the hang-up signals the terminal's session, this child
        if (setsid() < 0)
            _exit(2);
        // Without O_NOCTTY on purpose: a session leader that has no controlling terminal gets the
        // one it opens.
        const int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            _exit(3);
        if (vhangup() == 0)
            _exit(0);
        // Status 5 sets a missing privilege apart: the parent turns it into false, any other
        // failure into an exception.
        _exit(errno == EPERM ? 5 : 4);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 5)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("hang-up of " + path_ + " failed, child status " + std::to_string(status));
    return true;
}

UartPair::UartPair(const std::string &spec)
{
    const size_t colon = spec.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size())
        throw std::runtime_error("expected DEVICE:PEER, got \"" + spec + "\"");
    device_ = spec.substr(0, colon);
    peerPath_ = spec.substr(colon + 1);
}

int UartPair::peer() const
{
    // Opened and made raw once; later calls return the same descriptor, which stays owned by
    // peer_.
    if (!peer_) {
        peer_.reset(open(peerPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!peer_)
            fail("open " + peerPath_);
        makeRaw(peer_.get());
    }
    return peer_.get();
}

LinkDir::LinkDir()
{
    // A writable array, since mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/tavik-serial-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fail("mkdtemp");
    dir_ = tmpl;
}

LinkDir::~LinkDir()
{
    // It holds links only.
    if (DIR *dir = opendir(dir_.c_str())) {
        // Skips "." and ".." along with other dot names. The global unlink is used because the
        // member throws, which a destructor must not; a leftover entry shows when rmdir() fails.
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                (void)::unlink((dir_ + "/" + e->d_name).c_str());
        closedir(dir);
    }
    if (rmdir(dir_.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir_ << ": " << strerror(errno);
}

std::string LinkDir::link(const std::string &name, const std::string &target) const
{
    const std::string p = dir_ + "/" + name;
    if (symlink(target.c_str(), p.c_str()) != 0)
        fail("symlink " + p);
    return p;
}

void LinkDir::unlink(const std::string &linkPath)
{
    if (::unlink(linkPath.c_str()) != 0)
        fail("unlink " + linkPath);
}

Stopwatch::Stopwatch() : startNs_(monotonicNs()) {}

// Rounds down: 1,999,999 ns count as 1 ms, so a measured minimum is never flattered.
long Stopwatch::elapsedMs() const { return static_cast<long>((monotonicNs() - startNs_) / 1000000); }

} // namespace tavik::test
