// Command-line handling shared by the example programs: options of the form
// `--name VALUE` (or `--name=VALUE`), flags such as `--debug`, and one
// positional ENDPOINT. A bad argument prints "<program>: <what is wrong>" and
// a usage hint to stderr and exits with status 2; `--help` prints the usage
// to stdout and exits 0.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include <quorvex/logging.hpp>

namespace example {

class command_line {
  public:
    // `usage` is the whole help text, starting with the "usage: " line.
    command_line(const char *program, const char *usage)
        : m_program(program), m_usage(usage)
    {}

    // Reads argv. `valued` names the options that take a value, `flags` those
    // that do not; anything else that starts with "--" is an error.
    void parse(int argc, char **argv, std::set<std::string> valued,
               std::set<std::string> flags)
    {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::fputs(m_usage, stdout);
                std::exit(0);
            }
            if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
                m_positional.push_back(arg);
                continue;
            }
            std::string value;
            const auto eq = arg.find('=');
            const bool inline_value = eq != std::string::npos;
            if (inline_value) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            }
            if (flags.count(arg) && !inline_value) {
                m_flags.insert(arg);
            } else if (valued.count(arg)) {
                if (!inline_value) {
                    if (i + 1 >= argc)
                        fail(arg + " needs a value");
                    value = argv[++i];
                }
                m_values[arg] = value;
            } else {
                fail("unknown option " + arg);
            }
        }
    }

    bool flag(const std::string &name) const { return m_flags.count(name) > 0; }
    // True when the option that takes a value was given.
    bool has(const std::string &name) const { return m_values.count(name) > 0; }

    std::string value(const std::string &name, std::string fallback) const
    {
        const auto it = m_values.find(name);
        return it == m_values.end() ? std::move(fallback) : it->second;
    }

    // A whole number in [min, max]; the option's default when it was not given.
    long number(const std::string &name, long fallback, long min, long max) const
    {
        const auto it = m_values.find(name);
        if (it == m_values.end())
            return fallback;
        const std::string &text = it->second;
        char *end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < min || n > max) {
            fail(name + " must be a whole number from " + std::to_string(min) +
                 " to " + std::to_string(max) + ", not '" + text + "'");
        }
        return n;
    }

    // Maps the value of `--socket` to a ZeroMQ socket type; the first choice
    // is the default.
    int
    socket_type(std::initializer_list<std::pair<const char *, int>> choices) const
    {
        const std::string name = value("--socket", choices.begin()->first);
        std::string names;
        for (const auto &c : choices) {
            if (name == c.first)
                return c.second;
            names += names.empty() ? c.first : std::string(" or ") + c.first;
        }
        fail("--socket must be " + names + ", not '" + name + "'");
    }

    // The one positional argument, a ZeroMQ endpoint such as tcp://HOST:PORT
    // or ipc://PATH. ZeroMQ itself judges the rest when binding or connecting.
    std::string endpoint() const
    {
        if (m_positional.empty())
            fail("missing ENDPOINT");
        if (m_positional.size() > 1)
            fail("unexpected argument '" + m_positional[1] + "'");
        const std::string &ep = m_positional.front();
        if (ep.find("://") == std::string::npos || ep.compare(0, 3, "://") == 0) {
            fail("ENDPOINT must look like tcp://HOST:PORT or ipc://PATH, not '" +
                 ep + "'");
        }
        return ep;
    }

    // For programs that take no positional argument.
    void no_positional() const
    {
        if (!m_positional.empty())
            fail("unexpected argument '" + m_positional.front() + "'");
    }

    [[noreturn]] void fail(const std::string &what) const
    {
        std::fprintf(stderr, "%s: %s\n", m_program, what.c_str());
        std::fprintf(stderr, "Try '%s --help' for usage.\n", m_program);
        std::exit(2);
    }

    const char *program() const { return m_program; }

  private:
    const char *m_program;
    const char *m_usage;
    std::map<std::string, std::string> m_values;
    std::set<std::string> m_flags;
    std::vector<std::string> m_positional;
};

// Line-buffered output, so that scripts read it as it happens, and the log
// level that --debug asks for.
inline void start_logging(const command_line &cli, quorvex::console_log &log)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cli.flag("--debug"))
        log.level = quorvex::console_log::log_level::debug;
}

// Keeps SIGINT and SIGTERM away from the threads that ZeroMQ starts with the
// first socket of a context: create the context and its first socket while
// an object of this class lives. The signal then lands on a thread of ours,
// where it ends the poll that is waiting (EINTR) instead of waking nobody.
class signals_to_main_thread {
  public:
    signals_to_main_thread()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &m_saved);
    }
    ~signals_to_main_thread() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

    signals_to_main_thread(const signals_to_main_thread &) = delete;
    signals_to_main_thread &operator=(const signals_to_main_thread &) = delete;

  private:
    sigset_t m_saved;
};

} // namespace example
