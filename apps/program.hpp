// SPDX-License-Identifier: MIT
// What quorvex's programs (apps/) and the demo share: command lines read
// with CLI11 the same way in every program, the log set-up, the signal mask
// for ZeroMQ's threads, and a message's frames as strings.
//
// A bad argument prints "<program>: <what is wrong>" and a usage hint to
// stderr and exits with status 2; `--help` prints the usage to stdout, its
// first line starting with "usage: ", and exits 0; `--version` prints
// "<program> <version>" (the library's) to stdout and exits 0.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <zmq.h>
#include <zmq_addon.hpp>

#include <CLI/CLI.hpp>

#include <quorvex/logging.hpp>
#include <quorvex/version.hpp>

namespace example {

// CLI11's help with the usage line first, as a Unix program prints it, then
// the description, the arguments, and the footer.
class help_formatter : public CLI::Formatter {
  public:
    help_formatter()
    {
        label("Usage", "usage");
        column_width(28);
    }

    std::string make_help(const CLI::App *app, std::string name,
                          CLI::AppFormatMode mode) const override
    {
        if (mode == CLI::AppFormatMode::Sub)
            return make_expanded(app);
        std::string out = make_usage(app, name);
        const std::string &description = app->get_description();
        if (!description.empty())
            out += "\n" + description + "\n";
        out += make_positionals(app);
        out += make_groups(app, mode);
        out += make_subcommands(app, mode);
        out += "\n" + make_footer(app);
        return out;
    }
};

// An App with the shared help format; its subcommands inherit it.
inline void set_up(CLI::App &app)
{
    app.formatter(std::make_shared<help_formatter>());
    app.get_formatter()->column_width(28);
    app.set_help_flag("-h,--help", "show this text");
    app.set_version_flag("--version", app.get_name() + " " + quorvex::version(),
                         "print the version and exit");
}

[[noreturn]] inline void fail(const std::string &program, const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::fprintf(stderr, "Try '%s --help' for usage.\n", program.c_str());
    std::exit(2);
}

// Parses argv into `app`; exits 0 after `--help` and 2 on a bad argument.
inline void parse(CLI::App &app, int argc, char **argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::CallForVersion &e) {
        std::printf("%s\n", e.what());
        std::exit(0);
    } catch (const CLI::ParseError &e) {
        fail(app.get_name(), e.what());
    }
}

// The closest of `names` to `typo`, if it is near enough to be what was
// meant (at most a third of its letters wrong); empty otherwise.
inline std::string nearest_name(const std::string &typo,
                                const std::vector<std::string> &names)
{
    std::string best;
    std::size_t best_distance = typo.size() / 3 + 1;
    for (const auto &name : names) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(name.size() + 1);
        for (std::size_t j = 0; j < row.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= typo.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                                   diagonal + (typo[i - 1] == name[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        if (row.back() < best_distance) {
            best_distance = row.back();
            best = name;
        }
    }
    return best;
}

// The `--config FILE` format of the programs: one NAME = VALUE line per
// option, NAME its long name without the dashes (or a positional's name),
// VALUE bare or in quotes; blank lines and lines starting with '#' or ';'
// are skipped, as is a '#' comment after a value. Unlike CLI11's own reader,
// which skips what it cannot read and, by default, names it does not know,
// every other line is an error "FILE:LINE: what is wrong": a typo must not
// leave a program running on its defaults without a word. So is a name set
// twice, and a value the option's own checks refuse.
class config_reader : public CLI::Config {
  public:
    explicit config_reader(CLI::App &app) : m_app(app) {}

    std::string to_config(const CLI::App *app, bool default_also,
                          bool write_description, std::string prefix) const override
    {
        return CLI::ConfigBase().to_config(app, default_also, write_description,
                                           std::move(prefix));
    }

    std::vector<CLI::ConfigItem> from_config(std::istream &in) const override
    {
        const std::string path = m_app.get_config_ptr()->as<std::string>();
        std::vector<CLI::ConfigItem> items;
        std::vector<std::pair<const CLI::Option *, std::size_t>> seen;
        std::string line;
        for (std::size_t number = 1; std::getline(in, line); ++number) {
            const auto error = [&path, number](const std::string &what) {
                return CLI::ConfigError(path + ":" + std::to_string(number) + ": " +
                                        what);
            };
            const std::string text = trimmed(line);
            if (text.empty() || text[0] == '#' || text[0] == ';')
                continue;
            const auto equals = text.find('=');
            const std::string name =
                trimmed(text.substr(0, equals == std::string::npos ? 0 : equals));
            if (equals == std::string::npos || name.empty() ||
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                    std::string::npos)
                throw error("not a NAME = VALUE line");
            const CLI::Option *option = settable(name);
            if (option == nullptr) {
                const std::string near = nearest_name(name, settable_names());
                throw error("unknown setting '" + name + "'" +
                            (near.empty() ? "" : " (did you mean '" + near + "'?)"));
            }
            for (const auto &[other, at] : seen)
                if (other == option)
                    throw error(name + " is set twice (first on line " +
                                std::to_string(at) + ")");
            seen.emplace_back(option, number);
            std::string value;
            std::string problem = read_value(trimmed(text.substr(equals + 1)), value);
            if (problem.empty())
                problem = check_value(*option, value);
            if (!problem.empty())
                throw error(name + ": " + problem);
            CLI::ConfigItem item;
            item.name = name;
            item.inputs = {value};
            items.push_back(std::move(item));
        }
        if (in.bad())
            throw CLI::ConfigError("cannot read " + path);
        return items;
    }

  private:
    static std::string trimmed(const std::string &text)
    {
        const auto first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }

    // The value in `text`, quoted or bare, into `value`; what is wrong with
    // it, or empty when it is good.
    static std::string read_value(const std::string &text, std::string &value)
    {
        if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
            const auto close = text.find(text[0], 1);
            if (close == std::string::npos)
                return "the quote is not closed";
            const std::string rest = trimmed(text.substr(close + 1));
            if (!rest.empty() && rest[0] != '#')
                return "text after the closing quote";
            value = text.substr(1, close - 1);
            return std::string();
        }
        value = trimmed(text.substr(0, text.find('#')));
        return std::string();
    }

    // What the option's checks say of `value`, as on the command line.
    static std::string check_value(const CLI::Option &option, const std::string &value)
    {
        if (option.get_expected_min() == 0) { // a flag
            for (const char *word : {"true", "false", "yes", "no", "on", "off", "1", "0"})
                if (value == word)
                    return std::string();
            return "must be true or false, not '" + quorvex::printable(value) + "'";
        }
        // CLI11 hands out an option's checks by index, and throws past the
        // last.
        auto &checked = const_cast<CLI::Option &>(option);
        for (int i = 0;; ++i) {
            const CLI::Validator *check = nullptr;
            try {
                check = checked.get_validator(i);
            } catch (const CLI::OptionNotFound &) {
                return std::string();
            }
            std::string copy = value;
            const std::string problem = (*check)(copy);
            if (!problem.empty())
                return quorvex::printable(problem); // it may quote the value
        }
    }

    bool may_be_set(const CLI::Option *option) const
    {
        return option != nullptr && option->get_configurable() &&
               option != m_app.get_help_ptr() && option != m_app.get_version_ptr() &&
               option != m_app.get_config_ptr();
    }

    // The option that NAME sets in a file, or null.
    const CLI::Option *settable(const std::string &name) const
    {
        const CLI::Option *option = m_app.get_option_no_throw("--" + name);
        if (option == nullptr) {
            option = m_app.get_option_no_throw(name);
            if (option != nullptr && !option->get_positional())
                option = nullptr;
        }
        return may_be_set(option) ? option : nullptr;
    }

    std::vector<std::string> settable_names() const
    {
        std::vector<std::string> names;
        for (const CLI::Option *option : m_app.get_options()) {
            if (!may_be_set(option))
                continue;
            if (option->get_positional())
                names.push_back(option->get_name());
            for (const auto &name : option->get_lnames())
                names.push_back(name);
        }
        return names;
    }

    CLI::App &m_app;
};

// `--config FILE`: `app`'s options from a file of NAME = VALUE lines (see
// config_reader); what the command line gives wins.
inline CLI::Option *add_config(CLI::App &app, const std::string &description)
{
    app.config_formatter(std::make_shared<config_reader>(app));
    return app.set_config("--config", "", description)
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(CLI::Validator(
            [](std::string &path) -> std::string {
                std::ifstream in(path);
                if (in)
                    return std::string();
                return "cannot read " + path + ": " + std::strerror(errno);
            },
            "", "readable file"));
}

// Checks that a value is a whole number in [min, max].
inline CLI::Validator whole_number(long min, long max)
{
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            char *end = nullptr;
            errno = 0;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || n < min || n > max) {
                return "must be a whole number from " + std::to_string(min) +
                       " to " + std::to_string(max) + ", not '" + text + "'";
            }
            return std::string();
        },
        "", "whole number");
}

// `NAME TYPE`: a whole number in [min, max] into `value`, which keeps what
// it holds when the option is not given.
template <class T>
CLI::Option *add_whole_number(CLI::App &app, const std::string &name, T &value,
                              const std::string &description,
                              const std::string &type, long min, long max)
{
    return app.add_option(name, value, description)
        ->type_name(type)
        ->check(whole_number(min, max));
}

// A ZeroMQ socket type chosen by name with `--socket`; the first choice is
// the default.
class socket_choice {
  public:
    socket_choice(CLI::App &app,
                  std::initializer_list<std::pair<const char *, int>> choices,
                  const std::string &description)
        : m_choices(choices), m_name(choices.begin()->first)
    {
        std::string names;
        for (const auto &c : m_choices)
            names += names.empty() ? c.first : std::string("|") + c.first;
        app.add_option("--socket", m_name, description + " (default " + m_name + ")")
            ->type_name(names)
            ->check(CLI::Validator(
                [this](std::string &name) -> std::string {
                    return type_of(name) < 0
                               ? "must be " + spoken() + ", not '" + name + "'"
                               : std::string();
                },
                "", "socket"));
    }

    socket_choice(const socket_choice &) = delete;
    socket_choice &operator=(const socket_choice &) = delete;

    int type() const { return type_of(m_name); }

  private:
    int type_of(const std::string &name) const
    {
        for (const auto &c : m_choices)
            if (name == c.first)
                return c.second;
        return -1;
    }

    std::string spoken() const
    {
        std::string names;
        for (const auto &c : m_choices)
            names += names.empty() ? c.first : std::string(" or ") + c.first;
        return names;
    }

    std::vector<std::pair<const char *, int>> m_choices;
    std::string m_name;
};

// What an endpoint is for: a bind takes `*` for any address or port and an
// interface name for the host; a connect takes host names.
enum class endpoint_use { bind, connect };

// What is wrong with a tcp:// endpoint's HOST:PORT, or empty when it is good.
// libzmq would take a port beyond 65535 modulo 65536 and say only "No such
// device" for a host it cannot resolve, so both are judged here first.
inline std::string tcp_address_problem(const std::string &address, endpoint_use use)
{
    const bool bind = use == endpoint_use::bind;
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return "must be tcp://HOST:PORT";
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    // Binding, * and 0 both ask the system for a free port.
    const bool any_port = bind && (port == "*" || port == "0");
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (!any_port &&
        (port.empty() || !std::isdigit(static_cast<unsigned char>(port[0])) ||
         *end != '\0' || errno != 0 || n < 1 || n > 65535)) {
        return std::string("port must be 1 to 65535") +
               (bind ? " (0 or * for any)" : "") + ", not '" + port + "'";
    }
    const bool bracketed =
        host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    if (bind) {
        in6_addr v6;
        in_addr v4;
        const std::string v6_host = host.substr(0, host.find('%'));
        if (host == "*" || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
            inet_pton(AF_INET6, v6_host.c_str(), &v6) == 1 ||
            (!bracketed && if_nametoindex(host.c_str()) != 0)) {
            return std::string();
        }
        return "cannot resolve host '" + host +
               "': a bound endpoint takes *, an IP address or a network "
               "interface name";
    }
    if (host == "*")
        return "a connect needs a host, not *";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr)
        freeaddrinfo(found);
    if (rc != 0)
        return "cannot resolve host '" + host + "': " + gai_strerror(rc);
    return std::string();
}

// What is wrong with an endpoint's transport (the text before "://") and
// what follows it, other than tcp's, or empty when it is good. The programs'
// sockets (ROUTER, DEALER, SERVER, CLIENT) take tcp, ipc and, where this
// libzmq has them, tipc, vmci, ws and wss; libzmq would refuse the rest only
// at bind or connect, and take an inproc name that no other process reaches.
inline std::string transport_problem(const std::string &transport,
                                     const std::string &rest, endpoint_use use)
{
    if (transport == "ipc") {
        if (rest.empty())
            return "the ipc path is empty";
        if (rest == "*" && use == endpoint_use::connect)
            return "* names no path to connect to (a bind takes it for a new one)";
        constexpr std::size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
        if (rest.size() > longest)
            return "the ipc path is " + std::to_string(rest.size()) +
                   " bytes, longer than the " + std::to_string(longest) +
                   " a socket path may have";
        return std::string();
    }
    if (transport == "inproc")
        return "inproc reaches only sockets within one process: use tcp or ipc";
    for (const char *other : {"tipc", "vmci", "ws", "wss"})
        if (transport == other && zmq_has(other))
            return std::string();
    return "transport '" + quorvex::printable(transport) +
           "' is not one this program takes: use tcp://HOST:PORT or ipc://PATH";
}

// Checks that a value is a ZeroMQ endpoint, tcp://HOST:PORT or ipc://PATH
// (or another transport's that this libzmq has, which it judges when
// binding or connecting).
inline CLI::Validator endpoint_check(endpoint_use use)
{
    return CLI::Validator(
        [use](std::string &ep) -> std::string {
            const auto scheme = ep.find("://");
            if (scheme == std::string::npos || scheme == 0) {
                return "must look like tcp://HOST:PORT or ipc://PATH, not '" + ep +
                       "'";
            }
            std::string address = ep.substr(scheme + 3);
            std::string problem;
            if (ep.compare(0, scheme, "tcp") != 0) {
                problem = transport_problem(ep.substr(0, scheme), address, use);
            } else {
                // A connect may name its source first: tcp://SOURCE;HOST:PORT.
                const auto semicolon = address.find(';');
                if (use == endpoint_use::connect && semicolon != std::string::npos)
                    address = address.substr(semicolon + 1);
                problem = tcp_address_problem(address, use);
            }
            return problem.empty() ? problem : "'" + ep + "': " + problem;
        },
        "", "endpoint");
}

// The positional ENDPOINT.
inline CLI::Option *add_endpoint(CLI::App &app, std::string &endpoint,
                                 const std::string &description, endpoint_use use)
{
    return app.add_option("ENDPOINT", endpoint, description)
        ->required()
        ->type_name("")
        ->check(endpoint_check(use));
}

// One or more positional ENDPOINTs, to connect to.
inline CLI::Option *add_endpoints(CLI::App &app, std::vector<std::string> &endpoints,
                                  const std::string &description)
{
    return app.add_option("ENDPOINT", endpoints, description)
        ->required()
        ->type_name("")
        ->check(endpoint_check(endpoint_use::connect));
}

// Endpoints joined by spaces, for messages.
inline std::string joined(const std::vector<std::string> &endpoints)
{
    std::string out;
    for (const auto &ep : endpoints)
        out += (out.empty() ? "" : " ") + ep;
    return out;
}

// A TCP listening address, HOST:PORT or [IPV6]:PORT, for `--metrics`.
struct listen_address_t {
    std::string host;
    int port = 0;
};

// Reads `text` into `out`; an error message, or empty when it is good.
inline std::string parse_listen_address(const std::string &text,
                                        listen_address_t &out)
{
    const std::string bad = "must be HOST:PORT (PORT 0-65535), not '" + text + "'";
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return bad;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return bad;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return bad; // an IPv6 address needs its brackets
    }
    const std::string port = text.substr(colon + 1);
    char *end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || port[0] == '-' || port[0] == '+' || n < 0 || n > 65535)
        return bad;
    out.host = host;
    out.port = static_cast<int>(n);
    return std::string();
}

inline CLI::Validator listen_address()
{
    return CLI::Validator(
        [](std::string &text) {
            listen_address_t where;
            const std::string problem = parse_listen_address(text, where);
            if (!problem.empty())
                return problem;
            // The server would only say that it cannot listen.
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_PASSIVE;
            addrinfo *found = nullptr;
            const int rc = getaddrinfo(where.host.c_str(), nullptr, &hints, &found);
            if (found != nullptr)
                freeaddrinfo(found);
            return rc == 0 ? std::string()
                           : "cannot resolve host '" + where.host +
                                 "': " + gai_strerror(rc);
        },
        "", "listen address");
}

// The log of a program: console_log's lines, or with `json` one JSON object
// per line: {"time":"2026-12-24T00:50:00.123Z","level":"info","message":
// "...", and the event's fields}. Either way a program's own events can
// carry fields (`event`): JSON has them all; text shows those that the
// message does not say already after it, "key value" separated by commas
// (not "event" and "reason", the message says them; none with `terse`).
// Fields may hold peer bytes: they are shown printable.
class program_log : public quorvex::console_log {
  public:
    using fields_t = std::vector<std::pair<const char *, std::string>>;

    bool json = false;

    void always(const std::string &msg, char lvl) override
    {
        if (!json) {
            console_log::always(msg, lvl);
            return;
        }
        write_json(lvl, msg, {});
    }

    // An event at info level (`error`: at error level) with its fields.
    void event(const std::string &message, const fields_t &fields,
               bool error = false, bool terse = false)
    {
        if (!error && level > log_level::info)
            return;
        const char lvl = error ? 'E' : 'I';
        if (json) {
            write_json(lvl, message, fields);
            return;
        }
        std::string line = message;
        const char *sep = ": ";
        for (const auto &f : fields) {
            const std::string key = f.first;
            if (terse || f.second.empty() || key == "event" || key == "reason")
                continue;
            line += sep + std::string(f.first) + " " + quorvex::printable(f.second);
            sep = ", ";
        }
        console_log::always(line, lvl);
    }

    // `text` as a JSON string, with its quotes.
    static std::string json_text(const std::string &text)
    {
        std::string out = "\"";
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x20 || u >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

  private:
    void write_json(char lvl, const std::string &message, const fields_t &fields)
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        std::tm tm{};
        gmtime_r(&tv.tv_sec, &tm);
        char stamp[40];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        char millis[8];
        std::snprintf(millis, sizeof millis, ".%03dZ",
                      static_cast<int>(tv.tv_usec / 1000));
        const char *level_name = lvl == 'E'   ? "error"
                                 : lvl == 'I' ? "info"
                                              : "debug";
        std::string line = std::string("{\"time\":\"") + stamp + millis +
                           "\",\"level\":\"" + level_name +
                           "\",\"message\":" + json_text(message);
        for (const auto &f : fields)
            line += ",\"" + std::string(f.first) +
                    "\":" + json_text(quorvex::printable(f.second));
        // One call per line, as console_log's, so that threads never
        // interleave.
        std::printf("%s}\n", line.c_str());
    }
};

// `--log-format text|json` for a program_log.
inline void add_log_format(CLI::App &app, program_log &log)
{
    app.add_option_function<std::string>(
           "--log-format",
           [&log](const std::string &format) { log.json = format == "json"; },
           "text: a line per event (default); json: a JSON object per line")
        ->type_name("text|json")
        // Shown alone: CLI11 would append the checker's list of choices.
        ->option_text("text|json")
        ->check(CLI::IsMember({"text", "json"}));
}

// Line-buffered output, so that scripts read it as it happens, and the log
// level that --debug asks for.
inline void start_logging(bool debug, quorvex::console_log &log)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (debug)
        log.level = quorvex::console_log::log_level::debug;
}

// Blocks SIGHUP in the calling thread, whose default action ends the
// process, and returns the set that holds it (for sigwait): threads started
// later and a program exec'd inherit the mask, so that one sent meanwhile
// waits instead of ending it.
inline sigset_t block_sighup()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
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

// A message's frames as strings, to compare with what was sent and print.
using frames_t = std::vector<std::string>;
inline frames_t frames_of(const zmq::multipart_t &mmsg)
{
    frames_t out;
    for (const auto &frame : mmsg)
        out.push_back(frame.to_string());
    return out;
}

} // namespace example
