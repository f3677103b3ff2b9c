// SPDX-License-Identifier: MIT
/*
 * tavik-can: CAN channels from a shell, through the library's CAN calls, in
 * can-utils' notations: frames as cansend takes them, candump's default
 * lines and its log format, a load generator in cangen's manner.
 */
#include <errno.h>
#include <limits.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_base.h"
#include "can_inf.h"
#include "tavik_can_send.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-can",
    .usage = "usage: tavik-can send CHANNEL FRAME...\n"
             "       tavik-can dump [-n COUNT] [-l | -t a|d|z|A] [-d] [-e] [-r SIZE] CHANNEL...|any\n"
             "                      [ID:MASK...]\n"
             "       tavik-can gen [-g MS] [-n COUNT] [-I ID] [-L LEN] [-D DATA] [-e] [-R] CHANNEL\n"
             "       tavik-can bitrate CHANNEL RATE\n"
             "       tavik-can reopen CHANNEL\n"
             "       tavik-can state [CHANNEL]\n"
             "       tavik-can --help | --version\n"
             /* g_baseInfo's names; tools_usage_test.cpp compares the two. */
             "CHANNEL is 0, 1 or 2, or the interface's name (lnxcan1, lnxcan2, can2);\n"
             "FRAME is ID#DATA in hex, ID of 3 digits (standard) or 8 (extended),\n"
             "0 to 8 data bytes, '.' allowed between bytes. Options may stand anywhere.\n"
             "dump: frames of several channels (any: all) in the kernel's time order;\n"
             "-d reports frames the socket dropped, -e shows error frames, -r SIZE sets\n"
             "the receive buffer in bytes; the filters apply to every channel.\n"
             "gen: -g gap in ms (200), -n frames (no end), -I ID, r random or i counting\n"
             "up (r), -L LEN 0 to 8, r or i (r), -D DATA in hex, r random or i counting\n"
             "the frames (i), -e extended identifiers, -R remote frames.\n",
};

enum {
    kChannelCount = TOOL_COUNT_OF(g_baseInfo),
    kSendOk = (int)sizeof(struct can_frame), /* can_send's result: write's, for the one frame */
    kMaxDlc = CAN_MAX_DLEN,
    kStdIdDigits = 3,
    kExtIdDigits = 8,
    kLogSecondsWidth = 10,
};
enum { kDefaultGapMs = 200, kMaxGapMs = 3600000 };
static const uint32_t kStdIdMax = CAN_SFF_MASK;
static const uint32_t kExtIdMax = CAN_EFF_MASK;
static const char kIdDelimiter = '#';
static const char kByteSeparator = '.';
static const char kFilterDelimiter = ':';
/* candump's default line: the interface, then the frame. Standard identifiers
 * are indented to the width of extended ones once one of those was seen. */
#define LINE_LEAD_FMT "  %*s  "
static const char kStdIdIndent[] = "     ";
static const char kRemoteWords[] = " remote request";
static const char kErrorWords[] = "   ERRORFRAME";
static const char kRemoteMark = 'R';
static const char kAnyChannel[] = "any";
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

/* A channel by its number or by the name of its interface in the table;
 * -1 when text is neither. */
static int findChannel(const char *text)
{
    long ch = 0;
    if (tool_parse_long(text, 0, kChannelCount - 1, &ch))
        return (int)ch;
    for (unsigned i = 0; i < kChannelCount; ++i) {
        if (g_baseInfo[i].canDev != NULL && strcmp(text, g_baseInfo[i].canDev) == 0)
            return (int)i;
    }
    return -1;
}

static unsigned parseChannel(const char *text)
{
    const int ch = findChannel(text);
    if (ch >= 0)
        return (unsigned)ch;
    char names[kChannelCount * (IFNAMSIZ + 2)] = "";
    for (unsigned i = 0; i < kChannelCount; ++i) {
        const char *name = g_baseInfo[i].canDev;
        if (name != NULL)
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
    bool logFormat;
    Stamp stamp;
    bool explainErrors;              /* -e: candump -e's lines under each error frame */
    bool reportDrops;                /* -d: candump -d's DROPCOUNT lines */
    int nameWidth;                   /* the longest name of the channels dumped: candump aligns them right */
    bool indentStd;                  /* an extended frame was printed: standard IDs line up with it */
    ToolRelativeStamp relative;      /* -t d and z */
    uint32_t dropped[kChannelCount]; /* the drop count last reported per channel */
} Printer;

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
        tool_format_relative_stamp(&pr->relative, when, text, sizeof(text));
    }
    fprintf(out, " (%s)", text);
}

/* Error frames in candump -e's words: one line per class, in the order of
 * the class bits, the details of a class in braces. */
static const char *const kErrClassNames[] = {
    "tx-timeout",
    "lost-arbitration",
    "controller-problem",
    "protocol-violation",
    "transceiver-status",
    "no-acknowledgement-on-tx",
    "bus-off",
    "bus-error",
    "restarted-after-bus-off",
};
/* Bits of data[1] (controller) and data[2] (protocol violation type). */
static const char *const kErrCtrlNames[] = {
    "rx-overflow",      "tx-overflow",      "rx-error-warning",     "tx-error-warning",
    "rx-error-passive", "tx-error-passive", "back-to-error-active",
};
static const char *const kErrProtNames[] = {
    "single-bit-error",       "frame-format-error", "bit-stuffing-error", "tx-dominant-bit-error",
    "tx-recessive-bit-error", "bus-overload",       "active-error",       "error-on-tx",
};
/* data[3], the location of a protocol violation; 0 names none. */
static const char *const kErrLocNames[] = {
    [0x01] = "unspecified",
    [0x02] = "id.28-to-id.21",
    [0x03] = "start-of-frame",
    [0x04] = "bit-srtr",
    [0x05] = "bit-ide",
    [0x06] = "id.20-to-id.18",
    [0x07] = "id.17-to-id.13",
    [0x08] = "crc-sequence",
    [0x09] = "reserved-bit-0",
    [0x0A] = "data-field",
    [0x0B] = "data-length-code",
    [0x0C] = "bit-rtr",
    [0x0D] = "reserved-bit-1",
    [0x0E] = "id.4-to-id.0",
    [0x0F] = "id.12-to-id.5",
    [0x10] = "unspecified",
    [0x11] = "active-error-flag",
    [0x12] = "intermission",
    [0x13] = "tolerate-dominant-bits",
    [0x14] = "unspecified",
    [0x15] = "unspecified",
    [0x16] = "passive-error-flag",
    [0x17] = "error-delimiter",
    [0x18] = "crc-delimiter",
    [0x19] = "acknowledge-slot",
    [0x1A] = "end-of-frame",
    [0x1B] = "acknowledge-delimiter",
    [0x1C] = "overload-flag",
    [0x1D] = "unspecified",
    [0x1E] = "unspecified",
    [0x1F] = "unspecified",
};
enum {
    kErrClassLostArb = 1u << 1,
    kErrClassCtrl = 1u << 2,
    kErrClassProt = 1u << 3,
    kErrClassCounters = 1u << 9,
    kErrByteArbBit = 0,
    kErrByteCtrl = 1,
    kErrByteProtType = 2,
    kErrByteProtLoc = 3,
    kErrByteTxCounter = 6,
    kErrByteRxCounter = 7,
};

static void printBitNames(uint8_t bits, const char *const *names, size_t count, FILE *out)
{
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        if ((bits & (1u << i)) != 0) {
            fprintf(out, "%s%s", first ? "" : ",", names[i]);
            first = false;
        }
    }
}

static void explainError(const CanFrame *f, FILE *out)
{
    for (size_t i = 0; i < TOOL_COUNT_OF(kErrClassNames); ++i) {
        const uint32_t bit = 1u << i;
        if ((f->id & bit) == 0)
            continue;
        fprintf(out, "\n\t%s", kErrClassNames[i]);
        if (bit == kErrClassLostArb) {
            fprintf(out, "{at bit %u}", f->data[kErrByteArbBit]);
        } else if (bit == kErrClassCtrl) {
            fputc('{', out);
            printBitNames(f->data[kErrByteCtrl], kErrCtrlNames, TOOL_COUNT_OF(kErrCtrlNames), out);
            fputc('}', out);
        } else if (bit == kErrClassProt) {
            fputs("{{", out);
            printBitNames(f->data[kErrByteProtType], kErrProtNames, TOOL_COUNT_OF(kErrProtNames), out);
            const uint8_t loc = f->data[kErrByteProtLoc];
            fprintf(out, "}{%s}}",
                    loc < TOOL_COUNT_OF(kErrLocNames) && kErrLocNames[loc] != NULL ? kErrLocNames[loc] : "");
        }
    }
    /* The counters, where the kernel marks them, and where a driver put
     * them without the mark (candump shows them then too). */
    if ((f->id & kErrClassCounters) != 0 || f->data[kErrByteTxCounter] != 0 ||
        f->data[kErrByteRxCounter] != 0)
        fprintf(out, "\n\terror-counter-tx-rx{{%u}{%u}}", f->data[kErrByteTxCounter],
                f->data[kErrByteRxCounter]);
}

/* candump -d's note before the first frame that shows a new loss. */
static void printDrops(Printer *pr, unsigned ch, const CanFrame *f, FILE *out)
{
    if (!pr->reportDrops || f->dropped == pr->dropped[ch])
        return;
    const uint32_t lost = f->dropped - pr->dropped[ch]; /* the count wraps */
    pr->dropped[ch] = f->dropped;
    fprintf(out, "DROPCOUNT: dropped %u CAN frame%s on '%s' socket (total drops %u)\n", lost,
            lost == 1 ? "" : "s", g_baseInfo[ch].canDev, f->dropped);
}

/* One frame as candump prints it, with the kernel's receive time. */
static void printFrame(Printer *pr, unsigned ch, const CanFrame *f)
{
    FILE *out = tool_out();
    printDrops(pr, ch, f, out);
    const char *ifname = g_baseInfo[ch].canDev;
    const bool ext = f->extended != 0;
    /* Error frames show their flag, with 8 digits, but are no extended frames. */
    const uint32_t id = f->error != 0 ? f->id | CAN_ERR_FLAG : f->id;
    const int idDigits = ext || f->error != 0 ? kExtIdDigits : kStdIdDigits;
    if (pr->logFormat) {
        char stamp[32];
        tool_format_stamp(&f->time, kLogSecondsWidth, stamp, sizeof(stamp));
        fprintf(out, "(%s) %*s ", stamp, pr->nameWidth, ifname);
        fprintf(out, "%0*X", idDigits, (unsigned)id);
        fputc(kIdDelimiter, out);
        if (f->remote != 0) {
            /* canplayer's notation: the requested length after the R, none for 0. */
            fputc(kRemoteMark, out);
            if (f->len > 0)
                fprintf(out, "%u", f->len);
        } else {
            for (unsigned i = 0; i < f->len; ++i)
                fprintf(out, "%02X", f->data[i]);
        }
    } else {
        if (ext)
            pr->indentStd = true;
        if (pr->stamp != kStampNone)
            printStamp(pr, &f->time, out);
        fprintf(out, LINE_LEAD_FMT, pr->nameWidth, ifname);
        if (!ext && f->error == 0 && pr->indentStd)
            fputs(kStdIdIndent, out);
        fprintf(out, "%0*X", idDigits, (unsigned)id);
        fprintf(out, "   [%u] ", f->len);
        if (f->remote != 0) {
            fputs(kRemoteWords, out);
        } else {
            for (unsigned i = 0; i < f->len; ++i)
                fprintf(out, " %02X", f->data[i]);
        }
        if (f->error != 0) {
            fputs(kErrorWords, out);
            if (pr->explainErrors)
                explainError(f, out);
        }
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
    Pick dataPick;
    uint8_t data[kMaxDlc]; /* -D DATA: the payload, 0 after it */
    bool extended;         /* gen -e */
    bool remote;           /* gen -R */
    bool errors;           /* dump -e */
    bool drops;            /* dump -d */
    int rcvbuf;            /* dump -r: bytes, 0 to leave the kernel's */
} g_opt = {.count = 0,
           .logFormat = false,
           .gapMs = kDefaultGapMs,
           .idPick = kPickRandom,
           .lenPick = kPickRandom,
           .dataPick = kPickCounting};

/* -D's fixed payload: pairs of hex digits, at most 8 bytes, as cangen. */
static void parseData(const char *text)
{
    const size_t len = strlen(text);
    if (len == 0 || len % 2 != 0 || len / 2 > kMaxDlc)
        tool_usage_error("-D wants r, i or 1 to 8 data bytes in hex (pairs of digits), not '%s'", text);
    for (size_t i = 0; i < len / 2; ++i) {
        const int hi = tool_hex_digit(text[2 * i]);
        const int lo = tool_hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            tool_usage_error("-D wants r, i or 1 to 8 data bytes in hex (pairs of digits), not '%s'", text);
        g_opt.data[i] = (uint8_t)(hi << 4 | lo);
    }
}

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
    case 'D':
        g_opt.dataPick = parsePick(value);
        if (g_opt.dataPick == kPickFixed)
            parseData(value);
        break;
    case 'e': /* dump: error frames; gen: extended identifiers */
        g_opt.errors = true;
        g_opt.extended = true;
        break;
    case 'R':
        g_opt.remote = true;
        break;
    case 'd':
        g_opt.drops = true;
        break;
    case 'r':
        if (!tool_parse_long(value, 1, INT_MAX / 2, &v))
            tool_usage_error("-r wants a receive buffer size in bytes, not '%s'", value);
        g_opt.rcvbuf = (int)v;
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

/* Whether the channel's interface is down; false when that cannot be told. */
static bool linkIsDown(unsigned ch)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", g_baseInfo[ch].canDev);
    return ioctl(g_baseInfo[ch].socket, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) == 0;
}

/* -r: as candump, the forced size where the process may, else what
 * rmem_max allows, which is then said. */
static void setReceiveBuffer(unsigned ch, int size)
{
    const int s = g_baseInfo[ch].socket;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0)
        return;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        failOnChannel("setsockopt SO_RCVBUF", ch, NULL, errno, NULL);
    int got = 0;
    socklen_t len = sizeof(got);
    /* The kernel doubles what it is given, for its own bookkeeping. */
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < size)
        fprintf(stderr, "%s: %s: receive buffer %d bytes, not %d: /proc/sys/net/core/rmem_max limits it\n",
                kTool.name, g_baseInfo[ch].canDev, got / 2, size);
}

/* The channels a dump names: numbers or names, or any for all of them; the
 * first operand that is none of these begins the filters. Returns the
 * index of that operand. */
static int parseDumpChannels(int argc, char **argv, unsigned *channels, unsigned *count, bool *any)
{
    bool chosen[kChannelCount] = {false};
    *count = 0;
    *any = false;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], kAnyChannel) == 0) {
            if (*count > 0 || *any)
                tool_usage_error("'%s' stands for all channels: no other channel goes with it", kAnyChannel);
            for (unsigned ch = 0; ch < kChannelCount; ++ch)
                channels[(*count)++] = ch;
            *any = true;
            continue;
        }
        if (strchr(argv[i], kFilterDelimiter) != NULL)
            break;
        const int ch = findChannel(argv[i]);
        if (ch < 0) {
            if (*count == 0)
                parseChannel(argv[i]); /* says what a channel is */
            break;
        }
        if (*any)
            tool_usage_error("'%s' stands for all channels: no other channel goes with it", kAnyChannel);
        if (chosen[ch])
            tool_usage_error("channel %s is named twice", g_baseInfo[ch].canDev);
        chosen[ch] = true;
        channels[(*count)++] = (unsigned)ch;
    }
    if (*count == 0)
        tool_usage_error("dump wants a channel");
    return i;
}

/* Reads the next frame of a channel without waiting; false when none waits. */
static bool takeFrame(unsigned ch, CanFrame *frame)
{
    errno = 0;
    if (can_rcv_frame(ch, frame) == 0)
        return true;
    if (errno == ENETDOWN) {
        /* A link command took the interface down; it comes back. */
        fprintf(stderr, "%s: %s: interface down\n", kTool.name, g_baseInfo[ch].canDev);
    } else if (errno != EAGAIN && errno != EINTR) {
        failOnChannel("can_rcv_frame", ch, NULL, errno, "refused");
    }
    return false;
}

static bool receivedBefore(const CanFrame *a, const CanFrame *b)
{
    return a->time.tv_sec != b->time.tv_sec ? a->time.tv_sec < b->time.tv_sec
                                            : a->time.tv_nsec < b->time.tv_nsec;
}

static int cmdDump(int argc, char **argv)
{
    unsigned channels[kChannelCount];
    unsigned count = 0;
    bool any = false;
    const int firstFilter = parseDumpChannels(argc, argv, channels, &count, &any);
    const int filterCount = argc - firstFilter;
    CanFilter *filters = calloc((size_t)(filterCount > 0 ? filterCount : 1), sizeof(CanFilter));
    if (filters == NULL)
        tool_fail("memory", errno, NULL);
    for (int i = 0; i < filterCount; ++i)
        filters[i] = parseFilter(argv[firstFilter + i]);
    if (g_opt.logFormat && g_opt.stamp != kStampNone)
        tool_usage_error("-t does not go with -l: the log's stamps are absolute");
    Printer pr = {.logFormat = g_opt.logFormat,
                  .stamp = g_opt.stamp,
                  .relative = {.delta = g_opt.stamp == kStampDelta},
                  .explainErrors = g_opt.errors && !g_opt.logFormat,
                  .reportDrops = g_opt.drops};

    tool_catch_stop_signals();
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0)
        tool_fail("epoll_create1", errno, NULL);
    unsigned open = 0;
    for (unsigned k = 0; k < count; ++k) {
        const unsigned ch = channels[k];
        errno = 0;
        if (can_init(ch) != 0) {
            /* any takes the channels whose interfaces this controller has. */
            if (any && errno == ENODEV)
                continue;
            failOnChannel("can_init", ch, NULL, errno, "refused");
        }
        /* As candump: a link that is down gives nothing to read. Under a
         * running dump a link may go down and come back. */
        if (!any && linkIsDown(ch))
            failOnChannel("read", ch, NULL, ENETDOWN, NULL);
        errno = 0;
        if (filterCount > 0 && can_setFilter(ch, filters, (unsigned)filterCount) != 0)
            failOnChannel("can_setFilter", ch, NULL, errno, "refused");
        errno = 0;
        if (g_opt.errors && can_set_error_mask(ch, CAN_ERR_MASK) != 0)
            failOnChannel("can_set_error_mask", ch, NULL, errno, "refused");
        if (g_opt.rcvbuf > 0)
            setReceiveBuffer(ch, g_opt.rcvbuf);
        /* Waits happen in the poll, where the stop signals get through. */
        errno = 0;
        if (setnonblocking(ch) != 0)
            failOnChannel("setnonblocking", ch, NULL, errno, "refused");
        struct epoll_event ev = {.events = EPOLLIN, .data = {.u32 = ch}};
        if (epoll_ctl(poller, EPOLL_CTL_ADD, g_baseInfo[ch].socket, &ev) != 0)
            tool_fail("epoll_ctl", errno, NULL);
        const int width = (int)strlen(g_baseInfo[ch].canDev);
        if (width > pr.nameWidth)
            pr.nameWidth = width;
        channels[open++] = ch;
    }
    free(filters);
    if (open == 0)
        failOnChannel("can_init", channels[0], NULL, ENODEV, NULL);

    /* The earliest of each channel's next frame goes first: the channels
     * merge in the order the kernel received their frames. */
    CanFrame next[kChannelCount];
    bool have[kChannelCount] = {false};
    long seen = 0;
    while (g_opt.count == 0 || seen < g_opt.count) {
        int first = -1;
        for (unsigned k = 0; k < open; ++k) {
            if (!have[k])
                have[k] = takeFrame(channels[k], &next[k]);
            if (have[k] && (first < 0 || receivedBefore(&next[k], &next[first])))
                first = (int)k;
        }
        if (first < 0) {
            if (tool_wait_readable(poller, -1) < 0)
                break;
            continue;
        }
        printFrame(&pr, channels[first], &next[first]);
        have[first] = false;
        ++seen;
        if (tool_pause(0) < 0) /* a stop also in a stream that never pauses */
            break;
    }
    close(poller);
    for (unsigned k = 0; k < open; ++k)
        can_DeInit(channels[k]);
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

/* Frame n of gen: the identifier, length and data as -I, -L, -e and -D
 * say; by default the data bytes are the frame's number, least significant
 * byte first, so that a lost frame shows as a gap in the numbers. */
static void makeFrame(uint64_t n, uint32_t *random, CanMsg *msg)
{
    memset(msg, 0, sizeof(*msg));
    const uint32_t idMax = g_opt.extended ? kExtIdMax : kStdIdMax;
    if (g_opt.idPick == kPickFixed)
        msg->CanId = g_opt.idFrame.CanId;
    else
        msg->CanId = g_opt.idPick == kPickCounting ? (uint32_t)(n % ((uint64_t)idMax + 1))
                                                   : nextRandom(random) & idMax;
    msg->IDE = g_opt.extended || (g_opt.idPick == kPickFixed && g_opt.idFrame.IDE == CAN_MSG_IDE_EXTENDED)
                   ? CAN_MSG_IDE_EXTENDED
                   : 0;
    if (g_opt.lenPick == kPickFixed)
        msg->DLC = g_opt.len;
    else
        msg->DLC = (uint8_t)(g_opt.lenPick == kPickCounting ? n % (kMaxDlc + 1)
                                                            : nextRandom(random) % (kMaxDlc + 1));
    if (g_opt.remote)
        return; /* a request carries no data */
    for (unsigned i = 0; i < msg->DLC; ++i) {
        if (g_opt.dataPick == kPickFixed)
            msg->Data[i] = g_opt.data[i];
        else if (g_opt.dataPick == kPickRandom)
            msg->Data[i] = (uint8_t)nextRandom(random);
        else
            msg->Data[i] = (uint8_t)(n >> (8 * i));
    }
}

/* The library sends data frames only: a remote request goes on the
 * channel's socket directly, retried while the transmit queue is full as
 * can_send retries. Returns 0, or -1 with errno. */
enum { kRemoteTries = TAVIK_CAN_SEND_ATTEMPTS };
static const struct timespec kRemoteRetryGap = {.tv_sec = 0,
                                                .tv_nsec = TAVIK_CAN_SEND_RETRY_PAUSE_US * 1000L};

static int sendRemote(unsigned ch, const CanMsg *msg)
{
    struct can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = msg->CanId | CAN_RTR_FLAG | (msg->IDE == CAN_MSG_IDE_EXTENDED ? CAN_EFF_FLAG : 0);
    f.len = msg->DLC;
    for (int tries = 0; tries < kRemoteTries; ++tries) {
        if (write(g_baseInfo[ch].socket, &f, sizeof(f)) == (ssize_t)sizeof(f))
            return 0;
        if (errno != ENOBUFS)
            return -1;
        nanosleep(&kRemoteRetryGap, NULL);
    }
    return -1;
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
        if (g_opt.remote ? sendRemote(ch, &msg) != 0 : can_send(ch, &msg) != kSendOk) {
            char frame[32];
            snprintf(frame, sizeof(frame), "(frame %llu)", (unsigned long long)n + 1);
            failOnChannel(g_opt.remote ? "write" : "can_send", ch, frame, errno, "refused");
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
static void printState(unsigned ch)
{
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
}

static int cmdState(int argc, char **argv)
{
    if (argc > 2)
        tool_usage_error("state wants one channel, or none for all of them");
    if (argc == 2) {
        printState(parseChannel(argv[1]));
        return TOOL_EXIT_OK;
    }
    for (unsigned ch = 0; ch < kChannelCount; ++ch)
        printState(ch);
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    /* Nothing of the library prints there; the link commands' shell does. */
    tool_route_library_output(STDERR_FILENO);
    const int first = tool_parse_options(argc, argv, "n:lt:g:I:L:D:eRdr:", takeOption);
    static const ToolCommand kCommands[] = {
        {"send", "", cmdSend},       {"dump", "nltder", cmdDump}, {"gen", "gnILDeR", cmdGen},
        {"bitrate", "", cmdBitrate}, {"reopen", "", cmdReopen},   {"state", "", cmdState},
    };
    return tool_run_command(argc - first, argv + first, kCommands, TOOL_COUNT_OF(kCommands));
}
