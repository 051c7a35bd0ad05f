// SPDX-License-Identifier: MIT
// The example broker's statistics as Prometheus text, JSON, an HTML page and
// a log summary, from snapshots made by hand.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "stats_render.hpp"

using quorvex::broker_stats_t;

namespace {

const std::string HOSTILE = "<script>alert(\"x\")</script>\\\n\x1b[2J\xff";

broker_stats_t snapshot()
{
    broker_stats_t s;
    s.taken_at = quorvex::time_unit_t(1766536200500); // 2025-12-24 00:30:00.5 UTC
    s.requests = 50;
    s.replies = 48;
    s.dispatched = 45;
    s.mmi_queries = 5;
    s.invalid_messages = 2;
    s.workers_registered = 4;
    s.workers_expired = 1;
    s.workers_disconnected = 2;
    s.workers_unreachable = 6;
    s.heartbeat_rounds = 9;
    s.services_forgotten = 7;
    s.workers_unregistered = 8;
    s.queued_bytes = 1000;
    s.redelivered = 3;
    s.given_up = 1;
    s.held_requests = 2;
    s.held_bytes = 900;
    s.dropped = {{"queue_full", 3}, {"unroutable", 0}};
    broker_stats_t::service_t echo;
    echo.workers_idle = 2;
    echo.workers_busy = 1;
    echo.queued = 4;
    echo.queued_bytes = 40;
    echo.requests = 45;
    echo.replies = 43;
    s.services["echo"] = echo;
    s.services[HOSTILE] = broker_stats_t::service_t{};
    return s;
}

const example::render_context_t CONTEXT{1766536000.25, 5};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(stats_render_test, escapes_follow_each_format)
{
    const struct {
        std::string bytes, prometheus, json, html;
    } cases[] = {
        {"echo", "echo", "\"echo\"", "echo"},
        {"a\"b", "a\\\"b", "\"a\\\"b\"", "a&quot;b"},
        {"a\\b", "a\\\\x5cb", "\"a\\\\x5cb\"", "a\\x5cb"},
        {"l1\nl2\r", "l1\\\\x0al2\\\\x0d", "\"l1\\\\x0al2\\\\x0d\"",
         "l1\\x0al2\\x0d"},
        {"\x1b[2J", "\\\\x1b[2J", "\"\\\\x1b[2J\"", "\\x1b[2J"},
        {std::string("\0\xc3\xa9", 3), "\\\\x00\\\\xc3\\\\xa9",
         "\"\\\\x00\\\\xc3\\\\xa9\"", "\\x00\\xc3\\xa9"},
        {"<b a='1'>&", "<b a='1'>&", "\"<b a='1'>&\"",
         "&lt;b a=&#39;1&#39;&gt;&amp;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prometheus);
        EXPECT_EQ(example::prometheus_label_value(c.bytes), c.prometheus);
        EXPECT_EQ(example::json_string(c.bytes), c.json);
        EXPECT_EQ(example::html_text(c.bytes), c.html);
    }
}

TEST(stats_render_test,
     prometheus_text_declares_every_family_once_before_its_samples)
{
    const std::string text = example::prometheus_text(snapshot(), CONTEXT);
    const std::set<std::string> expected = {
        "quorvex_requests_total 50",
        "quorvex_replies_total 48",
        "quorvex_dispatched_total 45",
        "quorvex_mmi_queries_total 5",
        "quorvex_invalid_messages_total 2",
        "quorvex_workers_registered_total 4",
        "quorvex_workers_expired_total 1",
        "quorvex_workers_disconnected_total 2",
        "quorvex_workers_unreachable_total 6",
        "quorvex_services_forgotten_total 7",
        "quorvex_heartbeat_rounds_total 9",
        "quorvex_redelivered_total 3",
        "quorvex_given_up_total 1",
        "quorvex_held_requests 2",
        "quorvex_held_bytes 900",
        "quorvex_workers_unregistered 8",
        "quorvex_queued_bytes 1000",
        "quorvex_dropped_total{reason=\"queue_full\"} 3",
        "quorvex_dropped_total{reason=\"unroutable\"} 0",
        "quorvex_services 2",
        "quorvex_workers{service=\"echo\"} 3",
        "quorvex_workers_busy{service=\"echo\"} 1",
        "quorvex_queued_requests{service=\"echo\"} 4",
        "quorvex_queued_request_bytes{service=\"echo\"} 40",
        "quorvex_service_requests_total{service=\"echo\"} 45",
        "quorvex_service_replies_total{service=\"echo\"} 43",
        "quorvex_workers{service=\"<script>alert(\\\"x\\\")</script>\\\\x5c\\\\x0a"
        "\\\\x1b[2J\\\\xff\"} 0",
        "quorvex_process_start_time_seconds 1766536000.250",
        "quorvex_stats_time_seconds 1766536200.500",
    };
    std::set<std::string> samples;
    std::map<std::string, std::string> help, type;
    const std::regex sample(
        R"(^(quorvex_[a-z_]+)(\{[a-z]+="(?:[^"\\]|\\.)*"\})? \S+$)");
    const std::regex comment(R"(^# (HELP|TYPE) (quorvex_[a-z_]+) (.+)$)");
    for (const auto &line : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, comment)) {
            auto &seen = m[1] == "HELP" ? help : type;
            EXPECT_EQ(seen.count(m[2]), 0u) << "declared twice: " << line;
            EXPECT_TRUE(m[1] == "HELP" || m[3] == "counter" || m[3] == "gauge")
                << line;
            seen[m[2]] = m[3];
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            EXPECT_EQ(help.count(m[1]), 1u) << "no HELP before " << line;
            EXPECT_EQ(type.count(m[1]), 1u) << "no TYPE before " << line;
            if (type[m[1]] == "counter") {
                EXPECT_EQ(m[1].str().substr(m[1].length() - 6), "_total") << line;
            }
            samples.insert(line);
        }
    }
    for (const auto &line : expected)
        EXPECT_EQ(samples.count(line), 1u) << "missing: " << line << "\nin\n"
                                           << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(stats_render_test, json_holds_the_whole_snapshot)
{
    const std::string json = example::stats_json(snapshot(), CONTEXT);
    EXPECT_EQ(
        json,
        "{\"start_time\":1766536000.250,\"taken_at\":1766536200.500,"
        "\"requests\":50,\"replies\":48,\"dispatched\":45,\"mmi_queries\":5,"
        "\"invalid_messages\":2,\"workers_registered\":4,\"workers_expired\":1,"
        "\"workers_disconnected\":2,\"workers_unreachable\":6,"
        "\"services_forgotten\":7,\"heartbeat_rounds\":9,\"redelivered\":3,"
        "\"given_up\":1,\"workers_unregistered\":8,\"queued_bytes\":1000,"
        "\"service_bytes\":0,\"held_requests\":2,\"held_bytes\":900,"
        "\"dropped\":{\"queue_full\":3,\"unroutable\":0},\"services\":["
        "{\"name\":\"<script>alert(\\\"x\\\")</script>\\\\x5c\\\\x0a\\\\x1b[2J"
        "\\\\xff\",\"workers_idle\":0,\"workers_busy\":0,\"queued\":0,"
        "\"queued_bytes\":0,\"requests\":0,\"replies\":0},"
        "{\"name\":\"echo\",\"workers_idle\":2,\"workers_busy\":1,\"queued\":4,"
        "\"queued_bytes\":40,\"requests\":45,\"replies\":43}]}\n");
}

TEST(stats_render_test, status_page_escapes_names_and_loads_nothing_from_elsewhere)
{
    const std::string page = example::status_html(snapshot(), CONTEXT);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"),
              std::string::npos);
    EXPECT_NE(
        page.find("<tr><td class=\"name\">echo</td><td>3</td><td>2</td>"
                  "<td>1</td><td>4</td><td>40</td><td>45</td><td>43</td></tr>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("<td class=\"name\">&lt;script&gt;alert(&quot;x&quot;)&lt;/"
                        "script&gt;\\x5c\\x0a\\x1b[2J\\xff</td>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    for (const char *outside : {"src=", "http:", "https:", "href=\"//", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("<th class=\"name\">queue_full</th><td>3</td>"),
              std::string::npos);
    EXPECT_NE(page.find("2025-12-24 00:30:00 UTC"), std::string::npos);
}

TEST(stats_render_test, summary_is_one_line)
{
    EXPECT_EQ(
        example::stats_summary(snapshot()),
        "requests 50, replies 48, dispatched 45, mmi 5, invalid 2, dropped 3, "
        "services 2, workers 3 (busy 1, unregistered 8), queued 4 (1000 bytes), "
        "workers expired 1, disconnected 2, unreachable 6");
}
