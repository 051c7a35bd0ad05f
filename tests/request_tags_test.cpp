// SPDX-License-Identifier: MIT
// Request tags (docs/request-tags.md), on both socket families. The async
// client against a scripted broker that shows the wire: one connection,
// replies matched by tag whatever their order, a late reply dropped by its
// tag, the fall back to lanes.
#include "scripted_broker.hpp"

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <quorvex/async_client.hpp>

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

INSTANTIATE_TEST_SUITE_P(families, request_tags_client_test,
                         ::testing::ValuesIn(FAMILIES), family_name);

} // namespace
