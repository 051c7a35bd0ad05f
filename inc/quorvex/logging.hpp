// SPDX-License-Identifier: MIT
// The logger interface every role reports through, and console_log, a
// threshold logger that writes time-stamped lines to standard output.
#pragma once

#include <string>

namespace quorvex {

// Logger interface. Callers pass one finished line per call; a logger that
// does not override an operation drops that level. Must outlive the role
// objects that hold it.
class logbase_t {
  public:
    virtual ~logbase_t();
    // Routine events; dropped unless overridden.
    virtual void debug(const std::string &msg);
    // Start of a broker, end of a worker's loop; dropped unless overridden.
    virtual void info(const std::string &msg);
    // Protocol violations and timeouts; dropped unless overridden.
    virtual void error(const std::string &msg);
    // Whether debug lines are wanted at all. The library builds a debug line
    // (and calls debug) only when this answers true; true unless overridden,
    // so a logger that overrides only debug sees every line.
    virtual bool debug_enabled() const;
};

// Writes "yy-mm-dd HH:MM:SS L: message\n" to standard output for every call
// whose level reaches `level`, each line with one write to the stream, so
// that lines of several threads do not interleave.
class console_log : public logbase_t {
  public:
    // From most to least verbose.
    enum class log_level { always = 0, debug = 1, info = 2, error = 3 };

    // Threshold; the library never changes it.
    log_level level = log_level::info;

    ~console_log() override;
    // Prints with letter D when `level` is always or debug.
    void debug(const std::string &msg) override;
    // Prints with letter I when `level` is at most info.
    void info(const std::string &msg) override;
    // Prints with letter E at every threshold.
    void error(const std::string &msg) override;
    // True when `level` is always or debug, the thresholds that print debug.
    bool debug_enabled() const override;
    // Prints one line with letter `lvl` whatever the threshold; the message
    // ends at its first NUL byte. debug/info/error go through it.
    virtual void always(const std::string &msg, char lvl);
};

// `bytes` as printable ASCII for a log line: every byte outside 0x20-0x7e,
// and the backslash, becomes \xNN (a newline is \x0a, an escape \x1b), so
// a peer's bytes can neither end the line nor drive a terminal. The library
// passes every peer-supplied part of its lines (identities, service names,
// commands) through it before any logger sees them; loggers get finished,
// printable lines and print them as they are.
std::string printable(const std::string &bytes);

} // namespace quorvex
