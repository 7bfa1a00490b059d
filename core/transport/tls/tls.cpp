#include "transport/tls/tls.h"

#include <mutex>

#include "component/ca/config.h"
#include "component/http/tls_conn.h"
#include "component/tls/client_fingerprint.h"
#include "log/log.h"

namespace lunvo::transport::tls {

Result<component::tls::Config> TLSConfig::ToStdConfig() const {
  component::tls::Config c;
  c.ServerName = Host;
  c.InsecureSkipVerify = SkipCertVerify;
  c.NextProtos = NextProtos;
  component::ca::Option opt;
  opt.TLSConfig = std::move(c);
  opt.Fingerprint = FingerPrint;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  return component::ca::GetTLSConfig(std::move(opt));
}

std::optional<component::tlsclient::ClientHelloID> GetFingerprint(const std::string& name) {
  auto [id, ok] = component::tls::GetFingerprint(name);
  if (!ok) return std::nullopt;
  return id;
}

std::string NegotiatedProtocol(NetConn& conn) {
  if (auto* t = FindInChain<component::http::TlsClientConn>(&conn)) return t->NegotiatedProtocol();
  if (auto* u = FindInChain<component::tlsclient::UConn>(&conn)) return u->ConnectionState().NegotiatedProtocol;
  return {};
}

namespace {

// Owns the client for the time of its handshake, so a cancelled handshake takes it along.
Task<Result<NetConnPtr>> runFingerprintHandshake(std::unique_ptr<component::tlsclient::UConn> u) {
  if (auto h = co_await u->Handshake(); !h) co_return std::unexpected(h.error());
  co_return NetConnPtr(std::move(u));
}

}  // namespace

Task<Result<NetConnPtr>> FingerprintTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                                 component::tlsclient::ClientHelloID id,
                                                 std::shared_ptr<const component::ech::Config> ech, bool websocket) {
  if (ech) {
    if (auto r = co_await component::ech::ClientHandle(ech, ctx, cfg); !r) co_return std::unexpected(r.error());
  }
  auto u = component::tls::UClient(std::move(conn), component::tls::UConfig(cfg), id);
  if (websocket) {
    if (auto b = component::tls::BuildWebsocketHandshakeState(*u); !b) co_return std::unexpected(b.error());
  }
  co_return co_await WithContext(ctx, runFingerprintHandshake(std::move(u)));
}

const Error& ErrRealityNeedsFingerprint() {
  static const Error& e = *new Error(Error::New("REALITY is built on the fingerprinting TLS client, please set a client-fingerprint"));
  return e;
}

Task<Result<NetConnPtr>> PlainTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                           std::shared_ptr<const component::ech::Config> ech) {
  if (ech) {
    if (auto r = co_await component::ech::ClientHandle(ech, ctx, cfg); !r) co_return std::unexpected(r.error());
  }
  co_return co_await WithContext(ctx, component::http::ClientHandshake(std::move(conn), std::move(cfg)));
}

namespace {

// What a caller lends the handshake: its connection, which becomes the secured connection's
// only once the handshake has succeeded (or a layer keeps using it after failing).
struct Loan {
  explicit Loan(NetConn& c) : conn(c) {}
  NetConn& conn;  // the caller's: alive while the caller holds it, then while `owned` does
  std::mutex mu;
  NetConnPtr owned;  // guarded by mu; set once, when the connection is handed over
};

// The lent connection as the handshake layers see it. A failed handshake closes its layers on
// the way out; until the hand-over, what they would close is the caller's, so Close leaves it
// open.
class LentConn final : public NetConn {
public:
  explicit LentConn(std::shared_ptr<Loan> loan) : loan_(std::move(loan)), conn_(loan_->conn) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return conn_.Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return conn_.Write(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_.ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return conn_.WriteBuffer(std::move(b)); }
  Result<void> Close() override {
    NetConn* owned = nullptr;
    {
      std::lock_guard lk(loan_->mu);
      owned = loan_->owned.get();
    }
    return owned ? owned->Close() : Result<void>{};
  }
  Addr LocalAddr() const override { return conn_.LocalAddr(); }
  Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return conn_.SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return conn_.SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return conn_.SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return conn_.GetExecutor(); }
  NetConn* Upstream() const override { return &conn_; }
  // The bytes pass unchanged: a layer above that takes the records' carrier over (direct
  // copy after an inner handshake) may reach the connection itself.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

private:
  std::shared_ptr<Loan> loan_;
  NetConn& conn_;
};

Task<Result<NetConnPtr>> handshake(Context ctx, NetConnPtr conn, const TLSConfig& cfg) {
  auto std_cfg = cfg.ToStdConfig();
  if (!std_cfg) co_return std::unexpected(std_cfg.error());
  if (cfg.Reality) {
    // REALITY runs only on the fingerprinting client; ECH, ALPN, the pin and the client
    // certificate play no part on this road.
    auto [id, found] = component::tls::GetFingerprint(cfg.ClientFingerprint);
    if (!found) co_return std::unexpected(ErrRealityNeedsFingerprint());
    co_return co_await component::tls::GetRealityConn(std::move(ctx), std::move(conn), cfg.Host, *cfg.Reality, id);
  }
  auto fp = GetFingerprint(cfg.ClientFingerprint);
  if (fp) {
    co_return co_await FingerprintTLSHandshake(std::move(ctx), std::move(conn), std::move(*std_cfg), *fp, cfg.ECH,
                                               false);
  }
  co_return co_await PlainTLSHandshake(std::move(ctx), std::move(conn), std::move(*std_cfg), cfg.ECH);
}

}  // namespace

Task<Result<NetConnPtr>> StreamTLSConn(Context ctx, NetConnPtr&& conn, const TLSConfig& cfg) {
  auto loan = std::make_shared<Loan>(*conn);
  auto r = co_await handshake(std::move(ctx), std::make_unique<LentConn>(loan), cfg);
  // Every layer of a failed handshake is gone by now unless one goes on using the connection:
  // then, as after a success, the loan's holders outlive the caller's hold and take it over.
  if (r || loan.use_count() > 1) {
    std::lock_guard lk(loan->mu);
    loan->owned = std::move(conn);
  }
  co_return r;
}

}  // namespace lunvo::transport::tls
