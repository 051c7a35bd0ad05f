// SPDX-License-Identifier: MIT
// The redelivery ledger: the deleted workers whose request was queued again,
// each with the user id of its connection, so that a late reply of theirs
// may still answer the request first, from that connection only; and, in
// each request, the marks that say whose late reply it awaits and whether
// one has answered it (the first reply wins, the rest are dropped).
// Invariant: every key of the ledger names a request that lists the key in
// its marks; a request lists only keys of the ledger that name it, or keys
// that a later request took over. Only the ledger changes the marks.
#pragma once

#include "broker/keys.hpp"

#include "bytes.hpp"

#include <quorvex/util.hpp>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

template <typename request_t> class redelivery_ledger_t;

// What a request keeps for the ledger. Its members are the ledger's alone.
class ledger_marks_t {
  public:
    // Whether a deleted holder's late reply may still answer the request.
    bool orphaned() const noexcept { return !m_holders.empty(); }
    // Whether a late reply has answered the request while it is held again.
    bool answered() const noexcept { return m_answered; }

  private:
    template <typename request_t> friend class redelivery_ledger_t;
    std::vector<remote_identity_t> m_holders; // its keys in the ledger
    bool m_answered = false;
};

// `request_t` has a member `marks` of type ledger_marks_t.
template <typename request_t> class redelivery_ledger_t {
  public:
    struct entry_t {
        request_t *request = nullptr;
        std::string user_id; // of the deleted holder's connection
    };

    // `holder`, of user id `user_id`, was deleted while it held `request`,
    // which is queued again. Without the memory for it nothing is kept, and
    // such a late reply is dropped as a stranger's.
    void orphan(request_t &request, const remote_identity_t &holder,
                const std::string &user_id)
    {
        try {
            entry_t entry{&request, user_id};
            request.marks.m_holders.push_back(holder);
            try {
                m_entries[holder] = std::move(entry);
            } catch (...) {
                request.marks.m_holders.pop_back();
                throw;
            }
        } catch (const std::bad_alloc &) {
        }
    }

    // The request that a deleted worker of identity `holder` left, if any.
    const entry_t *find(const remote_identity_t &holder)
    {
        assign_bytes(m_key, holder.data(), holder.size());
        const auto it = m_entries.find(m_key);
        return it == m_entries.end() ? nullptr : &it->second;
    }

    // `request` takes no late reply any more: its keys leave the ledger.
    void forget(request_t &request)
    {
        for (const remote_identity_t &id : request.marks.m_holders) {
            const auto it = m_entries.find(id);
            // A later record may have taken the key over.
            if (it != m_entries.end() && it->second.request == &request) {
                m_entries.erase(it);
            }
        }
        request.marks.m_holders.clear();
    }

    // A late reply has answered `request`, which a worker holds again: that
    // worker's reply goes nowhere.
    void answer(request_t &request)
    {
        forget(request);
        request.marks.m_answered = true;
    }

    // `request`'s record is kept for reuse: nothing of it stays.
    void release(request_t &request)
    {
        if (request.marks.orphaned()) {
            forget(request);
        }
        request.marks.m_answered = false;
    }

    std::size_t size() const noexcept { return m_entries.size(); }
    std::size_t count(const std::string &holder) const
    {
        return m_entries.count(holder);
    }

    // Whether the invariant holds (for the tests and debug builds), with
    // `exists(request)` telling whether a request is waiting or held.
    template <typename exists_t> bool check(exists_t exists) const
    {
        return std::all_of(m_entries.begin(), m_entries.end(), [&](const auto &e) {
            const auto &by = e.second.request->marks.m_holders;
            return std::find(by.begin(), by.end(), e.first) != by.end() &&
                   exists(e.second.request);
        });
    }

  private:
    std::unordered_map<std::string, entry_t, key_hash_t> m_entries;
    std::string m_key; // a holder looked up, its storage kept
};

} // namespace quorvex
