// SPDX-License-Identifier: MIT
// The serial read loop fed through a pseudo-terminal by a second thread:
// bursts of bytes, gaps, hang-ups, signals and at the end perhaps the
// other end going away, against reads of any size with short timeouts.
// Every read returns all it was asked for, in the order sent, or fails
// with one of the documented causes; a repair never leaves a second
// descriptor of the device open, and closing the port closes all.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "device_pair.h"
#include "fuzz_check.h"
#include "hal_serial.h"

using namespace tavik::test;
using tavik::fuzz::require;

namespace {

// The bytes sent count through printable ASCII, which raw mode passes
// unchanged, so a read shows whether it kept their order.
constexpr uint8_t kFirstByte = 0x21;
constexpr int kAlphabet = 94;
uint8_t byteAt(long position) { return static_cast<uint8_t>(kFirstByte + position % kAlphabet); }
uint8_t successor(uint8_t b) { return byteAt(b - kFirstByte + 1); }

enum class Op { Send, Gap, HangUp, Signal };

struct Step {
    Op op;
    int amount; // bytes to send or milliseconds of the gap
};

// Hangs the terminal up as a carrier loss would: every open descriptor of
// it reads end of file, new opens work (needs CAP_SYS_TTY_CONFIG).
bool hangUp(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ioctl(fd, TIOCVHANGUP) == 0;
    close(fd);
    return done;
}

void ignoreSignal(int) {}

void feed(PtyPair &pair, const std::vector<Step> &steps, bool closeAtEnd, pthread_t reader)
{
    long sent = 0;
    for (const Step &s : steps) {
        switch (s.op) {
        case Op::Send: {
            std::vector<uint8_t> bytes(static_cast<size_t>(s.amount));
            for (uint8_t &b : bytes)
                b = byteAt(sent++);
            pair.send(bytes);
            break;
        }
        case Op::Gap:
            std::this_thread::sleep_for(std::chrono::milliseconds(s.amount));
            break;
        case Op::HangUp:
            require(hangUp(pair.devicePath()), "hang-up of the terminal");
            break;
        case Op::Signal:
            pthread_kill(reader, SIGUSR1);
            break;
        }
    }
    if (closeAtEnd)
        pair.closePeer();
}

// What the object's last repair left: a reopen that fails (a hang-up can
// land between its open and its settings) leaves the object closed.
enum class Outcome { Open, MayBeClosed };

Outcome checkRead(SerialPort port, int want, int msgType)
{
    std::vector<uint8_t> msg(static_cast<size_t>(want) + 1); // exactly the room it may fill
    errno = 0;
    const int rc = serial_readbytes(port, msg.data(), want, msgType);
    const int err = errno;
    const SerialPortError last = serial_getlasteError(port);
    if (rc != -1) {
        require(rc == want + 1, "a read returns want_size + 1 bytes or fails, not " + std::to_string(rc));
        for (int i = 1; i < rc; ++i)
            require(msg[i] == successor(msg[i - 1]), "byte " + std::to_string(i) + " out of order");
        return Outcome::Open;
    }
    const bool reopenFailed = last == SERIAL_PORT_ERROR_OPEN_FAILED ||
                              last == SERIAL_PORT_ERROR_INVALID_ARGUMENT ||
                              last == SERIAL_PORT_ERROR_INVALID_BAUDRATE;
    const bool documented = (err == ETIMEDOUT && last == SERIAL_PORT_ERROR_SELECT_FAILED) ||
                            (err == ECONNRESET && (last == SERIAL_PORT_ERROR_READ_FAILED || reopenFailed)) ||
                            (err == EIO && last == SERIAL_PORT_ERROR_NONE);
    require(documented, std::string("undocumented failure: ") + strerror(err) + ", lastError " +
                            std::to_string(static_cast<int>(last)));
    return reopenFailed ? Outcome::MayBeClosed : Outcome::Open;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal; // no SA_RESTART: a wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    PtyPair probe;
    if (!hangUp(probe.devicePath())) {
        fprintf(stderr, "serial_read_fuzz: cannot hang a terminal up (%s): run as root\n", strerror(errno));
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int responseMs = in.ConsumeIntegralInRange(0, 15);
    const int byteMs = in.ConsumeIntegralInRange(1, 8);
    std::vector<std::pair<int, int>> reads(in.ConsumeIntegralInRange(1, 4)); // want_size, type
    for (auto &[want, type] : reads) {
        want = in.ConsumeIntegralInRange(1, 48);
        type = in.ConsumeIntegralInRange(0, 2);
    }
    std::vector<Step> steps(in.ConsumeIntegralInRange(0, 12));
    for (Step &s : steps) {
        s.op = static_cast<Op>(in.ConsumeIntegralInRange(0, 3));
        s.amount = s.op == Op::Send ? in.ConsumeIntegralInRange(1, 64) : in.ConsumeIntegralInRange(0, 12);
    }
    const bool closeAtEnd = in.ConsumeBool();

    const std::vector<OpenDescriptor> before = openDescriptors();
    {
        auto pair = std::make_unique<PtyPair>();
        SerialPort port = serial_create(pair->devicePath().c_str(), 115200, 8, 'N', 1);
        require(port != nullptr && serial_open(port), "the port opens");
        serial_settimeout(port, responseMs);
        serial_set_bytetimeout(port, byteMs);

        std::thread feeder(feed, std::ref(*pair), std::cref(steps), closeAtEnd, pthread_self());
        bool mayBeClosed = closeAtEnd;
        for (const auto &[want, type] : reads)
            mayBeClosed = checkRead(port, want, type) == Outcome::MayBeClosed || mayBeClosed;
        feeder.join();

        // Once the other end has gone, the device's node is gone too.
        const size_t held = descriptorsOf(pair->devicePath()).size() +
                            descriptorsOf(pair->devicePath() + " (deleted)").size();
        require(held <= 1, "a repair left " + std::to_string(held) + " descriptors of the device");
        require(mayBeClosed || held == 1, "the port is open unless a reopen failed");
        serial_close(port);
        serial_destroy(port);
    }
    require(openDescriptors() == before, "every descriptor closed with the port");
    return 0;
}
