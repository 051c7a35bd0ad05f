// SPDX-License-Identifier: MIT
// The broker's side of the transport under its former name: the received
// message (inbound_t), its reader and the non-waiting sends, now declared in
// transport/inbound.hpp and transport/broker_socket.hpp.
#pragma once

#include "transport/broker_socket.hpp"
