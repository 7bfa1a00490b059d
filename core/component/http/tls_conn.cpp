#include "component/http/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <vector>

namespace lunvo::component::http {

TlsClientConn::TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl)
    : BasicForwardingConn(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  SSL_set_connect_state(ssl_.get());
  write_turn_ = std::make_unique<Signal>(inner_->GetExecutor(), 1);
}

TlsClientConn::~TlsClientConn() = default;

Task<Result<void>> TlsClientConn::lockWrite() {
  co_await QuietCancellation();
  auto [ec] = co_await write_turn_->async_send(error_code{}, use_result);
  if (ec) co_return Fail(FromErrorCode(ec));
  co_return Result<void>{};
}

void TlsClientConn::unlockWrite() { write_turn_->try_receive([](error_code) {}); }

Task<Result<void>> TlsClientConn::flush() {
  if (auto l = co_await lockWrite(); !l) co_return l;
  Result<void> out;
  std::vector<char> buf(16384);
  for (;;) {
    int n;
    {
      std::lock_guard lk(mu_);
      n = BIO_read(wbio_, buf.data(), int(buf.size()));
    }
    if (n <= 0) break;
    auto w = co_await inner_->Write(std::as_bytes(std::span(buf.data(), size_t(n))));
    if (!w) {
      out = Fail(w.error());
      break;
    }
  }
  unlockWrite();
  co_return out;
}

Task<Result<void>> TlsClientConn::fill() {
  std::vector<std::byte> buf(16384);
  auto n = co_await inner_->Read(buf);
  if (!n) co_return Fail(n.error());
  std::lock_guard lk(mu_);
  BIO_write(rbio_, buf.data(), int(*n));
  co_return Result<void>{};
}

// What to do after an OpenSSL call failed with err: send what it produced, read more when it
// wants input, or fail.
Task<Result<void>> TlsClientConn::step(int err, Error fatal) {
  if (auto f = co_await flush(); !f) co_return f;
  switch (err) {
    case SSL_ERROR_WANT_READ: co_return co_await fill();
    case SSL_ERROR_WANT_WRITE: co_return Result<void>{};
    case SSL_ERROR_ZERO_RETURN: co_return Fail(errors::EOF_());
    default: co_return Fail(fatal);
  }
}

namespace {
// The error of a failed call, read on the calling thread (OpenSSL's error queue is per thread).
Error fatalOf(SSL* ssl, int r, int err) {
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_ZERO_RETURN) return {};
  return tls::HandshakeError(ssl, r);
}
}  // namespace

Task<Result<void>> TlsClientConn::Handshake() {
  for (;;) {
    int err;
    Error fatal;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (r == 1) {
        err = SSL_ERROR_NONE;
      } else {
        err = SSL_get_error(ssl_.get(), r);
        fatal = fatalOf(ssl_.get(), r, err);
      }
    }
    if (err == SSL_ERROR_NONE) co_return co_await flush();
    if (auto s = co_await step(err, fatal); !s) co_return s;
  }
}

Task<Result<size_t>> TlsClientConn::Read(std::span<std::byte> b) {
  for (;;) {
    int err;
    Error fatal;
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
      if (r == 1) co_return n;
      err = SSL_get_error(ssl_.get(), r);
      fatal = fatalOf(ssl_.get(), r, err);
    }
    if (auto s = co_await step(err, fatal); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> TlsClientConn::Write(std::span<const std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    int err = SSL_ERROR_NONE;
    Error fatal;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), b.data() + done, b.size() - done, &n);
      if (r == 1) {
        done += n;
      } else {
        err = SSL_get_error(ssl_.get(), r);
        fatal = fatalOf(ssl_.get(), r, err);
      }
    }
    if (err == SSL_ERROR_NONE) continue;
    // Only the reader fills: a write that wants input waits for the reader's progress.
    if (err == SSL_ERROR_WANT_READ) {
      if (auto f = co_await flush(); !f) co_return Fail(f.error());
      co_return Fail(Error::New("tls: write needs input from the peer"));
    }
    if (auto s = co_await step(err, fatal); !s) co_return Fail(s.error());
  }
  if (auto f = co_await flush(); !f) co_return Fail(f.error());
  co_return b.size();
}

std::string TlsClientConn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  std::lock_guard lk(const_cast<std::mutex&>(mu_));
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg) {
  auto ctx = tls::NewClientContext(cfg);
  if (!ctx) co_return Fail(ctx.error());
  auto ssl = tls::NewClientSsl(ctx->get());
  if (!ssl) co_return Fail(ssl.error());
  auto t = std::make_unique<TlsClientConn>(std::move(conn), std::move(*ctx), std::move(*ssl));
  if (auto h = co_await t->Handshake(); !h) {
    (void)t->Close();
    co_return Fail(h.error());
  }
  co_return NetConnPtr(std::move(t));
}

}  // namespace lunvo::component::http
