// SPDX-License-Identifier: MIT
// The requester's side of MDP: send a request to a named service through the
// broker, then wait for the reply (2500 ms unless set_timeout says otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/broker_set.hpp>
#include <quorvex/logging.hpp>
#include <quorvex/protocol.hpp>
#include <quorvex/util.hpp>

namespace quorvex {

// Why a request came back with or without its reply; shared by Client::call
// and async_client_t.
enum class call_status_t {
    ok,          // the reply is there
    timeout,     // the last attempt timed out (or no broker was connected)
    interrupted, // a signal ended the wait (interrupted() is true)
    stopped,     // the asynchronous client was stopped first
    busy,        // the asynchronous client's window was full: not sent
    failed,      // the asynchronous client could not send it (a socket call
                 // failed: the log says why)
};

// "ok", "timeout", "interrupted", "stopped", "busy" or "failed".
const char *to_string(call_status_t status);

// The result of one call: its status and, when ok, the reply.
struct call_result_t {
    call_status_t status = call_status_t::timeout; // why there is a reply or none
    zmq::multipart_t reply; // the reply's body when ok, else empty
};

// Synchronous client on a DEALER or CLIENT socket that the application owns
// and closes after the Client is gone. `send` and `recv` keep no record of
// outstanding requests: replies come back in arrival order, and a reply that
// arrives after its `recv` timed out is what the next `recv` returns.
// `request` is the call for one request at a time: it matches the reply to
// the request and retries. One thread at a time.
class Client {
  public:
    // Picks the adapters from the socket type and connects (ZMQ_LINGER 0).
    // Throws std::runtime_error for a socket that is neither DEALER nor
    // CLIENT, zmq::error_t for a failing socket call (a bad endpoint). A
    // DNS name ("dns://NAME:PORT", "dns+srv://NAME") is taken as the list
    // constructor takes it, default broker_set_options_t, since it may
    // stand for several brokers; std::invalid_argument for one that does
    // not parse.
    Client(zmq::socket_t &sock, std::string broker_address, logbase_t &log);
    // Connects the one socket to every broker in `brokers`; requests are
    // spread over the brokers whose connection is up, and none go to a
    // broker that is down or cut off. Sets on the socket: ZMQ_IMMEDIATE (only
    // complete connections take messages), ZMTP heartbeats (a PING every
    // 1 s; a connection silent for 3 s is dropped), ZMQ_CONNECT_TIMEOUT 2 s
    // (a pending connect is started again), and ZMQ_SNDTIMEO at the timeout.
    // `send` and each attempt of `request` wait at most the timeout for a
    // connected broker; `request` with retries reconnects to all of them.
    // Throws std::invalid_argument for an empty list, and as the other
    // constructor.
    //
    // Brokers named by DNS ("dns://NAME:PORT", "dns+srv://NAME"; see
    // broker_set_t) are followed: before each attempt of `request` and each
    // `send`, an address the name gained is connected, and one it lost gets
    // no more requests: the socket is reconnected to the brokers that stay
    // (as after a timeout). `send` does that only once no reply is due
    // (every `send` matched by a `recv`), so that a reply on its way back
    // from a broker that left is not cut off; until then it only connects
    // the new ones. A timeout makes the set resolve its names again soon.
    Client(zmq::socket_t &sock, std::vector<std::string> brokers, logbase_t &log);
    // As above, `set_options` telling how the DNS names among `brokers` are
    // resolved (how often, which DNS server); the constructor above uses the
    // default options. Throws std::invalid_argument for a DNS endpoint that
    // does not parse or bad options, and as above.
    Client(zmq::socket_t &sock, std::vector<std::string> brokers, logbase_t &log,
           broker_set_options_t set_options);
    // Neither disconnects nor closes the socket.
    ~Client();

    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Sends `request` (the body frames) to `service`; does not wait for the
    // reply. On DEALER `request` comes back empty, on CLIENT with the header
    // and service name in front of the body.
    void send(std::string service, zmq::multipart_t &request);
    // Waits up to the timeout and replaces `reply` by the next reply's body;
    // on a timeout or a malformed reply `reply` is left empty and an error
    // line is logged. Throws zmq::error_t if the wait fails (EINTR on a signal).
    void recv(zmq::multipart_t &reply);

    // Sends `request` to `service` and waits up to the timeout for its reply;
    // after a timeout reconnects and sends it again, at most `retries` more
    // times. Returns the reply's body, or an empty message once the last
    // attempt timed out or a signal interrupted the wait (at once). A reply
    // that is malformed or echoes another service is logged and skipped.
    // Whenever it returns without a reply it has reconnected first: the
    // broker knows the socket under a new routing id, so a late reply to an
    // earlier attempt can never be taken for a later request. That holds
    // unless the application set ZMQ_ROUTING_ID on the socket. Replies still
    // due to earlier `send` calls for the same service are not told apart:
    // call it with no other request outstanding. Throws std::invalid_argument
    // for negative `retries`, zmq::error_t for a failing socket call.
    zmq::multipart_t request(std::string service, zmq::multipart_t request,
                             int retries = 0);

    // As `request`, and says why a result has no reply: ok, timeout or
    // interrupted. A reply with an empty body is ok with an empty `reply`.
    call_result_t call(std::string service, zmq::multipart_t request,
                       int retries = 0);

    // How long `recv`, and each attempt of `request`, waits for a reply
    // (2500 ms until set). Throws std::invalid_argument unless positive.
    void set_timeout(time_unit_t timeout);

    // Off until called with true: `request` and `call` then ask the broker
    // once per connection whether it carries request tags (the MMI query
    // "mmi.tag", docs/request-tags.md; the answer is awaited for one
    // timeout before the first attempt) and, where it answers "200", send
    // each attempt under a tag of its own, never used again, and take only
    // the reply that carries it: a timeout then needs no reconnect, and a
    // late reply to an earlier attempt is dropped by its tag whenever it
    // comes, also by a later `request`. A broker that answers otherwise, or
    // not in time, is used as without (reconnecting after a timeout), until
    // this is called again. Only with one broker endpoint: a Client of
    // several ignores it. `send` and `recv` never use tags; do not mix them
    // with tagged requests, as `recv` would take a late tagged reply for a
    // reply.
    void use_request_tags(bool on);

  private:
    // What a wait came to: the event (or, for await_reply, a reply), the
    // deadline, or an interrupt; or, for await_reply, a broker without
    // request tags that refused the tagged request.
    enum class outcome_t { ready, timeout, interrupted, untagged };

    // The brokers named by DNS, and what the socket has taken of them.
    struct follow_t;

    void pick_adapters();
    // The list constructor's socket options and connects, following the
    // DNS names among m_brokers.
    void set_up_several(broker_set_options_t set_options);
    // Takes in the broker set's changes (with DNS names only). Removals
    // reconnect the socket, so only when `nothing_due`.
    void follow_set(bool nothing_due);
    void set_send_timeout();
    // Connects to every broker endpoint; first disconnects when `reconnect`.
    void connect_to_broker(bool reconnect);
    // After the disconnects of a client with several brokers: waits (at most
    // the timeout) until the socket has let go of the old connections.
    void await_old_pipes_gone();
    // Receives one message; true for a well-formed reply, whose header and
    // service name it takes off, false (logged) for anything else.
    bool receive_reply(zmq::multipart_t &mmsg, std::string &service);
    // Waits until `deadline` for `wanted` (ZMQ_POLLIN or ZMQ_POLLOUT) on
    // the socket.
    outcome_t wait_until(short wanted,
                         std::chrono::steady_clock::time_point deadline);
    // Waits until `deadline` for a well-formed reply from `service`,
    // skipping any other message; with a non-empty `tag`, for the tagged
    // reply that carries it.
    outcome_t await_reply(const std::string &service,
                          std::chrono::steady_clock::time_point deadline,
                          zmq::multipart_t &reply, const std::string &tag = {});
    // With use_request_tags: asks the broker, unless this connection's
    // answer is known, and says whether to send the next attempt tagged.
    bool tags_usable();

    zmq::socket_t &m_sock;
    std::vector<std::string> m_brokers;
    bool m_several; // built with the list of brokers: options below apply
    logbase_t &m_log;
    time_unit_t m_timeout;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_recv;
    std::function<void(zmq::socket_t &, zmq::multipart_t &)> really_send;
    std::unique_ptr<follow_t> m_follow;
    // Request tags: asked for, and what this connection's broker answered.
    enum class tags_t { unknown, tagged, plain };
    bool m_use_tags = false;
    tags_t m_tags = tags_t::unknown;
    std::uint64_t m_tag_number = 0; // of the last tagged attempt; never reused
};

} // namespace quorvex
