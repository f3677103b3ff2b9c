// SPDX-License-Identifier: MIT
// The printer of the monitor's diagnostics, over pipes in known states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tavik_diagnostics.h"

namespace {

// --- the printer ---------------------------------------------------------------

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
            tavik::DiagnosticLine line(pipe.stream());
            line.add("fd = %d   ", 7);
            EXPECT_EQ(pipe.arrived(), "") << "out before the line ended";
            line.add("read:%d\n", 1);
        }
        EXPECT_EQ(pipe.arrived(), kText);
    }
    {
        PipeStream pipe(_IOLBF, Room::Empty);
        {
            tavik::DiagnosticLine line(pipe.stream());
            line.add("fd = %d   ", 7);
            line.add("%s\n", std::string(80, 'r').c_str()); // more than a line holds
        }
        EXPECT_EQ(pipe.arrived(), "") << "a part of the line came out";
    }
}

} // namespace
