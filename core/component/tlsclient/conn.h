#pragma once
// A TLS client connection over any stream: our handshake machine and record layer driven by
// coroutines. It follows the connection contract of common/base/netconn.h: reads and writes
// honour their awaiter's cancellation and the deadlines (which it hands to the connection
// below), Close is synchronous and idempotent, and a finished handshake sends close_notify on
// Close under a short deadline before the connection below closes.
//
// The handshake runs on the first Read or Write, or when Handshake is awaited; the caller may
// edit the hello (Hello()) after BuildHandshakeState and before the handshake starts.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/base/stream_conn.h"
#include "common/base/tls_layer.h"
#include "component/tlsclient/config.h"
#include "component/tlsclient/handshake.h"
#include "component/tlsclient/hello.h"

namespace lunvo::component::tlsclient {

class UConn final : public WrappedConn<std::shared_ptr<NetConn>>, public TLSLayer {
public:
  // An imitating client: its hello is the identity's. An empty identity makes the plain hello
  // (see PlainTemplate).
  UConn(NetConnPtr&& inner, Config cfg, ClientHelloID id);
  // A client with the plain hello of the configuration (no imitation).
  UConn(NetConnPtr&& inner, Config cfg);
  ~UConn() override;

  // Builds the hello (once); its error ends the connection's use.
  [[nodiscard]] Result<void> BuildHandshakeState();
  // Drops a built hello before the handshake starts, so the next build draws a fresh one.
  void ResetHandshakeState() {
    if (!hs_) built_.reset();
  }
  // The built hello; null before BuildHandshakeState. Edits take effect after Marshal().
  HelloState* Hello();
  [[nodiscard]] Task<Result<void>> Handshake();
  tls::ConnectionState ConnectionState() const;
  const ClientHelloID& ID() const { return id_; }
  const Config& config() const { return cfg_; }
  uint16_t KeyShareGroup() const { return hs_ ? hs_->KeyShareGroup() : 0; }
  uint16_t CertificateCompression() const { return hs_ ? hs_->CertificateCompression() : 0; }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;

  bool HandshakeComplete() const override { return hs_ && hs_->Done(); }
  uint16_t NegotiatedVersion() const override;
  NetConn* RecordConn() const override { return inner_.get(); }
  size_t DecryptedPending() const override { return pending_.size() - pending_off_; }
  size_t TakeDecrypted(std::span<std::byte> out) override;
  size_t UndecryptedPending() const override { return hs_ ? hs_->records().Buffered() : 0; }
  size_t TakeUndecrypted(std::span<std::byte> out) override;

private:
  Task<Result<void>> writeRaw(std::span<const uint8_t> b);
  Task<Result<void>> fillRecords();

  Config cfg_;
  ClientHelloID id_;
  bool plain_ = false;
  std::unique_ptr<ClientHandshake> hs_;
  std::optional<HelloState> built_;
  std::optional<ECHTarget> ech_target_;
  Error failed_;             // the handshake's error, once failed
  bool handshaking_ = false;
  Bytes pending_;            // application data decrypted but not yet read
  size_t pending_off_ = 0;
  std::mutex write_mu_;      // the write side of the record layer; never held across co_await
  Bytes control_;            // guarded by write_mu_: records the read side queued (KeyUpdate)
  Bytes wbuf_;
  std::atomic<bool> write_busy_{false};
  std::atomic<bool> closed_{false};
  bool eof_ = false;
};

// The hello of a client that imitates nobody, from the configuration's versions, groups and
// suites.
HelloTemplate PlainTemplate(const Config& cfg);

}  // namespace lunvo::component::tlsclient
