// SPDX-License-Identifier: MIT
#include <quorvex/broker.hpp>

#include "bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace quorvex {

namespace {

// Peer bytes as a log line shows them: escaped, and cut after SHOWN_MAX
// bytes, so that a peer's megabyte of garbage costs a short line.
constexpr std::size_t SHOWN_MAX = 256;

// The same for `kept`, the first bytes (at most SHOWN_MAX) of `size` bytes.
std::string shown(std::string_view kept, std::size_t size)
{
    if (size <= kept.size()) {
        return printable(std::string(kept));
    }
    return printable(std::string(kept)) + "... (" + std::to_string(size) + " bytes)";
}

std::string shown(std::string_view bytes)
{
    return shown(bytes.substr(0, SHOWN_MAX), bytes.size());
}

// Whether `frame` holds exactly the protocol string `text`. The length of
// `text` is known where this is inlined, and so is the comparison.
inline bool is(std::string_view frame, const char *text)
{
    const std::size_t n = std::char_traits<char>::length(text);
    return frame.size() == n && std::memcmp(frame.data(), text, n) == 0;
}

// Service names and worker identities that begin with "mmi." belong to the
// broker's own services (MMI).
bool is_internal(std::string_view name)
{
    return name.size() >= 4 && std::memcmp(name.data(), "mmi.", 4) == 0;
}

// The heartbeat deadline after `heartbeat_at` has been reached at `now`. It
// moves on only once reached, so a busy broker still heartbeats on time; after
// a stall it restarts from `now` instead of firing the missed rounds at once.
time_unit_t next_heartbeat(time_unit_t heartbeat_at, time_unit_t now,
                           time_unit_t interval)
{
    const time_unit_t next = heartbeat_at + interval;
    return next > now ? next : now + interval;
}

// A timeout as the system's waits and ZMQ_RCVTIMEO take it: milliseconds in
// an int, the longest ones cut to INT_MAX.
int timeout_ms(time_unit_t timeout)
{
    return static_cast<int>(std::min<time_unit_t::rep>(timeout.count(), INT_MAX));
}

// Waits until `fd`, the descriptor on which libzmq signals a ROUTER socket's
// pending commands (new messages among them), is readable (true) or
// `timeout` has passed (false). A signal makes it throw zmq::error_t
// (EINTR), as a poller would.
bool wait_readable(int fd, time_unit_t timeout)
{
    pollfd item{fd, POLLIN, 0};
    const int rc = ::poll(&item, 1, timeout_ms(timeout));
    if (rc < 0) {
        throw zmq::error_t();
    }
    return rc > 0;
}

// The socket's receive timeout while Broker::start runs; the application's
// own value comes back at the end.
class receive_timeout_t {
  public:
    receive_timeout_t(zmq::socket_t &sock, bool use) : m_sock(sock), m_use(use)
    {
        if (m_use) {
            m_saved = m_current = m_sock.get(zmq::sockopt::rcvtimeo);
        }
    }
    ~receive_timeout_t()
    {
        if (m_use && m_current != m_saved) {
            try {
                m_sock.set(zmq::sockopt::rcvtimeo, m_saved);
            } catch (const zmq::error_t &) {
                // A terminated context: nothing uses the socket any more.
            }
        }
    }
    receive_timeout_t(const receive_timeout_t &) = delete;
    receive_timeout_t &operator=(const receive_timeout_t &) = delete;

    void set(time_unit_t timeout)
    {
        const int ms = timeout_ms(timeout);
        if (ms != m_current) {
            m_sock.set(zmq::sockopt::rcvtimeo, ms);
            m_current = ms;
        }
    }

  private:
    zmq::socket_t &m_sock;
    bool m_use;
    int m_saved = -1;
    int m_current = -1;
};

// The wake-ups of a SERVER socket while Broker::start runs. libzmq signals
// the descriptor of every poller that holds a SERVER each time a command
// finds the socket idle (a new message among them); a wait on that
// descriptor ends at the next one, or at a signal (EINTR), as a poller's
// would. Each such signal costs the sending I/O thread two system calls, so
// the socket stands in the poller only while the broker waits: while it is
// busy, libzmq's commands reach it without them. The descriptor is watched
// edge-triggered, so that each signal ends one wait by itself and a wait is
// one system call: the signals only say "look again", and the receive that
// follows looks. They are read off now and then, so that a descriptor that is
// a socket pair rather than an eventfd never fills.
class server_wakeups_t {
  public:
    server_wakeups_t(zmq::socket_t &sock, bool use) : m_sock(sock.handle())
    {
        if (!use) {
            return;
        }
        // The descriptor belongs to the poller and outlives the socket's
        // removal; it is taken once, with the socket in.
        m_poller = zmq_poller_new();
        if (m_poller == nullptr) {
            throw zmq::error_t();
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLET;
        if (zmq_poller_add(m_poller, m_sock, nullptr, ZMQ_POLLIN) != 0 ||
            zmq_poller_fd(m_poller, &m_fd) != 0 ||
            zmq_poller_remove(m_poller, m_sock) != 0 ||
            (m_epoll = ::epoll_create1(EPOLL_CLOEXEC)) < 0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &watch) != 0) {
            const zmq::error_t failure;
            if (m_epoll >= 0) {
                ::close(m_epoll);
            }
            zmq_poller_destroy(&m_poller);
            throw failure;
        }
    }
    ~server_wakeups_t()
    {
        if (m_poller != nullptr) {
            ::close(m_epoll);
            zmq_poller_destroy(&m_poller);
        }
    }
    server_wakeups_t(const server_wakeups_t &) = delete;
    server_wakeups_t &operator=(const server_wakeups_t &) = delete;

    // The socket in the poller for as long as it lives. A command that came
    // before it was made signalled nobody: a receive after making it must
    // look before the wait does.
    class armed_t {
      public:
        explicit armed_t(server_wakeups_t &w) : m_w(w)
        {
            if (zmq_poller_add(m_w.m_poller, m_w.m_sock, nullptr, ZMQ_POLLIN) != 0) {
                throw zmq::error_t();
            }
        }
        ~armed_t() { (void)zmq_poller_remove(m_w.m_poller, m_w.m_sock); }
        armed_t(const armed_t &) = delete;
        armed_t &operator=(const armed_t &) = delete;

        // Returns at the next wake-up, or once `timeout` has passed.
        void wait(time_unit_t timeout)
        {
            epoll_event ready{};
            const int rc = ::epoll_wait(m_w.m_epoll, &ready, 1, timeout_ms(timeout));
            if (rc < 0) {
                throw zmq::error_t(); // EINTR among others, as a poll's
            }
            if (rc > 0 && ++m_w.m_unread == UNREAD_MAX) {
                // An eventfd gives its count in one read of 8 bytes; a socket
                // pair gives a byte per signal, read until none is left.
                unsigned char taken[256];
                while (::read(m_w.m_fd, taken, sizeof taken) ==
                       static_cast<ssize_t>(sizeof taken)) {
                }
                m_w.m_unread = 0;
            }
        }

      private:
        server_wakeups_t &m_w;
    };

  private:
    static constexpr unsigned UNREAD_MAX = 64; // wake-ups between two reads
    void *m_sock;
    void *m_poller = nullptr;
    zmq_fd_t m_fd = -1;
    int m_epoll = -1;
    unsigned m_unread = 0;
};

// The names of the drop reasons, in the order of Broker::drop_t.
const char *const DROP_NAMES[] = {
    "queue_full",
    "bytes_full",
    "too_many_frames",
    "too_many_workers",
    "too_many_unregistered",
    "stale_request",
    "forged_reply",
    "unroutable",
    "peer_full",
    "name_too_long",
    "too_many_service_workers",
    "client_share",
    "identity_too_long",
};

// What each reason's error line says before the sender's identity.
const char *const DROP_LINES[] = {
    "quorvex broker queue full, request dropped from: ",
    "quorvex broker queued bytes full, request dropped from: ",
    "quorvex broker too many frames, message dropped from: ",
    "quorvex broker too many workers, READY dropped from: ",
    "quorvex broker too many unregistered workers, message dropped from: ",
    "quorvex broker stale request dropped from: ",
    "quorvex broker forged reply from: ",
    nullptr, // a gone client is ordinary traffic: no error line
    nullptr, // a full queue is also what a closing peer shows: no line
    "quorvex broker service name too long, message dropped from: ",
    "quorvex broker too many workers for one service, READY dropped from: ",
    "quorvex broker client over its share of the queues, request dropped from: ",
    "quorvex broker worker identity too long, message dropped from: ",
};

// What the other error lines that peers can cause say before the peer's
// bytes, in the order of Broker::line_t.
const char *const OTHER_LINES[] = {
    "quorvex broker invalid message from ",
    "quorvex broker protocol error (double ready) from: ",
    "quorvex broker protocol error (worker mmi) from: ",
    "quorvex broker invalid input message ",
    "quorvex broker invalid peer identity: ",
};

// A rate-limited error line: its text, what it shows of the peer's bytes,
// and how many events it covers.
std::string counted_line(const char *text, const std::string &bytes,
                         std::uint64_t covered, bool dropped)
{
    return text + bytes + " (" + std::to_string(covered) +
           (dropped ? " dropped since the last line)" : " since the last line)");
}

// What a queued request counts against max_queued_bytes: its frames and its
// client's identity, and an allowance for the memory around them; what a
// service record counts while it has no worker: its name twice (key and
// record) and an allowance.
constexpr std::size_t FRAME_COST = 64;
constexpr std::size_t REQUEST_COST = 512;
constexpr std::size_t SERVICE_COST = 512;

// The cost of `msg` queued for `client`.
std::size_t request_cost(const inbound_t &msg, const remote_identity_t &client)
{
    std::size_t cost = REQUEST_COST + client.size();
    for (std::size_t i = 0; i < msg.size(); ++i) {
        cost += msg[i].size() + FRAME_COST;
    }
    return cost;
}

std::size_t service_cost(std::string_view name)
{
    return 2 * name.size() + SERVICE_COST;
}

// `share` per cent of `bound` (0: none), at least 1.
std::size_t share_of(std::size_t bound, unsigned share)
{
    if (bound == 0 || share == 0) {
        return 0;
    }
    return std::max<std::size_t>(bound / 100 * share + bound % 100 * share / 100, 1);
}

// The longest identity a libzmq socket can give itself (ZMQ_ROUTING_ID); with
// a bound on worker records, a peer that speaks the transport's handshake
// itself gets no record for a longer one.
constexpr std::size_t IDENTITY_MAX = 255;

// The most records of dispatched requests the broker keeps for reuse.
constexpr std::size_t SPARE_MAX = 1024;

// The socket, once it is known to be one a broker serves.
zmq::socket_t &broker_socket(zmq::socket_t &sock)
{
    const int type = sock.get(zmq::sockopt::type);
    if (type != ZMQ_SERVER && type != ZMQ_ROUTER) {
        throw std::runtime_error("quorvex::Broker requires SERVER or ROUTER socket");
    }
    return sock;
}

} // namespace

static_assert(sizeof(DROP_NAMES) / sizeof(DROP_NAMES[0]) == 13 &&
                  sizeof(DROP_LINES) / sizeof(DROP_LINES[0]) == 13,
              "one name and one line per drop reason");

Broker::Broker(zmq::socket_t &sock, logbase_t &log) : Broker(sock, log, {}) {}

Broker::Broker(zmq::socket_t &sock, logbase_t &log, const broker_limits_t &limits)
    : m_sock(broker_socket(sock)), m_log(log), m_limits(limits),
      m_reader(sock, limits.max_frames), m_hb_interval(HEARTBEAT_INTERVAL),
      m_hb_expiry(HEARTBEAT_EXPIRY), m_now(steady_ms())
{
    // Holding an event back then never allocates.
    for (drop_line_t &line : m_drop_lines) {
        line.held_bytes.reserve(SHOWN_MAX);
    }
    const unsigned share = std::min(m_limits.max_client_share, 100u);
    m_share_queued = share_of(m_limits.max_queued_per_service, share);
    m_share_bytes = share_of(m_limits.max_queued_bytes, share);
    m_sharing = m_share_queued != 0 || m_share_bytes != 0;
    if (m_sock.get(zmq::sockopt::type) == ZMQ_SERVER) {
        m_try_send = try_send_server;
        m_log.info("quorvex broker with SERVER starting");
    } else {
        m_try_send = try_send_router;
        m_log.info("quorvex broker with ROUTER starting");
#ifdef ZMQ_MAXMSGFRAMES
        // libzmq holds a message whole before the first frame can be read;
        // where it can bound the frames, a peer past the bound is
        // disconnected there. On the wire a message is the delimiter and
        // the logical frames.
        if (limits.max_frames != 0) {
            const int wire = static_cast<int>(
                std::min<std::size_t>(limits.max_frames, INT_MAX - 1) + 1);
            try {
                m_sock.set(
                    zmq::sockopt::integral_option<ZMQ_MAXMSGFRAMES, int, false>{},
                    wire);
            } catch (const zmq::error_t &e) {
                // Built against the patched header, run on a libzmq without
                // the option: the broker's own frame bound still holds.
                if (e.num() != EINVAL) {
                    throw;
                }
            }
        }
#endif
    }
}

void Broker::start()
{
    time_unit_t now = steady_ms();
    time_unit_t heartbeat_at = now + m_hb_interval;
    // A ROUTER waits in its own receive, bounded by a receive timeout set
    // for the time start() runs: a waiting message is taken without a system
    // call, and a wait costs the one poll and read of libzmq's own wake-up.
    // A signal ends it as it ends a poll (EINTR). A SERVER's receive waits
    // on a condition that signals do not end; it waits on its wake-ups
    // instead (server_wakeups_t).
    const bool by_timeout = m_sock.get(zmq::sockopt::type) == ZMQ_ROUTER;
    receive_timeout_t rcvtimeo(m_sock, by_timeout);
    server_wakeups_t wakeups(m_sock, !by_timeout);
    remote_identity_t sender; // kept from pass to pass
    while (!interrupted()) {
        time_unit_t wake_at = heartbeat_at;
        if (m_feed != nullptr) {
            wake_at = std::min(wake_at, m_publish_at);
        }
        const time_unit_t timeout = wake_at > now ? wake_at - now : time_unit_t{0};
        bool took = false;
        if (by_timeout) {
            rcvtimeo.set(timeout);
            took = take(sender, true);
            if (!took && m_reader.part_read()) {
                // The rest of a message has yet to come: its arrival is
                // announced on ZMQ_FD, as the receive that missed it armed it.
                wait_readable(m_sock.get(zmq::sockopt::fd), timeout);
            }
        } else {
            // Under load a message is usually waiting already: taking it
            // first saves the wait's system call and the poller's upkeep.
            took = take(sender, false);
            if (!took) {
                server_wakeups_t::armed_t armed(wakeups);
                took = take(sender, false);
                if (!took) {
                    armed.wait(timeout);
                }
            }
        }
        // The round runs once the deadline is reached, on the monotonic
        // clock whatever the system time does, and the deadline moves on
        // exactly once per round.
        // After a message, the time it was taken at serves: its handling
        // never waits, so the deadline is seen at most that long late.
        now = took ? m_now : steady_ms();
        if (now >= heartbeat_at) {
            proc_heartbeat();
            now = steady_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, m_hb_interval);
        }
        if (m_feed != nullptr && now >= m_publish_at) {
            publish(now);
        }
    }
}

void Broker::proc_one()
{
    remote_identity_t sender;
    take(sender, true);
}

bool Broker::take(remote_identity_t &sender, bool wait)
{
    const server_reader_t::result_t read = m_reader.read(m_msg, sender, wait);
    if (read != server_reader_t::result_t::nothing) {
        m_now = steady_ms();
        m_debug = m_log.debug_enabled();
    }
    switch (read) {
    case server_reader_t::result_t::message:
        try {
            proc_message(sender, m_msg);
        } catch (...) {
            m_msg.clear();
            throw;
        }
        m_msg.clear(); // what was not sent or queued is let go now
        return true;
    case server_reader_t::result_t::oversized:
        drop(too_many_frames, sender);
        m_trim_due = true;
        return true;
    default:
        return false;
    }
}

void Broker::proc_message(const remote_identity_t &sender, inbound_t &msg)
{
    if (msg.empty()) {
        invalid(bad_message, sender);
        return;
    }
    const std::string_view header = msg[0];
    if (is(header, mdp::client::ident)) {
        debug("quorvex broker process client");
        client_process(sender, msg);
    } else if (is(header, mdp::worker::ident)) {
        debug("quorvex broker process worker");
        worker_process(sender, msg);
    } else {
        invalid(bad_message, sender);
    }
    // Only here, between messages, since no record is in use.
    forget_unused();
}

void Broker::client_process(const remote_identity_t &client_id, inbound_t &msg)
{
    // "MDPC01", service, body...
    if (msg.size() < 2) {
        invalid(bad_message, client_id);
        return;
    }
    m_counters.requests++;
    const std::string_view service_name = msg[1];
    if (m_limits.max_service_name != 0 &&
        service_name.size() > m_limits.max_service_name) {
        drop(name_too_long, client_id);
        return;
    }
    if (is_internal(service_name)) {
        m_counters.mmi_queries++;
        service_internal(client_id, service_name, msg);
        return;
    }
    // A request without a body would reach the worker as a REQUEST without
    // one, which a worker cannot tell from no request at all: it would never
    // answer, and stay busy for good. It travels with one empty body frame.
    const bool bodyless = msg.size() == 2;
    if (bodyless) {
        debug("quorvex broker request without a body from ", client_id);
    }
    // The bounds hold for requests that would wait: one that an idle worker
    // takes at once is never refused.
    const std::size_t cost =
        request_cost(msg, client_id) + (bodyless ? FRAME_COST : 0);
    Service *known = service_find(service_name);
    if (known == nullptr || known->idle.empty()) {
        if (known != nullptr && m_limits.max_queued_per_service != 0 &&
            known->requests.size() >= m_limits.max_queued_per_service) {
            drop(queue_full, client_id);
            return;
        }
        if (m_sharing && !client_share_left(client_id, cost)) {
            drop(client_share, client_id);
            return;
        }
        // A new record for the service counts as well.
        const std::size_t record = known == nullptr ? service_cost(service_name) : 0;
        if (m_limits.max_queued_bytes != 0 &&
            m_queued_bytes + m_service_bytes + cost + record >
                m_limits.max_queued_bytes) {
            drop(bytes_full, client_id);
            return;
        }
    }
    Service &srv = known != nullptr ? *known : service_require(service_name);
    // The message itself is queued, in a spare record if there is one; the
    // record's storage takes the message's place.
    if (m_spare.empty()) {
        srv.requests.emplace_back();
    } else {
        srv.requests.splice(srv.requests.end(), m_spare, m_spare.begin());
    }
    request_t &request = srv.requests.back();
    try {
        assign_bytes(request.client, client_id.data(), client_id.size());
        if (m_sharing) {
            client_load(client_id, cost, true);
        }
    } catch (...) {
        m_spare.splice(m_spare.begin(), srv.requests, std::prev(srv.requests.end()));
        service_check(srv);
        throw;
    }
    request.message.swap(msg);
    request.queued_at = m_now;
    request.cost = cost;
    srv.nrequests++;
    srv.queued_bytes += cost;
    m_queued_bytes += cost;
    service_used(srv);
    service_dispatch(srv);
}

bool Broker::client_share_left(const remote_identity_t &client, std::size_t cost)
{
    assign_bytes(m_key, client.data(), client.size());
    const auto it = m_clients.find(m_key);
    if (it == m_clients.end()) {
        return true; // its first waiting request
    }
    const client_load_t &load = it->second;
    return (m_share_queued == 0 || load.queued < m_share_queued) &&
           (m_share_bytes == 0 || load.bytes + cost <= m_share_bytes);
}

void Broker::client_load(const remote_identity_t &client, std::size_t cost, bool add)
{
    assign_bytes(m_key, client.data(), client.size());
    auto it = m_clients.find(m_key);
    if (!add) {
        if (it == m_clients.end()) {
            return;
        }
        client_load_t &load = it->second;
        load.queued--;
        load.bytes -= cost;
        if (load.queued == 0) {
            auto node = m_clients.extract(it);
            if (m_client_spare.size() < SPARE_MAX) {
                try {
                    m_client_spare.push_back(std::move(node));
                } catch (const std::bad_alloc &) {
                    // Let go with the handle instead.
                }
            }
        }
        return;
    }
    if (it == m_clients.end()) {
        if (m_client_spare.empty()) {
            it = m_clients.emplace(m_key, client_load_t{}).first;
        } else {
            auto &node = m_client_spare.back();
            node.key() = m_key;
            node.mapped() = client_load_t{};
            it = m_clients.insert(std::move(node)).position;
            m_client_spare.pop_back();
        }
    }
    it->second.queued++;
    it->second.bytes += cost;
}

void Broker::worker_process(const remote_identity_t &sender, inbound_t &msg)
{
    // "MDPW01", command, arguments... Refuse messages too short for their
    // command before any table changes.
    const std::size_t args = msg.size() < 2 ? 0 : msg.size() - 2;
    if (msg.size() < 2 || (is(msg[1], mdp::worker::ready) && args < 1) ||
        (is(msg[1], mdp::worker::reply) && args < 2)) {
        invalid(bad_message, sender);
        return;
    }
    const std::string_view command = msg[1];
    const auto it = m_workers.find(sender);
    Worker *wrk = it == m_workers.end() ? nullptr : &it->second;

    if (is(command, mdp::worker::ready)) {
        if (wrk != nullptr) {
            invalid(double_ready, sender);
            m_counters.workers_disconnected++;
            worker_delete(*wrk, true);
        } else if (is_internal(sender)) {
            invalid(worker_mmi, sender);
            send_disconnect(sender);
        } else if (sender.size() > IDENTITY_MAX && m_limits.max_workers != 0) {
            drop(identity_too_long, sender);
        } else if (m_limits.max_service_name != 0 &&
                   msg[2].size() > m_limits.max_service_name) {
            drop(name_too_long, sender);
            send_disconnect(sender);
        } else if (m_limits.max_workers != 0 &&
                   m_registered >= m_limits.max_workers) {
            drop(too_many_workers, sender);
        } else if (m_limits.max_workers_per_service != 0 &&
                   service_workers(msg[2]) >= m_limits.max_workers_per_service) {
            drop(too_many_service_workers, sender);
        } else {
            worker_register(sender, msg);
        }
    } else if (is(command, mdp::worker::reply)) {
        // A sender without an accepted READY cannot name a service for its
        // reply: refused like a stranger.
        if (wrk == nullptr) {
            send_disconnect(sender);
        } else if (wrk->service == nullptr) {
            m_counters.workers_disconnected++;
            worker_delete(*wrk, true);
        } else {
            worker_reply(*wrk, msg);
        }
    } else if (is(command, mdp::worker::heartbeat)) {
        if (wrk == nullptr) {
            send_disconnect(sender);
        } else {
            worker_expiry(*wrk, m_now + m_hb_expiry);
        }
    } else if (is(command, mdp::worker::disconnect)) {
        if (wrk != nullptr) {
            m_counters.workers_disconnected++;
            worker_delete(*wrk, false);
        }
    } else {
        invalid(bad_command, command);
        if (wrk == nullptr) {
            if (m_limits.max_unregistered != 0 && sender.size() > IDENTITY_MAX) {
                drop(identity_too_long, sender);
                return;
            }
            if (m_limits.max_unregistered != 0 &&
                m_unregistered >= m_limits.max_unregistered) {
                drop(too_many_unregistered, sender);
                return;
            }
            // Kept, without a service, as a worker that has yet to register.
            Worker record;
            record.identity = sender;
            m_workers.emplace(sender, std::move(record));
            m_unregistered++;
            debug("quorvex broker registering new worker");
        }
    }
}

void Broker::worker_register(const remote_identity_t &sender, const inbound_t &msg)
{
    Service &srv = service_require(msg[2]);
    Worker record;
    record.identity = sender;
    if (m_limits.max_busy.count() > 0) {
        // Its node in m_busy, made now so that taking a request cannot fail.
        std::set<std::pair<time_unit_t, Worker *>> scratch;
        scratch.emplace(time_unit_t{0}, nullptr);
        record.busy_node = scratch.extract(scratch.begin());
    }
    const auto it = m_workers.emplace(sender, std::move(record)).first;
    Worker &wrk = it->second;
    wrk.service = &srv;
    srv.nworkers++;
    try {
        worker_idle(wrk);
    } catch (...) {
        srv.nworkers--;
        m_workers.erase(it);
        service_check(srv);
        throw;
    }
    service_charge(srv, false); // its workers hold it now
    m_registered++;
    m_counters.workers_registered++;
    service_used(srv);
    debug("quorvex broker registering new worker");
    service_dispatch(srv);
}

void Broker::worker_reply(Worker &wrk, inbound_t &msg)
{
    // "MDPW01", REPLY, client, "", body...
    // Only the client whose request the worker holds may get its reply:
    // anything else would let one worker answer other workers' clients.
    if (wrk.state != Worker::state_t::busy || msg[2] != wrk.client) {
        drop(forged_reply, wrk.identity);
        return;
    }
    Service &srv = *wrk.service;
    debug("quorvex broker reply to client");
    // While requests wait, none of the service's workers is idle: this one
    // takes the next request straight away, once its reply has gone out.
    // Otherwise it becomes idle. A busy worker's spare nodes make worker_idle
    // allocate nothing, so whatever happens to the reply, it can be made so.
    const bool next_waits = srv.idle.empty() && !srv.requests.empty();
    send_result_t result = send_result_t::sent;
    try {
        result = send_to(wrk.client, {mdp::client::ident, srv.name}, &msg, 4);
    } catch (...) {
        worker_idle(wrk);
        wrk.client.clear();
        throw;
    }
    // It holds no client any more.
    if (result == send_result_t::sent) {
        srv.nreplies++;
        reply_sent(result, wrk.client);
        wrk.client.clear();
        if (next_waits) {
            worker_renew(wrk);
            service_dispatch(srv, &wrk);
            return;
        }
        worker_idle(wrk);
    } else {
        worker_idle(wrk);
        // Taken out first: a gone client may be the worker itself, which
        // reply_sent then deletes.
        remote_identity_t client_id;
        client_id.swap(wrk.client);
        reply_sent(result, client_id);
    }
    service_dispatch(srv);
}

Broker::Service *Broker::service_find(std::string_view name)
{
    // Requests mostly name the service of the one before.
    if (m_last_service != nullptr && m_last_service->name == name) {
        return m_last_service;
    }
    assign_bytes(m_key, name.data(), name.size());
    const auto it = m_services.find(m_key);
    if (it == m_services.end()) {
        return nullptr;
    }
    m_last_service = &it->second;
    return m_last_service;
}

std::size_t Broker::service_workers(std::string_view name)
{
    const Service *srv = service_find(name);
    return srv == nullptr ? 0 : srv->nworkers;
}

Broker::Service &Broker::service_require(std::string_view name)
{
    if (Service *known = service_find(name)) {
        return *known;
    }
    Service &srv = m_services[m_key];
    try {
        srv.name = m_key;
        debug("quorvex broker registering new service: ", name);
    } catch (...) {
        m_last_service = nullptr;
        m_services.erase(m_key);
        throw;
    }
    srv.cost = service_cost(name);
    service_charge(srv, true); // it has no worker yet
    return srv;
}

void Broker::service_dispatch(Service &srv, Worker *replied)
{
    try {
        purge_workers();
        const bool ageing = m_limits.max_request_age.count() > 0;
        while ((replied != nullptr || !srv.idle.empty()) && !srv.requests.empty()) {
            if (ageing) {
                purge_stale(srv, m_now);
                if (srv.requests.empty()) {
                    break;
                }
            }
            Worker &wrk = replied != nullptr ? *replied : *srv.idle.begin()->worker;
            request_t &request = srv.requests.front();
            debug("quorvex broker send work");
            const bool bodyless = request.message.size() == 2;
            const send_result_t sent =
                bodyless ? send_to(wrk.identity,
                                   {mdp::worker::ident, mdp::worker::request,
                                    request.client, "", ""})
                         : send_to(wrk.identity,
                                   {mdp::worker::ident, mdp::worker::request,
                                    request.client, ""},
                                   &request.message, 2);
            replied = nullptr; // it has had its turn
            if (sent != send_result_t::sent) {
                // The request, untouched, waits for the next idle worker;
                // this one is gone or has stopped reading altogether.
                m_counters.workers_unreachable++;
                worker_delete(wrk, false);
                continue;
            }
            if (m_sharing) {
                // Before worker_busy takes the client's identity.
                client_load(request.client, request.cost, false);
            }
            worker_busy(wrk, request.client);
            request_done(srv);
            prefetch_requests(srv);
            m_counters.dispatched++;
        }
    } catch (...) {
        // Whatever failed, a worker that was to take a request and has none
        // is idle, as it would be had it never been kept busy.
        if (replied != nullptr) {
            worker_idle(*replied);
        }
        throw;
    }
    if (replied != nullptr) {
        worker_idle(*replied); // every request had gone stale
    }
    service_check(srv);
}

void Broker::purge_stale(Service &srv, time_unit_t now)
{
    if (m_limits.max_request_age.count() <= 0) {
        return;
    }
    // Oldest first: the stale ones are at the front.
    while (!srv.requests.empty() &&
           srv.requests.front().queued_at + m_limits.max_request_age <= now) {
        const request_t &stale = srv.requests.front();
        drop(stale_request, stale.client);
        if (m_sharing) {
            client_load(stale.client, stale.cost, false);
        }
        request_done(srv);
    }
}

void Broker::request_done(Service &srv)
{
    request_t &request = srv.requests.front();
    srv.queued_bytes -= request.cost;
    m_queued_bytes -= request.cost;
    if (m_spare.size() >= SPARE_MAX) {
        srv.requests.pop_front();
        return;
    }
    // Kept, emptied, with the capacity of its storage: the most recent
    // first, as its memory is the likeliest to be in cache.
    request.message.clear();
    request.client.clear();
    m_spare.splice(m_spare.begin(), srv.requests, srv.requests.begin());
}

void Broker::prefetch_requests(const Service &srv) const noexcept
{
    // Requests mostly wait long enough for their records to leave the
    // processor's cache, and each record leads to more storage: its list
    // of frames, then (SERVER) the packed bytes. Between two dispatches
    // there is time for one step of each, so the next request's bytes, the
    // list of the one after and the record after that are asked for, each
    // reached through what the previous dispatch asked for.
    auto it = srv.requests.begin();
    if (it == srv.requests.end()) {
        return;
    }
    it->message.prefetch_bytes();
    if (++it == srv.requests.end()) {
        return;
    }
    it->message.prefetch_frames();
    if (++it == srv.requests.end()) {
        return;
    }
    // With the list's two links, which lie just before it in its node.
    constexpr std::size_t links = 2 * sizeof(void *);
    prefetch_range(reinterpret_cast<const char *>(&*it) - links,
                   sizeof(request_t) + links);
}

void Broker::service_internal(const remote_identity_t &rid,
                              std::string_view service_name, const inbound_t &msg)
{
    // "MDPC01", "mmi.service", the name asked about...
    const char *code = "501";
    if (is(service_name, "mmi.service")) {
        code = "404";
        if (msg.size() > 2 && (m_limits.max_service_name == 0 ||
                               msg[2].size() <= m_limits.max_service_name)) {
            const Service *srv = service_find(msg[2]);
            if (srv != nullptr && srv->nworkers > 0) {
                code = "200";
            }
        }
    }
    reply_sent(send_to(rid, {mdp::client::ident, service_name, code}), rid);
}

void Broker::reply_sent(send_result_t result, const remote_identity_t &client)
{
    switch (result) {
    case send_result_t::sent:
        m_counters.replies++;
        break;
    case send_result_t::full:
        drop(peer_full, client);
        break;
    case send_result_t::gone:
        drop(unroutable, client);
        peer_gone(client);
        break;
    }
}

void Broker::service_used(Service &srv)
{
    if (srv.unused) {
        m_unused.erase(srv.unused_at);
        srv.unused = false;
    }
}

void Broker::service_charge(Service &srv, bool charge)
{
    if (srv.charged != charge) {
        srv.charged = charge;
        if (charge) {
            m_service_bytes += srv.cost;
        } else {
            m_service_bytes -= srv.cost;
        }
    }
}

void Broker::service_check(Service &srv)
{
    if (srv.unused || srv.nworkers != 0 || !srv.requests.empty() ||
        (m_limits.max_unused_services == 0 && m_limits.max_queued_bytes == 0)) {
        return;
    }
    try {
        srv.unused_at = m_unused.insert(m_unused.end(), &srv);
        srv.unused = true;
    } catch (const std::bad_alloc &) {
        // Not listed, so never forgotten: the tables stay as they were.
    }
}

void Broker::forget_unused()
{
    // By count, and while the records of services without workers take
    // queued bytes past their bound.
    while (!m_unused.empty() &&
           ((m_limits.max_unused_services != 0 &&
             m_unused.size() > m_limits.max_unused_services) ||
            (m_limits.max_queued_bytes != 0 &&
             m_queued_bytes + m_service_bytes > m_limits.max_queued_bytes))) {
        Service *srv = m_unused.front();
        m_unused.pop_front();
        service_charge(*srv, false);
        debug("quorvex broker forgetting unused service: ", srv->name);
        m_counters.services_forgotten++;
        if (srv == m_last_service) {
            m_last_service = nullptr;
        }
        m_services.erase(m_services.find(srv->name));
    }
}

void Broker::worker_idle(Worker &wrk)
{
    const idle_key_t key{m_now + m_hb_expiry, m_idle_seq + 1, &wrk};
    if (!wrk.spare_expire.empty() && !wrk.spare_serve.empty()) {
        // The nodes of its last idle turn: inserting them neither allocates
        // nor throws. The key expires last of all unless the clock went
        // back, so its place in m_idle is looked for at the end first.
        wrk.spare_expire.value() = key;
        wrk.spare_serve.value() = key;
        wrk.expire_at = m_idle.insert(m_idle.end(), std::move(wrk.spare_expire));
        wrk.serve_at = wrk.service->idle.insert(std::move(wrk.spare_serve)).position;
    } else {
        const auto at = m_idle.insert(m_idle.end(), key);
        try {
            wrk.serve_at = wrk.service->idle.insert(key).first;
        } catch (...) {
            m_idle.erase(at);
            throw;
        }
        wrk.expire_at = at;
    }
    if (wrk.state == Worker::state_t::busy && m_limits.max_busy.count() > 0) {
        wrk.busy_node = m_busy.extract({wrk.busy_until, &wrk});
    }
    m_idle_seq = key.seq;
    wrk.expiry = key.expiry;
    wrk.idle_seq = key.seq;
    wrk.state = Worker::state_t::idle;
}

void Broker::worker_busy(Worker &wrk, remote_identity_t &client)
{
    if (wrk.state == Worker::state_t::idle) {
        wrk.spare_expire = m_idle.extract(wrk.expire_at);
        wrk.spare_serve = wrk.service->idle.extract(wrk.serve_at);
        if (m_limits.max_busy.count() > 0) {
            wrk.busy_until = m_now + m_limits.max_busy;
            wrk.busy_node.value() = {wrk.busy_until, &wrk};
            m_busy.insert(std::move(wrk.busy_node));
        }
        wrk.state = Worker::state_t::busy;
    }
    wrk.client.swap(client); // never throws, unlike a copy
}

// A worker that stays busy from one request to the next: its time to answer
// starts again now, as if it had been idle in between.
void Broker::worker_renew(Worker &wrk)
{
    if (m_limits.max_busy.count() > 0) {
        auto node = m_busy.extract({wrk.busy_until, &wrk});
        wrk.busy_until = m_now + m_limits.max_busy;
        node.value() = {wrk.busy_until, &wrk};
        m_busy.insert(std::move(node));
    }
}

void Broker::worker_expiry(Worker &wrk, time_unit_t expiry)
{
    if (wrk.state == Worker::state_t::idle) {
        // Moved within both lists without allocating: the nodes are reused.
        auto in_all = m_idle.extract(wrk.expire_at);
        auto in_service = wrk.service->idle.extract(wrk.serve_at);
        in_all.value().expiry = expiry;
        in_service.value().expiry = expiry;
        wrk.expire_at = m_idle.insert(m_idle.end(), std::move(in_all));
        wrk.serve_at = wrk.service->idle.insert(std::move(in_service)).position;
    }
    wrk.expiry = expiry;
}

void Broker::worker_delete(Worker &wrk, bool disconnect)
{
    if (disconnect) {
        send_disconnect(wrk.identity); // a gone worker is being deleted anyway
    }
    if (wrk.state == Worker::state_t::idle) {
        m_idle.erase(wrk.expire_at);
        wrk.service->idle.erase(wrk.serve_at);
    } else if (wrk.state == Worker::state_t::busy && m_limits.max_busy.count() > 0) {
        m_busy.erase({wrk.busy_until, &wrk});
    }
    Service *srv = wrk.service;
    if (srv != nullptr) {
        srv->nworkers--;
        m_registered--;
        if (srv->nworkers == 0) {
            service_charge(*srv, true);
        }
    } else {
        m_unregistered--;
    }
    // Erased by iterator: `wrk.identity` is the key and dies with the record.
    m_workers.erase(m_workers.find(wrk.identity));
    if (srv != nullptr) {
        service_check(*srv);
    }
}

void Broker::purge_workers()
{
    const time_unit_t now = m_now;
    while (!m_idle.empty() && m_idle.begin()->expiry <= now) {
        Worker &wrk = *m_idle.begin()->worker;
        debug("quorvex broker deleting expired worker: ", wrk.identity);
        m_counters.workers_expired++;
        worker_delete(wrk, false);
    }
    // A worker that holds one request too long is taken for dead; a live one
    // registers again after the DISCONNECT.
    while (!m_busy.empty() && m_busy.begin()->first <= now) {
        Worker &wrk = *m_busy.begin()->second;
        debug("quorvex broker deleting worker busy too long: ", wrk.identity);
        m_counters.workers_expired++;
        worker_delete(wrk, true);
    }
}

void Broker::proc_heartbeat(time_unit_t heartbeat_at)
{
    if (now_ms() >= heartbeat_at) {
        proc_heartbeat();
    }
}

void Broker::proc_heartbeat()
{
    const time_unit_t now = steady_ms();
    m_now = now;
    m_debug = m_log.debug_enabled();
    m_counters.heartbeat_rounds++;
    // First, so that what this round holds back waits for the next one.
    flush_lines();
    if (m_trim_due) {
        // The allocator keeps the memory a huge message took (libzmq's
        // pipe holds it whole before it is read); once a round it goes
        // back to the system.
        m_trim_due = false;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
    purge_workers();
    if (m_limits.max_request_age.count() > 0) {
        // Requests go stale in services that no worker serves, too.
        for (auto &entry : m_services) {
            purge_stale(entry.second, now);
            service_check(entry.second);
        }
        forget_unused();
    }
    std::vector<Worker *> gone;
    for (const auto &idle : m_idle) {
        debug("quorvex broker heartbeat to worker");
        if (send_to(idle.worker->identity,
                    {mdp::worker::ident, mdp::worker::heartbeat}) !=
            send_result_t::sent) {
            gone.push_back(idle.worker);
        }
    }
    for (Worker *wrk : gone) {
        m_counters.workers_unreachable++;
        worker_delete(*wrk, false);
    }
    forget_unused();
    if (m_feed != nullptr) {
        publish(steady_ms());
    }
}

send_result_t Broker::send_to(const remote_identity_t &rid,
                              std::initializer_list<std::string_view> head,
                              inbound_t *body, std::size_t from)
{
    // Only what a peer can cause is caught here: a peer that has gone away
    // or does not read (SERVER, or ROUTER with ZMQ_ROUTER_MANDATORY) and, on
    // SERVER, an identity that names no routing id (too short, or id 0).
    try {
        const send_result_t result = m_try_send(m_sock, rid, head, body, from);
        if (result == send_result_t::gone) {
            debug("quorvex broker peer gone: ", rid);
        } else if (result == send_result_t::full) {
            debug("quorvex broker peer not reading: ", rid);
        }
        return result;
    } catch (const zmq::error_t &e) {
        if (e.num() != EINVAL) {
            throw;
        }
    } catch (const std::invalid_argument &) {
    }
    complain(bad_identity, rid);
    return send_result_t::gone;
}

void Broker::send_disconnect(const remote_identity_t &rid)
{
    debug("quorvex broker disconnect worker");
    send_to(rid, {mdp::worker::ident, mdp::worker::disconnect});
}

void Broker::debug(const char *text)
{
    if (m_debug) {
        m_log.debug(text);
    }
}

void Broker::debug(const char *text, std::string_view peer_bytes)
{
    if (m_debug) {
        m_log.debug(text + shown(peer_bytes));
    }
}

void Broker::invalid(line_t reason, std::string_view peer_bytes)
{
    m_counters.invalid_messages++;
    complain(reason, peer_bytes);
}

void Broker::drop(drop_t reason, const remote_identity_t &from)
{
    m_counters.dropped[reason]++;
    if (DROP_LINES[reason] != nullptr) {
        complain(reason, from);
    }
}

// A line covers the event it shows and those held since the reason's last
// line, and says how many: " (N since the last line)", for a drop reason
// " (N dropped since the last line)". The first line of a reason, and the
// first after a quiet interval, says 1. The time is that of the message or
// round being handled: no clock is read for it.
void Broker::complain(std::size_t reason, std::string_view peer_bytes)
{
    static_assert(std::size(OTHER_LINES) == line_reasons - drop_reasons,
                  "one text per line_t");
    drop_line_t &line = m_drop_lines[reason];
    if (line.logged && m_now - line.last < m_log_interval) {
        line.held++;
        line.held_size = peer_bytes.size();
        const std::size_t kept = std::min(peer_bytes.size(), SHOWN_MAX);
        assign_bytes(line.held_bytes, peer_bytes.data(), kept);
        return;
    }
    const std::uint64_t covered = line.held + 1;
    line.held = 0;
    line.last = m_now;
    line.logged = true;
    const bool dropped = reason < drop_reasons;
    m_log.error(counted_line(dropped ? DROP_LINES[reason]
                                     : OTHER_LINES[reason - drop_reasons],
                             shown(peer_bytes), covered, dropped));
}

void Broker::flush_lines()
{
    for (std::size_t reason = 0; reason < line_reasons; ++reason) {
        drop_line_t &line = m_drop_lines[reason];
        if (line.held == 0) {
            continue;
        }
        // Shown as the latest of them; it counts as the reason's last line.
        const std::uint64_t covered = line.held;
        line.held = 0;
        line.last = m_now;
        const bool dropped = reason < drop_reasons;
        m_log.error(counted_line(
            dropped ? DROP_LINES[reason] : OTHER_LINES[reason - drop_reasons],
            shown(line.held_bytes, line.held_size), covered, dropped));
    }
}

void Broker::set_log_interval(time_unit_t interval)
{
    m_log_interval = interval;
}

void Broker::peer_gone(const remote_identity_t &rid)
{
    const auto it = m_workers.find(rid);
    if (it != m_workers.end()) {
        m_counters.workers_unreachable++;
        worker_delete(it->second, false);
    }
}

broker_stats_t Broker::stats() const
{
    broker_stats_t out;
    out.taken_at = now_ms();
    out.requests = m_counters.requests;
    out.replies = m_counters.replies;
    out.dispatched = m_counters.dispatched;
    out.mmi_queries = m_counters.mmi_queries;
    out.invalid_messages = m_counters.invalid_messages;
    out.workers_registered = m_counters.workers_registered;
    out.workers_expired = m_counters.workers_expired;
    out.workers_disconnected = m_counters.workers_disconnected;
    out.workers_unreachable = m_counters.workers_unreachable;
    out.heartbeat_rounds = m_counters.heartbeat_rounds;
    out.services_forgotten = m_counters.services_forgotten;
    out.workers_unregistered = m_unregistered;
    out.queued_bytes = m_queued_bytes;
    out.service_bytes = m_service_bytes;
    for (std::size_t i = 0; i < drop_reasons; ++i) {
        out.dropped[DROP_NAMES[i]] = m_counters.dropped[i];
    }
    for (const auto &entry : m_services) {
        const Service &srv = entry.second;
        broker_stats_t::service_t &s = out.services[entry.first];
        s.workers_idle = srv.idle.size();
        s.workers_busy = srv.nworkers - srv.idle.size();
        s.queued = srv.requests.size();
        s.queued_bytes = srv.queued_bytes;
        s.requests = srv.nrequests;
        s.replies = srv.nreplies;
    }
    return out;
}

void Broker::set_stats_feed(broker_stats_feed_t *feed, time_unit_t interval)
{
    m_feed = feed;
    m_feed_interval = interval.count() > 0 ? interval : m_hb_interval;
    m_publish_at = steady_ms();
}

void Broker::proc_stats()
{
    if (m_feed != nullptr) {
        const time_unit_t now = steady_ms();
        if (now >= m_publish_at) {
            publish(now);
        }
    }
}

void Broker::publish(time_unit_t now)
{
    m_feed->publish(stats());
    m_publish_at = now + m_feed_interval;
}

namespace {

void run_broker_actor(zmq::socket_t &pipe, const std::string &address, int socktype,
                      const broker_limits_t &limits, broker_stats_feed_t *feed,
                      time_unit_t stats_interval)
{
    // A deadline that never moves forward would make every wait return at
    // once.
    if (stats_interval.count() <= 0) {
        throw std::invalid_argument("broker_actor needs a stats interval above 0");
    }
    console_log log;
    // Its destructor (zmq::context_t::close) retries the termination while it
    // is interrupted by a signal (EINTR).
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    // Whatever peers leave unread is dropped when the actor ends: the stop
    // message must end it, and closing the context waits for lingering
    // messages.
    sock.set(zmq::sockopt::linger, 0);
    // A ROUTER then refuses a send to a peer that has gone, as SERVER does:
    // the broker forgets such a worker, and a reply for a gone client counts
    // as unroutable, instead of both being lost unseen.
    if (socktype == ZMQ_ROUTER) {
        sock.set(zmq::sockopt::router_mandatory, true);
    }
    sock.bind(address);
    Broker broker(sock, log, limits);
    if (feed != nullptr) {
        broker.set_stats_feed(feed, stats_interval);
    }
    (void)pipe.send(zmq::message_t{}, zmq::send_flags::none); // EAGAIN: ignored

    time_unit_t now = steady_ms();
    const time_unit_t hb_interval = HEARTBEAT_INTERVAL;
    time_unit_t heartbeat_at = now + hb_interval;
    time_unit_t publish_at = now + stats_interval;
    zmq::poller_t<> poller;
    poller.add(pipe, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);

    while (!interrupted()) {
        const time_unit_t wake_at =
            feed != nullptr ? std::min(heartbeat_at, publish_at) : heartbeat_at;
        const time_unit_t timeout = wake_at > now ? wake_at - now : time_unit_t{0};
        if (log.debug_enabled()) {
            log.debug("broker actor wait");
        }
        const std::size_t nevents = poller.wait_all(events, timeout);
        if (nevents == 0 && log.debug_enabled()) {
            log.debug("broker actor timeout");
        }
        for (std::size_t i = 0; i < nevents; ++i) {
            if (events[i].socket.handle() == sock.handle()) {
                if (log.debug_enabled()) {
                    log.debug("broker actor sock hit");
                }
                broker.proc_one();
            } else if (events[i].socket.handle() == pipe.handle()) {
                if (log.debug_enabled()) {
                    log.debug("broker actor pipe hit");
                }
                zmq::message_t msg;
                (void)pipe.recv(msg, zmq::recv_flags::dontwait);
                if (log.debug_enabled()) {
                    log.debug("broker actor pipe msg: " +
                              std::to_string(msg.size()));
                }
                return;
            }
        }
        now = steady_ms();
        if (now >= heartbeat_at) {
            broker.proc_heartbeat();
            now = steady_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, hb_interval);
        }
        if (feed != nullptr && now >= publish_at) {
            broker.proc_stats();
            publish_at = now + stats_interval;
        }
    }
    // Interrupted: serve no more, but end only on the application's stop.
    zmq::message_t stop;
    (void)pipe.recv(stop, zmq::recv_flags::none);
}

} // namespace

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype)
{
    run_broker_actor(pipe, address, socktype, broker_limits_t{}, nullptr,
                     time_unit_t{1000});
}

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype,
                  const broker_limits_t &limits, broker_stats_feed_t *feed,
                  time_unit_t stats_interval)
{
    run_broker_actor(pipe, address, socktype, limits, feed, stats_interval);
}

} // namespace quorvex
