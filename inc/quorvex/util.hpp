// SPDX-License-Identifier: MIT
// Shared constants and aliases, the transport adapters that carry one logical
// message over a ROUTER, SERVER, DEALER or CLIENT socket, the packed frame of
// the SERVER/CLIENT family, the millisecond clock and interrupt handling.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace quorvex {

// Unit of every duration and time stamp in the library.
using time_unit_t = std::chrono::milliseconds;

// One peer of the broker's socket: the ROUTER identity frame's bytes, or on
// SERVER exactly four bytes, the routing id most significant byte first.
using remote_identity_t = std::string;

// Silent heartbeat periods a worker tolerates before it reconnects.
const int HEARTBEAT_LIVENESS = 3;
// Heartbeat period; also the worker's reconnect delay and the client's timeout.
const time_unit_t HEARTBEAT_INTERVAL{2500};
// How long the broker keeps an idle worker without news.
const time_unit_t HEARTBEAT_EXPIRY{7500};

// ---------------------------------------------------------------------------
// Packed frame: a whole logical message in one ZeroMQ frame, each frame
// behind a one-byte length (0 to 254) or the byte 0xFF and a 4-byte
// big-endian length. Used on the SERVER/CLIENT family.

// Packs every frame of `mmsg` into one new message of exactly the packed
// size; `mmsg` is not changed. Throws std::length_error for a frame of 2^32
// bytes or more.
zmq::message_t pack_frames(const zmq::multipart_t &mmsg);

// Unpacks `size` bytes at `data` and appends the frames to `mmsg`. Returns
// false, leaving `mmsg` as it was, when the bytes are not a well-formed
// packed frame (a length that runs past the end). Never throws for bad input.
bool unpack_frames(const void *data, std::size_t size, zmq::multipart_t &mmsg);

// ---------------------------------------------------------------------------
// Server-side adapters (the broker's ROUTER or SERVER socket). Receives
// block until one whole message has arrived; sends on ROUTER use blocking
// flags, sends on SERVER never wait.
// ZeroMQ failures throw zmq::error_t; EAGAIN is not an error.

// Picks recv_server or recv_router from the socket type; any other type
// throws std::runtime_error("recv requires SERVER or ROUTER socket").
remote_identity_t recv_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg);
// Receives one packed frame and appends its frames to `mmsg` (nothing for a
// malformed one). Returns the sender's routing id as four bytes, MSB first.
remote_identity_t recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg);
// Replaces `mmsg` by one received message without its identity and delimiter
// frames, and returns the identity (empty, with `mmsg` empty, if the socket's
// receive timeout expired).
remote_identity_t recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg);
// Non-blocking forms of recv_server and recv_router for a loop that drains
// its socket before it polls: when no message is waiting they return false
// at once and leave `mmsg` and `rid` as they were; otherwise they receive as
// those do, store the sender in `rid` and return true.
bool try_recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid);
// As try_recv_server, on ROUTER.
bool try_recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid);

// Picks send_server or send_router from the socket type; any other type
// throws std::runtime_error("send requires SERVER or ROUTER socket").
void send_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t rid);
// Sends `mmsg` packed to the peer whose routing id is the first four bytes
// of `rid`; `mmsg` is left unchanged. Does not wait: to a peer whose queue
// is full the message is dropped silently. Throws std::invalid_argument if
// `rid` is shorter than four bytes, zmq::error_t (EHOSTUNREACH) for a gone peer.
void send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid);
// Sends identity, delimiter and the frames of `mmsg`, which is left empty.
void send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid);

// ---------------------------------------------------------------------------
// Client-side adapters (a client's or worker's DEALER or CLIENT socket).

// Picks recv_client or recv_dealer; any other type throws
// std::runtime_error("recv requires CLIENT or DEALER socket").
void recv_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg);
// Receives one packed frame and appends its frames (nothing if malformed).
void recv_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg);
// Replaces `mmsg` by one received message without its delimiter frame.
void recv_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg);

// Picks send_client or send_dealer; any other type throws
// std::runtime_error("send requires CLIENT or DEALER socket").
void send_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg);
// Sends `mmsg` as one packed frame; `mmsg` is left unchanged.
void send_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg);
// Sends a delimiter and the frames of `mmsg`, which is left empty.
void send_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg);

// ---------------------------------------------------------------------------
// Clock, sleep and interrupts.

// Wall-clock time in milliseconds since the Unix epoch. It jumps when the
// system time is set: for time stamps, not for deadlines.
time_unit_t now_ms();
// Monotonic time in milliseconds (std::chrono::steady_clock) from an
// unspecified start: setting the system time does not move it. Only
// differences mean anything. The roles time heartbeats, expiry, timeouts
// and ages on it.
time_unit_t steady_ms();
// Blocks the calling thread for `duration`; a signal does not shorten it.
void sleep_ms(time_unit_t duration);
// True once SIGINT or SIGTERM arrived after catch_signals(); never resets.
bool interrupted();
// Makes SIGINT and SIGTERM set the interrupt flag (no SA_RESTART, so a
// blocking wait that a signal interrupts fails with EINTR).
void catch_signals();

} // namespace quorvex
