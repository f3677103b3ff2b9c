// SPDX-License-Identifier: MIT
/*
 * tavik-gpio: GPIO pins from a shell, through the library's sysfs pin calls
 * and its input monitor, as small verbs: get, set, direction, edge, watch.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hal_io.h"
#include "hal_io_record.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-gpio",
    .usage = "usage: tavik-gpio get PIN\n"
             "       tavik-gpio set PIN 0|1\n"
             "       tavik-gpio direction PIN [in|out]\n"
             "       tavik-gpio edge PIN none|rising|falling|both\n"
             "       tavik-gpio watch [-n COUNT] PIN...\n"
             "       tavik-gpio --help | --version\n"
             "PIN is the kernel's GPIO number. watch prints one line per change:\n"
             "MONOTONIC-SECONDS.MICROSECONDS PIN VALUE.\n",
};

/* The words of the command line and the numbers the library takes for them
 * (hal_io.h). */
static const char *const kEdgeNames[] = {"none", "rising", "falling", "both"};
enum { kEdgeBoth = 3 };
static const char *const kDirectionNames[] = {"in", "out"};
enum { kDirectionIn = 0, kDirectionOut = 1 };

/* How often watch looks at the monitor's values when nothing woke it: the
 * monitor's own polls after a long quiet time print nothing. */
enum { kWatchRecheckMs = 100 };
enum { kDirectionBufSize = 8 };

/* --- arguments ---------------------------------------------------------- */

static int parsePin(const char *text)
{
    long pin = 0;
    if (!tool_parse_long(text, 0, INT_MAX, &pin))
        tool_usage_error("pin '%s' is not a number", text);
    return (int)pin;
}

static int parseWord(const char *text, const char *const *words, int count, const char *what,
                     const char *choices)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(text, words[i]) == 0)
            return i;
    tool_usage_error("%s '%s' is not %s", what, text, choices);
}

/* --- library calls ------------------------------------------------------ */

static noreturn void failOnPin(const char *operation, int pin, int errnum)
{
    char what[64];
    snprintf(what, sizeof(what), "%s %d", operation, pin);
    tool_fail(what, errnum, "refused");
}

static void exportPin(int pin)
{
    errno = 0;
    if (gpio_export(pin) != 0)
        failOnPin("gpio_export", pin, errno);
}

/* The direction as the kernel names it, or NULL when it cannot be read. */
static const char *readDirection(int pin, char *buf, size_t size)
{
    memset(buf, 0, size);
    errno = 0;
    if (gpio_direction_get(pin, buf, (int)size - 1) != 0)
        return NULL;
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

static void setDirection(int pin, int dir)
{
    errno = 0;
    if (gpio_direction_set(pin, dir) != 0)
        failOnPin("gpio_direction_set", pin, errno);
}

static void setEdge(int pin, int edge)
{
    errno = 0;
    if (gpio_edge(pin, edge) != 0)
        failOnPin("gpio_edge", pin, errno);
}

/* --- commands ------------------------------------------------------------- */

static int cmdGet(int argc, char **argv)
{
    if (argc != 2)
        tool_usage_error("get wants one pin");
    const int pin = parsePin(argv[1]);
    exportPin(pin);
    errno = 0;
    const int value = gpio_val_get(pin);
    if (value < 0)
        failOnPin("gpio_val_get", pin, errno);
    fprintf(tool_out(), "%d\n", value);
    return TOOL_EXIT_OK;
}

static int cmdSet(int argc, char **argv)
{
    if (argc != 3)
        tool_usage_error("set wants a pin and a value");
    const int pin = parsePin(argv[1]);
    long value = 0;
    if (strlen(argv[2]) != 1 || !tool_parse_long(argv[2], 0, 1, &value))
        tool_usage_error("value '%s' is not 0 or 1", argv[2]);
    exportPin(pin);
    /* Writing "out" drives the line low first: an output that already is
     * one keeps its level until the value is written. */
    char dir[kDirectionBufSize];
    const char *now = readDirection(pin, dir, sizeof(dir));
    if (now == NULL || strcmp(now, kDirectionNames[kDirectionOut]) != 0)
        setDirection(pin, kDirectionOut);
    errno = 0;
    if (gpio_val_set(pin, (int)value) != 0)
        failOnPin("gpio_val_set", pin, errno);
    return TOOL_EXIT_OK;
}

static int cmdDirection(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        tool_usage_error("direction wants a pin and, to set it, in or out");
    const int pin = parsePin(argv[1]);
    if (argc == 3) {
        const int dir =
            parseWord(argv[2], kDirectionNames, TOOL_COUNT_OF(kDirectionNames), "direction", "in or out");
        exportPin(pin);
        setDirection(pin, dir);
        return TOOL_EXIT_OK;
    }
    exportPin(pin);
    char dir[kDirectionBufSize];
    if (readDirection(pin, dir, sizeof(dir)) == NULL)
        failOnPin("gpio_direction_get", pin, errno);
    fprintf(tool_out(), "%s\n", dir);
    return TOOL_EXIT_OK;
}

static int cmdEdge(int argc, char **argv)
{
    if (argc != 3)
        tool_usage_error("edge wants a pin and an edge");
    const int pin = parsePin(argv[1]);
    const int edge =
        parseWord(argv[2], kEdgeNames, TOOL_COUNT_OF(kEdgeNames), "edge", "none, rising, falling or both");
    exportPin(pin);
    setEdge(pin, edge);
    return TOOL_EXIT_OK;
}

typedef struct {
    int pin;
    int level; /* the last level printed or seen at the start */
    bool failing;
} WatchedPin;

/* The monitor prints a line per pin each time it has re-read the pins; those
 * lines come through a pipe here, and tell when to look at its values. They
 * are only a wake-up: the values come from gpio_val_get_buf. */
static int openWakePipe(void)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        tool_fail("pipe", errno, NULL);
    tool_route_library_output(ends[1]);
    close(ends[1]);
    /* Unbuffered, so that each line reaches the pipe when it is printed; a
     * full pipe drops lines instead of stalling the monitor. */
    setvbuf(stdout, NULL, _IONBF, 0);
    return ends[0];
}

static void drain(int fd)
{
    char buf[512];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

static int cmdWatch(int argc, char **argv)
{
    long limit = 0;
    const int first = tool_parse_count_options(argc, argv, &limit, NULL);
    argc -= first;
    argv += first;
    if (argc < 1)
        tool_usage_error("watch wants at least one pin");

    WatchedPin *pins = calloc((size_t)argc, sizeof(WatchedPin));
    gpio_io_set_t *set = calloc((size_t)argc, sizeof(gpio_io_set_t));
    if (pins == NULL || set == NULL)
        tool_fail("memory", errno, NULL);
    int count = 0;
    for (int i = 0; i < argc; ++i) {
        const int pin = parsePin(argv[i]);
        bool named = false; /* a pin named twice is watched once */
        for (int j = 0; j < count; ++j)
            named = named || pins[j].pin == pin;
        if (!named)
            pins[count++].pin = pin;
    }
    if (count > GPIO_EPOLL_CAPACITY)
        tool_usage_error("the monitor watches at most %d pins", GPIO_EPOLL_CAPACITY);

    for (int i = 0; i < count; ++i) {
        exportPin(pins[i].pin);
        setDirection(pins[i].pin, kDirectionIn);
        setEdge(pins[i].pin, kEdgeBoth);
        set[i].pin = pins[i].pin;
    }
    tool_catch_stop_signals();
    const int wake = openWakePipe();
    errno = 0;
    if (gpio_epoll_init(set, count) != 0)
        tool_fail("gpio_epoll_init", errno, "refused (a monitor runs already)");
    for (int i = 0; i < count; ++i)
        pins[i].level = gpio_val_get_buf(pins[i].pin);

    FILE *out = tool_out();
    long changes = 0;
    while (limit == 0 || changes < limit) {
        if (tool_wait_readable(wake, kWatchRecheckMs) < 0)
            break;
        drain(wake);
        for (int i = 0; i < count && (limit == 0 || changes < limit); ++i) {
            WatchedPin *p = &pins[i];
            const int level = gpio_val_get_buf(p->pin);
            if (level < 0) {
                if (!p->failing)
                    fprintf(stderr, "%s: pin %d: the monitor cannot read it\n", kTool.name, p->pin);
                p->failing = true;
                continue;
            }
            p->failing = false;
            if (level == p->level)
                continue;
            char stamp[32];
            tool_format_time(CLOCK_MONOTONIC, 1, stamp, sizeof(stamp));
            fprintf(out, "%s %d %d\n", stamp, p->pin, level);
            fflush(out);
            p->level = level;
            ++changes;
        }
    }
    gpio_epoll_exit();
    free(set);
    free(pins);
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    tool_answer_help_and_version(argc, argv);
    static const ToolCommand kCommands[] = {
        {"get", cmdGet}, {"set", cmdSet}, {"direction", cmdDirection}, {"edge", cmdEdge}, {"watch", cmdWatch},
    };
    return tool_run_command(argc, argv, kCommands, TOOL_COUNT_OF(kCommands));
}
