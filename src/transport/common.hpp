// SPDX-License-Identifier: MIT
// What the transport's sources share: small helpers on sockets and
// multipart messages. Private to the library.
#pragma once

#include <quorvex/util.hpp>

#include <cstddef>

// Hidden: what the compiler keeps out of line here is no exported symbol of
// the library, and is called directly rather than through the PLT.
#pragma GCC visibility push(hidden)

namespace quorvex::transport {

// Removes the first `n` frames of `mmsg`.
inline void drop_front(zmq::multipart_t &mmsg, std::size_t n)
{
    for (; n > 0 && !mmsg.empty(); --n) {
        mmsg.pop();
    }
}

inline int socket_type(zmq::socket_t &sock)
{
    return sock.get(zmq::sockopt::type);
}

} // namespace quorvex::transport

#pragma GCC visibility pop
