#pragma once
// One DNS exchange over an open connection, as every transport of the package does it: a
// datagram carries one message; a stream carries each message behind its 2-byte length.

#include <chrono>
#include <cstddef>

#include "common/base/netconn.h"
#include "dns/client.h"

namespace lunvo::dns {

inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);
inline constexpr size_t kDefaultUDPSize = 4096;

// "id mismatch"
const Error& ErrIDMismatch();

// The receive size for a UDP exchange of q: its EDNS0 size when above 511, else 4096.
size_t UDPSizeFor(const Msg& q);
// Writes q and reads until a reply with q's id arrives (other datagrams are skipped), under
// one 5 s deadline set on conn.
Task<Result<MsgPtr>> ExchangeDatagram(NetConn& conn, const Msg& q);
// Writes q with its length and takes the first reply; another id is "id mismatch". Under one
// 5 s deadline set on conn.
Task<Result<MsgPtr>> ExchangeStream(NetConn& conn, const Msg& q);

// Receives the one value of a channel; a closed or cancelled channel gives the error.
template <typename T>
Task<Result<T>> ReceiveOne(std::shared_ptr<Channel<T>> ch) {
  co_await QuietCancellation();
  auto [ec, v] = co_await ch->async_receive(use_result);
  if (ec) co_return std::unexpected(FromErrorCode(ec));
  co_return std::move(v);
}

// Reads one length-prefixed message from a stream; the length bytes come first.
Task<Result<std::vector<uint8_t>>> ReadStreamMsg(NetConn& conn);
// Writes packed with its 2-byte length in one write.
Task<Result<void>> WriteStreamMsg(NetConn& conn, std::span<const uint8_t> packed);

}  // namespace lunvo::dns
