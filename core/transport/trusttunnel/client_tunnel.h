#pragma once
// The client's side of one tunnel: a byte stream over a CONNECT request whose round trip runs on
// a task of its own. Reads wait for the answer; writes wait only until the request is open, so
// bytes written before the answer are the start of the request body.

#include <atomic>
#include <functional>
#include <memory>

#include "common/base/netconn.h"
#include "common/httputils/httputils.h"
#include "transport/trusttunnel/carrier.h"

namespace lunvo::transport::trusttunnel {

struct TunnelState;

class ClientTunnel final : public NetConn, public WriteCloser {
public:
  // Starts the round trip of req on carrier under ctx (cancel ends it; Close calls it). count is
  // raised now and lowered once when the tunnel is closed. The request is given up when it is
  // not answered within answerTimeout; onAnswered runs when it is answered with 200. The tunnel
  // comes behind a read-deadline layer (common/net/deadline): a passed read deadline fails the
  // read and leaves the tunnel usable.
  static NetConnPtr Start(CarrierPtr carrier, ConnectRequest req, Context ctx, Context::CancelFunc cancel,
                          std::shared_ptr<std::atomic<int64_t>> count, std::chrono::steady_clock::duration answerTimeout,
                          std::function<void()> onAnswered);
  explicit ClientTunnel(std::shared_ptr<TunnelState> st) : st_(std::move(st)) {}
  ~ClientTunnel() override;

  // Waits for the answer: the server's bytes once it was 200; otherwise why the tunnel failed
  // ("unexpected status code: N", the transport's error, errors::NetClosed() after Close).
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Ends the request body; the response can still be read.
  Result<void> CloseWrite() override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // A deadline closes the whole tunnel when it passes; the zero time removes it. (Read deadlines
  // set on the connection Start gives stop at its read-deadline layer.)
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  asio::any_io_executor GetExecutor() const override;

private:
  std::shared_ptr<TunnelState> st_;
};

}  // namespace lunvo::transport::trusttunnel
