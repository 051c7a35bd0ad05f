// SPDX-License-Identifier: MIT
// The interrupt flag never resets, so every case raises it in a child
// process of its own (a death test that re-executes this binary).
#include "actor_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

// Runs in the child; returns 0 or prints what went wrong and returns non-zero.
int interrupt_then_stop(const family_t &family)
{
    const std::string endpoint = ipc_endpoint();
    zmq::context_t ctx;
    actor_runner broker(ctx, quorvex::broker_actor, endpoint, family.broker_type,
                        "broker");
    actor_runner worker(ctx, quorvex::echo_worker, endpoint, family.peer_type,
                        "worker");
    if (!is_ready_message(broker.ready()) || !is_ready_message(worker.ready())) {
        std::fprintf(stderr, "no ready message\n");
        return 10;
    }
    auto sock = make_socket(ctx, family.peer_type);
    capture_log log;
    quorvex::Client client(sock, endpoint, log);
    zmq::multipart_t reply;
    auto before = to_multipart({"before"});
    client.send("echo", before);
    client.recv(reply);
    if (to_frames(reply) != frames_t{"before"}) {
        std::fprintf(stderr, "no echo before the interrupt\n");
        return 11;
    }

    quorvex::catch_signals();
    std::raise(SIGINT); // handled on this thread, not inside an actor's wait
    if (!quorvex::interrupted()) {
        std::fprintf(stderr, "SIGINT did not set the interrupt flag\n");
        return 12;
    }

    // The broker may take this request in the pass that is under way, but it
    // checks the flag before the next one, so no reply can come back.
    auto after = to_multipart({"after"});
    client.send("echo", after);
    client.recv(reply); // 2500 ms: both actors have left their loops by then
    if (!reply.empty()) {
        std::fprintf(stderr, "an actor kept serving after the interrupt\n");
        return 13;
    }
    if (broker.returned_within(SILENCE) || worker.returned_within(SILENCE)) {
        std::fprintf(stderr, "an actor returned before its stop message\n");
        return 14;
    }
    worker.stop();
    broker.stop("stop");
    if (!worker.returned_within(WAIT) || !broker.returned_within(WAIT)) {
        std::fprintf(stderr, "an actor did not return after its stop message\n");
        return 15;
    }
    if (worker.error() || broker.error()) {
        std::fprintf(stderr, "an actor ended with an exception\n");
        return 16;
    }
    return 0;
}

class actor_interrupt_test : public ::testing::TestWithParam<family_t> {};

TEST_P(actor_interrupt_test, actors_stop_serving_and_return_only_after_stop_message)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(interrupt_then_stop(GetParam())),
                ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(families, actor_interrupt_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
