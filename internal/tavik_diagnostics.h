// SPDX-License-Identifier: MIT
// Diagnostics printed by a thread that must never wait for them, private to
// the library's sources. A text goes to its stream only when that can be
// done at once; otherwise it is dropped, whole.
#ifndef TAVIK_DIAGNOSTICS_H
#define TAVIK_DIAGNOSTICS_H

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavik {

// How long a print waits for another thread to let go of the stream, while
// the descriptor still takes output (that holder is printing, not stuck).
inline constexpr int64_t kStreamPatienceNs = 1000000;

// Whether len bytes written to fd (of the kind st tells) now are all taken
// without waiting, as long as nobody else writes to it meanwhile. A pipe
// with a free slot takes a write of up to PIPE_BUF, since a slot holds a
// page; the room left in partly filled slots cannot be told from the count
// of queued bytes, so more than that surely fits only an empty pipe.
// Elsewhere (a terminal, a socket) POLLOUT is all there is to go by.
inline bool descriptorTakes(int fd, const struct stat &st, size_t len)
{
    if (S_ISREG(st.st_mode) || len == 0)
        return true;
    pollfd ready = {fd, POLLOUT, 0};
    const bool writable = poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
    if (!writable || !S_ISFIFO(st.st_mode) || len <= PIPE_BUF)
        return writable;
    int queued = -1;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && size > 0 && len <= static_cast<size_t>(size);
}

inline bool descriptorTakes(int fd, size_t len)
{
    struct stat st;
    return fstat(fd, &st) == 0 && descriptorTakes(fd, st, len);
}

inline int64_t monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Takes the stream's lock, or gives up: at once when its descriptor takes
// nothing (the holder may be waiting in a write to it, for ever), after a
// moment when it does (the holder is printing and lets go soon).
[[gnu::cold]] inline bool lockStreamBriefly(FILE *stream)
{
    const int64_t start = monotonicNs();
    while (ftrylockfile(stream) != 0) {
        const int fd = fileno_unlocked(stream);
        if (fd < 0 || !descriptorTakes(fd, 1) || monotonicNs() - start > kStreamPatienceNs)
            return false;
        sched_yield();
    }
    return true;
}

// With the stream locked. A regular file takes the text as fputs would. Any
// other descriptor gets it only if it takes what the stream holds and the
// text at once, and then at once: left in the buffer, the text would wait
// for a later flush that could block (at the latest the one at exit).
[[gnu::cold]] inline bool putLocked(FILE *stream, const char *text, size_t len)
{
    if (fwide(stream, 0) > 0)
        return false; // a wide stream takes no bytes; printf fails there too
    const int fd = fileno_unlocked(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return fwrite_unlocked(text, 1, len, stream) == len;
    if (!descriptorTakes(fd, st, __fpending(stream) + len))
        return false;
    return fwrite_unlocked(text, 1, len, stream) == len && fflush_unlocked(stream) == 0;
}

// Prints len bytes of text on stream, after whatever the stream holds, if
// that can be done without waiting; true when it was. Safe from any thread.
[[gnu::cold]] inline bool printWithoutWaiting(FILE *stream, const char *text, size_t len)
{
    if (!lockStreamBriefly(stream))
        return false;
    const bool printed = putLocked(stream, text, len);
    funlockfile(stream);
    return printed;
}

// perror(prefix) on stream, without waiting: "prefix: message\n" for the
// error in errno, which it keeps. Like perror it leaves the stream's
// orientation alone: a stream that is not byte-oriented (not used yet, or
// wide) is passed by, the text written straight to its descriptor, when
// nothing waits in it.
[[gnu::cold]] inline void reportError(FILE *stream, const char *prefix)
{
    const int err = errno;
    char message[128];
    char text[192];
    const int len =
        snprintf(text, sizeof(text), "%s: %s\n", prefix, strerror_r(err, message, sizeof(message)));
    if (len > 0 && static_cast<size_t>(len) < sizeof(text) && lockStreamBriefly(stream)) {
        const size_t n = static_cast<size_t>(len);
        if (fwide(stream, 0) < 0) {
            (void)putLocked(stream, text, n);
        } else {
            const int fd = fileno_unlocked(stream);
            if (fd >= 0 && __fpending(stream) == 0 && descriptorTakes(fd, n)) {
                const ssize_t written = write(fd, text, n);
                (void)written; // a report that cannot be written has nowhere else to go
            }
        }
        funlockfile(stream);
    }
    errno = err;
}

// The diagnostic lines of one cycle, printed together in pieces of at most
// PIPE_BUF bytes, each of whole lines: a check and a write per piece rather
// than per line. What is left goes out when the batch goes out of scope.
class DiagnosticBatch {
public:
    explicit DiagnosticBatch(FILE *stream) : stream_(stream) {}
    ~DiagnosticBatch() { flush(); }
    DiagnosticBatch(const DiagnosticBatch &) = delete;
    DiagnosticBatch &operator=(const DiagnosticBatch &) = delete;

    void append(const char *line, size_t len)
    {
        if (len > sizeof(text_))
            return;
        if (len > sizeof(text_) - len_)
            flush();
        memcpy(text_ + len_, line, len);
        len_ += len;
    }
    void flush()
    {
        if (len_ > 0)
            (void)printWithoutWaiting(stream_, text_, len_);
        len_ = 0;
    }

private:
    FILE *stream_;
    char text_[PIPE_BUF];
    size_t len_ = 0;
};

// The texts of one diagnostic line, formatted into the line itself and
// handed to the batch as one piece when it goes out of scope, so that the
// line comes out whole or not at all.
class DiagnosticLine {
public:
    explicit DiagnosticLine(DiagnosticBatch &batch) : batch_(batch) {}
    ~DiagnosticLine()
    {
        if (len_ > 0 && !broken_)
            batch_.append(text_, len_);
    }
    DiagnosticLine(const DiagnosticLine &) = delete;
    DiagnosticLine &operator=(const DiagnosticLine &) = delete;

    // Appends a formatted text. One that does not fit drops the line.
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text_ + len_, sizeof(text_) - len_, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text_) - len_)
            broken_ = true;
        else
            len_ += static_cast<size_t>(n);
    }

private:
    DiagnosticBatch &batch_;
    char text_[64];
    size_t len_ = 0;
    bool broken_ = false;
};

} // namespace tavik

#endif
