#pragma once
// Bases for connection layers: a layer owns the connection it wraps, overrides what it changes
// and forwards everything else unchanged. Upstream() is the wrapped connection; whether a copy
// loop may bypass the layer (ReaderReplaceable/WriterReplaceable) stays each layer's decision.
//
// The templates take the interface the layer offers (Face: NetConn, or one that extends it such
// as the proxied constant::Conn) and the type of the connection it owns (Inner, the same by
// default), so a layer over a richer interface only adds what that interface adds.

#include <memory>
#include <type_traits>
#include <utility>

#include "common/base/netconn.h"

namespace lunvo::common::net {

template <class Face, class Inner = Face, class Ptr = std::unique_ptr<Inner>>
class BasicForwardingConn : public Face {
  static_assert(std::is_base_of_v<NetConn, Face> && std::is_base_of_v<NetConn, Inner>);

public:
  using InnerPtr = Ptr;
  explicit BasicForwardingConn(InnerPtr&& inner) : inner_(std::move(inner)) {}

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
  InnerPtr inner_;  // owned: destroying the outermost layer destroys the whole stack
};

using ForwardingConn = BasicForwardingConn<NetConn>;
// For a layer that hands its connection to a task that may outlive the layer (a closing
// message sent after Close returns): the layer and the task share it.
using SharedForwardingConn = BasicForwardingConn<NetConn, NetConn, std::shared_ptr<NetConn>>;

template <class Face, class Inner = Face>
class BasicForwardingPacketConn : public Face {
  static_assert(std::is_base_of_v<NetPacketConn, Face> && std::is_base_of_v<NetPacketConn, Inner>);

public:
  using InnerPtr = std::unique_ptr<Inner>;
  explicit BasicForwardingPacketConn(InnerPtr&& inner) : inner_(std::move(inner)) {}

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
  InnerPtr inner_;  // owned, as in BasicForwardingConn
};

using ForwardingPacketConn = BasicForwardingPacketConn<NetPacketConn>;

}  // namespace lunvo::common::net
