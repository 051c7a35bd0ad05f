// SPDX-License-Identifier: MIT
// CURVE for the programs: Z85 key files, the socket options of a
// CURVE server and client, and a ZAP handler that admits only listed client
// public keys. MDP itself has no authentication; the broker's socket does it.
//
// Key files hold one Z85 key (40 characters) on the first line that is
// neither blank nor a comment ('#'); a list file holds one public key per
// such line. The comment keygen writes at the top says which kind of key a
// file holds, and a file that says it holds the wrong kind is refused. Secret keys are read from files only, and no function here
// prints, logs or puts one into an error message.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>

namespace example {

// Length of a CURVE key as Z85 text and as raw bytes.
constexpr std::size_t Z85_KEY_SIZE = 40;
constexpr std::size_t KEY_SIZE = 32;

// The 32 bytes of a Z85 key; throws std::runtime_error("<what> is not a Z85
// CURVE key") for anything else. The text itself is never quoted.
inline std::string decode_key(const std::string &z85, const std::string &what)
{
    std::uint8_t raw[KEY_SIZE];
    if (z85.size() != Z85_KEY_SIZE || !zmq_z85_decode(raw, z85.c_str()))
        throw std::runtime_error(what + " is not a Z85 CURVE key");
    return std::string(reinterpret_cast<const char *>(raw), KEY_SIZE);
}

// The Z85 text of 32 key bytes.
inline std::string encode_key(const std::string &raw)
{
    char z85[Z85_KEY_SIZE + 1];
    zmq_z85_encode(z85, reinterpret_cast<const std::uint8_t *>(raw.data()),
                   KEY_SIZE);
    return z85;
}

// What a key file says it holds, in the comment that keygen writes at its
// top ("# CURVE secret key ..." or "# CURVE public key ..."); unknown for a
// file without one, written by hand or by another tool.
enum class key_kind_t { unknown, secret, public_key };

// The lines of a key file that are neither blank nor a comment, trimmed,
// and what its comments say it holds.
struct key_lines_t {
    std::vector<std::string> keys;
    key_kind_t kind = key_kind_t::unknown;
};

// Reads `path`; throws std::runtime_error naming the file when it cannot be
// read, or when it says it holds a key of the other kind than `wanted`
// (unknown: either). A file that says it holds a secret key anywhere is one
// (a list with a NAME.key pasted into it too).
inline key_lines_t read_key_lines(const std::string &path,
                                  key_kind_t wanted = key_kind_t::unknown)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    key_lines_t file;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        if (line[first] == '#') {
            if (line.find("CURVE secret key", first) != std::string::npos)
                file.kind = key_kind_t::secret;
            else if (line.find("CURVE public key", first) != std::string::npos &&
                     file.kind == key_kind_t::unknown)
                file.kind = key_kind_t::public_key;
            continue;
        }
        const auto last = line.find_last_not_of(" \t\r");
        file.keys.push_back(line.substr(first, last - first + 1));
    }
    if (wanted != key_kind_t::unknown && file.kind != key_kind_t::unknown &&
        file.kind != wanted) {
        const bool secret = file.kind == key_kind_t::secret;
        throw std::runtime_error(
            path + " holds a CURVE " + (secret ? "secret" : "public") +
            " key, where a " + (secret ? "public" : "secret") + " key is" +
            " needed (keygen writes the secret key to NAME.key, the public key "
            "to NAME.pub)");
    }
    return file;
}

// The one Z85 key in a file read with read_key_lines.
inline std::string the_key_of(const std::string &path, const key_lines_t &file)
{
    if (file.keys.size() != 1)
        throw std::runtime_error(path + " must hold exactly one key");
    decode_key(file.keys.front(), "the key in " + path);
    return file.keys.front();
}

// The one Z85 key in `path`, whatever kind it says it is.
inline std::string read_key_file(const std::string &path)
{
    return the_key_of(path, read_key_lines(path));
}

// The one Z85 key in the public key file `path` (NAME.pub as keygen writes
// it), refused when the file says it holds a secret key: used as a public
// key it would fail every handshake, and it is a secret out of place.
inline std::string read_public_key_file(const std::string &path)
{
    return the_key_of(path, read_key_lines(path, key_kind_t::public_key));
}

// The one Z85 key in the secret key file `path`, refused when the file says
// it holds a public key (any 32 bytes make a secret key, so a server would
// run with it and fail every handshake without a word), or when other users
// may read or change it (keygen writes it with mode 0600).
inline std::string read_secret_key_file(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    const key_lines_t file = read_key_lines(path, key_kind_t::secret);
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error(path + " is open to other users; chmod 600 " +
                                 path);
    return the_key_of(path, file);
}

// Refuses a file that says who is let in (a key list, a policy) when any
// user may change it.
inline void check_not_writable_by_others(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot read " + path);
    if (st.st_mode & S_IWOTH)
        throw std::runtime_error(path + " may be changed by any user; chmod o-w " +
                                 path);
}

// The Z85 public keys listed in `path`, one per line; refused when the file
// says it holds a secret key (a NAME.key listed in place of its NAME.pub).
inline std::set<std::string> read_key_list(const std::string &path)
{
    const key_lines_t file = read_key_lines(path, key_kind_t::public_key);
    std::set<std::string> keys;
    int n = 0;
    for (const auto &key : file.keys) {
        ++n;
        decode_key(key, "key " + std::to_string(n) + " of " + path);
        keys.insert(key);
    }
    return keys;
}

// The Z85 public key that belongs to a Z85 secret key.
inline std::string public_key_of(const std::string &secret)
{
    decode_key(secret, "the secret key");
    char pub[Z85_KEY_SIZE + 1];
    if (zmq_curve_public(pub, secret.c_str()) != 0)
        throw std::runtime_error("cannot derive the public key");
    return pub;
}

// ZAP domain of the broker's socket.
const char ZAP_DOMAIN[] = "quorvex";

// Makes `sock` (before bind) a CURVE server with the Z85 `secret` key. With
// the domain enforced, a peer is refused when no ZAP handler answers, so a
// handler that is missing or has died never lets everybody in.
inline void make_curve_server(zmq::socket_t &sock, const std::string &secret)
{
    sock.set(zmq::sockopt::curve_server, true);
    sock.set(zmq::sockopt::curve_secretkey, decode_key(secret, "the secret key"));
    sock.set(zmq::sockopt::zap_domain, ZAP_DOMAIN);
    sock.set(zmq::sockopt::zap_enforce_domain, true);
}

// Makes `sock` (before connect) a CURVE client with its own Z85 `secret` key,
// of the server whose Z85 public key is `server_public`.
inline void make_curve_client(zmq::socket_t &sock, const std::string &secret,
                              const std::string &server_public)
{
    sock.set(zmq::sockopt::curve_serverkey,
             decode_key(server_public, "the server's public key"));
    sock.set(zmq::sockopt::curve_publickey,
             decode_key(public_key_of(secret), "key"));
    sock.set(zmq::sockopt::curve_secretkey, decode_key(secret, "the secret key"));
}

// A ZAP handler (ZeroMQ RFC 27) for one context: it binds
// "inproc://zeromq.zap.01" there and, in a thread of its own, admits a peer
// only if it speaks CURVE with one of the listed public keys. It must be
// built before the sockets it guards accept peers, and outlive them; the
// context must outlive it. Refusals are logged at info level, admissions at
// debug level, each with the peer's public key and address. A stranger can
// be refused as often as it connects, so refusal lines come at most once a
// second per mechanism: the refusals in between are counted, and the next
// line, due at the latest a second after the last one, shows the latest of
// them with " (N refused since the last line)", N counting the one shown.
class zap_allowlist {
  public:
    // Throws zmq::error_t if the context has a ZAP handler already
    // (EADDRINUSE), std::runtime_error for a key that is not Z85.
    zap_allowlist(zmq::context_t &ctx, const std::set<std::string> &public_keys,
                  quorvex::logbase_t &log)
        : m_log(log), m_zap(ctx, ZMQ_REP), m_stop_in(ctx, ZMQ_PAIR),
          m_stop_out(ctx, ZMQ_PAIR)
    {
        for (const auto &key : public_keys)
            m_allowed.insert(decode_key(key, "a listed key"));
        const std::string stop =
            "inproc://zap-allowlist-stop-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this));
        m_stop_in.set(zmq::sockopt::linger, 0);
        m_stop_out.set(zmq::sockopt::linger, 0);
        m_stop_in.bind(stop);
        m_stop_out.connect(stop);
        m_zap.set(zmq::sockopt::linger, 0);
        m_zap.bind("inproc://zeromq.zap.01");
        m_thread = std::thread([this] { serve(); });
    }

    ~zap_allowlist()
    {
        try {
            m_stop_out.send(zmq::message_t(), zmq::send_flags::dontwait);
        } catch (const zmq::error_t &) {
            // The context was shut down; the handler has seen ETERM.
        }
        m_thread.join();
    }

    zap_allowlist(const zap_allowlist &) = delete;
    zap_allowlist &operator=(const zap_allowlist &) = delete;

    // From now on admits the keys in `public_keys` instead: a peer already
    // admitted stays. Throws std::runtime_error, admitting the old keys
    // still, for a key that is not Z85.
    void replace(const std::set<std::string> &public_keys)
    {
        std::set<std::string> allowed;
        for (const auto &key : public_keys)
            allowed.insert(decode_key(key, "a listed key"));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowed.swap(allowed);
    }

    std::size_t admitted() const { return m_admitted; }
    std::size_t refused() const { return m_refused; }

  private:
    void serve()
    {
        try {
            zmq::poller_t<> poller;
            poller.add(m_zap, zmq::event_flags::pollin);
            poller.add(m_stop_in, zmq::event_flags::pollin);
            std::vector<zmq::poller_event<>> events(2);
            for (;;) {
                const size_t n = poller.wait_all(events, until_due());
                for (size_t i = 0; i < n; ++i) {
                    if (events[i].socket == m_stop_in) {
                        flush(true);
                        return;
                    }
                    answer();
                }
                flush(false);
            }
        } catch (const zmq::error_t &) {
            // ETERM: the context is being shut down; stop answering.
            flush(true);
        }
    }

    // One request: version, request id, domain, address, routing id,
    // mechanism, credentials (for CURVE, the client's 32-byte public key).
    void answer()
    {
        zmq::multipart_t request(m_zap);
        std::string id, address, mechanism, key;
        if (request.size() >= 6) {
            id = request[1].to_string();
            address = request[3].to_string();
            mechanism = request[5].to_string();
        }
        if (request.size() >= 7)
            key = request[6].to_string();
        const bool ok = request.size() >= 7 && request[0].to_string() == "1.0" &&
                        mechanism == "CURVE" && key.size() == KEY_SIZE &&
                        allowed(key);
        const std::string shown =
            key.size() == KEY_SIZE ? encode_key(key) : "(none)";
        if (ok) {
            ++m_admitted;
            m_log.debug("zap admitted key " + shown + " from " + address);
        } else {
            ++m_refused;
            refused("zap refused " + mechanism + " key " + shown + " from " +
                        address,
                    mechanism);
        }
        zmq::multipart_t reply;
        reply.addstr("1.0");
        reply.addstr(id);
        reply.addstr(ok ? "200" : "400");
        reply.addstr(ok ? "OK" : "key not allowed");
        reply.addstr(ok ? shown : ""); // user id: the admitted key
        reply.addstr("");              // no metadata
        reply.send(m_zap);
    }

    bool allowed(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allowed.count(key) > 0;
    }

    using clock = std::chrono::steady_clock;

    // The rate limit of one mechanism's refusal lines.
    struct refusal_line_t {
        clock::time_point last;
        bool logged = false;
        std::uint64_t held = 0; // refused since `last`, in no line yet
        std::string held_text;  // the latest of them
    };
    static constexpr std::chrono::milliseconds LINE_INTERVAL{1000};

    static std::string counted(const std::string &text, std::uint64_t n)
    {
        return text + " (" + std::to_string(n) + " refused since the last line)";
    }

    // The refusal that `text` describes: its line now, or held for the next.
    void refused(const std::string &text, const std::string &mechanism)
    {
        const char *const known[] = {"NULL", "PLAIN", "CURVE", "GSSAPI"};
        std::size_t k = 0;
        while (k < std::size(known) && mechanism != known[k])
            ++k;
        refusal_line_t &line = m_lines[k]; // past the known ones: any other
        const clock::time_point now = clock::now();
        if (line.logged && now - line.last < LINE_INTERVAL) {
            ++line.held;
            line.held_text = text;
            return;
        }
        const std::uint64_t n = line.held + 1;
        line.held = 0;
        line.last = now;
        line.logged = true;
        m_log.info(counted(text, n));
    }

    // How long the handler may wait before a held line is due (-1: none is).
    std::chrono::milliseconds until_due() const
    {
        std::chrono::milliseconds wait{-1};
        const clock::time_point now = clock::now();
        for (const auto &line : m_lines) {
            if (line.held == 0)
                continue;
            const auto left = std::max(std::chrono::milliseconds{0},
                                       std::chrono::ceil<std::chrono::milliseconds>(
                                           line.last + LINE_INTERVAL - now));
            if (wait.count() < 0 || left < wait)
                wait = left;
        }
        return wait;
    }

    // Writes the held lines that are due, or (`all`, as it stops) every one.
    void flush(bool all)
    {
        const clock::time_point now = clock::now();
        for (auto &line : m_lines) {
            if (line.held == 0 || (!all && now - line.last < LINE_INTERVAL))
                continue;
            m_log.info(counted(line.held_text, line.held));
            line.held = 0;
            line.last = now;
        }
    }

    quorvex::logbase_t &m_log;
    refusal_line_t m_lines[5];       // NULL, PLAIN, CURVE, GSSAPI, any other
    std::mutex m_mutex;              // guards m_allowed
    std::set<std::string> m_allowed; // raw 32-byte keys
    zmq::socket_t m_zap;
    zmq::socket_t m_stop_in;
    zmq::socket_t m_stop_out;
    std::atomic<std::size_t> m_admitted{0};
    std::atomic<std::size_t> m_refused{0};
    std::thread m_thread;
};

} // namespace example
