// SPDX-License-Identifier: MIT
// The monitor's diagnostics never hold it up: a standard output that nobody
// reads loses lines, never the monitor's values, its stop or the process's
// exit; and the printer behind them, over pipes in known states.
//
// The monitor runs in a forked child, whose standard output is a pipe that
// nobody reads, and which ends with exit() as an application does. The
// test with the child comes first: ThreadSanitizer lets a forked child
// start threads only when the parent had just one at the fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpio_test_support.h"
#include "skip.h"
#include "tavik_diagnostics.h"

using namespace tavik::test;

namespace {

// --- the monitor in a child whose standard output nobody reads --------------

constexpr int kWaker = 5;   // its value file is a FIFO: a hang-up wakes the monitor
constexpr int kToggled = 6; // a plain file, re-read in every cycle
constexpr int kCopies = 20; // entries of the toggled pin: 21 lines a cycle
constexpr int kFillToggles = 100;
constexpr int kStalledToggles = 40; // the old monitor stopped after 19
constexpr int kDrainedToggles = 3;
constexpr auto kReportLimit = std::chrono::seconds(120);
constexpr auto kExitLimit = std::chrono::seconds(10);

std::vector<int> watchedPins()
{
    std::vector<int> pins = {kWaker};
    pins.insert(pins.end(), kCopies, kToggled);
    return pins;
}

// The waker's value file, a FIFO with a writer of the test's. Closing the
// writer hangs up the monitor's reader, which wakes it as an edge does; the
// writer is opened again before the next edge (and before a start, whose
// first read of a FIFO would otherwise wait for a writer).
class WakerFifo {
public:
    explicit WakerFifo(int pin) : path_(pinFile(pin, "value"))
    {
        addPin(pin);
        removeTree(path_);
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_);
        arm();
    }
    ~WakerFifo()
    {
        if (writer_ >= 0)
            close(writer_);
    }
    WakerFifo(const WakerFifo &) = delete;
    WakerFifo &operator=(const WakerFifo &) = delete;

    // A writer, which needs no reader, and a value for a read that comes
    // before the next edge.
    void arm()
    {
        if (writer_ >= 0)
            return;
        writer_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writer_ < 0 || ::write(writer_, "1\n", 2) != 2)
            throw std::runtime_error("fifo writer");
    }
    void edge()
    {
        arm();
        close(writer_);
        writer_ = -1;
    }

private:
    std::string path_;
    int writer_ = -1;
};

// Whether the pipe at fd takes no more output now.
bool takesNothing(int fd)
{
    pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 0;
}

// Everything queued in the pipe whose non-blocking read end is fd.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(got));
    return text;
}

std::vector<int> entryFds(int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(word(g_epoll.fd[i]));
    return fds;
}

bool allClosed(const std::vector<int> &fds, int epollfd)
{
    if (word(g_epoll.epollfd) != 0 || isOpen(epollfd))
        return false;
    for (int fd : fds)
        if (isOpen(fd))
            return false;
    return true;
}

struct Line {
    int fd;
    int value;
};

// Splits text into the monitor's lines, "fd = F   read:V\n" with V a level;
// false when any part of it is not such a line.
bool splitLines(const std::string &text, std::vector<Line> *lines)
{
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        const std::string line = text.substr(at, end + 1 - at);
        Line l{};
        if (sscanf(line.c_str(), "fd = %d   read:%d", &l.fd, &l.value) != 2 ||
            (l.value != 0 && l.value != 1) || line != printedRead(l.fd, l.value))
            return false;
        lines->push_back(l);
        at = end + 1;
    }
    return true;
}

// Whether text, which began arriving while a cycle may have been under way,
// is the rest of that cycle and then whole cycles, each with a line for
// every entry in order, the last one with level for the toggled pin.
bool wholeCyclesEndingWith(const std::string &text, const std::vector<int> &fds, int level)
{
    std::vector<Line> lines;
    if (!splitLines(text, &lines) || lines.size() < fds.size())
        return false;
    const size_t first = std::find(fds.begin(), fds.end(), lines[0].fd) - fds.begin();
    for (size_t k = 0; k < lines.size(); ++k)
        if (lines[k].fd != fds[(first + k) % fds.size()])
            return false;
    if ((first + lines.size()) % fds.size() != 0)
        return false;
    for (size_t k = lines.size() - fds.size() + 1; k < lines.size(); ++k)
        if (lines[k].value != level)
            return false;
    return true;
}

// Whether text is whole lines of the entries that fds name, in any order.
bool wholeLinesOf(const std::string &text, const std::vector<int> &fds)
{
    std::vector<Line> lines;
    if (!splitLines(text, &lines) || lines.empty())
        return false;
    return std::all_of(lines.begin(), lines.end(),
                       [&](const Line &l) { return std::find(fds.begin(), fds.end(), l.fd) != fds.end(); });
}

struct StallReport {
    bool started;
    bool filled;  // the pipe stopped taking lines
    int followed; // of the toggles after that, those whose level the monitor stored
    bool released;
    bool restarted; // a new start while nobody reads, whose values follow
    bool wholeBeforeDrain;
    int exactAfterDrain; // toggles after the drain whose cycles arrived whole
    bool refilled;
    bool releasedAgain;
    char sample[160]; // text that failed a check
};

void keepSample(StallReport *r, const std::string &text)
{
    snprintf(r->sample, sizeof(r->sample), "%s", text.substr(0, sizeof(r->sample) - 1).c_str());
}

// The application's side in the child. Stdout becomes the write end of a
// small pipe (four pages: a few dozen cycles fill it), in the given
// buffering.
StallReport stallInChild(int bufferMode)
{
    StallReport r{};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    fcntl(out[1], F_SETPIPE_SZ, 4 * sysconf(_SC_PAGESIZE));
    fcntl(out[0], F_SETFL, O_NONBLOCK); // the reader's end, for the drain
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    setvbuf(stdout, nullptr, bufferMode, BUFSIZ);

    WakerFifo waker(kWaker); // holds a value for each start's first read
    addPin(kToggled, "0\n");
    int level = 0;
    const auto toggle = [&] {
        level ^= 1;
        waker.arm();
        writeFile(pinFile(kToggled, "value"), level ? "1\n" : "0\n");
        waker.edge();
        return waitFor([&] { return gpio_val_get_buf(kToggled) == level; });
    };
    const auto fill = [&] {
        for (int i = 0; i < kFillToggles && !takesNothing(STDOUT_FILENO); ++i)
            if (!toggle())
                return false;
        return takesNothing(STDOUT_FILENO);
    };
    const auto stop = [&] {
        const int epollfd = word(g_epoll.epollfd);
        const std::vector<int> fds = entryFds(kCopies + 1);
        gpio_epoll_exit();
        return waitFor([&] { return allClosed(fds, epollfd); });
    };

    const int entries = kCopies + 1;
    r.started = startMonitor(watchedPins()) == 0 && word(g_epoll.sigma_num) == entries;
    if (!r.started)
        return r;
    const std::vector<int> first = entryFds(entries);
    r.filled = fill();
    while (r.filled && r.followed < kStalledToggles && toggle())
        ++r.followed;
    r.released = stop();
    waker.arm();
    r.restarted = startMonitorWhenFree(watchedPins()) == 0 && toggle();
    if (!r.restarted)
        return r; // exits with the pipe full, its reader open and idle

    const std::vector<int> second = entryFds(entries);
    std::vector<int> either = first;
    either.insert(either.end(), second.begin(), second.end());
    const std::string before = drain(out[0]);
    r.wholeBeforeDrain = wholeLinesOf(before, either);
    if (!r.wholeBeforeDrain)
        keepSample(&r, before);
    std::string after;
    while (r.exactAfterDrain < kDrainedToggles && toggle()) {
        if (!waitFor([&] {
                after += drain(out[0]);
                return wholeCyclesEndingWith(after, second, level);
            })) {
            keepSample(&r, after);
            break;
        }
        ++r.exactAfterDrain;
    }

    r.refilled = fill();
    r.releasedAgain = stop();
    return r; // exits with the pipe full, its reader open and idle
}

struct ChildEnd {
    std::optional<StallReport> report;
    bool exited = false; // by itself, with status 0, within the limit
};

// Forks a child that runs body, sends its report and ends with exit(), as
// an application ends; one that has not ended by the limit is killed.
ChildEnd runApplication(const std::function<StallReport()> &body)
{
    ChildEnd end;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return end;
    fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        StallReport r{};
        try {
            r = body();
        } catch (...) {
        }
        if (write(ends[1], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r)))
            close(ends[1]);
        exit(0);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return end;
    }
    StallReport r{};
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + kReportLimit;
    while (got < sizeof(r) && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {ends[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = read(ends[0], reinterpret_cast<char *>(&r) + got, sizeof(r) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(ends[0]);
    if (got == sizeof(r))
        end.report = r;
    int status = 0;
    end.exited = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kExitLimit);
    if (!end.exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    end.exited = end.exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return end;
}

class MonitorOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!freshGpioTree(&why))
            TAVIK_SKIP(why);
    }
};

TEST_F(MonitorOutputTest, AStdoutThatNobodyReadsLosesLinesButNeverTheValuesTheStopOrTheExit)
{
    const std::pair<int, const char *> modes[] = {
        {_IOFBF, "fully buffered, as a pipe is by default"},
        {_IOLBF, "line buffered"},
        {_IONBF, "unbuffered"},
    };
    for (const auto &[mode, what] : modes) {
        SCOPED_TRACE(what);
        std::string why;
        ASSERT_TRUE(freshGpioTree(&why)) << why; // without the last child's FIFO
        const ChildEnd end = runApplication([mode = mode] { return stallInChild(mode); });
        ASSERT_TRUE(end.report.has_value()) << "the child sent no report";
        const StallReport &r = *end.report;
        ASSERT_TRUE(r.started);
        EXPECT_TRUE(r.filled) << "the lines never filled the pipe";
        EXPECT_EQ(r.followed, kStalledToggles) << "the values stopped following the pin";
        EXPECT_TRUE(r.released) << "exit did not end the thread while standard output took nothing";
        EXPECT_TRUE(r.restarted) << "no new start while standard output took nothing";
        if (r.restarted) {
            EXPECT_TRUE(r.wholeBeforeDrain) << "torn or foreign text in the pipe: " << r.sample;
            EXPECT_EQ(r.exactAfterDrain, kDrainedToggles)
                << "after the drain, cycles did not arrive whole: " << r.sample;
            EXPECT_TRUE(r.refilled);
            EXPECT_TRUE(r.releasedAgain);
        }
        EXPECT_TRUE(end.exited) << "the process could not exit while nobody read its standard output";
    }
}

// --- the printer ---------------------------------------------------------------

constexpr char kText[] = "fd = 7   read:1\n";
constexpr size_t kTextLen = sizeof(kText) - 1;
// A pipe's slot holds a page; a write of up to PIPE_BUF takes at most one.
size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

enum class Room { Empty, OneFreeSlot, BytesButNoSlot, Full };

// A pipe in a known state and a stream on its write end, as the printer
// meets one. The write end is non-blocking: a printer that writes where it
// should not gets EAGAIN (the stream's error flag) instead of waiting.
class PipeStream {
public:
    PipeStream(int mode, Room room)
    {
        if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe2");
        stream_ = fdopen(dup(ends_[1]), "w");
        if (stream_ == nullptr)
            throw std::runtime_error("fdopen");
        if (mode == _IONBF)
            setvbuf(stream_, nullptr, _IONBF, 0);
        else
            setvbuf(stream_, buffer_.data(), mode, buffer_.size());
        if (room != Room::Empty)
            fillUp();
        if (room == Room::OneFreeSlot)
            take(pageSize());
        if (room == Room::BytesButNoSlot)
            take(pageSize() - 96); // the first page's rest still holds its slot
        queued_ = queued();
    }
    ~PipeStream()
    {
        __fpurge(stream_);
        fclose(stream_);
        close(ends_[0]);
        close(ends_[1]);
    }
    PipeStream(const PipeStream &) = delete;
    PipeStream &operator=(const PipeStream &) = delete;

    FILE *stream() { return stream_; }
    int writeEnd() const { return ends_[1]; }
    // What reached the pipe since it was laid out.
    std::string arrived()
    {
        take(std::exchange(queued_, 0));
        return drain(ends_[0]);
    }

private:
    void fillUp()
    {
        const std::string page(pageSize(), 'x');
        while (write(ends_[1], page.data(), page.size()) > 0) {
        }
    }
    void take(size_t n)
    {
        std::string sink(n, '\0');
        size_t done = 0;
        ssize_t got;
        while (done < n && (got = read(ends_[0], sink.data() + done, n - done)) > 0)
            done += static_cast<size_t>(got);
    }
    int queued() const
    {
        int n = 0;
        ioctl(ends_[0], FIONREAD, &n);
        return n;
    }

    int ends_[2] = {-1, -1};
    FILE *stream_ = nullptr;
    std::array<char, 2 * PIPE_BUF> buffer_{};
    size_t queued_ = 0;
};

struct PrintCase {
    const char *what;
    int mode;
    size_t pending; // the application's bytes already in the stream's buffer
    Room room;
    bool printed;
};

TEST(PrinterTest, PrintsOnAPipeOnlyWhatItTakesAtOnceAfterWhatTheStreamHolds)
{
    const PrintCase cases[] = {
        {"fully buffered, empty pipe", _IOFBF, 0, Room::Empty, true},
        {"line buffered, empty pipe", _IOLBF, 0, Room::Empty, true},
        {"unbuffered, empty pipe", _IONBF, 0, Room::Empty, true},
        {"fully buffered, one free slot", _IOFBF, 0, Room::OneFreeSlot, true},
        {"the application's buffered text goes out first", _IOFBF, 100, Room::OneFreeSlot, true},
        {"the application's partial line goes out first", _IOLBF, 100, Room::OneFreeSlot, true},
        {"fully buffered, full pipe", _IOFBF, 0, Room::Full, false},
        {"line buffered, full pipe", _IOLBF, 0, Room::Full, false},
        {"unbuffered, full pipe", _IONBF, 0, Room::Full, false},
        {"bytes free in a page still held, no free slot", _IOFBF, 0, Room::BytesButNoSlot, false},
        {"more waiting than a free slot surely takes", _IOFBF, PIPE_BUF - 6, Room::OneFreeSlot, false},
        {"as much waiting, an empty pipe", _IOFBF, PIPE_BUF - 6, Room::Empty, true},
    };
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(c.what);
        PipeStream pipe(c.mode, c.room);
        const std::string pending(c.pending, 'a');
        if (c.pending > 0) {
            ASSERT_EQ(fwrite(pending.data(), 1, pending.size(), pipe.stream()), pending.size());
        }
        ASSERT_EQ(__fpending(pipe.stream()), c.pending) << "the application's text was written already";

        EXPECT_EQ(tavik::printWithoutWaiting(pipe.stream(), kText, kTextLen), c.printed);
        EXPECT_FALSE(ferror(pipe.stream())) << "a write was tried that the pipe could not take";
        if (c.printed) {
            EXPECT_EQ(pipe.arrived(), pending + kText) << "not out at once, or out of order";
            EXPECT_EQ(__fpending(pipe.stream()), 0u);
        } else {
            EXPECT_EQ(pipe.arrived(), "");
            EXPECT_EQ(__fpending(pipe.stream()), c.pending)
                << "a dropped text was kept, or the application's lost";
        }
    }
}

TEST(PrinterTest, ARegularFileTakesTheTextAsItsStreamWouldAndAWideStreamNone)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(tavik::printWithoutWaiting(file, kText, kTextLen));
    EXPECT_EQ(__fpending(file), kTextLen) << "a file's stream buffers as usual";
    fflush(file);
    char back[sizeof(kText)] = {};
    EXPECT_EQ(pread(fileno(file), back, kTextLen, 0), static_cast<ssize_t>(kTextLen));
    EXPECT_STREQ(back, kText);
    fclose(file);

    PipeStream wide(_IOFBF, Room::Empty);
    ASSERT_GT(fwide(wide.stream(), 1), 0);
    EXPECT_FALSE(tavik::printWithoutWaiting(wide.stream(), kText, kTextLen));
    EXPECT_EQ(wide.arrived(), "");
}

// Holds a stream's lock in a thread of its own until destroyed.
class StreamHolder {
public:
    explicit StreamHolder(FILE *stream)
        : stream_(stream), thread_([this] {
              flockfile(stream_);
              held_ = true;
              while (!done_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              funlockfile(stream_);
          })
    {
        while (!held_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StreamHolder()
    {
        done_ = true;
        thread_.join();
    }
    StreamHolder(const StreamHolder &) = delete;
    StreamHolder &operator=(const StreamHolder &) = delete;

private:
    FILE *stream_;
    std::atomic<bool> held_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(PrinterTest, AStreamThatAnotherThreadHoldsIsPassedBy)
{
    for (Room room : {Room::Full, Room::Empty}) {
        SCOPED_TRACE(room == Room::Full ? "its holder may wait in a write for ever" : "its holder keeps it");
        PipeStream pipe(_IOLBF, room);
        {
            const StreamHolder holder(pipe.stream());
            EXPECT_FALSE(tavik::printWithoutWaiting(pipe.stream(), kText, kTextLen));
        }
        EXPECT_EQ(pipe.arrived(), "");
        if (room == Room::Empty) {
            EXPECT_TRUE(tavik::printWithoutWaiting(pipe.stream(), kText, kTextLen)) << "once let go";
            EXPECT_EQ(pipe.arrived(), kText);
        }
    }
}

TEST(PrinterTest, AnErrorReportReadsAsPerrorsAndLeavesTheStreamsOrientation)
{
    const std::string report = std::string("epoll_wait:: ") + strerror(EINTR) + "\n";
    enum class Stream { NotUsedYet, BytesWaiting, Wide, FullPipe };
    const std::pair<Stream, const char *> cases[] = {
        {Stream::NotUsedYet, "a stream not used yet stays unoriented"},
        {Stream::BytesWaiting, "after the bytes that wait in it"},
        {Stream::Wide, "a wide stream"},
        {Stream::FullPipe, "a full pipe gets nothing"},
    };
    for (const auto &[kind, what] : cases) {
        SCOPED_TRACE(what);
        PipeStream pipe(_IOFBF, kind == Stream::FullPipe ? Room::Full : Room::Empty);
        std::string expected = kind == Stream::FullPipe ? "" : report;
        if (kind == Stream::BytesWaiting) {
            fputs("app ", pipe.stream());
            expected = "app " + report;
        }
        const int orientation = kind == Stream::Wide ? fwide(pipe.stream(), 1) : fwide(pipe.stream(), 0);
        errno = EINTR;
        tavik::reportError(pipe.stream(), "epoll_wait:");
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(pipe.arrived(), expected);
        EXPECT_EQ(fwide(pipe.stream(), 0), orientation);
        EXPECT_FALSE(ferror(pipe.stream()));
    }
}

TEST(PrinterTest, ALineComesOutAsOnePieceOrNotAtAll)
{
    {
        PipeStream pipe(_IOLBF, Room::OneFreeSlot);
        {
            tavik::DiagnosticBatch batch(pipe.stream());
            tavik::DiagnosticLine line(batch);
            line.add("fd = %d   ", 7);
            EXPECT_EQ(pipe.arrived(), "") << "out before the line ended";
            line.add("read:%d\n", 1);
        }
        EXPECT_EQ(pipe.arrived(), kText);
    }
    {
        PipeStream pipe(_IOLBF, Room::Empty);
        {
            tavik::DiagnosticBatch batch(pipe.stream());
            tavik::DiagnosticLine line(batch);
            line.add("fd = %d   ", 7);
            line.add("%s\n", std::string(80, 'r').c_str()); // more than a line holds
        }
        EXPECT_EQ(pipe.arrived(), "") << "a part of the line came out";
    }
}

// A cycle's lines go out together, in pieces of whole lines that each fit
// one write a pipe takes at once.
TEST(PrinterTest, ACyclesLinesGoOutInPiecesOfWholeLines)
{
    PipeStream pipe(_IOLBF, Room::Empty);
    std::string expected;
    std::string got;
    {
        tavik::DiagnosticBatch batch(pipe.stream());
        for (int i = 0; i < 300; ++i) {
            tavik::DiagnosticLine line(batch);
            line.add("fd = %d   ", 1000 + i);
            line.add("read:%d\n", i % 2);
            expected += "fd = " + std::to_string(1000 + i) + "   read:" + std::to_string(i % 2) + "\n";
        }
        got = pipe.arrived();
        EXPECT_GT(got.size(), 0u) << "nothing went out while the batch filled";
        EXPECT_LT(got.size(), expected.size()) << "the last piece waits for the batch's end";
        EXPECT_LE(got.size(), size_t{PIPE_BUF});
        EXPECT_EQ(got.back(), '\n') << "a piece ended inside a line";
    }
    got += pipe.arrived();
    EXPECT_EQ(got, expected);
}

} // namespace
