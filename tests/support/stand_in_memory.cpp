// SPDX-License-Identifier: MIT
#include "stand_in_memory.h"

#include <cerrno>
#include <cstdlib>

#include "stand_in.h"

// glibc's own allocator, exported under this name.
extern "C" void *__libc_calloc(size_t count, size_t size);

namespace tavik::test {
namespace {

constinit Fault g_fault;
// The calloc calls that the lookup of the next definition makes itself
// (dlsym may allocate) cannot be passed on to it yet.
thread_local bool t_lookingUp = false;

} // namespace

void failAllocations(int count, int err) { g_fault.arm(count, err); }

} // namespace tavik::test

using namespace tavik::test;

// Passes on to the next calloc rather than glibc's: in the sanitized builds,
// what the sanitizer's free() gets must come from its own allocator.
extern "C" void *calloc(size_t count, size_t size) noexcept
{
    if (t_lookingUp)
        return __libc_calloc(count, size);
    static const auto next = [] {
        t_lookingUp = true;
        const auto found = nextDefinition(&::calloc, "calloc");
        t_lookingUp = false;
        return found;
    }();
    if (g_fault.strikes())
        return nullptr;
    return next(count, size);
}
