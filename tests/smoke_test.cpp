// SPDX-License-Identifier: MIT
#include "test_support.hpp"

#include <quorvex/broker.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

TEST(smoke_test, carries_a_message_across_client_and_server)
{
    zmq::context_t ctx;
    auto server = make_socket(ctx, ZMQ_SERVER);
    auto client = make_socket(ctx, ZMQ_CLIENT);
    // The argument is evaluated first, so the server is bound by the time the client connects to
    // the endpoint returned.
    client.connect(bind_loopback(server));
    auto out = to_multipart({"MDPC01", "echo", "", std::string(300, 'x')});
    quorvex::send_client(client, out);
    ASSERT_TRUE(readable_within(server, WAIT));
    zmq::multipart_t in;
    const auto rid = quorvex::recv_server(server, in);
    EXPECT_EQ(rid.size(), 4u);
    // `out` is read again after sending, so this also relies on `send_client` leaving its frames
    // intact.
    EXPECT_EQ(to_frames(in), to_frames(out));
}
