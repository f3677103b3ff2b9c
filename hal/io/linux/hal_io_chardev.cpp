// SPDX-License-Identifier: MIT
// GPIO through the kernel's character devices (line requests of the v2
// interface). Global numbers come from the chips' ranges in debugfs; each
// line this process uses is one request of its own, held until it is
// released or the process ends. [[gnu::cold]] marks what runs once per line or per
// configuration change: compiled for size, as hal_io.cpp does.
#include "hal_io_chardev.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tavik_unique_fd.h"

namespace tavik::gpio {
namespace {

// --- fixed data --------------------------------------------------------------

constexpr char kRangesPath[] = "/sys/kernel/debug/gpio";
constexpr std::string_view kRangeChip = "gpiochip"; // "gpiochipN: GPIOs A-B, ..."
constexpr std::string_view kRangeGpios = ": GPIOs ";
constexpr char kChipPathFmt[] = "/dev/gpiochip%u";
constexpr char kChipNameFmt[] = "gpiochip%u";
constexpr char kConsumer[] = "tavik_hal";
constexpr char kTextIn[] = "in\n";
constexpr char kTextOut[] = "out\n";

constexpr int kHeldCapacity = 256;
constexpr size_t kRangeLineSize = 64; // a chip's heading is read this far
constexpr size_t kRangesChunk = 512;
constexpr size_t kEventBatch = 16;

// Edge 0..3 as gpio_edge numbers them.
constexpr uint64_t kEdgeFlags[] = {
    0,
    GPIO_V2_LINE_FLAG_EDGE_RISING,
    GPIO_V2_LINE_FLAG_EDGE_FALLING,
    GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING,
};

// --- the held lines ----------------------------------------------------------
//
// A slot's key word names its pin and state; a slot is claimed with one
// compare-and-swap, filled, then published. The configuration word is the
// direction bit and the edge; changes go through a compare-and-swap loop
// around the kernel call, so that concurrent changes end with the word
// matching what the kernel was told last. No lock: the kernel's refusal
// of a second request of one line settles two threads exporting it at
// once. A claim names the claiming process: in a child forked during it,
// no thread will ever finish it, and the child gives the slot up.
constexpr uint64_t kClaiming = 1;
constexpr uint64_t kHeld = 2;
constexpr uint64_t kStateMask = 3;
constexpr int kClaimerShift = 2; // process ids take at most 22 bits
constexpr uint64_t kClaimerMask = (uint64_t{1} << 30) - 1;
constexpr int kOutput = 1;
constexpr int kEdgeShift = 1;

struct HeldLine {
    uint64_t key = 0; // 0: free
    int fd = 0;
    int config = 0;
};
constinit HeldLine g_held[kHeldCapacity];
constinit std::atomic<int> g_heldTop{0}; // no slot at or above it is in use

constexpr uint64_t keyOf(int pin, uint64_t state, pid_t claimer = 0)
{
    return (uint64_t{static_cast<uint32_t>(pin)} << 32) |
           ((static_cast<uint64_t>(claimer) & kClaimerMask) << kClaimerShift) | state;
}

uint64_t loadKey(int slot)
{
    return std::atomic_ref<uint64_t>(g_held[slot].key).load(std::memory_order_acquire);
}

// The slot that holds pin, else one that is claiming it, with its key; -1
// if none. Two threads may claim one pin at once: the kernel grants the
// line to one of them.
int findSlot(int pin, uint64_t *found)
{
    const int top = g_heldTop.load(std::memory_order_acquire);
    int claiming = -1;
    uint64_t claimingKey = 0;
    for (int i = 0; i < top; ++i) {
        const uint64_t key = loadKey(i);
        if (key == 0 || (key >> 32) != static_cast<uint32_t>(pin))
            continue;
        if ((key & kStateMask) == kHeld) {
            *found = key;
            return i;
        }
        claiming = i;
        claimingKey = key;
    }
    *found = claimingKey;
    return claiming;
}

// The slot of a held pin, or -1.
int heldSlot(int pin)
{
    uint64_t key = 0;
    const int slot = findSlot(pin, &key);
    return slot >= 0 && (key & kStateMask) == kHeld ? slot : -1;
}

int heldFd(int slot) { return std::atomic_ref<int>(g_held[slot].fd).load(std::memory_order_relaxed); }

// Waits while another thread claims pin: the slot once held, else -1.
int awaitClaim(int pin)
{
    for (int round = 0;; ++round) {
        uint64_t key = 0;
        const int slot = findSlot(pin, &key);
        if (slot < 0 || (key & kStateMask) == kHeld)
            return slot;
        // A parent's claim, copied by a fork: nobody here finishes it.
        if (key != keyOf(pin, kClaiming, getpid())) {
            std::atomic_ref<uint64_t>(g_held[slot].key)
                .compare_exchange_strong(key, 0, std::memory_order_acq_rel);
            continue;
        }
        pauseBriefly(round);
    }
}

[[gnu::cold]] int claimSlot(int pin)
{
    for (int i = 0; i < kHeldCapacity; ++i) {
        if (loadKey(i) != 0)
            continue;
        // The bound first: a thread that the kernel tells the line is busy
        // must find this claim when it looks again.
        int top = g_heldTop.load(std::memory_order_acquire);
        while (top < i + 1 && !g_heldTop.compare_exchange_weak(top, i + 1, std::memory_order_acq_rel)) {
        }
        uint64_t expected = 0;
        if (std::atomic_ref<uint64_t>(g_held[i].key)
                .compare_exchange_strong(expected, keyOf(pin, kClaiming, getpid()),
                                         std::memory_order_acq_rel))
            return i;
    }
    return -1;
}

// --- global numbers ----------------------------------------------------------

struct ChipRange {
    unsigned chip;
    unsigned first;
    unsigned last;
};

// Digits at text[*at], advancing past them: false when there are none.
[[gnu::cold]] bool parseUnsigned(std::string_view text, size_t *at, unsigned *value)
{
    const size_t begin = *at;
    unsigned long long n = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && n <= 0xFFFFFFFFull)
        n = n * 10 + static_cast<unsigned>(text[(*at)++] - '0');
    *value = static_cast<unsigned>(n);
    return *at > begin && n <= 0xFFFFFFFFull;
}

// A chip's heading in the ranges file: "gpiochipN: GPIOs A-B" and more.
[[gnu::cold]] bool parseRange(std::string_view line, ChipRange *range)
{
    if (!line.starts_with(kRangeChip))
        return false;
    size_t at = kRangeChip.size();
    if (!parseUnsigned(line, &at, &range->chip) ||
        !std::string_view(line.data() + at, line.size() - at).starts_with(kRangeGpios))
        return false;
    at += kRangeGpios.size();
    if (!parseUnsigned(line, &at, &range->first) || at >= line.size() || line[at++] != '-')
        return false;
    return parseUnsigned(line, &at, &range->last) && range->first <= range->last;
}

// The chip whose range holds pin, from the kernel's list of chips.
[[gnu::cold]] bool findRange(int pin, ChipRange *found)
{
    if (pin < 0)
        return false;
    tavik::UniqueFd file(tavik::aboveStdio(open(kRangesPath, O_RDONLY | O_CLOEXEC)));
    if (!file)
        return false;
    char line[kRangeLineSize];
    size_t len = 0;
    char chunk[kRangesChunk];
    for (;;) {
        const ssize_t got = read(file.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        // A last line without its line end counts too.
        const size_t end = got == 0 ? 1 : static_cast<size_t>(got);
        for (size_t i = 0; i < end; ++i) {
            if (got != 0 && chunk[i] != '\n') {
                if (len < sizeof(line))
                    line[len++] = chunk[i];
                continue;
            }
            ChipRange range{};
            if (parseRange({line, len}, &range) && static_cast<unsigned>(pin) >= range.first &&
                static_cast<unsigned>(pin) <= range.last) {
                *found = range;
                return true;
            }
            len = 0;
        }
        if (got == 0)
            return false;
    }
}

// The chip of the range, opened and checked against it: its name is the
// range's chip and its line count the range's.
[[gnu::cold]] int openChip(const ChipRange &range)
{
    char path[32];
    snprintf(path, sizeof(path), kChipPathFmt, range.chip);
    tavik::UniqueFd chip(tavik::aboveStdio(open(path, O_RDONLY | O_CLOEXEC)));
    if (!chip)
        return -1;
    gpiochip_info info;
    memset(&info, 0, sizeof(info));
    char name[sizeof(info.name)];
    snprintf(name, sizeof(name), kChipNameFmt, range.chip);
    if (ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0 ||
        strncmp(info.name, name, sizeof(info.name)) != 0 || info.lines != range.last - range.first + 1) {
        errno = ENODEV;
        return -1;
    }
    return chip.release();
}

// Requests the line: as an input, or as it is when it is an output, so
// that its level stays. Gives the request's descriptor and the held
// configuration, or -1.
[[gnu::cold]] int requestLine(int pin, int *config)
{
    ChipRange range{};
    if (!findRange(pin, &range)) {
        errno = ENOENT;
        return -1;
    }
    const tavik::UniqueFd chip(openChip(range));
    if (!chip)
        return -1;
    const unsigned offset = static_cast<unsigned>(pin) - range.first;

    gpio_v2_line_info info;
    memset(&info, 0, sizeof(info));
    info.offset = offset;
    if (ioctl(chip.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0)
        return -1;
    const bool output = (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;

    gpio_v2_line_request request;
    memset(&request, 0, sizeof(request));
    request.offsets[0] = offset;
    request.num_lines = 1;
    memcpy(request.consumer, kConsumer, sizeof(kConsumer));
    request.config.flags = output ? 0 : GPIO_V2_LINE_FLAG_INPUT;
    if (ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0)
        return -1;
    tavik::UniqueFd line(tavik::aboveStdio(request.fd));
    // The monitor drains the events of a cycle and must never block there.
    if (!line || fcntl(line.get(), F_SETFL, O_NONBLOCK) != 0)
        return -1;
    *config = output ? kOutput : 0;
    return line.release();
}

// An output detects no edges; the edge it keeps applies once it is an
// input again.
uint64_t flagsOf(int config)
{
    if ((config & kOutput) != 0)
        return GPIO_V2_LINE_FLAG_OUTPUT;
    return GPIO_V2_LINE_FLAG_INPUT | kEdgeFlags[std::min(config >> kEdgeShift, 3)];
}

// What a change makes of the held configuration: nothing, a new word
// alone, or a new word the kernel is told.
enum class Step { refuse, record, apply };

// Tells the kernel the configuration that change makes of the held one:
// done, or refused when change refuses it or the kernel does.
template <typename Fn> [[gnu::cold]] Change reconfigure(int pin, Fn change)
{
    const int slot = heldSlot(pin);
    if (slot < 0)
        return Change::notHeld;
    const std::atomic_ref<int> word(g_held[slot].config);
    int config = word.load(std::memory_order_acquire);
    for (;;) {
        int next = config;
        const Step step = change(config, &next);
        if (step == Step::refuse) {
            errno = EIO; // what sysfs answers
            return Change::refused;
        }
        gpio_v2_line_config request;
        memset(&request, 0, sizeof(request));
        request.flags = flagsOf(next);
        if (step == Step::apply && ioctl(heldFd(slot), GPIO_V2_LINE_SET_CONFIG_IOCTL, &request) != 0)
            return Change::refused;
        // Another change in between: tell the kernel again, with it.
        if (word.compare_exchange_strong(config, next, std::memory_order_acq_rel))
            return Change::done;
    }
}

int levelOf(int fd)
{
    gpio_v2_line_values values;
    memset(&values, 0, sizeof(values));
    values.mask = 1;
    if (ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
        return -1;
    return static_cast<int>(values.bits & 1);
}

// Reads every edge event waiting on a request and keeps the kernel's stamp
// of the last one: 0, or -1 when a read fails.
int drainEdges(int request, int64_t *lastStamp)
{
    gpio_v2_line_event events[kEventBatch];
    for (;;) {
        const ssize_t got = read(request, events, sizeof(events));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN ? 0 : -1;
        const size_t count = static_cast<size_t>(got) / sizeof(events[0]);
        if (count > 0)
            *lastStamp = static_cast<int64_t>(events[count - 1].timestamp_ns);
        if (count < kEventBatch)
            return 0;
    }
}

} // namespace

int holdLine(int pin)
{
    if (awaitClaim(pin) >= 0)
        return 0;
    const int slot = claimSlot(pin);
    if (slot < 0)
        return -1; // every slot holds a line
    int config = 0;
    const int fd = requestLine(pin, &config);
    if (fd < 0) {
        const int err = errno;
        std::atomic_ref<uint64_t>(g_held[slot].key).store(0, std::memory_order_release);
        // Busy because another thread of this process requested it at the
        // same moment: held all the same.
        return err == EBUSY && awaitClaim(pin) >= 0 ? 0 : -1;
    }
    std::atomic_ref<int>(g_held[slot].fd).store(fd, std::memory_order_relaxed);
    std::atomic_ref<int>(g_held[slot].config).store(config, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(g_held[slot].key).store(keyOf(pin, kHeld), std::memory_order_release);
    return 0;
}

[[gnu::cold]] int releaseLine(int pin)
{
    // A claim under way ends first: its line is then held, or not.
    const int slot = awaitClaim(pin);
    if (slot < 0)
        return 0;
    // The descriptor before the key: once the slot is free, another pin
    // may claim it and store its own.
    const int fd = heldFd(slot);
    uint64_t key = keyOf(pin, kHeld);
    if (!std::atomic_ref<uint64_t>(g_held[slot].key)
             .compare_exchange_strong(key, 0, std::memory_order_acq_rel))
        return 0; // another thread released it just now
    close(fd);
    return 0;
}

int levelHoldingLine(int pin)
{
    // One scan when the line is held already, as it is but for the first call.
    int slot = heldSlot(pin);
    if (slot < 0) {
        if (holdLine(pin) != 0)
            return -1;
        slot = heldSlot(pin);
    }
    return slot < 0 ? -1 : levelOf(heldFd(slot));
}

[[gnu::cold]] Change setEdge(int pin, int edge)
{
    return reconfigure(pin, [edge](int config, int *next) {
        // No new interrupt on an output, as sysfs refuses it; "none" or
        // the edge it kept change only the word there (a new configuration
        // would drive it low).
        if ((config & kOutput) != 0) {
            *next = kOutput | (edge << kEdgeShift);
            return edge == 0 || edge == (config >> kEdgeShift) ? Step::record : Step::refuse;
        }
        *next = edge << kEdgeShift;
        return Step::apply;
    });
}

[[gnu::cold]] Change setDirection(int pin, int dir)
{
    return reconfigure(pin, [dir](int config, int *next) {
        // The edge stays with the line, as sysfs keeps it: an output
        // detects none, an input again.
        *next = dir == 0 ? config & ~kOutput : config | kOutput;
        return Step::apply; // "out" drives it low, as sysfs's does
    });
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): gpio_val_set's pair
int setLevel(int pin, int value)
{
    const int slot = heldSlot(pin);
    if (slot < 0)
        return -1;
    gpio_v2_line_values values;
    memset(&values, 0, sizeof(values));
    values.mask = 1;
    values.bits = value != 0 ? 1 : 0;
    return ioctl(heldFd(slot), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0 ? 0 : -1;
}

[[gnu::cold]] const char *directionText(int pin)
{
    const int slot = heldSlot(pin);
    if (slot < 0)
        return nullptr;
    const int config = std::atomic_ref<int>(g_held[slot].config).load(std::memory_order_acquire);
    return (config & kOutput) != 0 ? kTextOut : kTextIn;
}

[[gnu::cold]] int duplicateRequest(int pin)
{
    const int slot = heldSlot(pin);
    if (slot < 0)
        return -1;
    const int copy = fcntl(heldFd(slot), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Like a freshly opened value file, it has seen no edge yet: events
    // from before the registration would wake the first cycle.
    int64_t stale = 0;
    if (copy >= 0)
        (void)drainEdges(copy, &stale);
    return copy;
}

int readEdgesAndLevel(int request, int64_t *lastStamp, int *level)
{
    if (drainEdges(request, lastStamp) != 0)
        return -1;
    *level = levelOf(request);
    return *level < 0 ? -1 : 0;
}

} // namespace tavik::gpio
