// SPDX-License-Identifier: MIT
// A broker running its own loop in a thread, on either socket family, and
// raw DEALER or CLIENT peers that the tests script frame by frame.
#pragma once

#include "families.hpp"
#include "test_support.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quorvex/broker.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

namespace qvtest {

// Logical frames of the protocol, for building and comparing messages.
const std::string MDPC = quorvex::mdp::client::ident;
const std::string MDPW = quorvex::mdp::worker::ident;
const std::string READY = quorvex::mdp::worker::ready;
const std::string REQUEST = quorvex::mdp::worker::request;
const std::string REPLY = quorvex::mdp::worker::reply;
const std::string HEARTBEAT = quorvex::mdp::worker::heartbeat;
const std::string DISCONNECT = quorvex::mdp::worker::disconnect;

using messages_t = std::vector<frames_t>;

// A scripted client or worker: a DEALER (ROUTER broker) or a CLIENT (SERVER
// broker) that sends and receives logical messages and checks the transport
// layout of everything it receives.
class peer_t {
  public:
    // `setup`, if given, sets further options on the socket before it
    // connects (CURVE keys, for one).
    peer_t(zmq::context_t &ctx, family_t family, const std::string &endpoint,
           const std::string &routing_id = "",
           const std::function<void(zmq::socket_t &)> &setup = {})
        : m_sock(make_socket(ctx, family == family_t::server_client ? ZMQ_CLIENT
                                                                    : ZMQ_DEALER)),
          m_client(family == family_t::server_client)
    {
        if (!routing_id.empty())
            m_sock.set(zmq::sockopt::routing_id, routing_id);
        if (setup)
            setup(m_sock);
        m_sock.connect(endpoint);
    }

    // Sends one logical message.
    void send(const frames_t &frames)
    {
        auto mmsg = to_multipart(frames);
        if (m_client)
            quorvex::send_client(m_sock, mmsg);
        else
            quorvex::send_dealer(m_sock, mmsg);
    }

    // Sends exactly these wire frames: a DEALER's multipart message, or a
    // CLIENT's single frame (one element).
    void send_wire(const frames_t &wire) { send_raw(m_sock, wire); }

    // Receives one logical message, or nullopt after `timeout`.
    std::optional<frames_t> recv(std::chrono::milliseconds timeout = WAIT)
    {
        auto parts = recv_within(m_sock, timeout);
        if (!parts)
            return std::nullopt;
        if (!m_client) {
            EXPECT_TRUE(!parts->empty() && parts->front().size() == 0)
                << "message from the ROUTER without its empty delimiter frame";
            parts->erase(parts->begin());
            return to_frames(*parts);
        }
        EXPECT_EQ(parts->size(), 1u) << "a CLIENT message is one frame";
        zmq::multipart_t mmsg;
        EXPECT_TRUE(quorvex::unpack_frames(parts->front().data(),
                                           parts->front().size(), mmsg))
            << "malformed packed frame from the SERVER";
        const frames_t frames = to_frames(mmsg);
        EXPECT_EQ(parts->front().to_string(), packed(frames))
            << "the packed frame is not laid out byte for byte as the protocol says";
        return frames;
    }

    // The next message that is not a HEARTBEAT, or nullopt after `timeout`.
    std::optional<frames_t> recv_work(std::chrono::milliseconds timeout = WAIT)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto msg = recv(std::max(left, std::chrono::milliseconds(0)));
            if (!msg || *msg != frames_t{MDPW, HEARTBEAT})
                return msg;
        }
    }

    // A round trip through the broker: returns every message but HEARTBEATs
    // that the broker sent this peer before it handled the ping. The broker
    // handles one peer's messages in order, so everything this peer sent
    // earlier has had its effect once ping() returns.
    messages_t ping()
    {
        send({MDPC, "mmi.ping"});
        messages_t before;
        for (;;) {
            auto msg = recv_work();
            if (!msg) {
                ADD_FAILURE() << "no answer to a ping from the broker";
                return before;
            }
            if (*msg == frames_t{MDPC, "mmi.ping", "501"})
                return before;
            before.push_back(*msg);
        }
    }

    zmq::socket_t &socket() { return m_sock; }
    void close() { m_sock.close(); }

  private:
    zmq::socket_t m_sock;
    bool m_client;
};

// ZMQ_ROUTER_GENERATED_IDS of the libzmq that scripts/setup.sh builds.
constexpr int ROUTER_GENERATED_IDS = 4004;

class broker_fixture : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        m_broker_sock =
            make_socket(m_broker_ctx, server() ? ZMQ_SERVER : ZMQ_ROUTER);
        if (GetParam() == family_t::router_mandatory)
            m_broker_sock.set(zmq::sockopt::router_mandatory, 1);
        configure(m_broker_sock);
        m_endpoint = bind_loopback(m_broker_sock);
        m_broker = std::make_unique<quorvex::Broker>(m_broker_sock, m_log, limits());
        if (!server() && peers_choose_ids())
            m_broker_sock.set(
                zmq::sockopt::integral_option<ROUTER_GENERATED_IDS, int, false>{},
                0);
        m_broker->set_policy(policy());
        m_broker->set_stats_feed(&m_feed, stats_interval());
        if (every_line())
            m_broker->set_log_interval(quorvex::time_unit_t{0});
        // The broker's own loop ends only on an interrupt or an error; the
        // fixture ends it by terminating the broker's context (ETERM).
        m_thread = std::thread([this] {
            try {
                m_broker->start();
                m_loop_end = "start returned";
            } catch (const zmq::error_t &e) {
                if (e.num() != ETERM)
                    m_loop_end = e.what();
            } catch (const std::exception &e) {
                m_loop_end = e.what();
            }
        });
    }

    void TearDown() override
    {
        m_broker_ctx.shutdown();
        m_thread.join();
        m_broker.reset();
        m_broker_sock.close();
        EXPECT_EQ(m_loop_end, "") << "the broker's loop ended before the test did";
    }

    bool server() const { return GetParam() == family_t::server_client; }

    // Sets further options on the broker's socket before it is bound.
    virtual void configure(zmq::socket_t &) {}
    // The broker's limits: none unless a test asks.
    virtual quorvex::broker_limits_t limits() const { return {}; }
    // The broker's access policy: none unless a test asks.
    virtual const quorvex::broker_policy_t *policy() const { return nullptr; }
    // Whether ROUTER peers keep the routing ids they give themselves, as on
    // a libzmq without ZMQ_ROUTER_GENERATED_IDS, instead of the ids the
    // broker has libzmq generate for every connection: for tests of what
    // the broker does with the ids peers choose.
    virtual bool peers_choose_ids() const { return false; }

    // Whether the broker writes an error line for every event, instead of
    // one a second per reason: for tests that check each line's text.
    virtual bool every_line() const { return false; }

    // How often the broker publishes the snapshot that stats() waits for.
    virtual std::chrono::milliseconds stats_interval() const { return 20ms; }

    // A snapshot of the broker's statistics taken after this call began:
    // after a ping() it shows the effect of everything sent before.
    quorvex::broker_stats_t stats()
    {
        const auto after = quorvex::now_ms();
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto latest = m_feed.latest();
            if (latest && latest->taken_at > after)
                return *latest;
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no statistics from the broker";
        return {};
    }

    peer_t peer(const std::string &routing_id = "")
    {
        return peer_t(m_ctx, GetParam(), m_endpoint, routing_id);
    }

    // A worker of `service`, registered once this returns.
    peer_t worker(const std::string &service, const std::string &routing_id = "")
    {
        peer_t w = peer(routing_id);
        w.send({MDPW, READY, service});
        EXPECT_EQ(w.ping(), messages_t{});
        return w;
    }

    // The identity under which the broker knows `p`: a helper worker reads it
    // from the REQUEST that p's request becomes.
    std::string identity_of(peer_t &p)
    {
        peer_t helper = worker("qvtest.whoami");
        p.send({MDPC, "qvtest.whoami", "who"});
        auto request = helper.recv_work();
        EXPECT_TRUE(request && request->size() == 5)
            << "no request for the helper worker";
        if (!request || request->size() != 5)
            return {};
        const std::string id = (*request)[2];
        helper.send({MDPW, REPLY, id, ""});
        EXPECT_EQ(p.recv_work(), (frames_t{MDPC, "qvtest.whoami"}));
        helper.send({MDPW, DISCONNECT});
        helper.ping();
        return id;
    }

    // Registers a worker of `service`, closes its socket, and returns the
    // identity under which the broker knew it.
    std::string vanished_worker(const std::string &service)
    {
        peer_t w = worker(service);
        return identity_of(w);
    }

    // The status that "mmi.service" gives for `name`, asked by `client`.
    std::string mmi(peer_t &client, const std::string &name)
    {
        client.send({MDPC, "mmi.service", name});
        auto answer = client.recv_work();
        if (!answer || answer->size() != 3 || (*answer)[1] != "mmi.service") {
            ADD_FAILURE() << "no mmi.service answer";
            return {};
        }
        return (*answer)[2];
    }

    // Log lines of `level` from index `from` on.
    std::vector<std::string> log_lines(char level, size_t from = 0) const
    {
        std::vector<std::string> out;
        const auto lines = m_log.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].level == level)
                out.push_back(lines[i].text);
        return out;
    }

    bool log_has_prefix(char level, const std::string &prefix) const
    {
        for (const auto &line : log_lines(level))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    zmq::context_t m_ctx; // the peers' context; the broker has its own
    zmq::context_t m_broker_ctx;
    zmq::socket_t m_broker_sock;
    capture_log m_log;
    quorvex::broker_stats_feed_t m_feed;
    std::unique_ptr<quorvex::Broker> m_broker;
    std::string m_endpoint;
    std::thread m_thread;
    std::string m_loop_end; // why the loop ended, if not by the fixture
};

} // namespace qvtest
