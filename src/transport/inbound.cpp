// SPDX-License-Identifier: MIT
// The broker's received message: what it lets go of when cleared, its
// prefetch hints, its copies and a second message sharing its storage.
#include "transport/inbound.hpp"

#include "bytes.hpp"

#include <algorithm>

namespace quorvex {

void inbound_t::release() noexcept
{
    // A frame of a few bytes is held inside its message (libzmq keeps up to
    // 33 bytes there on 64-bit builds); the receive that reuses the slot
    // closes it first, as does the message's end. Until then it holds only a
    // reference to its connection's metadata (or, sent without a copy by an
    // inproc peer, that peer's buffer), for at most KEEP_FRAMES slots of
    // each message kept. Larger frames, and a packed frame, are let go now.
    const bool one_per_frame = m_views.size() == m_nparts;
    for (std::size_t i = 0; i < m_nparts; ++i) {
        if (!one_per_frame || m_views[i].size() > SMALL_FRAME) {
            // Closing a valid message cannot fail; an empty one takes its place.
            zmq_msg_close(m_parts[i].handle());
            zmq_msg_init(m_parts[i].handle());
        }
    }
    m_nparts = 0;
    m_views.clear();
    // A message of very many frames leaves no large capacity behind.
    if (m_views.capacity() > KEEP_FRAMES) {
        std::vector<std::string_view>().swap(m_views);
    }
    if (m_parts.size() > KEEP_FRAMES) {
        std::vector<zmq::message_t>().swap(m_parts);
    }
}

void inbound_t::prefetch_frames() const noexcept
{
    prefetch_range(m_parts.data(), std::min<std::size_t>(m_nparts, PREFETCH_FRAMES) *
                                       sizeof(zmq::message_t));
    prefetch_range(m_views.data(),
                   std::min<std::size_t>(m_views.size(), PREFETCH_VIEWS) *
                       sizeof(std::string_view));
}

void inbound_t::prefetch_bytes() const noexcept
{
    if (m_views.empty() || m_views.size() == m_nparts) {
        return; // one part per frame: its bytes stay where they are
    }
    // The frames of a packed frame lie one after the other.
    const char *from = m_views.front().data();
    const std::size_t size = static_cast<std::size_t>(m_views.back().data() - from) +
                             m_views.back().size();
    prefetch_range(from, std::min(size, PREFETCH_BYTES));
}

void inbound_t::copy_to(zmq::multipart_t &mmsg, std::size_t from) const
{
    for (std::size_t i = from; i < m_views.size(); ++i) {
        mmsg.addmem(m_views[i].data(), m_views[i].size());
    }
}

void inbound_t::share_to(inbound_t &out)
{
    out.clear();
    try {
        while (out.m_parts.size() < m_nparts) {
            out.m_parts.emplace_back();
        }
        out.m_views.reserve(m_views.size());
        for (std::size_t i = 0; i < m_nparts; ++i) {
            out.m_parts[i].copy(m_parts[i]);
            out.m_nparts = i + 1;
        }
        // A view lies in its own part (ROUTER: one per frame) or in the one
        // packed part (SERVER); a small part's bytes were copied elsewhere,
        // so each view is found again by its offset.
        const bool one_per_frame = m_views.size() == m_nparts;
        for (std::size_t i = 0; i < m_views.size(); ++i) {
            const std::size_t part = one_per_frame ? i : 0;
            const std::string_view view = m_views[i];
            const char *base = static_cast<const char *>(m_parts[part].data());
            const char *to = static_cast<const char *>(out.m_parts[part].data());
            out.m_views.emplace_back(view.empty() ? to : to + (view.data() - base),
                                     view.size());
        }
    } catch (...) {
        out.clear();
        throw;
    }
}

} // namespace quorvex
