#pragma once
// What the mieru server does with one accepted request: a connect becomes one TCP connection
// for the dispatcher, a UDP association a stream of packets for it, both with inbound type
// Mieru.

#include <memory>

#include "adapter/inbound/inbound.h"
#include "common/base/async.h"
#include "constant/tunnel.h"
#include "transport/mieru/session.h"

namespace lunvo::listener::mieru {

// Consecutive read errors (other than the stream's end) after which a UDP association ends: a
// stream that keeps failing would otherwise hold its task for ever.
inline constexpr int kMaxAssociationReadErrors = 8;

// Serves req on stream until the stream ends. The authenticated user name is the stream's when
// it is a mieru session stream. Every reply is the SOCKS5 success form with bound address
// 0.0.0.0:0; a stream whose reply cannot be written is closed and nothing is dispatched.
Task<void> Handle(NetConnPtr stream, constant::Tunnel& tunnel, transport::mieru::Request req,
                  adapter::inbound::Additions additions);

// The metadata of a connect request (exposed for the tests).
constant::MetadataPtr ConnectMetadata(const NetConn& stream, const transport::mieru::Request& req,
                                      const adapter::inbound::Additions& additions);

}  // namespace lunvo::listener::mieru
