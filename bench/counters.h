// SPDX-License-Identifier: MIT
// Counts of what the library calls, taken by definitions in the benchmark
// binary that stand in front of the C library's: the heap functions, read()
// and usleep(). They count only between start() and stop(), from every
// thread of the process, and otherwise just pass the call on.
#ifndef TAVIK_BENCH_COUNTERS_H
#define TAVIK_BENCH_COUNTERS_H

namespace bench::counters {

struct Counts {
    long heap = 0;   // malloc, calloc, realloc, free of a block, the aligned forms
    long reads = 0;  // read()
    long pauses = 0; // usleep(): the library's pause before a send is retried
};

void start();
Counts stop();

} // namespace bench::counters

#endif
