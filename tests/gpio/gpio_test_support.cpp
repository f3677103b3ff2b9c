// SPDX-License-Identifier: MIT
#include "gpio_test_support.h"

#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "mount_sandbox.h"

namespace tavik::test {

// Supports the GPIO tests by building input for the monitor and observing its effects from
// outside. Expected output comes from small string builders, to be compared with what
// OutputCapture collects by swapping a standard descriptor for a temporary file. Descriptor and
// signal checks read the state of the whole process, so other threads' activity shows up in them.
// The sysfs helpers work on fixed paths under /sys/class/gpio, so freshGpioTree must succeed
// before addPin builds on it.
OutputCapture::OutputCapture(int fd) : fd_(fd)
{
    fflush(nullptr);
    saved_ = dup(fd_);
    FILE *tmp = tmpfile();
    if (saved_ < 0 || tmp == nullptr)
        throw std::runtime_error("cannot capture a standard stream");
    // The duplicate keeps the temporary file, which has no name to reopen, alive after fclose
    // closes the stream's own descriptor.
    file_ = dup(fileno(tmp));
    fclose(tmp);
    dup2(file_, fd_);
}

OutputCapture::~OutputCapture()
{
    // Read before the restore, because text() flushes stdio and that output must still land in the
    // file. The echo comes after it, so it reaches the real stderr even when fd_ is 2.
    const std::string captured = text();
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    if (::testing::Test::HasFailure())
        fprintf(stderr, "--- captured from fd %d ---\n%s\n--- end ---\n", fd_, captured.c_str());
}

std::string OutputCapture::text() const
{
    fflush(stdout);
    fflush(stderr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // fd_ and file_ share one file offset through dup2. Reading with an explicit position
        // leaves the writers' offset alone, so text() can be called repeatedly and returns
        // everything from the start each time.
        const ssize_t got = pread(file_, buf, sizeof(buf), at);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
        at += got;
    }
    return out;
}

namespace {

std::vector<gpio_io_set_t> setOf(const std::vector<int> &pins)
{
    std::vector<gpio_io_set_t> set;
    for (int pin : pins)
        set.push_back({pin, 0});
    return set;
}

} // namespace

int startMonitor(const std::vector<int> &pins)
{
    std::vector<gpio_io_set_t> set = setOf(pins);
    return gpio_epoll_init(set.data(), static_cast<int>(set.size()));
}

int startMonitorWhenFree(const std::vector<int> &pins)
{
    std::vector<gpio_io_set_t> set = setOf(pins);
    return startMonitorWhenFree(set.data(), static_cast<int>(set.size()));
}

std::string printedRead(int fd, int value)
{
    return printedSkip(fd) + "read:" + std::to_string(value) + "\n";
}

// No newline at the end: a skipped entry's text runs straight into whatever is printed next.
std::string printedSkip(int fd) { return "fd = " + std::to_string(fd) + "   "; }

std::vector<DirectionGetCase> directionGetArgumentCases(char *buf)
{
    // The rows keep the pointer, not a copy, so buf must outlive them.
    return {
        {200, buf, 16, 0, "pinnum:200"},
        {201, buf, 16, -1, "pinnum:201invalid para!"},
        {-1, buf, 16, -1, "pinnum:-1invalid para!"},
        {INT_MIN, buf, 16, -1, "pinnum:-2147483648invalid para!"},
        {5, nullptr, 16, -1, "pinnum:5invalid para!"},
        {5, buf, 0, -1, "pinnum:5invalid para!"},
        {5, buf, -3, -1, "pinnum:5invalid para!"},
    };
}

namespace {

// Reads the N of a link target ".../gpio<N>/value", maybe followed by " (deleted)".
bool valueFilePin(std::string_view target, int *pin)
{
    if (target.ends_with(" (deleted)"))
        target.remove_suffix(std::string_view(" (deleted)").size());
    if (!target.ends_with("/value"))
        return false;
    target.remove_suffix(std::string_view("/value").size());
    // For ".../gpio12" this finds the "o", so the number starts at "12"; for ".../gpio-1" it finds
    // the "-", which is then taken into the number. A bare ".../gpio" has no digits and is
    // rejected.
    const size_t last = target.find_last_not_of("0123456789");
    if (last == std::string_view::npos || last + 1 == target.size())
        return false;
    size_t number = last + 1;
    if (target[number - 1] == '-')
        --number;
    if (!target.substr(0, number).ends_with("/gpio"))
        return false;
    *pin = std::stoi(std::string(target.substr(number)));
    return true;
}

} // namespace

std::multiset<int> watchedValueFiles()
{
    std::multiset<int> pins;
    for (const OpenDescriptor &d : openDescriptors()) {
        int pin = 0;
        // O_RDONLY is 0, so it cannot be tested as a bit; the access mode is masked out and
        // compared.
        if (valueFilePin(d.target, &pin) && (fcntl(d.fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
            pins.insert(pin);
    }
    return pins;
}

int monitorDescriptors(const std::multiset<std::string> &before)
{
    int n = static_cast<int>(watchedValueFiles().size());
    for (const auto &t : openTargets())
        if ((t == "anon_inode:[eventpoll]" || t.rfind("pipe:", 0) == 0) && before.count(t) == 0)
            ++n;
    return n;
}

namespace {

// Atomic because the handler may run in a different thread from the one that waits for the value.
std::atomic<pid_t> g_handledBy{0};
void recordHandler(int) { g_handledBy = gettid(); }

bool isPending(int sig)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1;
}

} // namespace

pid_t threadHandling(int sig)
{
    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_handler = recordHandler;
    sigaction(sig, &sa, &old);
    g_handledBy = 0;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Blocked before the kill, otherwise this thread could take the signal at once and hide
    // whether another would.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    kill(getpid(), sig);
    // A thread that leaves sig open takes it off the pending set.
    waitFor([&] { return !isPending(sig); }, std::chrono::milliseconds(200));
    // A signal still pending is delivered here before the call returns. The wait below matters
    // when another thread has taken it but not yet stored its id.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    waitFor([] { return g_handledBy != 0; });
    sigaction(sig, &old, nullptr);
    return g_handledBy;
}

int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Resumes past the whole match, so "aa" counts once in "aaa". An empty needle would never
    // advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::string pinDir(int pin)
{
    // Appended, not std::string(kGpioRoot) + "...": g++ 12 warns falsely of
    // a memcpy out of bounds in that temporary's operator+ (-Warray-bounds).
    std::string dir = kGpioRoot;
    dir += "/gpio";
    dir += std::to_string(pin);
    return dir;
}

std::string pinFile(int pin, const char *attribute) { return pinDir(pin) + "/" + attribute; }

bool freshGpioTree(std::string *why)
{
    if (!enterSysClassSandbox(why))
        return false;
    // Reached only inside the sandbox, since this deletes the tree at the real sysfs path.
    removeTree(kGpioRoot);
    makeDirs(kGpioRoot);
    writeFile(kExportFile, "");
    return true;
}

void addPin(int pin, const std::string &value, const std::string &direction, const std::string &edge)
{
    makeDirs(pinDir(pin));
    writeFile(pinFile(pin, "value"), value);
    writeFile(pinFile(pin, "direction"), direction);
    writeFile(pinFile(pin, "edge"), edge);
}

void linkTo(const std::string &path, const std::string &target)
{
    // symlink fails with EEXIST on an existing path, so the old entry goes first.
    removeTree(path);
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path);
}

} // namespace tavik::test
