// SPDX-License-Identifier: MIT
// What the rooms of the broker share: the small helpers of its protocol, the
// byte accounting's costs, and the bounds of its kept storage. Each room is
// one .cpp file of this directory; Broker's members are spread over them by
// job, and this header holds nothing that has state.
#pragma once

#include "broker/impl.hpp"

#include "bytes.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvex {

namespace {

// Peer bytes as a log line shows them: escaped, and cut after SHOWN_MAX
// bytes, so that a peer's megabyte of garbage costs a short line.
constexpr std::size_t SHOWN_MAX = 256;

// Whether `frame` holds exactly the protocol string `text`. The length of
// `text` is known where this is inlined, and so is the comparison.
inline bool is(std::string_view frame, const char *text)
{
    const std::size_t n = std::char_traits<char>::length(text);
    return frame.size() == n && std::memcmp(frame.data(), text, n) == 0;
}

// Service names and worker identities that begin with "mmi." belong to the
// broker's own services (MMI).
inline bool is_internal(std::string_view name)
{
    return name.size() >= 4 && std::memcmp(name.data(), "mmi.", 4) == 0;
}

// The heartbeat deadline after `heartbeat_at` has been reached at `now`. It
// moves on only once reached, so a busy broker still heartbeats on time; after
// a stall it restarts from `now` instead of firing the missed rounds at once.
inline time_unit_t next_heartbeat(time_unit_t heartbeat_at, time_unit_t now,
                                  time_unit_t interval)
{
    const time_unit_t next = heartbeat_at + interval;
    return next > now ? next : now + interval;
}

// A timeout as the system's waits and ZMQ_RCVTIMEO take it: milliseconds in
// an int, the longest ones cut to INT_MAX.
inline int timeout_ms(time_unit_t timeout)
{
    return static_cast<int>(std::min<time_unit_t::rep>(timeout.count(), INT_MAX));
}

// What a queued request counts against max_queued_bytes: its frames and its
// client's identity, and an allowance for the memory around them; what a
// service record counts while it has no worker: its name twice (key and
// record) and an allowance.
constexpr std::size_t FRAME_COST = 64;
constexpr std::size_t REQUEST_COST = 512;
constexpr std::size_t SERVICE_COST = 512;

// The cost of `msg` queued for `client`.
inline std::size_t request_cost(const inbound_t &msg,
                                const remote_identity_t &client)
{
    std::size_t cost = REQUEST_COST + client.size();
    for (std::size_t i = 0; i < msg.size(); ++i) {
        cost += msg[i].size() + FRAME_COST;
    }
    return cost;
}

inline std::size_t service_cost(std::string_view name)
{
    return 2 * name.size() + SERVICE_COST;
}

// `share` per cent of `bound` (0: none), at least 1.
inline std::size_t share_of(std::size_t bound, unsigned share)
{
    if (bound == 0 || share == 0) {
        return 0;
    }
    return std::max<std::size_t>(bound / 100 * share + bound % 100 * share / 100, 1);
}

// The longest identity a libzmq socket can give itself (ZMQ_ROUTING_ID); with
// a bound on worker records, a peer that speaks the transport's handshake
// itself gets no record for a longer one.
constexpr std::size_t IDENTITY_MAX = 255;

// The access cache's bounds (access_cache.hpp). Entries kept for peers beyond those
// that are workers: past it, those of peers that are not workers are let go (their
// next message asks anew). Besides, every heartbeat round lets go of the entries of
// peers that are not workers and sent nothing for a whole round, mostly peers gone.
constexpr std::size_t ACCESS_MAX = 16384;
// Answers kept per peer, the latest ones, for names of at most
// ACCESS_NAME_MAX bytes (a longer one is asked each time): with identities
// of at most IDENTITY_MAX bytes an entry stays within a few KiB.
constexpr std::size_t ACCESS_SERVICES = 8;
constexpr std::size_t ACCESS_NAME_MAX = 255;
// Messages after which a generated routing id's user id is compared again,
// even within one heartbeat round.
constexpr std::uint32_t ACCESS_EPOCH_MESSAGES = 65536;

// Options of the libzmq that scripts/setup.sh builds, by number: the libzmq
// that runs may be another than the one whose headers the library was built
// with (RUNPATH and LD_LIBRARY_PATH can bring in any), so the broker asks the
// socket what it accepts rather than the headers.
constexpr int MAXMSGFRAMES_OPTION = 4001;
constexpr int ROUTER_GENERATED_IDS_OPTION = 4004;
#ifdef ZMQ_MAXMSGFRAMES
static_assert(ZMQ_MAXMSGFRAMES == MAXMSGFRAMES_OPTION, "libzmq's option moved");
#endif
#ifdef ZMQ_ROUTER_GENERATED_IDS
static_assert(ZMQ_ROUTER_GENERATED_IDS == ROUTER_GENERATED_IDS_OPTION,
              "libzmq's option moved");
#endif

// Sets the int option `option` of `sock`; false when the running libzmq does
// not know it (EINVAL). Other failures throw zmq::error_t.
inline bool set_int_option(zmq::socket_t &sock, int option, int value)
{
    if (zmq_setsockopt(sock.handle(), option, &value, sizeof value) == 0) {
        return true;
    }
    if (zmq_errno() != EINVAL) {
        throw zmq::error_t();
    }
    return false;
}

// Whether the running libzmq knows the int option `option` of `sock`.
inline bool has_int_option(zmq::socket_t &sock, int option)
{
    int value = 0;
    std::size_t size = sizeof value;
    return zmq_getsockopt(sock.handle(), option, &value, &size) == 0;
}

// The most records of dispatched requests the broker keeps for reuse.
constexpr std::size_t SPARE_MAX = 1024;

// The socket, once it is known to be one a broker serves.
inline zmq::socket_t &broker_socket(zmq::socket_t &sock)
{
    const int type = sock.get(zmq::sockopt::type);
    if (type != ZMQ_SERVER && type != ZMQ_ROUTER) {
        throw std::runtime_error("quorvex::Broker requires SERVER or ROUTER socket");
    }
    return sock;
}

} // namespace

} // namespace quorvex
