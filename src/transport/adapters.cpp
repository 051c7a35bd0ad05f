// SPDX-License-Identifier: MIT
// The public transport adapters of <quorvex/util.hpp>: one logical message
// over the broker's ROUTER or SERVER socket and over a client's or worker's
// DEALER or CLIENT socket, the dispatchers on the socket type, and the
// choice of adapters the client-side roles make.
#include <quorvex/util.hpp>

#include "client_io.hpp"
#include "transport/common.hpp"
#include "wire/codec.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace quorvex {

remote_identity_t recv_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg)
{
    switch (transport::socket_type(sock)) {
    case ZMQ_SERVER:
        return recv_server(sock, mmsg);
    case ZMQ_ROUTER:
        return recv_router(sock, mmsg);
    default:
        throw std::runtime_error("recv requires SERVER or ROUTER socket");
    }
}

namespace {

// The one receive of each server-side adapter; false only when `flags` asked
// not to wait and nothing was there.
bool receive_server(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t &rid, zmq::recv_flags flags)
{
    zmq::message_t packed;
    if (!sock.recv(packed, flags)) {
        return false;
    }
    unpack_frames(packed.data(), packed.size(), mmsg);
    rid = wire::identity_of(packed.routing_id());
    return true;
}

// Takes what is left of a message whose receive failed part-way, so that the
// next receive starts with the next message, not with the rest of this one.
void drain_message(zmq::socket_t &sock)
{
    while (sock.get(zmq::sockopt::rcvmore) != 0) {
        zmq::message_t rest;
        if (!sock.recv(rest, zmq::recv_flags::dontwait)) {
            return;
        }
    }
}

bool receive_router(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t &rid, int flags)
{
    // Frame by frame into `mmsg` itself: a multipart_t made per message, and
    // moved, costs heap allocations for its frame list every time.
    zmq::message_t frame;
    if (!sock.recv(frame, static_cast<zmq::recv_flags>(flags))) {
        return false;
    }
    mmsg.clear();
    // The rest of a message has arrived with its first frame. The second
    // frame is the delimiter, dropped whatever it holds.
    bool more = frame.more();
    try {
        rid.assign(static_cast<const char *>(frame.data()), frame.size());
        for (bool delimiter = true; more; delimiter = false) {
            zmq::message_t part;
            if (!sock.recv(part, static_cast<zmq::recv_flags>(flags))) {
                break;
            }
            more = part.more();
            if (!delimiter) {
                mmsg.add(std::move(part));
            }
        }
    } catch (const std::bad_alloc &) {
        if (more) {
            drain_message(sock);
        }
        throw;
    }
    return true;
}

} // namespace

remote_identity_t recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg)
{
    remote_identity_t rid = wire::identity_of(0);
    receive_server(server_socket, mmsg, rid, zmq::recv_flags::none);
    return rid;
}

remote_identity_t recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg)
{
    remote_identity_t rid;
    if (!receive_router(router_socket, mmsg, rid, 0)) {
        mmsg.clear();
    }
    return rid;
}

bool try_recv_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid)
{
    return receive_server(server_socket, mmsg, rid, zmq::recv_flags::dontwait);
}

bool try_recv_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                     remote_identity_t &rid)
{
    return receive_router(router_socket, mmsg, rid, ZMQ_DONTWAIT);
}

void send_serverish(zmq::socket_t &sock, zmq::multipart_t &mmsg,
                    remote_identity_t rid)
{
    switch (transport::socket_type(sock)) {
    case ZMQ_SERVER:
        send_server(sock, mmsg, rid);
        break;
    case ZMQ_ROUTER:
        send_router(sock, mmsg, rid);
        break;
    default:
        throw std::runtime_error("send requires SERVER or ROUTER socket");
    }
}

void send_server(zmq::socket_t &server_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid)
{
    const std::uint32_t routing_id = wire::routing_id_of(rid);
    zmq::message_t packed = pack_frames(mmsg);
    packed.set_routing_id(routing_id);
    // Never wait for one peer: its pipe is full when it does not read, or when
    // it has gone but left requests unread, which keep the pipe open until the
    // sender reads them. A blocking send would then never return. The frame is
    // dropped instead, as ROUTER drops at its high-water mark.
    server_socket.send(packed, zmq::send_flags::dontwait);
}

void send_router(zmq::socket_t &router_socket, zmq::multipart_t &mmsg,
                 remote_identity_t rid)
{
    // Identity and delimiter go out straight from `rid`, and the frames from
    // where they are, without pushing frames in front of `mmsg` or popping
    // each into a temporary (which can cost its frame list an allocation).
    // A frame that is not taken (a failed send, or an exception) is dropped
    // with every frame before it, as multipart_t::send drops what it popped:
    // `mmsg` keeps only what followed it.
    const auto more = zmq::send_flags::sndmore;
    try {
        if (!router_socket.send(zmq::buffer(rid), more)) {
            mmsg.pushmem(nullptr, 0);
            return;
        }
    } catch (const zmq::error_t &) {
        mmsg.pushmem(nullptr, 0);
        throw;
    }
    if (!router_socket.send(zmq::const_buffer(nullptr, 0),
                            mmsg.empty() ? zmq::send_flags::none : more)) {
        return;
    }
    const std::size_t n = mmsg.size();
    std::size_t sent = 0;
    try {
        while (sent < n &&
               router_socket.send(mmsg[sent],
                                  sent + 1 < n ? more : zmq::send_flags::none)) {
            ++sent;
        }
    } catch (const zmq::error_t &) {
        transport::drop_front(mmsg, sent + 1);
        throw;
    }
    if (sent == n) {
        mmsg.clear();
    } else {
        transport::drop_front(mmsg, sent + 1);
    }
}

void recv_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg)
{
    switch (transport::socket_type(socket)) {
    case ZMQ_CLIENT:
        recv_client(socket, mmsg);
        break;
    case ZMQ_DEALER:
        recv_dealer(socket, mmsg);
        break;
    default:
        throw std::runtime_error("recv requires CLIENT or DEALER socket");
    }
}

void recv_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg)
{
    zmq::message_t packed;
    if (client_socket.recv(packed, zmq::recv_flags::none)) {
        unpack_frames(packed.data(), packed.size(), mmsg);
    }
}

void recv_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg)
{
    mmsg.recv(dealer_socket);
    if (!mmsg.empty()) {
        mmsg.pop();
    }
}

void send_clientish(zmq::socket_t &socket, zmq::multipart_t &mmsg)
{
    switch (transport::socket_type(socket)) {
    case ZMQ_CLIENT:
        send_client(socket, mmsg);
        break;
    case ZMQ_DEALER:
        send_dealer(socket, mmsg);
        break;
    default:
        throw std::runtime_error("send requires CLIENT or DEALER socket");
    }
}

void pick_client_adapters(int socktype, const char *role, client_adapter_t &recv,
                          client_adapter_t &send)
{
    if (socktype == ZMQ_CLIENT) {
        recv = recv_client;
        send = send_client;
    } else if (socktype == ZMQ_DEALER) {
        recv = recv_dealer;
        send = send_dealer;
    } else {
        throw std::runtime_error(std::string(role) +
                                 " must be given DEALER or CLIENT socket");
    }
}

void send_client(zmq::socket_t &client_socket, zmq::multipart_t &mmsg)
{
    zmq::message_t packed = pack_frames(mmsg);
    client_socket.send(packed, zmq::send_flags::none);
}

void send_dealer(zmq::socket_t &dealer_socket, zmq::multipart_t &mmsg)
{
    mmsg.pushmem(nullptr, 0);
    mmsg.send(dealer_socket);
}

} // namespace quorvex
