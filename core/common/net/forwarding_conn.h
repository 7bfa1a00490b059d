#pragma once
// Bases for connection layers: a layer owns the connection it wraps, overrides what it changes
// and forwards everything else unchanged. Upstream() is the wrapped connection; whether a copy
// loop may bypass the layer (ReaderReplaceable/WriterReplaceable) stays each layer's decision.

#include <utility>

#include "common/base/netconn.h"

namespace lunvo::common::net {

class ForwardingConn : public NetConn {
public:
  explicit ForwardingConn(NetConnPtr&& inner) : inner_(std::move(inner)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return inner_->WriteBuffer(std::move(b)); }
  NetConn* Upstream() const override { return inner_.get(); }

protected:
  NetConnPtr inner_;  // owned: destroying the outermost layer destroys the whole stack
};

class ForwardingPacketConn : public NetPacketConn {
public:
  explicit ForwardingPacketConn(NetPacketConnPtr&& inner) : inner_(std::move(inner)) {}

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override {
    return inner_->WriteTo(b, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return inner_->ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return inner_->WritePacket(std::move(b), to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  NetPacketConn* Upstream() const override { return inner_.get(); }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }

protected:
  NetPacketConnPtr inner_;  // owned, as in ForwardingConn
};

}  // namespace lunvo::common::net
