// SPDX-License-Identifier: MIT
// A DNS server of the test's own: dnsmasq on 127.0.0.1 and a free port,
// answering for names under ".test" from a hosts file that the test rewrites
// (dnsmasq watches the directory and reads a changed file by itself), and
// with SRV records fixed at its start.
#pragma once

#include "process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

inline const char *dnsmasq_path()
{
    static const char *const candidates[] = {"/usr/sbin/dnsmasq", "/sbin/dnsmasq"};
    for (const char *c : candidates)
        if (::access(c, X_OK) == 0)
            return c;
    return nullptr;
}

class dns_server {
  public:
    // `srv` lines are dnsmasq's --srv-host values ("_mdp._tcp.x.test,b.test,5555").
    explicit dns_server(std::vector<std::string> srv = {})
    {
        char tmpl[] = "/tmp/quorvex-dns-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_dir = tmpl;
        // dnsmasq started by root reads the files as "nobody".
        chmod(m_dir.c_str(), 0755);
        m_hosts_dir = m_dir + "/hosts";
        mkdir(m_hosts_dir.c_str(), 0755);
        write_hosts();
        // A port free on both UDP and TCP, found by the OS; dnsmasq takes it
        // a moment later, and another try is made should someone have taken
        // it meanwhile.
        for (int attempt = 0; attempt < 5 && !m_proc; ++attempt) {
            m_port = free_port();
            std::vector<std::string> args{"-k",
                                          "--conf-file=/dev/null",
                                          "--no-resolv",
                                          "--no-hosts",
                                          "--bind-interfaces",
                                          "--listen-address=127.0.0.1",
                                          "--port=" + std::to_string(m_port),
                                          "--hostsdir=" + m_hosts_dir,
                                          "--local=/test/",
                                          "--local-ttl=0",
                                          "--pid-file=",
                                          "--log-facility=/dev/stdout"};
            for (const auto &s : srv)
                args.push_back("--srv-host=" + s);
            auto proc = std::make_unique<process_t>(dnsmasq_path(), args);
            if (wait_started(*proc))
                m_proc = std::move(proc);
        }
        if (!m_proc)
            throw std::runtime_error("dnsmasq did not start");
    }

    ~dns_server()
    {
        m_proc.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    dns_server(const dns_server &) = delete;
    dns_server &operator=(const dns_server &) = delete;

    // "127.0.0.1:PORT", for broker_set_options_t::dns_server.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Makes `name` resolve to `addresses` (none: the name no longer exists).
    void set(const std::string &name, std::vector<std::string> addresses)
    {
        if (addresses.empty())
            m_names.erase(name);
        else
            m_names[name] = std::move(addresses);
        write_hosts();
    }

  private:
    static int free_port()
    {
        for (;;) {
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a);
            getsockname(u, reinterpret_cast<sockaddr *>(&a), &len);
            int t = socket(AF_INET, SOCK_STREAM, 0);
            const bool tcp_free =
                bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(t);
            close(u);
            if (tcp_free)
                return ntohs(a.sin_port);
        }
    }

    // dnsmasq logs "started" once it listens, and exits at once when it
    // cannot bind.
    static bool wait_started(process_t &proc)
    {
        std::smatch m;
        return proc.wait_for_output(std::regex("started|failed|FAILED"), m) &&
               m.str() == "started";
    }

    // Written aside and renamed in, so that dnsmasq never reads half a file.
    void write_hosts()
    {
        const std::string tmp = m_dir + "/hosts.new";
        {
            std::ofstream out(tmp);
            for (const auto &entry : m_names)
                for (const auto &address : entry.second)
                    out << address << ' ' << entry.first << '\n';
        }
        chmod(tmp.c_str(), 0644);
        std::rename(tmp.c_str(), (m_hosts_dir + "/names").c_str());
    }

    std::string m_dir;
    std::string m_hosts_dir;
    int m_port = 0;
    std::map<std::string, std::vector<std::string>> m_names;
    std::unique_ptr<process_t> m_proc;
};

} // namespace qvtest
