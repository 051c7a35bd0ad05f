// SPDX-License-Identifier: MIT
// The table of services: every service record by name, and the one found
// last, as requests mostly name the service of the one before.
// Invariant (check()): every record's name is its key; the one found last
// is a record of the table or none. Only these calls add or erase records.
#pragma once

#include "broker/keys.hpp"
#include "broker/records.hpp"

#include "bytes.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvex {

class service_table_t {
  public:
    using map_t = std::unordered_map<std::string, service_record_t, key_hash_t>;

    service_record_t *find(std::string_view name)
    {
        if (m_last != nullptr && m_last->name == name) {
            return m_last;
        }
        assign_bytes(m_key, name.data(), name.size());
        const auto it = m_services.find(m_key);
        if (it == m_services.end()) {
            return nullptr;
        }
        m_last = &it->second;
        return m_last;
    }
    // The record of `name`, made if there is none (`made` then says so).
    service_record_t &require(std::string_view name, bool &made)
    {
        made = false;
        if (service_record_t *known = find(name)) {
            return *known;
        }
        service_record_t &srv = m_services[m_key];
        try {
            srv.name = m_key;
        } catch (...) {
            m_services.erase(m_key);
            throw;
        }
        made = true;
        return srv;
    }
    // Forgets `srv`, which no request and no worker refers to.
    void erase(service_record_t &srv)
    {
        if (&srv == m_last) {
            m_last = nullptr;
        }
        m_services.erase(m_services.find(srv.name));
    }

    // Calls `f(service_record_t &)` for every record; `f` erases none.
    template <typename f_t> void each(f_t f)
    {
        for (auto &entry : m_services) {
            f(entry.second);
        }
    }
    // The records, to read (stats, checks).
    const map_t &records() const noexcept { return m_services; }

    // Whether the invariant holds (for the tests and debug builds).
    bool check() const
    {
        bool last_found = m_last == nullptr;
        for (const auto &entry : m_services) {
            if (entry.first != entry.second.name) {
                return false;
            }
            last_found = last_found || &entry.second == m_last;
        }
        return last_found;
    }

  private:
    // Held by value: a node-based map keeps their addresses, and an
    // insertion that throws leaves the map as it was.
    map_t m_services;
    std::string m_key;                  // a name looked up, its storage kept
    service_record_t *m_last = nullptr; // the one found last
};

} // namespace quorvex
