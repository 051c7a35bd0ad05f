// SPDX-License-Identifier: MIT
// Helpers shared by the tests: loopback endpoints, bounded receives, a
// capturing logger and raw sockets that play a scripted peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/util.hpp>

#include "../../tools/zmtp_raw.hpp"

namespace qvtest {

using namespace std::chrono_literals;
using frames_t = std::vector<std::string>;

// Generous bound for anything that should happen at once; costs nothing
// when the test passes, since every wait returns on arrival.
constexpr std::chrono::milliseconds WAIT = 5000ms;
// The one wait that must run out: proving that nothing arrives.
constexpr std::chrono::milliseconds SILENCE = 200ms;

// Binds to an OS-chosen tcp port on 127.0.0.1 and returns the endpoint.
inline std::string bind_loopback(zmq::socket_t &socket)
{
    socket.bind("tcp://127.0.0.1:*");
    return socket.get(zmq::sockopt::last_endpoint);
}

// An inproc name unique to the running test (peers must share a context).
inline std::string inproc_name(const std::string &suffix = "")
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "inproc://";
    name +=
        info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char &c : name) {
        if (c == '/' && name.compare(0, 9, "inproc://") != 0)
            c = '_';
    }
    return name + suffix;
}

// A socket with linger 0, so a failing test never blocks in teardown.
inline zmq::socket_t make_socket(zmq::context_t &ctx, int type)
{
    zmq::socket_t s(ctx, type);
    s.set(zmq::sockopt::linger, 0);
    return s;
}

inline bool readable_within(zmq::socket_t &socket, std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, timeout) > 0;
}

// Receives one raw message (all its ZeroMQ frames), or nullopt after timeout.
inline std::optional<std::vector<zmq::message_t>>
recv_within(zmq::socket_t &socket, std::chrono::milliseconds timeout = WAIT)
{
    if (!readable_within(socket, timeout))
        return std::nullopt;
    std::vector<zmq::message_t> parts;
    do {
        zmq::message_t m;
        if (!socket.recv(m, zmq::recv_flags::dontwait))
            break;
        parts.push_back(std::move(m));
    } while (parts.back().more());
    return parts;
}

inline frames_t to_frames(const std::vector<zmq::message_t> &parts)
{
    frames_t out;
    for (const auto &p : parts)
        out.push_back(p.to_string());
    return out;
}

inline frames_t to_frames(const zmq::multipart_t &mmsg)
{
    frames_t out;
    for (const auto &p : mmsg)
        out.push_back(p.to_string());
    return out;
}

inline zmq::multipart_t to_multipart(const frames_t &frames)
{
    zmq::multipart_t m;
    for (const auto &f : frames)
        m.addstr(f);
    return m;
}

// Bytes from a list of byte values, for exact wire layouts.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

using zmtp_raw::big_endian;
using zmtp_raw::zmtp_property;

// The packed frame of the SERVER/CLIENT family, written out independently
// of the library: each frame behind one length byte (0-254) or 0xFF and a
// 4-byte big-endian length.
inline std::string packed(const frames_t &frames)
{
    std::string out;
    for (const auto &f : frames) {
        const auto n = static_cast<std::uint32_t>(f.size());
        if (n < 255) {
            out.push_back(static_cast<char>(n));
        } else {
            out += bytes({0xFF, int(n >> 24), int((n >> 16) & 0xFF),
                          int((n >> 8) & 0xFF), int(n & 0xFF)});
        }
        out += f;
    }
    return out;
}

// Sends raw frames as one multipart message (for DEALER/ROUTER peers).
inline void send_raw(zmq::socket_t &socket, const frames_t &frames)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size()
                                                ? zmq::send_flags::sndmore
                                                : zmq::send_flags::none);
    }
}

// A logger that keeps every line, with its level letter, for assertions.
class capture_log : public quorvex::logbase_t {
  public:
    struct line_t {
        char level;
        std::string text;
    };

    void debug(const std::string &msg) override { add('D', msg); }
    void info(const std::string &msg) override { add('I', msg); }
    void error(const std::string &msg) override { add('E', msg); }
    // Asks for debug lines unless told not to; the library may ask from
    // another thread.
    bool debug_enabled() const override { return m_debug.load(); }
    void want_debug(bool wanted) { m_debug = wanted; }

    std::vector<line_t> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // True when a line of this level equals `text` exactly.
    bool has(char level, const std::string &text) const
    {
        for (const auto &l : lines())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
    size_t count(char level, const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : lines())
            if (l.level == level && l.text == text)
                ++n;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

  private:
    void add(char level, const std::string &msg)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, msg});
    }
    mutable std::mutex m_mutex;
    std::vector<line_t> m_lines;
    std::atomic<bool> m_debug{true};
};

// Lines of `log` (any level) that contain `text`.
inline size_t lines_with(const capture_log &log, const std::string &text)
{
    size_t n = 0;
    for (const auto &l : log.lines())
        if (l.text.find(text) != std::string::npos)
            ++n;
    return n;
}

// Polls `done` until it is true or `bound` has passed.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = WAIT)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A fresh directory under /tmp for the running test's files, removed with
// everything in it when this goes.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string &prefix = "quorvex")
    {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = name;
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string path() const { return m_path.string(); }
    std::string operator/(const std::string &name) const
    {
        return (m_path / name).string();
    }

  private:
    std::filesystem::path m_path;
};

// A CURVE key pair in Z85, made by libzmq.
struct key_pair_t {
    std::string pub, secret;
};

inline key_pair_t new_key_pair()
{
    char pub[41], secret[41];
    if (zmq_curve_keypair(pub, secret) != 0)
        throw std::runtime_error("zmq_curve_keypair failed");
    return {pub, secret};
}

} // namespace qvtest
