#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "common/net/forwarding_conn.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/tls/openssl_ctx.h"
#include "listener/front/front.h"
#include "listener/reality/reality.h"

namespace lunvo::listener::front {

ClientAuth ParseClientAuth(const std::string& type, const std::string& clientAuthCert) {
  ClientAuth mode = ClientAuth::None;
  if (type == "request") mode = ClientAuth::Request;
  if (type == "require-any") mode = ClientAuth::RequireAny;
  if (type == "verify-if-given") mode = ClientAuth::VerifyIfGiven;
  if (type == "require-and-verify") mode = ClientAuth::RequireAndVerify;
  if (mode == ClientAuth::None && !clientAuthCert.empty()) mode = ClientAuth::RequireAndVerify;
  return mode;
}

namespace {

Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, e ? buf : "unknown error"));
}

// The server side of TLS over a stream, through memory BIOs. Reads and writes may run at the
// same time (a relay does both): the SSL object is used under a lock that is never held across
// an await, and writes to the inner stream are serialised by a one-slot channel.
class TlsServerConn final : public common::net::ForwardingConn {
public:
  TlsServerConn(NetConnPtr&& inner, std::shared_ptr<SSL_CTX> ctx)
      : common::net::ForwardingConn(std::move(inner)), ctx_(std::move(ctx)), writeMu_(inner_->GetExecutor(), 1) {
    ssl_.reset(SSL_new(ctx_.get()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    SSL_set_accept_state(ssl_.get());
  }

  Task<Result<void>> Handshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_.get());
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      }
      if (auto f = co_await flush(); !f) co_return f;
      if (r == 1) co_return Result<void>{};
      if (err != SSL_ERROR_WANT_READ) co_return Fail(sslError("tls handshake"));
      if (auto f = co_await fill(); !f) co_return f;
    }
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    for (;;) {
      int r, err;
      size_t n = 0;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
      }
      if (auto f = co_await flush(); !f) co_return Fail(f.error());
      if (r == 1) co_return n;
      if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(errors::EOF_());
      if (err != SSL_ERROR_WANT_READ) co_return Fail(sslError("tls read"));
      if (auto f = co_await fill(); !f) co_return Fail(f.error());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t done = 0;
    while (done < b.size()) {
      int r;
      size_t n = 0;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_write_ex(ssl_.get(), b.data() + done, std::min<size_t>(b.size() - done, 16384), &n);
      }
      if (r != 1) co_return Fail(sslError("tls write"));
      done += n;
      if (auto f = co_await flush(); !f) co_return Fail(f.error());
    }
    co_return b.size();
  }

  NetConn* Upstream() const override { return nullptr; }
  asio::ip::tcp::socket* RawTcpSocket() override { return nullptr; }

private:
  // Sends what the SSL object has produced.
  Task<Result<void>> flush() {
    co_await writeMu_.async_send(error_code{}, use_result);
    Result<void> out;
    for (;;) {
      std::string pending;
      {
        std::lock_guard lk(mu_);
        char buf[16384];
        int n = BIO_read(wbio_, buf, sizeof buf);
        if (n > 0) pending.assign(buf, static_cast<size_t>(n));
      }
      if (pending.empty()) break;
      auto w = co_await inner_->Write(std::as_bytes(std::span(pending.data(), pending.size())));
      if (!w) {
        out = Fail(w.error());
        break;
      }
    }
    writeMu_.try_receive([](error_code) {});
    co_return out;
  }
  Task<Result<void>> fill() {
    std::array<std::byte, 16384> buf;
    auto n = co_await inner_->Read(buf);
    if (!n) co_return Fail(n.error());
    std::lock_guard lk(mu_);
    BIO_write(rbio_, buf.data(), static_cast<int>(*n));
    co_return Result<void>{};
  }

  std::shared_ptr<SSL_CTX> ctx_;
  component::tls::SslPtr ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex mu_;
  Signal writeMu_;
};

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

Result<ConnWrapper> NewTLSWrapper(const config::AuthServer& cfg) {
  const bool hasCert = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  const ClientAuth mode = ParseClientAuth(cfg.ClientAuthType, cfg.ClientAuthCert);
  component::ca::KeyPairGetter getter;
  if (hasCert) {
    auto g = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!g) return Fail(g.error());
    getter = std::move(*g);
  }
  if (!cfg.EchKey.empty()) {
    return Fail("ech-key: Encrypted Client Hello keys cannot be served by this TLS layer yet");
  }
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (hasCert) return Fail("certificate is unavailable in reality");
    if (mode != ClientAuth::None) return Fail("client-auth is unavailable in reality");
    // REALITY wraps the listening socket (WrapListener), not each connection.
    return ConnWrapper{};
  }
  if (!hasCert) return ConnWrapper{};

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(sslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With a client-certificate policy (SSL_VERIFY_PEER), OpenSSL refuses to resume a session of a
  // context that has no session id context: the returning client gets a fatal internal_error
  // alert instead of a new full handshake. Sessions and tickets are this context's own, so one
  // fixed id context is enough.
  static constexpr unsigned char kSessionIdContext[] = "lunvo-listener-front";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionIdContext, sizeof kSessionIdContext - 1);
  // The certificate is asked of the loader at every handshake, so a renewed file is used.
  auto certGetter = std::make_shared<component::ca::KeyPairGetter>(std::move(getter));
  SSL_CTX_set_cert_cb(
      ctx.get(),
      [](SSL* ssl, void* arg) -> int {
        auto* g = static_cast<component::ca::KeyPairGetter*>(arg);
        auto cert = (*g)();
        if (!cert || !*cert || (*cert)->Chain.empty()) return 0;
        const auto& chain = (*cert)->Chain;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(chain[0].data());
        X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
        const unsigned char* k = reinterpret_cast<const unsigned char*>((*cert)->PrivateKey.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>((*cert)->PrivateKey.size()));
        STACK_OF(X509)* rest = sk_X509_new_null();
        for (size_t i = 1; i < chain.size(); ++i) {
          const unsigned char* q = reinterpret_cast<const unsigned char*>(chain[i].data());
          if (X509* x = d2i_X509(nullptr, &q, static_cast<long>(chain[i].size()))) sk_X509_push(rest, x);
        }
        int ok = leaf && key && SSL_use_cert_and_key(ssl, leaf, key, rest, 1) == 1;
        X509_free(leaf);
        EVP_PKEY_free(key);
        sk_X509_pop_free(rest, X509_free);
        return ok ? 1 : 0;
      },
      certGetter.get());

  int verify = SSL_VERIFY_NONE;
  bool checkChain = false;
  switch (mode) {
    case ClientAuth::None: break;
    case ClientAuth::Request: verify = SSL_VERIFY_PEER; break;
    case ClientAuth::RequireAny: verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    case ClientAuth::VerifyIfGiven: verify = SSL_VERIFY_PEER, checkChain = true; break;
    case ClientAuth::RequireAndVerify: verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, checkChain = true; break;
  }
  if (checkChain) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    X509_STORE* store = X509_STORE_new();
    for (const auto& der : (*pool)->DER()) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    }
    SSL_CTX_set_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), verify, nullptr);
  } else if (verify != SSL_VERIFY_NONE) {
    // Asked for, but not checked against any authority.
    SSL_CTX_set_verify(ctx.get(), verify, acceptAnyCertificate);
  }
  // The context keeps the loader alive through the shared pointer's deleter.
  std::shared_ptr<SSL_CTX> owned(ctx.get(), [ctx, certGetter](SSL_CTX*) mutable {
    ctx.reset();
    certGetter.reset();
  });
  return ConnWrapper([owned](NetConnPtr conn) -> Task<Result<NetConnPtr>> {
    auto t = std::make_unique<TlsServerConn>(std::move(conn), owned);
    auto h = co_await t->Handshake();
    if (!h) {
      (void)t->Close();
      co_return Fail(h.error());
    }
    co_return NetConnPtr(std::move(t));
  });
}

Result<NetListenerPtr> WrapListener(const config::AuthServer& cfg, NetListenerPtr&& listener,
                                    std::shared_ptr<constant::Tunnel> tunnel) {
  if (cfg.RealityConfig.PrivateKey.empty()) return std::move(listener);
  auto builder = cfg.RealityConfig.Build(std::move(tunnel));
  if (!builder) return Fail(builder.error());  // listener closes as it goes
  return (*builder)->NewListener(std::move(listener));
}

}  // namespace lunvo::listener::front
