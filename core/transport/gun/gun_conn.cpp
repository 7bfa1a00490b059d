#include "transport/gun/gun_conn.h"

#include <boost/asio/steady_timer.hpp>

#include <vector>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/read_full.h"
#include "common/pool/alloc.h"

namespace lunvo::transport::gun {

const Error& ErrInvalidLength() {
  static const Error& e = *new Error(Error::New("invalid length"));
  return e;
}

size_t PutUvarint(std::span<std::byte> out, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    out[i++] = std::byte(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out[i++] = std::byte(v);
  return i;
}

size_t EncodeHeader(std::span<std::byte> out, uint64_t n) {
  std::array<std::byte, 10> vi{};
  const size_t vn = PutUvarint(vi, n);
  const uint64_t grpc_len = 1 + vn + n;
  out[0] = std::byte{0};
  for (int k = 0; k < 4; ++k) out[1 + k] = std::byte(grpc_len >> (24 - 8 * k));
  out[5] = std::byte{0x0A};
  std::copy(vi.begin(), vi.begin() + vn, out.begin() + 6);
  return 6 + vn;
}

struct Conn::Shared {
  Shared(InitFn f, NetConnPtr w, const asio::any_io_executor& ex)
      : init(std::move(f)), writer(std::move(w)), started(ex), timer(ex) {}
  InitFn init;
  NetConnPtr writer;
  common::httputils::NetAddr addr;  // filled by the start
  std::mutex mu;
  bool init_begun = false;        // guarded by mu
  bool init_done = false;         // guarded by mu; the start has finished
  Error init_err;                 // guarded by mu
  NetConnPtr reader;              // guarded by mu; set by the start
  bool closed = false;            // guarded by mu
  std::function<void()> on_close;  // guarded by mu
  // Fires when the start has finished or the connection is closed, whichever comes first, so
  // Close also ends the reads and writes that wait for a start which never finishes.
  common::net::deadline::Event started;
  asio::steady_timer timer;  // guarded by mu

  Result<void> close() {
    std::function<void()> cb;
    std::vector<Error> errs;
    {
      std::lock_guard lk(mu);
      if (closed) return {};
      closed = true;
      if (writer) {
        if (auto r = writer->Close(); !r) errs.push_back(r.error());
      }
      if (reader) {
        if (auto r = reader->Close(); !r) errs.push_back(r.error());
      }
      cb = std::move(on_close);
      timer.cancel();
    }
    started.Set();
    if (cb) cb();
    if (Error e = Error::Join(std::move(errs))) return std::unexpected(e);
    return {};
  }
};

Conn::Conn(InitFn init, NetConnPtr writer, asio::any_io_executor ex)
    : sh_(std::make_shared<Shared>(std::move(init), std::move(writer), ex)), ex_(std::move(ex)) {}

Conn::~Conn() { (void)sh_->close(); }

void Conn::SetOnClose(std::function<void()> fn) {
  std::lock_guard lk(sh_->mu);
  sh_->on_close = std::move(fn);
}

Addr Conn::LocalAddr() const {
  std::lock_guard lk(sh_->mu);
  return sh_->init_done ? sh_->addr.LocalAddr() : Addr{};
}
Addr Conn::RemoteAddr() const {
  std::lock_guard lk(sh_->mu);
  return sh_->init_done ? sh_->addr.RemoteAddr() : Addr{};
}

Task<Result<void>> Conn::Init() { return initShared(sh_); }

void Conn::StartInit() {
  {
    // Taken here rather than in the task: a read or write that comes before the task runs then
    // waits for the start like any other, so Close ends it, and its cancellation never reaches
    // the start.
    std::lock_guard lk(sh_->mu);
    if (sh_->init_begun) return;
    sh_->init_begun = true;
  }
  // Its result reaches the readers and writers through the shared state.
  asio::co_spawn(ex_, runInit(sh_), [](std::exception_ptr e) { LogSpawnError(e); });
}

Task<void> Conn::runInit(std::shared_ptr<Shared> sh) {
  auto body = co_await sh->init(sh->addr);
  NetConnPtr late;  // a body that came after Close
  {
    std::lock_guard lk(sh->mu);
    if (!body) {
      sh->init_err = body.error();
    } else if (sh->closed) {
      late = std::move(*body);
      sh->init_err = errors::NetClosed();
    } else {
      sh->reader = std::move(*body);
    }
    sh->init_done = true;
  }
  if (!body) (void)sh->writer->Close();  // ends the request body on the client
  if (late) (void)late->Close();
  sh->started.Set();
}

Task<Result<void>> Conn::initShared(std::shared_ptr<Shared> sh) {
  bool run = false;
  {
    std::lock_guard lk(sh->mu);
    if (!sh->init_begun) sh->init_begun = run = true;
  }
  if (run) {
    co_await runInit(sh);
  } else {
    co_await sh->started.Wait();
  }
  Error err;
  {
    std::lock_guard lk(sh->mu);
    if (sh->init_err) {
      err = sh->init_err;
    } else if (!sh->init_done) {
      // The wait ended before the start did: closed meanwhile, or the wait was cancelled.
      // Either way there is no reader to use yet.
      err = sh->closed ? errors::NetClosed() : errors::Canceled();
    }
  }
  if (err) co_return std::unexpected(err);
  co_return Result<void>{};
}

Task<Result<uint64_t>> Conn::readVarint(NetConn& r) {
  // Its bytes go to head_ after the tag, one read each, so none of the payload is taken and a
  // read that fails keeps the bytes that came before it.
  for (int empty = 0; head_got_ == kHeadFixed || (uint8_t(head_[head_got_ - 1]) & 0x80);) {
    auto n = co_await r.Read(std::span(head_).subspan(head_got_, 1));
    if (!n) co_return std::unexpected(Error::Wrap("invalid length", n.error()));
    if (*n == 0) {
      if (++empty > 100) co_return std::unexpected(ErrInvalidLength());
      continue;
    }
    // The tenth byte carries bit 63 alone.
    if (head_got_ == kHeadFixed + 9 && uint8_t(head_[head_got_]) > 1) co_return std::unexpected(ErrInvalidLength());
    ++head_got_;
  }
  uint64_t v = 0;
  for (size_t i = kHeadFixed; i < head_got_; ++i) v |= uint64_t(uint8_t(head_[i]) & 0x7F) << (7 * (i - kHeadFixed));
  co_return v;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (auto r = co_await Init(); !r) co_return std::unexpected(r.error());
  NetConn* reader;
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) co_return std::unexpected(errors::NetClosed());
    reader = sh_->reader.get();
  }
  for (;;) {
    if (remain_ > 0) {
      auto n = co_await reader->Read(b.first(size_t(std::min<uint64_t>(b.size(), remain_))));
      if (!n) co_return std::unexpected(n.error());
      remain_ -= *n;
      co_return *n;
    }
    if (skip_ > 0) {  // fields after the payload: not ours
      std::array<std::byte, 512> sink{};
      auto n = co_await reader->Read(std::span(sink).first(size_t(std::min<uint64_t>(sink.size(), skip_))));
      if (!n) co_return std::unexpected(n.error());
      skip_ -= *n;
      continue;
    }
    // The head is read into the connection over as many calls as it takes: a read cancelled
    // inside it moves no byte, so the next call goes on in step.
    if (auto r = co_await common::net::ReadFullFrom(*reader, std::span(head_).first(kHeadFixed), head_got_); !r) {
      if (r.error().Is(errors::EOF_()) || r.error().Is(errors::UnexpectedEOF())) co_return std::unexpected(errors::EOF_());
      co_return std::unexpected(r.error());
    }
    uint64_t grpc_len = 0;
    for (int k = 1; k <= 4; ++k) grpc_len = (grpc_len << 8) | uint8_t(head_[k]);
    auto len = co_await readVarint(*reader);
    if (!len) co_return std::unexpected(len.error());
    std::array<std::byte, 10> vi{};
    const uint64_t field = 1 + PutUvarint(vi, *len);
    // The payload field cannot be longer than the message that carries it.
    if (grpc_len < field || *len > grpc_len - field) co_return std::unexpected(ErrInvalidLength());
    head_got_ = 0;
    remain_ = *len;
    skip_ = grpc_len - field - *len;
  }
}

Task<Result<size_t>> Conn::writeFrame(std::span<const std::byte> frame, size_t payload) {
  auto w = co_await sh_->writer->Write(frame);
  if (!w) {
    if (w.error().Is(errors::ClosedPipe())) {
      if (auto r = co_await Init(); !r) co_return std::unexpected(r.error());
    }
    co_return std::unexpected(w.error());
  }
  co_return payload;
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  auto region = pool::Get(int64_t(kFrontHeadroom + b.size()));
  std::span<std::byte> out(region.data(), kFrontHeadroom + b.size());
  const size_t hn = EncodeHeader(out, b.size());
  std::copy(b.begin(), b.end(), out.begin() + hn);
  co_return co_await writeFrame(out.first(hn + b.size()), b.size());
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);
  const size_t n = owned.Len();
  std::array<std::byte, kFrontHeadroom> h{};
  const size_t hn = EncodeHeader(h, n);
  if (owned.FrontHeadroom() < hn) {
    auto w = co_await Write(owned.Bytes());
    if (!w) co_return std::unexpected(w.error());
    co_return Result<void>{};
  }
  auto dst = owned.ExtendHeader(hn);
  std::copy(h.begin(), h.begin() + hn, dst.begin());
  auto w = co_await writeFrame(owned.Bytes(), n);
  if (!w) co_return std::unexpected(w.error());
  co_return Result<void>{};
}

Result<void> Conn::Close() { return sh_->close(); }

Result<void> Conn::SetDeadline(Deadline t) {
  std::lock_guard lk(sh_->mu);
  sh_->timer.cancel();
  if (t == kNoDeadline || sh_->closed) return {};
  sh_->timer.expires_at(t);
  std::weak_ptr<Shared> weak = sh_;
  sh_->timer.async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) (void)s->close();
  });
  return {};
}

}  // namespace lunvo::transport::gun
