#pragma once
// Proxied connections that run a caller's function at one moment of their life and otherwise
// change nothing: after the first write (whether the proxy really works shows only then, for a
// connection that sends its handshake with the first payload), or when first closed.

#include <atomic>
#include <functional>
#include <mutex>

#include "constant/conn.h"

namespace lunvo::common::callback {

// Forwards every operation of a proxied connection, the chain included, to the one it owns.
class ForwardingProxiedConn : public constant::Conn {
public:
  explicit ForwardingProxiedConn(constant::ConnPtr&& inner) : inner_(std::move(inner)) {}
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
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

protected:
  constant::ConnPtr inner_;
};

// Calls callback with the first write's error (absent on success), once; a copy loop writes
// through it until then and may bypass it afterwards.
class FirstWriteCallBackConn final : public ForwardingProxiedConn {
public:
  using Fn = std::function<void(Error)>;
  FirstWriteCallBackConn(constant::ConnPtr&& inner, Fn callback)
      : ForwardingProxiedConn(std::move(inner)), callback_(std::move(callback)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_.load(); }

private:
  void afterWrite(const Error& err);
  Fn callback_;
  std::atomic<bool> written_{false};
};

// Runs closeFunc once, before the first Close reaches the wrapped connection; every Close
// closes the wrapped connection.
class CloseCallbackConn final : public ForwardingProxiedConn {
public:
  CloseCallbackConn(constant::ConnPtr&& inner, std::function<void()> closeFunc)
      : ForwardingProxiedConn(std::move(inner)), close_func_(std::move(closeFunc)) {}
  Result<void> Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

private:
  std::function<void()> close_func_;
  std::once_flag once_;  // concurrent first closes wait for the one run
};

class CloseCallbackPacketConn final : public constant::PacketConn {
public:
  CloseCallbackPacketConn(constant::PacketConnPtr&& inner, std::function<void()> closeFunc)
      : inner_(std::move(inner)), close_func_(std::move(closeFunc)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override { return inner_->WriteTo(b, to); }
  Result<void> Close() override;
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
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

private:
  constant::PacketConnPtr inner_;
  std::function<void()> close_func_;
  std::once_flag once_;
};

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr&& conn, FirstWriteCallBackConn::Fn callback);
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr&& conn, std::function<void()> closeFunc);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr&& conn, std::function<void()> closeFunc);

}  // namespace lunvo::common::callback
