// SPDX-License-Identifier: MIT
/*
 * tavik-can: CAN channels from a shell, through the library's CAN calls, in
 * can-utils' notations: frames as cansend takes them, candump's default
 * lines and its log format, a load generator in cangen's manner.
 */
#include <errno.h>
#include <limits.h>
#include <linux/can.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_base.h"
#include "can_inf.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-can",
    .usage = "usage: tavik-can send CHANNEL FRAME...\n"
             "       tavik-can dump [-n COUNT] [-l | -t a|d|z|A] CHANNEL [ID:MASK...]\n"
             "       tavik-can gen [-g MS] [-n COUNT] [-I ID] [-L LEN] CHANNEL\n"
             "       tavik-can bitrate CHANNEL RATE\n"
             "       tavik-can reopen CHANNEL\n"
             "       tavik-can state CHANNEL\n"
             "       tavik-can --help | --version\n"
             "CHANNEL is 0, 1 or 2, or the interface's name (lnxcan1, lnxcan2, can2);\n"
             "FRAME is ID#DATA in hex, ID of 3 digits (standard) or 8 (extended),\n"
             "0 to 8 data bytes, '.' allowed between bytes. Options may stand anywhere.\n"
             "gen: -g gap in ms (200), -n frames (no end), -I ID, r random or i counting\n"
             "up (r), -L LEN 0 to 8, r or i (r); the data bytes count the frames.\n",
};

enum {
    kChannelCount = TOOL_COUNT_OF(g_baseInfo),
    kSendOk = 16, /* can_send's result for a frame written */
    kMaxDlc = 8,
    kStdIdDigits = 3,
    kExtIdDigits = 8,
    kLogSecondsWidth = 10,
    kRelativeSecondsWidth = 3,
};
enum { kDefaultGapMs = 200, kMaxGapMs = 3600000 };
static const uint32_t kStdIdMax = 0x7FF;
static const uint32_t kExtIdMax = 0x1FFFFFFF;
static const char kIdDelimiter = '#';
static const char kByteSeparator = '.';
static const char kFilterDelimiter = ':';
/* candump's default line: the interface, then the frame. Standard identifiers
 * are indented to the width of extended ones once one of those was seen. */
#define LINE_LEAD_FMT "  %s  "
static const char kStdIdIndent[] = "     ";
static const char kDateFormat[] = "%Y-%m-%d %H:%M:%S";
static const char kNoCanHere[] = "this kernel has no CAN support; run tavik-can on the controller or on the "
                                 "virtual controller (virtual-controller/run)";
/* The controller states in ip's words, by CanBusStateValue. */
static const char *const kBusStateNames[] = {
    [CAN_BUS_ERROR_ACTIVE] = "ERROR-ACTIVE",
    [CAN_BUS_ERROR_WARNING] = "ERROR-WARNING",
    [CAN_BUS_ERROR_PASSIVE] = "ERROR-PASSIVE",
    [CAN_BUS_OFF] = "BUS-OFF",
    [CAN_BUS_STOPPED] = "STOPPED",
    [CAN_BUS_SLEEPING] = "SLEEPING",
};
static const char kCountersHeader[] = "re-started bus-errors arbit-lost error-warn error-pass bus-off\n";
static const char kNotController[] = "no controller state: the interface is no CAN controller\n";
static const char *const kStateNames[] = {
    [CAN_STATE_DOWN] = "down", [CAN_STATE_UP] = "up", [CAN_STATE_UNKNOWN] = "unknown"};

/* --- arguments ---------------------------------------------------------- */

/* A channel by its number or by the name of its interface in the table. */
static unsigned parseChannel(const char *text)
{
    long ch = 0;
    if (tool_parse_long(text, 0, kChannelCount - 1, &ch))
        return (unsigned)ch;
    char names[kChannelCount * (IFNAMSIZ + 2)] = "";
    for (unsigned i = 0; i < kChannelCount; ++i) {
        const char *name = g_baseInfo[i].canDev;
        if (name == NULL)
            continue;
        if (strcmp(text, name) == 0)
            return i;
        snprintf(names + strlen(names), sizeof(names) - strlen(names), "%s%s", i > 0 ? ", " : "", name);
    }
    tool_usage_error("channel '%s' is not one of 0 to %d or %s", text, kChannelCount - 1, names);
}

/* An identifier as cansend writes it: 3 hex digits for a standard one, 8
 * for an extended one. NULL when it is one, else what is wrong with it. */
static const char kIdForm[] = "an ID of 3 hex digits (standard) or 8 (extended)";

static const char *parseId(const char *text, size_t len, CanMsg *msg)
{
    if ((len != kStdIdDigits && len != kExtIdDigits) || !tool_parse_hex32(text, len, &msg->CanId))
        return kIdForm;
    if (len == kStdIdDigits && msg->CanId > kStdIdMax)
        return "a standard identifier is at most 7FF";
    if (len == kExtIdDigits && msg->CanId > kExtIdMax)
        return "an extended identifier is at most 1FFFFFFF";
    msg->IDE = len == kExtIdDigits ? CAN_MSG_IDE_EXTENDED : 0;
    return NULL;
}

/* cansend's ID#DATA. Remote frames (ID#R) are refused: the library sends
 * data frames only. */
static CanMsg parseFrame(const char *text)
{
    CanMsg msg;
    memset(&msg, 0, sizeof(msg));
    const char *hash = strchr(text, kIdDelimiter);
    if (hash == NULL)
        tool_usage_error("malformed frame '%s': ID#DATA with %s", text, kIdForm);
    const char *wrong = parseId(text, (size_t)(hash - text), &msg);
    if (wrong != NULL)
        tool_usage_error("malformed frame '%s': %s", text, wrong);

    const char *p = hash + 1;
    if (*p == 'R' || *p == 'r')
        tool_usage_error("frame '%s': remote frames cannot be sent, only data frames", text);
    if (*p == kIdDelimiter)
        tool_usage_error("frame '%s': CAN FD frames cannot be sent, only classic ones", text);
    while (*p != '\0') {
        if (msg.DLC > 0 && *p == kByteSeparator)
            ++p;
        const int hi = tool_hex_digit(p[0]);
        const int lo = hi < 0 ? -1 : tool_hex_digit(p[1]);
        if (lo < 0)
            tool_usage_error("malformed frame '%s': the data are pairs of hex digits, '.' between bytes",
                             text);
        if (msg.DLC == kMaxDlc)
            tool_usage_error("malformed frame '%s': more than 8 data bytes", text);
        msg.Data[msg.DLC++] = (uint8_t)(hi << 4 | lo);
        p += 2;
    }
    return msg;
}

/* candump's ID:MASK; an ID of 8 digits is an extended one. */
static CanFilter parseFilter(const char *text)
{
    CanFilter f;
    memset(&f, 0, sizeof(f));
    const char *colon = strchr(text, kFilterDelimiter);
    const size_t idLen = colon != NULL ? (size_t)(colon - text) : 0;
    if (colon == NULL || !tool_parse_hex32(text, idLen, &f.canId) ||
        !tool_parse_hex32(colon + 1, strlen(colon + 1), &f.canMask))
        tool_usage_error("malformed filter '%s': ID:MASK, each 1 to 8 hex digits", text);
    f.ide = idLen == kExtIdDigits ? CAN_MSG_IDE_EXTENDED : 0;
    return f;
}

/* --- output ------------------------------------------------------------- */

/* candump's time stamps (-t): none, absolute, absolute with the date,
 * delta to the previous frame, zero at the first frame. */
typedef enum {
    kStampNone = 0,
    kStampAbsolute = 'a',
    kStampDate = 'A',
    kStampDelta = 'd',
    kStampZero = 'z'
} Stamp;

typedef struct {
    const char *ifname;
    bool logFormat;
    Stamp stamp;
    bool indentStd;   /* an extended frame was printed: standard IDs line up with it */
    long long baseUs; /* -t d and z: the frame they count from */
    bool haveBase;
} Printer;

static long long microseconds(const struct timespec *t)
{
    return (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

/* The stamp before candump's line, with its leading blank, as candump
 * prints it for each -t mode. */
static void printStamp(Printer *pr, const struct timespec *when, FILE *out)
{
    char text[64];
    if (pr->stamp == kStampAbsolute) {
        tool_format_stamp(when, kLogSecondsWidth, text, sizeof(text));
    } else if (pr->stamp == kStampDate) {
        struct tm local;
        const time_t secs = when->tv_sec;
        localtime_r(&secs, &local);
        const size_t len = strftime(text, sizeof(text), kDateFormat, &local);
        snprintf(text + len, sizeof(text) - len, ".%06ld", when->tv_nsec / 1000);
    } else {
        /* In whole microseconds, as candump counts, and never below zero. */
        const long long now = microseconds(when);
        if (!pr->haveBase) {
            pr->baseUs = now;
            pr->haveBase = true;
        }
        const long long diff = now > pr->baseUs ? now - pr->baseUs : 0;
        const struct timespec t = {.tv_sec = (time_t)(diff / 1000000),
                                   .tv_nsec = (long)(diff % 1000000) * 1000};
        tool_format_stamp(&t, kRelativeSecondsWidth, text, sizeof(text));
        if (pr->stamp == kStampDelta)
            pr->baseUs = now;
    }
    fprintf(out, " (%s)", text);
}

/* One frame as candump prints it; when is the kernel's receive time (used
 * with -l and -t only). */
static void printFrame(Printer *pr, const CanMsg *msg, const struct timespec *when)
{
    FILE *out = tool_out();
    const bool ext = msg->IDE == CAN_MSG_IDE_EXTENDED;
    if (pr->logFormat) {
        char stamp[32];
        tool_format_stamp(when, kLogSecondsWidth, stamp, sizeof(stamp));
        fprintf(out, "(%s) %s ", stamp, pr->ifname);
        fprintf(out, ext ? "%08X#" : "%03X#", (unsigned)msg->CanId);
        for (unsigned i = 0; i < msg->DLC; ++i)
            fprintf(out, "%02X", msg->Data[i]);
    } else {
        if (ext)
            pr->indentStd = true;
        if (pr->stamp != kStampNone)
            printStamp(pr, when, out);
        fprintf(out, LINE_LEAD_FMT, pr->ifname);
        if (ext)
            fprintf(out, "%08X", (unsigned)msg->CanId);
        else
            fprintf(out, "%s%03X", pr->indentStd ? kStdIdIndent : "", (unsigned)msg->CanId);
        fprintf(out, "   [%u] ", msg->DLC);
        for (unsigned i = 0; i < msg->DLC; ++i)
            fprintf(out, " %02X", msg->Data[i]);
    }
    fputc('\n', out);
    fflush(out); /* one line at a time, for pipes */
}

/* --- options -------------------------------------------------------------- */

/* How gen picks a frame's identifier or length. */
typedef enum { kPickRandom, kPickCounting, kPickFixed } Pick;

static struct {
    long count; /* -n: 0 for no end */
    bool logFormat;
    Stamp stamp;
    long gapMs;
    Pick idPick;
    CanMsg idFrame; /* -I ID: the identifier and its kind */
    Pick lenPick;
    uint8_t len;
} g_opt = {
    .count = 0, .logFormat = false, .gapMs = kDefaultGapMs, .idPick = kPickRandom, .lenPick = kPickRandom};

static Pick parsePick(const char *text)
{
    if (strcmp(text, "r") == 0)
        return kPickRandom;
    if (strcmp(text, "i") == 0)
        return kPickCounting;
    return kPickFixed;
}

static void takeOption(int option, const char *value)
{
    long v = 0;
    switch (option) {
    case 'n':
        g_opt.count = tool_parse_count(value);
        break;
    case 'l':
        g_opt.logFormat = true;
        break;
    case 't':
        if (strlen(value) != 1 || strchr("adzA", value[0]) == NULL)
            tool_usage_error("-t wants a, d, z or A, not '%s'", value);
        g_opt.stamp = (Stamp)value[0];
        break;
    case 'g':
        if (!tool_parse_long(value, 0, kMaxGapMs, &g_opt.gapMs))
            tool_usage_error("-g wants milliseconds from 0 to %d, not '%s'", kMaxGapMs, value);
        break;
    case 'I':
        g_opt.idPick = parsePick(value);
        if (g_opt.idPick == kPickFixed) {
            const char *wrong = parseId(value, strlen(value), &g_opt.idFrame);
            if (wrong != NULL)
                tool_usage_error("-I wants r, i or an identifier, not '%s': %s", value, wrong);
        }
        break;
    case 'L':
        g_opt.lenPick = parsePick(value);
        if (g_opt.lenPick == kPickFixed) {
            if (!tool_parse_long(value, 0, kMaxDlc, &v))
                tool_usage_error("-L wants a length of 0 to %d, r or i, not '%s'", kMaxDlc, value);
            g_opt.len = (uint8_t)v;
        }
        break;
    default:
        break;
    }
}

/* --- commands ------------------------------------------------------------- */

/* Whether the running kernel has CAN sockets at all; a host without them
 * fails every call, and the reason is worth a word of its own. */
static bool kernelHasCan(void)
{
    const int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s >= 0) {
        close(s);
        return true;
    }
    return errno != EAFNOSUPPORT;
}

/* "OPERATION INTERFACE[ EXTRA]: CAUSE", exit 1. */
static noreturn void failOnChannel(const char *operation, unsigned ch, const char *extra, int errnum,
                                   const char *detail)
{
    char what[128];
    snprintf(what, sizeof(what), "%s %s%s%s", operation, g_baseInfo[ch].canDev, extra != NULL ? " " : "",
             extra != NULL ? extra : "");
    if (!kernelHasCan())
        tool_fail(what, 0, kNoCanHere);
    tool_fail(what, errnum, detail);
}

static void openChannel(unsigned ch)
{
    errno = 0;
    if (can_init(ch) != 0)
        failOnChannel("can_init", ch, NULL, errno, "refused");
}

/* The channel's bus state, or the tool ends with status 1. */
static CanBusState readBusState(unsigned ch)
{
    CanBusState st;
    memset(&st, 0, sizeof(st));
    errno = 0;
    if (can_get_bus_state(ch, &st) != 0)
        failOnChannel("can_get_bus_state", ch, NULL, errno, "refused");
    return st;
}

static int cmdSend(int argc, char **argv)
{
    if (argc < 3)
        tool_usage_error("send wants a channel and at least one frame");
    const unsigned ch = parseChannel(argv[1]);
    const int count = argc - 2;
    CanMsg *frames = calloc((size_t)count, sizeof(CanMsg));
    if (frames == NULL)
        tool_fail("memory", errno, NULL);
    for (int i = 0; i < count; ++i)
        frames[i] = parseFrame(argv[i + 2]); /* all of them before anything goes out */

    openChannel(ch);
    for (int i = 0; i < count; ++i) {
        errno = 0;
        if (can_send(ch, &frames[i]) != kSendOk) {
            failOnChannel("can_send", ch, argv[i + 2], errno, "refused");
        }
    }
    can_DeInit(ch);
    free(frames);
    return TOOL_EXIT_OK;
}

static int cmdDump(int argc, char **argv)
{
    if (argc < 2)
        tool_usage_error("dump wants a channel");
    const unsigned ch = parseChannel(argv[1]);
    const int filterCount = argc - 2;
    CanFilter *filters = calloc((size_t)(filterCount > 0 ? filterCount : 1), sizeof(CanFilter));
    if (filters == NULL)
        tool_fail("memory", errno, NULL);
    for (int i = 0; i < filterCount; ++i)
        filters[i] = parseFilter(argv[i + 2]);
    if (g_opt.logFormat && g_opt.stamp != kStampNone)
        tool_usage_error("-t does not go with -l: the log's stamps are absolute");
    Printer pr = {.ifname = g_baseInfo[ch].canDev, .logFormat = g_opt.logFormat, .stamp = g_opt.stamp};
    const bool stamped = pr.logFormat || pr.stamp != kStampNone;

    tool_catch_stop_signals();
    openChannel(ch);
    errno = 0;
    if (filterCount > 0 && can_setFilter(ch, filters, (unsigned)filterCount) != 0)
        failOnChannel("can_setFilter", ch, NULL, errno, "refused");
    free(filters);
    /* Waits happen in the poll, where the stop signals get through. */
    errno = 0;
    if (setnonblocking(ch) != 0)
        failOnChannel("setnonblocking", ch, NULL, errno, "refused");

    long seen = 0;
    while ((g_opt.count == 0 || seen < g_opt.count) && tool_wait_readable(g_baseInfo[ch].socket, -1) > 0) {
        CanMsg msg;
        errno = 0;
        if (can_rcv(ch, &msg) == 0) {
            struct timespec when = {0, 0};
            errno = 0;
            if (stamped && can_rcv_time(ch, &when) != 0)
                failOnChannel("can_rcv_time", ch, NULL, errno, "refused");
            printFrame(&pr, &msg, &when);
            ++seen;
        } else if (errno == ENETDOWN) {
            /* A link command took the interface down; it comes back. */
            fprintf(stderr, "%s: %s: interface down\n", kTool.name, pr.ifname);
        } else if (errno != EAGAIN && errno != EINTR) {
            failOnChannel("can_rcv", ch, NULL, errno, "refused");
        }
    }
    can_DeInit(ch);
    return TOOL_EXIT_OK;
}

/* xorshift32: enough to spread identifiers and lengths over the bus. */
static uint32_t nextRandom(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

/* Frame n of gen: the identifier and length as -I and -L say, the data
 * bytes the frame's number, least significant byte first, so that a lost
 * frame shows as a gap in the numbers. */
static void makeFrame(uint64_t n, uint32_t *random, CanMsg *msg)
{
    memset(msg, 0, sizeof(*msg));
    if (g_opt.idPick == kPickFixed) {
        msg->CanId = g_opt.idFrame.CanId;
        msg->IDE = g_opt.idFrame.IDE;
    } else {
        msg->CanId =
            g_opt.idPick == kPickCounting ? (uint32_t)(n % (kStdIdMax + 1)) : nextRandom(random) & kStdIdMax;
    }
    if (g_opt.lenPick == kPickFixed)
        msg->DLC = g_opt.len;
    else
        msg->DLC = (uint8_t)(g_opt.lenPick == kPickCounting ? n % (kMaxDlc + 1)
                                                            : nextRandom(random) % (kMaxDlc + 1));
    for (unsigned i = 0; i < msg->DLC; ++i)
        msg->Data[i] = (uint8_t)(n >> (8 * i));
}

static int cmdGen(int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("gen wants a channel");
    const unsigned ch = parseChannel(argv[1]);
    uint32_t random = (uint32_t)time(NULL) ^ (uint32_t)getpid() << 16;
    if (random == 0)
        random = 1;

    tool_catch_stop_signals();
    openChannel(ch);
    for (uint64_t n = 0; g_opt.count == 0 || n < (uint64_t)g_opt.count; ++n) {
        /* Also with no gap: a pending stop gets in here. */
        if (n > 0 && tool_pause((int)g_opt.gapMs) < 0)
            break;
        CanMsg msg;
        makeFrame(n, &random, &msg);
        errno = 0;
        if (can_send(ch, &msg) != kSendOk) {
            char frame[32];
            snprintf(frame, sizeof(frame), "(frame %llu)", (unsigned long long)n + 1);
            failOnChannel("can_send", ch, frame, errno, "refused");
        }
    }
    can_DeInit(ch);
    return TOOL_EXIT_OK;
}

/* The link commands run through the shell, whose tools complain on the
 * standard streams. Their words are held back while they run: after a
 * failure the last of them ends the tool's one line, after a success they
 * are passed on to standard error. */
typedef struct {
    FILE *file; /* NULL: nothing held back */
    int savedOut;
    int savedErr;
} Capture;

static Capture beginCapture(void)
{
    Capture c = {.file = tmpfile(), .savedOut = -1, .savedErr = -1};
    if (c.file == NULL)
        return c;
    fflush(stdout);
    fflush(stderr);
    c.savedOut = dup(STDOUT_FILENO);
    c.savedErr = dup(STDERR_FILENO);
    dup2(fileno(c.file), STDOUT_FILENO);
    dup2(fileno(c.file), STDERR_FILENO);
    return c;
}

/* Restores the streams; passes the words on or keeps their last line. */
static void endCapture(Capture *c, bool passOn, char *last, size_t size)
{
    last[0] = '\0';
    if (c->file == NULL)
        return;
    dup2(c->savedOut, STDOUT_FILENO);
    dup2(c->savedErr, STDERR_FILENO);
    close(c->savedOut);
    close(c->savedErr);
    rewind(c->file);
    char line[256];
    while (fgets(line, sizeof(line), c->file) != NULL) {
        if (passOn)
            fputs(line, stderr);
        line[strcspn(line, "\n")] = '\0';
        if (line[0] != '\0')
            snprintf(last, size, "%s", line);
    }
    fclose(c->file);
}

/* can_set_bitrate and can_reopen return the shell's status; after on
 * failure ends the tool's line (NULL: nothing). */
static void checkLinkCommand(const char *operation, unsigned ch, int status, int errnum, Capture *c,
                             const char *after)
{
    char said[256];
    endCapture(c, status == 0, said, sizeof(said));
    if (status == 0)
        return;
    if (status == -1 && errnum != 0)
        failOnChannel(operation, ch, NULL, errnum, NULL);
    char detail[320];
    if (status == -1)
        snprintf(detail, sizeof(detail), "refused");
    else if (WIFEXITED(status))
        snprintf(detail, sizeof(detail), "the link commands ended with status %d%s%s", WEXITSTATUS(status),
                 said[0] != '\0' ? ": " : "", said);
    else
        snprintf(detail, sizeof(detail), "the link commands were ended by signal %d", WTERMSIG(status));
    if (after != NULL)
        snprintf(detail + strlen(detail), sizeof(detail) - strlen(detail), "%s", after);
    failOnChannel(operation, ch, NULL, 0, detail);
}

static int cmdBitrate(int argc, char **argv)
{
    if (argc != 3)
        tool_usage_error("bitrate wants a channel and a rate");
    const unsigned ch = parseChannel(argv[1]);
    long rate = 0;
    if (!tool_parse_long(argv[2], 1, INT_MAX, &rate))
        tool_usage_error("rate '%s' is not a number of bit/s", argv[2]);
    Capture c = beginCapture();
    errno = 0;
    const int status = can_set_bitrate(ch, (int)rate);
    const int errnum = errno;
    /* A refused rate leaves the controller at its old one: say which. */
    char still[64] = "";
    CanBusState st;
    if (status != 0 && can_get_bus_state(ch, &st) == 0 && st.state != CAN_BUS_NOT_CAN)
        snprintf(still, sizeof(still), "; the controller runs at %u bit/s", st.bitrate);
    checkLinkCommand("can_set_bitrate", ch, status, errnum, &c, still);
    /* What the controller runs now, read back: it may have rounded. */
    fprintf(tool_out(), "bitrate %u\n", readBusState(ch).bitrate);
    return TOOL_EXIT_OK;
}

static int cmdReopen(int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("reopen wants a channel");
    const unsigned ch = parseChannel(argv[1]);
    Capture c = beginCapture();
    errno = 0;
    const int status = can_reopen(ch);
    checkLinkCommand("can_reopen", ch, status, errno, &c, NULL);
    return TOOL_EXIT_OK;
}

/* The controller's state and counters in ip's words and layout (ip
 * -details -statistics link show), so that the lines can be set side by
 * side; the link's operational state from canInf_getState where it has
 * one (it reads can<N> by channel number). */
static int cmdState(int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("state wants a channel");
    const unsigned ch = parseChannel(argv[1]);
    const CanBusState st = readBusState(ch);
    FILE *out = tool_out();
    fprintf(out, "%s: link %s\n", g_baseInfo[ch].canDev, st.linkUp ? "up" : "down");
    if (st.state == CAN_BUS_NOT_CAN) {
        fputs(kNotController, out);
    } else {
        if (st.state >= 0 && st.state < (int)TOOL_COUNT_OF(kBusStateNames) &&
            kBusStateNames[st.state] != NULL)
            fprintf(out, "can state %s ", kBusStateNames[st.state]);
        else
            fprintf(out, "can state %d ", (int)st.state);
        /* A stopped controller reports no error counters (ip shows none). */
        if (st.state != CAN_BUS_STOPPED)
            fprintf(out, "(berr-counter tx %u rx %u) ", st.txErrors, st.rxErrors);
        fprintf(out, "restart-ms %u\n", st.restartMs);
        fprintf(out, "bitrate %u\n", st.bitrate);
        fputs(kCountersHeader, out);
        fprintf(out, "%-10u %-10u %-10u %-10u %-10u %u\n", st.restarts, st.busErrors, st.arbitrationLost,
                st.errorWarning, st.errorPassive, st.busOff);
    }
    int link = CAN_STATE_UNKNOWN;
    if (canInf_getState(ch, &link) == 0) {
        if (link < 0 || link >= (int)TOOL_COUNT_OF(kStateNames))
            link = CAN_STATE_UNKNOWN;
        fprintf(out, "canInf_getState: %s\n", kStateNames[link]);
    }
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    /* Nothing of the library prints there; the link commands' shell does. */
    tool_route_library_output(STDERR_FILENO);
    const int first = tool_parse_options(argc, argv, "n:lt:g:I:L:", takeOption);
    static const ToolCommand kCommands[] = {
        {"send", "", cmdSend},       {"dump", "nlt", cmdDump},  {"gen", "gnIL", cmdGen},
        {"bitrate", "", cmdBitrate}, {"reopen", "", cmdReopen}, {"state", "", cmdState},
    };
    return tool_run_command(argc - first, argv + first, kCommands, TOOL_COUNT_OF(kCommands));
}
