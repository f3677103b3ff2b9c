// SPDX-License-Identifier: MIT
/*
 * tavik-serial: a serial device from a shell, through the library's serial
 * object: send a message, send a request and print the reply, or print the
 * messages that arrive, each framed as the library's timed read frames it
 * (it ends at the first gap longer than the inter-byte timeout).
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hal_serial.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-serial",
    .usage = "usage: tavik-serial [OPTIONS] DEVICE send DATA\n"
             "       tavik-serial [OPTIONS] DEVICE request DATA\n"
             "       tavik-serial [OPTIONS] DEVICE listen [-n COUNT]\n"
             "       tavik-serial --help | --version\n"
             "options: -b BAUD (115200)  -f DATA-BITS PARITY STOP-BITS, as 8N1 (8N1)\n"
             "         -t MS response timeout (1000)  -i MS inter-byte timeout (20)\n"
             "         -x  DATA and the printed messages in hex, not text\n",
};

enum {
    kDefaultBaud = 115200,
    kDefaultTimeoutMs = 1000,
    kDefaultByteTimeoutMs = 20,
    kMaxTimeoutMs = INT_MAX / 1000, /* the library keeps microseconds in an int */
    /* A message of more bytes ends there and the rest starts the next one.
     * The terminal's queue holds 4095 bytes at most anyway. */
    kMaxMessage = 4096,
};
/* What a read echoes of each byte while the object's diagnostics are on:
 * "<%.2X>". */
enum { kEchoSize = 4 };
static const char kEchoOpen = '<';
static const char kEchoClose = '>';

typedef struct {
    const char *device;
    int baud;
    uint8_t dataBits;
    char parity;
    uint8_t stopBits;
    int timeoutMs;
    int byteTimeoutMs;
    bool hex;
} Settings;

typedef struct {
    uint8_t bytes[kMaxMessage];
    int len;
} Message;

/* --- arguments ---------------------------------------------------------- */

static int parseMs(const char *option, const char *text, long min)
{
    long ms = 0;
    if (!tool_parse_long(text, min, kMaxTimeoutMs, &ms))
        tool_usage_error("%s wants milliseconds from %ld to %d, not '%s'", option, min, kMaxTimeoutMs, text);
    return (int)ms;
}

/* The parity letter, in either case, as the library takes it: it reads
 * anything but 'N' and 'E' as odd, 'n' included. */
static char parityOf(char letter)
{
    switch (letter) {
    case 'N':
    case 'n':
        return 'N';
    case 'E':
    case 'e':
        return 'E';
    case 'O':
    case 'o':
        return 'O';
    default:
        return '\0';
    }
}

/* 8N1: data bits 5 to 8, parity N, E or O, stop bits 1 or 2. */
static void parseFormat(const char *text, Settings *s)
{
    const bool threeChars = strlen(text) == 3;
    char parity = '\0';
    if (threeChars)
        parity = parityOf(text[1]);
    if (!threeChars || text[0] < '5' || text[0] > '8' || parity == '\0' || (text[2] != '1' && text[2] != '2'))
        tool_usage_error("-f wants data bits, parity and stop bits, as 8N1 or 7E2, not '%s'", text);
    s->dataBits = (uint8_t)(text[0] - '0');
    s->parity = parity;
    s->stopBits = (uint8_t)(text[2] - '0');
}

/* Text with C's escapes \\ \n \r \t \0 \xHH, or hex digit pairs with an
 * optional blank or '.' between bytes. */
static void parseData(const char *text, bool hex, Message *m)
{
    m->len = 0;
    for (const char *p = text; *p != '\0'; ++m->len) {
        if (m->len == kMaxMessage)
            tool_usage_error("DATA holds more than %d bytes", kMaxMessage);
        if (hex) {
            if (m->len > 0 && (*p == ' ' || *p == '.'))
                ++p;
            const int hi = tool_hex_digit(p[0]);
            const int lo = hi < 0 ? -1 : tool_hex_digit(p[1]);
            if (lo < 0)
                tool_usage_error("hex DATA '%s' is not pairs of hex digits", text);
            m->bytes[m->len] = (uint8_t)(hi << 4 | lo);
            p += 2;
            continue;
        }
        if (*p != '\\') {
            m->bytes[m->len] = (uint8_t)*p++;
            continue;
        }
        const char e = p[1];
        p += 2;
        if (e == '\\' || e == 'n' || e == 'r' || e == 't' || e == '0') {
            m->bytes[m->len] = (uint8_t)(e == 'n'   ? '\n'
                                         : e == 'r' ? '\r'
                                         : e == 't' ? '\t'
                                         : e == '0' ? 0
                                                    : '\\');
        } else if (e == 'x' && tool_hex_digit(p[0]) >= 0 && tool_hex_digit(p[1]) >= 0) {
            m->bytes[m->len] = (uint8_t)(tool_hex_digit(p[0]) << 4 | tool_hex_digit(p[1]));
            p += 2;
        } else {
            tool_usage_error("DATA '%s': unknown escape (\\\\ \\n \\r \\t \\0 \\xHH)", text);
        }
    }
    if (m->len == 0)
        tool_usage_error("DATA is empty");
}

/* --- output ------------------------------------------------------------- */

/* One message per line: in text, what is not printable is escaped as DATA
 * takes it, so a line can be sent again as it stands. */
static void printMessage(const Message *m, bool hex)
{
    FILE *out = tool_out();
    for (int i = 0; i < m->len; ++i) {
        const uint8_t b = m->bytes[i];
        if (hex)
            fprintf(out, i > 0 ? " %02X" : "%02X", b);
        else if (b == '\\')
            fputs("\\\\", out);
        else if (b == '\n')
            fputs("\\n", out);
        else if (b == '\r')
            fputs("\\r", out);
        else if (b == '\t')
            fputs("\\t", out);
        else if (b >= 0x20 && b < 0x7f)
            fputc(b, out);
        else
            fprintf(out, "\\x%02X", b);
    }
    fputc('\n', out);
    fflush(out);
}

/* --- the port ------------------------------------------------------------- */

static const char *describe(SerialPortError e)
{
    switch (e) {
    case SERIAL_PORT_ERROR_INVALID_ARGUMENT:
        return "the line settings could not be applied";
    case SERIAL_PORT_ERROR_INVALID_BAUDRATE:
        return "the baud rate is not supported";
    case SERIAL_PORT_ERROR_OPEN_FAILED:
        return "the device did not open";
    case SERIAL_PORT_ERROR_SELECT_FAILED:
        return "the wait failed";
    case SERIAL_PORT_ERROR_READ_FAILED:
        return "the device hung up";
    default:
        return "refused";
    }
}

static noreturn void failOnPort(const char *operation, const Settings *s, int errnum, SerialPort port)
{
    char what[160];
    snprintf(what, sizeof(what), "%s %s", operation, s->device);
    tool_fail(what, errnum, describe(serial_getlasteError(port)));
}

static SerialPort openPort(const Settings *s)
{
    SerialPort port = serial_create(s->device, s->baud, s->dataBits, s->parity, s->stopBits);
    if (port == NULL)
        failOnPort("serial_create", s, 0, NULL);
    serial_settimeout(port, s->timeoutMs);
    serial_set_bytetimeout(port, s->byteTimeoutMs);
    errno = 0;
    if (!serial_open(port))
        failOnPort("serial_open", s, errno, port);
    /* The library opens at 9600 bit/s rather than fail: not what was asked. */
    if (serial_getlasteError(port) == SERIAL_PORT_ERROR_INVALID_BAUDRATE) {
        serial_close(port);
        failOnPort("serial_open", s, 0, port);
    }
    return port;
}

static void closePort(SerialPort port)
{
    serial_close(port);
    serial_destroy(port);
}

static void writeAll(SerialPort port, const Settings *s, Message *m)
{
    for (int done = 0; done < m->len;) {
        errno = 0;
        const int rc = serial_write(port, m->bytes, done, m->len - done);
        if (rc > 0)
            done += rc;
        else if (rc < 0 && errno == EAGAIN)
            continue; /* the write's drain has emptied the queue meanwhile */
        else
            failOnPort("serial_write", s, errno, port);
    }
}

/* The timed read reports how many bytes it collected only when it collected
 * all it was asked for; a message that a gap ends leaves its bytes in the
 * buffer uncounted. The object's diagnostics echo every byte read on
 * descriptor 1, which leads into this pipe: its length is the count. */
static int g_echo = -1;

static void openEcho(void)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0)
        tool_fail("pipe", errno, NULL);
    tool_route_library_output(ends[1]);
    close(ends[1]);
    g_echo = ends[0];
}

/* How many bytes the last read echoed; each must be the one in m. */
static int takeEcho(const Message *m)
{
    char buf[kMaxMessage * kEchoSize + 1];
    size_t len = 0;
    ssize_t n;
    while (len < sizeof(buf) - 1 && (n = read(g_echo, buf + len, sizeof(buf) - 1 - len)) > 0)
        len += (size_t)n;
    buf[len] = '\0';
    const int count = (int)(len / kEchoSize);
    for (int i = 0; i < count; ++i) {
        const char *e = buf + (size_t)i * kEchoSize;
        const int hi = tool_hex_digit(e[1]);
        const int lo = tool_hex_digit(e[2]);
        if (i >= kMaxMessage || e[0] != kEchoOpen || e[3] != kEchoClose || hi < 0 || lo < 0 ||
            (hi << 4 | lo) != m->bytes[i])
            tool_fail("serial_readbytes", 0, "the bytes read and their echo differ");
    }
    if (len % kEchoSize != 0)
        tool_fail("serial_readbytes", 0, "the bytes read and their echo differ");
    return count;
}

/* One message, as the timed read frames it: 1 read, 0 nothing arrived in
 * time; a failed read ends the tool. */
static int readMessage(SerialPort port, const Settings *s, Message *m)
{
    serial_set_debug(port, 1);
    errno = 0;
    const int rc = serial_readbytes(port, m->bytes, kMaxMessage - 1, SERIAL_MSG_CONFIRMATION);
    const int saved = errno;
    serial_set_debug(port, 0);
    fflush(stdout);
    m->len = takeEcho(m);
    if (rc > 0 || (saved == ETIMEDOUT && m->len > 0))
        return 1; /* full, or ended by a gap */
    if (saved == ETIMEDOUT)
        return 0;
    failOnPort("serial_readbytes", s, saved, port);
}

/* --- commands ------------------------------------------------------------- */

static int cmdSend(const Settings *s, int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("send wants one DATA");
    Message m;
    parseData(argv[1], s->hex, &m);
    SerialPort port = openPort(s);
    writeAll(port, s, &m);
    closePort(port);
    return TOOL_EXIT_OK;
}

static int cmdRequest(const Settings *s, int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("request wants one DATA");
    static Message m;
    parseData(argv[1], s->hex, &m);
    openEcho();
    SerialPort port = openPort(s);
    writeAll(port, s, &m);
    if (readMessage(port, s, &m) == 0) {
        closePort(port);
        char what[160];
        snprintf(what, sizeof(what), "request %s", s->device);
        tool_fail(what, 0, "no reply");
    }
    printMessage(&m, s->hex);
    closePort(port);
    return TOOL_EXIT_OK;
}

static int cmdListen(Settings s, int argc, char **argv)
{
    long limit = 0;
    if (tool_parse_count_options(argc, argv, &limit, NULL) != argc)
        tool_usage_error("listen takes no DATA");

    tool_catch_stop_signals();
    openEcho();
    /* The wait for a message's first byte happens here, on a second
     * descriptor of the device, without a bound and open to the stop
     * signals; the read then finds the bytes queued and frames the message.
     * A read that waited itself would, after each quiet response timeout,
     * sleep as long again and discard what arrived meanwhile. */
    s.timeoutMs = 0;
    SerialPort port = openPort(&s);
    const int watch = open(s.device, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (watch < 0)
        failOnPort("open", &s, errno, port);

    static Message m;
    long seen = 0;
    while ((limit == 0 || seen < limit) && tool_wait_readable(watch, -1) > 0) {
        if (readMessage(port, &s, &m) == 0)
            continue;
        printMessage(&m, s.hex);
        ++seen;
    }
    close(watch);
    closePort(port);
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    tool_answer_help_and_version(argc, argv);

    Settings s = {
        .device = NULL,
        .baud = kDefaultBaud,
        .dataBits = 8,
        .parity = 'N',
        .stopBits = 1,
        .timeoutMs = kDefaultTimeoutMs,
        .byteTimeoutMs = kDefaultByteTimeoutMs,
        .hex = false,
    };
    opterr = 0;
    int opt;
    long baud = 0;
    while ((opt = getopt(argc, argv, "+:b:f:t:i:x")) != -1) {
        switch (opt) {
        case 'b':
            if (!tool_parse_long(optarg, 1, INT_MAX, &baud))
                tool_usage_error("-b wants a baud rate, not '%s'", optarg);
            s.baud = (int)baud;
            break;
        case 'f':
            parseFormat(optarg, &s);
            break;
        case 't':
            s.timeoutMs = parseMs("-t", optarg, 0);
            break;
        case 'i':
            s.byteTimeoutMs = parseMs("-i", optarg, 1);
            break;
        case 'x':
            s.hex = true;
            break;
        case ':':
            tool_usage_error("option -%c wants a value", optopt);
        default:
            tool_usage_error("unknown option -%c", optopt);
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 2)
        tool_usage_error(argc == 0 ? "a device and a command are missing" : "a command is missing");
    s.device = argv[0];
    const char *command = argv[1];
    /* From here argv[0] is the command's word. */
    --argc;
    ++argv;
    if (strcmp(command, "send") == 0)
        return tool_finish(cmdSend(&s, argc, argv));
    if (strcmp(command, "request") == 0)
        return tool_finish(cmdRequest(&s, argc, argv));
    if (strcmp(command, "listen") == 0)
        return tool_finish(cmdListen(s, argc, argv));
    tool_usage_error("unknown command '%s'", command);
}
