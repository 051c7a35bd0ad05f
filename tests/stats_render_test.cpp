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

// One service name with markup, quotes, a backslash, a newline, a control byte and a byte outside
// ASCII, so that each output format has something in it to escape.
const std::string HOSTILE = "<script>alert(\"x\")</script>\\\n\x1b[2J\xff";

broker_stats_t snapshot()
{
    broker_stats_t s;
    s.taken_at = quorvex::time_unit_t(1766536200500); // 2025-12-24 00:30:00.5 UTC
    s.steady_at = quorvex::time_unit_t(86400000);     // a day after boot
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

// The start time is expected back with three decimals, as 1766536000.250, and the 5 as the refresh
// interval of the status page.
const example::render_context_t CONTEXT{1766536000.25, 5};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // `getline` yields no extra line for a final newline, but a blank line in the middle is kept
    // and would fail the sample pattern in the Prometheus test.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(stats_render_test, escapes_follow_each_format)
{
    // Escaping has two layers. A backslash or a byte outside printable ASCII first becomes \xNN,
    // and then the format's own rules apply. A newline is thus \x0a in HTML, while Prometheus and
    // JSON double the backslash. Since a backslash itself turns into \x5c, a name that spells out
    // \x0a stays distinct from one holding a newline. The case with a NUL byte needs its explicit
    // length, or the string would end there.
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
    example::render_context_t context = CONTEXT;
    context.limits.max_queued_per_service = 10000;
    context.limits.max_redeliveries = 3;
    const std::string text = example::prometheus_text(snapshot(), context);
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
        "quorvex_limit{limit=\"max_queued_per_service\"} 10000",
        "quorvex_limit{limit=\"max_client_share\"} 0",
        "quorvex_limit{limit=\"max_redeliveries\"} 3",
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
    // What the broker counts: the requests it accepted, not all it received.
    EXPECT_EQ(
        help["quorvex_service_requests_total"].rfind("Client requests accepted", 0),
        0u)
        << help["quorvex_service_requests_total"];
    EXPECT_EQ(text.back(), '\n');
}

TEST(stats_render_test, json_holds_the_whole_snapshot)
{
    auto s = snapshot();
    s.workers.push_back({"echo", "Yne@$w-vo<b}4n%!x7Zk8)y5Q(aXK[F+%ln9XX:",
                         "127.0.0.1", true, quorvex::time_unit_t{1766536100250}});
    s.workers.push_back(
        {"echo", "\x1b[2J\"", "", false, quorvex::time_unit_t{1766536150000}});
    const std::string json = example::stats_json(s, CONTEXT);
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
        "\"queued_bytes\":40,\"requests\":45,\"replies\":43}],\"workers\":["
        "{\"service\":\"echo\",\"identity\":"
        "\"Yne@$w-vo<b}4n%!x7Zk8)y5Q(aXK[F+%ln9XX:\",\"address\":\"127.0.0.1\","
        "\"state\":\"busy\",\"since\":1766536100.250},"
        "{\"service\":\"echo\",\"identity\":\"\\\\x1b[2J\\\"\",\"address\":\"\","
        "\"state\":\"idle\",\"since\":1766536150.000}]}\n");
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
    // What the charts cover: all services.
    for (const char *named :
         {"<figcaption>p99 service time, all services</figcaption>",
          "<figcaption>Requests per second, all services</figcaption>"})
        EXPECT_NE(page.find(named), std::string::npos) << named;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    for (const char *outside : {"src=", "http:", "https:", "href=\"//", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("<th class=\"name\">queue_full</th><td>3</td>"),
              std::string::npos);
    EXPECT_NE(page.find("2025-12-24 00:30:00 UTC"), std::string::npos);
}

TEST(stats_render_test, summary_is_one_line)
{
    // Dropped is summed over the reasons (3 + 0), and workers and queued over the services, but
    // the 1000 bytes are the broker-wide figure. No service name appears, so the newline in the
    // hostile one cannot split the line.
    EXPECT_EQ(
        example::stats_summary(snapshot()),
        "requests 50, replies 48, dispatched 45, mmi 5, invalid 2, dropped 3, "
        "services 2, workers 3 (busy 1, unregistered 8), queued 4 (1000 bytes), "
        "workers expired 1, disconnected 2, unreachable 6");
}

namespace {

// A histogram of `n` durations of `ns` each.
quorvex::latency_histogram_t durations(std::uint64_t n, std::int64_t ns)
{
    quorvex::latency_histogram_t h;
    for (std::uint64_t i = 0; i < n; ++i)
        h.record(ns);
    return h;
}

} // namespace

TEST(stats_render_test, histograms_are_cumulative_and_quantiles_fall_in_their_bucket)
{
    broker_stats_t s = snapshot();
    auto &echo = s.services["echo"];
    echo.service_time = durations(99, 300'000);           // 0.3 ms: (0.25, 0.5] ms
    echo.service_time.add(durations(1, 2'000'000'000));   // 2 s: (1, 2.5] s
    echo.service_time.add(durations(1, 100'000'000'000)); // past every bound
    const std::string text = example::prometheus_histograms(s);
    for (const char *line :
         {"quorvex_request_service_seconds_bucket{service=\"echo\",le=\"0.00025\"} "
          "0\n",
          "quorvex_request_service_seconds_bucket{service=\"echo\",le=\"0.0005\"} "
          "99\n",
          "quorvex_request_service_seconds_bucket{service=\"echo\",le=\"2.5\"} "
          "100\n",
          "quorvex_request_service_seconds_bucket{service=\"echo\",le=\"60\"} 100\n",
          "quorvex_request_service_seconds_bucket{service=\"echo\",le=\"+Inf\"} "
          "101\n",
          "quorvex_request_service_seconds_count{service=\"echo\"} 101\n",
          "quorvex_request_service_seconds_sum{service=\"echo\"} 102.029700000\n",
          "quorvex_request_queue_seconds_count{service=\"echo\"} 0\n",
          "# TYPE quorvex_request_queue_seconds histogram\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;

    const struct {
        double q, low, high;
    } cases[] = {{0.5, 0.00025, 0.0005},
                 {0.98, 0.00025, 0.0005},
                 {0.985, 1, 2.5},
                 {0.995, 60, 60}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.q);
        const double v = example::histogram_quantile(echo.service_time, c.q);
        EXPECT_GE(v, c.low);
        EXPECT_LE(v, c.high);
    }
    EXPECT_EQ(example::histogram_quantile(quorvex::latency_histogram_t{}, 0.99), 0);
}

TEST(stats_render_test, series_stay_bounded_whatever_names_peers_send)
{
    broker_stats_t s;
    // 150 services, "s0" the least busy; and one named like the sum itself.
    for (int i = 0; i < 150; ++i) {
        broker_stats_t::service_t srv;
        srv.requests = static_cast<std::uint64_t>(1000 + i);
        srv.workers_idle = 1;
        s.services["s" + std::to_string(i)] = srv;
    }
    s.services[example::OTHER_SERVICE].requests = 5000;
    const auto shown = example::shown_services(s);
    ASSERT_EQ(shown.size(), example::MAX_SHOWN_SERVICES + 1);
    EXPECT_EQ(shown.count("s149"), 1u);
    EXPECT_EQ(shown.count("s50"), 1u);
    EXPECT_EQ(shown.count("s49"), 0u);
    const auto &other = shown.at(example::OTHER_SERVICE);
    std::uint64_t summed = 5000;
    for (int i = 0; i < 50; ++i)
        summed += static_cast<std::uint64_t>(1000 + i);
    EXPECT_EQ(other.requests, summed);
    EXPECT_EQ(other.workers_idle, 50u);

    const std::string text =
        example::prometheus_text(s, CONTEXT) + example::prometheus_histograms(s);
    std::set<std::string> services;
    const std::regex label(R"(service="([^"]*)\")");
    for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end;
         ++it)
        services.insert((*it)[1]);
    EXPECT_EQ(services.size(), example::MAX_SHOWN_SERVICES + 1);
}

TEST(stats_render_test, status_page_draws_the_history_and_shows_problems_and_workers)
{
    broker_stats_t s = snapshot();
    s.services["waiting"].queued = 3; // and no worker
    broker_stats_t::worker_t w;
    w.service = "echo";
    w.identity = HOSTILE;
    w.address = "127.0.0.1";
    w.busy = true;
    w.since = s.taken_at - quorvex::time_unit_t(90000);
    s.workers.push_back(w);

    example::history_t history;
    const auto at = [&s](int seconds_before, std::uint64_t requests) {
        broker_stats_t past = s;
        past.taken_at = s.taken_at - quorvex::time_unit_t(seconds_before * 1000);
        past.steady_at = s.steady_at - quorvex::time_unit_t(seconds_before * 1000);
        past.requests = requests;
        past.services["echo"].requests = requests;
        return past;
    };
    // 10 requests a second over the last two minutes.
    for (int t = 120; t > 0; t -= 10)
        history.add(at(t, 1000 - static_cast<std::uint64_t>(t) * 10));
    s.requests = s.services["echo"].requests = 1000;
    example::render_context_t context = CONTEXT;
    context.version = "9.9.9";
    context.endpoint = "tcp://127.0.0.1:5555";
    context.family = "ROUTER";
    context.limits.max_redeliveries = 3;
    const std::string page = example::status_html(s, context, history);

    EXPECT_NE(page.find("<td class=\"name\">9.9.9</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"name\">ROUTER</td>"), std::string::npos);
    EXPECT_NE(page.find("<tr><th class=\"name\">max_redeliveries</th><td>3</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><th class=\"name\">max_frames</th><td>none</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"name\">echo</td><td>10.0</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Service <code>waiting</code> has no worker; requests "
                        "waiting: 3"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"problem\"><td class=\"name\">waiting</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"name\">&lt;script&gt;alert(&quot;x&quot;)&lt;/"
                        "script&gt;\\x5c\\x0a\\x1b[2J\\xff</td><td class=\"name\">"
                        "127.0.0.1</td><td>busy</td><td>2025-12-24 00:28:30 UTC"),
              std::string::npos)
        << page;
    // A worker's time is that of its last change between idle and busy.
    EXPECT_NE(page.find("<th>State</th><th>In this state since</th>"),
              std::string::npos);
    for (const char *chart : {"<svg id=\"chart-rate\"", "<svg id=\"chart-p99\""}) {
        const auto from = page.find(chart);
        ASSERT_NE(from, std::string::npos) << chart;
        const auto line = page.find("<polyline", from);
        ASSERT_NE(line, std::string::npos);
        EXPECT_LT(line, page.find("</svg>", from));
        // A point per sample after the first, and one for the snapshot.
        const auto points = page.substr(line, page.find("/>", line) - line);
        EXPECT_EQ(std::count(points.begin(), points.end(), ','), 12) << points;
    }
    // What the charts cover: all services.
    for (const char *named :
         {"<figcaption>p99 service time, all services</figcaption>",
          "<figcaption>Requests per second, all services</figcaption>"})
        EXPECT_NE(page.find(named), std::string::npos) << named;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    for (const char *outside : {"src=", "http:", "https:", "href=\"//", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

// Scrape after scrape, as services move in and out of the busiest and the
// broker forgets some: no counter sample goes down, "other" included.
TEST(stats_render_test, exported_counters_only_grow_from_scrape_to_scrape)
{
    // 101 services: "s<i>" with 1000 + i requests; "quiet" the least busy,
    // with 40 requests dropped.
    broker_stats_t s;
    for (int i = 0; i < 100; ++i) {
        broker_stats_t::service_t &srv = s.services["s" + std::to_string(i)];
        srv.requests = static_cast<std::uint64_t>(1000 + i);
        srv.dropped = 1;
        srv.service_time.record(1000);
    }
    broker_stats_t::service_t &quiet = s.services["quiet"];
    quiet.requests = 10;
    quiet.dropped = 40;
    for (int i = 0; i < 40; ++i)
        quiet.service_time.record(5'000'000);

    std::vector<broker_stats_t> scrapes{s};
    // "quiet" turns the busiest: a choice by requests alone would show it
    // and sum "s0" (1 dropped) under "other" instead.
    s.services["quiet"].requests = 100000;
    scrapes.push_back(s);
    // The broker forgets "s5": its place goes to "quiet".
    s.services.erase("s5");
    s.services["s7"].requests += 1;
    scrapes.push_back(s);
    // A new service, with less traffic than any shown.
    s.services["late"].requests = 3;
    scrapes.push_back(s);

    example::service_rollup_t rollup;
    std::map<std::string, double> last; // sample name and labels: value
    std::vector<example::shown_services_t> shown;
    for (const auto &scrape : scrapes) {
        shown.push_back(rollup.update(scrape));
        const std::string text =
            example::prometheus_text(scrape, CONTEXT, shown.back()) +
            example::prometheus_histograms(scrape, shown.back());
        const std::regex sample(
            R"(^(quorvex_service_\w+_total|quorvex_request_\w+_seconds_\w+)(\{[^}]*\}) (\S+)$)");
        for (const auto &line : lines_of(text)) {
            std::smatch m;
            if (!std::regex_match(line, m, sample))
                continue;
            const std::string key = m[1].str() + m[2].str();
            const double value = std::stod(m[3]);
            const auto before = last.find(key);
            if (before != last.end()) {
                EXPECT_GE(value, before->second) << key << " went down";
            }
            last[key] = value;
        }
    }
    EXPECT_EQ(shown[1].count("quiet"), 0u) << "a shown service lost its place";
    EXPECT_EQ(shown[2].count("quiet"), 1u) << "a place left free stayed free";
    EXPECT_EQ(shown[2].count("s5"), 0u);
    EXPECT_EQ(shown[3].count("late"), 0u);
    for (const auto &one : shown)
        EXPECT_LE(one.size(), example::MAX_SHOWN_SERVICES + 1);
    // "other": all of quiet's until it was shown, then late's.
    EXPECT_EQ(shown[3].at(example::OTHER_SERVICE).dropped, 40u);
    EXPECT_EQ(shown[3].at(example::OTHER_SERVICE).requests, 100000u + 3u);
    EXPECT_EQ(shown[3].at(example::OTHER_SERVICE).service_time.count, 40u);
}

// The system clock stepped while the samples were taken: the history goes by
// the steady clock, and keeps a point for every sample.
TEST(stats_render_test, history_goes_by_the_steady_clock_through_a_clock_step)
{
    const struct {
        const char *name;
        long long step_seconds;
    } cases[] = {{"back an hour", -3600}, {"forward a day", 86400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        broker_stats_t s = snapshot();
        example::history_t history;
        for (int i = 0; i < 12; ++i) {
            broker_stats_t sample = s;
            sample.steady_at = s.steady_at + quorvex::time_unit_t(i * 10000);
            sample.taken_at = s.taken_at + quorvex::time_unit_t(i * 10000) +
                              (i >= 6 ? quorvex::time_unit_t(c.step_seconds * 1000)
                                      : quorvex::time_unit_t(0));
            sample.requests = 100u * static_cast<unsigned>(i);
            history.add(sample);
        }
        broker_stats_t latest = s;
        latest.steady_at = s.steady_at + quorvex::time_unit_t(125000);
        latest.taken_at = s.taken_at + quorvex::time_unit_t(c.step_seconds * 1000);
        latest.requests = 1250;
        const auto points = history.points(latest);
        ASSERT_EQ(points.size(), 12u);
        for (const auto &p : points)
            EXPECT_DOUBLE_EQ(p.requests_per_second, 10.0);
    }
}

TEST(stats_render_test, problems_list_as_many_services_as_the_table_shows)
{
    const std::size_t most = example::MAX_SHOWN_SERVICES;
    const struct {
        std::size_t stranded, listed;
        const char *more; // the last line, "" for none
    } cases[] = {
        {0, 0, ""},
        {1, 1, ""},
        {most, most, ""},
        {most + 1, most, "<li>... and 1 more service with no worker</li>"},
        {most + 150, most, "<li>... and 150 more services with no worker</li>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stranded);
        broker_stats_t s;
        s.taken_at = quorvex::time_unit_t(1766536200500);
        // "p<i>" has i + 1 requests waiting and no worker; the others are
        // no problem.
        for (std::size_t i = 0; i < c.stranded; ++i)
            s.services["p" + std::to_string(i)].queued = i + 1;
        s.services["served"].queued = 1000;
        s.services["served"].workers_busy = 1;
        s.services["idle"].requests = 5;
        const std::string page = example::status_html(s, CONTEXT);

        const std::regex entry("<li>Service <code>p(\\d+)</code> has no worker; "
                               "requests waiting: (\\d+)</li>");
        std::vector<std::size_t> shown;
        for (std::sregex_iterator it(page.begin(), page.end(), entry), end;
             it != end; ++it) {
            EXPECT_EQ(std::stoul((*it)[2]), std::stoul((*it)[1]) + 1) << (*it)[0];
            shown.push_back(std::stoul((*it)[1]));
        }
        // The most requests waiting first: p<stranded - 1> down.
        ASSERT_EQ(shown.size(), c.listed);
        for (std::size_t k = 0; k < shown.size(); ++k)
            EXPECT_EQ(shown[k], c.stranded - 1 - k);
        EXPECT_EQ(page.find("<code>served</code>"), std::string::npos);
        EXPECT_EQ(page.find("id=\"problems\"") != std::string::npos, c.stranded > 0);
        const auto more = page.find("more service");
        if (*c.more == '\0') {
            EXPECT_EQ(more, std::string::npos);
        } else {
            const auto at = page.find(std::string(c.more) + "\n</ul>");
            EXPECT_NE(at, std::string::npos) << page.substr(0, 2000);
            EXPECT_EQ(page.find("more service", more + 1), std::string::npos);
        }
    }
}
