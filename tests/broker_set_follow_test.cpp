// SPDX-License-Identifier: MIT
// A worker group, a Client and an async_client_t following one DNS name
// (served by dnsmasq on loopback) while brokers join and leave it: each
// broker listens on an address of its own (127.X.Y.k) and one port, as
// brokers on several hosts would, and the name's A records list those in
// the set.
#include "broker_thread.hpp"
#include "dns_server.hpp"
#include "scripted_broker.hpp" // FAMILIES

#include <quorvex/async_client.hpp>
#include <quorvex/client.hpp>
#include <quorvex/worker_group.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

namespace {

const std::string NAME = "brokers.test";

class broker_set_follow_test : public ::testing::TestWithParam<family_t> {
  protected:
    void SetUp() override
    {
        if (dnsmasq_path() == nullptr)
            GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh test)";
        m_dns = std::make_unique<dns_server>();
        // A loopback network of this test's own, so that runs side by side
        // do not meet; the first broker's port, chosen by the OS, is every
        // broker's.
        std::random_device rd;
        m_net = "127." + std::to_string(20 + rd() % 200) + "." +
                std::to_string(rd() % 250) + ".";
        m_brokers[1] = std::make_unique<broker_thread>(
            GetParam().broker_type, "tcp://" + ip(1) + ":*", m_log);
        const std::string ep = m_brokers[1]->endpoint();
        m_port = ep.substr(ep.rfind(':') + 1);
    }

    std::string ip(int k) const { return m_net + std::to_string(k); }
    std::string endpoint(int k) const { return "tcp://" + ip(k) + ":" + m_port; }

    void start_broker(int k)
    {
        m_brokers[k] = std::make_unique<broker_thread>(GetParam().broker_type,
                                                       endpoint(k), m_log);
    }

    // The name's records: the brokers `ks`.
    void publish(std::vector<int> ks)
    {
        strings addresses;
        for (int k : ks)
            addresses.push_back(ip(k));
        m_dns->set(NAME, addresses);
    }

    quorvex::broker_set_options_t options() const
    {
        quorvex::broker_set_options_t o;
        o.interval = 300ms;
        o.dns_server = m_dns->address();
        return o;
    }

    std::string form() const { return "dns://" + NAME + ":" + m_port; }

    // What broker `k` says of "echo": "200" while a worker is registered.
    std::string mmi(int k, const std::string &service = "echo")
    {
        capture_log quiet;
        zmq::socket_t sock(m_ctx, GetParam().peer_type);
        quorvex::Client client(sock, endpoint(k), quiet);
        client.set_timeout(quorvex::time_unit_t(1000));
        zmq::multipart_t reply =
            client.request("mmi.service", to_multipart({service}));
        return reply.empty() ? "none" : reply.front().to_string();
    }

    static zmq::multipart_t body(int i) { return to_multipart({std::to_string(i)}); }

    capture_log m_log;
    std::unique_ptr<dns_server> m_dns;
    std::string m_net;
    std::string m_port;
    std::map<int, std::unique_ptr<broker_thread>> m_brokers;
    zmq::context_t m_ctx;
};

// Calls "echo" `n` times with `retries`; true when every one was answered
// with its own body.
bool all_answered(quorvex::Client &client, int n, int retries)
{
    for (int i = 0; i < n; ++i) {
        quorvex::call_result_t r =
            client.call("echo", to_multipart({std::to_string(i)}), retries);
        if (r.status != quorvex::call_status_t::ok || r.reply.size() != 1 ||
            r.reply.front().to_string() != std::to_string(i))
            return false;
    }
    return true;
}

bool all_answered(quorvex::async_client_t &client, int n, int retries)
{
    std::vector<std::future<quorvex::call_result_t>> results;
    quorvex::call_options_t o;
    o.timeout = quorvex::time_unit_t(1000);
    o.retries = retries;
    for (int i = 0; i < n; ++i)
        results.push_back(
            client.submit("echo", to_multipart({std::to_string(i)}), o));
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        quorvex::call_result_t r = results[static_cast<size_t>(i)].get();
        ok = ok && r.status == quorvex::call_status_t::ok && r.reply.size() == 1 &&
             r.reply.front().to_string() == std::to_string(i);
    }
    return ok;
}

TEST_P(broker_set_follow_test, brokers_join_and_leave_while_clients_and_workers_run)
{
    for (int k : {2, 3})
        start_broker(k);
    publish({1, 2});
    capture_log group_log, client_log, async_log;
    quorvex::worker_group_t group(
        {form()}, "echo", GetParam().peer_type,
        [](zmq::multipart_t &request) { return std::move(request); }, group_log, 1,
        options());
    zmq::socket_t csock(m_ctx, GetParam().peer_type);
    // One endpoint of the form, its DNS server and interval in its
    // parameters: still a set.
    quorvex::Client client(
        csock, form() + "?server=" + m_dns->address() + "&interval=300", client_log);
    client.set_timeout(quorvex::time_unit_t(1000));
    quorvex::async_options_t ao;
    ao.broker_set = options();
    quorvex::async_client_t async(m_ctx, GetParam().peer_type, form(), async_log,
                                  ao);

    EXPECT_TRUE(eventually([&] { return mmi(1) == "200" && mmi(2) == "200"; }));
    EXPECT_EQ(mmi(3), "404");
    EXPECT_TRUE(all_answered(client, 10, 0));
    EXPECT_TRUE(all_answered(async, 10, 0));

    // Broker 3 joins: the group registers there within the interval (and
    // what dnsmasq takes to see its file change).
    publish({1, 2, 3});
    EXPECT_TRUE(eventually([&] { return mmi(3) == "200"; }, 3000ms));

    // 1 and 2 leave but keep running. While the name's users catch up, a
    // request may wait at a broker whose workers have gone: with retries
    // every one is answered.
    publish({3});
    EXPECT_TRUE(eventually([&] { return mmi(1) == "404" && mmi(2) == "404"; }));
    EXPECT_TRUE(eventually([&] {
        const bool ok = all_answered(client, 2, 3) && all_answered(async, 2, 3);
        return ok && lines_with(client_log, "client leaves " + endpoint(2)) == 1 &&
               lines_with(async_log, "client leaves " + endpoint(2)) == 1;
    }));
    // From now on nothing goes to 1 or 2, whose queues no worker serves: a
    // request sent there would time out.
    EXPECT_TRUE(all_answered(client, 20, 0));
    EXPECT_TRUE(all_answered(async, 20, 0));
    EXPECT_EQ(lines_with(group_log, "worker group leaves " + endpoint(1)), 1u);

    // The name stops resolving: everyone keeps broker 3.
    m_dns->set(NAME, {});
    EXPECT_TRUE(eventually([&] {
        return lines_with(client_log, "broker set cannot resolve") == 1 &&
               lines_with(async_log, "broker set cannot resolve") == 1 &&
               lines_with(group_log, "broker set cannot resolve") == 1;
    }));
    EXPECT_EQ(mmi(3), "200");
    EXPECT_TRUE(all_answered(client, 10, 0));
    EXPECT_TRUE(all_answered(async, 10, 0));

    // It resolves again, to a broker that was there before; then to a new
    // one only (which the async client files where a broker that left was).
    // Each time only the brokers named have workers.
    // Each step: the broker named, and the one that leaves for it.
    for (const auto &step : {std::pair<int, int>{1, 3}, std::pair<int, int>{4, 1}}) {
        const int k = step.first, old = step.second;
        if (k == 4)
            start_broker(4);
        const std::string leaves = "client leaves " + endpoint(old);
        const size_t async_left = lines_with(async_log, leaves);
        const size_t client_left = lines_with(client_log, leaves);
        publish({k});
        EXPECT_TRUE(
            eventually([&] { return mmi(k) == "200" && mmi(old) == "404"; }));
        EXPECT_TRUE(eventually([&] {
            const bool ok = all_answered(client, 2, 3) && all_answered(async, 2, 3);
            return ok && lines_with(async_log, leaves) > async_left &&
                   lines_with(client_log, leaves) > client_left &&
                   lines_with(async_log, "client joins " + endpoint(k)) > 0;
        })) << k;
        EXPECT_TRUE(all_answered(client, 20, 0)) << k;
        EXPECT_TRUE(all_answered(async, 20, 0)) << k;
    }
    group.stop();
    group.wait();
}

// An AAAA record: each follower's first message reaches a broker that
// listens on IPv6 only (a raw socket here, standing for one).
TEST_P(broker_set_follow_test, an_ipv6_address_is_connected_to)
{
    zmq::socket_t broker(m_ctx, GetParam().broker_type);
    broker.set(zmq::sockopt::ipv6, true);
    broker.set(zmq::sockopt::linger, 0);
    try {
        broker.bind("tcp://[::1]:*");
    } catch (const zmq::error_t &) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string ep = broker.get(zmq::sockopt::last_endpoint);
    const std::string port = ep.substr(ep.rfind(':') + 1);
    m_dns->set("v6.test", {"::1"});
    const std::string v6 = "dns://v6.test:" + port;
    auto arrives = [&] {
        zmq::multipart_t msg;
        zmq::pollitem_t item{broker.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, WAIT) != 1)
            return false;
        while (msg.recv(broker, ZMQ_DONTWAIT))
            msg.clear();
        return true;
    };
    capture_log quiet;
    {
        quorvex::worker_group_t group(
            {v6}, "echo", GetParam().peer_type,
            [](zmq::multipart_t &request) { return std::move(request); }, quiet, 1,
            options());
        EXPECT_TRUE(arrives()) << "worker group";
        group.stop();
        group.wait();
    }
    {
        zmq::socket_t sock(m_ctx, GetParam().peer_type);
        quorvex::Client client(sock, {v6}, quiet, options());
        client.set_timeout(quorvex::time_unit_t(200));
        (void)client.call("echo", body(1), 0);
        EXPECT_TRUE(arrives()) << "Client";
    }
    {
        quorvex::async_options_t ao;
        ao.broker_set = options();
        quorvex::async_client_t async(m_ctx, GetParam().peer_type, v6, quiet, ao);
        quorvex::call_options_t o;
        o.timeout = quorvex::time_unit_t(200);
        (void)async.submit("echo", body(1), o).get();
        EXPECT_TRUE(arrives()) << "async_client_t";
    }
}

TEST_P(broker_set_follow_test, a_broker_that_leaves_is_drained_of_what_it_holds)
{
    start_broker(2);
    publish({1, 2});
    capture_log group_log, async_log;
    std::atomic<int> started{0};
    // Slow enough that broker 1 leaves while its worker holds a request.
    quorvex::worker_group_t group(
        {form()}, "echo", GetParam().peer_type,
        [&](zmq::multipart_t &request) {
            ++started;
            std::this_thread::sleep_for(1500ms);
            return std::move(request);
        },
        group_log, 2, options());
    EXPECT_TRUE(eventually([&] { return mmi(1) == "200" && mmi(2) == "200"; }));
    quorvex::async_options_t ao;
    ao.broker_set = options();
    quorvex::async_client_t async(m_ctx, GetParam().peer_type, form(), async_log,
                                  ao);
    std::vector<std::future<quorvex::call_result_t>> results;
    quorvex::call_options_t o;
    o.timeout = quorvex::time_unit_t(5000);
    for (int i = 0; i < 4; ++i)
        results.push_back(async.submit("echo", body(i), o)); // two per broker
    EXPECT_TRUE(eventually([&] { return started == 4; }));
    publish({2});
    // Every request held at broker 1 is answered, without a retry.
    for (int i = 0; i < 4; ++i) {
        const quorvex::call_result_t r = results[static_cast<size_t>(i)].get();
        EXPECT_EQ(r.status, quorvex::call_status_t::ok) << i;
    }
    EXPECT_TRUE(eventually([&] { return mmi(1) == "404"; }));
    EXPECT_EQ(lines_with(group_log, "worker group leaves " + endpoint(1)), 1u);
    group.stop();
    group.wait();
}

TEST_P(broker_set_follow_test, a_lost_connection_resolves_again_between_rounds)
{
    start_broker(2);
    publish({1});
    quorvex::broker_set_options_t slow = options();
    slow.interval = std::chrono::minutes(10); // no round comes by itself
    capture_log group_log;
    quorvex::worker_group_t group(
        {form()}, "echo", GetParam().peer_type,
        [](zmq::multipart_t &request) { return std::move(request); }, group_log, 1,
        slow);
    EXPECT_TRUE(eventually([&] { return mmi(1) == "200"; }));
    // Broker 1 goes, and the name moves on to broker 2: the worker's lost
    // connection makes the set ask again.
    publish({2});
    {
        // Once dnsmasq answers with the new record.
        quorvex::broker_set_t probe({form()}, m_log, options());
        EXPECT_TRUE(eventually([&] {
            probe.refresh();
            return probe.endpoints() == strings{endpoint(2)};
        }));
    }
    m_brokers.erase(1);
    EXPECT_TRUE(eventually([&] { return mmi(2) == "200"; }));
    EXPECT_EQ(lines_with(group_log, "worker group leaves " + endpoint(1)), 1u);
    group.stop();
    group.wait();
}

#if defined(QV_WORKER_PATH) && defined(QV_CLIENT_PATH) && defined(QV_TITANIC_PATH)
TEST_P(broker_set_follow_test, the_programs_take_the_form_on_their_command_line)
{
    const std::string socket =
        GetParam().peer_type == ZMQ_DEALER ? "dealer" : "client";
    start_broker(2);
    publish({1, 2});
    const strings dns{"--dns-server", m_dns->address(), "--dns-interval", "300"};
    strings args{"--socket", socket};
    args.insert(args.end(), dns.begin(), dns.end());
    args.push_back(form());
    process_t worker(QV_WORKER_PATH, args);
    // The durable service takes the server in the form itself.
    scratch_dir db_dir("quorvex-dns-titanic");
    process_t titanic(QV_TITANIC_PATH,
                      {"--socket", socket, "--db", db_dir / "t.db",
                       form() + "?server=" + m_dns->address() + "&interval=300"});
    EXPECT_TRUE(eventually([&] {
        return mmi(1) == "200" && mmi(2) == "200" &&
               mmi(1, "titanic.request") == "200" &&
               mmi(2, "titanic.request") == "200";
    })) << worker.err()
        << titanic.err();

    publish({2});
    EXPECT_TRUE(eventually(
        [&] { return mmi(1) == "404" && mmi(1, "titanic.request") == "404"; }));
    // Only broker 2 is in the set: with no retry, every request is answered.
    strings client_args{"--socket",  socket, "--count",  "20",
                        "--timeout", "2000", "--summary"};
    client_args.insert(client_args.end(), dns.begin(), dns.end());
    client_args.push_back(form());
    for (const char *concurrency : {"1", "8"}) {
        strings a = client_args;
        a.insert(a.begin(), {"--concurrency", concurrency});
        process_t client(QV_CLIENT_PATH, a);
        EXPECT_EQ(client.wait_exit(), 0)
            << concurrency << client.out() << client.err();
    }
    worker.signal(SIGTERM);
    titanic.signal(SIGTERM);
    EXPECT_EQ(worker.wait_exit(), 0) << worker.err();
    EXPECT_EQ(titanic.wait_exit(), 0) << titanic.err();
}
#endif

INSTANTIATE_TEST_SUITE_P(families, broker_set_follow_test,
                         ::testing::ValuesIn(FAMILIES), family_name_t());

} // namespace
