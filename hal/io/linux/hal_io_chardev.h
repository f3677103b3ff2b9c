// SPDX-License-Identifier: MIT
// GPIO through the kernel's character devices, for kernels without sysfs
// GPIO: the lines this process holds, found by their global numbers.
// Internal to the library; hal_io.cpp calls it once it has chosen this
// interface.
#ifndef HAL_IO_CHARDEV_H
#define HAL_IO_CHARDEV_H

#include <cstdint>

namespace tavik::gpio {

// One turn of a wait for another thread's short step (hal_io.cpp).
void pauseBriefly(int round);

// What a configuration change came to: done, the pin is not held, or
// refused (by the kernel, or because sysfs would refuse it too).
enum class Change { done, notHeld, refused };

// Requests the line of a global number for this process unless it holds
// it already: 0 or -1. The process holds it until releaseLine or its end.
int holdLine(int pin);
// Closes the held line's request and frees its slot: the kernel frees
// the line once no copy of the request (the monitor's) is open. 0, also
// when the pin is not held. Not while another thread uses the pin.
int releaseLine(int pin);
// The line's level, 0 or 1, requesting it first when this process does
// not hold it; -1 when it cannot be held or the kernel fails the read.
int levelHoldingLine(int pin);
// Edge 0..3 as in gpio_edge.
Change setEdge(int pin, int edge);
// dir 0 input, else output (driven low).
Change setDirection(int pin, int dir);
// 0 or -1 (not held, or the kernel refused: an input).
int setLevel(int pin, int value);
// "in\n" or "out\n"; nullptr when the pin is not held.
const char *directionText(int pin);

// A duplicate of the held line's request for the monitor, above the
// standard streams and close-on-exec: closing it never releases the line.
// -1 when the pin is not held.
int duplicateRequest(int pin);
// Reads every edge event waiting on a request (non-blocking) and puts the
// kernel's stamp of the last one, in CLOCK_MONOTONIC nanoseconds, into
// *lastStamp (left alone when there was none); then reads the level into
// *level. 0, or -1 when a read fails.
int readEdgesAndLevel(int request, int64_t *lastStamp, int *level);

} // namespace tavik::gpio

#endif
