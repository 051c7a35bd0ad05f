// SPDX-License-Identifier: MIT
// broker_set_t against a DNS server of the test's own (dnsmasq on loopback):
// the endpoint forms, the set following the records, a name that stops
// resolving, SRV ports, and a server that does not answer.
#include "dns_server.hpp"

#include <quorvex/broker_set.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qvtest;
using quorvex::broker_set_options_t;
using quorvex::broker_set_t;
using strings = std::vector<std::string>;

namespace {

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
        "dns://tcp://b:1:5555",               // not a name
        "dns+srv://",                         // no name
        "dns://b.test:5555?server=b.test:53", // server not an address
        "dns://b.test:5555?server=127.0.0.1:0",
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
    EXPECT_THROW(broker_set_t({}, log), std::invalid_argument);
    broker_set_options_t zero;
    zero.interval = std::chrono::milliseconds(0);
    EXPECT_THROW(broker_set_t({"tcp://127.0.0.1:1"}, log, zero),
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
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    broker_set_options_t o;
    o.dns_server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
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

} // namespace
