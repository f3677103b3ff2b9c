// SPDX-License-Identifier: MIT
/*
 * tavik-gpio: GPIO pins from a shell, through the library's pin calls and
 * its input monitor, as small verbs: get, set, direction, edge, watch,
 * unexport, and info, which lists the chips and the pins in use.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hal_io.h"
#include "hal_io_record.h"
#include "tavik_gpio_words.h"
#include "tool_common.h"

static const ToolInfo kTool = {
    .name = "tavik-gpio",
    .usage = "usage: tavik-gpio get PIN\n"
             "       tavik-gpio set PIN 0|1\n"
             "       tavik-gpio direction PIN [in|out]\n"
             "       tavik-gpio edge PIN none|rising|falling|both\n"
             "       tavik-gpio watch [-n COUNT] PIN...\n"
             "       tavik-gpio unexport PIN...\n"
             "       tavik-gpio info\n"
             "       tavik-gpio --help | --version\n"
             "PIN is the kernel's GPIO number. get, direction PIN and watch give\n"
             "back the pins they exported; set, direction PIN in|out and edge keep\n"
             "them exported, unexport gives them back. watch takes inputs only and\n"
             "prints one line per change: SECONDS.MICROSECONDS PIN VALUE\n"
             "(CLOCK_MONOTONIC, the kernel's edge time where it has one). info lists\n"
             "each chip (DEVICE: FIRST-LAST \"LABEL\" [sysfs NAME]) and under it each\n"
             "pin in use (PIN DIRECTION VALUE EDGE ACTIVE [\"CONSUMER\"]).\n"
             "Options may stand anywhere.\n",
};

/* The words of the command line, by the numbers the library takes for
 * them: the library's own list. */
static const char *const kEdgeNames[] = {TAVIK_GPIO_EDGE_WORDS};
enum {
    kEdgeNone = TAVIK_GPIO_EDGE_NONE,
    kEdgeRising = TAVIK_GPIO_EDGE_RISING,
    kEdgeFalling = TAVIK_GPIO_EDGE_FALLING,
    kEdgeBoth = TAVIK_GPIO_EDGE_BOTH,
};
static const char *const kDirectionNames[] = {TAVIK_GPIO_DIRECTION_WORDS};
enum { kDirectionIn = TAVIK_GPIO_DIRECTION_IN, kDirectionOut = TAVIK_GPIO_DIRECTION_OUT };

/* How often watch looks at the monitor's values: the library offers no
 * wake-up of its own, and its stamps do not depend on when it is looked at. */
enum { kWatchPollMs = 5 };
/* How long a changed level may wait for its edge time, which the monitor
 * stores beside it. */
enum { kStampWaitMs = 1, kStampTries = 3 };
enum { kDirectionBufSize = 8 };

/* What info reads: sysfs, the chips' character devices and the kernel's
 * ranges, so that listing exports nothing. */
static const char kGpioRoot[] = "/sys/class/gpio";
static const char kExportFile[] = "/sys/class/gpio/export";
static const char kDevRoot[] = "/dev";
static const char kRangesFile[] = "/sys/kernel/debug/gpio";
static const char kChipPrefix[] = "gpiochip";
static const char kPinPrefix[] = "gpio";
static const char kUnreadable[] = "?";
static const char kNotReadable[] = "-"; /* a level only its holder can read */
static const char *const kActiveNames[] = {"active-high", "active-low"};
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

/* True when sysfs shows the pin exported already: a command gives back
 * only what it exported itself. Without sysfs GPIO nothing is, and the
 * tool's own request of a line ends with it anyway. */
static bool exportedBefore(int pin)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s%d", kGpioRoot, kPinPrefix, pin);
    return access(path, F_OK) == 0;
}

static void exportPin(int pin)
{
    errno = 0;
    if (gpio_export(pin) != 0)
        failOnPin("gpio_export", pin, errno);
}

static int unexportPin(int pin)
{
    errno = 0;
    return gpio_unexport(pin) == 0 ? 0 : errno;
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
    const bool keep = exportedBefore(pin);
    exportPin(pin);
    errno = 0;
    const int value = gpio_val_get(pin);
    const int errnum = errno;
    if (!keep)
        (void)unexportPin(pin);
    if (value < 0)
        failOnPin("gpio_val_get", pin, errnum);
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
    const bool keep = exportedBefore(pin);
    exportPin(pin);
    char dir[kDirectionBufSize];
    const char *read = readDirection(pin, dir, sizeof(dir));
    const int errnum = errno;
    if (!keep)
        (void)unexportPin(pin);
    if (read == NULL)
        failOnPin("gpio_direction_get", pin, errnum);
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

static int cmdUnexport(int argc, char **argv)
{
    if (argc < 2)
        tool_usage_error("unexport wants at least one pin");
    for (int i = 1; i < argc; ++i)
        (void)parsePin(argv[i]);
    for (int i = 1; i < argc; ++i) {
        const int pin = parsePin(argv[i]);
        const int errnum = unexportPin(pin);
        if (errnum != 0)
            failOnPin("gpio_unexport", pin, errnum);
    }
    return TOOL_EXIT_OK;
}

/* --- watch ------------------------------------------------------------------ */

typedef struct {
    int pin;
    int level; /* the last level printed or seen at the start */
    bool failing;
    bool exported;      /* by this watch: given back at its end */
    int edge;           /* the edge to put back at the end, -1 for none */
    struct timespec at; /* the last stamp printed */
} WatchedPin;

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

/* The edge sysfs has for a pin, or -1 where it has none to read (a line
 * this process has only just requested has none). */
static int sysfsEdge(int pin)
{
    char entry[32];
    char text[kAttrSize];
    snprintf(entry, sizeof(entry), "%s%d", kPinPrefix, pin);
    if (readAttr(entry, "edge", text, sizeof(text)) == NULL)
        return -1;
    for (int i = 0; i < (int)TOOL_COUNT_OF(kEdgeNames); ++i)
        if (strcmp(text, kEdgeNames[i]) == 0)
            return i;
    return -1;
}

/* Puts back what the watch changed: each edge it set, each export it made.
 * Returns the first failure's errno (0: none), having tried every pin. */
static int restorePins(WatchedPin *pins, int count, int *failedPin, const char **failedCall)
{
    int first = 0;
    for (int i = 0; i < count; ++i) {
        WatchedPin *p = &pins[i];
        int errnum = 0;
        const char *call = NULL;
        if (p->edge >= 0) {
            errno = 0;
            if (gpio_edge(p->pin, p->edge) != 0) {
                errnum = errno != 0 ? errno : EIO;
                call = "gpio_edge";
            }
            p->edge = -1;
        }
        if (p->exported) {
            const int e = unexportPin(p->pin);
            if (e != 0 && errnum == 0) {
                errnum = e;
                call = "gpio_unexport";
            }
            p->exported = false;
        }
        if (errnum != 0 && first == 0) {
            first = errnum;
            *failedPin = p->pin;
            *failedCall = call;
        }
    }
    return first;
}

static noreturn void failWatch(WatchedPin *pins, int count, const char *operation, int errnum,
                               const char *detail)
{
    int pin = 0;
    const char *call = NULL;
    (void)restorePins(pins, count, &pin, &call);
    tool_fail(operation, errnum, detail);
}

/* Exports each pin, refuses an output (its edges cannot be watched, and
 * making it an input would change what it drives), and gives each input
 * the edge both for the time of the watch. */
static void prepareWatch(WatchedPin *pins, int count)
{
    for (int i = 0; i < count; ++i) {
        WatchedPin *p = &pins[i];
        p->edge = -1;
        p->exported = !exportedBefore(p->pin);
        errno = 0;
        if (gpio_export(p->pin) != 0) {
            const int errnum = errno;
            p->exported = false;
            char what[64];
            snprintf(what, sizeof(what), "gpio_export %d", p->pin);
            failWatch(pins, i, what, errnum, "refused");
        }
        /* Where the direction cannot be read (above pin 200), the kernel's
         * refusal of the edge below stops an output all the same. */
        char dir[kDirectionBufSize];
        const char *now = readDirection(p->pin, dir, sizeof(dir));
        if (now != NULL && strcmp(now, kDirectionNames[kDirectionOut]) == 0) {
            char what[64];
            snprintf(what, sizeof(what), "watch %d", p->pin);
            failWatch(pins, i + 1, what, 0,
                      "an output; watch takes inputs only, as the kernel reports no edges on an output");
        }
    }
    for (int i = 0; i < count; ++i) {
        WatchedPin *p = &pins[i];
        const int before = p->exported ? -1 : sysfsEdge(p->pin);
        if (before == kEdgeBoth)
            continue;
        errno = 0;
        if (gpio_edge(p->pin, kEdgeBoth) != 0) {
            char what[64];
            snprintf(what, sizeof(what), "gpio_edge %d", p->pin);
            failWatch(pins, count, what, errno, "refused");
        }
        /* An edge that an unexport takes away needs no putting back. */
        p->edge = p->exported ? -1 : before < 0 ? kEdgeNone : before;
    }
}

static bool later(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec > b->tv_nsec);
}

/* The time of a change just seen: the monitor's edge time when it has one
 * newer than the pin's last line, else now. */
static struct timespec stampOf(const WatchedPin *p)
{
    struct timespec t;
    for (int round = 0; round < kStampTries; ++round) {
        if (gpio_edge_time(p->pin, &t) == 0 && later(&t, &p->at))
            return t;
        if (tool_pause(kStampWaitMs) != 0)
            break;
    }
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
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

    prepareWatch(pins, count);
    for (int i = 0; i < count; ++i)
        set[i].pin = pins[i].pin;
    tool_catch_stop_signals();
    errno = 0;
    if (gpio_epoll_init(set, count) != 0)
        failWatch(pins, count, "gpio_epoll_init", errno, "refused (a monitor runs already)");
    for (int i = 0; i < count; ++i)
        pins[i].level = gpio_val_get_buf(pins[i].pin);

    FILE *out = tool_out();
    long changes = 0;
    while ((limit == 0 || changes < limit) && tool_pause(kWatchPollMs) == 0) {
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
            p->at = stampOf(p);
            char stamp[32];
            tool_format_stamp(&p->at, 1, stamp, sizeof(stamp));
            fprintf(out, "%s %d %d\n", stamp, p->pin, level);
            fflush(out);
            p->level = level;
            ++changes;
        }
    }
    gpio_epoll_exit();
    int pin = 0;
    const char *call = NULL;
    const int errnum = restorePins(pins, count, &pin, &call);
    if (errnum != 0)
        failOnPin(call, pin, errnum);
    free(set);
    free(pins);
    return TOOL_EXIT_OK;
}

/* --- info ------------------------------------------------------------------- */

/* The number after prefix in an entry's name (gpiochip504, gpio17), or -1
 * when the name is not of that form. */
static long entryNumber(const char *name, const char *prefix)
{
    const size_t len = strlen(prefix);
    long n = 0;
    if (strncmp(name, prefix, len) != 0 || !tool_parse_long(name + len, 0, INT_MAX, &n))
        return -1;
    return n;
}

typedef struct {
    long dev;   /* /dev/gpiochipN, -1 when none is known */
    long sysfs; /* sysfs's gpiochipN, -1 when sysfs has none */
    long base;  /* first pin, -1 when unknown */
    long ngpio; /* -1 when unknown */
    char label[kAttrSize];
} Chip;

static int byNumber(const void *a, const void *b)
{
    const long x = *(const long *)a;
    const long y = *(const long *)b;
    return (x > y) - (x < y);
}

/* By first pin; chips of no known range last, by device. */
static int byBase(const void *a, const void *b)
{
    const Chip *x = a;
    const Chip *y = b;
    if ((x->base < 0) != (y->base < 0))
        return x->base < 0 ? 1 : -1;
    if (x->base != y->base)
        return (x->base > y->base) - (x->base < y->base);
    return (x->dev > y->dev) - (x->dev < y->dev);
}

/* The first thing that could not be read, for the one error line at the
 * end; the listing goes on with "?" in its place. */
static struct {
    int count;
    char what[PATH_MAX + 8];
    int errnum;
} g_unreadable;

static void noteUnreadablePath(const char *path, int errnum)
{
    if (g_unreadable.count++ == 0) {
        snprintf(g_unreadable.what, sizeof(g_unreadable.what), "info %s", path);
        g_unreadable.errnum = errnum;
    }
}

static void noteUnreadable(const char *entry, const char *attr, int errnum)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s/%s", kGpioRoot, entry, attr);
    noteUnreadablePath(path, errnum);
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

/* The character device of a sysfs chip: its device link names the GPIO
 * device itself (gpiochipN) or its parent, which holds it. -1 if neither. */
static long chipDevice(const char *entry)
{
    char path[PATH_MAX];
    char target[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s/device", kGpioRoot, entry);
    const ssize_t len = readlink(path, target, sizeof(target) - 1);
    if (len > 0) {
        target[len] = '\0';
        const char *slash = strrchr(target, '/');
        const long n = entryNumber(slash != NULL ? slash + 1 : target, kChipPrefix);
        if (n >= 0)
            return n;
    }
    DIR *dir = opendir(path);
    if (dir == NULL)
        return -1;
    long found = -1;
    for (struct dirent *e; (e = readdir(dir)) != NULL && found < 0;)
        found = entryNumber(e->d_name, kChipPrefix);
    closedir(dir);
    return found;
}

static Chip *addChip(Chip **chips, size_t *count)
{
    Chip *grown = realloc(*chips, (*count + 1) * sizeof(Chip));
    if (grown == NULL)
        tool_fail("memory", errno, NULL);
    *chips = grown;
    Chip *c = &grown[(*count)++];
    memset(c, 0, sizeof(*c));
    c->dev = c->sysfs = c->base = c->ngpio = -1;
    snprintf(c->label, sizeof(c->label), "%s", kUnreadable);
    return c;
}

static Chip *chipOfDevice(Chip *chips, size_t count, long dev)
{
    for (size_t i = 0; i < count; ++i)
        if (chips[i].dev == dev)
            return &chips[i];
    return NULL;
}

/* sysfs's chips, and its exported pins into *pins. */
static void readSysfs(Chip **chips, size_t *chipCount, long **pins, size_t *pinCount)
{
    DIR *dir = opendir(kGpioRoot);
    if (dir == NULL)
        return;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        long n = entryNumber(e->d_name, kChipPrefix);
        if (n >= 0) {
            Chip *c = addChip(chips, chipCount);
            c->sysfs = n;
            c->dev = chipDevice(e->d_name);
            c->base = chipNumber(e->d_name, "base");
            c->ngpio = chipNumber(e->d_name, "ngpio");
            if (readAttr(e->d_name, "label", c->label, sizeof(c->label)) == NULL)
                snprintf(c->label, sizeof(c->label), "%s", kUnreadable);
        } else if ((n = entryNumber(e->d_name, kPinPrefix)) >= 0) {
            long *grown = realloc(*pins, (*pinCount + 1) * sizeof(long));
            if (grown == NULL)
                tool_fail("memory", errno, NULL);
            *pins = grown;
            (*pins)[(*pinCount)++] = n;
        }
    }
    closedir(dir);
}

static int openDevice(long dev)
{
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s%ld", kDevRoot, kChipPrefix, dev);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        noteUnreadablePath(path, errno);
    return fd;
}

/* The character devices: a chip sysfs does not show is added, one it
 * shows gets its label and line count where sysfs had none. */
static void readDevices(Chip **chips, size_t *chipCount)
{
    DIR *dir = opendir(kDevRoot);
    if (dir == NULL)
        return;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        const long n = entryNumber(e->d_name, kChipPrefix);
        if (n < 0)
            continue;
        Chip *c = chipOfDevice(*chips, *chipCount, n);
        if (c == NULL) {
            c = addChip(chips, chipCount);
            c->dev = n;
        }
        const int fd = openDevice(n);
        if (fd < 0)
            continue;
        struct gpiochip_info info;
        memset(&info, 0, sizeof(info));
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0) {
            if (c->ngpio < 0)
                c->ngpio = info.lines;
            if (strcmp(c->label, kUnreadable) == 0)
                snprintf(c->label, sizeof(c->label), "%.*s", (int)sizeof(info.label), info.label);
        }
        close(fd);
    }
    closedir(dir);
}

/* The kernel's ranges ("gpiochipN: GPIOs A-B, ..." in debugfs) give the
 * first pin of chips that sysfs does not show. Unreadable: left unknown. */
static void readRanges(Chip *chips, size_t count)
{
    FILE *f = fopen(kRangesFile, "re");
    if (f == NULL)
        return;
    char line[256];
    while (fgets(line, sizeof(line), f) != NULL) {
        long dev = 0;
        long first = 0;
        long last = 0;
        if (sscanf(line, "gpiochip%ld: GPIOs %ld-%ld", &dev, &first, &last) != 3)
            continue;
        Chip *c = chipOfDevice(chips, count, dev);
        if (c != NULL && c->base < 0) {
            c->base = first;
            if (c->ngpio < 0)
                c->ngpio = last - first + 1;
        }
    }
    fclose(f);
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
    char low[kAttrSize];
    const char *active = pinAttr(pin, "active_low", low);
    if (strcmp(active, "0") == 0 || strcmp(active, "1") == 0)
        active = kActiveNames[active[0] - '0'];
    fprintf(tool_out(), "    %ld %s %s %s %s\n", pin, pinAttr(pin, "direction", dir),
            pinAttr(pin, "value", value), pinAttr(pin, "edge", edge), active);
}

/* Without sysfs GPIO: each line of the chip that someone holds, as the
 * kernel describes it. Its level is its holder's to read. */
static void printHeldLines(const Chip *chip)
{
    if (chip->dev < 0 || chip->ngpio < 0)
        return;
    const int fd = openDevice(chip->dev);
    if (fd < 0)
        return;
    for (long offset = 0; offset < chip->ngpio; ++offset) {
        struct gpio_v2_line_info info;
        memset(&info, 0, sizeof(info));
        info.offset = (unsigned)offset;
        if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
            char path[PATH_MAX];
            snprintf(path, sizeof(path), "%s/%s%ld line %ld", kDevRoot, kChipPrefix, chip->dev, offset);
            noteUnreadablePath(path, errno);
            continue;
        }
        if ((info.flags & GPIO_V2_LINE_FLAG_USED) == 0)
            continue;
        const bool rising = (info.flags & GPIO_V2_LINE_FLAG_EDGE_RISING) != 0;
        const bool falling = (info.flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) != 0;
        const int edge = rising && falling ? kEdgeBoth
                         : rising          ? kEdgeRising
                         : falling         ? kEdgeFalling
                                           : kEdgeNone;
        const int dir = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0 ? kDirectionOut : kDirectionIn;
        const int low = (info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0 ? 1 : 0;
        char pin[32];
        if (chip->base >= 0)
            snprintf(pin, sizeof(pin), "%ld", chip->base + offset);
        else
            snprintf(pin, sizeof(pin), "%s", kUnreadable);
        fprintf(tool_out(), "    %s %s %s %s %s \"%.*s\"\n", pin, kDirectionNames[dir], kNotReadable,
                kEdgeNames[edge], kActiveNames[low], (int)sizeof(info.consumer), info.consumer);
    }
    close(fd);
}

static void printChip(const Chip *chip)
{
    FILE *out = tool_out();
    if (chip->dev >= 0)
        fprintf(out, "%s/%s%ld: ", kDevRoot, kChipPrefix, chip->dev);
    else
        fprintf(out, "%s: ", kUnreadable);
    if (chip->base >= 0 && chip->ngpio >= 0)
        fprintf(out, "%ld-%ld", chip->base, chip->base + chip->ngpio - 1);
    else
        fprintf(out, "%s-%s", kUnreadable, kUnreadable);
    fprintf(out, " \"%s\"", chip->label);
    if (chip->sysfs >= 0)
        fprintf(out, " sysfs %s%ld", kChipPrefix, chip->sysfs);
    fputc('\n', out);
}

static int cmdInfo(int argc, char **argv)
{
    (void)argv;
    if (argc != 1)
        tool_usage_error("info takes no operand");
    Chip *chips = NULL;
    long *pins = NULL;
    size_t chipCount = 0;
    size_t pinCount = 0;
    /* The pins in use are sysfs's exports where the library uses sysfs,
     * else the lines the kernel lists as held. */
    const bool sysfs = access(kExportFile, F_OK) == 0;
    readSysfs(&chips, &chipCount, &pins, &pinCount);
    readDevices(&chips, &chipCount);
    readRanges(chips, chipCount);
    if (chipCount == 0 && pinCount == 0) {
        char what[PATH_MAX];
        snprintf(what, sizeof(what), "info %s, %s/%s*", kGpioRoot, kDevRoot, kChipPrefix);
        tool_fail(what, 0, "no GPIO chip");
    }
    if (chipCount > 0)
        qsort(chips, chipCount, sizeof(Chip), byBase);
    if (pinCount > 0)
        qsort(pins, pinCount, sizeof(long), byNumber);

    bool *listed = calloc(pinCount + 1, sizeof(bool));
    if (listed == NULL)
        tool_fail("memory", errno, NULL);
    for (size_t c = 0; c < chipCount; ++c) {
        const Chip *chip = &chips[c];
        printChip(chip);
        if (!sysfs) {
            printHeldLines(chip);
            continue;
        }
        if (chip->base < 0 || chip->ngpio < 0)
            continue;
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
        {"edge", "", cmdEdge}, {"watch", "n", cmdWatch}, {"unexport", "", cmdUnexport},
        {"info", "", cmdInfo},
    };
    return tool_run_command(argc - first, argv + first, kCommands, TOOL_COUNT_OF(kCommands));
}
