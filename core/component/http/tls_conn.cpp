#include "component/http/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

namespace lunvo::component::http {

TlsClientConn::TlsClientConn(NetConnPtr&& inner, tls::SslCtxPtr ctx, tls::SslPtr ssl)
    : BasicForwardingConn(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)),
      flushSlot_(std::make_unique<Slot>(inner_->GetExecutor(), 1)),
      fillSlot_(std::make_unique<Slot>(inner_->GetExecutor(), 1)) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  SSL_set_connect_state(ssl_.get());
}

TlsClientConn::~TlsClientConn() = default;

namespace {
// Releases a one-slot channel taken with async_send.
struct SlotRelease {
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* s;
  ~SlotRelease() { s->try_receive([](auto...) {}); }
};
}  // namespace

Task<Result<void>> TlsClientConn::flush() {
  // Records leave in the order OpenSSL made them, whoever made them.
  auto [ec] = co_await flushSlot_->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errors::Canceled());
  SlotRelease release{flushSlot_.get()};
  std::vector<std::byte> buf(16384);
  for (;;) {
    int n = 0;
    {
      std::lock_guard lk(mu_);
      n = BIO_read(wbio_, buf.data(), int(buf.size()));
    }
    if (n <= 0) co_return Result<void>{};
    auto w = co_await inner_->Write(std::span(buf).first(size_t(n)));
    if (!w) co_return Fail(w.error());
  }
}

Task<Result<void>> TlsClientConn::fill() {
  auto [ec] = co_await fillSlot_->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errors::Canceled());
  SlotRelease release{fillSlot_.get()};
  co_return co_await fillLocked();
}

Task<Result<void>> TlsClientConn::fillLocked() {
  {
    // Another side may have filled while this one waited for the slot.
    std::lock_guard lk(mu_);
    if (BIO_ctrl_pending(rbio_) > 0) co_return Result<void>{};
  }
  std::vector<std::byte> buf(16384);
  auto n = co_await inner_->Read(buf);
  if (!n) co_return Fail(n.error());
  std::lock_guard lk(mu_);
  BIO_write(rbio_, buf.data(), int(*n));
  co_return Result<void>{};
}

// What to do after an OpenSSL call returned ret <= 0: send what it produced, read more when it
// wants input, or fail.
// The error kind of a failed call, taken under mu_ right after the call: SSL_get_error reads
// state that a call of the other side could change meanwhile.
std::pair<int, Error> TlsClientConn::errorOf(int ret) {
  int err = SSL_get_error(ssl_.get(), ret);
  Error failure;
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_ZERO_RETURN)
    failure = tls::HandshakeError(ssl_.get(), ret);
  return {err, failure};
}

Task<Result<void>> TlsClientConn::step(const std::pair<int, Error>& e) {
  const auto& [err, failure] = e;
  if (auto f = co_await flush(); !f) co_return f;
  switch (err) {
    case SSL_ERROR_WANT_READ: co_return co_await fill();
    case SSL_ERROR_WANT_WRITE: co_return Result<void>{};
    case SSL_ERROR_ZERO_RETURN: co_return Fail(errors::EOF_());
    default: co_return Fail(failure);
  }
}

Task<Result<void>> TlsClientConn::Handshake() {
  for (;;) {
    int r = 0;
    std::pair<int, Error> e;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_.get());
      if (r != 1) e = errorOf(r);
    }
    if (r == 1) co_return co_await flush();
    if (auto s = co_await step(e); !s) co_return s;
  }
}

Task<Result<size_t>> TlsClientConn::Read(std::span<std::byte> b) {
  for (;;) {
    size_t n = 0;
    int r = 0;
    std::pair<int, Error> e;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
      if (r != 1) e = errorOf(r);
    }
    if (r == 1) co_return n;
    if (auto s = co_await step(e); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> TlsClientConn::Write(std::span<const std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    size_t n = 0;
    int r = 0;
    std::pair<int, Error> e;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_write_ex(ssl_.get(), b.data() + done, b.size() - done, &n);
      if (r != 1) e = errorOf(r);
    }
    if (r == 1) {
      done += n;
      continue;
    }
    if (auto s = co_await step(e); !s) co_return Fail(s.error());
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

}  // namespace lunvo::component::http
