#pragma once
// A connected UDP socket seen as a stream connection: each Write is one datagram to the peer,
// each Read one datagram from it (what a dial of "udp" hands out).

#include <memory>

#include "common/base/netconn.h"

namespace lunvo::common::sockopt {

class UdpStreamConn final : public NetConn {
public:
  UdpStreamConn(NetPacketConnPtr&& socket, Addr remote) : socket_(std::move(socket)), remote_(std::move(remote)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await socket_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->first;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override { return socket_->WriteTo(buf, remote_); }
  Result<void> Close() override { return socket_->Close(); }
  Addr LocalAddr() const override { return socket_->LocalAddr(); }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override { return socket_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return socket_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return socket_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return socket_->GetExecutor(); }
  // The packet socket underneath, for raw socket access.
  NetPacketConn* PacketConn() const { return socket_.get(); }

private:
  NetPacketConnPtr socket_;
  Addr remote_;
};

}  // namespace lunvo::common::sockopt
