// SPDX-License-Identifier: MIT
// A raw ROUTER or SERVER socket that a test scripts as the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "families.hpp"
#include "test_support.hpp"

namespace qvtest {

// What a peer of `family` puts on the wire for a logical message: the
// delimiter and one frame each on DEALER, one packed frame on CLIENT.
inline frames_t wire_of(const family_t &family, const frames_t &logical)
{
    if (family.peer_type == ZMQ_CLIENT)
        return {packed(logical)};
    frames_t out{""};
    out.insert(out.end(), logical.begin(), logical.end());
    return out;
}

class scripted_broker {
  public:
    struct message_t {
        quorvex::remote_identity_t from;
        frames_t frames; // logical frames, or the raw wire frames for recv_raw
    };

    scripted_broker(zmq::context_t &ctx, int type)
        : m_type(type), m_sock(make_socket(ctx, type)),
          m_endpoint(bind_loopback(m_sock))
    {}

    const std::string &endpoint() const { return m_endpoint; }

    // One logical message through the library's server-side adapters.
    std::optional<message_t> recv(std::chrono::milliseconds timeout = WAIT)
    {
        if (!readable_within(m_sock, timeout))
            return std::nullopt;
        zmq::multipart_t mmsg;
        auto from = quorvex::recv_serverish(m_sock, mmsg);
        return message_t{from, to_frames(mmsg)};
    }

    // One message as it came off the wire, without the ROUTER identity.
    std::optional<message_t> recv_raw(std::chrono::milliseconds timeout = WAIT)
    {
        auto parts = recv_within(m_sock, timeout);
        if (!parts || parts->empty())
            return std::nullopt;
        message_t out;
        if (m_type == ZMQ_ROUTER) {
            out.from = parts->front().to_string();
            parts->erase(parts->begin());
        } else {
            const std::uint32_t id = parts->front().routing_id();
            out.from = bytes({int(id >> 24), int((id >> 16) & 0xFF),
                              int((id >> 8) & 0xFF), int(id & 0xFF)});
        }
        out.frames = to_frames(*parts);
        return out;
    }

    void send(const quorvex::remote_identity_t &to, const frames_t &frames)
    {
        auto mmsg = to_multipart(frames);
        quorvex::send_serverish(m_sock, mmsg, to);
    }

    // True when nothing arrives for SILENCE.
    bool silent() { return !readable_within(m_sock, SILENCE); }

  private:
    int m_type;
    zmq::socket_t m_sock;
    std::string m_endpoint;
};

} // namespace qvtest
