// SPDX-License-Identifier: MIT
// Helpers of the GPIO suites on the character devices (stand_in_gpio.h):
// a fresh process per test, and the fake kernel most tests start from.
#pragma once

#include <functional>
#include <string>

namespace tavik::test {

// Runs body in a forked child: a process whose library has made no GPIO
// call yet, on a kernel without sysfs GPIO, whose held lines and
// descriptors end with it (the library never gives a line back). The
// child's failures are printed as they happen; the test fails when the
// child fails or ends otherwise.
void inCharacterDeviceProcess(const std::function<void()> &body);

// Three chips, listed in debugfs out of order, as on the virtual
// controller: the simulator gpiochip1 with 64 lines at 0..63, gpiochip2
// with 16 lines at 100..115, and the PL061 gpiochip0 with 8 lines at
// 504..511. Every line an input at level 0.
constexpr int kSimChip = 1;
constexpr int kSmallChip = 2;
constexpr int kSmallBase = 100;
constexpr int kPlChip = 0;
constexpr int kPlBase = 504;
void addTheThreeChips();

// Descriptors open on a chip ("/dev/gpiochipN" stands in as a memory file
// of that name).
int openChipDescriptors();

} // namespace tavik::test
