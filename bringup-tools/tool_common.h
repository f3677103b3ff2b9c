// SPDX-License-Identifier: MIT
/*
 * What the three bring-up tools share: messages and exit statuses, the
 * command line (options anywhere, commands), strict number parsing, a
 * standard output of their own, stop signals, waits and time stamps.
 *
 * Exit statuses: 0 success, 1 a failed operation (one line on standard
 * error naming the operation and the cause), 2 a usage error (one line,
 * then a pointer to --help, on standard error), decided before anything is
 * touched.
 */
#ifndef TOOL_COMMON_H
#define TOOL_COMMON_H

#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdnoreturn.h>
#include <time.h>

enum { TOOL_EXIT_OK = 0, TOOL_EXIT_FAILED = 1, TOOL_EXIT_USAGE = 2 };

#define TOOL_COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

/* A tool's name and usage text, for its messages. */
typedef struct {
    const char *name;
    const char *usage; /* the synopsis lines, each ending in a newline */
    /* The operand that stands before the command ("device"), as messages
     * name it; NULL where the command comes first. */
    const char *lead;
} ToolInfo;

/* Takes the process's standard output for the tool's own lines and points
 * descriptor 1, which the library's diagnostics go to, at /dev/null. Call it
 * first, before anything prints. */
void tool_start(const ToolInfo *info);

/* Where the tool's own lines go: the standard output the tool was given. */
FILE *tool_out(void);

/* Points descriptor 1, where the library prints, at fd instead. */
void tool_route_library_output(int fd);

/* Flushes the tool's output and returns the exit status: status, or 1 when
 * the output could not be written. */
int tool_finish(int status);

/* "NAME: MESSAGE" and "Try 'NAME --help'." on standard error, exit 2. */
noreturn void tool_usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* "NAME: OPERATION: CAUSE" on standard error, exit 1. The cause is the text
 * of errnum, or detail when errnum is 0 (the library failed without a
 * system error). */
noreturn void tool_fail(const char *operation, int errnum, const char *detail);

/* Receives one option and its value (NULL for an option without one). */
typedef void (*ToolOptionFn)(int option, const char *value);

/* Parses the options of the whole line, wherever they stand, as getopt
 * does: letters as in getopt's option string (a colon after one that takes
 * a value), each handed to take in order; "--" ends them. --help (or -h)
 * prints the usage and --version the version, both with exit 0. An unknown
 * option or a missing value is a usage error; the message of an unknown
 * one adds that an operand beginning with '-' follows "--". Returns the index of the first
 * operand: the operands are argv[index..argc-1], in their order. */
int tool_parse_options(int argc, char **argv, const char *letters, ToolOptionFn take);

/* One command of a tool: its word, the option letters it takes, and what
 * runs it with its operands (argv[0] is the word). */
typedef struct {
    const char *name;
    const char *options;
    int (*run)(int argc, char **argv);
} ToolCommand;

/* Runs the command that argv[0] names (argv[1] after the tool's lead
 * operand) with the operands from the command on, and returns
 * tool_finish() of its status. A missing or unknown command (its message
 * lists the commands, or says that the lead operand comes first when that
 * names a command), or an option given that the command does not take, is
 * a usage error. */
int tool_run_command(int argc, char **argv, const ToolCommand *commands, size_t count);

/* Parses all of text as a decimal number in min..max. */
bool tool_parse_long(const char *text, long min, long max, long *value);

/* The value of -n COUNT, a number above 0; anything else is a usage error. */
long tool_parse_count(const char *text);

/* The value of a hexadecimal digit, -1 for anything else. */
int tool_hex_digit(char c);

/* Parses all of text, 1 to 8 hexadecimal digits, into value. */
bool tool_parse_hex32(const char *text, size_t len, uint32_t *value);

/* Stop signals: SIGINT and SIGTERM are blocked and set a flag; the waits
 * below let them in. */
void tool_catch_stop_signals(void);
bool tool_stop_requested(void);

/* Waits until fd is readable (POLLIN) or writable (POLLOUT), as events
 * says, at most timeout_ms (-1: no bound), or a stop signal arrives.
 * Returns 1 ready (or hung up), 0 time out, -1 stopped; a failed wait ends
 * the tool with status 1. */
int tool_wait_for(int fd, short events, int timeout_ms);
int tool_wait_readable(int fd, int timeout_ms);
/* The same for several descriptors at once: their revents tell which. */
int tool_wait_any(struct pollfd *fds, unsigned count, int timeout_ms);

/* Sleeps ms milliseconds (0: only lets a pending stop signal in). Returns
 * 0, or -1 when a stop signal came. */
int tool_pause(int ms);

/* Milliseconds on the monotonic clock, for deadlines. */
long long tool_now_ms(void);

/* t as "SECONDS.MICROSECONDS"; width pads the seconds with zeros to that
 * many digits. */
void tool_format_stamp(const struct timespec *t, int width, char *buf, size_t size);

/* candump's relative stamps (-t d, -t z): whole microseconds, never below
 * zero, counted from the first stamp's time or, for a delta, from the
 * previous one's. Zero-initialise it, then set delta. */
typedef struct {
    bool delta;
    bool started;
    long long base_us;
} ToolRelativeStamp;

/* when, relative as s counts it, as "SSS.UUUUUU" (candump's widths). */
void tool_format_relative_stamp(ToolRelativeStamp *s, const struct timespec *when, char *buf, size_t size);

#endif /* TOOL_COMMON_H */
