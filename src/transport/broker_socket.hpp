// SPDX-License-Identifier: MIT
// The broker's own side of its ROUTER or SERVER socket: the bounded receive
// (server_reader_t) into the message it forwards in place (inbound_t,
// transport/inbound.hpp), and the sends that never wait for one peer
// (try_send_*). Private to the library; the public adapters are in
// <quorvex/util.hpp>.
#pragma once

#include <quorvex/util.hpp>

#include "transport/inbound.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quorvex {

// What became of a send that must not wait for one peer.
enum class send_result_t {
    sent, // handed to the socket (a ROUTER without ZMQ_ROUTER_MANDATORY also
          // reports this for a peer it does not know or whose queue is full,
          // and drops the message itself)
    full, // the peer's queue is full: nothing was sent
    gone, // no such peer (EHOSTUNREACH): nothing was sent
};

// The most frames of its own a message of the broker has before a body.
constexpr std::size_t HEAD_MAX = 8;

// The broker's receive, which bounds the frames of one message. Reads from
// a ROUTER or SERVER socket; a message of more than `max_frames` logical
// frames (0: no bound) is read but not kept. libzmq makes a message
// readable only once all of its frames have arrived, so a read never waits
// inside a message: on ROUTER the frames past the bound are dropped as they
// are read; on SERVER a packed frame that holds too many frames, or is
// malformed, is refused before anything is unpacked.
class server_reader_t {
  public:
    enum class result_t {
        nothing,   // no message waiting
        message,   // `msg` holds a whole message, `rid` its sender
        oversized, // a message past the bound was read and dropped; `rid`
                   // names its sender, `msg` is empty
    };

    // Throws std::runtime_error for a socket neither ROUTER nor SERVER.
    server_reader_t(zmq::socket_t &sock, std::size_t max_frames);

    // Replaces `msg` by the next message. With `wait` it first waits for
    // one, without it returns `nothing` at once when none is waiting. A
    // malformed packed frame is a message of no frames, as recv_server has
    // it. `msg` and the reader
    // exchange storage, so a `msg` read into again and again allocates
    // nothing once its capacity suffices.
    result_t read(inbound_t &msg, remote_identity_t &rid, bool wait);
    // The same into a multipart_t of copied frames.
    result_t read(zmq::multipart_t &mmsg, remote_identity_t &rid, bool wait);
    // Whether the socket is a ROUTER (otherwise a SERVER).
    bool router() const noexcept { return m_router; }

  private:
    result_t read_router(inbound_t &msg, remote_identity_t &rid, bool wait);
    result_t read_server(inbound_t &msg, remote_identity_t &rid, bool wait);

    zmq::socket_t &m_sock;
    bool m_router;
    std::size_t m_max_frames;
    zmq::message_t m_identity; // a ROUTER message's identity frame
    inbound_t m_current;       // what is kept of the message being read
    zmq::message_t m_scratch;  // delimiter, and frames past the bound
    inbound_t m_copy;          // read into multipart_t: the message copied
};

// Non-blocking forms of send_router and send_server: they never wait, and
// unless they return `sent` they leave `mmsg` exactly as it was, so the
// message can go to another peer. After `sent`, try_send_router has left
// `mmsg` empty and try_send_server unchanged. Other failures throw as the
// blocking forms do (std::invalid_argument for an identity shorter than four
// bytes on SERVER, zmq::error_t).
send_result_t try_send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid);
send_result_t try_send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid);
// The same for a message made of `head`, frames of the broker's own (at
// most HEAD_MAX), and then frames [from, body->size()) of a received message
// (none without a `body`). After `sent`, `body` is cleared (on ROUTER its
// frames were handed to the socket without a copy); otherwise it is left as
// it was, unless the socket itself fails while sending (then it is cleared
// too). Every frame is made before anything is sent, so a failed allocation
// throws with nothing sent.
send_result_t try_send_router(zmq::socket_t &router_socket,
                              const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from);
send_result_t try_send_server(zmq::socket_t &server_socket,
                              const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from);

} // namespace quorvex
