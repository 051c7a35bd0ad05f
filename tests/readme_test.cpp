// SPDX-License-Identifier: MIT
// The README's program (its first C++ snippet, built by readme.cmake) in
// processes of their own: broker, worker and client answer, and SIGINT and
// SIGTERM end each role with status 0, also while it waits.
#include "actor_support.hpp" // ipc_endpoint
#include "process.hpp"

#include <signal.h>

#include <cstdlib>

#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

using namespace qvtest;

namespace {

const std::string PROGRAM = QV_README_SNIPPET_PATH;
const std::string MDPC = quorvex::mdp::client::ident;

// The program in the role `role`, on `endpoint`.
std::unique_ptr<process_t> start(const std::string &role,
                                 const std::string &endpoint)
{
    setenv("QUORVEX_README_ENDPOINT", endpoint.c_str(), 1);
    auto p = std::make_unique<process_t>(PROGRAM, std::vector<std::string>{role});
    unsetenv("QUORVEX_README_ENDPOINT");
    return p;
}

// Asks the broker on `endpoint` about "echo" until it answers `status`; false
// if it never did within the bound.
bool mmi_until(zmq::context_t &ctx, const std::string &endpoint,
               const std::string &status)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        auto sock = make_socket(ctx, ZMQ_DEALER);
        sock.connect(endpoint);
        send_raw(sock, {"", MDPC, "mmi.service", "echo"});
        auto got = recv_within(sock, 200ms);
        if (got && to_frames(*got) == (frames_t{"", MDPC, "mmi.service", status}))
            return true;
    }
    return false;
}

class readme_test : public ::testing::TestWithParam<int> {};

TEST_P(readme_test, every_role_answers_and_ends_cleanly_on_the_signal)
{
    const int sig = GetParam();
    zmq::context_t ctx;
    const std::string endpoint = ipc_endpoint();
    auto broker = start("broker", endpoint);
    ASSERT_TRUE(mmi_until(ctx, endpoint, "404")) << broker->err();
    auto worker = start("worker", endpoint);
    ASSERT_TRUE(mmi_until(ctx, endpoint, "200")) << worker->err();

    std::string out, err;
    setenv("QUORVEX_README_ENDPOINT", endpoint.c_str(), 1);
    EXPECT_EQ(run(PROGRAM, {"client"}, out, err), 0) << err;
    unsetenv("QUORVEX_README_ENDPOINT");
    EXPECT_EQ(out, "hello\n");

    // A client waiting for its reply, from a broker that never answers.
    const std::string silent = ipc_endpoint();
    auto router = make_socket(ctx, ZMQ_ROUTER);
    router.bind(silent);
    auto client = start("client", silent);
    ASSERT_TRUE(recv_within(router)) << "the client sent no request";
    client->signal(sig);
    EXPECT_EQ(client->wait_exit(), 0) << client->err();
    const std::string said = client->out();
    EXPECT_EQ(said.substr(said.rfind('\n', said.size() - 2) + 1), "no reply\n")
        << said;

    worker->signal(sig);
    EXPECT_EQ(worker->wait_exit(), 0) << worker->err();
    broker->signal(sig);
    EXPECT_EQ(broker->wait_exit(), 0) << broker->err();
}

INSTANTIATE_TEST_SUITE_P(signals, readme_test, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGINT ? "sigint"
                                                                     : "sigterm");
                         });

} // namespace
