// SPDX-License-Identifier: MIT
// The choice of transport adapters for the roles on a DEALER or CLIENT
// socket (Client, Worker, async_client_t), made in one place.
#pragma once

#include <quorvex/util.hpp>

#include <functional>

namespace quorvex {

using client_adapter_t = std::function<void(zmq::socket_t &, zmq::multipart_t &)>;

// Sets `recv` and `send` to recv_client/send_client for a socket of type
// ZMQ_CLIENT, to recv_dealer/send_dealer for ZMQ_DEALER. Any other type
// throws std::runtime_error("<role> must be given DEALER or CLIENT socket").
void pick_client_adapters(int socktype, const char *role, client_adapter_t &recv,
                          client_adapter_t &send);

} // namespace quorvex
