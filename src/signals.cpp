// SPDX-License-Identifier: MIT
// The process-wide interrupt flag that SIGINT and SIGTERM set once
// catch_signals has run.
#include <quorvex/util.hpp>

#include <atomic>
#include <csignal>
#include <cstring>

namespace quorvex {

namespace {

// Written only by the signal handler, read by any thread: it must be a
// lock-free atomic to be both async-signal-safe and free of data races.
std::atomic<int> s_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "interrupt flag must be lock-free");

void s_signal_handler(int /*signal_value*/)
{
    s_interrupted.store(1);
}

} // namespace

bool interrupted()
{
    return s_interrupted.load() == 1;
}

void catch_signals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = s_signal_handler;
    action.sa_flags = 0; // no SA_RESTART: a blocking wait fails with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace quorvex
