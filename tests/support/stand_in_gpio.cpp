// SPDX-License-Identifier: MIT
#include "stand_in_gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "stand_in.h"

namespace tavik::test {
namespace {

struct OpenHooks {
    // Keyed by the exact string the caller passes to open(): another spelling of the same file
    // does not match. An entry is not used up, so the hook runs again on later opens until
    // clearOpenHooks.
    std::map<std::string, std::function<void(int)>> before;
    // One path at a time: a second handOutZeroFor replaces the first.
    std::string zeroPath;
};

// A parked epoll_wait, released by the test.
struct HeldWait {
    std::condition_variable released;
    bool next = false; // the next wait is to be held
    bool held = false; // a wait is parked now
};

// Guards the open hooks and the held wait, while g_kernelMutex guards the model of the chips. No
// function here holds both at once, so there is no lock order to keep. constinit has these objects
// ready before dynamic initialisers run, when an interposed call may already arrive.
constinit std::mutex g_mutex;
constinit OpenHooks *g_open = nullptr; // never freed, see stand_in.h
constinit HeldWait *g_wait = nullptr;  // likewise
constinit Fault g_pipeFault;
constinit Fault g_epollFault;
constinit Fault g_threadFault;
constinit std::atomic<int> g_startAttempts{0};
// Set only for starts that go on to the real pthread_create, whereas g_startAttempts counts the
// refused ones too.
constinit std::atomic<void *> g_lastArg{nullptr};
constinit CallLog<WaitCall> g_waitCalls;
// The switch for the whole device model: while it is false, the fake paths, ioctls and reads all
// go to the system. kernelWithoutSysfsGpio sets it and nothing clears it, so it holds for the rest
// of the process.
constinit std::atomic<bool> g_withoutSysfs{false};
constexpr char kSysfsExport[] = "/sys/class/gpio/export";
// Lets a hook call open() itself without running hooks again. It is per thread, so an open that
// another thread makes meanwhile still runs its own hook.
thread_local bool t_inHook = false;

// Both only under g_mutex.
OpenHooks &openHooks()
{
    if (g_open == nullptr)
        g_open = new OpenHooks;
    return *g_open;
}

HeldWait &heldWait()
{
    if (g_wait == nullptr)
        g_wait = new HeldWait;
    return *g_wait;
}

// --- the character devices ---------------------------------------------------

constexpr char kDebugfsGpio[] = "/sys/kernel/debug/gpio";
constexpr char kChipPrefix[] = "/dev/gpiochip";
// The layer's own descriptors stay out of the way of the library's and the
// test's numbers.
constexpr int kLayerFloor = 900;

// Flag groups of gpiolib-cdev.c.
constexpr uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
// A bit outside this set is refused with EINVAL. The HTE clock is in the set so that validateFlags
// can answer it with EOPNOTSUPP instead.
constexpr uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kDriveFlags | kEdgeFlags |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE |
                                 kBiasFlags;
// What the line keeps of a request's flags (the rest is direction).
constexpr uint64_t kKeptFlags = kValidFlags & ~kDirectionFlags;

// Device and inode name the file behind a descriptor, so a duplicated descriptor is recognised
// whatever its number. The defaulted comparison also gives the equality and the order that the set
// and the map of these ids need.
struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId &) const = default;
};

// Direction and level belong to the line, not to its request: they outlive a release, as only
// request and flags are reset then.
struct Line {
    bool output = false;
    int level = 0;     // the physical level
    std::string other; // consumer of another process's request
    int request = -1;  // index into Kernel::requests while ours holds it
    // Holds kKeptFlags bits only. The direction is in output, and lineInfo puts the two together
    // again for the caller.
    uint64_t flags = 0;
    // Goes on counting from one request to the next; a release does not reset it.
    uint32_t lineSeqno = 0;
};

struct ChipSpec {
    int number;
    int lines;
    std::string label;
    std::string name;
};

struct Chip {
    ChipSpec spec;
    // Cleared by removeFakeChip, which keeps the entry: a new open then gives ENOENT and an ioctl
    // on a descriptor still open gives ENODEV, while the requests can still look up their chip by
    // number.
    bool present = true;
    std::vector<Line> lines;
};

// A line request is played by a pipe. The library holds the read end that the ioctl handed out;
// the layer keeps the write end and a second read end of the same pipe.
struct Request {
    int chip;
    std::vector<unsigned> offsets;
    FileId file;
    int writeEnd;    // the layer's, for the events
    int privateRead; // the layer's, to drop the oldest event of a full queue
    size_t capacity; // events the queue holds
    std::string consumer;
    // Used only by requests of several lines; see driveFakeLine.
    uint32_t seqno = 0;
    bool released = false;
};

struct Kernel {
    // Without a value the file does not exist and its open fails with ENOENT. An empty text is a
    // file that is there and has no content.
    std::optional<std::string> debugfs;
    size_t debugfsChunk = 0;
    std::map<int, Chip> chips;
    // Only appended to, because Line::request holds indexes into it. A request that has ended
    // stays in place, marked released.
    std::vector<Request> requests;
    std::set<FileId> debugfsFiles;
    std::map<FileId, int> chipFiles; // -> chip number
};

constinit std::mutex g_kernelMutex;
constinit Kernel *g_kernel = nullptr; // never freed, see stand_in.h
constinit CallLog<GpioIoctlCall> g_ioctls;
constinit Fault g_requestReadFault;
// The order ties each code to the fault at the same index of g_ioctlFaults. A code that is not
// listed here has no fault to arm.
constexpr unsigned long kGpioCodes[] = {
    GPIO_GET_CHIPINFO_IOCTL,       GPIO_V2_GET_LINEINFO_IOCTL,    GPIO_V2_GET_LINE_IOCTL,
    GPIO_V2_LINE_SET_CONFIG_IOCTL, GPIO_V2_LINE_GET_VALUES_IOCTL, GPIO_V2_LINE_SET_VALUES_IOCTL,
};
constinit Fault g_ioctlFaults[std::size(kGpioCodes)];

// Under g_kernelMutex.
Kernel &kernel()
{
    if (g_kernel == nullptr)
        g_kernel = new Kernel;
    return *g_kernel;
}

Fault *ioctlFault(unsigned long code)
{
    for (size_t i = 0; i < std::size(kGpioCodes); ++i)
        if (kGpioCodes[i] == code)
            return &g_ioctlFaults[i];
    return nullptr;
}

bool fileOf(int fd, FileId *id)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// This process's descriptors on the request's file, other than the
// layer's own, lowest first; false when /proc cannot list them.
bool descriptorsOn(const Request &r, std::vector<int> *fds)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int listing = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        // The listing holds a descriptor of its own, which is gone after closedir. The names "."
        // and ".." must be skipped by their first character, since atoi turns them into 0 and they
        // would pass for descriptor 0.
        if (e->d_name[0] == '.' || fd == listing || fd == r.writeEnd || fd == r.privateRead)
            continue;
        FileId id{};
        if (fileOf(fd, &id) && id == r.file)
            fds->push_back(fd);
    }
    closedir(dir);
    std::sort(fds->begin(), fds->end());
    return true;
}

// A descriptor of this process, other than the layer's own, on the file
// (taken to be there when /proc cannot tell).
bool openInProcess(const Request &r)
{
    std::vector<int> fds;
    return !descriptorsOn(r, &fds) || !fds.empty();
}

// The kernel frees a request at the last close: here, when it is next looked at.
void releaseIfClosed(Kernel &k, int index)
{
    Request &r = k.requests[static_cast<size_t>(index)];
    if (r.released || openInProcess(r))
        return;
    r.released = true;
    auto chip = k.chips.find(r.chip);
    for (unsigned offset : r.offsets) {
        // addFakeChip may have put a new chip with fewer lines under this number since the request
        // was made. For the same reason the line is reset only if it still names this request.
        if (chip == k.chips.end() || offset >= chip->second.lines.size())
            continue;
        Line &line = chip->second.lines[offset];
        if (line.request == index) {
            line.request = -1;
            line.flags = 0;
        }
    }
    // With the library's descriptors gone, these two are the last that this process has on the
    // pipe. They are closed once, because released is already set and a later call returns early.
    close(r.writeEnd);
    close(r.privateRead);
}

// The line's holder in this process, released first if it has been closed.
int holder(Kernel &k, Line &line)
{
    // A release sets line.request to -1, so the value must be read again after this call. It also
    // clears line.flags: callers that want the flags ask for the holder first.
    if (line.request >= 0)
        releaseIfClosed(k, line.request);
    return line.request;
}

// Released requests are passed over because the system may give the inode number of a closed pipe
// to a new one, which would then match the old entry.
int requestOf(Kernel &k, const FileId &id)
{
    for (size_t i = 0; i < k.requests.size(); ++i)
        if (!k.requests[i].released && k.requests[i].file == id)
            return static_cast<int>(i);
    return -1;
}

int moveUp(int fd)
{
    // Takes the lowest free number from kLayerFloor up and gives the old one back, so the
    // library's next descriptor gets the number it would have had without the layer.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kLayerFloor);
    close(fd);
    return moved;
}

// A memory file reopened with the caller's flags: a descriptor of its own
// kind, with the caller's access mode and close-on-exec.
int openMemoryFile(const char *name, const std::string &content, int flags, FileId *id)
{
    // The next definition, so that this inner open skips the hooks and path checks of the open()
    // below.
    static const auto realOpen = nextDefinition(&::open, "open");
    const int mem = memfd_create(name, MFD_CLOEXEC);
    if (mem < 0)
        return -1;
    if (!content.empty() &&
        write(mem, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(mem);
        return -1;
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", mem);
    // Reopening through /proc gives a new file description that starts at offset 0, while mem
    // stands at the end of what was written. Flags such as O_TRUNC are dropped, so the caller
    // cannot empty the text. The file lives on through fd after mem is closed.
    const int fd = realOpen(path, flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK), 0);
    close(mem);
    if (fd >= 0 && !fileOf(fd, id)) {
        close(fd);
        return -1;
    }
    return fd;
}

// An open() of one of the fake paths: true when it is one, with its result.
bool openFake(const char *path, int flags, int *result)
{
    const bool debugfs = strcmp(path, kDebugfsGpio) == 0;
    int number = -1;
    if (!debugfs) {
        const size_t prefix = sizeof(kChipPrefix) - 1;
        if (strncmp(path, kChipPrefix, prefix) != 0 || path[prefix] == '\0')
            return false;
        char *end = nullptr;
        const long n = strtol(path + prefix, &end, 10);
        // The whole suffix must be a number: "/dev/gpiochip12" is chip 12, while "/dev/gpiochip1x"
        // stops at the x and is left to the real open.
        if (*end != '\0' || n < 0 || n > 1000000)
            return false;
        number = static_cast<int>(n);
    }
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    FileId id{};
    if (debugfs) {
        if (!k.debugfs) {
            errno = ENOENT;
            *result = -1;
            return true;
        }
        *result = openMemoryFile("debugfs-gpio", *k.debugfs, flags, &id);
        // The text was copied at this open, so a later setDebugfsGpio is seen only by later opens.
        // The id is kept for read(), which may have to shorten the reads on it.
        if (*result >= 0)
            k.debugfsFiles.insert(id);
        return true;
    }
    auto chip = k.chips.find(number);
    // A chip number that the test has not added is still answered here, with ENOENT. Passing it on
    // would let the test reach a real chip of the host.
    if (chip == k.chips.end() || !chip->second.present) {
        errno = ENOENT;
        *result = -1;
        return true;
    }
    const std::string name = "gpiochip" + std::to_string(number);
    *result = openMemoryFile(name.c_str(), "", flags, &id);
    // Each open makes a memory file of its own. It is mapped to the chip's number, not to the
    // Chip, so that each ioctl looks the chip up afresh and notices a removal.
    if (*result >= 0)
        k.chipFiles[id] = number;
    return true;
}

std::string chipName(const Chip &c)
{
    return c.spec.name.empty() ? "gpiochip" + std::to_string(c.spec.number) : c.spec.name;
}

void copyName(char *to, size_t size, const std::string &from)
{
    memset(to, 0, size);
    // The cleared buffer and the limit of size - 1 always leave a terminating NUL: a label of 40
    // characters in a field of 32 bytes keeps 31.
    memcpy(to, from.data(), std::min(from.size(), size - 1));
}

template <typename T> bool allZero(const T &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&bytes);
    return std::all_of(p, p + sizeof(bytes), [](unsigned char b) { return b == 0; });
}

// gpio_v2_line_config_flags and _output_value.
uint64_t configFlags(const gpio_v2_line_config &lc, unsigned index)
{
    for (unsigned i = 0; i < lc.num_attrs; ++i)
        if (lc.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (lc.attrs[i].mask & (1ULL << index)))
            return lc.attrs[i].attr.flags;
    return lc.flags;
}

int configOutputValue(const gpio_v2_line_config &lc, unsigned index)
{
    for (unsigned i = 0; i < lc.num_attrs; ++i)
        if (lc.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (lc.attrs[i].mask & (1ULL << index)))
            return (lc.attrs[i].attr.values & (1ULL << index)) != 0;
    // Unlike the flags there is no common value to fall back on: an output that no attribute
    // covers starts at logical 0.
    return 0;
}

// Serves validation only. The debounce period is not modelled, and driveFakeLine queues an edge at
// once.
bool configDebounced(const gpio_v2_line_config &lc, unsigned index)
{
    for (unsigned i = 0; i < lc.num_attrs; ++i)
        if (lc.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && (lc.attrs[i].mask & (1ULL << index)))
            return true;
    return false;
}

// gpio_v2_line_flags_validate, for a kernel without hardware timestamps.
int validateFlags(uint64_t flags)
{
    if (flags & ~kValidFlags)
        return EINVAL;
    if (flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)
        return EOPNOTSUPP;
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) && (flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return EINVAL;
    if ((flags & kEdgeFlags) && !(flags & GPIO_V2_LINE_FLAG_INPUT))
        return EINVAL;
    if ((flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN) && (flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE))
        return EINVAL;
    if ((flags & kDriveFlags) && !(flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return EINVAL;
    if ((flags & kBiasFlags) && !(flags & kDirectionFlags))
        return EINVAL;
    const uint64_t bias = flags & kBiasFlags;
    // bias & (bias - 1) clears the lowest set bit, so anything left means that two biases were
    // asked for together: 0b110 & 0b101 leaves 0b100, while a single 0b100 & 0b011 leaves 0.
    if (bias != 0 && (bias & (bias - 1)) != 0)
        return EINVAL;
    return 0;
}

// gpio_v2_line_config_validate.
int validateConfig(const gpio_v2_line_config &lc, unsigned lines)
{
    // The count must be checked before anything else, as the loops here and in the config helpers
    // index attrs with it.
    if (lc.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !allZero(lc.padding))
        return EINVAL;
    for (unsigned i = 0; i < lc.num_attrs; ++i)
        if (lc.attrs[i].attr.padding != 0)
            return EINVAL;
    for (unsigned i = lc.num_attrs; i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i)
        if (!allZero(lc.attrs[i]))
            return EINVAL;
    // Each line is judged by the flags that take effect for it, so one bad attribute refuses the
    // whole config even when the common flags are good.
    for (unsigned i = 0; i < lines; ++i) {
        const uint64_t flags = configFlags(lc, i);
        if (const int err = validateFlags(flags); err != 0)
            return err;
        if (configDebounced(lc, i) && !(flags & GPIO_V2_LINE_FLAG_INPUT))
            return EINVAL;
    }
    return 0;
}

int logicalLevel(const Line &line)
{
    // An active-low line reads inverted: physical 0 is logical 1. The same XOR turns logical
    // values into levels where outputs are set.
    return line.level ^ ((line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
}

int chipInfo(const Chip &c, gpiochip_info *info)
{
    memset(info, 0, sizeof(*info));
    copyName(info->name, sizeof(info->name), chipName(c));
    copyName(info->label, sizeof(info->label), c.spec.label);
    info->lines = static_cast<uint32_t>(c.spec.lines);
    return 0;
}

int lineInfo(Kernel &k, Chip &c, gpio_v2_line_info *info, GpioIoctlCall *call)
{
    // Noted before the checks, so that the log shows the offset of a refused call too.
    call->offset = info->offset;
    if (!allZero(info->padding) || info->offset >= c.lines.size())
        return EINVAL;
    const unsigned offset = info->offset;
    Line &line = c.lines[offset];
    // Asked before the flags are read below: if the old request has been closed, this clears them.
    // The offset is copied first because info is both question and answer and is wiped next.
    const int ours = holder(k, line);
    memset(info, 0, sizeof(*info));
    info->offset = offset;
    if (ours >= 0 || !line.other.empty()) {
        info->flags |= GPIO_V2_LINE_FLAG_USED;
        copyName(info->consumer, sizeof(info->consumer),
                 ours >= 0 ? k.requests[static_cast<size_t>(ours)].consumer : line.other);
    }
    info->flags |= line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    info->flags |= line.flags & kKeptFlags;
    return 0;
}

int requestLines(Kernel &k, Chip &c, gpio_v2_line_request *req, GpioIoctlCall *call)
{
    static const auto realPipe2 = nextDefinition(&::pipe2, "pipe2");
    static const auto realOpen = nextDefinition(&::open, "open");
    call->lines = req->num_lines;
    call->offset = req->num_lines > 0 ? req->offsets[0] : 0;
    // The field may be filled to its last byte with no NUL, hence the bounded length.
    call->consumer.assign(req->consumer, strnlen(req->consumer, sizeof(req->consumer)));
    call->flags = req->config.flags;
    call->attributes = req->config.num_attrs;
    call->eventBufferSize = req->event_buffer_size;
    if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX || !allZero(req->padding))
        return EINVAL;
    if (const int err = validateConfig(req->config, req->num_lines); err != 0)
        return err;
    for (unsigned i = 0; i < req->num_lines; ++i) {
        if (req->offsets[i] >= c.lines.size())
            return EINVAL;
        Line &line = c.lines[req->offsets[i]];
        if (holder(k, line) >= 0 || !line.other.empty())
            return EBUSY;
        // No line is marked as held until all checks have passed, so a repeated offset would look
        // free above. It is found by comparing, and gives EBUSY as for a line already taken.
        for (unsigned j = 0; j < i; ++j)
            if (req->offsets[j] == req->offsets[i])
                return EBUSY;
    }
    int fds[2];
    // The real pipe2, so that failures armed with failPipes strike the library's own pipes and not
    // this one.
    if (realPipe2(fds, O_CLOEXEC) != 0)
        return errno;
    Request r{};
    r.chip = c.spec.number;
    r.offsets.assign(req->offsets, req->offsets + req->num_lines);
    // Both ends of a pipe share one inode, so the id taken from the read end also covers the
    // layer's two descriptors. That is why descriptorsOn has to leave them out by number.
    fileOf(fds[0], &r.file);
    r.writeEnd = moveUp(fds[1]);
    // Without this a full pipe would block the test inside driveFakeLine, with g_kernelMutex held.
    // The flag belongs to the write end alone, and the library's end keeps its own mode.
    fcntl(r.writeEnd, F_SETFL, O_NONBLOCK);
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", r.writeEnd);
    // Opened anew through /proc instead of duplicated: a duplicate would share its status flags
    // with the library's end, which would then become non-blocking too.
    r.privateRead = moveUp(realOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    size_t size = req->event_buffer_size;
    if (size == 0)
        size = req->num_lines * 16;
    // By default 16 events a line, so 2 lines give 32. The cap is 64 * 16 = 1024 events of 48
    // bytes, 49152 bytes in all, which fits the 65536 bytes that a Linux pipe holds by default.
    r.capacity = std::min<size_t>(size, GPIO_V2_LINES_MAX * 16);
    r.consumer = call->consumer.empty() ? "?" : call->consumer; // gpiod_request_commit's
    const int index = static_cast<int>(k.requests.size());
    k.requests.push_back(r);
    for (unsigned i = 0; i < req->num_lines; ++i) {
        Line &line = c.lines[req->offsets[i]];
        const uint64_t flags = configFlags(req->config, i);
        line.request = index;
        line.flags = flags & kKeptFlags;
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            line.output = true;
            // The configured value is logical and the stored level physical: value 1 on an
            // active-low line gives level 0. A request with neither direction flag leaves
            // direction and level as they were.
            line.level = configOutputValue(req->config, i) ^ ((flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
        } else if (flags & GPIO_V2_LINE_FLAG_INPUT) {
            line.output = false;
        }
        if (line.output)
            line.flags &= ~kEdgeFlags;
    }
    req->fd = fds[0];
    // Replaces the chip's descriptor in the record, so the log gives the new request's descriptor
    // for a request that succeeded.
    call->fd = fds[0];
    return 0;
}

int setConfig(Kernel &k, int index, gpio_v2_line_config *lc, GpioIoctlCall *call)
{
    Request &r = k.requests[static_cast<size_t>(index)];
    call->flags = lc->flags;
    call->attributes = lc->num_attrs;
    // The config is checked for all lines before the first one is changed, so a refused call
    // leaves the request as it was.
    if (const int err = validateConfig(*lc, static_cast<unsigned>(r.offsets.size())); err != 0)
        return err;
    Chip &c = k.chips.at(r.chip);
    for (unsigned i = 0; i < r.offsets.size(); ++i) {
        const uint64_t flags = configFlags(*lc, i);
        if (!(flags & kDirectionFlags))
            continue; // left as it is
        Line &line = c.lines[r.offsets[i]];
        line.flags = flags & kKeptFlags;
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            line.output = true;
            line.level = configOutputValue(*lc, i) ^ ((flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
        } else {
            line.output = false;
        }
    }
    return 0;
}

int getValues(Kernel &k, int index, gpio_v2_line_values *lv, GpioIoctlCall *call)
{
    const Request &r = k.requests[static_cast<size_t>(index)];
    call->mask = lv->mask;
    const Chip &c = k.chips.at(r.chip);
    uint64_t bits = 0;
    bool any = false;
    for (unsigned i = 0; i < r.offsets.size(); ++i) {
        if (!(lv->mask & (1ULL << i)))
            continue;
        any = true;
        if (logicalLevel(c.lines[r.offsets[i]]))
            bits |= 1ULL << i;
    }
    if (!any)
        return EINVAL;
    lv->bits = bits;
    call->bits = bits;
    return 0;
}

int setValues(Kernel &k, int index, const gpio_v2_line_values *lv, GpioIoctlCall *call)
{
    const Request &r = k.requests[static_cast<size_t>(index)];
    call->bits = lv->bits;
    call->mask = lv->mask;
    Chip &c = k.chips.at(r.chip);
    bool any = false;
    for (unsigned i = 0; i < r.offsets.size(); ++i) {
        if (!(lv->mask & (1ULL << i)))
            continue;
        // This first pass only checks. One input among the chosen lines fails the call before any
        // level is set, so the outputs are not left half changed.
        if (!c.lines[r.offsets[i]].output)
            return EPERM;
        any = true;
    }
    if (!any)
        return EINVAL;
    for (unsigned i = 0; i < r.offsets.size(); ++i) {
        if (!(lv->mask & (1ULL << i)))
            continue;
        Line &line = c.lines[r.offsets[i]];
        line.level = ((lv->bits >> i) & 1) ^ ((line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
    }
    return 0;
}

// The ioctl on a fake descriptor: its errno value, 0 on success; -1 when
// fd is none of the fakes.
int fakeIoctl(int fd, unsigned long code, void *arg)
{
    FileId id{};
    // A descriptor that fstat refuses is not ours either: the real ioctl then gets the call and
    // reports the error.
    if (!g_withoutSysfs || !fileOf(fd, &id))
        return -1;
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    GpioIoctlCall call{};
    call.code = code;
    call.fd = fd;
    call.chip = -1;
    int err = EINVAL;
    if (auto chipFile = k.chipFiles.find(id); chipFile != k.chipFiles.end()) {
        call.chip = chipFile->second;
        auto chip = k.chips.find(chipFile->second);
        Fault *fault = ioctlFault(code);
        // A removed chip answers before the armed failure is consulted. The empty branch below is
        // the armed failure itself: strike() has put its error in err, and a 0 from it lets the
        // chain go on to the real handling.
        if (chip == k.chips.end() || !chip->second.present)
            err = ENODEV;
        else if (fault != nullptr && (err = fault->strike()) != 0) {
        } else if (code == GPIO_GET_CHIPINFO_IOCTL)
            err = chipInfo(chip->second, static_cast<gpiochip_info *>(arg));
        else if (code == GPIO_V2_GET_LINEINFO_IOCTL)
            err = lineInfo(k, chip->second, static_cast<gpio_v2_line_info *>(arg), &call);
        else if (code == GPIO_V2_GET_LINE_IOCTL)
            err = requestLines(k, chip->second, static_cast<gpio_v2_line_request *>(arg), &call);
        else
            err = EINVAL;
    } else if (const int index = requestOf(k, id); index >= 0) {
        const Request &r = k.requests[static_cast<size_t>(index)];
        call.chip = r.chip;
        // The log names a request by its first line; the count in lines tells whether there are
        // more.
        call.offset = r.offsets[0];
        call.lines = static_cast<unsigned>(r.offsets.size());
        auto chip = k.chips.find(r.chip);
        Fault *fault = ioctlFault(code);
        if (chip == k.chips.end() || !chip->second.present)
            err = ENODEV;
        else if (fault != nullptr && (err = fault->strike()) != 0) {
        } else if (code == GPIO_V2_LINE_SET_CONFIG_IOCTL)
            err = setConfig(k, index, static_cast<gpio_v2_line_config *>(arg), &call);
        else if (code == GPIO_V2_LINE_GET_VALUES_IOCTL)
            err = getValues(k, index, static_cast<gpio_v2_line_values *>(arg), &call);
        else if (code == GPIO_V2_LINE_SET_VALUES_IOCTL)
            err = setValues(k, index, static_cast<const gpio_v2_line_values *>(arg), &call);
        else
            err = EINVAL;
    } else {
        return -1;
    }
    call.err = err;
    // Added with g_kernelMutex still held, so the log has the calls in the order in which they
    // took effect, refused ones included. Calls on other descriptors are not logged.
    g_ioctls.add(call);
    return err;
}

enum class FakeFile { None, Debugfs, Request };

// A chip's own file counts as None: a read on it goes straight to its empty memory file. chunk is
// written only for Debugfs.
FakeFile fakeFileOf(int fd, size_t *chunk)
{
    FileId id{};
    if (!g_withoutSysfs || !fileOf(fd, &id))
        return FakeFile::None;
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    if (k.debugfsFiles.count(id) != 0) {
        *chunk = k.debugfsChunk;
        return FakeFile::Debugfs;
    }
    return requestOf(k, id) >= 0 ? FakeFile::Request : FakeFile::None;
}

// Queues an edge event on the request, as linereq_put_event does: a full
// queue loses its oldest event (and here wakes a waiter all the same). The
// real calls: the stand-ins would take the pipe for the request.
void putEvent(Request &r, const gpio_v2_line_event &event)
{
    static const auto realIoctl = nextDefinition(&::ioctl, "ioctl");
    static const auto realRead = nextDefinition(&::read, "read");
    int queued = 0;
    // FIONREAD gives the queued bytes. At 48 bytes an event, a queue of 16 is full at 768, and one
    // whole record is then taken out to make room for the new one.
    if (realIoctl(r.privateRead, FIONREAD, &queued) == 0 &&
        static_cast<size_t>(queued) >= r.capacity * sizeof(gpio_v2_line_event)) {
        gpio_v2_line_event oldest;
        (void)!realRead(r.privateRead, &oldest, sizeof(oldest));
    }
    (void)!write(r.writeEnd, &event, sizeof(event));
}

// The pointer is good only while the caller holds g_kernelMutex. Whether the chip is present is
// not asked, so a test can still set or look at the lines of a removed chip.
Line *lineOf(Kernel &k, int chip, int offset)
{
    auto c = k.chips.find(chip);
    if (c == k.chips.end() || offset < 0 || static_cast<size_t>(offset) >= c->second.lines.size())
        return nullptr;
    return &c->second.lines[static_cast<size_t>(offset)];
}

} // namespace

void onOpen(const std::string &path, std::function<void(int flags)> hook)
{
    std::lock_guard lock(g_mutex);
    openHooks().before[path] = std::move(hook);
}

void handOutZeroFor(const std::string &path)
{
    std::lock_guard lock(g_mutex);
    openHooks().zeroPath = path;
}

void clearOpenHooks()
{
    std::lock_guard lock(g_mutex);
    openHooks() = {};
}

void kernelWithoutSysfsGpio() { g_withoutSysfs = true; }

void failPipes(int count, int err) { g_pipeFault.arm(count, err); }
void failEpollCreates(int count, int err) { g_epollFault.arm(count, err); }
void failThreadStarts(int count, int err) { g_threadFault.arm(count, err); }
int threadStartAttempts() { return g_startAttempts; }
void *lastThreadStartArg() { return g_lastArg; }

void holdNextWaitAsTimeout()
{
    std::lock_guard lock(g_mutex);
    // Must be called before the wait it is meant for: a wait that has already gone on to the real
    // epoll_wait is not held.
    heldWait().next = true;
}

void releaseWait()
{
    std::lock_guard lock(g_mutex);
    // Also cancels a hold that no wait has taken up yet, so a later epoll_wait is not parked with
    // nobody left to release it.
    heldWait().next = false;
    heldWait().held = false;
    heldWait().released.notify_all();
}

std::vector<WaitCall> waitCalls() { return g_waitCalls.all(); }

void setDebugfsGpio(const std::string &text)
{
    std::lock_guard lock(g_kernelMutex);
    kernel().debugfs = text;
}

void removeDebugfsGpio()
{
    std::lock_guard lock(g_kernelMutex);
    kernel().debugfs.reset();
}

void debugfsReadsOfAtMost(size_t chunk)
{
    std::lock_guard lock(g_kernelMutex);
    // 0 sets no limit. The value is looked up at each read, so it also applies to files already
    // open.
    kernel().debugfsChunk = chunk;
}

void addFakeChip(int number, int lines, const std::string &label, const std::string &name)
{
    std::lock_guard lock(g_kernelMutex);
    Chip c;
    c.spec = {number, lines, label, name};
    c.lines.resize(static_cast<size_t>(std::max(lines, 0)));
    // A chip already under this number is replaced: it is present again, with all lines
    // unrequested inputs at level 0.
    kernel().chips[number] = std::move(c);
}

void removeFakeChip(int number)
{
    std::lock_guard lock(g_kernelMutex);
    if (auto c = kernel().chips.find(number); c != kernel().chips.end())
        c->second.present = false;
}

std::string debugfsGpioText(const std::vector<std::pair<int, int>> &chipsAndBases)
{
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    std::string text;
    char buf[160];
    for (const auto &[number, base] : chipsAndBases) {
        auto c = k.chips.find(number);
        if (c == k.chips.end())
            continue;
        if (!text.empty())
            text += "\n";
        snprintf(buf, sizeof(buf), "gpiochip%d: GPIOs %d-%d, parent: platform/%s, %s:\n", number, base,
                 base + c->second.spec.lines - 1, c->second.spec.label.c_str(), c->second.spec.label.c_str());
        text += buf;
        for (size_t i = 0; i < c->second.lines.size(); ++i) {
            Line &line = c->second.lines[i];
            const bool ours = holder(k, line) >= 0;
            // Only lines in use are listed, whether held by this process or given another consumer
            // by the test.
            if (!ours && line.other.empty())
                continue;
            const std::string consumer =
                ours ? k.requests[static_cast<size_t>(line.request)].consumer : line.other;
            snprintf(buf, sizeof(buf), " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s\n",
                     base + static_cast<int>(i), "", consumer.c_str(), line.output ? "out" : "in ",
                     logicalLevel(line) ? "hi" : "lo", (line.flags & kEdgeFlags) ? "IRQ " : "",
                     (line.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? "ACTIVE LOW" : "");
            text += buf;
        }
    }
    return text;
}

void setFakeLine(int chip, int offset, bool output, int level, const std::string &otherConsumer)
{
    std::lock_guard lock(g_kernelMutex);
    // Sets the state without queuing an event, even on a watched line; driveFakeLine is the one
    // that makes edges. An unknown chip or offset is ignored.
    if (Line *line = lineOf(kernel(), chip, offset)) {
        line->output = output;
        line->level = level != 0;
        line->other = otherConsumer;
    }
}

bool driveFakeLine(int chip, int offset, int level, std::optional<uint64_t> timestampNs)
{
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    Line *line = lineOf(k, chip, offset);
    if (line == nullptr || line->output)
        return false;
    // Edges are judged on logical levels: on an active-low line a physical change from 0 to 1 is a
    // falling edge.
    const int before = logicalLevel(*line);
    line->level = level != 0;
    const int after = logicalLevel(*line);
    const int index = holder(k, *line);
    // Still true, since the line was driven: no request holds it, or the level stayed the same, so
    // there is no edge to report. false is kept for an unknown line and for an output.
    if (index < 0 || before == after)
        return true;
    const uint64_t watched = line->flags & kEdgeFlags;
    const bool rising = after == 1;
    if (!(watched & (rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING)))
        return true;
    Request &r = k.requests[static_cast<size_t>(index)];
    gpio_v2_line_event event{};
    if (timestampNs) {
        event.timestamp_ns = *timestampNs;
    } else {
        timespec now{};
        clock_gettime(
            (line->flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) ? CLOCK_REALTIME : CLOCK_MONOTONIC, &now);
        event.timestamp_ns =
            static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
    }
    event.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    event.offset = static_cast<uint32_t>(offset);
    event.line_seqno = ++line->lineSeqno;
    // In a request of one line both numbers are the same. With two fresh lines A and B driven A,
    // B, A, seqno runs 1, 2, 3 and line_seqno 1, 1, 2.
    event.seqno = r.offsets.size() == 1 ? event.line_seqno : ++r.seqno;
    putEvent(r, event);
    return true;
}

FakeLineState fakeLine(int chip, int offset)
{
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    FakeLineState state;
    Line *line = lineOf(k, chip, offset);
    if (line == nullptr)
        return state;
    state.output = line->output;
    state.level = line->level;
    // Comes before the flags are read, because finding the request closed clears them.
    state.requested = holder(k, *line) >= 0;
    state.flags = line->flags;
    state.consumer = state.requested ? k.requests[static_cast<size_t>(line->request)].consumer : line->other;
    return state;
}

std::vector<int> requestDescriptors(int chip, int offset)
{
    std::lock_guard lock(g_kernelMutex);
    Kernel &k = kernel();
    std::vector<int> fds;
    Line *line = lineOf(k, chip, offset);
    if (line == nullptr || holder(k, *line) < 0)
        return fds;
    (void)descriptorsOn(k.requests[static_cast<size_t>(line->request)], &fds);
    return fds;
}

std::vector<GpioIoctlCall> gpioIoctls() { return g_ioctls.all(); }
void clearGpioIoctls() { g_ioctls.clear(); }

std::vector<GpioIoctlCall> gpioIoctls(unsigned long code)
{
    std::vector<GpioIoctlCall> calls = g_ioctls.all();
    std::erase_if(calls, [&](const GpioIoctlCall &c) { return c.code != code; });
    return calls;
}

void failGpioIoctls(unsigned long code, int count, int err)
{
    if (Fault *fault = ioctlFault(code))
        fault->arm(count, err);
}

void failRequestReads(int count, int err) { g_requestReadFault.arm(count, err); }

} // namespace tavik::test

using namespace tavik::test;

extern "C" {

int access(const char *path, int mode) noexcept
{
    static const auto next = nextDefinition(&::access, "access");
    if (strcmp(path, kSysfsExport) != 0)
        return next(path, mode);
    // Answers 0 whatever the host has, so a test does not depend on the host's kernel having the
    // sysfs interface.
    if (!g_withoutSysfs)
        return 0;
    errno = ENOENT;
    return -1;
}

int open(const char *path, int flags, ...)
{
    static const auto next = nextDefinition(&::open, "open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    std::function<void(int)> hook;
    bool toZero = false;
    if (!t_inHook) {
        std::lock_guard lock(g_mutex);
        // The hook is copied here and run after the lock is released, so it may itself call
        // open(), onOpen or clearOpenHooks without a deadlock.
        if (auto it = openHooks().before.find(path); it != openHooks().before.end())
            hook = it->second;
        toZero = openHooks().zeroPath == path && (flags & O_ACCMODE) == O_RDONLY;
    }
    if (hook) {
        t_inHook = true;
        // Runs before the path is looked up, so the hook can still change what this open finds,
        // for instance by removing the chip.
        hook(flags);
        t_inHook = false;
    }
    int faked = -1;
    if (g_withoutSysfs && openFake(path, flags, &faked))
        return faked;
    const int fd = next(path, flags, mode);
    // A failed open is returned as it is, and so is one that got 0 by itself: closing fd after the
    // dup2 would then close the result. The fake paths have returned above, so only real files are
    // moved to 0.
    if (!toZero || fd <= 0)
        return fd;
    dup2(fd, 0);
    close(fd);
    return 0;
}

// What a caller built with _FORTIFY_SOURCE (a distribution's flags) calls
// for an open whose flags the compiler cannot see: the same open.
int __open_2(const char *path, int flags) { return open(path, flags); }

int pipe2(int fds[2], int flags) noexcept
{
    static const auto next = nextDefinition(&::pipe2, "pipe2");
    return g_pipeFault.strikes() ? -1 : next(fds, flags);
}

int epoll_create1(int flags) noexcept
{
    static const auto next = nextDefinition(&::epoll_create1, "epoll_create1");
    return g_epollFault.strikes() ? -1 : next(flags);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) noexcept
{
    static const auto next = nextDefinition(&::pthread_create, "pthread_create");
    // Counted before the fault is asked, so failed starts are included.
    ++g_startAttempts;
    if (const int err = g_threadFault.strike(); err != 0)
        return err;
    g_lastArg = arg;
    return next(thread, attr, start, arg);
}

int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    static const auto next = nextDefinition(&::epoll_wait, "epoll_wait");
    {
        // Logged under the lock that decides the hold: a test that sees the
        // call and then releases the wait must find it held, not about to
        // be (it would pass on to the real wait, 500 s long).
        std::unique_lock lock(g_mutex);
        g_waitCalls.add({maxevents, timeout});
        HeldWait &wait = heldWait();
        if (wait.next) {
            wait.next = false;
            wait.held = true;
            // Waiting gives up g_mutex, which releaseWait needs, and the condition keeps a
            // spurious wakeup from ending the hold. The 0 returned next is what a timeout gives,
            // and events is left untouched.
            wait.released.wait(lock, [&] { return !wait.held; });
            return 0;
        }
    }
    return next(epfd, events, maxevents, timeout);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static const auto next = nextDefinition(&::ioctl, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int err = fakeIoctl(fd, request, arg);
    // Negative means that the descriptor is not a fake one. Otherwise the positive error becomes
    // errno and -1, as a system call reports it.
    if (err < 0)
        return next(fd, request, arg);
    if (err == 0)
        return 0;
    errno = err;
    return -1;
}

// A request's read gives whole event records only, as linereq_read does.
ssize_t read(int fd, void *buf, size_t count)
{
    static const auto next = nextDefinition(&::read, "read");
    size_t chunk = 0;
    switch (fakeFileOf(fd, &chunk)) {
    case FakeFile::None:
        break;
    case FakeFile::Debugfs:
        if (chunk != 0)
            count = std::min(count, chunk);
        break;
    case FakeFile::Request:
        if (g_requestReadFault.strikes())
            return -1;
        if (count < sizeof(gpio_v2_line_event)) {
            errno = EINVAL;
            return -1;
        }
        // Rounded down to whole records of 48 bytes: a buffer of 100 asks the pipe for 96, two
        // events. A split record would put all later reads out of step.
        count -= count % sizeof(gpio_v2_line_event);
        break;
    }
    return next(fd, buf, count);
}

} // extern "C"
