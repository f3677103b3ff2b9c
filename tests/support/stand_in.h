// SPDX-License-Identifier: MIT
// What the stand-ins share. A stand-in is a definition of a system call or a
// C library function in the test binary, which exports it (ENABLE_EXPORTS),
// so that the library's calls resolve to it first. It fails the call when
// the test armed it to, records what the test will ask about, and otherwise
// passes the call on to the definition it hides: the C library's, or in the
// sanitized builds the sanitizer's, which passes it on in turn.
//
// Their state is constant-initialized and never destroyed: a detached thread
// or the process's exit may still pass through a stand-in after main.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace tavik::test {

// The definition of name that comes after the caller's (dlsym RTLD_NEXT).
// The process ends with a message when there is none. Look it up once:
//   static const auto next = nextDefinition(&::read, "read");
void *nextDefinitionOf(const char *name);
template <typename Fn> Fn nextDefinition(Fn, const char *name)
{
    return reinterpret_cast<Fn>(nextDefinitionOf(name));
}

// Numbers from one counter shared by every stand-in that records an order,
// so that a test can tell which of two calls came first. Starts at 1.
uint64_t nextCallOrdinal();

// Every stand-in arms its faults in one shape: fail<Calls>(count, err), or
// fail<Calls>(fd, count, err) for a call on a descriptor. The next count
// calls (on fd) fail with err; later calls pass on. kEveryCall never runs
// out; a count of 0 disarms.
inline constexpr int kEveryCall = std::numeric_limits<int>::max();
inline constexpr int kAnyDescriptor = -1;

class Fault {
public:
    void arm(int count, int err, int fd = kAnyDescriptor)
    {
        std::lock_guard lock(mutex_);
        count_ = count;
        err_ = err;
        fd_ = fd;
    }
    void disarm() { arm(0, 0); }
    // 0 when this call (on fd) passes on; otherwise it fails with the armed
    // error.
    int strike(int fd = kAnyDescriptor);
    // The same for a call that reports its error in errno: whether it fails.
    bool strikes(int fd = kAnyDescriptor)
    {
        const int err = strike(fd);
        if (err != 0)
            errno = err;
        return err != 0;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    int err_ = 0;
    int fd_ = kAnyDescriptor;
};

// Records of calls, in order, kept for the test to read.
template <typename Record> class CallLog {
public:
    void add(const Record &record)
    {
        std::lock_guard lock(mutex_);
        records().push_back(record);
    }
    std::vector<Record> all()
    {
        std::lock_guard lock(mutex_);
        return records();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        records().clear();
    }

private:
    std::vector<Record> &records()
    {
        if (records_ == nullptr)
            records_ = new std::vector<Record>; // never freed, see above
        return *records_;
    }

    std::mutex mutex_;
    std::vector<Record> *records_ = nullptr;
};

} // namespace tavik::test
