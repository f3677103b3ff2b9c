// SPDX-License-Identifier: MIT
#include "stand_in.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tavik::test {

void *nextDefinitionOf(const char *name)
{
    void *next = dlsym(RTLD_NEXT, name);
    if (next == nullptr) {
        fprintf(stderr, "stand-in: no definition of %s after the test binary's\n", name);
        abort();
    }
    return next;
}

uint64_t nextCallOrdinal()
{
    static constinit std::atomic<uint64_t> last{0};
    return last.fetch_add(1) + 1;
}

int Fault::strike(int fd)
{
    std::lock_guard lock(mutex_);
    // A call on another descriptor passes without using up the count.
    if (count_ <= 0 || (fd_ != kAnyDescriptor && fd != fd_))
        return 0;
    if (count_ != kEveryCall)
        --count_;
    return err_;
}

} // namespace tavik::test
