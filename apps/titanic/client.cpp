// SPDX-License-Identifier: MIT
#include "titanic_client.hpp"

#include <utility>

namespace quorvex {
namespace titanic {

client_t::client_t(zmq::context_t &ctx, int socktype,
                   std::vector<std::string> brokers, logbase_t &log,
                   time_unit_t timeout)
    : m_sock(ctx, socktype)
{
    m_client = brokers.size() == 1
                   ? std::make_unique<Client>(m_sock, brokers.front(), log)
                   : std::make_unique<Client>(m_sock, std::move(brokers), log);
    m_client->set_timeout(timeout);
}

client_t::~client_t() = default;

result_t client_t::ask(const std::string &service, zmq::multipart_t body)
{
    call_result_t r = m_client->call(service, std::move(body));
    result_t out;
    if (r.status != call_status_t::ok || r.reply.empty())
        return out;
    out.code = r.reply.popstr();
    if (out.code == "200" && service == "titanic.reply")
        out.reply = std::move(r.reply);
    else if (!r.reply.empty())
        out.text = r.reply.popstr();
    return out;
}

result_t client_t::post(const std::string &service, zmq::multipart_t body)
{
    body.pushstr(service);
    return ask("titanic.request", std::move(body));
}

result_t client_t::fetch(const std::string &id)
{
    zmq::multipart_t body;
    body.addstr(id);
    return ask("titanic.reply", std::move(body));
}

result_t client_t::wait(const std::string &id, time_unit_t timeout,
                        time_unit_t interval)
{
    const time_unit_t deadline = steady_ms() + timeout;
    for (;;) {
        result_t r = fetch(id);
        if (r.code != "300" || steady_ms() + interval > deadline || interrupted())
            return r;
        sleep_ms(interval);
    }
}

result_t client_t::close(const std::string &id)
{
    zmq::multipart_t body;
    body.addstr(id);
    return ask("titanic.close", std::move(body));
}

} // namespace titanic
} // namespace quorvex
