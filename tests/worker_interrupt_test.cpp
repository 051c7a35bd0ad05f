// SPDX-License-Identifier: MIT
// Behaviour once SIGINT has set the interrupt flag. The flag never resets, so
// each case runs in a child process of its own (a death test that exits 0).
#include "scripted_broker.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

// Runs `check` in the child and exits 0 when it returns no complaint; the
// complaint or "ok" goes to stderr, where the parent looks for "ok".
[[noreturn]] void run_in_child(const std::function<std::string()> &check)
{
    const std::string complaint = check();
    std::fprintf(stderr, "%s\n", complaint.empty() ? "ok" : complaint.c_str());
    std::exit(complaint.empty() ? 0 : 1);
}

void interrupt_now()
{
    quorvex::catch_signals();
    std::raise(SIGINT);
}

class worker_interrupt_test : public ::testing::TestWithParam<family_t> {
  protected:
    // Fork and exec afresh: the parent must not fork with libzmq's threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(worker_interrupt_test, work_sends_its_reply_then_returns_empty)
{
    const family_t family = GetParam();
    EXPECT_EXIT(run_in_child([family]() -> std::string {
                    zmq::context_t ctx;
                    scripted_broker broker(ctx, family.broker_type);
                    auto sock = make_socket(ctx, family.peer_type);
                    capture_log log;
                    quorvex::Worker worker(sock, broker.endpoint(), "echo", log);
                    if (!broker.recv())
                        return "no READY";

                    interrupt_now();
                    if (!quorvex::interrupted())
                        return "flag not set";
                    auto reply = to_multipart({"R"});
                    if (!worker.work(reply).empty())
                        return "work returned a request";
                    if (!log.has('I', "worker interrupt received, killing worker"))
                        return "no info line";
                    auto out = broker.recv();
                    if (!out)
                        return "reply not sent";
                    if (out->frames != frames_t{"MDPW01", "\x03", "", "", "R"})
                        return "wrong reply";
                    return "";
                }),
                ::testing::ExitedWithCode(0), "ok");
}

// Waits out the 2500 ms reply timeout once.
TEST_P(worker_interrupt_test, client_timeout_after_interrupt_logs_interrupted)
{
    const family_t family = GetParam();
    EXPECT_EXIT(run_in_child([family]() -> std::string {
                    zmq::context_t ctx;
                    scripted_broker broker(ctx, family.broker_type);
                    auto sock = make_socket(ctx, family.peer_type);
                    capture_log log;
                    quorvex::Client client(sock, broker.endpoint(), log);
                    auto request = to_multipart({"q"});
                    client.send("echo", request);

                    interrupt_now();
                    auto reply = to_multipart({"old"});
                    client.recv(reply);
                    if (!reply.empty())
                        return "reply not emptied";
                    if (!log.has('E', "client interrupted on recv"))
                        return "no error line";
                    if (log.has('E', "client timeout"))
                        return "logged as plain timeout";
                    return "";
                }),
                ::testing::ExitedWithCode(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(families, worker_interrupt_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
