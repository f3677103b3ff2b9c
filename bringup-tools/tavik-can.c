// SPDX-License-Identifier: MIT
/*
 * tavik-can: CAN channels from a shell, through the library's CAN calls, in
 * can-utils' notations: frames as cansend takes them, candump's default
 * lines and its log format.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "can_base.h"
#include "can_inf.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-can",
    .usage = "usage: tavik-can send CHANNEL FRAME...\n"
             "       tavik-can dump [-n COUNT] [-l] CHANNEL [ID:MASK...]\n"
             "       tavik-can bitrate CHANNEL RATE\n"
             "       tavik-can reopen CHANNEL\n"
             "       tavik-can state CHANNEL\n"
             "       tavik-can --help | --version\n"
             "CHANNEL is 0, 1 or 2; FRAME is ID#DATA in hex, ID of 3 digits (standard)\n"
             "or 8 (extended), 0 to 8 data bytes, '.' allowed between bytes.\n",
};

enum {
    kChannelCount = TOOL_COUNT_OF(g_baseInfo),
    kSendOk = 16, /* can_send's result for a frame written */
    kMaxDlc = 8,
    kStdIdDigits = 3,
    kExtIdDigits = 8,
    kLogSecondsWidth = 10,
};
static const uint32_t kStdIdMax = 0x7FF;
static const uint32_t kExtIdMax = 0x1FFFFFFF;
static const char kIdDelimiter = '#';
static const char kByteSeparator = '.';
static const char kFilterDelimiter = ':';
/* candump's default line: the interface, then the frame. Standard identifiers
 * are indented to the width of extended ones once one of those was seen. */
#define LINE_LEAD_FMT "  %s  "
static const char kStdIdIndent[] = "     ";
static const char *const kStateNames[] = {
    [CAN_STATE_DOWN] = "down", [CAN_STATE_UP] = "up", [CAN_STATE_UNKNOWN] = "unknown"};

/* --- arguments ---------------------------------------------------------- */

static unsigned parseChannel(const char *text)
{
    long ch = 0;
    if (!tool_parse_long(text, 0, kChannelCount - 1, &ch))
        tool_usage_error("channel '%s' is not one of 0 to %d", text, kChannelCount - 1);
    return (unsigned)ch;
}

/* cansend's ID#DATA. Remote frames (ID#R) are refused: the library sends
 * data frames only. */
static CanMsg parseFrame(const char *text)
{
    CanMsg msg;
    memset(&msg, 0, sizeof(msg));
    const char *hash = strchr(text, kIdDelimiter);
    const size_t idLen = hash != NULL ? (size_t)(hash - text) : 0;
    if (hash == NULL || (idLen != kStdIdDigits && idLen != kExtIdDigits) ||
        !tool_parse_hex32(text, idLen, &msg.CanId))
        tool_usage_error(
            "malformed frame '%s': ID#DATA with an ID of 3 hex digits (standard) or 8 (extended)", text);
    if (idLen == kStdIdDigits && msg.CanId > kStdIdMax)
        tool_usage_error("malformed frame '%s': a standard identifier is at most 7FF", text);
    if (idLen == kExtIdDigits && msg.CanId > kExtIdMax)
        tool_usage_error("malformed frame '%s': an extended identifier is at most 1FFFFFFF", text);
    msg.IDE = idLen == kExtIdDigits ? CAN_MSG_IDE_EXTENDED : 0;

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

typedef struct {
    const char *ifname;
    bool logFormat;
    bool indentStd; /* an extended frame was printed: standard IDs line up with it */
} Printer;

static void printFrame(Printer *pr, const CanMsg *msg)
{
    FILE *out = tool_out();
    const bool ext = msg->IDE == CAN_MSG_IDE_EXTENDED;
    if (pr->logFormat) {
        char stamp[32];
        tool_format_time(CLOCK_REALTIME, kLogSecondsWidth, stamp, sizeof(stamp));
        fprintf(out, "(%s) %s ", stamp, pr->ifname);
        fprintf(out, ext ? "%08X#" : "%03X#", (unsigned)msg->CanId);
        for (unsigned i = 0; i < msg->DLC; ++i)
            fprintf(out, "%02X", msg->Data[i]);
    } else {
        if (ext)
            pr->indentStd = true;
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

/* --- commands ------------------------------------------------------------- */

static noreturn void failOnChannel(const char *operation, unsigned ch, int errnum, const char *detail)
{
    char what[64];
    snprintf(what, sizeof(what), "%s %s", operation, g_baseInfo[ch].canDev);
    tool_fail(what, errnum, detail);
}

static void openChannel(unsigned ch)
{
    errno = 0;
    if (can_init(ch) != 0)
        failOnChannel("can_init", ch, errno, "refused");
}

static int cmdSend(int argc, char **argv)
{
    argc--; /* past the command's word */
    argv++;
    if (argc < 2)
        tool_usage_error("send wants a channel and at least one frame");
    const unsigned ch = parseChannel(argv[0]);
    const int count = argc - 1;
    CanMsg *frames = calloc((size_t)count, sizeof(CanMsg));
    if (frames == NULL)
        tool_fail("memory", errno, NULL);
    for (int i = 0; i < count; ++i)
        frames[i] = parseFrame(argv[i + 1]); /* all of them before anything goes out */

    openChannel(ch);
    for (int i = 0; i < count; ++i) {
        errno = 0;
        if (can_send(ch, &frames[i]) != kSendOk) {
            char what[96];
            snprintf(what, sizeof(what), "can_send %s %s", g_baseInfo[ch].canDev, argv[i + 1]);
            tool_fail(what, errno, "refused");
        }
    }
    can_DeInit(ch);
    free(frames);
    return TOOL_EXIT_OK;
}

static int cmdDump(int argc, char **argv)
{
    long limit = 0;
    Printer pr = {.ifname = NULL, .logFormat = false, .indentStd = false};
    const int first = tool_parse_count_options(argc, argv, &limit, &pr.logFormat);
    argc -= first;
    argv += first;
    if (argc < 1)
        tool_usage_error("dump wants a channel");
    const unsigned ch = parseChannel(argv[0]);
    const int filterCount = argc - 1;
    CanFilter *filters = calloc((size_t)(filterCount > 0 ? filterCount : 1), sizeof(CanFilter));
    if (filters == NULL)
        tool_fail("memory", errno, NULL);
    for (int i = 0; i < filterCount; ++i)
        filters[i] = parseFilter(argv[i + 1]);
    pr.ifname = g_baseInfo[ch].canDev;

    tool_catch_stop_signals();
    openChannel(ch);
    errno = 0;
    if (filterCount > 0 && can_setFilter(ch, filters, (unsigned)filterCount) != 0)
        failOnChannel("can_setFilter", ch, errno, "refused");
    free(filters);
    /* Waits happen in the poll, where the stop signals get through. */
    errno = 0;
    if (setnonblocking(ch) != 0)
        failOnChannel("setnonblocking", ch, errno, "refused");

    long seen = 0;
    while ((limit == 0 || seen < limit) && tool_wait_readable(g_baseInfo[ch].socket, -1) > 0) {
        CanMsg msg;
        errno = 0;
        if (can_rcv(ch, &msg) == 0) {
            printFrame(&pr, &msg);
            ++seen;
        } else if (errno == ENETDOWN) {
            /* A link command took the interface down; it comes back. */
            fprintf(stderr, "%s: %s: interface down\n", kTool.name, pr.ifname);
        } else if (errno != EAGAIN && errno != EINTR) {
            failOnChannel("can_rcv", ch, errno, "refused");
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

/* can_set_bitrate and can_reopen return the shell's status. */
static void checkLinkCommand(const char *operation, unsigned ch, int status, int errnum, Capture *c)
{
    char said[256];
    endCapture(c, status == 0, said, sizeof(said));
    if (status == 0)
        return;
    if (status == -1 && errnum != 0)
        failOnChannel(operation, ch, errnum, NULL);
    char detail[320];
    if (status == -1)
        snprintf(detail, sizeof(detail), "refused");
    else if (WIFEXITED(status))
        snprintf(detail, sizeof(detail), "the link commands ended with status %d%s%s", WEXITSTATUS(status),
                 said[0] != '\0' ? ": " : "", said);
    else
        snprintf(detail, sizeof(detail), "the link commands were ended by signal %d", WTERMSIG(status));
    failOnChannel(operation, ch, 0, detail);
}

static int cmdBitrate(int argc, char **argv)
{
    argc--; /* past the command's word */
    argv++;
    if (argc != 2)
        tool_usage_error("bitrate wants a channel and a rate");
    const unsigned ch = parseChannel(argv[0]);
    long rate = 0;
    if (!tool_parse_long(argv[1], 1, INT_MAX, &rate))
        tool_usage_error("rate '%s' is not a number of bit/s", argv[1]);
    Capture c = beginCapture();
    errno = 0;
    const int status = can_set_bitrate(ch, (int)rate);
    checkLinkCommand("can_set_bitrate", ch, status, errno, &c);
    return TOOL_EXIT_OK;
}

static int cmdReopen(int argc, char **argv)
{
    argc--; /* past the command's word */
    argv++;
    if (argc != 1)
        tool_usage_error("reopen wants a channel");
    const unsigned ch = parseChannel(argv[0]);
    Capture c = beginCapture();
    errno = 0;
    const int status = can_reopen(ch);
    checkLinkCommand("can_reopen", ch, status, errno, &c);
    return TOOL_EXIT_OK;
}

static int cmdState(int argc, char **argv)
{
    argc--; /* past the command's word */
    argv++;
    if (argc != 1)
        tool_usage_error("state wants a channel");
    const unsigned ch = parseChannel(argv[0]);
    int state = CAN_STATE_UNKNOWN;
    errno = 0;
    if (canInf_getState(ch, &state) != 0) {
        char what[32];
        snprintf(what, sizeof(what), "canInf_getState %u", ch);
        tool_fail(what, errno, "refused");
    }
    if (state < 0 || state >= (int)TOOL_COUNT_OF(kStateNames))
        state = CAN_STATE_UNKNOWN;
    fprintf(tool_out(), "%s\n", kStateNames[state]);
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    /* Nothing of the library prints there; the link commands' shell does. */
    tool_route_library_output(STDERR_FILENO);
    tool_answer_help_and_version(argc, argv);
    static const ToolCommand kCommands[] = {
        {"send", cmdSend},     {"dump", cmdDump},   {"bitrate", cmdBitrate},
        {"reopen", cmdReopen}, {"state", cmdState},
    };
    return tool_run_command(argc, argv, kCommands, TOOL_COUNT_OF(kCommands));
}
