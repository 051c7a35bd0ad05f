// SPDX-License-Identifier: MIT
// The library's clocks and its sleep, in milliseconds.
#include <quorvex/util.hpp>

#include <thread>

namespace quorvex {

time_unit_t now_ms()
{
    return std::chrono::duration_cast<time_unit_t>(
        std::chrono::system_clock::now().time_since_epoch());
}

time_unit_t steady_ms()
{
    return std::chrono::duration_cast<time_unit_t>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void sleep_ms(time_unit_t duration)
{
    // libstdc++ retries nanosleep on EINTR with the time that remained.
    std::this_thread::sleep_for(duration);
}

} // namespace quorvex
