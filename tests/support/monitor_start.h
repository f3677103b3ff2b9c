// SPDX-License-Identifier: MIT
// Starting the GPIO input monitor right after a stop: gpio_epoll_init refuses
// while the previous monitor's thread still exists, and that thread ends
// moments after gpio_epoll_exit. Header only and without GoogleTest, for the
// tests, the fuzzers and the benchmarks alike.
#pragma once

#include <chrono>
#include <thread>

#include "hal_io.h"

namespace tavik::test {

// gpio_epoll_init(set, ioNum), retried until the previous thread has ended
// or limit has passed: the last start's result, 0 or -1.
inline int startMonitorWhenFree(gpio_io_set_t *set, int ioNum,
                                std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // Short pauses: a stress test restarts the monitor ten thousand times.
    constexpr auto kPause = std::chrono::microseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int rc;
    while ((rc = gpio_epoll_init(set, ioNum)) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPause);
    return rc;
}

} // namespace tavik::test
