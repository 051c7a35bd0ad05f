// SPDX-License-Identifier: MIT
#include <quorvex/logging.hpp>

#include <cstdio>
#include <ctime>

namespace quorvex {

logbase_t::~logbase_t() = default;
void logbase_t::debug(const std::string & /*msg*/) {}
void logbase_t::info(const std::string & /*msg*/) {}
void logbase_t::error(const std::string & /*msg*/) {}
bool logbase_t::debug_enabled() const
{
    // True by default, so a logger that doesn't override this still has callers build their debug
    // text, even if debug() discards it.
    return true;
}

std::string printable(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Plain char may be signed: without the cast, byte 0xff could turn negative and index
        // outside hex.
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so a literal \x0a in the input (shown as \x5cx0a) stays
        // distinct from a newline byte (shown as \x0a).
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

console_log::~console_log() = default;

void console_log::debug(const std::string &msg)
{
    if (level <= log_level::debug) {
        always(msg, 'D');
    }
}

bool console_log::debug_enabled() const
{
    // Must match the test in debug(), or callers that ask first would skip lines it would print.
    return level <= log_level::debug;
}

void console_log::info(const std::string &msg)
{
    if (level <= log_level::info) {
        always(msg, 'I');
    }
}

void console_log::error(const std::string &msg)
{
    if (level <= log_level::error) {
        always(msg, 'E');
    }
}

void console_log::always(const std::string &msg, char lvl)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local); // reentrant: actors log from several threads
    // The format yields 18 characters, trailing space included, plus the terminator: 19 of 20
    // bytes.
    char stamp[20] = {0};
    std::strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S ", &local);
    // One call per line: stdio locks the stream for it, so lines of several
    // threads never interleave.
    std::printf("%s%c: %s\n", stamp, lvl, msg.c_str());
}

} // namespace quorvex
