#pragma once
// TCP Fast Open: a connection whose connect waits for its first write, so the first bytes ride
// on the connection request. The connect is guarded: a second write that arrives while the
// first one is connecting waits for it and then follows it, and every reader waiting for the
// connect learns its outcome (the connection, or the connect error).

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/base/netconn.h"
#include "common/net/helpers.h"
#include "common/sockopt/socket_dialer.h"

namespace lunvo::component::dialer {

inline constexpr std::chrono::seconds kTFOConnectLimit{5};

class tfoConn final : public NetConn, public common::net::HandshakeNeeder {
public:
  // Performs the Fast Open connect under ctx, sending first with the connection request.
  using DialFn = std::function<Task<Result<NetConnPtr>>(const Context& ctx, std::span<const std::byte> first)>;

  // The connect must happen within limit of construction (a background context, not the
  // caller's: the dial itself returns at once).
  tfoConn(asio::any_io_executor ex, DialFn dialFn, std::chrono::nanoseconds limit = kTFOConnectLimit);
  ~tfoConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

  NetConn* Upstream() const override { return connected(); }
  bool ReaderReplaceable() const override { return connected() != nullptr; }
  bool WriterReplaceable() const override { return connected() != nullptr; }
  // Until connected the first payload must be written before anything can be read; found by
  // common::net::NeedHandshake through any layers above.
  bool NeedHandshake() const override { return connected() == nullptr; }
  bool NeedAdditionalReadDeadline() const { return connected() == nullptr; }

  struct State;

private:
  NetConn* connected() const;
  std::shared_ptr<State> s_;
};

// A tfoConn that connects with a copy of d (Fast Open on) to network and address on its first
// write. Nothing is sent before that write.
NetConnPtr dialTFO(asio::any_io_executor ex, const common::sockopt::SocketDialer& d, std::string network,
                   std::string address, std::chrono::nanoseconds limit = kTFOConnectLimit);

}  // namespace lunvo::component::dialer
