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
};

// Writes "yy-mm-dd HH:MM:SS L: message\n" to standard output for every call
// whose level reaches `level`. Holds no lock: lines of several threads may
// interleave between the time stamp and the rest.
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
    // Prints one line with letter `lvl` whatever the threshold; the message
    // ends at its first NUL byte. debug/info/error go through it.
    virtual void always(const std::string &msg, char lvl);
};

} // namespace quorvex
