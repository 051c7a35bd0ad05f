// SPDX-License-Identifier: MIT
// The clock, sleep and the interrupt flag. The flag never resets, so every
// test that sends a signal runs in a child process of its own.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include <quorvex/util.hpp>

using namespace std::chrono_literals;
using quorvex::time_unit_t;

namespace {

// Runs `body` (in the death test's child) and exits 0, or 1 after printing
// the fault that `body` returned.
[[noreturn]] void run_child(const std::function<const char *()> &body)
{
    // A null return from `body` means success. The fault goes to stderr, which is unbuffered, so
    // it is written although `_Exit` flushes no streams.
    if (const char *fault = body()) {
        std::fprintf(stderr, "%s\n", fault);
        // `_Exit` ends the child without running static destructors or atexit handlers, which
        // belong to the test process it was started from.
        std::_Exit(1);
    }
    std::_Exit(0);
}

// Null when `signal_value` has a plain handler without SA_RESTART.
const char *plain_handler_fault(int signal_value)
{
    // With a null second argument `sigaction` changes nothing and only reports the current
    // handling. The `struct` keyword is needed because a function has the same name.
    struct sigaction current {};
    sigaction(signal_value, nullptr, &current);
    // This check must come before `sa_handler` is read: the two handler forms may share storage,
    // and `SA_SIGINFO` tells which one is valid.
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        return "handler installed in the three-argument form";
    }
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return "no handler installed";
    }
    if ((current.sa_flags & SA_RESTART) != 0) {
        return "SA_RESTART set: blocking waits would not fail with EINTR";
    }
    return nullptr;
}

} // namespace

TEST(signal_test, caught_signal_sets_interrupted_for_good)
{
    // Either signal takes a turn as the one that sets the flag, each in a fresh child where the
    // flag still starts out false.
    for (int first : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(first);
        EXPECT_EXIT(run_child([first]() -> const char * {
                        if (quorvex::interrupted()) {
                            return "interrupted before any signal";
                        }
                        quorvex::catch_signals();
                        if (quorvex::interrupted()) {
                            return "catch_signals set the flag";
                        }
                        if (const char *fault = plain_handler_fault(SIGINT)) {
                            return fault;
                        }
                        if (const char *fault = plain_handler_fault(SIGTERM)) {
                            return fault;
                        }
                        // `raise` returns only after the handler has run, so the flag can be read
                        // on the next line without waiting.
                        std::raise(first);
                        if (!quorvex::interrupted()) {
                            return "signal did not set the flag";
                        }
                        // One of these repeats `first` and the other arrives for the first time
                        // with the flag already set. A handler that served only one signal and
                        // then fell back to the default would let the repeat kill the child.
                        std::raise(SIGINT);
                        std::raise(SIGTERM);
                        if (!quorvex::interrupted()) {
                            return "later signals cleared the flag";
                        }
                        return nullptr;
                    }),
                    ::testing::ExitedWithCode(0), "");
    }
}

TEST(signal_test, without_catch_signals_sigterm_keeps_its_default_effect)
{
    // Only death by SIGTERM passes. If the flag is set beforehand, or if the process survives the
    // signal, the child reaches `_Exit(1)` and the test fails.
    EXPECT_EXIT(
        {
            if (!quorvex::interrupted()) {
                std::raise(SIGTERM);
            }
            std::_Exit(1);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(signal_test, sleep_lasts_its_full_duration_through_a_signal)
{
    EXPECT_EXIT(run_child([]() -> const char * {
                    quorvex::catch_signals();
                    // Taken on the sleeping thread before the sender starts, so that
                    // `pthread_kill` hits the very thread that is inside the sleep. A `raise` in
                    // the sender would run the handler on the sender and leave the sleep
                    // undisturbed.
                    const pthread_t sleeper = pthread_self();
                    std::thread sender([sleeper] {
                        // 100 ms puts the signal well inside the 300 ms sleep. A sleep that gave
                        // up on EINTR would measure about 100 ms and fail the check below.
                        std::this_thread::sleep_for(100ms);
                        pthread_kill(sleeper, SIGINT);
                    });
                    const auto start = std::chrono::steady_clock::now();
                    quorvex::sleep_ms(time_unit_t{300});
                    const auto slept = std::chrono::steady_clock::now() - start;
                    // Joined before any return, because destroying a `std::thread` that is still
                    // joinable terminates the process.
                    sender.join();
                    if (slept < 300ms) {
                        return "the signal shortened the sleep";
                    }
                    if (!quorvex::interrupted()) {
                        return "the signal did not set the flag";
                    }
                    return nullptr;
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(clock_test, sleep_of_zero_or_less_returns_at_once)
{
    const auto start = std::chrono::steady_clock::now();
    quorvex::sleep_ms(time_unit_t{0});
    quorvex::sleep_ms(time_unit_t{-5000});
    // Well short of the 5 s that the negative one would take if its sign
    // were dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(clock_test, now_ms_is_wall_clock_milliseconds_since_the_epoch)
{
    using std::chrono::duration_cast;
    using std::chrono::system_clock;
    // `before` and `after` bracket the call. All three values are whole milliseconds and are often
    // equal, hence the comparisons that allow equality.
    const auto before =
        duration_cast<time_unit_t>(system_clock::now().time_since_epoch());
    const time_unit_t now = quorvex::now_ms();
    const auto after =
        duration_cast<time_unit_t>(system_clock::now().time_since_epoch());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
