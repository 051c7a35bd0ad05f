// SPDX-License-Identifier: MIT
// The access policy file of quorvex_broker: which CURVE keys may serve and
// ask which services. A TOML file, one table per named key:
//
//   # The billing team's worker and its front end.
//   [peers.billing-worker]
//   key = "Z85 public key, 40 characters"
//   serve = ["billing"]
//
//   [peers.shop]
//   key = "..."
//   request = ["billing", "echo"]
//   mmi = true
//
//   # Optional: what an admitted key that no table names may do.
//   [default]
//   request = ["echo"]
//
// `serve` and `request` list service names, "*" standing for every service;
// `mmi` (default false) lets the key ask the broker's own services. A key
// may do nothing that its table does not say; without [default], a key no
// table names may do nothing. Names show in the broker's log instead of the
// key. Every mistake is reported as "FILE:LINE: what is wrong".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <toml.hpp>

#include <quorvex/broker.hpp>

#include "zap_allowlist.hpp"

namespace example {

// What one key may do.
struct access_rights_t {
    std::string name; // its table's name ("" for [default])
    std::set<std::string> serve, request;
    bool serve_any = false, request_any = false;
    bool mmi = false;
};

// A policy file as read: the rights of every named key (by Z85 text), and
// those of any other admitted key, if given.
struct access_rules_t {
    std::map<std::string, access_rights_t> keys;
    bool has_default = false;
    access_rights_t fallback;
};

namespace detail {

[[noreturn]] inline void policy_error(const std::string &path,
                                      std::uint_least32_t line,
                                      const std::string &what)
{
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

// A list of service names, `what` naming it in errors.
inline void read_services(const std::string &path, const toml::value &list,
                          const std::string &what, std::set<std::string> &names,
                          bool &any)
{
    if (!list.is_array())
        policy_error(path, list.location().line(),
                     what + " must be a list of service names");
    for (const toml::value &item : list.as_array()) {
        if (!item.is_string() || item.as_string().str.empty())
            policy_error(path, item.location().line(),
                         what + " must hold service names (non-empty strings)");
        const std::string &name = item.as_string().str;
        if (name == "*")
            any = true;
        else
            names.insert(name);
    }
}

inline access_rights_t read_rights(const std::string &path, const toml::value &table,
                                   const std::string &name, bool needs_key,
                                   std::string &key)
{
    access_rights_t rights;
    rights.name = name;
    const std::string where = needs_key ? "[peers." + name + "]" : "[default]";
    if (!table.is_table())
        policy_error(path, table.location().line(), where + " must be a table");
    for (const auto &entry : table.as_table()) {
        const std::string &field = entry.first;
        const toml::value &v = entry.second;
        if (field == "key" && needs_key) {
            if (!v.is_string())
                policy_error(path, v.location().line(), "key must be a string");
            key = v.as_string().str;
            try {
                decode_key(key, "key");
            } catch (const std::runtime_error &) {
                policy_error(path, v.location().line(),
                             "the key of " + where +
                                 " is not a Z85 CURVE public key");
            }
        } else if (field == "serve") {
            read_services(path, v, "serve", rights.serve, rights.serve_any);
        } else if (field == "request") {
            read_services(path, v, "request", rights.request, rights.request_any);
        } else if (field == "mmi") {
            if (!v.is_boolean())
                policy_error(path, v.location().line(), "mmi must be true or false");
            rights.mmi = v.as_boolean();
        } else {
            policy_error(path, v.location().line(),
                         "unknown setting '" + field + "' in " + where +
                             " (key, serve, request, mmi)");
        }
    }
    if (needs_key && key.empty())
        policy_error(path, table.location().line(), where + " has no key");
    return rights;
}

} // namespace detail

// Reads the policy file `path`. Throws std::runtime_error "PATH:LINE: what"
// for any mistake (or "cannot read PATH").
inline access_rules_t read_access_rules(const std::string &path)
{
    check_not_writable_by_others(path);
    toml::value root;
    try {
        root = toml::parse(path);
    } catch (const toml::syntax_error &e) {
        // toml11 explains over several lines; the first says what is wrong.
        std::string what = e.what();
        what = what.substr(0, what.find('\n'));
        if (what.compare(0, 8, "[error] ") == 0)
            what = what.substr(8);
        detail::policy_error(path, e.location().line(), what);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("cannot read " + path);
    }
    access_rules_t rules;
    // key -> the name and table that has it, for duplicates. A value's line
    // is counted from the start of the file each time it is asked for, so
    // lines are asked for only to report a mistake: a policy of many keys
    // still reads in linear time.
    std::map<std::string, std::pair<std::string, const toml::value *>> named;
    for (const auto &entry : root.as_table()) {
        const toml::value &v = entry.second;
        if (entry.first == "default") {
            std::string unused;
            rules.fallback = detail::read_rights(path, v, "", false, unused);
            rules.has_default = true;
        } else if (entry.first == "peers") {
            if (!v.is_table())
                detail::policy_error(path, v.location().line(),
                                     "peers must be tables, [peers.NAME]");
            for (const auto &peer : v.as_table()) {
                std::string key;
                access_rights_t rights =
                    detail::read_rights(path, peer.second, peer.first, true, key);
                const auto twice = named.find(key);
                if (twice != named.end()) {
                    // Tables come in no set order: the later one is named.
                    const auto &[other, other_table] = twice->second;
                    const auto line = peer.second.location().line();
                    const auto other_line = other_table->location().line();
                    const bool later = line > other_line;
                    detail::policy_error(path, later ? line : other_line,
                                         "[peers." + (later ? peer.first : other) +
                                             "] has the key of [peers." +
                                             (later ? other : peer.first) + "]");
                }
                named.emplace(key, std::make_pair(peer.first, &peer.second));
                rules.keys[key] = std::move(rights);
            }
        } else {
            detail::policy_error(path, v.location().line(),
                                 "unknown table or setting '" + entry.first +
                                     "' (peers.NAME, default)");
        }
    }
    return rules;
}

// The broker's policy from such rules, replaced whole at a reload while the
// broker asks it on its own thread.
class file_policy : public quorvex::broker_policy_t {
  public:
    explicit file_policy(access_rules_t rules)
        : m_rules(std::make_shared<const access_rules_t>(std::move(rules)))
    {}

    void replace(access_rules_t rules)
    {
        auto next = std::make_shared<const access_rules_t>(std::move(rules));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rules.swap(next);
        }
        m_generation.fetch_add(1);
    }

    bool allows(const quorvex::broker_peer_t &peer, quorvex::broker_access_t what,
                std::string_view service) const override
    {
        const auto rules = current();
        const auto it = rules->keys.find(peer.user_id);
        const access_rights_t *rights = it != rules->keys.end() ? &it->second
                                        : rules->has_default    ? &rules->fallback
                                                                : nullptr;
        if (rights == nullptr)
            return false;
        const std::string name(service);
        switch (what) {
        case quorvex::broker_access_t::serve:
            return rights->serve_any || rights->serve.count(name) > 0;
        case quorvex::broker_access_t::request:
            return rights->request_any || rights->request.count(name) > 0;
        case quorvex::broker_access_t::mmi:
            return rights->mmi;
        }
        return false;
    }

    std::uint64_t generation() const override { return m_generation.load(); }

    // The key's name and its key, or the key alone for one no table names.
    std::string name(const quorvex::broker_peer_t &peer) const override
    {
        const auto rules = current();
        const auto it = rules->keys.find(peer.user_id);
        const std::string who = peer.user_id.empty() ? "(no key)" : peer.user_id;
        return it != rules->keys.end() ? it->second.name + " (" + who + ")" : who;
    }

    std::size_t size() const { return current()->keys.size(); }

  private:
    std::shared_ptr<const access_rules_t> current() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rules;
    }

    mutable std::mutex m_mutex;
    std::shared_ptr<const access_rules_t> m_rules;
    std::atomic<std::uint64_t> m_generation{0};
};

} // namespace example
