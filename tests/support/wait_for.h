// SPDX-License-Identifier: MIT
// Waiting, with a deadline, for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tavik::test {

// Polls pred every millisecond until it holds or the limit passes; returns
// its last result.
template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tavik::test
