#include "component/http/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/net/helpers.h"

namespace lunvo::component::http {

const BIO_METHOD* TlsConn::readMethod() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lunvo tls read buffer");
    BIO_meth_set_read(bm, &TlsConn::bioRead);
    BIO_meth_set_ctrl(bm, &TlsConn::bioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// Called by OpenSSL under mu_.
int TlsConn::bioRead(BIO* b, char* out, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t have = self->rend_ - self->rpos_;
  if (have == 0) {
    BIO_set_retry_read(b);  // SSL_ERROR_WANT_READ: fill() brings more
    return -1;
  }
  const size_t n = std::min(have, size_t(len < 0 ? 0 : len));
  std::memcpy(out, self->rbuf_.data() + self->rpos_, n);
  self->rpos_ += n;
  return int(n);
}

long TlsConn::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING: return long(self->rend_ - self->rpos_);
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

TlsConn::TlsConn(NetConnPtr&& inner, Role role, tls::SslCtxPtr ctx, tls::SslPtr ssl)
    : BasicForwardingConn(std::move(inner)), role_(role), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {
  rbio_ = BIO_new(readMethod());
  BIO_set_data(rbio_, this);
  wbio_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  if (role_ == Role::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  write_turn_ = std::make_unique<AsyncMutex>(inner_->GetExecutor());
}

TlsConn::~TlsConn() { (void)Close(); }

Result<void> TlsConn::Close() {
  if (closed_.exchange(true)) return {};
  // A write under way keeps the connection below until it ends: then it just closes, since an
  // alert now could cut a record in two. Otherwise no later flush writes (lockWrite sees
  // closed_), so the alert is the last thing sent.
  std::vector<std::byte> alert;
  if (!writing_ && inner_->GetExecutor()) {
    std::lock_guard lk(mu_);
    if (SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
      const size_t n = BIO_ctrl_pending(wbio_);
      alert.resize(n);
      if (n > 0 && BIO_read(wbio_, alert.data(), int(n)) != int(n)) alert.clear();
    }
  }
  if (alert.empty()) return inner_->Close();
  common::net::SendLastThenClose(inner_, std::move(alert), kCloseNotifyDeadline);
  return {};
}

Task<Result<void>> TlsConn::lockWrite() {
  co_await QuietCancellation();
  const bool locked = co_await write_turn_->Lock();
  if (!locked) co_return Fail(errors::Canceled());
  writing_ = true;
  if (closed_) {
    unlockWrite();
    co_return Fail(errors::NetClosed());
  }
  co_return Result<void>{};
}

void TlsConn::unlockWrite() {
  writing_ = false;
  write_turn_->Unlock();
}

Task<Result<void>> TlsConn::flush() {
  {
    // Most calls (every read that wants input) have nothing to send: no turn, no buffer.
    std::lock_guard lk(mu_);
    if (BIO_ctrl_pending(wbio_) == 0) co_return Result<void>{};
  }
  if (auto l = co_await lockWrite(); !l) co_return l;
  Result<void> out;
  if (wbuf_.empty()) wbuf_.resize(kIoBuffer);  // only the holder of the write turn touches it
  for (;;) {
    int n;
    {
      std::lock_guard lk(mu_);
      n = BIO_read(wbio_, wbuf_.data(), int(wbuf_.size()));
    }
    if (n <= 0) break;
    auto w = co_await inner_->Write(std::span(wbuf_.data(), size_t(n)));
    if (!w) {
      out = Fail(w.error());
      break;
    }
  }
  unlockWrite();
  co_return out;
}

Task<Result<void>> TlsConn::fill() {
  // Only the reading side fills (the handshake, then Read); OpenSSL only takes from the front
  // of what is there, so the room behind rend_ is this side's own while it reads. A large
  // buffer brings several records in with one system call.
  std::span<std::byte> room;
  {
    std::lock_guard lk(mu_);
    if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    // OpenSSL asks for more only once it has taken every byte given so far, so there is room;
    // should that ever change, the buffer grows rather than reading nothing.
    if (rend_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    room = std::span(rbuf_).subspan(rend_);
  }
  auto n = co_await inner_->Read(room);
  if (!n) co_return Fail(n.error());
  if (*n == 0) co_return Fail(errors::EOF_());
  std::lock_guard lk(mu_);
  rend_ += *n;
  co_return Result<void>{};
}

// What to do after an OpenSSL call failed with err: send what it produced, read more when it
// wants input, or fail.
Task<Result<void>> TlsConn::step(int err, Error fatal) {
  if (auto f = co_await flush(); !f) co_return f;
  switch (err) {
    case SSL_ERROR_WANT_READ: co_return co_await fill();
    case SSL_ERROR_WANT_WRITE: co_return Result<void>{};
    case SSL_ERROR_ZERO_RETURN: co_return Fail(errors::EOF_());
    default: co_return Fail(fatal);
  }
}

Error TlsConn::fatalOf(int ret, int err, std::string_view what) {
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_ZERO_RETURN) return {};
  if (role_ == Role::Client) return tls::HandshakeError(ssl_.get(), ret);
  // The server's texts name the call that failed.
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, e ? buf : "unknown error"));
}

Task<Result<void>> TlsConn::Handshake() {
  for (;;) {
    int err = SSL_ERROR_NONE;
    Error fatal;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (r == 1) {
        err = SSL_ERROR_NONE;
      } else {
        err = SSL_get_error(ssl_.get(), r);
        fatal = fatalOf(r, err, "tls handshake");
      }
    }
    if (err == SSL_ERROR_NONE) co_return co_await flush();
    if (auto s = co_await step(err, fatal); !s) co_return s;
  }
}

Task<Result<size_t>> TlsConn::Read(std::span<std::byte> b) {
  if (closed_) co_return Fail(errors::NetClosed());
  for (;;) {
    int err = SSL_ERROR_NONE;
    Error fatal;
    size_t total = 0;
    {
      std::lock_guard lk(mu_);
      // Every record already received goes out in this one call, as far as b holds it; what
      // stops the loop (want of input, the end, a failure) is met again by the next call. A
      // call that succeeds leaves the error queue empty, so it is cleared once, not per record.
      ERR_clear_error();
      while (total < b.size()) {
        size_t n = 0;
        int r = SSL_read_ex(ssl_.get(), b.data() + total, b.size() - total, &n);
        if (r != 1) {
          err = SSL_get_error(ssl_.get(), r);
          fatal = fatalOf(r, err, "tls read");
          break;
        }
        total += n;
      }
      if (total > 0 || b.empty()) {
        if (err != SSL_ERROR_NONE) ERR_clear_error();
        co_return total;
      }
    }
    if (auto s = co_await step(err, fatal); !s) co_return Fail(s.error());
  }
}

Task<Result<size_t>> TlsConn::Write(std::span<const std::byte> b) {
  if (closed_) co_return Fail(errors::NetClosed());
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
        fatal = fatalOf(r, err, "tls write");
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

bool TlsConn::HandshakeComplete() const {
  std::lock_guard lk(mu_);
  return SSL_is_init_finished(ssl_.get()) == 1;
}

uint16_t TlsConn::NegotiatedVersion() const {
  std::lock_guard lk(mu_);
  return SSL_is_init_finished(ssl_.get()) == 1 ? uint16_t(SSL_version(ssl_.get())) : 0;
}

size_t TlsConn::DecryptedPending() const {
  std::lock_guard lk(mu_);
  return size_t(std::max(0, SSL_pending(ssl_.get())));
}

size_t TlsConn::TakeDecrypted(std::span<std::byte> out) {
  std::lock_guard lk(mu_);
  // Only from the record already opened: a further SSL_read would take the next bytes on the
  // wire as a record.
  const size_t have = size_t(std::max(0, SSL_pending(ssl_.get())));
  const size_t want = std::min(have, out.size());
  size_t n = 0;
  if (want > 0 && SSL_read_ex(ssl_.get(), out.data(), want, &n) != 1) {
    ERR_clear_error();
    return 0;
  }
  return n;
}

size_t TlsConn::UndecryptedPending() const {
  std::lock_guard lk(mu_);
  return rend_ - rpos_;
}

size_t TlsConn::TakeUndecrypted(std::span<std::byte> out) {
  std::lock_guard lk(mu_);
  const size_t n = std::min(out.size(), rend_ - rpos_);
  if (n > 0) std::memcpy(out.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

std::string TlsConn::NegotiatedProtocol() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  std::lock_guard lk(mu_);
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Task<Result<NetConnPtr>> ClientHandshake(NetConnPtr conn, tls::Config cfg) {
  auto ctx = tls::NewClientContext(cfg);
  if (!ctx) co_return Fail(ctx.error());
  auto ssl = tls::NewClientSsl(ctx->get());
  if (!ssl) co_return Fail(ssl.error());
  auto t = std::make_unique<TlsConn>(std::move(conn), TlsConn::Role::Client, std::move(*ctx), std::move(*ssl));
  if (auto h = co_await t->Handshake(); !h) {
    (void)t->Close();
    co_return Fail(h.error());
  }
  co_return NetConnPtr(std::move(t));
}

Result<ServerContextPtr> NewTlsServerContext(tls::ServerOptions opts) {
  auto ctx = tls::NewServerContext(std::move(opts));
  if (!ctx) return Fail(ctx.error());
  return ServerContextPtr(ctx->release(), SSL_CTX_free);
}

Task<Result<NetConnPtr>> ServerHandshake(NetConnPtr conn, ServerContextPtr ctx) {
  // The connection object holds its own reference to the shared context.
  tls::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) {
    (void)conn->Close();
    co_return Fail(Error::New("tls handshake: cannot make a connection object"));
  }
  auto t = std::make_unique<TlsConn>(std::move(conn), TlsConn::Role::Server, nullptr, std::move(ssl));
  if (auto h = co_await t->Handshake(); !h) {
    (void)t->Close();
    co_return Fail(h.error());
  }
  co_return NetConnPtr(std::move(t));
}

}  // namespace lunvo::component::http
