// SPDX-License-Identifier: MIT
/**
 * @file
 * Rate-limited syslog statements.
 *
 * Each use of LOG_RL_ERR or LOG_RL_DEBUG is a statement with its own time
 * stamp. An entry reads `pid:<pid> <file>:<line> <message>`; the message is
 * cut to 4095 characters. The message arguments are evaluated only when an
 * entry is written. openlog() is never called: the host's ident and options
 * apply. Two threads executing one statement at once may both write an entry.
 * A statement leaves errno as it found it.
 *
 * In a process that closed descriptors 0 to 2 (a daemon), the C library's
 * syslog() would open its socket on the lowest free one, and whatever the
 * process then prints would go to the log. While an entry is written, each
 * free one of them holds /dev/null, closed again right after: the socket
 * lands above 2. A silenced execution does none of this. Another thread that
 * opens a descriptor in that moment gets one above 2 as well; one that
 * dup2()s onto a held number keeps what it put there.
 *
 * Calls tavik_clocke_get_time_monotonic_ms() and get_log_rate_limit(): the
 * host process's where it defines them, else those of libtavik_utils. A
 * program that uses these statements itself defines them or links
 * libtavik_utils.
 */
#ifndef TAVIK_LOG_H
#define TAVIK_LOG_H

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "tavik_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Least time in ms between two entries of one LOG_RL_DEBUG statement. */
int64_t get_log_rate_limit(void);

/** Declared for the host; no code of libtavik_hal reads or writes it. */
extern int64_t g_log_rate_limit;

#ifdef __cplusplus
}
#endif

/** Least time in ms between two entries of one LOG_RL_ERR statement: it writes
 * when more than 9,999 ms have passed. */
#define TAVIK_LOG_ERR_INTERVAL_MS ((int64_t)10000)

/* Strict ISO C hides the POSIX name; glibc's own is always there. */
#ifdef O_CLOEXEC
#define TAVIK_LOG_CLOEXEC_ O_CLOEXEC
#else
#define TAVIK_LOG_CLOEXEC_ __O_CLOEXEC
#endif

/* Puts /dev/null on each free one of descriptors 0 to 2; returns those it
 * holds, a bit each. Close-on-exec, so that a program started meanwhile does
 * not get them as its standard streams. */
static inline unsigned tavik_log_hold_standard_fds_(void)
{
    unsigned held = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        const int holder = open("/dev/null", O_RDWR | TAVIK_LOG_CLOEXEC_);
        if (holder < 0)
            break;
        if (holder > 2) { /* another thread took the free ones meanwhile */
            close(holder);
            break;
        }
        held |= 1u << holder;
    }
    return held;
}

/* Closes the holders again; one that lost its close-on-exec flag was
 * replaced by another thread's dup2() and belongs to that thread now. */
static inline void tavik_log_release_standard_fds_(unsigned held)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if ((held & (1u << fd)) == 0)
            continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) != 0)
            close(fd);
    }
}

/* Room for a source file's path (strict ISO C has no PATH_MAX). */
#define TAVIK_LOG_PATH_SIZE_ 4096

/* Formats and writes one entry of a statement from the source file's path,
 * leaving errno as the caller had it. Not inlined: one copy per source file
 * instead of one per statement, on a path that runs at most once per
 * interval. */
/** @cond TAVIK_INTERNAL */
static void tavik_log_write_(int prio, const char *file, int line, const char *format, ...)
    __attribute__((noinline, cold, unused, format(printf, 4, 5)));
/** @endcond */
static void tavik_log_write_(int prio, const char *file, int line, const char *format, ...)
{
    const int saved = errno;
    char message[4096];
    memset(message, 0, sizeof(message));
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args); /* %m: the caller's errno */
    va_end(args);
    char path[TAVIK_LOG_PATH_SIZE_]; /* basename may write into its argument */
    snprintf(path, sizeof(path), "%s", file);
    const unsigned held = tavik_log_hold_standard_fds_();
    syslog(prio, "pid:%d %s:%d %s", (int)getpid(), basename(path), line, message);
    tavik_log_release_standard_fds_(held);
    errno = saved;
}

/*
 * One execution: the clock first, then the interval (for the debug form the
 * host's rate limit, asked every time). The time stamp is read and written
 * with relaxed atomics: two threads in one statement may both write an entry,
 * but never see a torn value. The elapsed time uses wrapping arithmetic so
 * that an odd clock cannot make the subtraction overflow. The locals but
 * the time stamp, whose name logTimeStamp___LINE__ is fixed, carry the
 * project's prefix and a trailing underscore, so that a caller's own
 * variables in the arguments are the ones logged.
 */
#define TAVIK_LOG_RL_(prio, intervalExpr, ...)                                              \
    do {                                                                                    \
        static int64_t logTimeStamp___LINE__ = 0;                                           \
        const int64_t tavikNow_ = tavik_clocke_get_time_monotonic_ms();                     \
        const int64_t tavikInterval_ = (intervalExpr);                                      \
        const int64_t tavikElapsed_ =                                                       \
            (int64_t)((uint64_t)tavikNow_ -                                                 \
                      (uint64_t)__atomic_load_n(&logTimeStamp___LINE__, __ATOMIC_RELAXED)); \
        if (tavikElapsed_ >= tavikInterval_) {                                              \
            tavik_log_write_((prio), __FILE__, __LINE__, __VA_ARGS__);                      \
            __atomic_store_n(&logTimeStamp___LINE__, tavikNow_, __ATOMIC_RELAXED);          \
        }                                                                                   \
    } while (0)

/** LOG_RL_ERR(fmt, ...): a syslog entry at LOG_USER | LOG_ERR (11) from
 * printf-style arguments, at most one entry per 10,000 ms per statement. */
#define LOG_RL_ERR(...) TAVIK_LOG_RL_(LOG_USER | LOG_ERR, TAVIK_LOG_ERR_INTERVAL_MS, __VA_ARGS__)

/** LOG_RL_DEBUG(fmt, ...): a syslog entry at LOG_USER | LOG_DEBUG (15) from
 * printf-style arguments, at most one entry per get_log_rate_limit() ms per
 * statement (asked anew at every execution; 0 or less lets all through). */
#define LOG_RL_DEBUG(...) TAVIK_LOG_RL_(LOG_USER | LOG_DEBUG, get_log_rate_limit(), __VA_ARGS__)

#endif /* TAVIK_LOG_H */
