// SPDX-License-Identifier: MIT
// Shared constants and aliases, the transport adapters that carry one logical
// message over a ROUTER, SERVER, DEALER or CLIENT socket (and the broker's
// received message, read and forwarded in place), the packed frame of the
// SERVER/CLIENT family, the millisecond clock and interrupt handling.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One message as the broker received it, without identity and delimiter.
// It keeps the storage libzmq filled, every ROUTER frame or the one packed
// SERVER frame, and shows the frames as views into it: forwarding a body
// copies it once on SERVER (into the packed frame that goes out) and not at
// all on ROUTER. Moving it keeps the views valid; it is reused from message
// to message without allocating once its capacity suffices.
class inbound_t {
  public:
    inbound_t() = default;
    // A moved-from message is empty; the one moved into is cleared first.
    inbound_t(inbound_t &&other) noexcept { swap(other); }
    // As the move constructor, for an existing message.
    inbound_t &operator=(inbound_t &&other) noexcept
    {
        swap(other);
        other.clear();
        return *this;
    }
    inbound_t(const inbound_t &) = delete;
    inbound_t &operator=(const inbound_t &) = delete;
    // Exchanges the frames of the two messages; allocates nothing.
    void swap(inbound_t &other) noexcept
    {
        m_parts.swap(other.m_parts);
        std::swap(m_nparts, other.m_nparts);
        m_views.swap(other.m_views);
    }

    // The number of frames.
    std::size_t size() const { return m_views.size(); }
    // True without frames.
    bool empty() const { return m_views.empty(); }
    // Frame `i` (< size()); valid until the message is cleared, sent or
    // received into.
    std::string_view operator[](std::size_t i) const { return m_views[i]; }
    // Appends copies of frames [from, size()) to `mmsg`.
    void copy_to(zmq::multipart_t &mmsg, std::size_t from = 0) const;
    // Hints for a message about to be sent that has waited long enough to
    // have left the processor's cache: prefetch_frames asks for its list of
    // frames, prefetch_bytes, once that list is at hand, for the bytes of a
    // packed frame (which SERVER copies; ROUTER hands its frames on
    // without reading them). Neither changes anything.
    void prefetch_frames() const noexcept;
    // See prefetch_frames.
    void prefetch_bytes() const noexcept;
    // Drops the frames and releases their storage; the capacity stays.
    void clear() noexcept
    {
        if (m_nparts != 0 || !m_views.empty()) {
            release();
        }
    }

  private:
    friend class server_reader_t;
    friend send_result_t try_send_router(zmq::socket_t &, const remote_identity_t &,
                                         std::initializer_list<std::string_view>,
                                         inbound_t *, std::size_t);
    void release() noexcept;
    // The next part to receive into, made once and then reused.
    zmq::message_t &next_part()
    {
        if (m_nparts == m_parts.size()) {
            m_parts.emplace_back();
        }
        return m_parts[m_nparts++];
    }

    // Frames of at most this size are held inside their message by libzmq
    // (up to 33 bytes on 64-bit builds): making one never allocates, and
    // clear() leaves them to the receive that reuses their slot (see
    // release()).
    static constexpr std::size_t SMALL_FRAME = 16;
    // The most frames whose capacity is kept for the next message.
    static constexpr std::size_t KEEP_FRAMES = 256;
    // The most parts, views, and bytes of a packed frame, a prefetch asks
    // for.
    static constexpr std::size_t PREFETCH_FRAMES = 4;
    static constexpr std::size_t PREFETCH_VIEWS = 8;
    static constexpr std::size_t PREFETCH_BYTES = 256;

    // ROUTER: one per frame; SERVER: the packed frame alone. Only the first
    // m_nparts are in use; the rest are kept for reuse (a small frame among
    // them until its slot is received into again).
    std::vector<zmq::message_t> m_parts;
    std::size_t m_nparts = 0;
    std::vector<std::string_view> m_views;
};

// The broker's receive, which bounds the frames of one message. Reads from
// a ROUTER or SERVER socket; a message of more than `max_frames` logical
// frames (0: no bound) is read but not kept. On ROUTER it never waits inside
// a message: the frames past the bound are dropped as they arrive, and a
// message that has only partly arrived is kept here until the rest comes.
// On SERVER a packed frame that holds too many frames, or is malformed, is
// refused before anything is unpacked.
class server_reader_t {
  public:
    // What one read gave.
    enum class result_t {
        nothing,   // no whole message yet (a part may be kept for later)
        message,   // `msg` holds a whole message, `rid` its sender
        oversized, // a message past the bound was read and dropped; `rid`
                   // names its sender, `msg` is empty
    };

    // Throws std::runtime_error for a socket neither ROUTER nor SERVER.
    server_reader_t(zmq::socket_t &sock, std::size_t max_frames);

    // Replaces `msg` by the next message. With `wait` it first waits for a
    // message to begin (when none is part-read), without it returns
    // `nothing` at once when none is waiting. A malformed packed frame is a
    // message of no frames, as recv_server has it. `msg` and the reader
    // exchange storage, so a `msg` read into again and again allocates
    // nothing once its capacity suffices.
    result_t read(inbound_t &msg, remote_identity_t &rid, bool wait);
    // The same into a multipart_t of copied frames.
    result_t read(zmq::multipart_t &mmsg, remote_identity_t &rid, bool wait);
    // Whether a ROUTER message has begun and its rest has yet to come.
    bool part_read() const { return m_inside; }

  private:
    result_t read_router(inbound_t &msg, remote_identity_t &rid, bool wait);
    result_t read_server(inbound_t &msg, remote_identity_t &rid, bool wait);
    // Takes the rest of the current ROUTER message into m_current; false if
    // it has not all arrived yet.
    bool take_rest();

    zmq::socket_t &m_sock;
    bool m_router;
    std::size_t m_max_frames;
    // A ROUTER message begun but not yet ended.
    bool m_inside = false;
    bool m_delimiter_due = false;
    bool m_discard = false;          // its receive failed: its rest is dropped
    std::size_t m_frames = 0;        // logical frames of it so far
    zmq::message_t m_identity;       // its identity frame
    std::size_t m_identity_size = 0; // as its receive returned it
    inbound_t m_current;             // what is kept of it
    // The sizes of its kept frames, as their receives returned them.
    std::vector<std::size_t> m_sizes;
    zmq::message_t m_scratch; // delimiter, and frames past the bound
    inbound_t m_copy;         // read into multipart_t: the message copied
};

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

// Non-blocking forms of send_router and send_server: they never wait, and
// unless they return `sent` they leave `mmsg` exactly as it was, so the
// message can go to another peer. After `sent`, try_send_router has left
// `mmsg` empty and try_send_server unchanged. Other failures throw as the
// blocking forms do (std::invalid_argument for an identity shorter than four
// bytes on SERVER, zmq::error_t).
send_result_t try_send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid);
// As try_send_router, on SERVER.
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
// As the try_send_router above, on SERVER.
send_result_t try_send_server(zmq::socket_t &server_socket,
                              const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from);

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
