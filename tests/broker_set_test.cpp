// SPDX-License-Identifier: MIT
// broker_set_t against a DNS server of the test's own (dnsmasq on loopback):
// the endpoint forms, the set following the records, a name that stops
// resolving, SRV ports, and a server that does not answer.
#include "dns_server.hpp"

#include <quorvex/broker_set.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

using namespace qvtest;
using quorvex::broker_set_options_t;
using quorvex::broker_set_t;
using strings = std::vector<std::string>;

namespace {

// Binds the UDP socket `s` to a free port on 127.0.0.1 and returns
// "127.0.0.1:port"; empty if the bind fails.
std::string bind_loopback_udp(int s)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "";
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class broker_set_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (dnsmasq_path() == nullptr)
            GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh test)";
        m_dns = std::make_unique<dns_server>(strings{
            "_mdp._tcp.srv.test,b1.test,7001", "_mdp._tcp.srv.test,b2.test,7002"});
    }

    broker_set_options_t fast() const
    {
        broker_set_options_t o;
        o.interval = std::chrono::milliseconds(200);
        o.dns_server = m_dns->address();
        return o;
    }

    // Waits (bounded) until the set is `want`.
    static bool becomes(broker_set_t &set, const strings &want,
                        std::chrono::milliseconds bound = WAIT)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::uint64_t seen = 0;
        while (set.endpoints(seen) != want) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            set.wait_for_change(seen, std::chrono::milliseconds(100));
        }
        return true;
    }

    capture_log m_log;
    std::unique_ptr<dns_server> m_dns;
};

TEST(broker_set_forms, bad_endpoints_and_options_are_refused)
{
    capture_log log;
    const char *const bad[] = {
        "dns://brokers.test",   // no port
        "dns://:5555",          // no name
        "dns://brokers.test:0", // port out of range
        "dns://brokers.test:65536",
        "dns://brokers.test:55x",
        "dns://tcp://b:1:5555",     // not a name
        "dns+srv://",               // no name
        "dns://brokers..test:5555", // an empty label
        "dns://.brokers.test:5555",
        "dns://.:5555",
        "dns+srv://_mdp._tcp.brokers.test..",
        "dns://b.test:5555?server=b.test:53", // server not an address
        "dns://b.test:5555?server=127.0.0.1:0",
        "dns://b.test:5555?server=0.0.0.0", // this host, not a server
        "dns://b.test:5555?server=0.0.0.0:5353",
        "dns://b.test:5555?interval=0",
        "dns://b.test:5555?interval=-5",
        "dns://b.test:5555?colour=red", // unknown parameter
        "dns://b.test:5555?server",     // no value
    };
    for (const char *endpoint : bad) {
        EXPECT_THROW(broker_set_t({endpoint}, log), std::invalid_argument)
            << endpoint;
        EXPECT_THROW(quorvex::check_dns_endpoint(endpoint), std::invalid_argument)
            << endpoint;
    }
    EXPECT_THROW(quorvex::check_dns_endpoint("tcp://b.test:5555"),
                 std::invalid_argument);
    EXPECT_NO_THROW(quorvex::check_dns_endpoint(
        "dns://b.test:5555?server=127.0.0.1:5353&interval=100"));
    EXPECT_THROW(
        quorvex::check_dns_endpoint("dns://" + std::string(64, 'a') + ".test:1"),
        std::invalid_argument);
    EXPECT_NO_THROW(
        quorvex::check_dns_endpoint("dns://" + std::string(63, 'a') + ".test:1"));
    EXPECT_NO_THROW(quorvex::check_dns_endpoint("dns://Brokers.TEST.:5555"));
    EXPECT_NO_THROW(quorvex::check_dns_endpoint("dns://brokers:5555"));
    EXPECT_THROW(broker_set_t({}, log), std::invalid_argument);
    broker_set_options_t zero;
    zero.interval = std::chrono::milliseconds(0);
    EXPECT_THROW(broker_set_t({"tcp://127.0.0.1:1"}, log, zero),
                 std::invalid_argument);
    broker_set_options_t none_per_name;
    none_per_name.max_per_name = 0;
    EXPECT_THROW(broker_set_t({"tcp://127.0.0.1:1"}, log, none_per_name),
                 std::invalid_argument);

    // Endpoints that are not DNS forms stay as they are, and never change.
    broker_set_t fixed({"tcp://127.0.0.1:2", "ipc:///tmp/x", "tcp://127.0.0.1:2"},
                       log);
    EXPECT_FALSE(fixed.dynamic());
    EXPECT_EQ(fixed.endpoints(), (strings{"ipc:///tmp/x", "tcp://127.0.0.1:2"}));
    EXPECT_TRUE(quorvex::is_dns_endpoint("dns://a:1"));
    EXPECT_TRUE(quorvex::is_dns_endpoint("dns+srv://a"));
    EXPECT_FALSE(quorvex::is_dns_endpoint("tcp://dns:1"));
}

TEST_F(broker_set_test, follows_the_records_and_keeps_the_last_good_set)
{
    m_dns->set("brokers.test", {"127.0.0.2", "127.0.0.3"});
    broker_set_t set({"dns://brokers.test:5555", "tcp://127.0.0.1:9"}, m_log,
                     fast());
    EXPECT_TRUE(set.dynamic());
    // The constructor waits for the first answer.
    EXPECT_EQ(set.endpoints(), (strings{"tcp://127.0.0.1:9", "tcp://127.0.0.2:5555",
                                        "tcp://127.0.0.3:5555"}));
    // DNS names know no case, and may end in the root's dot.
    EXPECT_EQ(broker_set_t({"dns://Brokers.TEST.:5555"}, m_log, fast()).endpoints(),
              (strings{"tcp://127.0.0.2:5555", "tcp://127.0.0.3:5555"}));
    int told = 0;
    std::mutex told_mutex;
    set.on_change([&] {
        std::lock_guard<std::mutex> lock(told_mutex);
        ++told;
    });
    const std::uint64_t before = set.generation();

    m_dns->set("brokers.test", {"127.0.0.3", "127.0.0.4"});
    EXPECT_TRUE(becomes(
        set, {"tcp://127.0.0.1:9", "tcp://127.0.0.3:5555", "tcp://127.0.0.4:5555"}));
    EXPECT_EQ(set.generation(), before + 1);
    // The listener runs on the set's thread just after the change shows.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(told_mutex);
        return told == 1;
    }));

    // The name goes away: the set stays what it was, through many rounds,
    // and one line says so.
    m_dns->set("brokers.test", {});
    EXPECT_TRUE(eventually([&] {
        return lines_with(m_log,
                          "broker set cannot resolve dns://brokers.test:5555") > 0;
    }));
    const std::uint64_t kept =
        set.wait_for_change(set.generation(), std::chrono::milliseconds(1000));
    EXPECT_EQ(kept, before + 1);
    EXPECT_EQ(set.endpoints(), (strings{"tcp://127.0.0.1:9", "tcp://127.0.0.3:5555",
                                        "tcp://127.0.0.4:5555"}));
    EXPECT_EQ(lines_with(m_log, "broker set cannot resolve"), 1u);
    EXPECT_EQ(lines_with(m_log, "no such name; keeping tcp://127.0.0.3:5555 "
                                "tcp://127.0.0.4:5555"),
              1u);

    // And comes back.
    m_dns->set("brokers.test", {"127.0.0.5"});
    EXPECT_TRUE(becomes(set, {"tcp://127.0.0.1:9", "tcp://127.0.0.5:5555"}));
}

TEST_F(broker_set_test, hostile_answers_give_a_bounded_set_of_reachable_addresses)
{
    // Thousands of records (an answer far past UDP's 512 bytes, so
    // truncated and asked again over TCP), among addresses that no tcp
    // endpoint reaches as it is, and duplicates.
    strings many;
    for (int n = 0; n < 3000; ++n)
        many.push_back("10.1." + std::to_string(n / 250) + "." +
                       std::to_string(n % 250 + 1));
    m_dns->set("many.test", many);
    m_dns->set("odd.test", {"0.0.0.0", "224.0.0.1", "fe80::1", "::", "ff02::1",
                            "127.0.0.6", "127.0.0.6", "::1"});
    broker_set_t set({"dns://many.test:5555", "dns://odd.test:5556"}, m_log, fast());
    const strings got = set.endpoints();
    strings want{"tcp://127.0.0.6:5556", "tcp://[::1]:5556"};
    EXPECT_EQ(std::count(got.begin(), got.end(), want[0]), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), want[1]), 1);
    // The first 64 of the name's own, in the set's order.
    strings first(many.begin(), many.end());
    for (auto &a : first)
        a = "tcp://" + a + ":5555";
    std::sort(first.begin(), first.end());
    first.resize(64);
    strings kept;
    std::copy_if(got.begin(), got.end(), std::back_inserter(kept),
                 [](const std::string &e) { return e.find(":5555") != e.npos; });
    EXPECT_EQ(kept, first);
    EXPECT_EQ(got.size(), 66u);
    EXPECT_EQ(
        lines_with(m_log, "2936 more endpoints left out (at most 64 per name)"), 1u);

    // Only unusable addresses: no address, the last good set stays.
    m_dns->set("odd.test", {"0.0.0.0", "fe80::1"});
    EXPECT_TRUE(eventually([&] {
        return lines_with(m_log, "cannot resolve dns://odd.test:5556: no address") >
               0;
    }));
    EXPECT_EQ(set.endpoints().size(), 66u);
}

TEST_F(broker_set_test, srv_records_give_the_ports_and_the_form_the_server)
{
    m_dns->set("b1.test", {"127.0.0.2"});
    m_dns->set("b2.test", {"127.0.0.3", "::1"});
    // The server and the interval in the endpoint itself, as on a command
    // line; the options name no server.
    broker_set_t set({"dns+srv://_mdp._tcp.srv.test?server=" + m_dns->address() +
                      "&interval=200"},
                     m_log);
    EXPECT_EQ(set.endpoints(),
              (strings{"tcp://127.0.0.2:7001", "tcp://127.0.0.3:7002",
                       "tcp://[::1]:7002"}));
    m_dns->set("b1.test", {"127.0.0.4"});
    EXPECT_TRUE(becomes(
        set, {"tcp://127.0.0.3:7002", "tcp://127.0.0.4:7001", "tcp://[::1]:7002"}));
}

// Hundreds of SRV records (and each twice): only the first targets by name
// are asked, so a round costs a bounded number of queries.
TEST_F(broker_set_test, only_the_first_srv_targets_are_asked)
{
    strings srv;
    for (int n = 0; n < 200; ++n) {
        char target[32];
        std::snprintf(target, sizeof target, "t%03d.test", n);
        srv.push_back("_mdp._tcp.many.test," + std::string(target) + ",7000");
        srv.push_back(srv.back());
    }
    dns_server dns(srv);
    for (int n = 0; n < 200; ++n) {
        char target[32];
        std::snprintf(target, sizeof target, "t%03d.test", n);
        dns.set(target, {"10.3.0." + std::to_string(250 - n)});
    }
    broker_set_options_t o;
    o.dns_server = dns.address();
    o.max_per_name = 3;
    broker_set_t set({"dns+srv://_mdp._tcp.many.test"}, m_log, o);
    // t000..t002; of every target the set would keep 10.3.0.100..102.
    EXPECT_EQ(set.endpoints(),
              (strings{"tcp://10.3.0.248:7000", "tcp://10.3.0.249:7000",
                       "tcp://10.3.0.250:7000"}));
}

// The largest durations mean "as good as never", not an overflow into
// the past (a round after round) or a resolver timeout cut to garbage.
TEST_F(broker_set_test, the_largest_durations_are_taken_as_never)
{
    m_dns->set("brokers.test", {"127.0.0.2"});
    broker_set_options_t o = fast();
    o.interval = std::chrono::milliseconds::max();
    o.query_timeout = std::chrono::milliseconds::max();
    o.refresh_spacing = std::chrono::milliseconds(0);
    broker_set_t set({"dns://brokers.test:5555"}, m_log, o);
    EXPECT_EQ(set.endpoints(), (strings{"tcp://127.0.0.2:5555"}));
    m_dns->set("brokers.test", {"127.0.0.3"});
    // Silence: no round comes by itself.
    EXPECT_EQ(set.wait_for_change(set.generation(), std::chrono::milliseconds(1000)),
              1u);
    // A wait without end waits (rather than return at once), until a change.
    auto waited = std::async(std::launch::async, [&] {
        return set.wait_for_change(1, std::chrono::milliseconds::max());
    });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)),
              std::future_status::timeout);
    set.refresh();
    EXPECT_EQ(waited.get(), 2u);
    EXPECT_EQ(set.endpoints(), (strings{"tcp://127.0.0.3:5555"}));
}

// A listener replaced while it runs: on_change() returns once it has ended,
// so that its owner may free what it uses.
TEST_F(broker_set_test, on_change_waits_for_the_listener_it_replaces)
{
    m_dns->set("brokers.test", {"127.0.0.2"});
    broker_set_t set({"dns://brokers.test:5555"}, m_log, fast());
    std::promise<void> entered, release;
    std::atomic<bool> ended{false};
    set.on_change([&] {
        entered.set_value();
        release.get_future().wait_for(std::chrono::seconds(5));
        ended = true;
    });
    m_dns->set("brokers.test", {"127.0.0.3"});
    ASSERT_EQ(entered.get_future().wait_for(WAIT), std::future_status::ready);
    bool ended_at_return = false;
    std::thread replacer([&] {
        set.on_change({});
        ended_at_return = ended;
    });
    // Silence: the replacer waits while the listener runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    replacer.join();
    EXPECT_TRUE(ended_at_return);
}

TEST_F(broker_set_test, refresh_resolves_at_once_between_rounds)
{
    m_dns->set("brokers.test", {"127.0.0.2"});
    broker_set_options_t slow = fast();
    slow.interval = std::chrono::minutes(10);
    broker_set_t set({"dns://brokers.test:5555"}, m_log, slow);
    m_dns->set("brokers.test", {"127.0.0.3"});
    // dnsmasq reads the file when it notices the change: ask until it has.
    EXPECT_TRUE(eventually([&] {
        set.refresh();
        return set.wait_for_change(1, std::chrono::milliseconds(200)) != 1;
    }));
    EXPECT_EQ(set.endpoints(), (strings{"tcp://127.0.0.3:5555"}));
}

TEST(broker_set_silence, a_server_that_does_not_answer_costs_a_bounded_wait)
{
    capture_log log;
    // A UDP port of ours that never answers.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string address = bind_loopback_udp(s);
    ASSERT_FALSE(address.empty());
    broker_set_options_t o;
    o.dns_server = address;
    const auto start = std::chrono::steady_clock::now();
    {
        broker_set_t set({"dns://brokers.test:5555"}, log, o);
        EXPECT_TRUE(set.endpoints().empty());
    }
    // One query of at most a second (A gets no answer, so AAAA is not
    // asked), and the destructor does not wait for another round.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(lines_with(log, "no answer from DNS; keeping (none)"), 1u);
    close(s);
}

// A set destroyed while its thread is in a round over many names whose
// server has gone quiet waits for the query under way, not for the round:
// the server refuses (at once) until the set is made, then stays silent.
TEST(broker_set_silence, the_destructor_does_not_wait_for_the_rest_of_a_round)
{
    capture_log log;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string address = bind_loopback_udp(s);
    ASSERT_FALSE(address.empty());
    std::atomic<bool> quiet{false}, done{false};
    std::atomic<int> unanswered{0};
    std::thread server([&] {
        unsigned char q[512];
        while (!done) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(
                s, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 12)
                continue;
            if (quiet) {
                ++unanswered;
                continue;
            }
            q[2] |= 0x80;                                         // a response
            q[3] = static_cast<unsigned char>((q[3] & 0xf0) | 5); // REFUSED
            sendto(s, q, static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr *>(&from), from_len);
        }
    });
    const std::string server_param = "?server=" + address;
    strings names;
    for (int n = 0; n < 8; ++n)
        names.push_back("dns://n" + std::to_string(n) + ".test:5555" + server_param);
    broker_set_options_t o;
    o.interval = std::chrono::minutes(1);
    o.refresh_spacing = std::chrono::milliseconds(0);
    auto set = std::make_unique<broker_set_t>(names, log, o);
    quiet = true;
    set->refresh(); // every name at once
    EXPECT_TRUE(eventually([&] { return unanswered > 0; }));
    const auto start = std::chrono::steady_clock::now();
    set.reset();
    // One query of a second at most; the round's other names would be 7 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    done = true;
    server.join();
    close(s);
}

// The system's resolver (no server given) pointed at a server that never
// answers, with resolv.conf's own timeouts long: the first round is still
// bounded by the set's query timeout. The child process gets a
// resolv.conf of its own through a mount namespace, so nothing else sees it.
TEST(broker_set_silence, the_system_resolver_is_bounded_by_the_query_timeout)
{
    scratch_dir dir("quorvex-resolv");
    const std::string conf = dir / "resolv.conf";
    // An address of loopback's own for this run, so that port 53 is free.
    const std::string server = "127.53." + std::to_string(getpid() % 250 + 1) + ".1";
    std::ofstream(conf) << "nameserver " << server
                        << "\noptions timeout:30 attempts:5\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 77: this machine does not allow it; 1: too slow; 2: set-up failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, server.c_str(), &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            _exit(2);
        capture_log log;
        const auto start = std::chrono::steady_clock::now();
        {
            broker_set_t set({"dns://brokers.test:5555"}, log);
            if (!set.endpoints().empty())
                _exit(2);
        }
        _exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(8)
                  ? 0
                  : 1);
    }
    int status = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP()
            << "no mount namespace here for a resolv.conf of the test's own";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (1: the first round took 8 s or more)";
}

} // namespace
