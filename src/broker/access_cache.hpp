// SPDX-License-Identifier: MIT
// The access cache: with a policy, what the broker keeps of each peer it
// heard from: its identity (User-Id and Peer-Address, read from its
// connection once), the name its lines show, and the policy's answers for
// it, all of one generation of the policy; and the entry of the sender of
// the message being handled.
// Invariant: every entry of the current generation holds answers the policy
// gave at that generation, at most `services` of them, for distinct names
// of at most `name_max` bytes; past `max` entries beyond the workers', those
// of peers that are not workers are let go; between two messages there is
// no current entry. Only these calls change an entry.
#pragma once

#include "broker/keys.hpp"

#include <quorvex/broker.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

class access_cache_t {
  public:
    // Entries kept for peers beyond those that are workers; answers kept per
    // peer (the latest ones) for names of at most `name_max` bytes (a
    // longer one is asked each time); messages after which a user id that
    // the cache need not compare with every message is compared again.
    access_cache_t(std::size_t max, std::size_t services, std::size_t name_max,
                   std::uint32_t epoch_messages)
        : m_max(max), m_services(services), m_name_max(name_max),
          m_epoch_messages(epoch_messages)
    {}

    // A policy is set (or none, generation 0): nothing kept holds.
    void reset(std::uint64_t generation)
    {
        m_entries.clear();
        m_current = nullptr;
        m_generation = generation;
    }

    // The policy's generation is `generation`: true when it has changed
    // since the cache last saw it (the kept answers renew themselves at
    // their peer's next message).
    bool generation(std::uint64_t generation) noexcept
    {
        if (generation == m_generation) {
            return false;
        }
        m_generation = generation;
        return true;
    }

    // Counts a message; every `epoch_messages` of them, and at every round
    // (next_epoch), every user id is due to be compared again.
    void count_message() noexcept
    {
        if (++m_messages == m_epoch_messages) {
            m_messages = 0;
            ++m_epoch;
        }
    }
    void next_epoch() noexcept { ++m_epoch; }

    // Whether the user id of `sender`'s message must be compared with the
    // one kept: when nothing is kept, it was compared in another epoch, or
    // another connection may hold the routing id now (`claimable`).
    bool due(const remote_identity_t &sender, bool claimable)
    {
        const auto it = m_entries.find(sender);
        m_found = it != m_entries.end() ? &it->second : nullptr;
        return m_found == nullptr || m_found->checked_epoch != m_epoch || claimable;
    }

    // After due(): whether the entry kept for the sender is of another user
    // id than `user_id`, the one of its message; then it is let go.
    bool taken_over(const remote_identity_t &sender, std::string_view user_id)
    {
        if (m_found == nullptr || m_found->peer.user_id == user_id) {
            return false;
        }
        m_entries.erase(sender);
        m_found = nullptr;
        return true;
    }

    // After due(): the entry of `sender`, made anew of `peer` if none is
    // kept, stamped as compared in this epoch. `is_worker(id)` tells the
    // entries that a full cache keeps.
    template <typename is_worker_t>
    void compared(const remote_identity_t &sender, broker_peer_t &&peer,
                  const broker_policy_t &policy, std::size_t workers,
                  is_worker_t is_worker)
    {
        if (m_found == nullptr) {
            if (m_entries.size() >= m_max + workers) {
                for (auto at = m_entries.begin(); at != m_entries.end();) {
                    at = is_worker(at->first) ? std::next(at) : m_entries.erase(at);
                }
            }
            entry_t entry;
            entry.peer = std::move(peer);
            entry.shown = policy.name(entry.peer);
            entry.generation = m_generation;
            m_found = &m_entries.emplace(sender, std::move(entry)).first->second;
        }
        m_found->checked_epoch = m_epoch;
    }

    // After due() and compared(): the sender's entry becomes the current
    // one, renewed if it is of another generation, and marked as used in
    // heartbeat round `round`.
    void enter(const broker_policy_t &policy, std::uint64_t round)
    {
        entry_t &entry = *m_found;
        if (entry.generation != m_generation) {
            entry.generation = m_generation;
            entry.answers.clear();
            entry.shown = policy.name(entry.peer);
        }
        entry.used_round = round;
        m_current = &entry;
        m_found = nullptr;
    }

    // The message has been handled.
    void leave() noexcept { m_current = nullptr; }

    // Whether the current sender may do `what` with `service`, as the
    // policy answers, kept where it is worth it.
    bool allows(const broker_policy_t &policy, broker_access_t what,
                std::string_view service)
    {
        entry_t &entry = *m_current;
        // Once per READY: nothing to keep. A request answer for an "mmi."
        // name (asked by mmi.service) is not kept either, so that request
        // names and MMI names never meet and one list holds the answers of
        // both.
        if (what == broker_access_t::serve ||
            (what == broker_access_t::request && service.size() >= 4 &&
             service.substr(0, 4) == "mmi.")) {
            return policy.allows(entry.peer, what, service);
        }
        for (const auto &answer : entry.answers) {
            if (answer.first == service) {
                return answer.second;
            }
        }
        const bool allowed = policy.allows(entry.peer, what, service);
        if (service.size() > m_name_max) {
            return allowed;
        }
        if (entry.answers.size() >= m_services) {
            entry.answers.erase(entry.answers.begin());
        }
        entry.answers.emplace_back(std::string(service), allowed);
        return allowed;
    }

    // The name the current sender's lines show.
    const std::string &shown() const noexcept { return m_current->shown; }

    // At a heartbeat round (`round`, counted already): lets go of the
    // entries used neither in it nor in the one before, of peers silent for
    // a whole round, unless `is_worker(id)`.
    template <typename is_worker_t>
    void sweep(std::uint64_t round, is_worker_t is_worker)
    {
        for (auto at = m_entries.begin(); at != m_entries.end();) {
            at = at->second.used_round + 1 >= round || is_worker(at->first)
                     ? std::next(at)
                     : m_entries.erase(at);
        }
    }

    std::size_t size() const noexcept { return m_entries.size(); }
    std::size_t count(const std::string &sender) const
    {
        return m_entries.count(sender);
    }
    // The answers kept for `sender`.
    std::size_t answers(const std::string &sender) const
    {
        const auto it = m_entries.find(sender);
        return it == m_entries.end() ? 0 : it->second.answers.size();
    }

    // Whether the invariant holds (for the tests and debug builds).
    bool check(std::size_t workers) const
    {
        if (m_current != nullptr || m_entries.size() > m_max + workers) {
            return false;
        }
        return std::all_of(m_entries.begin(), m_entries.end(), [&](const auto &e) {
            const entry_t &entry = e.second;
            std::set<std::string_view> names;
            for (const auto &answer : entry.answers) {
                if (answer.first.size() > m_name_max ||
                    !names.insert(answer.first).second) {
                    return false;
                }
            }
            return entry.answers.size() <= m_services &&
                   entry.generation <= m_generation &&
                   entry.checked_epoch <= m_epoch;
        });
    }

  private:
    struct entry_t {
        broker_peer_t peer;
        std::string shown;
        std::uint64_t generation = 0;
        // The epoch in which the message's user id was last compared with
        // the kept one.
        std::uint64_t checked_epoch = 0;
        // The heartbeat round of its peer's latest message.
        std::uint64_t used_round = 0;
        // Services asked about (request or MMI), with their answers.
        std::vector<std::pair<std::string, bool>> answers;
    };

    std::unordered_map<std::string, entry_t, key_hash_t> m_entries;
    entry_t *m_current = nullptr; // the sender's, while its message is handled
    entry_t *m_found = nullptr;   // between due() and enter()
    std::uint64_t m_generation = 0;
    std::uint64_t m_epoch = 1;
    std::uint32_t m_messages = 0;
    std::size_t m_max;
    std::size_t m_services;
    std::size_t m_name_max;
    std::uint32_t m_epoch_messages;
};

} // namespace quorvex
