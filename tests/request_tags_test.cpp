// SPDX-License-Identifier: MIT
// Request tags (docs/request-tags.md), on both socket families. The async
// client against a scripted broker that shows the wire: one connection,
// replies matched by tag whatever their order, a late reply dropped by its
// tag, the fall back to lanes. The Broker against raw peers: workers see
// plain requests, replies carry their request's tag, bad tags are dropped
// and counted, the extension switched off, the tag under redelivery.
#include "broker_fixture.hpp"
#include "scripted_broker.hpp"

#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <quorvex/async_client.hpp>
#include <quorvex/client.hpp>

using namespace qvtest;
using quorvex::async_client_t;
using quorvex::async_options_t;
using quorvex::call_options_t;
using quorvex::call_result_t;
using quorvex::call_status_t;

namespace {

const auto BOUND = std::chrono::seconds(10);

std::string body_of(const call_result_t &r)
{
    return r.reply.size() == 1 ? r.reply[0].to_string()
                               : "(" + std::to_string(r.reply.size()) + " frames)";
}

class request_tags_client_test : public ::testing::TestWithParam<family_t> {
  protected:
    std::unique_ptr<async_client_t> client(async_options_t options = {})
    {
        return std::make_unique<async_client_t>(m_ctx, GetParam().peer_type,
                                                m_broker.endpoint(), m_log, options);
    }

    // The next message, which must come.
    scripted_broker::message_t next()
    {
        auto m = m_broker.recv(BOUND);
        if (!m) {
            ADD_FAILURE() << "nothing came";
            return {};
        }
        return *m;
    }

    // Takes the query and answers it with `status`; returns the asker.
    quorvex::remote_identity_t answer_query(const std::string &status)
    {
        const auto q = next();
        EXPECT_EQ(q.frames, (frames_t{"MDPC01", "mmi.tag"}));
        m_broker.send(q.from, {"MDPC01", "mmi.tag", status});
        return q.from;
    }

    capture_log m_log;
    zmq::context_t m_ctx;
    scripted_broker m_broker{m_ctx, GetParam().broker_type};
};

// Against a broker that answers "200": every request goes on the one
// connection that asked, as "MDPC01", "mmi.tag", a tag, the service, the
// body; replies sent last first each reach their own request, and only
// theirs.
TEST_P(request_tags_client_test, replies_in_any_order_reach_their_own_requests)
{
    m_log.want_debug(true);
    auto c = client();
    const std::vector<std::string> bodies{"a", "b", "c", "d"};
    std::vector<std::future<call_result_t>> results;
    results.push_back(c->submit("echo", to_multipart({bodies[0]})));
    const auto conn = answer_query("200");
    for (std::size_t i = 1; i < bodies.size(); ++i)
        results.push_back(c->submit("echo", to_multipart({bodies[i]})));

    std::map<std::string, std::string> tag_of; // body -> tag
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto m = next();
        EXPECT_EQ(m.from, conn) << "one connection for every request";
        ASSERT_EQ(m.frames.size(), 5u);
        EXPECT_EQ(m.frames[0], "MDPC01");
        EXPECT_EQ(m.frames[1], "mmi.tag");
        EXPECT_GE(m.frames[2].size(), 1u);
        EXPECT_LE(m.frames[2].size(), 16u);
        EXPECT_EQ(m.frames[3], "echo");
        tag_of[m.frames[4]] = m.frames[2];
    }
    ASSERT_EQ(tag_of.size(), bodies.size());
    std::set<std::string> tags;
    for (const auto &bt : tag_of)
        tags.insert(bt.second);
    EXPECT_EQ(tags.size(), bodies.size()) << "a tag of its own each";

    for (std::size_t k = bodies.size(); k-- > 0;) {
        m_broker.send(conn, {"MDPC01", "mmi.tag", tag_of[bodies[k]], "echo",
                             "reply-" + bodies[k]});
        ASSERT_EQ(results[k].wait_for(BOUND), std::future_status::ready);
        const call_result_t r = results[k].get();
        EXPECT_EQ(r.status, call_status_t::ok);
        EXPECT_EQ(body_of(r), "reply-" + bodies[k]);
        for (std::size_t j = 0; j < k; ++j)
            EXPECT_NE(results[j].wait_for(0s), std::future_status::ready);
    }
    EXPECT_TRUE(m_log.has('D', "client request tags with " + m_broker.endpoint() +
                                   ": one connection for every request"));
    EXPECT_TRUE(m_broker.silent()) << "asked once";
}

// The first attempt times out and its retry goes out on the same
// connection under a new tag (no reconnect); the late reply to the first
// attempt, and a reply under a tag never given, are dropped; the retry's
// reply is taken.
TEST_P(request_tags_client_test, late_reply_is_dropped_by_its_tag)
{
    m_log.want_debug(true);
    auto c = client();
    auto f = c->submit("echo", to_multipart({"x"}),
                       call_options_t{std::chrono::milliseconds(200), 1});
    const auto conn = answer_query("200");
    const auto first = next();
    const auto retry = next(); // after the first attempt's timeout
    ASSERT_EQ(first.frames.size(), 5u);
    ASSERT_EQ(retry.frames.size(), 5u);
    EXPECT_EQ(retry.from, conn);
    EXPECT_NE(retry.frames[2], first.frames[2]) << "a tag is never used again";

    m_broker.send(conn, {"MDPC01", "mmi.tag", first.frames[2], "echo", "late"});
    m_broker.send(conn,
                  {"MDPC01", "mmi.tag", std::string(12, '\x7f'), "echo", "bogus"});
    m_broker.send(conn, {"MDPC01", "mmi.tag", retry.frames[2], "echo", "right"});
    ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
    const call_result_t r = f.get();
    EXPECT_EQ(r.status, call_status_t::ok);
    EXPECT_EQ(body_of(r), "right");
    EXPECT_TRUE(m_log.has('D', "client late reply dropped by its tag"));
}

// Without "200" the client uses lanes: the request that waited for the
// answer, and those after it, go plain, each on a connection of its own.
TEST_P(request_tags_client_test, falls_back_to_lanes_without_200)
{
    const struct {
        const char *name;
        const char *status; // nullptr: no answer at all
    } cases[] = {{"501", "501"}, {"404", "404"}, {"no answer", nullptr}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        scripted_broker broker(m_ctx, GetParam().broker_type);
        async_options_t options;
        options.call.timeout = std::chrono::milliseconds(300); // the query's too
        async_client_t c(m_ctx, GetParam().peer_type, broker.endpoint(), m_log,
                         options);
        auto f = c.submit("echo", to_multipart({"one"}),
                          call_options_t{std::chrono::milliseconds(5000), 0});
        auto q = broker.recv(BOUND);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->frames, (frames_t{"MDPC01", "mmi.tag"}));
        if (k.status != nullptr)
            broker.send(q->from, {"MDPC01", "mmi.tag", k.status});
        auto g = c.submit("echo", to_multipart({"two"}),
                          call_options_t{std::chrono::milliseconds(5000), 0});
        std::set<quorvex::remote_identity_t> from;
        for (int i = 0; i < 2; ++i) {
            auto m = broker.recv(BOUND);
            ASSERT_TRUE(m);
            ASSERT_EQ(m->frames.size(), 3u);
            EXPECT_EQ(m->frames[0], "MDPC01");
            EXPECT_EQ(m->frames[1], "echo");
            EXPECT_NE(m->from, q->from);
            from.insert(m->from);
            broker.send(m->from, m->frames);
        }
        EXPECT_EQ(from.size(), 2u) << "a lane each";
        ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
        ASSERT_EQ(g.wait_for(BOUND), std::future_status::ready);
        EXPECT_EQ(body_of(f.get()), "one");
        EXPECT_EQ(body_of(g.get()), "two");
    }
}

// A connection that carried tags reaches a broker without them (another
// process at the endpoint), which answers a tagged request with "501": the
// request goes again, plain, on a lane.
TEST_P(request_tags_client_test, broker_that_lost_tags_gets_plain_requests)
{
    auto c = client();
    auto f = c->submit("echo", to_multipart({"x"}),
                       call_options_t{std::chrono::milliseconds(5000), 0});
    const auto conn = answer_query("200");
    const auto tagged = next();
    ASSERT_EQ(tagged.frames.size(), 5u);
    m_broker.send(conn, {"MDPC01", "mmi.tag", "501"});
    const auto plain = next();
    EXPECT_EQ(plain.frames, (frames_t{"MDPC01", "echo", "x"}));
    EXPECT_NE(plain.from, conn);
    m_broker.send(plain.from, plain.frames);
    ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(body_of(f.get()), "x");
}

// Client::call with use_request_tags: the retry after a timeout goes on
// the same connection under a new tag, and the late reply to the first
// attempt is dropped by its tag; against a broker that answers "501" the
// requests go plain.
TEST_P(request_tags_client_test, client_call_retries_under_a_new_tag)
{
    for (const char *status : {"200", "501"}) {
        SCOPED_TRACE(status);
        const bool tagged = std::string(status) == "200";
        scripted_broker broker(m_ctx, GetParam().broker_type);
        zmq::socket_t sock = make_socket(m_ctx, GetParam().peer_type);
        quorvex::Client client(sock, broker.endpoint(), m_log);
        client.set_timeout(std::chrono::milliseconds(300));
        client.use_request_tags(true);
        auto result = std::async(std::launch::async, [&] {
            return client.call("echo", to_multipart({"x"}), 1);
        });
        auto q = broker.recv(BOUND);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->frames, (frames_t{"MDPC01", "mmi.tag"}));
        broker.send(q->from, {"MDPC01", "mmi.tag", status});
        auto first = broker.recv(BOUND);
        auto retry = broker.recv(BOUND); // after the first attempt's timeout
        ASSERT_TRUE(first && retry);
        if (tagged) {
            ASSERT_EQ(first->frames.size(), 5u);
            ASSERT_EQ(retry->frames.size(), 5u);
            EXPECT_EQ(retry->from, q->from) << "no reconnect";
            EXPECT_NE(retry->frames[2], first->frames[2]);
            broker.send(q->from,
                        {"MDPC01", "mmi.tag", first->frames[2], "echo", "late"});
            broker.send(q->from,
                        {"MDPC01", "mmi.tag", retry->frames[2], "echo", "right"});
        } else {
            EXPECT_EQ(first->frames, (frames_t{"MDPC01", "echo", "x"}));
            EXPECT_EQ(retry->frames, first->frames);
            broker.send(retry->from, {"MDPC01", "echo", "right"});
        }
        ASSERT_EQ(result.wait_for(BOUND), std::future_status::ready);
        const call_result_t r = result.get();
        EXPECT_EQ(r.status, call_status_t::ok);
        EXPECT_EQ(body_of(r), "right");
    }
}

// Client::call on a connection that carried tags and now reaches a broker
// without them: the "501" to its tagged request sends the same request
// again at once, plain, without waiting out the timeout or taking a retry.
TEST_P(request_tags_client_test, client_call_resends_plain_when_tags_are_refused)
{
    zmq::socket_t sock = make_socket(m_ctx, GetParam().peer_type);
    quorvex::Client client(sock, m_broker.endpoint(), m_log);
    client.set_timeout(std::chrono::milliseconds(3000));
    client.use_request_tags(true);
    auto result = std::async(std::launch::async, [&] {
        return client.call("echo", to_multipart({"x"}), 0);
    });
    const auto conn = answer_query("200");
    const auto tagged = next();
    ASSERT_EQ(tagged.frames.size(), 5u);
    m_broker.send(conn, {"MDPC01", "mmi.tag", "501"});
    const auto plain = m_broker.recv(std::chrono::milliseconds(2000));
    ASSERT_TRUE(plain) << "sent again only after the timeout, or never";
    EXPECT_EQ(plain->frames, (frames_t{"MDPC01", "echo", "x"}));
    m_broker.send(plain->from, {"MDPC01", "echo", "y"});
    ASSERT_EQ(result.wait_for(BOUND), std::future_status::ready);
    const call_result_t r = result.get();
    EXPECT_EQ(r.status, call_status_t::ok);
    EXPECT_EQ(body_of(r), "y");
}

INSTANTIATE_TEST_SUITE_P(families, request_tags_client_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

} // namespace

// The broker's side, against raw peers.

namespace {

const std::string TAGS = "mmi.tag";

class request_tags_broker_test : public broker_fixture {};

// The worker that has a message within `timeout`, and that message.
std::pair<peer_t *, std::optional<frames_t>> from_either(peer_t &a, peer_t &b)
{
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        for (peer_t *w : {&a, &b}) {
            if (auto m = w->recv_work(10ms))
                return {w, m};
        }
    }
    return {nullptr, std::nullopt};
}

// A tagged request reaches its worker as a plain REQUEST, and the reply
// carries the request's own tag back, whatever the order of the replies;
// the broker answers reserved names in the tagged form, and plain requests
// stay plain.
TEST_P(request_tags_broker_test, workers_see_plain_requests_replies_carry_the_tag)
{
    peer_t client = peer();
    client.send({MDPC, TAGS});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "200"}));

    peer_t w1 = worker("echo");
    peer_t w2 = worker("echo");
    const std::string longest(16, 'T');
    client.send({MDPC, TAGS, "t1", "echo", "a", ""});
    client.send({MDPC, TAGS, longest, "echo", "b"});
    std::map<std::string, std::pair<peer_t *, frames_t>> held; // by body
    for (int i = 0; i < 2; ++i) {
        auto [w, r] = from_either(w1, w2);
        ASSERT_TRUE(r && r->size() >= 5);
        held[(*r)[4]] = {w, *r};
    }
    const std::string client_id = held["a"].second[2];
    EXPECT_EQ(held["a"].second, (frames_t{MDPW, REQUEST, client_id, "", "a", ""}));
    EXPECT_EQ(held["b"].second, (frames_t{MDPW, REQUEST, client_id, "", "b"}));
    held["b"].first->send({MDPW, REPLY, client_id, "", "B"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, longest, "echo", "B"}));
    held["a"].first->send({MDPW, REPLY, client_id, "", "A", ""});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "t1", "echo", "A", ""}));

    // Without a body it reaches the worker with one empty frame, as a plain
    // request does.
    client.send({MDPC, TAGS, "t2", "echo"});
    auto [w, r] = from_either(w1, w2);
    ASSERT_TRUE(w);
    EXPECT_EQ(r, (frames_t{MDPW, REQUEST, client_id, "", ""}));
    w->send({MDPW, REPLY, client_id, "", "done"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "t2", "echo", "done"}));

    const struct {
        frames_t request, answer;
    } cases[] = {
        {{MDPC, TAGS, "m1", "mmi.service", "echo"},
         {MDPC, TAGS, "m1", "mmi.service", "200"}},
        {{MDPC, TAGS, "m2", "mmi.service", "nobody"},
         {MDPC, TAGS, "m2", "mmi.service", "404"}},
        {{MDPC, TAGS, "m3", TAGS}, {MDPC, TAGS, "m3", TAGS, "200"}},
        {{MDPC, TAGS, "m4", "mmi.foo"}, {MDPC, TAGS, "m4", "mmi.foo", "501"}},
    };
    for (const auto &c : cases) {
        client.send(c.request);
        EXPECT_EQ(client.recv_work(), c.answer);
    }
    client.send({MDPC, "echo", "plain"});
    std::tie(w, r) = from_either(w1, w2);
    ASSERT_TRUE(w);
    EXPECT_EQ(r, (frames_t{MDPW, REQUEST, client_id, "", "plain"}));
    w->send({MDPW, REPLY, client_id, "", "PLAIN"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, "echo", "PLAIN"}));
}

// A tag over 16 bytes, an empty one, or a tagged request without a service
// is dropped without an answer and counted, with an error line; the broker
// goes on serving the sender.
TEST_P(request_tags_broker_test, bad_tags_are_dropped_and_counted)
{
    const struct {
        const char *name;
        frames_t request;
        const char *reason;
        const char *line;
    } cases[] = {
        {"17-byte tag",
         {MDPC, TAGS, std::string(17, 'T'), "echo", "x"},
         "tag_too_long",
         "quorvex broker request tag too long, request dropped from: "},
        {"empty tag",
         {MDPC, TAGS, "", "echo", "x"},
         "bad_tag",
         "quorvex broker malformed tagged request dropped from: "},
        {"no service",
         {MDPC, TAGS, "t"},
         "bad_tag",
         "quorvex broker malformed tagged request dropped from: "},
    };
    peer_t w = worker("echo");
    peer_t client = peer();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = stats();
        client.send(c.request);
        EXPECT_EQ(client.ping(), messages_t{});
        const auto after = stats();
        EXPECT_EQ(after.dropped.at(c.reason) - before.dropped.at(c.reason), 1u);
        EXPECT_EQ(after.dispatched, before.dispatched);
        EXPECT_TRUE(log_has_prefix('E', c.line));
    }
    client.send({MDPC, TAGS, "ok", "echo", "x"});
    auto r = w.recv_work();
    ASSERT_TRUE(r && r->size() == 5);
    w.send({MDPW, REPLY, (*r)[2], "", "y"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "ok", "echo", "y"}));
}

INSTANTIATE_TEST_SUITE_P(families, request_tags_broker_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

// With the extension off the broker is a plain MDP/0.1 one: "mmi.tag" is a
// reserved name it does not know, answered "501", and nothing reaches a
// worker.
class request_tags_off_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.request_tags = false;
        return l;
    }
};

TEST_P(request_tags_off_test, the_query_and_tagged_requests_are_answered_501)
{
    peer_t w = worker("echo");
    peer_t client = peer();
    for (const frames_t &request :
         {frames_t{MDPC, TAGS}, frames_t{MDPC, TAGS, "t1", "echo", "x"},
          frames_t{MDPC, TAGS, std::string(17, 'T'), "echo", "x"}}) {
        client.send(request);
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "501"}));
    }
    EXPECT_EQ(w.ping(), messages_t{});
    EXPECT_EQ(stats().dispatched, 0u);
}

INSTANTIATE_TEST_SUITE_P(families, request_tags_off_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

// The access policy sees a tagged request as the request for its service,
// and a tagged MMI query as an MMI query: refused and counted as plain ones
// are. The query "mmi.tag" needs no right: a client without the MMI right
// learns at once that it may tag.
class request_tags_policy_test : public broker_fixture {
  protected:
    class policy_t : public quorvex::broker_policy_t {
      public:
        bool allows(const quorvex::broker_peer_t &, quorvex::broker_access_t what,
                    std::string_view service) const override
        {
            // Of the MMI, only the fixture's ping.
            switch (what) {
            case quorvex::broker_access_t::serve:
                return true;
            case quorvex::broker_access_t::request:
                return service != "secret";
            case quorvex::broker_access_t::mmi:
                return service == "mmi.ping";
            }
            return false;
        }
    };
    const quorvex::broker_policy_t *policy() const override { return &m_policy; }
    policy_t m_policy;
};

TEST_P(request_tags_policy_test, tagged_requests_pass_the_policy_as_plain_ones)
{
    peer_t w = worker("secret");
    peer_t open = worker("open");
    peer_t client = peer();
    client.send({MDPC, TAGS});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "200"}));
    const auto before = stats();
    client.send({MDPC, TAGS, "t1", "secret", "x"});
    client.send({MDPC, TAGS, "t2", "mmi.service", "open"});
    client.send({MDPC, "mmi.service", "open"});
    EXPECT_EQ(client.ping(), messages_t{});
    EXPECT_EQ(w.ping(), messages_t{});
    const auto after = stats();
    EXPECT_EQ(after.dropped.at("refused_request") -
                  before.dropped.at("refused_request"),
              1u);
    EXPECT_EQ(after.dropped.at("refused_mmi") - before.dropped.at("refused_mmi"),
              2u);
    EXPECT_EQ(after.dispatched, before.dispatched);

    client.send({MDPC, TAGS, "t3", "open", "y"});
    auto r = open.recv_work();
    ASSERT_TRUE(r && r->size() == 5);
    open.send({MDPW, REPLY, (*r)[2], "", "z"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "t3", "open", "z"}));
}

INSTANTIATE_TEST_SUITE_P(families, request_tags_policy_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

// With redelivery: the tag travels with the request to the next worker
// when the first is deleted (past max_busy), and whichever reply comes
// first reaches the client under the request's tag; the other is dropped.
class request_tags_redelivery_test : public broker_fixture {
  protected:
    quorvex::broker_limits_t limits() const override
    {
        quorvex::broker_limits_t l;
        l.max_redeliveries = 1;
        l.max_busy = 300ms;
        return l;
    }
};

TEST_P(request_tags_redelivery_test, the_tag_goes_with_the_request_first_reply_wins)
{
    peer_t client = peer();
    for (const bool deleted_first : {true, false}) {
        SCOPED_TRACE(deleted_first ? "deleted worker first" : "holder first");
        const std::string service = deleted_first ? "job.a" : "job.b";
        const std::string tag = deleted_first ? "tag-a" : "tag-b";
        peer_t first = worker(service);
        client.send({MDPC, TAGS, tag, service, "work"});
        const auto held = first.recv_work();
        ASSERT_TRUE(held && held->size() == 5);
        const std::string client_id = (*held)[2];
        peer_t second = worker(service);
        EXPECT_EQ(first.recv_work(quorvex::HEARTBEAT_INTERVAL + WAIT),
                  (frames_t{MDPW, DISCONNECT}));
        EXPECT_EQ(second.recv_work(), held) << "the same plain REQUEST";

        peer_t &winner = deleted_first ? first : second;
        peer_t &loser = deleted_first ? second : first;
        winner.send({MDPW, REPLY, client_id, "", "won"});
        winner.ping();
        loser.send({MDPW, REPLY, client_id, "", "lost"});
        loser.ping();
        EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, tag, service, "won"}));
        EXPECT_EQ(client.ping(), messages_t{}) << "answered twice";
    }
}

// The deleted worker's late reply to a request that waits in the queue
// again, with no other worker to take it: it reaches the client under the
// request's tag (kept in the queued request, not the worker's record), and
// the request is done: a worker that comes later gets nothing.
TEST_P(request_tags_redelivery_test, a_late_reply_to_a_requeued_request_keeps_its_tag)
{
    peer_t client = peer();
    peer_t first = worker("job.c");
    client.send({MDPC, TAGS, "tag-c", "job.c", "work"});
    const auto held = first.recv_work();
    ASSERT_TRUE(held && held->size() == 5);
    EXPECT_EQ(first.recv_work(quorvex::HEARTBEAT_INTERVAL + WAIT),
              (frames_t{MDPW, DISCONNECT}));
    first.send({MDPW, REPLY, (*held)[2], "", "late"});
    EXPECT_EQ(client.recv_work(), (frames_t{MDPC, TAGS, "tag-c", "job.c", "late"}));
    peer_t later = worker("job.c");
    EXPECT_EQ(later.ping(), messages_t{}) << "served twice";
}

INSTANTIATE_TEST_SUITE_P(families, request_tags_redelivery_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

} // namespace
