#include "component/http/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace lunvo::component::http {

TlsClientConn::TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl)
    : BasicForwardingConn(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  SSL_set_connect_state(ssl_.get());
}

TlsClientConn::~TlsClientConn() = default;

Task<Result<void>> TlsClientConn::flush() {
  char buf[16384];
  for (;;) {
    int n = BIO_read(wbio_, buf, sizeof(buf));
    if (n <= 0) co_return Result<void>{};
    auto w = co_await inner_->Write(std::as_bytes(std::span(buf, size_t(n))));
    if (!w) co_return Fail(w.error());
  }
}

Task<Result<void>> TlsClientConn::fill() {
  std::byte buf[16384];
  auto n = co_await inner_->Read(buf);
  if (!n) co_return Fail(n.error());
  BIO_write(rbio_, buf, int(*n));
  co_return Result<void>{};
}

// What to do after an OpenSSL call returned ret <= 0: send what it produced, read more when it
// wants input, or fail.
Task<Result<void>> TlsClientConn::step(int ret) {
  int err = SSL_get_error(ssl_.get(), ret);
  if (auto f = co_await flush(); !f) co_return f;
  switch (err) {
    case SSL_ERROR_WANT_READ: co_return co_await fill();
    case SSL_ERROR_WANT_WRITE: co_return Result<void>{};
    case SSL_ERROR_ZERO_RETURN: co_return Fail(errors::EOF_());
    default: co_return Fail(tls::HandshakeError(ssl_.get(), ret));
  }
}

Task<Result<void>> TlsClientConn::Handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) co_return co_await flush();
    if (auto s = co_await step(r); !s) co_return s;
  }
}

Task<Result<size_t>> TlsClientConn::Read(std::span<std::byte> b) {
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
    if (r == 1) co_return n;
    if (auto s = co_await step(r); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> TlsClientConn::Write(std::span<const std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_write_ex(ssl_.get(), b.data() + done, b.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    if (auto s = co_await step(r); !s) co_return Fail(s.error());
  }
  if (auto f = co_await flush(); !f) co_return Fail(f.error());
  co_return b.size();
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

std::string TlsClientConn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace lunvo::component::http
