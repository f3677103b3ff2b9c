// SPDX-License-Identifier: MIT
/*
 * What the bring-up tools share: messages and exit statuses, the command
 * line, number parsing, the split of standard output between the tool and
 * the library, stop signals, waits and time stamps.
 */
#include "tool_common.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tavik_utils.h"

#ifndef TAVIK_VERSION
#error "TAVIK_VERSION names the project's version"
#endif

static const char kPackageName[] = "tavik-hal";
static const char kDevNull[] = "/dev/null";
static const char kHelpHint[] = "Try '%s --help'.\n";
/* getopt_long's values for the long options, outside every letter. */
enum { kOptHelp = 0x100, kOptVersion };

static const ToolInfo *g_tool;
static FILE *g_out;
static volatile sig_atomic_t g_stop;
static sigset_t g_waitMask; /* the mask a wait runs with: stop signals open */
static char g_given[32];    /* the option letters on the line, each once */

static noreturn void failStart(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", g_tool->name, what, strerror(errno));
    exit(TOOL_EXIT_FAILED);
}

void tool_start(const ToolInfo *info)
{
    g_tool = info;
    /* The library prints diagnostics on descriptor 1 (the GPIO monitor's
     * per-pin lines, for one); the tool's own lines must stay apart so that
     * they can be piped. Close-on-exec: the link commands' shell must not
     * write into it either. */
    const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out < 0)
        failStart("standard output");
    g_out = fdopen(out, "w");
    if (g_out == NULL)
        failStart("standard output");
    const int null = open(kDevNull, O_WRONLY | O_CLOEXEC);
    if (null < 0)
        failStart(kDevNull);
    tool_route_library_output(null);
    close(null);
}

FILE *tool_out(void) { return g_out; }

void tool_route_library_output(int fd)
{
    fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0)
        failStart("standard output");
}

int tool_finish(int status)
{
    if (fflush(g_out) != 0 || ferror(g_out)) {
        fprintf(stderr, "%s: standard output: %s\n", g_tool->name, strerror(errno));
        return TOOL_EXIT_FAILED;
    }
    return status;
}

static noreturn void answerAndExit(bool version)
{
    if (version)
        fprintf(g_out, "%s (%s) %s\n", g_tool->name, kPackageName, TAVIK_VERSION);
    else
        fputs(g_tool->usage, g_out);
    exit(tool_finish(TOOL_EXIT_OK));
}

void tool_usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", g_tool->name);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fprintf(stderr, kHelpHint, g_tool->name);
    exit(TOOL_EXIT_USAGE);
}

void tool_fail(const char *operation, int errnum, const char *detail)
{
    fflush(g_out); /* what was printed before the failure stays in order */
    fprintf(stderr, "%s: %s: %s\n", g_tool->name, operation, errnum != 0 ? strerror(errnum) : detail);
    exit(TOOL_EXIT_FAILED);
}

int tool_parse_options(int argc, char **argv, const char *letters, ToolOptionFn take)
{
    static const struct option kLongOptions[] = {
        {"help", no_argument, NULL, kOptHelp},
        {"version", no_argument, NULL, kOptVersion},
        {NULL, 0, NULL, 0},
    };
    /* ':' first: a missing value is told apart from an unknown option. No
     * '+': the options may stand after the operands. */
    char optstring[64];
    if (snprintf(optstring, sizeof(optstring), ":h%s", letters) >= (int)sizeof(optstring))
        abort(); /* a tool's own table */
    opterr = 0;
    optind = 0; /* glibc: a fresh scan of this vector */
    int opt;
    while ((opt = getopt_long(argc, argv, optstring, kLongOptions, NULL)) != -1) {
        if (opt == kOptHelp || opt == 'h') {
            answerAndExit(false);
        } else if (opt == kOptVersion) {
            answerAndExit(true);
        } else if (opt == ':') {
            tool_usage_error("option -%c wants a value", optopt);
        } else if (opt == '?') {
            if (optopt != 0)
                tool_usage_error("unknown option -%c (an operand that begins with '-' follows '--')", optopt);
            tool_usage_error("unknown option '%s'", argv[optind - 1]);
        } else {
            if (strchr(g_given, opt) == NULL && strlen(g_given) < sizeof(g_given) - 1)
                g_given[strlen(g_given)] = (char)opt;
            take(opt, optarg);
        }
    }
    return optind;
}

static const ToolCommand *findCommand(const char *word, const ToolCommand *commands, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (strcmp(word, commands[i].name) == 0)
            return &commands[i];
    return NULL;
}

int tool_run_command(int argc, char **argv, const ToolCommand *commands, size_t count)
{
    const int lead = g_tool->lead != NULL ? 1 : 0;
    if (argc < 1 && lead)
        tool_usage_error("a %s and a command are missing", g_tool->lead);
    if (argc < 1 + lead)
        tool_usage_error("a command is missing");
    const char *word = argv[lead];
    const ToolCommand *command = findCommand(word, commands, count);
    if (command == NULL && lead && findCommand(argv[0], commands, count) != NULL)
        tool_usage_error("unknown command '%s': the %s comes first, as in '%s %s %s'", word, g_tool->lead,
                         g_tool->name, word, argv[0]);
    if (command == NULL) {
        char names[128] = "";
        for (size_t i = 0; i < count; ++i)
            snprintf(names + strlen(names), sizeof(names) - strlen(names), "%s%s", i > 0 ? ", " : "",
                     commands[i].name);
        tool_usage_error("unknown command '%s' (the commands: %s)", word, names);
    }
    argc -= lead;
    argv += lead;
    for (const char *o = g_given; *o != '\0'; ++o)
        if (strchr(command->options, *o) == NULL)
            tool_usage_error("%s takes no option -%c", command->name, *o);
    return tool_finish(command->run(argc, argv));
}

long tool_parse_count(const char *text)
{
    long count = 0;
    if (!tool_parse_long(text, 1, LONG_MAX, &count))
        tool_usage_error("-n wants a count above 0, not '%s'", text);
    return count;
}

bool tool_parse_long(const char *text, long min, long max, long *value)
{
    /* Digits only: no sign, blanks or base prefix that strtol would take. */
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = NULL;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

int tool_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool tool_parse_hex32(const char *text, size_t len, uint32_t *value)
{
    if (len == 0 || len > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        const int d = tool_hex_digit(text[i]);
        if (d < 0)
            return false;
        v = (v << 4) | (uint32_t)d;
    }
    *value = v;
    return true;
}

static void noteStop(int sig)
{
    (void)sig;
    g_stop = 1;
}

void tool_catch_stop_signals(void)
{
    /* Blocked except while a wait runs, so that a signal between the check
     * of the flag and the wait cannot be lost. */
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

bool tool_stop_requested(void) { return g_stop != 0; }

int tool_wait_for(int fd, short events, int timeout_ms)
{
    struct pollfd p = {.fd = fd, .events = events, .revents = 0};
    return tool_wait_any(fd >= 0 ? &p : NULL, fd >= 0 ? 1 : 0, timeout_ms);
}

int tool_wait_readable(int fd, int timeout_ms) { return tool_wait_for(fd, POLLIN, timeout_ms); }

int tool_wait_any(struct pollfd *fds, unsigned count, int timeout_ms)
{
    const long long deadline = tool_now_ms() + timeout_ms;
    for (;;) {
        if (g_stop)
            return -1;
        /* What is left after an interruption: a signal that is no stop
         * must not stretch the wait. */
        const long long left = timeout_ms < 0 ? 0 : deadline - tool_now_ms();
        struct timespec bound = {.tv_sec = left > 0 ? (time_t)(left / 1000) : 0,
                                 .tv_nsec = left > 0 ? (long)(left % 1000) * 1000000L : 0};
        const int rc = ppoll(fds, count, timeout_ms < 0 ? NULL : &bound, &g_waitMask);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            tool_fail("poll", errno, NULL);
    }
}

int tool_pause(int ms) { return tool_wait_for(-1, 0, ms) < 0 ? -1 : 0; }

/* The default host clock of libtavik_utils, which the tools link: the
 * tools install no clock of their own. */
long long tool_now_ms(void) { return tavik_clocke_get_time_monotonic_ms(); }

enum { kUsPerS = 1000000, kNsPerUs = 1000, kRelativeSecondsWidth = 3 };

void tool_format_stamp(const struct timespec *t, int width, char *buf, size_t size)
{
    snprintf(buf, size, "%0*lld.%06ld", width, (long long)t->tv_sec, t->tv_nsec / kNsPerUs);
}

void tool_format_relative_stamp(ToolRelativeStamp *s, const struct timespec *when, char *buf, size_t size)
{
    const long long now = (long long)when->tv_sec * kUsPerS + when->tv_nsec / kNsPerUs;
    if (!s->started) {
        s->base_us = now;
        s->started = true;
    }
    const long long diff = now > s->base_us ? now - s->base_us : 0;
    const struct timespec t = {.tv_sec = (time_t)(diff / kUsPerS),
                               .tv_nsec = (long)(diff % kUsPerS) * kNsPerUs};
    tool_format_stamp(&t, kRelativeSecondsWidth, buf, size);
    if (s->delta)
        s->base_us = now;
}
