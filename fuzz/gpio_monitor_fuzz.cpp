// SPDX-License-Identifier: MIT
// The monitor's registration with any set of pins: present, without a value
// file or missing, named once or many times, more than the record holds. The
// record must hold exactly the pins that could be opened, in order, with
// their first values; gpio_val_get_buf must answer from the first entry of
// each; and after the stop every descriptor the start opened is closed. The
// sysfs tree is a private mount namespace's.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "files.h"
#include "fuzz_check.h"
#include "gpio_test_support.h"
#include "hal_io.h"

using namespace tavik::test;
using tavik::fuzz::require;

namespace {

constexpr int kPins = 12; // pins 0..11 may be laid out; -1 and 12 never are
constexpr int kMaxEntries = GPIO_EPOLL_CAPACITY;
constexpr int kMaxSet = 260;

enum class Layout { Missing, NoValueFile, Present };

struct Pin {
    Layout layout = Layout::Missing;
    std::string value;
};

int expectedLevel(const std::string &content)
{
    const int n = atoi(content.substr(0, 4).c_str());
    return n == 0 || n == 1 ? n : -1;
}

void layOut(const std::vector<Pin> &pins, bool exportFile)
{
    removeTree(kGpioRoot);
    makeDirs(kGpioRoot);
    if (exportFile)
        writeFile(kExportFile, "");
    for (int p = 0; p < kPins; ++p) {
        if (pins[p].layout == Layout::Missing)
            continue;
        makeDirs(pinDir(p));
        if (pins[p].layout == Layout::Present)
            writeFile(pinFile(p, "value"), pins[p].value);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string why;
    if (!freshGpioTree(&why)) {
        fprintf(stderr, "gpio_monitor_fuzz: %s\n", why.c_str());
        exit(1);
    }
    // The process's first GPIO call picks the interface: sysfs, while the
    // tree has its export file (inputs may lay out none).
    if (gpio_val_get(kPins) != -1) {
        fprintf(stderr, "gpio_monitor_fuzz: pin %d has no value file, yet reads\n", kPins);
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<Pin> pins(kPins);
    for (Pin &p : pins) {
        p.layout = static_cast<Layout>(in.ConsumeIntegralInRange(0, 2));
        p.value = in.ConsumeRandomLengthString(8);
    }
    const bool exportFile = in.ConsumeBool();
    std::vector<gpio_io_set_t> set(in.ConsumeIntegralInRange(0, kMaxSet));
    for (gpio_io_set_t &s : set)
        s = {in.ConsumeIntegralInRange(-1, kPins), in.ConsumeIntegral<int>()};
    const int ioNum = in.ConsumeBool() ? -in.ConsumeIntegralInRange(0, 3) : static_cast<int>(set.size());
    layOut(pins, exportFile);

    const std::vector<OpenDescriptor> before = openDescriptors();
    if (in.ConsumeBool() && ioNum > 0) {
        require(gpio_epoll_init(nullptr, ioNum) == -1, "a null set with pins is refused");
        require(openDescriptors() == before, "a refused start opens nothing");
        return 0;
    }

    // What the start must register: the pins it can open, in order, until the
    // record is full.
    std::vector<std::pair<int, int>> expected; // pin, first value
    bool exportsSome = false;
    for (int i = 0; i < ioNum && static_cast<int>(expected.size()) < kMaxEntries; ++i) {
        const int p = set[i].pin;
        const bool present = p >= 0 && p < kPins && pins[p].layout == Layout::Present;
        exportsSome = exportsSome || p < 0 || p >= kPins || pins[p].layout == Layout::Missing;
        if (present)
            expected.emplace_back(p, expectedLevel(pins[p].value));
    }

    require(startMonitorWhenFree(set.data(), ioNum) == 0, "the start succeeds");
    gpio_epoll_properiy_s &rec = g_epoll;
    const int count = static_cast<int>(expected.size());
    require(word(rec.sigma_num) == count, "registered " + std::to_string(count) + " entries");
    std::set<int> fds;
    for (int i = 0; i < count; ++i) {
        require(word(rec.pin[i]) == expected[i].first, "entry " + std::to_string(i) + ": pin");
        require(word(rec.result[i]) == expected[i].second, "entry " + std::to_string(i) + ": first value");
        require(word(rec.fd[i]) > 0 && fds.insert(word(rec.fd[i])).second, "a descriptor of its own");
    }
    for (int p = -1; p <= kPins; ++p) {
        int answer = -1;
        for (const auto &[pin, value] : expected)
            if (pin == p) {
                answer = value;
                break;
            }
        require(gpio_val_get_buf(p) == answer, "cached value of pin " + std::to_string(p));
    }
    if (!exportsSome && exportFile)
        require(readFile(kExportFile).empty(), "only missing pins are exported");

    require(gpio_epoll_exit() == 0, "exit");
    for (int p = -1; p <= kPins; ++p)
        require(gpio_val_get_buf(p) == -1, "no value after the stop");
    require(waitFor([&] { return openDescriptors() == before; }),
            "every descriptor of the start closed after the stop");
    return 0;
}
