// SPDX-License-Identifier: MIT
// Connecting to the IPv6 endpoints that a broker set gives for AAAA records.
#pragma once

#include <string>

#include <zmq.hpp>

namespace quorvex {

// libzmq takes "tcp://[ADDRESS]:PORT" on a socket without ZMQ_IPV6 and
// then never makes the connection, silently: the option goes on for such
// an endpoint only, as a host name would otherwise resolve to IPv6 first
// where the broker may listen on IPv4 alone.
inline void allow_ipv6(zmq::socket_t &sock, const std::string &endpoint)
{
    if (endpoint.compare(0, 7, "tcp://[") == 0) {
        sock.set(zmq::sockopt::ipv6, true);
    }
}

// Connects `sock` to `endpoint`, allowing IPv6 as above.
inline void connect_endpoint(zmq::socket_t &sock, const std::string &endpoint)
{
    allow_ipv6(sock, endpoint);
    sock.connect(endpoint);
}

} // namespace quorvex
