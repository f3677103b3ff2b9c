// SPDX-License-Identifier: MIT
#include "stress.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "descriptors.h"
#include "wait_for.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The test is nested because a compiler
// without that macro could not parse the call within the same condition.
#define TAVIK_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef TAVIK_SANITIZER_ALLOCATOR
// The sanitizer runtimes' allocator statistics (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavik::test {
namespace {

constexpr int kDefaultCycles = 10'000;
constexpr char kCyclesVariable[] = "TAVIK_STRESS_CYCLES";

} // namespace

int stressCycles()
{
    const char *set = getenv(kCyclesVariable);
    if (set == nullptr || *set == '\0')
        return kDefaultCycles;
    // A text that does not start with a number makes std::stoi throw; zero and negative counts
    // fall back to the default.
    const int n = std::stoi(set);
    return n > 0 ? n : kDefaultCycles;
}

size_t heapBytesInUse()
{
#ifdef TAVIK_SANITIZER_ALLOCATOR
    // The sanitizer's allocator replaces glibc's; mallinfo2 would not see it.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd; // small chunks in use, and mmapped ones
#endif
}

void runStressCycles(const std::function<void(int cycle)> &cycle, const std::function<bool()> &settled)
{
    const int cycles = stressCycles();
    // One hundredth of the run: 100 for 10,000 cycles, 30 for 3,000. Below 100 cycles it is 0, and
    // cycle 0 is the warm-up.
    const int warmUp = cycles / 100;
    const std::vector<OpenDescriptor> before = openDescriptors();
    std::vector<OpenDescriptor> now;
    // Keeps the last list it saw in now, so that a failure message can describe the difference
    // from before.
    const auto nothingLeft = [&] {
        return waitFor([&] {
            now = openDescriptors();
            return now == before && (!settled || settled());
        });
    };
    size_t heapAfterWarmUp = 0;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle(i)) << "cycle " << i;
        if (i % 1000 == 0 || i == warmUp) {
            ASSERT_TRUE(nothingLeft()) << "after cycle " << i << describeDescriptorChange(before, now);
        }
        // Measured after nothingLeft() has held, so that memory a stopping thread still had to
        // release does not raise the baseline and hide growth.
        if (i == warmUp)
            heapAfterWarmUp = heapBytesInUse();
    }
    ASSERT_TRUE(nothingLeft()) << "after the last cycle" << describeDescriptorChange(before, now);
    EXPECT_LE(heapBytesInUse(), heapAfterWarmUp + kFlatHeapBytes)
        << "heap after " << warmUp << " cycles: " << heapAfterWarmUp;
}

} // namespace tavik::test
