// SPDX-License-Identifier: MIT
// The async client's tagged connections (docs/request-tags.md): one
// connection to a broker that carries request tags takes every request to
// it, each under a tag of its own, and the reply's tag says which request it
// answers. A broker is asked once, on that connection; one that does not
// answer "200" in time is used with lanes, one connection per request.
#include "async_client_impl.hpp"

#include "wire/tags.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvex {

namespace {

const char *const TAG_SERVICE = "mmi.tag";
static_assert(wire::TAG_SERVICE == std::string_view("mmi.tag"));

bool is_frame(const zmq::message_t &frame, std::string_view text)
{
    return frame.size() == text.size() &&
           std::equal(text.begin(), text.end(), frame.data<char>());
}

} // namespace

async_client_t::impl_t::link_t &async_client_t::impl_t::link_of(std::size_t broker)
{
    while (m_links.size() <= broker) {
        m_links.emplace_back();
    }
    link_t &link = m_links[broker];
    if (link.address != m_brokers[broker]) {
        // A slot is given to another address only once no lane of the old
        // one is left: the tagged connection is closed, nothing in flight.
        link = link_t{};
        link.broker = broker;
        link.address = m_brokers[broker];
        if (!m_options.request_tags) {
            link.mode = link_t::mode_t::lanes;
        }
    }
    return link;
}

bool async_client_t::impl_t::in_use(const lane_t *lane) const
{
    if (lane->request) {
        return true;
    }
    const link_t *link = lane->link;
    return link != nullptr && link->conn == lane &&
           (!link->waiting.empty() ||
            std::any_of(link->slots.begin(), link->slots.end(),
                        [](const std::unique_ptr<pending_t> &p) { return !!p; }));
}

bool async_client_t::impl_t::start_tagged(std::unique_ptr<pending_t> p)
{
    link_t &link = link_of(p->broker);
    if (link.mode == link_t::mode_t::unknown) {
        try {
            open_link(p->broker);
        } catch (const std::exception &e) {
            m_log.error("client request failed for " + p->service + ": " + e.what());
            complete(std::move(p), call_status_t::failed);
            return false;
        }
    }
    p->deadline = steady_t::now() + p->options.timeout;
    m_earliest = std::min(m_earliest, p->deadline);
    if (link.mode == link_t::mode_t::asking) {
        link.waiting.push_back(std::move(p));
        return true;
    }
    return send_tagged(link, std::move(p));
}

void async_client_t::impl_t::open_link(std::size_t broker)
{
    link_t &link = link_of(broker);
    lane_t *lane = make_lane(broker, true);
    try {
        zmq::multipart_t query;
        query.addstr(mdp::client::ident);
        query.addstr(TAG_SERVICE);
        really_send(lane->sock, query);
    } catch (...) {
        retire(lane);
        throw;
    }
    lane->link = &link;
    link.conn = lane;
    link.mode = link_t::mode_t::asking;
    // The query has the default timeout of a request.
    link.asked_by = steady_t::now() + m_options.call.timeout;
    m_earliest = std::min(m_earliest, link.asked_by);
    if (m_log.debug_enabled()) {
        m_log.debug("client ask " + m_brokers[broker] + " for request tags");
    }
}

bool async_client_t::impl_t::send_tagged(link_t &link, std::unique_ptr<pending_t> p)
{
    std::uint32_t slot = 0;
    if (!link.free.empty()) {
        slot = link.free.back();
        link.free.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(link.slots.size());
        link.slots.emplace_back();
    }
    p->slot = slot;
    p->number = link.next_number++;
    try {
        // Always a copy (sharing large frames' data): a broker that turns
        // out to have no tags answers "501", and the request goes again.
        zmq::multipart_t mmsg;
        for (auto &frame : p->body) {
            zmq::message_t copy;
            copy.copy(frame);
            mmsg.add(std::move(copy));
        }
        unsigned char tag[wire::CLIENT_TAG_SIZE];
        wire::put_client_tag(tag, p->number, slot);
        mmsg.pushstr(p->service);
        mmsg.pushmem(tag, sizeof tag);
        mmsg.pushstr(TAG_SERVICE);
        mmsg.pushstr(mdp::client::ident);
        if (m_log.debug_enabled()) {
            m_log.debug("client send tagged request for " + p->service);
        }
        really_send(link.conn->sock, mmsg);
    } catch (const std::exception &e) {
        // The connection stays: what failed may have been this message
        // alone, and the requests in flight on it wait for their replies.
        m_log.error("client request failed for " + p->service + ": " + e.what());
        link.free.push_back(slot);
        complete(std::move(p), call_status_t::failed);
        return false;
    }
    link.slots[slot] = std::move(p);
    return true;
}

bool async_client_t::impl_t::links_readable()
{
    for (link_t &link : m_links) {
        if (link.conn != nullptr &&
            (link.conn->sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
            return true;
        }
    }
    return false;
}

void async_client_t::impl_t::drain_links()
{
    // Every pass looks at every tagged connection: a send on it may have
    // taken in the notification of a reply that came meanwhile, after which
    // its descriptor would not report it.
    for (link_t &link : m_links) {
        if (stopping()) {
            return;
        }
        if (link.conn != nullptr) {
            receive_tagged(link.conn);
        }
    }
}

void async_client_t::impl_t::receive_tagged(lane_t *lane)
{
    link_t &link = *lane->link;
    // Until the socket has no message: a callback that stops the client may
    // close every lane, and a fallback leaves the link without this one.
    while (link.conn == lane && !stopping() &&
           (lane->sock.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
        zmq::multipart_t mmsg;
        really_recv(lane->sock, mmsg);
        take_tagged(link, mmsg);
    }
}

void async_client_t::impl_t::take_tagged(link_t &link, zmq::multipart_t &mmsg)
{
    // "MDPC01", "mmi.tag", then a status, or tag, service, body...
    if (mmsg.size() < 3 || !is_frame(mmsg[0], mdp::client::ident) ||
        !is_frame(mmsg[1], TAG_SERVICE)) {
        m_log.error(
            "client invalid reply" +
            (mmsg.empty() ? std::string() : printable(mmsg.front().to_string())));
        return;
    }
    if (mmsg.size() == 3) {
        const std::string status = mmsg[2].to_string();
        // The query's answer; or, on a connection that carried tags, the
        // answer of a broker without them (another process at the endpoint).
        if (link.mode == link_t::mode_t::asking ||
            (link.mode == link_t::mode_t::tagged && status != "200")) {
            link_answered(link, status == "200", "it answered " + printable(status));
        }
        return;
    }
    std::uint64_t number = 0;
    std::uint32_t slot = 0;
    if (link.mode != link_t::mode_t::tagged ||
        !wire::get_client_tag(mmsg[2].data(), mmsg[2].size(), number, slot) ||
        slot >= link.slots.size() || !link.slots[slot] ||
        link.slots[slot]->number != number) {
        // A request that timed out or was retried: its tag is not used again.
        if (m_log.debug_enabled()) {
            m_log.debug("client late reply dropped by its tag");
        }
        return;
    }
    const std::string service = mmsg[3].to_string();
    if (service != link.slots[slot]->service) {
        m_log.error("client reply from another service: " + printable(service));
        return;
    }
    std::unique_ptr<pending_t> p = std::move(link.slots[slot]);
    link.free.push_back(slot);
    for (int i = 0; i < 4; ++i) {
        mmsg.pop();
    }
    complete(std::move(p), call_status_t::ok, std::move(mmsg));
}

void async_client_t::impl_t::link_answered(link_t &link, bool tagged,
                                           const std::string &why)
{
    const std::string &broker = m_brokers[link.broker];
    if (tagged) {
        link.mode = link_t::mode_t::tagged;
        if (m_log.debug_enabled()) {
            m_log.debug("client request tags with " + broker +
                        ": one connection for every request");
        }
        std::vector<std::unique_ptr<pending_t>> waiting;
        waiting.swap(link.waiting);
        for (auto &p : waiting) {
            // A failure's callback may have stopped the client.
            if (stopping() || link.conn == nullptr) {
                complete(std::move(p), call_status_t::stopped);
            } else {
                send_tagged(link, std::move(p));
            }
        }
        return;
    }
    if (m_log.debug_enabled()) {
        m_log.debug("client no request tags with " + broker + " (" + why +
                    "): one connection per request");
    }
    link.mode = link_t::mode_t::lanes;
    for (auto &p : link.waiting) {
        m_restart.push_back(std::move(p));
    }
    link.waiting.clear();
    for (auto &p : link.slots) {
        if (p) {
            m_restart.push_back(std::move(p));
        }
    }
    link.slots.clear();
    link.free.clear();
    if (link.conn != nullptr) {
        m_closing.push_back(link.conn);
        link.conn = nullptr;
    }
}

void async_client_t::impl_t::restart_fallen()
{
    for (lane_t *lane : m_closing) {
        retire(lane);
    }
    m_closing.clear();
    if (m_restart.empty()) {
        return;
    }
    std::vector<std::unique_ptr<pending_t>> restart;
    restart.swap(m_restart);
    for (auto &p : restart) {
        if (stopping()) {
            complete(std::move(p), call_status_t::stopped);
        } else {
            start_attempt(std::move(p), false);
        }
    }
}

void async_client_t::impl_t::expire_links(
    steady_t::time_point now, std::vector<std::unique_ptr<pending_t>> &expired)
{
    for (link_t &link : m_links) {
        for (std::size_t slot = 0; slot < link.slots.size(); ++slot) {
            std::unique_ptr<pending_t> &p = link.slots[slot];
            if (!p) {
                continue;
            }
            if (p->deadline <= now) {
                // Its tag is never used again: a late reply finds no slot
                // with its number.
                expired.push_back(std::move(p));
                link.free.push_back(static_cast<std::uint32_t>(slot));
            } else {
                m_earliest = std::min(m_earliest, p->deadline);
            }
        }
        auto due = std::stable_partition(link.waiting.begin(), link.waiting.end(),
                                         [now](const std::unique_ptr<pending_t> &p) {
                                             return p->deadline > now;
                                         });
        for (auto it = due; it != link.waiting.end(); ++it) {
            expired.push_back(std::move(*it));
        }
        link.waiting.erase(due, link.waiting.end());
        for (const auto &p : link.waiting) {
            m_earliest = std::min(m_earliest, p->deadline);
        }
        if (link.mode == link_t::mode_t::asking) {
            if (link.asked_by <= now) {
                link_answered(link, false, "no answer in time");
            } else {
                m_earliest = std::min(m_earliest, link.asked_by);
            }
        }
    }
}

void async_client_t::impl_t::fail_links(
    std::vector<std::unique_ptr<pending_t>> &failed)
{
    for (link_t &link : m_links) {
        for (auto &p : link.slots) {
            if (p) {
                failed.push_back(std::move(p));
            }
        }
        link.slots.clear();
        link.free.clear();
        for (auto &p : link.waiting) {
            failed.push_back(std::move(p));
        }
        link.waiting.clear();
    }
    for (auto &p : m_restart) {
        failed.push_back(std::move(p));
    }
    m_restart.clear();
}

} // namespace quorvex
