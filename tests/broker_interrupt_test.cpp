// SPDX-License-Identifier: MIT
// Broker::start and a signal that lands while it waits for the next message:
// the wait ends at once, instead of at the next heartbeat deadline. The
// interrupt flag never resets, so each case runs in a child process of its
// own (a death test that exits 0).
#include "scripted_broker.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <thread>

#include <quorvex/broker.hpp>

using namespace qvtest;

namespace {

// Runs in the child; returns an empty string or what went wrong.
std::string signal_during_the_wait(const family_t &family)
{
    zmq::context_t ctx;
    auto sock = make_socket(ctx, family.broker_type);
    const std::string endpoint = bind_loopback(sock);
    capture_log log;
    quorvex::Broker broker(sock, log);
    quorvex::catch_signals();
    std::string ended;
    std::promise<void> returned;
    auto done = returned.get_future();
    std::thread loop([&] {
        try {
            broker.start();
            ended = "returned"; // a signal came between two waits
        } catch (const zmq::error_t &e) {
            ended = e.num() == EINTR ? "EINTR" : e.what();
        }
        returned.set_value();
    });

    // An idle worker, which the broker would heartbeat 2500 ms after its start.
    auto worker = make_socket(ctx, family.peer_type);
    worker.connect(endpoint);
    send_raw(worker, wire_of(family, {"MDPW01", "\x01", "echo"}));
    // Once the ping is answered the READY has been handled: the broker waits.
    send_raw(worker, wire_of(family, {"MDPC01", "mmi.ping"}));
    const bool answered = recv_within(worker).has_value();
    // Again until start() ends, for at most 3 s (past the heartbeat deadline
    // that a wait the signals cannot end would last until): a signal that
    // lands after the loop has checked the flag but before it waits is taken
    // before the wait, as ThreadSanitizer, which defers signals to the next
    // blocking call, makes likely.
    for (int i = 0; i < 30; ++i) {
        pthread_kill(loop.native_handle(), SIGINT);
        if (done.wait_for(std::chrono::milliseconds(100)) ==
            std::future_status::ready)
            break;
    }
    loop.join(); // at the latest after the heartbeat round
    if (!answered)
        return "no answer to the ping";
    if (ended != "EINTR" && ended != "returned")
        return "start ended with " + ended;
    // A wait that the signal did not end would have lasted until the
    // heartbeat deadline and sent the worker its HEARTBEAT before returning.
    if (recv_within(worker, SILENCE))
        return "the broker sent a heartbeat before it ended (" + ended + ")";
    return "";
}

class broker_interrupt_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Fork and exec afresh: the parent must not fork with libzmq's threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(broker_interrupt_test, a_signal_ends_the_wait_before_the_next_heartbeat)
{
    const family_t family = GetParam();
    EXPECT_EXIT(
        {
            const std::string complaint = signal_during_the_wait(family);
            std::fprintf(stderr, "%s\n",
                         complaint.empty() ? "ok" : complaint.c_str());
            std::exit(complaint.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(families, broker_interrupt_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
