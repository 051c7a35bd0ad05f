// SPDX-License-Identifier: MIT
// The broker's socket: its bounded reader, on ROUTER frame by frame and on
// SERVER over the packed frame's length prefixes, and its sends that never
// wait for one peer, of a multipart message or of head frames and a
// received body.
#include "transport/broker_socket.hpp"

#include "bytes.hpp"
#include "transport/common.hpp"
#include "wire/codec.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvex {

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
    const int type = transport::socket_type(sock);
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
    wire::put_be32(id, packed.routing_id());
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
                const bool malformed = wire::packed_count(pos, end) == SIZE_MAX;
                m_current.clear();
                return malformed ? result_t::message : result_t::oversized;
            }
            const unsigned char *frame = nullptr;
            std::size_t n = 0;
            if (!wire::take_entry(pos, end, frame, n)) {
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
        transport::drop_front(mmsg, sent + 1);
        throw;
    }
    mmsg.clear();
    return send_result_t::sent;
}

send_result_t try_send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                              const remote_identity_t &rid)
{
    const std::uint32_t routing_id = wire::routing_id_of(rid);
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
    const std::uint32_t routing_id = wire::routing_id_of(rid);
    const std::size_t nframes = body != nullptr ? body->size() : 0;
    std::size_t total = 0;
    for (const std::string_view frame : head) {
        total += wire::entry_size(frame.size());
    }
    for (std::size_t i = from; i < nframes; ++i) {
        total += wire::entry_size((*body)[i].size());
    }
    // One copy of the body, straight into the frame that goes out.
    zmq::message_t packed(total);
    auto *out = static_cast<unsigned char *>(packed.data());
    for (const std::string_view frame : head) {
        out = wire::put_entry(out, frame.data(), frame.size());
    }
    for (std::size_t i = from; i < nframes; ++i) {
        out = wire::put_entry(out, (*body)[i].data(), (*body)[i].size());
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
} // namespace quorvex
