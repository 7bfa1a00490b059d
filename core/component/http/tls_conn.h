#pragma once
// A TLS client over any stream connection, built from the engine's TLS settings. OpenSSL works
// on memory buffers; the bytes go through the wrapped connection's Read and Write, so the
// stream may be a proxied connection. One read-side and one write-side operation may run at
// the same time (tunnels read and write at once): every OpenSSL call runs under a lock that no
// await holds, and the bytes OpenSSL produces go out in order under a write turn.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/forwarding_conn.h"
#include "component/tls/config.h"
#include "component/tls/openssl_ctx.h"

namespace lunvo::component::http {

class TlsClientConn final : public common::net::ForwardingConn {
public:
  TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl);
  ~TlsClientConn() override;

  Task<Result<void>> Handshake();
  // The ALPN protocol the server chose ("" when none).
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
  // After an OpenSSL call gave `err` (SSL_get_error) and, when fatal, `fatal`.
  Task<Result<void>> step(int err, Error fatal);
  Task<Result<void>> lockWrite();
  void unlockWrite();

  // OpenSSL's read BIO takes ciphertext straight from rbuf_ (no second copy, no allocation).
  static int bioRead(BIO* b, char* out, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static const BIO_METHOD* readMethod();

  std::mutex mu_;  // guards ssl_, the write BIO and rpos_/rend_; never held across an await
  std::unique_ptr<Signal> write_turn_;  // one flush at a time, so records leave in order

  static constexpr size_t kIoBuffer = 64 * 1024;
  // Ciphertext read from the wire and not yet taken by OpenSSL: rbuf_[rpos_, rend_). Only the
  // reading side fills it (into rbuf_[rend_, end), outside the lock); OpenSSL takes from the
  // front under mu_.
  static constexpr size_t kReadBuffer = 128 * 1024;
  std::vector<std::byte> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::vector<std::byte> wbuf_;  // flush(): the holder of the write turn's only

  tls::SslCtxPtr ctx_;
  tls::SslPtr ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
};

// Wraps conn in TLS with cfg and runs the handshake.
Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg);

}  // namespace lunvo::component::http
