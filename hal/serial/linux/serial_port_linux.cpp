// SPDX-License-Identifier: MIT
// Serial ports over Linux tty devices: the object record, line settings,
// timed reads with their repair steps, and drained writes.
#include "hal_serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "tavik_clock.h"
#include "tavik_export.h"
#include "tavik_serial_line.h"
#include "tavik_unique_fd.h"

// The object record. Its layout is fixed: fields in this order.
struct sSerialPort {
    char interfaceName[100];     // NUL-terminated device path
    int fd;                      // -1 while closed
    int debug;                   // nonzero: read diagnostics on the standard streams
    int baudRate;                // as given (also when the open fell back to 9600), or what the driver took
    uint8_t dataBits;            // 5, 6, 7; anything else means 8
    char parity;                 // 'N' none, 'E' even, anything else odd
    uint8_t stopBits;            // 1; anything else means 2
    uint64_t lastSentTime;       // seconds since the epoch of the last write
    struct timeval timeout;      // response timeout of a read
    struct timeval byte_timeout; // inter-byte timeout of a read
    SerialPortError lastError;
};

namespace {

constexpr size_t kInterfaceNameSize = sizeof(sSerialPort::interfaceName);

// Close-on-exec: no program the application starts may write to the line.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_EXCL | O_NONBLOCK | O_CLOEXEC;
static_assert((kOpenFlags & ~O_CLOEXEC) == 0x982, "the open flags of the target ABI");

constexpr timeval kDefaultTimeout = {0, 100000};
constexpr timeval kDefaultByteTimeout = {0, 20000};
constexpr int kUsPerMs = 1000;
constexpr long kNsPerS = 1000000000;
using tavik::kMsPerS;
using tavik::kNsPerUs;
using tavik::kUsPerS;
using tavik::monotonicUs;

struct SpeedEntry {
    int rate;
    speed_t speed;
};
// The shared list of rates, each with its speed B<rate>. Beyond 115200 the
// rates Linux names; whether the UART can run one is known only once the
// driver has answered (see serial_open).
#define TAVIK_SPEED_ENTRY(rate) {rate, B##rate},
constexpr SpeedEntry kSpeedTable[] = {TAVIK_SERIAL_RATES(TAVIK_SPEED_ENTRY)};
#undef TAVIK_SPEED_ENTRY
constexpr speed_t kFallbackSpeed = B9600;

constexpr char kParityNone = 'N';
constexpr char kParityEven = 'E';

// tavik-serial counts this echo to learn a gap-ended read's length
// (tavik-serial.c, takeEcho): the format is shared with its parser.
constexpr char kByteFmt[] = TAVIK_SERIAL_ECHO_FORMAT;
constexpr char kMsgSignalCaught[] = "A non blocked signal was caught\n";

// The errno of a wait that cannot watch the descriptor (see serial_select).
constexpr int kErrFdBeyondWait = EMFILE;

// The input processing that would change received bytes: CR/NL mapping,
// dropped CRs, stripped bit 7, upper case to lower, doubled 0xFF bytes.
constexpr tcflag_t kInputTranslations = ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK;

// A byte's time on the line; tavik-serial bounds its writes with the same.
constexpr long long kBitsPerByte = TAVIK_SERIAL_BITS_PER_BYTE;
// The longest sleep between two looks at the output queue, so that a line
// faster than its nominal rate is not waited for much longer than it needs.
constexpr long long kMaxDrainStepUs = 10000;
constexpr int kQuickDrainLooks = 4;

std::optional<speed_t> speedFor(int rate)
{
    for (const SpeedEntry &e : kSpeedTable)
        if (e.rate == rate)
            return e.speed;
    return std::nullopt;
}

std::optional<int> rateOf(speed_t speed)
{
    for (const SpeedEntry &e : kSpeedTable)
        if (e.speed == speed)
            return e.rate;
    return std::nullopt;
}

tcflag_t characterSize(uint8_t dataBits)
{
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

// Raw mode with the object's character format; every flag not named here
// keeps the device's value (hardware flow control, HUPCL).
void applyLineSettings(termios *tios, const sSerialPort &port)
{
    tios->c_cflag |= CREAD | CLOCAL;
    tios->c_cflag &= ~CSIZE;
    tios->c_cflag |= characterSize(port.dataBits);
    if (port.stopBits == 1)
        tios->c_cflag &= ~CSTOPB;
    else
        tios->c_cflag |= CSTOPB;
    // Stick parity left by an earlier program would turn even into space
    // parity and odd into mark parity.
    tios->c_cflag &= ~CMSPAR;
    if (port.parity == kParityNone) {
        tios->c_cflag &= ~PARENB;
        tios->c_iflag &= ~INPCK;
    } else if (port.parity == kParityEven) {
        tios->c_cflag |= PARENB;
        tios->c_cflag &= ~PARODD;
        tios->c_iflag |= INPCK;
    } else {
        tios->c_cflag |= PARENB | PARODD;
        tios->c_iflag |= INPCK;
    }
    tios->c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tios->c_iflag &= ~(IXON | IXOFF | IXANY);
    tios->c_iflag |= IGNBRK | IGNPAR;
    // A tty starts with ICRNL on: a binary protocol's 0x0D would arrive as 0x0A.
    tios->c_iflag &= ~kInputTranslations;
    tios->c_oflag &= ~OPOST;
    tios->c_cc[VTIME] = 0;
    tios->c_cc[VMIN] = 0;
}

// 32-bit division truncating toward zero: a negative value gives fields
// that are each 0 or negative.
timeval fromMs(int ms) { return {ms / kMsPerS, static_cast<suseconds_t>((ms % kMsPerS) * kUsPerMs)}; }

bool isZero(const timeval &tv) { return tv.tv_sec == 0 && tv.tv_usec == 0; }

// The set a read waits on: the device's descriptor alone. An fd_set holds
// descriptors 0 to FD_SETSIZE - 1 only; a closed object (fd -1) adds
// nothing and so waits on nothing.
void waitOnlyForDevice(int fd, fd_set *set)
{
    FD_ZERO(set);
    if (fd >= 0 && fd < FD_SETSIZE)
        FD_SET(fd, set);
}

void reopen(SerialPort self)
{
    serial_close(self);
    (void)serial_open(self);
}

long long toUs(const timeval &tv) { return static_cast<long long>(tv.tv_sec) * kUsPerS + tv.tv_usec; }

// A wait that a signal interrupted goes on with the rest of its time. Linux's
// select leaves that rest in tv, but not every system does (qemu's user mode
// does not after EINTR), so it is taken from the clock instead.
int serial_select(SerialPort self, fd_set *rset, timeval *tv)
{
    if (self->fd >= FD_SETSIZE) {
        errno = kErrFdBeyondWait;
        return -1;
    }
    const long long deadline = monotonicUs() + toUs(*tv);
    int rc = select(self->fd + 1, rset, nullptr, nullptr, tv);
    while (rc == -1) {
        if (errno != EINTR)
            return -1;
        if (self->debug != 0)
            fputs(kMsgSignalCaught, stderr);
        const long long left = std::max(deadline - monotonicUs(), 0LL);
        tv->tv_sec = static_cast<time_t>(left / kUsPerS);
        tv->tv_usec = static_cast<suseconds_t>(left % kUsPerS);
        waitOnlyForDevice(self->fd, rset);
        rc = select(self->fd + 1, rset, nullptr, nullptr, tv);
    }
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    return rc;
}

ssize_t serial_rtu_recv(SerialPort self, uint8_t *rsp, int rsp_length)
{
    return read(self->fd, rsp, static_cast<size_t>(rsp_length));
}

// To a deadline on the monotonic clock: restarting a relative sleep after
// each signal would add the time spent between the sleeps every time.
void _sleep_timeout(SerialPort self)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += self->timeout.tv_sec;
    deadline.tv_nsec += self->timeout.tv_usec * kNsPerUs;
    if (deadline.tv_nsec >= kNsPerS) {
        deadline.tv_sec += deadline.tv_nsec / kNsPerS;
        deadline.tv_nsec %= kNsPerS;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void serial_flush(SerialPort self) { serial_discardinbuffer(self); }

// Bytes written and not yet handed to the device; 0 when it cannot tell.
int queuedOutput(int fd)
{
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

// The device's speed in bit/s as it runs now, which is not baudRate when the
// open fell back to 9600.
long long lineRate(int fd)
{
    termios tios;
    if (tcgetattr(fd, &tios) == 0)
        if (const std::optional<int> rate = rateOf(cfgetospeed(&tios)))
            return *rate;
    return 9600;
}

void sleepUs(long long us)
{
    const timespec pause = {static_cast<time_t>(us / kUsPerS), static_cast<long>(us % kUsPerS * kNsPerUs)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr); // a signal only ends a step early
}

// Waits until the written bytes have left, but no longer than the queued
// bytes need at the line's rate plus the response timeout: tcdrain alone
// would wait for ever on a line that a peer holds (flow control, a closed
// port). tcdrain runs only once the queue is empty, for the device's own
// transmitter, which the kernel waits for a bounded time. Returns whether
// everything left.
bool drainWithin(SerialPort self)
{
    const int fd = self->fd;
    const long long slackUs = std::max(toUs(self->timeout), 0LL);
    long long deadline = 0; // taken only when needed: the queue is mostly empty at once
    int queued = queuedOutput(fd);
    if (queued > 0) {
        const long long wrote = monotonicUs();
        const int written = queued;
        // The queue often empties at once (the transmitter's interrupt runs on
        // another CPU, or the UART takes bytes faster than its rate): a few
        // looks see that without a sleep, whose timer slack alone would cost
        // more than the drain, and without asking the line's rate (on a slow
        // CPU each system call here adds a tenth to a short write). A line
        // that takes the bytes' time gets it in one sleep, then a look every
        // step.
        for (int look = 0; look < kQuickDrainLooks && queued > 0; ++look)
            queued = queuedOutput(fd);
        if (queued > 0) {
            const long long byteUs = kBitsPerByte * kUsPerS / lineRate(fd);
            deadline = wrote + written * byteUs + slackUs;
            sleepUs(std::min(queued * byteUs, deadline - monotonicUs()));
            queued = queuedOutput(fd);
            for (long long step = std::min(byteUs, kMaxDrainStepUs); queued > 0;
                 step = std::min(step * 2, kMaxDrainStepUs)) {
                const long long left = deadline - monotonicUs();
                if (left <= 0)
                    return false;
                sleepUs(std::min({step, queued * byteUs, left}));
                queued = queuedOutput(fd);
            }
        }
    }
    while (tcdrain(fd) != 0 && errno == EINTR) {
        if (deadline == 0)
            deadline = monotonicUs() + slackUs;
        else if (monotonicUs() >= deadline)
            break; // only the transmitter's last bytes were left
    }
    return true;
}

// The repairs after a failed wait; errno (the cause) survives them.
int failWait(SerialPort self)
{
    const int saved_errno = errno;
    if (saved_errno == ETIMEDOUT) {
        _sleep_timeout(self);
        serial_flush(self);
    } else if (saved_errno == EBADF) {
        reopen(self);
    }
    errno = saved_errno;
    self->lastError = SERIAL_PORT_ERROR_SELECT_FAILED;
    return -1;
}

void printBytes(const uint8_t *bytes, int count)
{
    for (int i = 0; i < count; ++i)
        printf(kByteFmt, bytes[i]);
    fflush(stdout);
}

} // namespace

extern "C" {

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
TAVIK_EXPORT SerialPort serial_create(const char *interfaceName, int baudRate, uint8_t dataBits, char parity,
                                      uint8_t stopBits)
{
    // A path that does not fit would be cut to a different path.
    if (interfaceName == nullptr)
        return nullptr;
    const size_t len = strnlen(interfaceName, kInterfaceNameSize);
    if (len == kInterfaceNameSize)
        return nullptr;

    // calloc, not new: the library needs nothing of the C++ runtime.
    auto *self = static_cast<sSerialPort *>(calloc(1, sizeof(sSerialPort)));
    if (self == nullptr)
        return nullptr;
    memcpy(self->interfaceName, interfaceName, len); // the rest stays NUL
    self->fd = -1;
    self->debug = 0;
    self->baudRate = baudRate;
    self->dataBits = dataBits;
    self->parity = parity;
    self->stopBits = stopBits;
    self->lastSentTime = 0;
    self->timeout = kDefaultTimeout;
    self->byte_timeout = kDefaultByteTimeout;
    self->lastError = SERIAL_PORT_ERROR_NONE;
    return self;
}

TAVIK_EXPORT void serial_destroy(SerialPort self) { free(self); }

// Opening a port is rare: optimised for size, as the library's loaded size
// has a budget.
[[gnu::cold]] TAVIK_EXPORT bool serial_open(SerialPort self)
{
    if (self == nullptr)
        return false;
    serial_close(self); // opening an open object must not leak its descriptor

    tavik::UniqueFd dev(tavik::aboveStdio(open(self->interfaceName, kOpenFlags)));
    if (!dev) {
        self->lastError = SERIAL_PORT_ERROR_OPEN_FAILED;
        return false;
    }
    // Without the device's attributes there is nothing sound to change.
    termios tios;
    if (tcgetattr(dev.get(), &tios) != 0) {
        self->lastError = SERIAL_PORT_ERROR_INVALID_ARGUMENT;
        return false;
    }
    const std::optional<speed_t> known = speedFor(self->baudRate);
    if (!known)
        self->lastError = SERIAL_PORT_ERROR_INVALID_BAUDRATE; // not fatal: runs at 9600
    const speed_t speed = known.value_or(kFallbackSpeed);
    if (cfsetispeed(&tios, speed) < 0 || cfsetospeed(&tios, speed) < 0) {
        self->lastError = SERIAL_PORT_ERROR_INVALID_BAUDRATE;
        return false;
    }
    applyLineSettings(&tios, *self);
    if (tcsetattr(dev.get(), TCSANOW, &tios) < 0) {
        self->lastError = SERIAL_PORT_ERROR_INVALID_ARGUMENT;
        return false;
    }
    // A driver takes a rate its UART cannot run without an error and keeps
    // another (a 16550's divisor ends at its base rate): only the read-back
    // tells. The object then says which rate the line runs at.
    termios taken;
    if (known && tcgetattr(dev.get(), &taken) == 0 && cfgetospeed(&taken) != speed) {
        self->lastError = SERIAL_PORT_ERROR_INVALID_BAUDRATE;
        self->baudRate = rateOf(cfgetospeed(&taken)).value_or(0);
    }
    self->fd = dev.release();
    return true;
}

TAVIK_EXPORT void serial_close(SerialPort self)
{
    if (self == nullptr || self->fd < 0)
        return;
    close(self->fd);
    self->fd = -1;
}

TAVIK_EXPORT int serial_getbaudrate(SerialPort self) { return self == nullptr ? -1 : self->baudRate; }

TAVIK_EXPORT void serial_discardinbuffer(SerialPort self)
{
    if (self == nullptr || self->fd < 0)
        return;
    (void)tcflush(self->fd, TCIOFLUSH);
}

TAVIK_EXPORT void serial_settimeout(SerialPort self, int timeout)
{
    if (self == nullptr)
        return;
    self->timeout = fromMs(timeout);
}

TAVIK_EXPORT void serial_set_bytetimeout(SerialPort self, int timeout)
{
    if (self == nullptr || timeout <= 0)
        return;
    self->byte_timeout = fromMs(timeout);
}

TAVIK_EXPORT void serial_set_debug(SerialPort self, int debug)
{
    if (self == nullptr)
        return;
    self->debug = debug;
}

TAVIK_EXPORT SerialPortError serial_getlasteError(SerialPort self)
{
    return self == nullptr ? SERIAL_PORT_ERROR_NULL_HANDLE : self->lastError;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the exported signature is fixed
TAVIK_EXPORT int serial_readbytes(SerialPort self, uint8_t *msg, int want_size, int msg_type)
{
    // want_size + 1 must stay an int.
    if (self == nullptr || msg == nullptr || want_size <= 0 || want_size == INT_MAX)
        return -1;

    fd_set rset;
    waitOnlyForDevice(self->fd, &rset);
    self->lastError = SERIAL_PORT_ERROR_NONE;
    int length_to_read = want_size + 1;
    int msg_length = 0;

    if (msg_type == SERIAL_MSG_INDICATION && isZero(self->timeout)) {
        // No wait took place, so there is nothing to repair: the errno left
        // by the caller must not choose a discard or a reopen.
        errno = ETIMEDOUT;
        self->lastError = SERIAL_PORT_ERROR_SELECT_FAILED;
        return -1;
    }

    timeval tv = self->timeout;
    for (;;) {
        if (serial_select(self, &rset, &tv) == -1)
            return failWait(self);

        const int rc = static_cast<int>(serial_rtu_recv(self, msg + msg_length, length_to_read));
        if (rc == 0) {
            // Readable yet nothing to read: the device has hung up.
            errno = ECONNRESET;
            self->lastError = SERIAL_PORT_ERROR_READ_FAILED;
            reopen(self);
            errno = ECONNRESET;
            return -1;
        }
        if (rc < 0) {
            const int saved_errno = errno;
            if (saved_errno == ECONNRESET || saved_errno == ECONNREFUSED || saved_errno == EBADF)
                reopen(self);
            errno = saved_errno;
            return -1;
        }
        if (self->debug != 0)
            printBytes(msg + msg_length, rc);
        msg_length += rc;
        length_to_read -= rc;
        if (length_to_read == 0)
            return msg_length;

        // Each gap gets the whole inter-byte timeout afresh.
        if (self->byte_timeout.tv_sec > 0 || self->byte_timeout.tv_usec > 0)
            tv = self->byte_timeout;
    }
}

TAVIK_EXPORT int serial_write(SerialPort self, uint8_t *buffer, int startPos, int bufSize)
{
    if (buffer == nullptr || bufSize <= 0 || self == nullptr || startPos < 0)
        return -1;
    self->lastError = SERIAL_PORT_ERROR_NONE;
    const ssize_t rc = write(self->fd, buffer + startPos, static_cast<size_t>(bufSize));
    const int saved_errno = errno; // the write's cause, not the drain's
    const bool drained = drainWithin(self);
    self->lastSentTime = static_cast<uint64_t>(time(nullptr));
    if (!drained) {
        // A later write must not queue behind bytes that cannot leave.
        (void)tcflush(self->fd, TCOFLUSH);
        self->lastError = SERIAL_PORT_ERROR_DRAIN_TIMEOUT;
        errno = rc < 0 ? saved_errno : ETIMEDOUT;
        return -1;
    }
    errno = saved_errno;
    return static_cast<int>(rc);
}

} // extern "C"
