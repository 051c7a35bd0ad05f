// SPDX-License-Identifier: MIT
// The client share (broker_limits_t::max_client_share): what each client's
// waiting requests take of the queues, so that no client fills them alone.
// Invariant: exactly the clients with waiting requests that count in their
// share have an entry, and each entry's counts are the sums of those
// requests; the nodes of entries let go are kept for reuse (at most
// SPARE_MAX), so that a returning client's entry allocates nothing.
#pragma once

#include "broker/keys.hpp"

#include "bytes.hpp"

#include <quorvex/util.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

class client_share_t {
  public:
    // `queued` and `bytes` are the bounds of one client (0: none).
    client_share_t(std::size_t queued, std::size_t bytes, std::size_t spare_max)
        : m_share_queued(queued), m_share_bytes(bytes), m_spare_max(spare_max)
    {}

    // Whether either bound is set.
    bool sharing() const noexcept
    {
        return m_share_queued != 0 || m_share_bytes != 0;
    }

    // Whether `client` may queue one more request of `cost` under its share.
    bool left(const remote_identity_t &client, std::size_t cost)
    {
        const auto it = find(client);
        if (it == m_clients.end()) {
            return true; // its first waiting request
        }
        const load_t &load = it->second;
        return (m_share_queued == 0 || load.queued < m_share_queued) &&
               (m_share_bytes == 0 || load.bytes + cost <= m_share_bytes);
    }

    // One request of `cost` waits for `client`.
    void add(const remote_identity_t &client, std::size_t cost)
    {
        auto it = find(client);
        if (it == m_clients.end()) {
            if (m_spare.empty()) {
                it = m_clients.emplace(m_key, load_t{}).first;
            } else {
                auto &node = m_spare.back();
                node.key() = m_key;
                node.mapped() = load_t{};
                it = m_clients.insert(std::move(node)).position;
                m_spare.pop_back();
            }
        }
        it->second.queued++;
        it->second.bytes += cost;
    }

    // One request of `cost` of `client` waits no more.
    void remove(const remote_identity_t &client, std::size_t cost)
    {
        const auto it = find(client);
        if (it == m_clients.end()) {
            return;
        }
        load_t &load = it->second;
        load.queued--;
        load.bytes -= cost;
        if (load.queued == 0) {
            auto node = m_clients.extract(it);
            if (m_spare.size() < m_spare_max) {
                try {
                    m_spare.push_back(std::move(node));
                } catch (const std::bad_alloc &) {
                    // Let go with the handle instead.
                }
            }
        }
    }

    // How many clients have waiting requests in their share.
    std::size_t clients() const noexcept { return m_clients.size(); }

    // What `client`'s waiting requests take: {requests, bytes}.
    std::pair<std::size_t, std::size_t> load(const std::string &client) const
    {
        const auto it = m_clients.find(client);
        return it == m_clients.end() ? std::pair<std::size_t, std::size_t>{0, 0}
                                     : std::pair<std::size_t, std::size_t>{
                                           it->second.queued, it->second.bytes};
    }

    // Whether the invariant holds (for the tests and debug builds): no entry
    // without a request, and no more spare nodes than the bound.
    bool check() const
    {
        return m_spare.size() <= m_spare_max &&
               std::none_of(m_clients.begin(), m_clients.end(),
                            [](const auto &e) { return e.second.queued == 0; });
    }

  private:
    struct load_t {
        std::size_t queued = 0;
        std::size_t bytes = 0;
    };
    using map_t = std::unordered_map<std::string, load_t, key_hash_t>;

    map_t::iterator find(const remote_identity_t &client)
    {
        assign_bytes(m_key, client.data(), client.size());
        return m_clients.find(m_key);
    }

    map_t m_clients;
    std::vector<map_t::node_type> m_spare;
    std::string m_key; // a client looked up, its storage kept
    std::size_t m_share_queued;
    std::size_t m_share_bytes;
    std::size_t m_spare_max;
};

} // namespace quorvex
