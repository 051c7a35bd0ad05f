// SPDX-License-Identifier: MIT
// Out of memory while the broker handles one message: every allocation of
// that message fails in turn (std::bad_alloc out of proc_one), and the broker
// must go on serving with consistent tables afterwards. Under AddressSanitizer
// a record leaked or left behind in a table shows as a leak or a use after
// free when the broker later walks and frees its tables.
//
// This executable replaces the global operator new: an allocation fails when
// the count of the calling thread says so, so only the test's own thread (which
// drives the broker by hand) ever sees a failure.
#include "broker_fixture.hpp"

#include <cstdlib>
#include <functional>
#include <new>

namespace {
thread_local long t_allocations_before_failure = -1; // -1: never fail
} // namespace

void *operator new(std::size_t size)
{
    if (t_allocations_before_failure >= 0 && t_allocations_before_failure-- == 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Never fails on purpose: libzmq allocates with it and cannot take a failure.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}

// GCC takes the replacement pair for a mismatch of new and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using namespace qvtest;

namespace {

class broker_oom_test : public ::testing::TestWithParam<family_t> {};

// One broker driven by hand, with its peers, all on inproc in one context.
struct rig_t {
    explicit rig_t(family_t family)
        : sock(make_socket(ctx, family == family_t::server_client ? ZMQ_SERVER
                                                                  : ZMQ_ROUTER)),
          endpoint(inproc_name(".oom")), broker((sock.bind(endpoint), sock), log),
          client(ctx, family, endpoint), w1(ctx, family, endpoint),
          w2(ctx, family, endpoint), probe(ctx, family, endpoint)
    {
        // Every peer's connection is complete before anything may fail.
        for (peer_t *p : {&client, &w1, &w2, &probe}) {
            p->send({MDPC, "mmi.x"});
            pump();
            EXPECT_EQ(p->recv(), (frames_t{MDPC, "mmi.x", "501"}));
        }
    }

    // Hands the broker the message a peer has just sent and anything else
    // waiting; returns false if an allocation failed while it handled one.
    bool pump(long fail_after = -1)
    {
        bool handled = true;
        for (auto wait = WAIT; readable_within(sock, wait); wait = 0ms) {
            t_allocations_before_failure = fail_after;
            try {
                broker.proc_one();
            } catch (const std::bad_alloc &) {
                handled = false;
            }
            t_allocations_before_failure = -1;
            fail_after = -1;
        }
        return handled;
    }

    zmq::context_t ctx;
    zmq::socket_t sock;
    std::string endpoint;
    capture_log log;
    quorvex::Broker broker;
    peer_t client, w1, w2, probe;
    // Answers the request `w` holds, keeping its client in `held`.
    void answer(peer_t &w)
    {
        auto got = w.recv_work(SILENCE);
        held = got && got->size() > 2 ? (*got)[2] : "";
        w.send({MDPW, REPLY, held, "", "done"});
    }

    std::string held; // the client of the request answered last
};

struct step_t {
    const char *name;
    std::function<void(rig_t &)> send;
    // What must hold after an allocation failed while the broker handled
    // the step's message, beyond serving on; nothing if empty.
    std::function<void(rig_t &)> after_failure = nullptr;
};

// A conversation that creates, changes and deletes every kind of record.
const step_t STEPS[] = {
    {"READY",
     [](rig_t &r) {
         r.w1.send({MDPW, READY, "svc"});
     }},
    {"request dispatched",
     [](rig_t &r) {
         r.client.send({MDPC, "svc", "job"});
     }},
    {"REPLY", [](rig_t &r) { r.answer(r.w1); }},
    {"HEARTBEAT",
     [](rig_t &r) {
         r.w1.send({MDPW, HEARTBEAT});
     }},
    {"request queued for a new service",
     [](rig_t &r) {
         r.client.send({MDPC, "other", "queued"});
     }},
    {"READY taking a queued request",
     [](rig_t &r) {
         r.w2.send({MDPW, READY, "other"});
     }},
    {"request waiting for a busy worker",
     [](rig_t &r) {
         r.client.send({MDPC, "other", "waits"});
     }},
    {"REPLY taking the waiting request", [](rig_t &r) { r.answer(r.w2); },
     // Whether the reply was lost, delivered, or delivered with the waiting
     // request left queued, the worker is not stuck: answering again (or
     // not, if the reply went through) and one more request get it work.
     [](rig_t &r) {
         r.w2.send({MDPW, REPLY, r.held, "", "done"});
         ASSERT_TRUE(r.pump());
         r.client.send({MDPC, "other", "more"});
         ASSERT_TRUE(r.pump());
         auto got = r.w2.recv_work();
         EXPECT_TRUE(got && got->size() == 5) << "the worker gets no more work";
     }},
    {"unknown command",
     [](rig_t &r) {
         r.probe.send({MDPW, "\x09"});
     }},
    {"DISCONNECT",
     [](rig_t &r) {
         r.w1.send({MDPW, DISCONNECT});
     }},
};

TEST_P(broker_oom_test, a_failed_allocation_leaves_the_broker_serving)
{
    for (size_t i = 0; i < std::size(STEPS); ++i) {
        bool failed = true;
        for (long n = 0; failed && n < 1000; ++n) {
            SCOPED_TRACE(::testing::Message()
                         << STEPS[i].name << ", allocation " << n);
            rig_t rig(GetParam());
            for (size_t j = 0; j < i; ++j) {
                STEPS[j].send(rig);
                ASSERT_TRUE(rig.pump());
            }
            STEPS[i].send(rig);
            failed = !rig.pump(n);
            if (failed && STEPS[i].after_failure) {
                STEPS[i].after_failure(rig);
            }

            // Whatever became of that message, the broker serves: a fresh
            // worker of "svc" gets every request for it and the client every
            // reply, heartbeats go out and every worker can leave.
            peer_t w(rig.ctx, GetParam(), rig.endpoint);
            w.send({MDPW, READY, "probe.svc"});
            ASSERT_TRUE(rig.pump());
            rig.client.send({MDPC, "probe.svc", "probe"});
            ASSERT_TRUE(rig.pump());
            auto got = w.recv_work();
            ASSERT_TRUE(got && got->size() == 5) << "no request for a fresh worker";
            w.send({MDPW, REPLY, (*got)[2], "", "probed"});
            ASSERT_TRUE(rig.pump());
            bool answered = false;
            for (int k = 0; k < 4 && !answered; ++k) {
                auto reply = rig.client.recv_work(SILENCE);
                answered = reply == frames_t{MDPC, "probe.svc", "probed"};
            }
            EXPECT_TRUE(answered) << "no reply for the client";
            rig.broker.proc_heartbeat(quorvex::now_ms());
            for (peer_t *p : {&w, &rig.w1, &rig.w2, &rig.probe})
                p->send({MDPW, DISCONNECT});
            ASSERT_TRUE(rig.pump());
            rig.client.send({MDPC, "mmi.service", "svc"});
            ASSERT_TRUE(rig.pump());
            EXPECT_EQ(rig.client.recv_work(SILENCE),
                      (frames_t{MDPC, "mmi.service", "404"}));
        }
        EXPECT_FALSE(failed) << STEPS[i].name << " never got through";
    }
}

INSTANTIATE_TEST_SUITE_P(families, broker_oom_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
