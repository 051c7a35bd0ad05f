// SPDX-License-Identifier: MIT
// console_log as an application sees it: the lines on standard output.
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quorvex/logging.hpp>

using quorvex::console_log;
using level_t = console_log::log_level;

namespace {

// Everything written to standard output (file descriptor 1) while `fn` runs.
std::string capture_stdout(const std::function<void()> &fn)
{
    // Text still waiting in stdio's buffer has to go out before descriptor 1 is swapped, or it
    // would end up in the temporary file and count as output of `fn`.
    std::fflush(stdout);
    std::FILE *tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    // The duplicate keeps the real standard output reachable while descriptor 1 points at the
    // file. Swapping the descriptor instead of the stream also catches code that writes to
    // descriptor 1 without stdio.
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    // This flush must come before the swap back: what `fn` left in the buffer would otherwise
    // reach the real standard output and be lacking in the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    // After dup2 both descriptors share one file offset, which the writes have moved to the end,
    // so reading has to start over from the beginning.
    std::rewind(tmp);
    // `c` is an int so that the byte 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(tmp)) != EOF;) {
        out.push_back(static_cast<char>(c));
    }
    std::fclose(tmp);
    return out;
}

// The stamp is 18 characters long: 17 of date and time and the closing space. That is why the
// tests find the level letter at index 18.
std::string local_stamp(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32] = {0};
    std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S ", &local);
    return buf;
}

// Splits captured output into lines, each without its newline.
std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\nb\n" the newlines at 1 and 3 give "a" and "b", and `start` ends at 4, the size.
    // Empty output gives no lines and passes the check below; text after the last newline fails
    // it.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos;
         start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    EXPECT_EQ(start, out.size()) << "output does not end in a newline";
    return lines;
}

} // namespace

TEST(logging_test, line_is_local_time_stamp_letter_and_message)
{
    console_log log;
    // The clock is read on both sides of the call because the second may turn in between; the
    // printed stamp has to equal one of the two.
    const std::time_t before = std::time(nullptr);
    const auto out = capture_stdout([&] { log.info("broker started"); });
    const std::time_t after = std::time(nullptr);

    ASSERT_TRUE(std::regex_match(
        out, std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d I: broker started\n)")))
        << out;
    const auto stamp = out.substr(0, 18);
    EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after))
        << stamp;
}

TEST(logging_test, threshold_selects_levels_and_always_prints_regardless)
{
    const struct {
        level_t level;
        std::string letters;
        bool debug_enabled; // answers whether `debug` would print
    } cases[] = {
        {level_t::always, "DIEZ", true},
        {level_t::debug, "DIEZ", true},
        {level_t::info, "IEZ", false},
        {level_t::error, "EZ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.letters);
        console_log log;
        log.level = c.level;
        // Asking through the base type shows that the answer follows the threshold even for
        // callers that know only `logbase_t`.
        EXPECT_EQ(static_cast<const quorvex::logbase_t &>(log).debug_enabled(),
                  c.debug_enabled);
        const auto out = capture_stdout([&] {
            log.debug("d");
            log.info("i");
            log.error("e");
            log.always("z", 'Z');
        });
        std::string letters;
        for (const auto &line : lines_of(out)) {
            // 18 characters of stamp, the letter, ": " and a message of one character make 22, so
            // the indexing below stays in range.
            ASSERT_GE(line.size(), 22u) << line;
            // Letters are collected in printing order, so the comparison at the end also catches a
            // line that is doubled or out of order.
            letters += line[18];
            EXPECT_EQ(line.substr(19, 2), ": ");
        }
        EXPECT_EQ(letters, c.letters);
    }
}

TEST(logging_test, default_threshold_is_info)
{
    console_log log;
    EXPECT_EQ(log.level, level_t::info);
    EXPECT_EQ(capture_stdout([&] { log.debug("hidden"); }), "");
}

TEST(logging_test, message_ends_at_first_nul_and_may_be_empty)
{
    console_log log;
    const auto out = capture_stdout([&] {
        // The length is given because a plain literal would already end at its first NUL. The
        // string holds 7 characters of text, 3 NULs and one more byte, 11 in all, and just the
        // first 7 may be printed.
        log.error(std::string("worker \0\0\0\x2A", 11));
        log.info("");
    });
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(18), "E: worker ");
    EXPECT_EQ(lines[1].substr(18), "I: ");
}

// A logger derived from console_log that overrides `always` sees every line
// that passes the threshold, and nothing reaches standard output.
class recording_log : public console_log {
  public:
    void always(const std::string &msg, char lvl) override
    {
        // Letter and message are joined without a separator, so debug("1") followed by info("2")
        // reads "D1I2".
        seen += lvl;
        seen += msg;
    }
    std::string seen;
};

TEST(logging_test, levels_go_through_the_overridable_always)
{
    recording_log log;
    // At the default threshold, info, the debug line below would be dropped.
    log.level = level_t::debug;
    quorvex::logbase_t &base = log; // as a role object holds it
    const auto out = capture_stdout([&] {
        base.debug("1");
        base.info("2");
        base.error("3");
        // Raising the threshold between calls shows that it is read at each call: the info line
        // after it vanishes, the error line passes.
        log.level = level_t::error;
        base.info("hidden");
        base.error("4");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(log.seen, "D1I2E3E4");
}

TEST(logging_test, printable_escapes_every_byte_that_could_break_a_line)
{
    const struct {
        const char *name;
        std::string bytes, shown;
    } cases[] = {
        {"plain text stays", "echo.svc-1 ok", "echo.svc-1 ok"},
        {"a forged second line",
         "x\n26-12-23 00:00:00 I: quorvex broker with ROUTER starting",
         "x\\x0a26-12-23 00:00:00 I: quorvex broker with ROUTER starting"},
        {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"terminal escapes", "\x1b[2J\x1b]0;owned\x07",
         "\\x1b[2J\\x1b]0;owned\\x07"},
        {"NUL, DEL and high bytes", std::string("\0\x7f\x80\xff", 4),
         "\\x00\\x7f\\x80\\xff"},
        {"a backslash, so that escapes are never ambiguous", "\\x0a", "\\x5cx0a"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quorvex::printable(c.bytes), c.shown);
        console_log log;
        const auto out = capture_stdout(
            [&] { log.error("from " + quorvex::printable(c.bytes)); });
        // An unescaped newline in the bytes would split the message here and give two lines
        // instead of one.
        const auto lines = lines_of(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_EQ(lines[0].substr(18), "E: from " + c.shown);
    }
}

// A logger written before debug_enabled existed overrides only debug: it still
// answers true, so the library keeps handing it every debug line.
TEST(logging_test, debug_enabled_is_true_unless_overridden)
{
    struct debug_only_log : quorvex::logbase_t {
        void debug(const std::string & /*msg*/) override {}
    };
    debug_only_log log;
    const quorvex::logbase_t &base = log;
    EXPECT_TRUE(base.debug_enabled());
    // A plain `logbase_t` can be created and answers the same, so the default comes from the base
    // itself.
    EXPECT_TRUE(quorvex::logbase_t{}.debug_enabled());
}

TEST(logging_test, lines_of_several_threads_never_interleave)
{
    console_log log;
    const auto out = capture_stdout([&] {
        // The threads are joined inside the captured function, so every write is done before
        // descriptor 1 goes back.
        std::vector<std::thread> threads;
        for (const char *text : {"first thread's line", "second thread's line"}) {
            // `text` is copied because the loop variable is gone by the time the thread uses it;
            // `log` is shared on purpose.
            threads.emplace_back([&log, text] {
                for (int i = 0; i < 2000; ++i)
                    log.info(text);
            });
        }
        for (auto &t : threads)
            t.join();
    });
    const std::regex line(
        R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d I: (first|second) thread's line)");
    const auto lines = lines_of(out);
    // Two threads of 2000 lines make 4000. The count catches lost or merged lines, the pattern
    // below catches mixed ones.
    EXPECT_EQ(lines.size(), 4000u);
    for (const auto &l : lines)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
}
