// SPDX-License-Identifier: MIT
/*
 * tavik-gpio: GPIO pins from a shell, through the library's sysfs pin calls
 * and its input monitor, as small verbs: get, set, direction, edge, watch,
 * and info, which lists the chips and exported pins that sysfs shows.
 */
#include <dirent.h>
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
             "       tavik-gpio info\n"
             "       tavik-gpio --help | --version\n"
             "PIN is the kernel's GPIO number. watch prints one line per change:\n"
             "MONOTONIC-SECONDS.MICROSECONDS PIN VALUE. info lists each chip\n"
             "(CHIP: FIRST-LAST \"LABEL\") and under it each exported pin\n"
             "(PIN DIRECTION VALUE EDGE). Options may stand anywhere.\n",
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

/* What info reads: sysfs itself, so that listing exports nothing. */
static const char kGpioRoot[] = "/sys/class/gpio";
static const char kChipPrefix[] = "gpiochip";
static const char kPinPrefix[] = "gpio";
static const char kUnreadable[] = "?";
enum { kAttrSize = 64 };

static long g_count; /* -n: 0 for no end */

static void takeOption(int option, const char *value)
{
    if (option == 'n')
        g_count = tool_parse_count(value);
}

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
    const long limit = g_count;
    argc--; /* past the command's word */
    argv++;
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
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            char stamp[32];
            tool_format_stamp(&now, 1, stamp, sizeof(stamp));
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

/* The first line of a sysfs attribute, or NULL when it cannot be read. */
static const char *readAttr(const char *entry, const char *attr, char *buf, size_t size)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s/%s", kGpioRoot, entry, attr);
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return NULL;
    const bool ok = fgets(buf, (int)size, f) != NULL;
    fclose(f);
    if (!ok)
        return NULL;
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

/* The number after prefix in a sysfs entry's name (gpiochip504, gpio17),
 * or -1 when the name is not of that form. */
static long entryNumber(const char *name, const char *prefix)
{
    const size_t len = strlen(prefix);
    long n = 0;
    if (strncmp(name, prefix, len) != 0 || !tool_parse_long(name + len, 0, INT_MAX, &n))
        return -1;
    return n;
}

typedef struct {
    long id;   /* gpiochipN */
    long base; /* first pin, -1 when unreadable */
    long ngpio;
    char label[kAttrSize];
} Chip;

static int byNumber(const void *a, const void *b)
{
    const long x = *(const long *)a;
    const long y = *(const long *)b;
    return (x > y) - (x < y);
}

static int byBase(const void *a, const void *b)
{
    const Chip *x = a;
    const Chip *y = b;
    return (x->base > y->base) - (x->base < y->base);
}

/* The first attribute that could not be read, for the one error line at
 * the end; the listing goes on with "?" in its place. */
static struct {
    int count;
    char what[PATH_MAX];
    int errnum;
} g_unreadable;

static void noteUnreadable(const char *entry, const char *attr, int errnum)
{
    if (g_unreadable.count++ == 0) {
        snprintf(g_unreadable.what, sizeof(g_unreadable.what), "info %s/%s/%s", kGpioRoot, entry, attr);
        g_unreadable.errnum = errnum;
    }
}

/* A chip's number attribute, or -1 (noted) when it is unreadable. */
static long chipNumber(const char *entry, const char *attr)
{
    char text[kAttrSize];
    long n = 0;
    errno = 0;
    if (readAttr(entry, attr, text, sizeof(text)) == NULL || !tool_parse_long(text, 0, INT_MAX, &n)) {
        noteUnreadable(entry, attr, errno);
        return -1;
    }
    return n;
}

static const char *pinAttr(long pin, const char *attr, char *buf)
{
    char entry[32];
    snprintf(entry, sizeof(entry), "%s%ld", kPinPrefix, pin);
    if (readAttr(entry, attr, buf, kAttrSize) != NULL)
        return buf;
    noteUnreadable(entry, attr, errno);
    return kUnreadable;
}

static void printPin(long pin)
{
    char dir[kAttrSize];
    char value[kAttrSize];
    char edge[kAttrSize];
    fprintf(tool_out(), "    %ld %s %s %s\n", pin, pinAttr(pin, "direction", dir),
            pinAttr(pin, "value", value), pinAttr(pin, "edge", edge));
}

static int cmdInfo(int argc, char **argv)
{
    (void)argv;
    if (argc != 1)
        tool_usage_error("info takes no operand");
    DIR *dir = opendir(kGpioRoot);
    if (dir == NULL) {
        const int errnum = errno;
        char what[64];
        snprintf(what, sizeof(what), "info %s", kGpioRoot);
        tool_fail(what, errnum, NULL);
    }
    Chip *chips = NULL;
    long *pins = NULL;
    size_t chipCount = 0;
    size_t pinCount = 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        long n = entryNumber(e->d_name, kChipPrefix);
        if (n >= 0) {
            Chip *grown = realloc(chips, (chipCount + 1) * sizeof(Chip));
            if (grown == NULL)
                tool_fail("memory", errno, NULL);
            chips = grown;
            Chip *c = &chips[chipCount++];
            c->id = n;
            c->base = chipNumber(e->d_name, "base");
            c->ngpio = chipNumber(e->d_name, "ngpio");
            if (readAttr(e->d_name, "label", c->label, sizeof(c->label)) == NULL)
                snprintf(c->label, sizeof(c->label), "%s", kUnreadable);
        } else if ((n = entryNumber(e->d_name, kPinPrefix)) >= 0) {
            long *grown = realloc(pins, (pinCount + 1) * sizeof(long));
            if (grown == NULL)
                tool_fail("memory", errno, NULL);
            pins = grown;
            pins[pinCount++] = n;
        }
    }
    closedir(dir);
    if (chipCount > 0)
        qsort(chips, chipCount, sizeof(Chip), byBase);
    if (pinCount > 0)
        qsort(pins, pinCount, sizeof(long), byNumber);

    FILE *out = tool_out();
    bool *listed = calloc(pinCount + 1, sizeof(bool));
    if (listed == NULL)
        tool_fail("memory", errno, NULL);
    for (size_t c = 0; c < chipCount; ++c) {
        const Chip *chip = &chips[c];
        if (chip->base < 0 || chip->ngpio < 0) {
            fprintf(out, "%s%ld: %s-%s \"%s\"\n", kChipPrefix, chip->id, kUnreadable, kUnreadable,
                    chip->label);
            continue;
        }
        fprintf(out, "%s%ld: %ld-%ld \"%s\"\n", kChipPrefix, chip->id, chip->base,
                chip->base + chip->ngpio - 1, chip->label);
        for (size_t p = 0; p < pinCount; ++p) {
            if (!listed[p] && pins[p] >= chip->base && pins[p] < chip->base + chip->ngpio) {
                printPin(pins[p]);
                listed[p] = true;
            }
        }
    }
    /* A pin of no chip that could be read: listed all the same. */
    for (size_t p = 0; p < pinCount; ++p)
        if (!listed[p])
            printPin(pins[p]);
    free(listed);
    free(pins);
    free(chips);
    if (g_unreadable.count > 0)
        tool_fail(g_unreadable.what, g_unreadable.errnum, "not a number");
    return TOOL_EXIT_OK;
}

int main(int argc, char **argv)
{
    tool_start(&kTool);
    const int first = tool_parse_options(argc, argv, "n:", takeOption);
    static const ToolCommand kCommands[] = {
        {"get", "", cmdGet},   {"set", "", cmdSet},      {"direction", "", cmdDirection},
        {"edge", "", cmdEdge}, {"watch", "n", cmdWatch}, {"info", "", cmdInfo},
    };
    return tool_run_command(argc - first, argv + first, kCommands, TOOL_COUNT_OF(kCommands));
}
