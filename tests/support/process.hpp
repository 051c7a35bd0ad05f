// Programs the tests start in processes of their own: their output is
// collected through pipes, every wait is bounded, and a process still running
// at the end is killed by its pid.
#pragma once

#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace qvtest {

// A child process with its stdout and stderr collected through pipes.
class process_t {
  public:
    process_t(const std::string &path, std::vector<std::string> args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        args.insert(args.begin(), path);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, path.c_str(), &actions, nullptr,
                                   argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_fds[0] = out[0];
        m_fds[1] = err[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + path);
        }
    }

    ~process_t()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }

    process_t(const process_t &) = delete;
    process_t &operator=(const process_t &) = delete;

    // Reads output until stdout matches `pattern` or `timeout` passes.
    bool wait_for_output(const std::regex &pattern, std::smatch &match,
                         std::chrono::milliseconds timeout = WAIT)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!std::regex_search(m_out, match, pattern)) {
            if (!read_some(deadline))
                return false;
        }
        return true;
    }

    // Reads to the end of both streams and returns the exit status, or -1 if
    // the process had not ended within `timeout` (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = WAIT)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_fds[0] >= 0 || m_fds[1] >= 0) {
            if (!read_some(deadline))
                return -1;
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void signal(int sig) { kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }
    // Closes our end of the process's stdout, as a pipe reader that has gone.
    void close_stdout()
    {
        close(m_fds[0]);
        m_fds[0] = -1;
    }
    const std::string &out() const { return m_out; }
    const std::string &err() const { return m_err; }

  private:
    // Waits for output until `deadline`; false on timeout or when both
    // streams have ended.
    bool read_some(std::chrono::steady_clock::time_point deadline)
    {
        pollfd fds[2];
        nfds_t n = 0;
        for (int fd : m_fds)
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        if (n == 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, n, static_cast<int>(left.count())) <= 0)
            return false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            const int which = fds[i].fd == m_fds[0] ? 0 : 1;
            if (got <= 0) {
                close(m_fds[which]);
                m_fds[which] = -1;
            } else {
                (which == 0 ? m_out : m_err).append(buf, static_cast<size_t>(got));
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fds[2] = {-1, -1};
    std::string m_out, m_err;
};

// A process that should end on its own; returns its exit status.
inline int run(const std::string &path, const std::vector<std::string> &args,
        std::string &out, std::string &err, std::chrono::milliseconds timeout = WAIT)
{
    process_t p(path, args);
    const int status = p.wait_exit(timeout);
    out = p.out();
    err = p.err();
    return status;
}

} // namespace qvtest
