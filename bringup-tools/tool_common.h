// SPDX-License-Identifier: MIT
/*
 * What the three bring-up tools share: messages and exit statuses, strict
 * number parsing, a standard output of their own, stop signals and time
 * stamps.
 *
 * Exit statuses: 0 success, 1 a failed operation (one line on standard
 * error naming the operation and the cause), 2 a usage error (a message,
 * then the usage, on standard error), decided before anything is touched.
 */
#ifndef TOOL_COMMON_H
#define TOOL_COMMON_H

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

/* --help and --version as argv[1]: prints and exits 0. */
void tool_answer_help_and_version(int argc, char **argv);

/* "NAME: MESSAGE", the usage, exit 2. */
noreturn void tool_usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* "NAME: OPERATION: CAUSE" on standard error, exit 1. The cause is the text
 * of errnum, or detail when errnum is 0 (the library failed without a
 * system error). */
noreturn void tool_fail(const char *operation, int errnum, const char *detail);

/* Parses all of text as a decimal number in min..max. */
bool tool_parse_long(const char *text, long min, long max, long *value);

/* One command of a tool: its word and what runs it, with the word in
 * argv[0] (where getopt wants a name). */
typedef struct {
    const char *name;
    int (*run)(int argc, char **argv);
} ToolCommand;

/* Runs the command that argv[1] names and returns tool_finish() of its
 * status; a missing or unknown command, or an unknown option, is a usage
 * error (exit 2). */
int tool_run_command(int argc, char **argv, const ToolCommand *commands, size_t count);

/* Parses a command's options from argv[1] on, as getopt does with a fresh
 * scan: -n COUNT (a number above 0) into *count, and -l into *logFormat
 * where logFormat is not NULL (else -l is unknown). Usage errors exit 2.
 * Returns the index of the first operand. */
int tool_parse_count_options(int argc, char **argv, long *count, bool *logFormat);

/* The value of a hexadecimal digit, -1 for anything else. */
int tool_hex_digit(char c);

/* Parses all of text, 1 to 8 hexadecimal digits, into value. */
bool tool_parse_hex32(const char *text, size_t len, uint32_t *value);

/* Stop signals: SIGINT and SIGTERM are blocked and set a flag; a wait
 * through tool_wait_readable lets them in. */
void tool_catch_stop_signals(void);
bool tool_stop_requested(void);

/* Waits until fd is readable, at most timeout_ms (-1: no bound), or a stop
 * signal arrives. Returns 1 readable (or hung up), 0 time out, -1 stopped;
 * a failed wait ends the tool with status 1. */
int tool_wait_readable(int fd, int timeout_ms);

/* The time of clock as "SECONDS.MICROSECONDS"; width pads the seconds with
 * zeros to that many digits. */
void tool_format_time(clockid_t clock, int width, char *buf, size_t size);

#endif /* TOOL_COMMON_H */
