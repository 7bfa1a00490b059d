#pragma once
// The engine's TLS over any stream connection, in a client or a server role, on OpenSSL. OpenSSL
// works on memory buffers; the bytes go through the wrapped connection's Read and Write, so the
// stream may be a proxied connection. One read-side and one write-side operation may run at
// the same time (tunnels read and write at once): every OpenSSL call runs under a lock that no
// await holds, and the bytes OpenSSL produces go out in order under a write turn. Close sends
// close_notify under a short write deadline when the handshake is done and no write is under
// way, then closes the connection below (from a task of its own, so Close returns at once).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/tls_layer.h"
#include "common/net/forwarding_conn.h"
#include "component/tls/config.h"
#include "component/tls/openssl_ctx.h"
#include "component/tls/server_ctx.h"

namespace lunvo::component::http {

class TlsConn final : public common::net::SharedForwardingConn, public TLSLayer {
public:
  enum class Role { Client, Server };
  // ssl is an object of ctx (NewClientSsl for a client; SSL_new of a NewServerContext context
  // for a server).
  TlsConn(NetConnPtr&& inner, Role role, tls::SslCtxPtr ctx, tls::SslPtr ssl);
  ~TlsConn() override;

  Task<Result<void>> Handshake();
  // The ALPN protocol negotiated ("" when none).
  std::string NegotiatedProtocol() const;
  Role GetRole() const { return role_; }
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  // The bytes on the wire are not the bytes read and written: never bypassed.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // A server hides the accepted connection below it: nothing under a TLS front is for the
  // handler to reach around it.
  NetConn* Upstream() const override { return role_ == Role::Client ? inner_.get() : nullptr; }
  asio::ip::tcp::socket* RawTcpSocket() override { return nullptr; }

  bool HandshakeComplete() const override;
  uint16_t NegotiatedVersion() const override;
  NetConn* RecordConn() const override { return inner_.get(); }
  // OpenSSL reads a record's header and then exactly its body, so what it has not opened yet
  // is all in rbuf_; what it has opened and not given out is SSL_pending's.
  size_t DecryptedPending() const override;
  size_t TakeDecrypted(std::span<std::byte> out) override;
  size_t UndecryptedPending() const override;
  size_t TakeUndecrypted(std::span<std::byte> out) override;

  // How long Close waits for close_notify to be written.
  static constexpr auto kCloseNotifyDeadline = std::chrono::milliseconds(250);

private:
  Task<Result<void>> flush();
  Task<Result<void>> fill();
  // After an OpenSSL call gave `err` (SSL_get_error) and, when fatal, `fatal`.
  Task<Result<void>> step(int err, Error fatal);
  Task<Result<void>> lockWrite();
  void unlockWrite();
  // The error of a failed call (ret its return, err SSL_get_error's), read on the calling
  // thread: OpenSSL's error queue is per thread. `what` names the call for the server's texts.
  Error fatalOf(int ret, int err, std::string_view what);

  // OpenSSL's read BIO takes ciphertext straight from rbuf_ (no second copy, no allocation).
  static int bioRead(BIO* b, char* out, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static const BIO_METHOD* readMethod();

  const Role role_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};  // a flush holds the write turn (Close reads it from any thread)
  mutable std::mutex mu_;  // guards ssl_, the write BIO and rpos_/rend_; never held across an await
  std::unique_ptr<AsyncMutex> write_turn_;  // one flush at a time, so records leave in order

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
// The client role, under the name its callers look for in a connection's chain.
using TlsClientConn = TlsConn;

// Wraps conn in TLS with cfg (trusting TrustedRoots(cfg), so the engine's custom certificates
// through GetRootCAs) and runs the handshake; a failed handshake closes conn.
Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg);

// A shared server context (tls::NewServerContext) for ServerHandshake.
using ServerContextPtr = std::shared_ptr<SSL_CTX>;
[[nodiscard]] Result<ServerContextPtr> NewTlsServerContext(tls::ServerOptions opts);

// The server side of TLS over an accepted conn with ctx, the handshake included; a failed
// handshake closes conn.
Task<Result<NetConnPtr>> ServerHandshake(NetConnPtr conn, ServerContextPtr ctx);

}  // namespace lunvo::component::http
