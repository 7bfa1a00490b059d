#pragma once
// Proxied connections that run a caller's function at one moment of their life and otherwise
// change nothing: after the first write (whether the proxy really works shows only then, for a
// connection that sends its handshake with the first payload), or when first closed.

#include <atomic>
#include <functional>
#include <mutex>

#include "common/net/forwarding_conn.h"
#include "constant/conn.h"

namespace lunvo::common::callback {

// Bases that forward every operation of a proxied connection or socket, the chain included, to
// the one they own.
class ForwardingProxiedConn : public net::BasicForwardingConn<constant::Conn> {
public:
  using BasicForwardingConn::BasicForwardingConn;
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  bool ChainStartsWith(std::string_view name) const override { return inner_->ChainStartsWith(name); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
};

class ForwardingProxiedPacketConn : public net::BasicForwardingPacketConn<constant::PacketConn> {
public:
  using BasicForwardingPacketConn::BasicForwardingPacketConn;
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  bool ChainStartsWith(std::string_view name) const override { return inner_->ChainStartsWith(name); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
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

// Runs closeFunc once, before the first Close reaches the wrapped connection or socket; every
// Close closes the wrapped one.
template <class Forwarding>
class BasicCloseCallbackConn final : public Forwarding {
public:
  BasicCloseCallbackConn(typename Forwarding::InnerPtr&& inner, std::function<void()> closeFunc)
      : Forwarding(std::move(inner)), close_func_(std::move(closeFunc)) {}
  Result<void> Close() override {
    std::call_once(once_, [this] {
      if (close_func_) close_func_();
    });
    return this->inner_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

private:
  std::function<void()> close_func_;
  std::once_flag once_;  // concurrent first closes wait for the one run
};

using CloseCallbackConn = BasicCloseCallbackConn<ForwardingProxiedConn>;
using CloseCallbackPacketConn = BasicCloseCallbackConn<ForwardingProxiedPacketConn>;

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr&& conn, FirstWriteCallBackConn::Fn callback);
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr&& conn, std::function<void()> closeFunc);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr&& conn, std::function<void()> closeFunc);

}  // namespace lunvo::common::callback
