#pragma once
// A TLS client over any stream connection, built from the engine's TLS settings. OpenSSL works
// on memory buffers; the bytes go through the wrapped connection's Read and Write, so the
// stream may be a proxied connection. One read-side and one write-side operation may not run
// at once (the OpenSSL object is not shared between threads); the HTTP client is sequential.

#include <memory>
#include <string>

#include "common/net/forwarding_conn.h"
#include "component/tls/config.h"
#include "component/tls/openssl_ctx.h"

namespace lunvo::component::http {

class TlsClientConn final : public common::net::ForwardingConn {
public:
  TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl);
  ~TlsClientConn() override;

  Task<Result<void>> Handshake();
  // The protocol the server chose by ALPN after the handshake; empty when none was chosen.
  std::string NegotiatedProtocol() const;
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
  Task<Result<void>> step(int ret);

  tls::SslCtxPtr ctx_;
  tls::SslPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
};

// Wraps conn in TLS with cfg and runs the handshake.
Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg);

}  // namespace lunvo::component::http
