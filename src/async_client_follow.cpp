// SPDX-License-Identifier: MIT
// The async client following a broker set that DNS names.
#include "async_client_impl.hpp"

#include <algorithm>
#include <stdexcept>

namespace quorvex {

void async_client_t::impl_t::follow_set()
{
    if (!m_set) {
        return;
    }
    if (m_set->generation() != m_set_seen) {
        const std::vector<std::string> now = m_set->endpoints(m_set_seen);
        for (std::size_t i = 0; i < m_brokers.size(); ++i) {
            const bool gone =
                std::find(now.begin(), now.end(), m_brokers[i]) == now.end();
            if (gone != m_broker_gone[i]) {
                m_log.info(std::string(gone ? "client leaves " : "client joins ") +
                           m_brokers[i]);
            }
            m_broker_gone[i] = gone;
        }
        for (const auto &address : now) {
            if (std::find(m_brokers.begin(), m_brokers.end(), address) !=
                m_brokers.end()) {
                continue;
            }
            m_log.info("client joins " + address);
            // A slot of a broker that left and has no lane left is taken
            // again: where addresses change with every restart (pods), the
            // list stays as long as the set.
            std::size_t slot = 0;
            while (slot < m_brokers.size() &&
                   (!m_broker_gone[slot] ||
                    std::any_of(m_lanes.begin(), m_lanes.end(),
                                [slot](const std::unique_ptr<lane_t> &lane) {
                                    return lane->broker == slot;
                                }))) {
                ++slot;
            }
            if (slot == m_brokers.size()) {
                m_brokers.push_back(address);
                m_broker_gone.push_back(false);
            } else {
                m_brokers[slot] = address;
                m_broker_gone[slot] = false;
            }
        }
        m_draining = true;
    }
    if (!m_draining) {
        return;
    }
    // Lanes of a broker that left: the idle ones close now, the busy ones
    // once their request is done (receive() keeps them out of m_idle).
    m_draining = false;
    for (std::size_t i = 0; i < m_lanes.size();) {
        lane_t *lane = m_lanes[i].get();
        if (!m_broker_gone[lane->broker]) {
            ++i;
        } else if (in_use(lane)) {
            m_draining = true;
            ++i;
        } else {
            retire(lane); // moves the last lane to i
        }
    }
}

std::size_t async_client_t::impl_t::live_broker(std::size_t from) const
{
    for (std::size_t n = 0; n < m_brokers.size(); ++n) {
        const std::size_t i = (from + n) % m_brokers.size();
        if (!m_broker_gone[i]) {
            return i;
        }
    }
    throw std::runtime_error("no broker in its broker set");
}

} // namespace quorvex
