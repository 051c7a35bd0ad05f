// SPDX-License-Identifier: MIT
#include <quorvex/util.hpp>

#include "bytes.hpp"
#include "client_io.hpp"
#include "server_io.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace quorvex {

namespace {

// Length prefixes of the packed frame.
constexpr unsigned char LONG_MARKER = 0xFF;
constexpr std::size_t SHORT_MAX = 254;

// Routing ids and long frame lengths travel as four bytes, most significant
// first.
std::uint32_t get_be32(const unsigned char *in)
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

unsigned char *put_be32(unsigned char *out, std::uint32_t value)
{
    *out++ = static_cast<unsigned char>(value >> 24);
    *out++ = static_cast<unsigned char>(value >> 16);
    *out++ = static_cast<unsigned char>(value >> 8);
    *out++ = static_cast<unsigned char>(value);
    return out;
}

remote_identity_t identity_of(std::uint32_t routing_id)
{
    unsigned char bytes[4];
    put_be32(bytes, routing_id);
    return remote_identity_t(reinterpret_cast<const char *>(bytes), 4);
}

std::uint32_t routing_id_of(const remote_identity_t &rid)
{
    if (rid.size() < 4) {
        throw std::invalid_argument(
            "send_server: identity must hold at least 4 bytes (routing id)");
    }
    return get_be32(reinterpret_cast<const unsigned char *>(rid.data()));
}

// Removes the first `n` frames of `mmsg`.
void drop_front(zmq::multipart_t &mmsg, std::size_t n)
{
    for (; n > 0 && !mmsg.empty(); --n) {
        mmsg.pop();
    }
}

int socket_type(zmq::socket_t &sock)
{
    return sock.get(zmq::sockopt::type);
}

// Reads the frame at `p` (before `end`) of a packed frame and moves `p` past
// it; false when its length runs past `end`.
bool take_entry(const unsigned char *&p, const unsigned char *end,
                const unsigned char *&data, std::size_t &n)
{
    n = *p++;
    if (n == LONG_MARKER) {
        if (end - p < 4) {
            return false;
        }
        n = get_be32(p);
        p += 4;
    }
    if (static_cast<std::size_t>(end - p) < n) {
        return false;
    }
    data = p;
    p += n;
    return true;
}

// The number of frames in a packed frame, or SIZE_MAX when it is malformed.
// Reads the length prefixes only.
std::size_t packed_count(const unsigned char *p, const unsigned char *end)
{
    std::size_t count = 0;
    const unsigned char *data = nullptr;
    std::size_t n = 0;
    for (; p < end; ++count) {
        if (!take_entry(p, end, data, n)) {
            return SIZE_MAX;
        }
    }
    return count;
}

// The packed size of one frame of `n` bytes, its length prefix included.
// Throws std::length_error for a frame of 2^32 bytes or more.
std::size_t entry_size(std::size_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("pack_frames: frame of 2^32 bytes or more");
    }
    return n + (n <= SHORT_MAX ? 1 : 5);
}

// Writes one frame, its length prefix first; returns the end of what it wrote.
unsigned char *put_entry(unsigned char *out, const void *data, std::size_t n)
{
    if (n <= SHORT_MAX) {
        *out++ = static_cast<unsigned char>(n);
    } else {
        *out++ = LONG_MARKER;
        out = put_be32(out, static_cast<std::uint32_t>(n));
    }
    if (n != 0) {
        std::memcpy(out, data, n);
        out += n;
    }
    return out;
}

} // namespace

zmq::message_t pack_frames(const zmq::multipart_t &mmsg)
{
    std::size_t total = 0;
    for (const auto &frame : mmsg) {
        total += entry_size(frame.size());
    }
    zmq::message_t packed(total);
    auto *out = static_cast<unsigned char *>(packed.data());
    for (const auto &frame : mmsg) {
        out = put_entry(out, frame.data(), frame.size());
    }
    return packed;
}

bool unpack_frames(const void *data, std::size_t size, zmq::multipart_t &mmsg)
{
    const auto *pos = static_cast<const unsigned char *>(data);
    // Validate the whole frame first: a malformed one appends nothing, and a
    // bogus long length never turns into an allocation.
    std::size_t count = packed_count(pos, pos + size);
    if (count == SIZE_MAX) {
        return false;
    }
    const unsigned char *end = pos + size;
    for (; count > 0; --count) {
        const unsigned char *frame = nullptr;
        std::size_t n = 0;
        take_entry(pos, end, frame, n); // validated above
        mmsg.addmem(frame, n);
    }
    return true;
}

void inbound_t::release() noexcept
{
    // A frame of a few bytes is held inside its message (libzmq keeps up to
    // 33 bytes there on 64-bit builds); the receive that reuses the slot
    // closes it first, as does the message's end. Until then it holds only a
    // reference to its connection's metadata (or, sent without a copy by an
    // inproc peer, that peer's buffer), for at most KEEP_FRAMES slots of
    // each message kept. Larger frames, and a packed frame, are let go now.
    const bool one_per_frame = m_views.size() == m_nparts;
    for (std::size_t i = 0; i < m_nparts; ++i) {
        if (!one_per_frame || m_views[i].size() > SMALL_FRAME) {
            // Closing a valid message cannot fail; an empty one takes its place.
            zmq_msg_close(m_parts[i].handle());
            zmq_msg_init(m_parts[i].handle());
        }
    }
    m_nparts = 0;
    m_views.clear();
    // A message of very many frames leaves no large capacity behind.
    if (m_views.capacity() > KEEP_FRAMES) {
        std::vector<std::string_view>().swap(m_views);
    }
    if (m_parts.size() > KEEP_FRAMES) {
        std::vector<zmq::message_t>().swap(m_parts);
    }
}

void inbound_t::prefetch_frames() const noexcept
{
    prefetch_range(m_parts.data(), std::min<std::size_t>(m_nparts, PREFETCH_FRAMES) *
                                       sizeof(zmq::message_t));
    prefetch_range(m_views.data(),
                   std::min<std::size_t>(m_views.size(), PREFETCH_VIEWS) *
                       sizeof(std::string_view));
}

void inbound_t::prefetch_bytes() const noexcept
{
    if (m_views.empty() || m_views.size() == m_nparts) {
        return; // one part per frame: its bytes stay where they are
    }
    // The frames of a packed frame lie one after the other.
    const char *from = m_views.front().data();
    const std::size_t size = static_cast<std::size_t>(m_views.back().data() - from) +
                             m_views.back().size();
    prefetch_range(from, std::min(size, PREFETCH_BYTES));
}

void inbound_t::copy_to(zmq::multipart_t &mmsg, std::size_t from) const
{
    for (std::size_t i = from; i < m_views.size(); ++i) {
        mmsg.addmem(m_views[i].data(), m_views[i].size());
    }
}

void inbound_t::share_to(inbound_t &out)
{
    out.clear();
    try {
        while (out.m_parts.size() < m_nparts) {
            out.m_parts.emplace_back();
        }
        out.m_views.reserve(m_views.size());
        for (std::size_t i = 0; i < m_nparts; ++i) {
            out.m_parts[i].copy(m_parts[i]);
            out.m_nparts = i + 1;
        }
        // A view lies in its own part (ROUTER: one per frame) or in the one
        // packed part (SERVER); a small part's bytes were copied elsewhere,
        // so each view is found again by its offset.
        const bool one_per_frame = m_views.size() == m_nparts;
        for (std::size_t i = 0; i < m_views.size(); ++i) {
            const std::size_t part = one_per_frame ? i : 0;
            const std::string_view view = m_views[i];
            const char *base = static_cast<const char *>(m_parts[part].data());
            const char *to = static_cast<const char *>(out.m_parts[part].data());
            out.m_views.emplace_back(view.empty() ? to : to + (view.data() - base),
                                     view.size());
        }
    } catch (...) {
        out.clear();
        throw;
    }
}

remote_identity_t recv_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg)
{
    switch (socket_type(sock)) {
    case ZMQ_SERVER:
        return recv_server(sock, mmsg);
    case ZMQ_ROUTER:
        return recv_router(sock, mmsg);
    default:
        throw std::runtime_error("recv requires SERVER or ROUTER socket");
    }
}

namespace {

// The one receive of each server-side adapter; false only when `flags` asked
// not to wait and nothing was there.
bool receive_server(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t &rid, zmq::recv_flags flags)
{
    zmq::message_t packed;
    if (!sock.recv(packed, flags)) {
        return false;
    }
    unpack_frames(packed.data(), packed.size(), mmsg);
    rid = identity_of(packed.routing_id());
    return true;
}

// Takes what is left of a message whose receive failed part-way, so that the
// next receive starts with the next message, not with the rest of this one.
void drain_message(zmq::socket_t &sock)
{
    while (sock.get(zmq::sockopt::rcvmore) != 0) {
        zmq::message_t rest;
        if (!sock.recv(rest, zmq::recv_flags::dontwait)) {
            return;
        }
    }
}

bool receive_router(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t &rid, int flags)
{
    // Frame by frame into `mmsg` itself: a multipart_t made per message, and
    // moved, costs heap allocations for its frame list every time.
    zmq::message_t frame;
    if (!sock.recv(frame, static_cast<zmq::recv_flags>(flags))) {
        return false;
    }
    mmsg.clear();
    // The rest of a message has arrived with its first frame. The second
    // frame is the delimiter, dropped whatever it holds.
    bool more = frame.more();
    try {
        rid.assign(static_cast<const char *>(frame.data()), frame.size());
        for (bool delimiter = true; more; delimiter = false) {
            zmq::message_t part;
            if (!sock.recv(part, static_cast<zmq::recv_flags>(flags))) {
                break;
            }
            more = part.more();
            if (!delimiter) {
                mmsg.add(std::move(part));
            }
        }
    } catch (const std::bad_alloc &) {
        if (more) {
            drain_message(sock);
        }
        throw;
    }
    return true;
}

} // namespace

remote_identity_t recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg)
{
    remote_identity_t rid = identity_of(0);
    receive_server(server_socket, mmsg, rid, zmq::recv_flags::none);
    return rid;
}

remote_identity_t recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg)
{
    remote_identity_t rid;
    if (!receive_router(router_socket, mmsg, rid, 0)) {
        mmsg.clear();
    }
    return rid;
}

bool try_recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid)
{
    return receive_server(server_socket, mmsg, rid, zmq::recv_flags::dontwait);
}

bool try_recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid)
{
    return receive_router(router_socket, mmsg, rid, ZMQ_DONTWAIT);
}

void send_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t rid)
{
    switch (socket_type(sock)) {
    case ZMQ_SERVER:
        send_server(sock, mmsg, rid);
        break;
    case ZMQ_ROUTER:
        send_router(sock, mmsg, rid);
        break;
    default:
        throw std::runtime_error("send requires SERVER or ROUTER socket");
    }
}

void send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid)
{
    const std::uint32_t routing_id = routing_id_of(rid);
    zmq::message_t packed = pack_frames(mmsg);
    packed.set_routing_id(routing_id);
    // Never wait for one peer: its pipe is full when it does not read, or when
    // it has gone but left requests unread, which keep the pipe open until the
    // sender reads them. A blocking send would then never return. The frame is
    // dropped instead, as ROUTER drops at its high-water mark.
    server_socket.send(packed, zmq::send_flags::dontwait);
}

void send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid)
{
    // Identity and delimiter go out straight from `rid`, and the frames from
    // where they are, without pushing frames in front of `mmsg` or popping
    // each into a temporary (which can cost its frame list an allocation).
    // A frame that is not taken (a failed send, or an exception) is dropped
    // with every frame before it, as multipart_t::send drops what it popped:
    // `mmsg` keeps only what followed it.
    const auto more = zmq::send_flags::sndmore;
    try {
        if (!router_socket.send(zmq::buffer(rid), more)) {
            mmsg.pushmem(nullptr, 0);
            return;
        }
    } catch (const zmq::error_t &) {
        mmsg.pushmem(nullptr, 0);
        throw;
    }
    if (!router_socket.send(zmq::const_buffer(nullptr, 0),
                            mmsg.empty() ? zmq::send_flags::none : more)) {
        return;
    }
    const std::size_t n = mmsg.size();
    std::size_t sent = 0;
    try {
        while (sent < n &&
               router_socket.send(mmsg[sent],
                                  sent + 1 < n ? more : zmq::send_flags::none)) {
            ++sent;
        }
    } catch (const zmq::error_t &) {
        drop_front(mmsg, sent + 1);
        throw;
    }
    if (sent == n) {
        mmsg.clear();
    } else {
        drop_front(mmsg, sent + 1);
    }
}

namespace {

// The one send of the non-blocking adapters: false when the peer's queue is
// full; `gone` is set (and false returned) for a peer the socket does not know.
bool send_frame(zmq::socket_t &sock, zmq::message_t &frame, zmq::send_flags flags,
                bool &gone)
{
    try {
        return sock.send(frame, flags | zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t &e) {
        if (e.num() != EHOSTUNREACH) {
            throw;
        }
        gone = true;
        return false;
    }
}

// The same for a frame of the bytes `frame`, which libzmq copies into a
// message of its own: no message to make here, nor to close after.
bool send_frame(zmq::socket_t &sock, std::string_view frame, zmq::send_flags flags,
                bool &gone)
{
    try {
        return sock
            .send(zmq::const_buffer(frame.data(), frame.size()),
                  flags | zmq::send_flags::dontwait)
            .has_value();
    } catch (const zmq::error_t &e) {
        if (e.num() != EHOSTUNREACH) {
            throw;
        }
        gone = true;
        return false;
    }
}

} // namespace

server_reader_t::server_reader_t(zmq::socket_t &sock, std::size_t max_frames)
    : m_sock(sock), m_max_frames(max_frames)
{
    const int type = socket_type(sock);
    if (type != ZMQ_ROUTER && type != ZMQ_SERVER) {
        throw std::runtime_error("recv requires SERVER or ROUTER socket");
    }
    m_router = type == ZMQ_ROUTER;
}

server_reader_t::result_t server_reader_t::read(inbound_t &msg,
                                                remote_identity_t &rid, bool wait)
{
    return m_router ? read_router(msg, rid, wait) : read_server(msg, rid, wait);
}

server_reader_t::result_t server_reader_t::read(zmq::multipart_t &mmsg,
                                                remote_identity_t &rid, bool wait)
{
    const result_t result = read(m_copy, rid, wait);
    if (result != result_t::nothing) {
        mmsg.clear();
        try {
            m_copy.copy_to(mmsg);
        } catch (...) {
            m_copy.clear();
            throw;
        }
        m_copy.clear();
    }
    return result;
}

server_reader_t::result_t
server_reader_t::read_server(inbound_t &msg, remote_identity_t &rid, bool wait)
{
    m_current.clear();
    zmq::message_t &packed = m_current.next_part();
    if (!m_sock.recv(packed,
                     wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) {
        m_current.clear();
        return result_t::nothing;
    }
    msg.clear();
    unsigned char id[4];
    put_be32(id, packed.routing_id());
    assign_bytes(rid, id, sizeof id);
    // One walk over the length prefixes validates the frame and makes the
    // views; past the bound, only the validation goes on, and nothing more
    // is kept.
    const auto *pos = static_cast<const unsigned char *>(packed.data());
    const unsigned char *end = pos + packed.size();
    std::vector<std::string_view> &views = m_current.m_views;
    try {
        while (pos < end) {
            if (m_max_frames != 0 && views.size() == m_max_frames) {
                const bool malformed = packed_count(pos, end) == SIZE_MAX;
                m_current.clear();
                return malformed ? result_t::message : result_t::oversized;
            }
            const unsigned char *frame = nullptr;
            std::size_t n = 0;
            if (!take_entry(pos, end, frame, n)) {
                m_current.clear();
                return result_t::message; // malformed: a message of no frames
            }
            views.emplace_back(reinterpret_cast<const char *>(frame), n);
        }
    } catch (...) {
        m_current.clear();
        throw;
    }
    msg.swap(m_current);
    return result_t::message;
}

server_reader_t::result_t
server_reader_t::read_router(inbound_t &msg, remote_identity_t &rid, bool wait)
{
    const zmq::recv_result_t got = m_sock.recv(
        m_identity, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait);
    if (!got) {
        return result_t::nothing;
    }
    if (!m_identity.more()) {
        return result_t::nothing; // an identity alone: nothing to handle
    }
    const std::size_t identity_size = *got;
    m_current.clear();
    std::vector<std::string_view> &views = m_current.m_views;
    // libzmq makes a message readable only once all of it has arrived, so
    // the rest is there: these receives never wait. The delimiter, and the
    // frames past the bound, go to the scratch message; the rest are kept.
    std::size_t frames = 0;
    std::size_t scratch_size = 0; // of the frame the scratch message holds
    bool delimiter_due = true;
    bool more = true;
    try {
        while (more) {
            const bool keep =
                !delimiter_due && (m_max_frames == 0 || frames < m_max_frames);
            zmq::message_t &part = keep ? m_current.next_part() : m_scratch;
            const std::size_t size = *m_sock.recv(part, zmq::recv_flags::none);
            if (keep) {
                // Its size now, its bytes once no part moves any more.
                views.emplace_back(nullptr, size);
            } else {
                scratch_size = size;
            }
            more = part.more();
            if (delimiter_due) {
                delimiter_due = false;
            } else {
                ++frames;
            }
        }
        if (scratch_size > inbound_t::SMALL_FRAME) {
            // No dropped frame stays here; an empty delimiter, held inside
            // its message, waits for the next receive into it.
            m_scratch.rebuild();
        }
        assign_bytes(rid, m_identity.data(), identity_size);
        if (m_max_frames != 0 && frames > m_max_frames) {
            m_current.clear();
            msg.clear();
            return result_t::oversized;
        }
        // Only now that no part moves any more do the views point at them.
        // Their sizes are those the receives returned: asking each part
        // again costs a call into libzmq per frame.
        for (std::size_t i = 0; i < m_current.m_nparts; ++i) {
            const zmq::message_t &part = m_current.m_parts[i];
            views[i] = {static_cast<const char *>(part.data()), views[i].size()};
        }
    } catch (...) {
        // The message is lost; its rest is taken off the socket, so that
        // the next read begins at the next message.
        m_current.clear();
        try {
            while (more && m_sock.get(zmq::sockopt::rcvmore) != 0) {
                (void)m_sock.recv(m_scratch, zmq::recv_flags::none);
            }
            m_scratch.rebuild();
        } catch (...) {
        }
        throw;
    }
    msg.clear();
    msg.swap(m_current);
    return result_t::message;
}

send_result_t try_send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid)
{
    // The identity frame alone decides: ROUTER picks the peer's queue with
    // it, refuses it (ZMQ_ROUTER_MANDATORY) before anything is taken from
    // `mmsg`, and then accepts every further frame of the message.
    zmq::message_t identity(rid.data(), rid.size());
    bool gone = false;
    if (!send_frame(router_socket, identity, zmq::send_flags::sndmore, gone)) {
        return gone ? send_result_t::gone : send_result_t::full;
    }
    zmq::message_t delimiter;
    router_socket.send(delimiter, mmsg.empty() ? zmq::send_flags::dontwait
                                               : zmq::send_flags::sndmore |
                                                     zmq::send_flags::dontwait);
    // The frames go out from where they are, not popped one by one into a
    // temporary; an exception drops the frame it hit with those before it,
    // as popping would have.
    const std::size_t n = mmsg.size();
    std::size_t sent = 0;
    try {
        for (; sent < n; ++sent) {
            router_socket.send(mmsg[sent], sent + 1 < n
                                               ? zmq::send_flags::sndmore |
                                                     zmq::send_flags::dontwait
                                               : zmq::send_flags::dontwait);
        }
    } catch (const zmq::error_t &) {
        drop_front(mmsg, sent + 1);
        throw;
    }
    mmsg.clear();
    return send_result_t::sent;
}

send_result_t try_send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid)
{
    const std::uint32_t routing_id = routing_id_of(rid);
    zmq::message_t packed = pack_frames(mmsg);
    packed.set_routing_id(routing_id);
    bool gone = false;
    if (send_frame(server_socket, packed, zmq::send_flags::none, gone)) {
        return send_result_t::sent;
    }
    return gone ? send_result_t::gone : send_result_t::full;
}

send_result_t try_send_router(zmq::socket_t &router_socket,
                              const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from)
{
    if (head.size() > HEAD_MAX) {
        throw std::invalid_argument("try_send_router: too many head frames");
    }
    // Nothing may fail once the identity is out: a copy that cannot be
    // allocated would leave a message half sent, and the next send glued
    // onto it. A frame of a few bytes is held inside its message and needs no
    // allocation; larger head frames, and copies of views of a packed frame,
    // are made first. Frames received on ROUTER are handed over as they are.
    bool small = true;
    for (const std::string_view frame : head) {
        small = small && frame.size() <= inbound_t::SMALL_FRAME;
    }
    // The rest once the head frames are ready: `made` holds copies of them,
    // or is null when they go out from where they are.
    const auto send = [&](zmq::message_t *made) {
        const std::size_t nheads = head.size();
        const std::size_t nbody =
            body != nullptr && from < body->size() ? body->size() - from : 0;
        const bool own = nbody != 0 && body->m_nparts == body->size();
        std::vector<zmq::message_t> copies;
        if (nbody != 0 && !own) {
            copies.reserve(nbody);
            for (std::size_t i = from; i < body->size(); ++i) {
                copies.emplace_back((*body)[i].data(), (*body)[i].size());
            }
        }
        // As above, the identity frame alone decides. It and the delimiter
        // go out from their bytes: a message made here would cost a close
        // after its send.
        bool gone = false;
        if (!send_frame(router_socket, std::string_view(rid),
                        zmq::send_flags::sndmore, gone)) {
            return gone ? send_result_t::gone : send_result_t::full;
        }
        std::size_t left = 1 + nheads + nbody; // frames after the identity
        const auto next = [&left] {
            return --left > 0 ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                              : zmq::send_flags::dontwait;
        };
        try {
            router_socket.send(zmq::const_buffer(nullptr, 0), next());
            if (made != nullptr) {
                for (std::size_t i = 0; i < nheads; ++i) {
                    router_socket.send(made[i], next());
                }
            } else {
                for (const std::string_view frame : head) {
                    router_socket.send(zmq::const_buffer(frame.data(), frame.size()),
                                       next());
                }
            }
            for (std::size_t i = 0; i < nbody; ++i) {
                router_socket.send(own ? body->m_parts[from + i] : copies[i],
                                   next());
            }
        } catch (...) {
            // Only the socket itself fails here (a terminated context): what
            // was handed over is gone, and so is the message.
            if (body != nullptr) {
                body->clear();
            }
            throw;
        }
        if (own) {
            // The parts handed over are empty messages now: they stay, past
            // the parts in use, for reuse, and release() need not close
            // them again.
            body->m_nparts = from;
            body->m_views.resize(from);
        }
        if (body != nullptr) {
            body->clear();
        }
        return send_result_t::sent;
    };
    if (small) {
        // The copies' storage is not even made: constructing it costs more
        // than the sends of a small message.
        return send(nullptr);
    }
    std::array<zmq::message_t, HEAD_MAX> made;
    std::size_t i = 0;
    for (const std::string_view frame : head) {
        made[i++].rebuild(frame.data(), frame.size());
    }
    return send(made.data());
}

send_result_t try_send_server(zmq::socket_t &server_socket,
                              const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from)
{
    const std::uint32_t routing_id = routing_id_of(rid);
    const std::size_t nframes = body != nullptr ? body->size() : 0;
    std::size_t total = 0;
    for (const std::string_view frame : head) {
        total += entry_size(frame.size());
    }
    for (std::size_t i = from; i < nframes; ++i) {
        total += entry_size((*body)[i].size());
    }
    // One copy of the body, straight into the frame that goes out.
    zmq::message_t packed(total);
    auto *out = static_cast<unsigned char *>(packed.data());
    for (const std::string_view frame : head) {
        out = put_entry(out, frame.data(), frame.size());
    }
    for (std::size_t i = from; i < nframes; ++i) {
        out = put_entry(out, (*body)[i].data(), (*body)[i].size());
    }
    packed.set_routing_id(routing_id);
    bool gone = false;
    if (send_frame(server_socket, packed, zmq::send_flags::none, gone)) {
        if (body != nullptr) {
            body->clear();
        }
        return send_result_t::sent;
    }
    return gone ? send_result_t::gone : send_result_t::full;
}

void recv_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg)
{
    switch (socket_type(socket)) {
    case ZMQ_CLIENT:
        recv_client(socket, mmsg);
        break;
    case ZMQ_DEALER:
        recv_dealer(socket, mmsg);
        break;
    default:
        throw std::runtime_error("recv requires CLIENT or DEALER socket");
    }
}

void recv_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg)
{
    zmq::message_t packed;
    if (client_socket.recv(packed, zmq::recv_flags::none)) {
        unpack_frames(packed.data(), packed.size(), mmsg);
    }
}

void recv_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg)
{
    mmsg.recv(dealer_socket);
    if (!mmsg.empty()) {
        mmsg.pop();
    }
}

void send_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg)
{
    switch (socket_type(socket)) {
    case ZMQ_CLIENT:
        send_client(socket, mmsg);
        break;
    case ZMQ_DEALER:
        send_dealer(socket, mmsg);
        break;
    default:
        throw std::runtime_error("send requires CLIENT or DEALER socket");
    }
}

void pick_client_adapters(int socktype, const char *role, client_adapter_t &recv,
                          client_adapter_t &send)
{
    if (socktype == ZMQ_CLIENT) {
        recv = recv_client;
        send = send_client;
    } else if (socktype == ZMQ_DEALER) {
        recv = recv_dealer;
        send = send_dealer;
    } else {
        throw std::runtime_error(std::string(role) +
                                 " must be given DEALER or CLIENT socket");
    }
}

void send_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg)
{
    zmq::message_t packed = pack_frames(mmsg);
    client_socket.send(packed, zmq::send_flags::none);
}

void send_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg)
{
    mmsg.pushmem(nullptr, 0);
    mmsg.send(dealer_socket);
}

// ---------------------------------------------------------------------------

namespace {

// Written only by the signal handler, read by any thread: it must be a
// lock-free atomic to be both async-signal-safe and free of data races.
std::atomic<int> s_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "interrupt flag must be lock-free");

void s_signal_handler(int /*signal_value*/)
{
    s_interrupted.store(1);
}

} // namespace

time_unit_t now_ms()
{
    return std::chrono::duration_cast<time_unit_t>(
        std::chrono::system_clock::now().time_since_epoch());
}

time_unit_t steady_ms()
{
    return std::chrono::duration_cast<time_unit_t>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void sleep_ms(time_unit_t duration)
{
    // libstdc++ retries nanosleep on EINTR with the time that remained.
    std::this_thread::sleep_for(duration);
}

bool interrupted()
{
    return s_interrupted.load() == 1;
}

void catch_signals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = s_signal_handler;
    action.sa_flags = 0; // no SA_RESTART: a blocking wait fails with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace quorvex
