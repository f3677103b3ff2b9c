// SPDX-License-Identifier: MIT
/*
 * tavik-serial: a serial device from a shell, through the library's serial
 * object: send a message, send a request and print the reply, print the
 * messages that arrive, each framed as the library's timed read frames it
 * (it ends at the first gap longer than the inter-byte timeout), hold an
 * interactive session, or send a break. The device's terminal settings are
 * put back as they were when the tool ends.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "hal_serial.h"
#include "tavik_serial_line.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-serial",
    .usage = "usage: tavik-serial [OPTIONS] DEVICE send DATA\n"
             "       tavik-serial [OPTIONS] DEVICE request DATA\n"
             "       tavik-serial [OPTIONS] DEVICE listen [-n COUNT] [-t a|d|z]\n"
             "       tavik-serial [OPTIONS] DEVICE term\n"
             "       tavik-serial [OPTIONS] DEVICE break MS\n"
             "       tavik-serial --help | --version\n"
             "DEVICE comes before the command.\n"
             "options: -b BAUD (115200)  -f DATA-BITS PARITY STOP-BITS, as 8N1 (8N1)\n"
             "         -t MS response timeout (1000)  -i MS inter-byte timeout (20)\n"
             "         -F none|rtscts|xonxoff  flow control (as the device has it)\n"
             "         -D 0|1  DTR level  -R 0|1  RTS level (as the device has them)\n"
             "         -x  DATA and the printed messages in hex, not text\n"
             "         -n COUNT  listen: stop after COUNT messages\n"
             "         -t a|d|z  listen: time stamps as candump's (absolute, delta, zero)\n"
             "term: standard input to the device, the device to standard output; Ctrl-] ends it.\n"
             "Options may stand anywhere; '--' ends them (for DATA that starts with '-').\n",
    .lead = "device",
};

enum {
    kDefaultBaud = 115200,
    kDefaultTimeoutMs = 1000,
    kDefaultByteTimeoutMs = 20,
    kMaxTimeoutMs = INT_MAX / 1000, /* about 35 minutes: the tool's own bound */
    /* A message of more bytes ends there and the rest starts the next one.
     * The terminal's queue holds 4095 bytes at most anyway. */
    kMaxMessage = 4096,
    /* A write the line would not take: how long to rest before trying
     * again when the device said it had room but then took nothing. */
    kRetryPauseMs = 10,
    kMaxBreakMs = 60000,
    /* The key that ends a session: Ctrl-], as telnet's. */
    kTermExitKey = 0x1d,
    /* candump's width of the seconds since the epoch. */
    kAbsoluteSecondsWidth = 10,
};
/* The rates the library programs, from its own list; any other it would
 * run at 9600, so the tool refuses it before the device is opened. */
#define TOOL_RATE(rate) rate,
static const int kLibraryBauds[] = {TAVIK_SERIAL_RATES(TOOL_RATE)};
#undef TOOL_RATE
static const char kTermHint[] = "%s: %s: Ctrl-] ends the session\n";

typedef struct {
    const char *device;
    int baud;
    uint8_t dataBits;
    char parity;
    uint8_t stopBits;
    int timeoutMs;
    int byteTimeoutMs;
    bool hex;
    long count; /* listen -n: 0 for no end */
    char stamp; /* listen -t a, d or z; 0 for none */
    char flow;  /* -F: 'n' none, 'r' rtscts, 'x' xonxoff; 0 as the device has it */
    int dtr;    /* -D, -R: 0 or 1; -1 as the device has it */
    int rts;
} Settings;

typedef struct {
    uint8_t bytes[kMaxMessage];
    int len;
    struct timespec when; /* its first byte was seen */
} Message;

static Settings g_s = {
    .device = NULL,
    .baud = kDefaultBaud,
    .dataBits = 8,
    .parity = 'N',
    .stopBits = 1,
    .timeoutMs = kDefaultTimeoutMs,
    .byteTimeoutMs = kDefaultByteTimeoutMs,
    .hex = false,
    .count = 0,
    .stamp = 0,
    .flow = 0,
    .dtr = -1,
    .rts = -1,
};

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

/* listen -t: candump's stamp before the line, with its leading blank and
 * in its widths. d and z count whole microseconds from the previous or
 * the first message, never below zero. */
static void printStamp(const struct timespec *when, FILE *out)
{
    static ToolRelativeStamp relative;
    char text[64];
    if (g_s.stamp == 0)
        return;
    if (g_s.stamp == 'a') {
        tool_format_stamp(when, kAbsoluteSecondsWidth, text, sizeof(text));
    } else {
        relative.delta = g_s.stamp == 'd';
        tool_format_relative_stamp(&relative, when, text, sizeof(text));
    }
    fprintf(out, " (%s) ", text);
}

/* One message per line: in text, what is not printable is escaped as DATA
 * takes it, so a line can be sent again as it stands. */
static void printMessage(const Message *m, bool hex)
{
    FILE *out = tool_out();
    printStamp(&m->when, out);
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

/* --- options -------------------------------------------------------------- */

static int parseBaud(const char *text)
{
    long baud = 0;
    if (tool_parse_long(text, 1, INT_MAX, &baud))
        for (size_t i = 0; i < TOOL_COUNT_OF(kLibraryBauds); ++i)
            if (kLibraryBauds[i] == baud)
                return (int)baud;
    char rates[256] = "";
    for (size_t i = 0; i < TOOL_COUNT_OF(kLibraryBauds); ++i)
        snprintf(rates + strlen(rates), sizeof(rates) - strlen(rates), "%s%d", i > 0 ? ", " : "",
                 kLibraryBauds[i]);
    tool_usage_error("-b wants a baud rate the library supports (%s), not '%s'", rates, text);
}

static int parseLevel(char option, const char *text)
{
    if (strcmp(text, "0") != 0 && strcmp(text, "1") != 0)
        tool_usage_error("-%c wants a level of 0 or 1, not '%s'", option, text);
    return text[0] - '0';
}

static char parseFlow(const char *text)
{
    static const char *const kFlows[] = {"none", "rtscts", "xonxoff"};
    for (size_t i = 0; i < TOOL_COUNT_OF(kFlows); ++i)
        if (strcmp(text, kFlows[i]) == 0)
            return kFlows[i][0];
    tool_usage_error("-F wants none, rtscts or xonxoff, not '%s'", text);
}

static void takeOption(int option, const char *value)
{
    switch (option) {
    case 'b':
        g_s.baud = parseBaud(value);
        break;
    case 'f':
        parseFormat(value, &g_s);
        break;
    case 't':
        /* listen's stamps share the letter with the response timeout,
         * which plays no part in listen. */
        if (strcmp(value, "a") == 0 || strcmp(value, "d") == 0 || strcmp(value, "z") == 0)
            g_s.stamp = value[0];
        else if (value[0] < '0' || value[0] > '9')
            tool_usage_error("-t wants milliseconds, or a, d or z for listen's stamps, not '%s'", value);
        else
            g_s.timeoutMs = parseMs("-t", value, 0);
        break;
    case 'F':
        g_s.flow = parseFlow(value);
        break;
    case 'D':
        g_s.dtr = parseLevel('D', value);
        break;
    case 'R':
        g_s.rts = parseLevel('R', value);
        break;
    case 'i':
        g_s.byteTimeoutMs = parseMs("-i", value, 1);
        break;
    case 'x':
        g_s.hex = true;
        break;
    case 'n':
        g_s.count = tool_parse_count(value);
        break;
    default:
        break;
    }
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
    case SERIAL_PORT_ERROR_DRAIN_TIMEOUT:
        return "the line did not take the bytes in time; the rest was discarded";
    default:
        return "refused";
    }
}

static noreturn void failOnPort(const char *operation, int errnum, SerialPort port)
{
    char what[160];
    snprintf(what, sizeof(what), "%s %s", operation, g_s.device);
    tool_fail(what, errnum, describe(serial_getlasteError(port)));
}

static noreturn void failOnDevice(const char *operation, const char *detail)
{
    char what[160];
    snprintf(what, sizeof(what), "%s %s", operation, g_s.device);
    tool_fail(what, 0, detail);
}

/* The tool's own descriptor of the device, opened before the library's:
 * it keeps the settings the device had, and the waits for input and for
 * room to write happen on it, open to the stop signals. */
static struct {
    int fd;
    bool saved;
    struct termios settings;
    int modemLines; /* TIOCM_DTR and TIOCM_RTS as found; -1 untouched */
} g_device = {.fd = -1, .saved = false, .modemLines = -1};

static void setModemLine(int line, bool on)
{
    if (ioctl(g_device.fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
        tool_fail(line == TIOCM_DTR ? "DTR" : "RTS", errno, NULL);
}

/* At exit, whatever ends the tool: the device as the tool found it. */
static void restoreDevice(void)
{
    if (g_device.modemLines >= 0) {
        const int dtr = TIOCM_DTR;
        const int rts = TIOCM_RTS;
        (void)ioctl(g_device.fd, (g_device.modemLines & TIOCM_DTR) != 0 ? TIOCMBIS : TIOCMBIC, &dtr);
        (void)ioctl(g_device.fd, (g_device.modemLines & TIOCM_RTS) != 0 ? TIOCMBIS : TIOCMBIC, &rts);
        g_device.modemLines = -1;
    }
    if (g_device.saved)
        (void)tcsetattr(g_device.fd, TCSANOW, &g_device.settings);
    if (g_device.fd >= 0)
        close(g_device.fd);
    g_device.fd = -1;
    g_device.saved = false;
}

/* Flow control and the modem lines, which the library leaves as the
 * device has them; put back at exit with the rest. */
static void applyLineControl(void)
{
    if (g_s.flow != 0) {
        struct termios t;
        if (tcgetattr(g_device.fd, &t) != 0)
            failOnDevice("-F", strerror(errno));
        t.c_cflag &= ~(tcflag_t)CRTSCTS;
        t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
        if (g_s.flow == 'r')
            t.c_cflag |= CRTSCTS;
        else if (g_s.flow == 'x')
            t.c_iflag |= IXON | IXOFF;
        if (tcsetattr(g_device.fd, TCSANOW, &t) != 0)
            failOnDevice("-F", strerror(errno));
    }
    if (g_s.dtr < 0 && g_s.rts < 0)
        return;
    int lines = 0;
    if (ioctl(g_device.fd, TIOCMGET, &lines) != 0)
        failOnDevice("modem lines", strerror(errno));
    g_device.modemLines = lines & (TIOCM_DTR | TIOCM_RTS);
    if (g_s.dtr >= 0)
        setModemLine(TIOCM_DTR, g_s.dtr == 1);
    if (g_s.rts >= 0)
        setModemLine(TIOCM_RTS, g_s.rts == 1);
}

static SerialPort openPort(void)
{
    SerialPort port = serial_create(g_s.device, g_s.baud, g_s.dataBits, g_s.parity, g_s.stopBits);
    if (port == NULL)
        failOnPort("serial_create", 0, NULL);
    /* The waits are the tool's; the read then finds the bytes queued. A
     * read that waited itself would, after a response timeout, sleep as
     * long again and discard what came meanwhile. */
    serial_settimeout(port, 0);
    serial_set_bytetimeout(port, g_s.byteTimeoutMs);

    /* Where this fails the library's open fails too, and says why. */
    g_device.fd = open(g_s.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (g_device.fd >= 0 && tcgetattr(g_device.fd, &g_device.settings) == 0)
        g_device.saved = true;
    atexit(restoreDevice);
    errno = 0;
    if (!serial_open(port))
        failOnPort("serial_open", errno, port);
    if (g_device.fd < 0)
        failOnPort("open", errno, port);
    /* The rate was checked against the library's list; the library says so
     * when the UART runs another (its driver kept another one). */
    if (serial_getlasteError(port) == SERIAL_PORT_ERROR_INVALID_BAUDRATE) {
        char detail[96];
        snprintf(detail, sizeof(detail), "the UART does not run %d bit/s (it runs at %d)", g_s.baud,
                 serial_getbaudrate(port));
        serial_close(port);
        failOnDevice("serial_open", detail);
    }
    applyLineControl();
    return port;
}

static void closePort(SerialPort port)
{
    serial_close(port);
    serial_destroy(port);
    restoreDevice();
}

/* How long the line may take for count bytes: the bound the library gives
 * its write's drain, their time at the line's rate plus the response
 * timeout. */
static long long lineBoundMs(int count)
{
    return ((long long)count * TAVIK_SERIAL_BITS_PER_BYTE * 1000 + g_s.baud - 1) / g_s.baud + g_s.timeoutMs;
}

/* Writes all of m. A line that takes no more (its peer not reading, flow
 * control held off) is waited for, not polled, and only as long as the
 * line's bound: then the tool fails. */
static void writeAll(SerialPort port, Message *m)
{
    /* The drain's bound counts the response timeout, which reads keep at 0. */
    serial_settimeout(port, g_s.timeoutMs);
    const long long deadline = tool_now_ms() + lineBoundMs(m->len);
    int refused = 0;
    for (int done = 0; done < m->len;) {
        if (tool_stop_requested())
            failOnDevice("serial_write", "stopped");
        errno = 0;
        const int rc = serial_write(port, m->bytes, done, m->len - done);
        if (rc > 0) {
            done += rc;
            refused = 0;
            continue;
        }
        if (serial_getlasteError(port) == SERIAL_PORT_ERROR_DRAIN_TIMEOUT)
            failOnPort("serial_write", 0, port); /* its words say more than ETIMEDOUT's */
        if (rc == 0 || errno != EAGAIN)
            failOnPort("serial_write", errno, port);
        const long long left = deadline - tool_now_ms();
        if (left <= 0 || (refused++ > 0 && tool_pause(kRetryPauseMs) < 0) ||
            tool_wait_for(g_device.fd, POLLOUT, (int)left) <= 0) {
            if (tool_stop_requested())
                failOnDevice("serial_write", "stopped");
            char detail[96];
            snprintf(detail, sizeof(detail), "the line took %d of %d bytes in %lld ms", done, m->len,
                     lineBoundMs(m->len));
            failOnDevice("serial_write", detail);
        }
    }
    serial_settimeout(port, 0);
}

/* The timed read reports how many bytes it collected only when it collected
 * all it was asked for; a message that a gap ends leaves its bytes in the
 * buffer uncounted, and no other call tells the count. The object's
 * diagnostics echo every byte read on descriptor 1 (serial_port_linux.cpp,
 * printBytes, in the format of tavik_serial_line.h), which leads into this
 * pipe: its length is the count. tests/serial pins the echo to the parser
 * used here. */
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
    char buf[kMaxMessage * TAVIK_SERIAL_ECHO_SIZE + 1];
    size_t len = 0;
    ssize_t n;
    while (len < sizeof(buf) - 1 && (n = read(g_echo, buf + len, sizeof(buf) - 1 - len)) > 0)
        len += (size_t)n;
    buf[len] = '\0';
    const int count = (int)(len / TAVIK_SERIAL_ECHO_SIZE);
    for (int i = 0; i < count; ++i) {
        const int byte = tavik_serial_echoed_byte(buf + (size_t)i * TAVIK_SERIAL_ECHO_SIZE);
        if (i >= kMaxMessage || byte != m->bytes[i])
            tool_fail("serial_readbytes", 0, "the bytes read and their echo differ");
    }
    if (len % TAVIK_SERIAL_ECHO_SIZE != 0)
        tool_fail("serial_readbytes", 0, "the bytes read and their echo differ");
    return count;
}

/* One message: waits up to timeoutMs (-1: no bound) for its first byte on
 * the tool's descriptor, then lets the timed read frame it from what is
 * queued, up to the first gap longer than the inter-byte timeout. Returns
 * 1 read, 0 nothing arrived in time, -1 stopped; a failed read ends the
 * tool. */
static int readMessage(SerialPort port, int timeoutMs, Message *m)
{
    const int ready = tool_wait_readable(g_device.fd, timeoutMs);
    if (ready <= 0)
        return ready;
    clock_gettime(CLOCK_REALTIME, &m->when);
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
        return 0; /* woken, yet nothing was there to read */
    failOnPort("serial_readbytes", saved, port);
}

/* --- commands ------------------------------------------------------------- */

/* Stamps are listen's alone: elsewhere -t is the response timeout. */
static void refuseStamps(const char *command)
{
    if (g_s.stamp != 0)
        tool_usage_error("%s takes no -t %c: stamps go with listen, -t MS elsewhere", command, g_s.stamp);
}

static int cmdSend(int argc, char **argv)
{
    refuseStamps("send");
    if (argc != 2)
        tool_usage_error("send wants one DATA");
    static Message m;
    parseData(argv[1], g_s.hex, &m);
    tool_catch_stop_signals();
    SerialPort port = openPort();
    writeAll(port, &m);
    closePort(port);
    return TOOL_EXIT_OK;
}

static int cmdRequest(int argc, char **argv)
{
    refuseStamps("request");
    if (argc != 2)
        tool_usage_error("request wants one DATA");
    static Message m;
    parseData(argv[1], g_s.hex, &m);
    tool_catch_stop_signals();
    openEcho();
    SerialPort port = openPort();
    /* Whatever waited before the request is no reply to it. */
    serial_discardinbuffer(port);
    writeAll(port, &m);
    const int got = readMessage(port, g_s.timeoutMs, &m);
    if (got < 0)
        failOnDevice("request", "stopped");
    if (got == 0)
        failOnDevice("request", "no reply");
    printMessage(&m, g_s.hex);
    closePort(port);
    return TOOL_EXIT_OK;
}

static int cmdListen(int argc, char **argv)
{
    (void)argv;
    if (argc != 1)
        tool_usage_error("listen takes no DATA");
    tool_catch_stop_signals();
    openEcho();
    SerialPort port = openPort();
    static Message m;
    long seen = 0;
    int got = 0;
    while ((g_s.count == 0 || seen < g_s.count) && (got = readMessage(port, -1, &m)) >= 0) {
        if (got == 0)
            continue;
        printMessage(&m, g_s.hex);
        ++seen;
    }
    closePort(port);
    return TOOL_EXIT_OK;
}

/* The terminal on standard input, raw while a session runs, and as it was
 * afterwards. */
static struct {
    bool saved;
    struct termios settings;
} g_input;

static void restoreInput(void)
{
    if (g_input.saved)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_input.settings);
    g_input.saved = false;
}

/* Keys go to the device as typed (Ctrl-C included), nothing is echoed
 * but what the device sends back. */
static void rawInput(void)
{
    if (tcgetattr(STDIN_FILENO, &g_input.settings) != 0)
        return; /* no terminal: a pipe or a file */
    struct termios raw = g_input.settings;
    cfmakeraw(&raw); /* output too: the device's bytes reach the screen as they came */
    g_input.saved = true;
    atexit(restoreInput);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        tool_fail("standard input", errno, NULL);
}

static void printRaw(const Message *m)
{
    FILE *out = tool_out();
    if (fwrite(m->bytes, 1, (size_t)m->len, out) != (size_t)m->len || fflush(out) != 0)
        tool_fail("standard output", errno, NULL);
}

static int cmdTerm(int argc, char **argv)
{
    (void)argv;
    refuseStamps("term");
    if (argc != 1)
        tool_usage_error("term takes no operand");
    tool_catch_stop_signals();
    openEcho();
    SerialPort port = openPort();
    if (isatty(STDIN_FILENO)) {
        fprintf(stderr, kTermHint, kTool.name, g_s.device);
        rawInput();
    }
    static Message in;
    static Message m;
    /* At the end of the input, what the device still answers is printed
     * until it has been quiet for the response timeout. */
    bool inputEnded = false;
    for (;;) {
        struct pollfd fds[2] = {{.fd = g_device.fd, .events = POLLIN, .revents = 0},
                                {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
        const int ready = tool_wait_any(fds, inputEnded ? 1 : 2, inputEnded ? g_s.timeoutMs : -1);
        if (ready <= 0)
            break; /* stopped, or quiet after the input ended */
        if (fds[0].revents != 0 && readMessage(port, 0, &m) > 0)
            printRaw(&m);
        if (inputEnded || fds[1].revents == 0)
            continue;
        const ssize_t n = read(STDIN_FILENO, in.bytes, sizeof(in.bytes));
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            tool_fail("standard input", errno, NULL);
        if (n == 0)
            inputEnded = true;
        if (n <= 0)
            continue;
        const uint8_t *key = memchr(in.bytes, kTermExitKey, (size_t)n);
        in.len = key != NULL ? (int)(key - in.bytes) : (int)n;
        if (in.len > 0)
            writeAll(port, &in);
        if (key != NULL)
            break;
    }
    closePort(port);
    restoreInput();
    return TOOL_EXIT_OK;
}

static int cmdBreak(int argc, char **argv)
{
    refuseStamps("break");
    if (argc != 2)
        tool_usage_error("break wants MS, how long the break lasts");
    long ms = 0;
    if (!tool_parse_long(argv[1], 1, kMaxBreakMs, &ms))
        tool_usage_error("break wants milliseconds from 1 to %d, not '%s'", kMaxBreakMs, argv[1]);
    tool_catch_stop_signals();
    SerialPort port = openPort();
    /* TIOCSBRK and TIOCCBRK, not tcsendbreak: that counts in tenths of a
     * second on Linux. */
    if (ioctl(g_device.fd, TIOCSBRK) != 0)
        failOnDevice("break", strerror(errno));
    const int stopped = tool_pause((int)ms);
    if (ioctl(g_device.fd, TIOCCBRK) != 0)
        failOnDevice("break", strerror(errno));
    closePort(port);
    if (stopped < 0)
        failOnDevice("break", "stopped");
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    const int first = tool_parse_options(argc, argv, "b:f:t:i:xn:F:D:R:", takeOption);
    argc -= first;
    argv += first;
    g_s.device = argc > 0 ? argv[0] : NULL;
    if (g_s.flow == 'r' && g_s.rts >= 0)
        tool_usage_error("-R does not go with -F rtscts: the UART drives RTS then");
    static const ToolCommand kCommands[] = {
        {"send", "bftixFDR", cmdSend},      {"request", "bftixFDR", cmdRequest},
        {"listen", "bftixnFDR", cmdListen}, {"term", "bftiFDR", cmdTerm},
        {"break", "bfFDR", cmdBreak},
    };
    return tool_run_command(argc, argv, kCommands, TOOL_COUNT_OF(kCommands));
}
