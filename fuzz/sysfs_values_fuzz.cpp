// SPDX-License-Identifier: MIT
// What sysfs files could hold, read through the public calls: a GPIO value
// file of any content gives gpio_val_get's level exactly when its first
// four bytes parse like atoi to 0 or 1; an operstate file of any content
// gives canInf_getState's state from its first two bytes. The files are
// laid out in a private mount namespace's tmpfs on /sys/class.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "can_inf.h"
#include "descriptors.h"
#include "files.h"
#include "fuzz_check.h"
#include "hal_io.h"
#include "mount_sandbox.h"
#include "syslog_capture.h"

using namespace tavik::test;
using tavik::fuzz::require;

namespace {

constexpr char kGpioRoot[] = "/sys/class/gpio";
constexpr char kExportFile[] = "/sys/class/gpio/export";
constexpr char kNetRoot[] = "/sys/class/net";

// The level the documentation promises for a value file's content.
int expectedLevel(const std::string &content)
{
    const std::string head = content.substr(0, 4); // what one read of 4 bytes takes
    const int n = atoi(head.c_str());              // stops at a zero byte, as at any non-digit
    return n == 0 || n == 1 ? n : -1;
}

int expectedState(const std::string &content)
{
    if (content.rfind("up", 0) == 0)
        return CAN_STATE_UP;
    if (content.rfind("do", 0) == 0)
        return CAN_STATE_DOWN;
    return CAN_STATE_UNKNOWN;
}

void checkValue(FuzzedDataProvider &in)
{
    const int pin = in.ConsumeIntegralInRange(-5, 300);
    const bool present = !in.ConsumeBool() || !in.ConsumeBool();
    const std::string content = in.ConsumeRandomLengthString(16);
    const std::string dir = std::string(kGpioRoot) + "/gpio" + std::to_string(pin);
    removeTree(dir);
    writeFile(kExportFile, "");
    if (present) {
        makeDirs(dir);
        writeFile(dir + "/value", content);
    }
    const int level = gpio_val_get(pin);
    if (!present) {
        // It exports the pin and tries once more; no directory appears here.
        require(level == -1, "a value file that cannot be opened gives -1");
        require(readFile(kExportFile) == std::to_string(pin), "the pin was exported by its number");
        return;
    }
    require(level == expectedLevel(content), "level of \"" + content + "\"");
}

void checkOperstate(FuzzedDataProvider &in)
{
    const unsigned channel = in.ConsumeIntegralInRange(0u, 12u);
    const int layout = in.ConsumeIntegralInRange(0, 5); // 0: no file, 1: unreadable, else a file
    const std::string content = in.ConsumeRandomLengthString(12);
    const std::string dir = std::string(kNetRoot) + "/can" + std::to_string(static_cast<int>(channel));
    removeTree(dir);
    makeDirs(dir);
    if (layout == 1)
        makeDirs(dir + "/operstate"); // opens, but read fails (EISDIR)
    else if (layout > 1)
        writeFile(dir + "/operstate", content);

    const int untouched = 77;
    int state = untouched;
    clearLog();
    const int rc = canInf_getState(channel, &state);
    if (layout == 0 || layout == 1) {
        require(rc == -1, "a missing or unreadable operstate fails");
        require(state == untouched, "a failure leaves the state as it was");
        return;
    }
    require(rc == 0, "a readable operstate is read");
    require(state == expectedState(content), "state of \"" + content + "\"");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string why;
    if (!enterSysClassSandbox(&why)) {
        fprintf(stderr, "sysfs_values_fuzz: %s\n", why.c_str());
        exit(1);
    }
    makeDirs(kGpioRoot);
    makeDirs(kNetRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<OpenDescriptor> before = openDescriptors();
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeBool())
            checkValue(in);
        else
            checkOperstate(in);
    }
    require(openDescriptors() == before, "every file the calls opened closed again");
    return 0;
}
