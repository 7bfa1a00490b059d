#pragma once
// A TLS client over any stream connection, built from the engine's TLS settings. OpenSSL works
// on memory buffers; the bytes go through the wrapped connection's Read and Write, so the
// stream may be a proxied connection. One reader and one writer may run at once (a proxied
// stream is full duplex): every OpenSSL call holds mu_ (never across an await), records leave
// in order under the flush slot, and the wrapped connection is read under the fill slot.

#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/net/forwarding_conn.h"
#include "component/tls/config.h"
#include "component/tls/openssl_ctx.h"

namespace lunvo::component::http {

class TlsClientConn final : public common::net::ForwardingConn {
public:
  TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl);
  ~TlsClientConn() override;

  Task<Result<void>> Handshake();
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // The bytes on the wire are not the bytes read and written: never bypassed.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

private:
  Task<Result<void>> flush();
  Task<Result<void>> fill();
  Task<Result<void>> step(const std::pair<int, Error>& e);
  std::pair<int, Error> errorOf(int ret);

  using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Task<Result<void>> fillLocked();

  tls::SslCtxPtr ctx_;
  tls::SslPtr ssl_;
  std::mutex mu_;  // guards ssl_ and both BIOs
  std::unique_ptr<Slot> flushSlot_, fillSlot_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
};

// Wraps conn in TLS with cfg and runs the handshake.
Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg);

}  // namespace lunvo::component::http
