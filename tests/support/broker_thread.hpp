// SPDX-License-Identifier: MIT
// A real Broker with a context and a thread of its own, for tests that run
// several brokers or stop and start one at the same endpoint.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "test_support.hpp"

#include <quorvex/broker.hpp>

namespace qvtest {

class broker_thread {
  public:
    // Binds a socket of `type` (ZMQ_ROUTER or ZMQ_SERVER) to `endpoint`
    // (tcp://127.0.0.1:* picks a port) and runs the broker's own loop.
    broker_thread(int type, const std::string &endpoint, quorvex::logbase_t &log,
                  const quorvex::broker_limits_t &limits = {})
        : m_sock(make_socket(m_ctx, type))
    {
        m_sock.bind(endpoint);
        m_endpoint = m_sock.get(zmq::sockopt::last_endpoint);
        m_broker = std::make_unique<quorvex::Broker>(m_sock, log, limits);
        m_thread = std::thread([this] {
            try {
                m_broker->start();
            } catch (const zmq::error_t &) {
                // ETERM: the destructor ends the loop this way
            }
        });
    }

    // Ends the broker; everything it held is lost, as when its process dies.
    ~broker_thread()
    {
        m_ctx.shutdown();
        m_thread.join();
        m_broker.reset();
        m_sock.close();
    }

    broker_thread(const broker_thread &) = delete;
    broker_thread &operator=(const broker_thread &) = delete;

    const std::string &endpoint() const { return m_endpoint; }

  private:
    zmq::context_t m_ctx;
    zmq::socket_t m_sock;
    std::string m_endpoint;
    std::unique_ptr<quorvex::Broker> m_broker;
    std::thread m_thread;
};

} // namespace qvtest
