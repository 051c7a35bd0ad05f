// SPDX-License-Identifier: MIT
// MDP/0.1 protocol identifiers (Majordomo: clients speak "MDPC01", workers
// "MDPW01"). A received frame matches an identifier only when its length and
// every byte are equal: compare a frame as std::string, never by prefix.
#pragma once

namespace quorvex {
namespace mdp {

namespace client {
// First frame of every message between a client and the broker.
inline constexpr const char *ident = "MDPC01";
} // namespace client

namespace worker {
// First frame of every message between a worker and the broker.
inline constexpr const char *ident = "MDPW01";
// Worker commands, one byte each.
inline constexpr const char *ready = "\001";
inline constexpr const char *request = "\002";
inline constexpr const char *reply = "\003";
inline constexpr const char *heartbeat = "\004";
inline constexpr const char *disconnect = "\005";
} // namespace worker

} // namespace mdp
} // namespace quorvex
