// SPDX-License-Identifier: MIT
#include "counters.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The C library's own entry points, which these definitions pass calls on to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
ssize_t __read(int fd, void *buf, size_t count);
}

namespace bench::counters {

namespace {

// These atomics are constant-initialized, so they are valid even for heap calls made before the
// program's constructors have run.
std::atomic<bool> counting{false};
std::atomic<long> heapCalls{0};
std::atomic<long> readCalls{0};
std::atomic<long> pauseCalls{0};

// Runs inside malloc itself, so it must not allocate: that would call back into malloc without
// end. Relaxed order is enough, since the counters guard no other data.
void count(std::atomic<long> &counter)
{
    if (counting.load(std::memory_order_relaxed))
        counter.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void start()
{
    heapCalls.store(0);
    readCalls.store(0);
    pauseCalls.store(0);
    // Opened last: in the reverse order, a call already counted could be wiped by the stores
    // above.
    counting.store(true);
}

Counts stop()
{
    // Closed before the loads, so that calls made from here on stay out of the result.
    counting.store(false);
    return {heapCalls.load(), readCalls.load(), pauseCalls.load()};
}

} // namespace bench::counters

using bench::counters::count;
using bench::counters::heapCalls;

// The C library declares its heap functions as not throwing.
extern "C" {

void *malloc(size_t size) noexcept
{
    // Counted before the attempt, so an allocation that fails counts too.
    count(heapCalls);
    return __libc_malloc(size);
}

void *calloc(size_t count_, size_t size) noexcept
{
    count(heapCalls);
    return __libc_calloc(count_, size);
}

void *realloc(void *block, size_t size) noexcept
{
    count(heapCalls);
    return __libc_realloc(block, size);
}

void *reallocarray(void *block, size_t count_, size_t size) noexcept
{
    size_t bytes;
    // An overflowing product returns uncounted and leaves block as it was. Otherwise realloc does
    // the counting, so one call counts once.
    if (__builtin_mul_overflow(count_, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}

void free(void *block) noexcept
{
    if (block != nullptr)
        count(heapCalls);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    count(heapCalls);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    // With 8-byte pointers, 24 is a multiple of 8 but 24 & 23 is 16, so it is refused; 64 & 63 is
    // 0 and passes.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(size_t size) noexcept
{
    count(heapCalls);
    return __libc_valloc(size);
}

void *pvalloc(size_t size) noexcept
{
    count(heapCalls);
    return __libc_pvalloc(size);
}

ssize_t read(int fd, void *buf, size_t n)
{
    count(bench::counters::readCalls);
    return __read(fd, buf, n);
}

// As the C library's own usleep: one nanosleep.
int usleep(useconds_t us)
{
    count(bench::counters::pauseCalls);
    // 1,500,000 µs becomes 1 s and 500,000,000 ns; tv_nsec has to stay below one second.
    const timespec pause = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&pause, nullptr);
}

} // extern "C"
