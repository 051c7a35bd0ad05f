// SPDX-License-Identifier: MIT
// The message the broker receives and forwards in place (inbound_t): the
// storage libzmq filled, shown as views. Its reader and the sends that hand
// it on are in transport/broker_socket.hpp. Private to the library.
#pragma once

#include <quorvex/util.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex {

// What became of a send that must not wait for one peer
// (transport/broker_socket.hpp).
enum class send_result_t;

// One message as the broker received it, without identity and delimiter.
// It keeps the storage libzmq filled, every ROUTER frame or the one packed
// SERVER frame, and shows the frames as views into it: forwarding a body
// copies it once on SERVER (into the packed frame that goes out) and not at
// all on ROUTER. Moving it keeps the views valid; it is reused from message
// to message without allocating once its capacity suffices.
class inbound_t {
  public:
    inbound_t() = default;
    // A moved-from message is empty; the one moved into is cleared first.
    inbound_t(inbound_t &&other) noexcept { swap(other); }
    inbound_t &operator=(inbound_t &&other) noexcept
    {
        swap(other);
        other.clear();
        return *this;
    }
    inbound_t(const inbound_t &) = delete;
    inbound_t &operator=(const inbound_t &) = delete;
    void swap(inbound_t &other) noexcept
    {
        m_parts.swap(other.m_parts);
        std::swap(m_nparts, other.m_nparts);
        m_views.swap(other.m_views);
    }

    std::size_t size() const { return m_views.size(); }
    bool empty() const { return m_views.empty(); }
    // Frame `i` (< size()); valid until the message is cleared, sent or
    // received into.
    std::string_view operator[](std::size_t i) const { return m_views[i]; }
    // The connection's metadata `property` that libzmq gives with the
    // message ("User-Id" as a ZAP handler set it, "Peer-Address", ...):
    // empty when absent. metadata_of is the same without a copy: the text,
    // valid while the message is, or nullptr.
    std::string metadata(const char *property) const
    {
        const char *value = metadata_of(property);
        return value != nullptr ? std::string(value) : std::string();
    }
    const char *metadata_of(const char *property) const noexcept
    {
        if (m_nparts == 0) {
            return nullptr;
        }
        return zmq_msg_gets(m_parts[0].handle(), property);
    }
    // Appends copies of frames [from, size()) to `mmsg`.
    void copy_to(zmq::multipart_t &mmsg, std::size_t from = 0) const;
    // Makes `out` a second message of the same frames, sharing their
    // storage (libzmq counts the references of all but the smallest, which
    // it copies): sending `out` leaves this one whole. Throws zmq::error_t
    // or std::bad_alloc with `out` empty.
    void share_to(inbound_t &out);
    // Hints for a message about to be sent that has waited long enough to
    // have left the processor's cache: prefetch_frames asks for its list of
    // frames, prefetch_bytes, once that list is at hand, for the bytes of a
    // packed frame (which SERVER copies; ROUTER hands its frames on
    // without reading them). Neither changes anything.
    void prefetch_frames() const noexcept;
    void prefetch_bytes() const noexcept;
    // Drops the frames and releases their storage; the capacity stays.
    void clear() noexcept
    {
        if (m_nparts != 0 || !m_views.empty()) {
            release();
        }
    }

  private:
    friend class server_reader_t;
    friend send_result_t try_send_router(zmq::socket_t &, const remote_identity_t &,
                                         std::initializer_list<std::string_view>,
                                         inbound_t *, std::size_t);
    void release() noexcept;
    // The next part to receive into, made once and then reused.
    zmq::message_t &next_part()
    {
        if (m_nparts == m_parts.size()) {
            m_parts.emplace_back();
        }
        return m_parts[m_nparts++];
    }

    // Frames of at most this size are held inside their message by libzmq
    // (up to 33 bytes on 64-bit builds): making one never allocates, and
    // clear() leaves them to the receive that reuses their slot (see
    // release()).
    static constexpr std::size_t SMALL_FRAME = 16;
    // The most frames whose capacity is kept for the next message.
    static constexpr std::size_t KEEP_FRAMES = 256;
    // The most parts, views, and bytes of a packed frame, a prefetch asks
    // for.
    static constexpr std::size_t PREFETCH_FRAMES = 4;
    static constexpr std::size_t PREFETCH_VIEWS = 8;
    static constexpr std::size_t PREFETCH_BYTES = 256;

    // ROUTER: one per frame; SERVER: the packed frame alone. Only the first
    // m_nparts are in use; the rest are kept for reuse (a small frame among
    // them until its slot is received into again).
    std::vector<zmq::message_t> m_parts;
    std::size_t m_nparts = 0;
    std::vector<std::string_view> m_views;
};

} // namespace quorvex
