#include <quorvex/broker.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <utility>

#include <poll.h>

namespace quorvex {

namespace {

// Peer bytes as a log line shows them: escaped, and cut after SHOWN_MAX
// bytes, so that a peer's megabyte of garbage costs a short line.
constexpr std::size_t SHOWN_MAX = 256;

std::string shown(const std::string &bytes)
{
    if (bytes.size() <= SHOWN_MAX) {
        return printable(bytes);
    }
    return printable(bytes.substr(0, SHOWN_MAX)) + "... (" +
           std::to_string(bytes.size()) + " bytes)";
}

// Service names and worker identities that begin with "mmi." belong to the
// broker's own services (MMI).
bool is_internal(const std::string &name)
{
    return name.size() >= 4 && name.compare(0, 4, "mmi.") == 0;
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

// Waits until `fd`, the descriptor on which libzmq signals a ROUTER socket's
// pending commands (new messages among them), is readable (true) or
// `timeout` has passed (false). A signal makes it throw zmq::error_t
// (EINTR), as a poller would.
bool wait_readable(int fd, time_unit_t timeout)
{
    pollfd item{fd, POLLIN, 0};
    const auto ms = std::min<time_unit_t::rep>(timeout.count(), INT_MAX);
    const int rc = ::poll(&item, 1, static_cast<int>(ms));
    if (rc < 0) {
        throw zmq::error_t();
    }
    return rc > 0;
}

zmq::multipart_t worker_command(const char *command)
{
    zmq::multipart_t mmsg;
    mmsg.addstr(mdp::worker::ident);
    mmsg.addstr(command);
    return mmsg;
}

} // namespace

Broker::Broker(zmq::socket_t &sock, logbase_t &log)
    : m_sock(sock), m_log(log), m_hb_interval(HEARTBEAT_INTERVAL),
      m_hb_expiry(HEARTBEAT_EXPIRY)
{
    const int type = m_sock.get(zmq::sockopt::type);
    if (type == ZMQ_SERVER) {
        recv = recv_server;
        m_try_recv = try_recv_server;
        m_try_send = try_send_server;
        m_log.info("quorvex broker with SERVER starting");
    } else if (type == ZMQ_ROUTER) {
        recv = recv_router;
        m_try_recv = try_recv_router;
        m_try_send = try_send_router;
        m_log.info("quorvex broker with ROUTER starting");
    } else {
        throw std::runtime_error("quorvex::Broker requires SERVER or ROUTER socket");
    }
}

void Broker::start()
{
    time_unit_t now = now_ms();
    time_unit_t heartbeat_at = now + m_hb_interval;
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    // A ROUTER is not thread-safe: once a receive has found nothing, its
    // ZMQ_FD becomes readable on the next command for it (a new message
    // among them). Waiting on that descriptor alone is what a poller does,
    // without the poller's first pass (a poll that does not wait) and its
    // event queries. A SERVER has no such descriptor and keeps the poller.
    const bool by_fd = m_sock.get(zmq::sockopt::type) == ZMQ_ROUTER;
    const int fd = by_fd ? m_sock.get(zmq::sockopt::fd) : -1;
    // One message and one identity for every pass: a multipart_t made anew
    // allocates its frame list each time.
    zmq::multipart_t mmsg;
    remote_identity_t sender;
    while (!interrupted()) {
        const time_unit_t timeout =
            heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
        // Under load a message is usually waiting already: taking it without
        // waiting saves the poll's system calls. Still one message per pass.
        mmsg.clear();
        if (m_try_recv(m_sock, mmsg, sender)) {
            proc_message(sender, mmsg);
        } else if (by_fd) {
            // As with the poller, only a message or the deadline ends the
            // wait, not commands that bring none (a peer connecting or
            // leaving): they are taken and the wait goes on.
            const time_unit_t until = now + timeout;
            while (wait_readable(fd, until > now ? until - now : time_unit_t{0})) {
                if (m_try_recv(m_sock, mmsg, sender)) {
                    proc_message(sender, mmsg);
                    break;
                }
                now = now_ms();
                if (now >= until) {
                    break;
                }
            }
        } else if (poller.wait_all(events, timeout) > 0) {
            proc_one();
        }
        // Before its deadline proc_heartbeat does nothing, so it is called
        // only once the deadline is reached (its own later reading of the
        // clock agrees), and the deadline moves on exactly once per round.
        now = now_ms();
        if (now >= heartbeat_at) {
            proc_heartbeat(heartbeat_at);
            now = now_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, m_hb_interval);
        }
    }
}

void Broker::proc_one()
{
    zmq::multipart_t mmsg;
    const remote_identity_t sender = recv(m_sock, mmsg);
    proc_message(sender, mmsg);
}

void Broker::proc_message(const remote_identity_t &sender, zmq::multipart_t &mmsg)
{
    if (mmsg.empty()) {
        m_log.error("quorvex broker invalid message from " + shown(sender));
        return;
    }
    const std::string header = mmsg.popstr();
    if (header == mdp::client::ident) {
        debug("quorvex broker process client");
        client_process(sender, mmsg);
    } else if (header == mdp::worker::ident) {
        debug("quorvex broker process worker");
        worker_process(sender, mmsg);
    } else {
        m_log.error("quorvex broker invalid message from " + shown(sender));
    }
}

void Broker::client_process(const remote_identity_t &client_id,
                            zmq::multipart_t &mmsg)
{
    if (mmsg.empty()) {
        m_log.error("quorvex broker invalid message from " + shown(client_id));
        return;
    }
    const std::string service_name = mmsg.popstr();
    if (is_internal(service_name)) {
        service_internal(client_id, service_name, mmsg);
        return;
    }
    // A request without a body would reach the worker as a REQUEST without
    // one, which a worker cannot tell from no request at all: it would never
    // answer, and stay busy for good. It travels with one empty body frame.
    if (mmsg.empty()) {
        debug("quorvex broker request without a body from ", client_id);
        mmsg.addmem(nullptr, 0);
    }
    Service &srv = service_require(service_name);
    // Built in its place in the queue, the frames moved over one by one:
    // moving a whole multipart_t allocates frame lists twice over.
    srv.requests.emplace_back();
    try {
        request_t &request = srv.requests.back();
        request.client = client_id;
        request.message.addstr(mdp::worker::ident);
        request.message.addstr(mdp::worker::request);
        request.message.addstr(client_id);
        request.message.addmem(nullptr, 0);
        for (auto &frame : mmsg) {
            request.message.add(std::move(frame));
        }
    } catch (...) {
        srv.requests.pop_back();
        throw;
    }
    mmsg.clear();
    service_dispatch(srv);
}

void Broker::worker_process(const remote_identity_t &sender, zmq::multipart_t &mmsg)
{
    // Refuse messages too short for their command before any table changes.
    const std::size_t args = mmsg.empty() ? 0 : mmsg.size() - 1;
    if (mmsg.empty() || (mmsg.peekstr(0) == mdp::worker::ready && args < 1) ||
        (mmsg.peekstr(0) == mdp::worker::reply && args < 2)) {
        m_log.error("quorvex broker invalid message from " + shown(sender));
        return;
    }
    const std::string command = mmsg.popstr();
    const auto it = m_workers.find(sender);
    Worker *wrk = it == m_workers.end() ? nullptr : &it->second;

    if (command == mdp::worker::ready) {
        if (wrk != nullptr) {
            m_log.error("quorvex broker protocol error (double ready) from: " +
                        shown(sender));
            worker_delete(*wrk, true);
        } else if (is_internal(sender)) {
            m_log.error("quorvex broker protocol error (worker mmi) from: " +
                        shown(sender));
            send_disconnect(sender);
        } else {
            worker_register(sender, mmsg);
        }
    } else if (command == mdp::worker::reply) {
        // A sender without an accepted READY cannot name a service for its
        // reply: refused like a stranger.
        if (wrk == nullptr) {
            send_disconnect(sender);
        } else if (wrk->service == nullptr) {
            worker_delete(*wrk, true);
        } else {
            worker_reply(*wrk, mmsg);
        }
    } else if (command == mdp::worker::heartbeat) {
        if (wrk == nullptr) {
            send_disconnect(sender);
        } else {
            worker_expiry(*wrk, now_ms() + m_hb_expiry);
        }
    } else if (command == mdp::worker::disconnect) {
        if (wrk != nullptr) {
            worker_delete(*wrk, false);
        }
    } else {
        m_log.error("quorvex broker invalid input message " + shown(command));
        if (wrk == nullptr) {
            // Kept, without a service, as a worker that has yet to register.
            Worker record;
            record.identity = sender;
            m_workers.emplace(sender, std::move(record));
            debug("quorvex broker registering new worker");
        }
    }
}

void Broker::worker_register(const remote_identity_t &sender, zmq::multipart_t &mmsg)
{
    Service &srv = service_require(mmsg.popstr());
    Worker record;
    record.identity = sender;
    const auto it = m_workers.emplace(sender, std::move(record)).first;
    Worker &wrk = it->second;
    wrk.service = &srv;
    srv.nworkers++;
    try {
        worker_idle(wrk);
    } catch (...) {
        srv.nworkers--;
        m_workers.erase(it);
        throw;
    }
    debug("quorvex broker registering new worker");
    service_dispatch(srv);
}

void Broker::worker_reply(Worker &wrk, zmq::multipart_t &mmsg)
{
    const remote_identity_t client_id = mmsg.popstr();
    mmsg.pop(); // the empty frame
    // Only the client whose request the worker holds may get its reply:
    // anything else would let one worker answer other workers' clients.
    if (wrk.state != Worker::state_t::busy || client_id != wrk.client) {
        m_log.error("quorvex broker forged reply from: " + shown(wrk.identity));
        return;
    }
    Service &srv = *wrk.service;
    mmsg.pushstr(srv.name);
    mmsg.pushstr(mdp::client::ident);
    debug("quorvex broker reply to client");
    // Idle first, which may allocate, and send after: if anything throws
    // the worker still holds the request and nothing was sent.
    worker_idle(wrk);
    if (send_to(mmsg, client_id) == send_result_t::gone) {
        peer_gone(client_id); // may be the worker itself
    }
    service_dispatch(srv);
}

Broker::Service &Broker::service_require(const std::string &name)
{
    const auto it = m_services.find(name);
    if (it != m_services.end()) {
        return it->second;
    }
    Service &srv = m_services[name];
    try {
        srv.name = name;
        debug("quorvex broker registering new service: ", name);
    } catch (...) {
        m_services.erase(name);
        throw;
    }
    return srv;
}

void Broker::service_dispatch(Service &srv)
{
    purge_workers();
    while (!srv.idle.empty() && !srv.requests.empty()) {
        Worker &wrk = *srv.idle.begin()->worker;
        request_t &request = srv.requests.front();
        debug("quorvex broker send work");
        if (send_to(request.message, wrk.identity) != send_result_t::sent) {
            // The request, untouched, waits for the next idle worker; this
            // one is gone or has stopped reading altogether.
            worker_delete(wrk, false);
            continue;
        }
        worker_busy(wrk, std::move(request.client));
        srv.requests.pop_front();
    }
}

void Broker::service_internal(const remote_identity_t &rid,
                              const std::string &service_name,
                              zmq::multipart_t &mmsg)
{
    std::string code = "501";
    if (service_name == "mmi.service") {
        code = "404";
        if (!mmsg.empty()) {
            const auto it = m_services.find(mmsg.popstr());
            if (it != m_services.end() && it->second.nworkers > 0) {
                code = "200";
            }
        }
    }
    zmq::multipart_t reply;
    reply.addstr(mdp::client::ident);
    reply.addstr(service_name);
    reply.addstr(code);
    if (send_to(reply, rid) == send_result_t::gone) {
        peer_gone(rid);
    }
}

void Broker::worker_idle(Worker &wrk)
{
    const idle_key_t key{now_ms() + m_hb_expiry, m_idle_seq + 1, &wrk};
    if (!wrk.spare_expire.empty() && !wrk.spare_serve.empty()) {
        // The nodes of its last idle turn: inserting them neither allocates
        // nor throws.
        wrk.spare_expire.value() = key;
        wrk.spare_serve.value() = key;
        m_idle.insert(std::move(wrk.spare_expire));
        wrk.service->idle.insert(std::move(wrk.spare_serve));
    } else {
        const auto at = m_idle.insert(key).first;
        try {
            wrk.service->idle.insert(key);
        } catch (...) {
            m_idle.erase(at);
            throw;
        }
    }
    m_idle_seq = key.seq;
    wrk.expiry = key.expiry;
    wrk.idle_seq = key.seq;
    wrk.state = Worker::state_t::idle;
    wrk.client.clear();
}

void Broker::worker_busy(Worker &wrk, remote_identity_t client)
{
    const idle_key_t key{wrk.expiry, wrk.idle_seq, &wrk};
    wrk.spare_expire = m_idle.extract(key);
    wrk.spare_serve = wrk.service->idle.extract(key);
    wrk.state = Worker::state_t::busy;
    wrk.client = std::move(client);
}

void Broker::worker_expiry(Worker &wrk, time_unit_t expiry)
{
    if (wrk.state == Worker::state_t::idle) {
        // Moved within both lists without allocating: the nodes are reused.
        const idle_key_t key{wrk.expiry, wrk.idle_seq, &wrk};
        auto in_all = m_idle.extract(key);
        auto in_service = wrk.service->idle.extract(key);
        in_all.value().expiry = expiry;
        in_service.value().expiry = expiry;
        m_idle.insert(std::move(in_all));
        wrk.service->idle.insert(std::move(in_service));
    }
    wrk.expiry = expiry;
}

void Broker::worker_delete(Worker &wrk, bool disconnect)
{
    if (disconnect) {
        send_disconnect(wrk.identity); // a gone worker is being deleted anyway
    }
    if (wrk.state == Worker::state_t::idle) {
        const idle_key_t key{wrk.expiry, wrk.idle_seq, &wrk};
        m_idle.erase(key);
        wrk.service->idle.erase(key);
    }
    if (wrk.service != nullptr) {
        wrk.service->nworkers--;
    }
    // Erased by iterator: `wrk.identity` is the key and dies with the record.
    m_workers.erase(m_workers.find(wrk.identity));
}

void Broker::purge_workers()
{
    const time_unit_t now = now_ms();
    while (!m_idle.empty() && m_idle.begin()->expiry <= now) {
        Worker &wrk = *m_idle.begin()->worker;
        debug("quorvex broker deleting expired worker: ", wrk.identity);
        worker_delete(wrk, false);
    }
}

void Broker::proc_heartbeat(time_unit_t heartbeat_at)
{
    if (now_ms() < heartbeat_at) {
        return;
    }
    purge_workers();
    std::vector<Worker *> gone;
    for (const auto &idle : m_idle) {
        debug("quorvex broker heartbeat to worker");
        zmq::multipart_t mmsg = worker_command(mdp::worker::heartbeat);
        if (send_to(mmsg, idle.worker->identity) != send_result_t::sent) {
            gone.push_back(idle.worker);
        }
    }
    for (Worker *wrk : gone) {
        worker_delete(*wrk, false);
    }
}

send_result_t Broker::send_to(zmq::multipart_t &mmsg, const remote_identity_t &rid)
{
    // Only what a peer can cause is caught here: a peer that has gone away
    // or does not read (SERVER, or ROUTER with ZMQ_ROUTER_MANDATORY) and, on
    // SERVER, an identity that names no routing id (too short, or id 0).
    try {
        const send_result_t result = m_try_send(m_sock, mmsg, rid);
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
    m_log.error("quorvex broker invalid peer identity: " + shown(rid));
    return send_result_t::gone;
}

void Broker::send_disconnect(const remote_identity_t &rid)
{
    zmq::multipart_t mmsg = worker_command(mdp::worker::disconnect);
    debug("quorvex broker disconnect worker");
    send_to(mmsg, rid);
}

void Broker::debug(const char *text)
{
    if (m_log.debug_enabled()) {
        m_log.debug(text);
    }
}

void Broker::debug(const char *text, const std::string &peer_bytes)
{
    if (m_log.debug_enabled()) {
        m_log.debug(text + shown(peer_bytes));
    }
}

void Broker::peer_gone(const remote_identity_t &rid)
{
    const auto it = m_workers.find(rid);
    if (it != m_workers.end()) {
        worker_delete(it->second, false);
    }
}

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype)
{
    console_log log;
    // Its destructor (zmq::context_t::close) retries the termination while it
    // is interrupted by a signal (EINTR).
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
    // Whatever peers leave unread is dropped when the actor ends: the stop
    // message must end it, and closing the context waits for lingering
    // messages.
    sock.set(zmq::sockopt::linger, 0);
    sock.bind(address);
    Broker broker(sock, log);
    (void)pipe.send(zmq::message_t{}, zmq::send_flags::none); // EAGAIN: ignored

    time_unit_t now = now_ms();
    const time_unit_t hb_interval = HEARTBEAT_INTERVAL;
    time_unit_t heartbeat_at = now + hb_interval;
    zmq::poller_t<> poller;
    poller.add(pipe, zmq::event_flags::pollin);
    poller.add(sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(2);

    while (!interrupted()) {
        const time_unit_t timeout =
            heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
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
        now = now_ms();
        if (now >= heartbeat_at) {
            broker.proc_heartbeat(heartbeat_at);
            now = now_ms();
            heartbeat_at = next_heartbeat(heartbeat_at, now, hb_interval);
        }
    }
    // Interrupted: serve no more, but end only on the application's stop.
    zmq::message_t stop;
    (void)pipe.recv(stop, zmq::recv_flags::none);
}

} // namespace quorvex
