// Client and Worker through a real Broker, on both socket families: the
// library's three roles talking to each other, nothing scripted.
#include "broker_fixture.hpp"

#include <quorvex/client.hpp>
#include <quorvex/worker.hpp>

using namespace qvtest;

namespace {

class end_to_end_test : public broker_fixture {
  protected:
    int peer_type() const { return server() ? ZMQ_CLIENT : ZMQ_DEALER; }

    // The worker's next request body; heartbeats on the way are handled by
    // Worker::recv and leave `request` empty.
    frames_t next_request(quorvex::Worker &worker)
    {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        zmq::multipart_t request;
        while (request.empty() && std::chrono::steady_clock::now() < deadline)
            worker.recv(request);
        return to_frames(request);
    }
};

TEST_P(end_to_end_test, request_comes_back_unchanged_and_mmi_knows_the_service)
{
    auto wsock = make_socket(m_ctx, peer_type());
    auto csock = make_socket(m_ctx, peer_type());
    quorvex::Worker worker(wsock, m_endpoint, "echo", m_log);
    quorvex::Client client(csock, m_endpoint, m_log);

    // Bodies around the packed frame's length forms (254 is the longest
    // one-byte length, 255 and up take five bytes), empty frames anywhere,
    // and bytes that are not text.
    const std::string binary = bytes({0, 0xff, 0x01, 0}) + std::string(60, '\0');
    const frames_t bodies[] = {
        {"hello"},
        {"", "middle", ""},
        {""},
        {std::string(254, 'a'), std::string(255, 'b'), std::string(256, 'c')},
        {binary, std::string(70000, 'z'), "tail"},
    };
    for (const auto &body : bodies) {
        SCOPED_TRACE("body of " + std::to_string(body.size()) + " frames, first " +
                     std::to_string(body.front().size()) + " bytes");
        auto request = to_multipart(body);
        client.send("echo", request);
        const frames_t got = next_request(worker);
        EXPECT_EQ(got, body) << "the worker was handed another body";

        auto reply = to_multipart(got);
        worker.send(reply);
        zmq::multipart_t answer;
        client.recv(answer);
        EXPECT_EQ(to_frames(answer), body) << "the client got another reply";
    }

    auto query = to_multipart({"echo"});
    client.send("mmi.service", query);
    zmq::multipart_t answer;
    client.recv(answer);
    EXPECT_EQ(to_frames(answer), frames_t{"200"});
    EXPECT_FALSE(m_log.has('E', "client timeout"));
}

INSTANTIATE_TEST_SUITE_P(families, end_to_end_test,
                         ::testing::Values(family_t::router_dealer,
                                           family_t::server_client),
                         family_name);

} // namespace
