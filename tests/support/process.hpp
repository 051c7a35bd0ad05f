// SPDX-License-Identifier: MIT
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
#include <thread>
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
               std::string &out, std::string &err,
               std::chrono::milliseconds timeout = WAIT)
{
    process_t p(path, args);
    const int status = p.wait_exit(timeout);
    out = p.out();
    err = p.err();
    return status;
}

// A program of another package (a browser, a metrics server) run by a test:
// its output goes to files, it leads a process group of its own so that the
// processes it starts end with it, and whatever still runs at the end gets
// SIGTERM and then SIGKILL.
class tool_process_t {
  public:
    tool_process_t(const std::string &path, std::vector<std::string> args,
                   const std::string &out_path, const std::string &err_path,
                   const std::string &in_path = "/dev/null")
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        args.insert(args.begin(), path);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, path.c_str(), &actions, &attr,
                                    argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + path);
        }
    }

    ~tool_process_t() { stop(); }

    tool_process_t(const tool_process_t &) = delete;
    tool_process_t &operator=(const tool_process_t &) = delete;

    // The exit status, or -1 while it runs after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (reaped())
                return m_status;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool running() { return !reaped(); }

    // SIGTERM to its group, SIGKILL after `grace`. Ending by itself, the
    // program ends its own children.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10))
    {
        if (m_pid <= 0)
            return;
        if (!reaped()) {
            kill(-m_pid, SIGTERM);
            if (wait_exit(grace) < 0) {
                kill(-m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        m_pid = -1;
    }

  private:
    bool reaped()
    {
        if (m_status >= 0)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t m_pid = -1;
    int m_status = -1;
};

} // namespace qvtest
