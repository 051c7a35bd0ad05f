// SPDX-License-Identifier: MIT
// What a broker has done since it started, as a snapshot that can leave the
// broker's thread, and a feed through which a running broker hands recent
// snapshots to other threads (a metrics server, a status page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <quorvex/util.hpp>

namespace quorvex {

// Counters are totals since the broker was constructed; the other figures are
// the state when the snapshot was taken.
struct broker_stats_t {
    // One service's workers and queue.
    struct service_t {
        std::size_t workers_idle = 0; // registered and waiting for work
        std::size_t workers_busy = 0; // registered and holding a request
        std::size_t queued = 0;       // requests waiting for a worker
        std::size_t queued_bytes = 0; // what they count against the
                                      // broker's max_queued_bytes: every
                                      // frame's bytes, 64 per frame, the
                                      // client's identity, 512 each
        std::uint64_t requests = 0;   // client requests received for it
        std::uint64_t replies = 0;    // replies delivered to its clients
    };

    time_unit_t taken_at{0}; // now_ms() when the snapshot was taken

    std::uint64_t requests = 0;         // client requests received, MMI included
    std::uint64_t replies = 0;          // replies delivered to clients, MMI included
    std::uint64_t dispatched = 0;       // requests handed to a worker
    std::uint64_t mmi_queries = 0;      // requests for an "mmi." service
    std::uint64_t invalid_messages = 0; // malformed or out-of-protocol input
    std::uint64_t workers_registered = 0; // READYs accepted
    std::uint64_t workers_expired = 0;    // deleted for silence or a busy timeout
    std::uint64_t workers_disconnected =
        0; // deleted by a DISCONNECT, sent or received
    std::uint64_t workers_unreachable = 0; // deleted as a send to them failed
    std::uint64_t heartbeat_rounds = 0;   // heartbeat rounds over the workers
    std::uint64_t services_forgotten = 0; // unused service records dropped
                                          // past max_unused_services
    std::size_t workers_unregistered = 0; // records without an accepted READY
    std::size_t queued_bytes = 0;         // all services' queued_bytes
    std::size_t service_bytes = 0; // records of services without workers, as
                                   // counted against max_queued_bytes: the
                                   // name twice and 512 each

    // Messages dropped, by reason. Every reason the broker knows is present,
    // with zero when nothing was dropped for it:
    //   queue_full             a request past max_queued_per_service
    //   bytes_full             a request past max_queued_bytes
    //   too_many_frames        a message past max_frames
    //   too_many_workers       a READY past max_workers
    //   too_many_unregistered  an unknown command that would make a record
    //                          past max_unregistered
    //   stale_request          a queued request older than max_request_age
    //   forged_reply           a REPLY for a request its worker does not hold
    //   unroutable             a reply for a client that is gone
    //   peer_full              a reply for a client that does not read
    //   name_too_long          a request or READY naming a service longer
    //                          than max_service_name
    //   too_many_service_workers  a READY past max_workers_per_service
    //   client_share           a request past its client's max_client_share
    //   identity_too_long      a worker command from an identity past 255
    //                          bytes, with max_workers or max_unregistered
    //   refused_ready          a READY the access policy refused (see
    //                          broker_policy_t), answered with DISCONNECT
    //   refused_request        a request the access policy refused
    //   refused_mmi            an MMI query the access policy refused
    std::map<std::string, std::uint64_t> dropped;

    // Every service the broker holds a record of, by name. Names come from
    // peers: escape them before showing them anywhere.
    std::map<std::string, service_t> services;
};

// Hands the latest snapshot from the broker's thread to any other thread.
// The broker publishes at its own pace (never per message); readers take a
// shared pointer to an immutable snapshot and never hold the broker up for
// longer than a pointer copy.
class broker_stats_feed_t {
  public:
    // The latest snapshot, or nullptr before the first one. Any thread.
    std::shared_ptr<const broker_stats_t> latest() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latest;
    }

    // Replaces the latest snapshot. Called by the broker's thread.
    void publish(broker_stats_t stats)
    {
        auto next = std::make_shared<const broker_stats_t>(std::move(stats));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latest = std::move(next);
    }

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const broker_stats_t> m_latest;
};

} // namespace quorvex
