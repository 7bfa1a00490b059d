#pragma once
// The server's side of one tunnel: the request body is what the client sends, the response body
// what it receives. Established as soon as it is made (the 200 is already out).

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "common/base/netconn.h"
#include "transport/trusttunnel/carrier.h"

namespace lunvo::transport::trusttunnel {

class ServerTunnel final : public NetConn, public WriteCloser {
public:
  ServerTunnel(ConnectStreamPtr body, Addr local, Addr remote);
  ~ServerTunnel() override;
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Ends the response body; the request body can still be read.
  Result<void> CloseWrite() override;
  // Ends the response and abandons a request body not read to its end; later and pending
  // operations fail with errors::NetClosed().
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // A deadline closes the whole tunnel when it passes (reads and writes then fail with
  // errors::DeadlineExceeded()); the zero time removes it. The server puts a read-deadline layer
  // in front (common/net/deadline), so read deadlines fail reads and leave the tunnel open.
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return SetDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  struct State;

private:
  std::shared_ptr<State> st_;
  Addr local_, remote_;
  asio::any_io_executor ex_;
};

}  // namespace lunvo::transport::trusttunnel
