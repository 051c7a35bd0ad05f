#include <quorvex/broker.hpp>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace quorvex {

namespace {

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
        send = send_server;
        m_try_recv = try_recv_server;
        m_log.info("quorvex broker with SERVER starting");
    } else if (type == ZMQ_ROUTER) {
        recv = recv_router;
        send = send_router;
        m_try_recv = try_recv_router;
        m_log.info("quorvex broker with ROUTER starting");
    } else {
        throw std::runtime_error("quorvex::Broker requires SERVER or ROUTER socket");
    }
}

Broker::~Broker()
{
    while (!m_services.empty()) {
        const auto it = m_services.begin();
        delete it->second;
        m_services.erase(it);
    }
    while (!m_workers.empty()) {
        const auto it = m_workers.begin();
        delete it->second;
        m_workers.erase(it);
    }
}

void Broker::start()
{
    time_unit_t now = now_ms();
    time_unit_t heartbeat_at = now + m_hb_interval;
    zmq::poller_t<> poller;
    poller.add(m_sock, zmq::event_flags::pollin);
    std::vector<zmq::poller_event<>> events(1);
    while (!interrupted()) {
        const time_unit_t timeout =
            heartbeat_at > now ? heartbeat_at - now : time_unit_t{0};
        // Under load a message is usually waiting already: taking it without
        // waiting saves the poll's system calls. Still one message per pass.
        zmq::multipart_t mmsg;
        remote_identity_t sender;
        if (m_try_recv(m_sock, mmsg, sender)) {
            proc_message(sender, mmsg);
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
        m_log.error("quorvex broker invalid message from " + printable(sender));
        return;
    }
    const std::string header = mmsg.popstr();
    if (header == mdp::client::ident) {
        m_log.debug("quorvex broker process client");
        client_process(sender, mmsg);
    } else if (header == mdp::worker::ident) {
        m_log.debug("quorvex broker process worker");
        worker_process(sender, mmsg);
    } else {
        m_log.error("quorvex broker invalid message from " + printable(sender));
    }
}

void Broker::client_process(remote_identity_t client_id, zmq::multipart_t &mmsg)
{
    if (mmsg.empty()) {
        m_log.error("quorvex broker invalid message from " + printable(client_id));
        return;
    }
    const std::string service_name = mmsg.popstr();
    Service *srv = service_require(service_name);
    if (is_internal(service_name)) {
        service_internal(std::move(client_id), service_name, mmsg);
        return;
    }
    mmsg.pushmem(nullptr, 0);
    mmsg.pushstr(client_id);
    mmsg.pushstr(mdp::worker::request);
    mmsg.pushstr(mdp::worker::ident);
    srv->requests.push_back(std::move(mmsg));
    service_dispatch(srv);
}

void Broker::worker_process(remote_identity_t sender, zmq::multipart_t &mmsg)
{
    // Refuse messages too short for their command before any table changes.
    const std::size_t args = mmsg.empty() ? 0 : mmsg.size() - 1;
    if (mmsg.empty() || (mmsg.peekstr(0) == mdp::worker::ready && args < 1) ||
        (mmsg.peekstr(0) == mdp::worker::reply && args < 2)) {
        m_log.error("quorvex broker invalid message from " + printable(sender));
        return;
    }
    const std::string command = mmsg.popstr();
    const bool worker_ready = m_workers.count(sender) > 0;
    Worker *wrk = worker_require(sender);

    if (command == mdp::worker::ready) {
        if (worker_ready) {
            m_log.error("quorvex broker protocol error (double ready) from: " +
                        printable(sender));
            worker_delete(wrk, 1);
        } else if (is_internal(sender)) {
            m_log.error("quorvex broker protocol error (worker mmi) from: " +
                        printable(sender));
            worker_delete(wrk, 1);
        } else {
            wrk->service = service_require(mmsg.popstr());
            wrk->service->nworkers++;
            worker_waiting(wrk);
        }
    } else if (command == mdp::worker::reply) {
        // A known sender without a service never had its READY accepted: it
        // is refused like a stranger, as its reply cannot name a service.
        if (!worker_ready || wrk->service == nullptr) {
            worker_delete(wrk, 1);
            return;
        }
        const remote_identity_t client_id = mmsg.popstr();
        mmsg.pop();
        mmsg.pushstr(wrk->service->name);
        mmsg.pushstr(mdp::client::ident);
        m_log.debug("quorvex broker reply to client");
        if (!send_to(mmsg, client_id)) {
            peer_gone(client_id);
            if (client_id == sender) {
                return; // the worker itself is gone, and with it its record
            }
        }
        worker_waiting(wrk);
    } else if (command == mdp::worker::heartbeat) {
        if (worker_ready) {
            worker_expiry(wrk, now_ms() + m_hb_expiry);
        } else {
            worker_delete(wrk, 1);
        }
    } else if (command == mdp::worker::disconnect) {
        worker_delete(wrk, 0);
    } else {
        m_log.error("quorvex broker invalid input message " + printable(command));
    }
}

Broker::Service *Broker::service_require(std::string name)
{
    const auto it = m_services.find(name);
    if (it != m_services.end()) {
        return it->second;
    }
    auto *srv = new Service;
    srv->name = name;
    m_services.emplace(name, srv);
    m_log.debug("quorvex broker registering new service: " + printable(name));
    return srv;
}

void Broker::service_dispatch(Service *srv)
{
    purge_workers();
    while (!srv->waiting.empty() && !srv->requests.empty()) {
        // The first entry is the greatest expiry, earliest idle among equals;
        // of the worker's own entries (all of one expiry) it is the earliest,
        // the first of `entries`.
        Worker *wrk = srv->waiting.begin()->worker;
        m_log.debug("quorvex broker send work");
        zmq::multipart_t &request = srv->requests.front();
        const std::size_t frames = request.size();
        if (!send_to(request, wrk->identity)) {
            // The request waits for the next idle worker, unless the send
            // consumed part of it (a ROUTER with ZMQ_ROUTER_MANDATORY set).
            if (request.size() != frames) {
                srv->requests.pop_front();
            }
            worker_delete(wrk, 0);
            continue;
        }
        srv->requests.pop_front();
        if (wrk->in_waiting) {
            m_waiting.erase(wrk->waiting_at);
            wrk->in_waiting = false;
        }
        srv->waiting.erase(srv->waiting.begin());
        wrk->entries.erase(wrk->entries.begin());
    }
}

void Broker::service_internal(remote_identity_t rid, std::string service_name,
                              zmq::multipart_t &mmsg)
{
    std::string code = "501";
    if (service_name == "mmi.service") {
        code = "404";
        if (!mmsg.empty()) {
            const auto it = m_services.find(mmsg.popstr());
            if (it != m_services.end() && it->second->nworkers > 0) {
                code = "200";
            }
        }
    }
    zmq::multipart_t reply;
    reply.addstr(mdp::client::ident);
    reply.addstr(service_name);
    reply.addstr(code);
    if (!send_to(reply, rid)) {
        peer_gone(rid);
    }
}

Broker::Worker *Broker::worker_require(remote_identity_t identity)
{
    const auto it = m_workers.find(identity);
    if (it != m_workers.end()) {
        return it->second;
    }
    auto *wrk = new Worker;
    wrk->identity = identity;
    m_workers.emplace(std::move(identity), wrk);
    m_log.debug("quorvex broker registering new worker");
    return wrk;
}

void Broker::worker_delete(Worker *&wrk, int disconnect)
{
    if (disconnect != 0) {
        zmq::multipart_t mmsg = worker_command(mdp::worker::disconnect);
        m_log.debug("quorvex broker disconnect worker");
        send_to(mmsg, wrk->identity); // a gone worker is being deleted anyway
    }
    if (wrk->service != nullptr) {
        for (const auto &entry : wrk->entries) {
            wrk->service->waiting.erase(entry);
        }
        wrk->service->nworkers--;
    }
    if (wrk->in_waiting) {
        m_waiting.erase(wrk->waiting_at);
    }
    m_workers.erase(wrk->identity);
    delete wrk;
    wrk = nullptr;
}

void Broker::worker_waiting(Worker *wrk)
{
    // A worker that is already idle keeps its one place in m_waiting but is
    // listed once more for its service.
    worker_expiry(wrk, now_ms() + m_hb_expiry);
    if (!wrk->in_waiting) {
        wrk->waiting_at = m_waiting.emplace(wrk->expiry, wrk);
        wrk->in_waiting = true;
    }
    wrk->entries.push_back(
        wrk->service->waiting.insert({wrk->expiry, m_idle_seq++, wrk}).first);
    service_dispatch(wrk->service);
}

void Broker::worker_expiry(Worker *wrk, time_unit_t expiry)
{
    wrk->expiry = expiry;
    for (auto &entry : wrk->entries) {
        auto node = wrk->service->waiting.extract(entry);
        node.value().expiry = expiry;
        entry = wrk->service->waiting.insert(std::move(node)).position;
    }
    if (wrk->in_waiting) {
        auto node = m_waiting.extract(wrk->waiting_at);
        node.key() = expiry;
        wrk->waiting_at = m_waiting.insert(std::move(node));
    }
}

void Broker::purge_workers()
{
    const time_unit_t now = now_ms();
    while (!m_waiting.empty() && m_waiting.begin()->first <= now) {
        Worker *wrk = m_waiting.begin()->second;
        m_log.debug("quorvex broker deleting expired worker: " +
                    printable(wrk->identity));
        worker_delete(wrk, 0);
    }
}

void Broker::proc_heartbeat(time_unit_t heartbeat_at)
{
    if (now_ms() < heartbeat_at) {
        return;
    }
    purge_workers();
    std::vector<Worker *> gone;
    for (const auto &idle : m_waiting) {
        m_log.debug("quorvex broker heartbeat to worker");
        zmq::multipart_t mmsg = worker_command(mdp::worker::heartbeat);
        if (!send_to(mmsg, idle.second->identity)) {
            gone.push_back(idle.second);
        }
    }
    for (Worker *wrk : gone) {
        worker_delete(wrk, 0);
    }
}

bool Broker::send_to(zmq::multipart_t &mmsg, const remote_identity_t &rid)
{
    // Only what a peer can cause is caught here: a peer that has gone away
    // (SERVER, or ROUTER with ZMQ_ROUTER_MANDATORY) and, on SERVER, a client
    // identity in a REPLY that names no routing id (too short, or id 0).
    try {
        send(m_sock, mmsg, rid);
        return true;
    } catch (const zmq::error_t &e) {
        if (e.num() == EHOSTUNREACH) {
            m_log.debug("quorvex broker peer gone: " + printable(rid));
            return false;
        }
        if (e.num() != EINVAL) {
            throw;
        }
    } catch (const std::invalid_argument &) {
    }
    m_log.error("quorvex broker invalid peer identity: " + printable(rid));
    return false;
}

void Broker::peer_gone(const remote_identity_t &rid)
{
    const auto it = m_workers.find(rid);
    if (it != m_workers.end()) {
        Worker *wrk = it->second;
        worker_delete(wrk, 0);
    }
}

void broker_actor(zmq::socket_t &pipe, std::string address, int socktype)
{
    console_log log;
    // Its destructor (zmq::context_t::close) retries the termination while it
    // is interrupted by a signal (EINTR).
    zmq::context_t ctx;
    zmq::socket_t sock(ctx, socktype);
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
        log.debug("broker actor wait");
        const std::size_t nevents = poller.wait_all(events, timeout);
        if (nevents == 0) {
            log.debug("broker actor timeout");
        }
        for (std::size_t i = 0; i < nevents; ++i) {
            if (events[i].socket.handle() == sock.handle()) {
                log.debug("broker actor sock hit");
                broker.proc_one();
            } else if (events[i].socket.handle() == pipe.handle()) {
                log.debug("broker actor pipe hit");
                zmq::message_t msg;
                (void)pipe.recv(msg, zmq::recv_flags::dontwait);
                log.debug("broker actor pipe msg: " + std::to_string(msg.size()));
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
