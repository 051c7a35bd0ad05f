// SPDX-License-Identifier: MIT
// The client's side of the Titanic Service Protocol (9/TSP): post a request
// to a durable request service, ask for its reply by id, close it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/client.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>

namespace quorvex {
namespace titanic {

// What titanic answered: its status, and with it the id of a post, the
// reason of a "500", or the reply of a "200" fetch.
struct result_t {
    // "200" done, "300" no reply yet, "400" unknown id, "500" refused or a
    // fault; empty when titanic did not answer within the timeout.
    std::string code;
    // The id after a post's "200"; the reason after a "500".
    std::string text;
    // The reply's frames after a fetch's "200".
    zmq::multipart_t reply;
};

// A client of titanic on a DEALER or CLIENT socket of its own, through one
// broker or several. One thread at a time; the context and the logger
// must outlive it.
class client_t {
  public:
    // Connects a socket of `socktype` (ZMQ_DEALER, ZMQ_CLIENT) in `ctx` to
    // the brokers; each call waits up to `timeout` ms for titanic's answer.
    // Throws as quorvex::Client's constructor.
    client_t(zmq::context_t &ctx, int socktype, std::vector<std::string> brokers,
             logbase_t &log, time_unit_t timeout = time_unit_t{2500});
    // Neither blocks nor throws.
    ~client_t();

    client_t(const client_t &) = delete;
    client_t &operator=(const client_t &) = delete;

    // Posts `body` for `service`; "200" with the id in `text` once titanic
    // stored it. Not retried: a post whose answer was lost may be stored
    // all the same, and posting again stores it twice.
    result_t post(const std::string &service, zmq::multipart_t body);
    // Asks once for the reply of `id`: "200" with it, "300", "400", "500".
    result_t fetch(const std::string &id);
    // Asks every `interval` ms, up to `timeout` ms in all, until the answer
    // is other than "300" (or missing); returns the last answer.
    result_t wait(const std::string &id, time_unit_t timeout,
                  time_unit_t interval = time_unit_t{100});
    // Closes `id`: titanic drops its request and reply. "200".
    result_t close(const std::string &id);

  private:
    result_t ask(const std::string &service, zmq::multipart_t body);

    zmq::socket_t m_sock;
    std::unique_ptr<Client> m_client;
};

} // namespace titanic
} // namespace quorvex
