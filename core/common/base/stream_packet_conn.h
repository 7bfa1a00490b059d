#pragma once

#include "common/base/netconn.h"

namespace lunvo {

// A datagram connection carried over one stream: closing, the local address, the deadlines and
// the executor are the stream's own.
class StreamPacketConn : public NetPacketConn {
public:
  Result<void> Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

protected:
  explicit StreamPacketConn(NetConnPtr&& conn) : conn_(std::move(conn)) {}
  NetConnPtr conn_;
};

}  // namespace lunvo
