#pragma once
// Bases for stream connections, so that an adaptor writes only what it changes.
//
// StreamConnBase: a stream of its own (a multiplexed stream, the body of an exchange, a stub).
// Its deadlines are inert: accepted and never armed (a caller that needs working ones puts the
// deadline layer of common/net above it); its addresses are unknown unless the adaptor says
// otherwise; its executor is the one given.
//
// WrappedConn: a layer over one connection it owns (a unique or a shared pointer). Addresses,
// deadlines and the executor are the inner connection's, and Upstream() is it; the layer writes
// Read, Write and Close. (common/net's ForwardingConn also forwards the I/O.)

#include <utility>

#include "common/base/netconn.h"

namespace lunvo {

class StreamConnBase : public NetConn {
public:
  StreamConnBase() = default;
  explicit StreamConnBase(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

protected:
  asio::any_io_executor ex_;
};

template <class Ptr = NetConnPtr>
class WrappedConn : public NetConn {
public:
  explicit WrappedConn(Ptr&& inner) : inner_(std::move(inner)) {}

  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  NetConn* Upstream() const override { return inner_.get(); }

protected:
  Ptr inner_;
};

}  // namespace lunvo
