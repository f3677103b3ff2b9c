// SPDX-License-Identifier: MIT
// The rows of the results table, one function each. Each prints its row
// (and notes) or throws Failure when the measurement cannot be made.
#ifndef TAVIK_BENCH_ROWS_H
#define TAVIK_BENCH_ROWS_H

#include "harness.h"

namespace bench {

// Where a row runs: the host natively, or the virtual controller; there
// either with sysfs GPIO, as it boots, or with sysfs GPIO hidden, so that
// the library takes the GPIO character device (bench/target-rows).
enum class Where { host, target, targetCdev };

void canFrame(const Options &options);
void canRcvFrame(const Options &options);
void canFilters512(const Options &options);
void canThroughput(const Options &options);
void busState(const Options &options);
void linkCommand(const Options &options);
void logSuppressed(const Options &options, Where where);
void gpioCachedRead(const Options &options);
void gpioCachedReadCdev(const Options &options);
void gpioEdgeLatency(const Options &options);
void gpioEdgeLatencyCdev(const Options &options);
void gpioEdgeLatency200(const Options &options);
void gpioEdgeTime(const Options &options);
void gpioEdgeTimeCdev(const Options &options);
void serialBurst(const Options &options);
void serialWrite(const Options &options);
void serialTimeout(const Options &options);
void heapDataPaths(const Options &options);

} // namespace bench

#endif
