#include "common/net/buffered_conn.h"

#include <cstring>

namespace lunvo::common::net {

namespace {
const Error& errInvalidUnreadByte() {
  static const Error& e = *new Error(Error::New("bufio: invalid use of UnreadByte"));
  return e;
}
const Error& errBufferFull() {
  static const Error& e = *new Error(Error::New("bufio: buffer full"));
  return e;
}
// A connection may answer a read with no bytes and no error (an in-memory pipe does for a
// zero-byte write); a reader that needs a byte tries again, but not forever.
constexpr int kMaxEmptyReads = 100;
}  // namespace

const Error& ErrNoProgress() {
  static const Error& e = *new Error(Error::New("bufio: 100 reads in a row gave no data and no error"));
  return e;
}

// ---- BufReader ----

BufReader::BufReader(NetConn& source) : src_(source), buf_(pool::Get(kSize)) {}

Task<Error> BufReader::fillOnce() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await src_.Read(std::span(buf_.data() + w_, kSize - w_));
  if (!n) co_return n.error();
  w_ += std::min(*n, kSize - w_);
  co_return Error();
}

Task<Error> BufReader::fill() {
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    const size_t before = w_ - r_;
    if (Error e = co_await fillOnce()) co_return e;
    if (w_ - r_ > before) co_return Error();
  }
  co_return ErrNoProgress();
}

Task<Result<size_t>> BufReader::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (r_ == w_) {
    if (err_) co_return std::unexpected(std::exchange(err_, Error()));
    if (b.size() >= kSize) {
      // A large destination is read into directly; there is nothing to keep.
      auto n = co_await src_.Read(b);
      last_byte_ = n && *n > 0 ? int(b[*n - 1]) : -1;
      co_return n;
    }
    r_ = w_ = 0;
    // One read of the connection, as a plain read would be: no data and no error gives 0.
    if (Error e = co_await fillOnce()) co_return std::unexpected(e);
    if (r_ == w_) {
      last_byte_ = -1;
      co_return size_t(0);
    }
  }
  size_t n = std::min(b.size(), w_ - r_);
  std::memcpy(b.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = int(b[n - 1]);
  co_return n;
}

Task<Result<std::byte>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return std::unexpected(std::exchange(err_, Error()));
    if (Error e = co_await fill()) err_ = e;
  }
  std::byte c = buf_.data()[r_++];
  last_byte_ = int(c);
  co_return c;
}

Result<void> BufReader::UnreadByte() {
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return std::unexpected(errInvalidUnreadByte());
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // empty buffer: the byte becomes the only unread one
  }
  buf_.data()[r_] = std::byte(last_byte_);
  last_byte_ = -1;
  return {};
}

Task<std::pair<std::span<const std::byte>, Error>> BufReader::Peek(size_t n) {
  last_byte_ = -1;
  while (w_ - r_ < n && w_ - r_ < kSize && !err_) {
    if (Error e = co_await fill()) err_ = e;
  }
  if (n > kSize) co_return std::pair{Unread(), errBufferFull()};
  if (size_t avail = w_ - r_; avail < n) {
    co_return std::pair{Unread(), std::exchange(err_, Error())};
  }
  co_return std::pair{std::span<const std::byte>(buf_.data() + r_, n), Error()};
}

Task<Result<size_t>> BufReader::Discard(size_t n) {
  last_byte_ = -1;
  size_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      if (err_) co_return std::unexpected(std::exchange(err_, Error()));
      if (Error e = co_await fill()) err_ = e;
      continue;
    }
    size_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  co_return done;
}

bool BufReader::AppendData(std::span<const std::byte> b) {
  size_t unread = w_ - r_;
  if (kSize - unread < b.size()) return false;
  if (kSize - w_ < b.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, unread);
    r_ = 0;
    w_ = unread;
  }
  std::memcpy(buf_.data() + w_, b.data(), b.size());
  w_ += b.size();
  return true;
}

// ---- BufferedConn ----

BufferedConn::BufferedConn(NetConnPtr&& inner) : ForwardingConn(std::move(inner)) {
  r_ = std::make_shared<BufReader>(*inner_);
}

BufferedConn::BufferedConn(NetConnPtr&& inner, std::shared_ptr<BufReader> reader)
    : ForwardingConn(std::move(inner)), r_(std::move(reader)), peeked_(true) {}

// After ReadCached dropped the reader, reads go to the connection itself.
Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> b) {
  if (!r_) return inner_->Read(b);
  return r_->Read(b);
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  if (r_) co_return co_await r_->ReadByte();
  std::byte c{};
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto n = co_await inner_->Read(std::span(&c, 1));
    if (!n) co_return std::unexpected(n.error());
    if (*n > 0) co_return c;
  }
  co_return std::unexpected(ErrNoProgress());
}

Result<void> BufferedConn::UnreadByte() {
  if (!r_) return std::unexpected(errInvalidUnreadByte());
  return r_->UnreadByte();
}

Task<std::pair<std::span<const std::byte>, Error>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (!r_) co_return std::pair{std::span<const std::byte>(), Error::New("peek after the read-ahead was dropped")};
  co_return co_await r_->Peek(n);
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  if (!r_) co_return std::unexpected(Error::New("discard after the read-ahead was dropped"));
  co_return co_await r_->Discard(n);
}

Task<Result<void>> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    // Serves unread bytes only; never reads the connection in this call.
    size_t n = b.Write(r_->Unread());
    r_->Consume(n);
    co_return Result<void>{};
  }
  co_return co_await inner_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) {
    auto unread = r_->Unread();
    // Discarding only moves the read position: the view stays valid until the next read.
    buf::Buffer out = buf::Buffer::As(unread);
    r_->Consume(unread.size());
    return out;
  }
  r_.reset();
  return std::nullopt;
}

bool BufferedConn::ReaderReplaceable() const { return !r_ || r_->Buffered() == 0; }

BufferedConnPtr NewBufferedConn(NetConnPtr&& conn) {
  if (const NetConn* c = conn.get(); c && typeid(*c) == typeid(BufferedConn)) {
    return BufferedConnPtr(static_cast<BufferedConn*>(conn.release()));
  }
  return std::make_unique<BufferedConn>(std::move(conn));
}

NetConnPtr WarpConnWithBioReader(NetConnPtr&& conn, std::shared_ptr<BufReader> reader) {
  if (!reader || reader->Buffered() == 0) return std::move(conn);
  if (auto* bc = dynamic_cast<BufferedConn*>(conn.get()); bc && bc->Reader() == reader) return std::move(conn);
  return std::make_unique<BufferedConn>(std::move(conn), std::move(reader));
}

// ---- CachedConn ----

Task<Result<size_t>> CachedConn::Read(std::span<std::byte> b) {
  if (data_.IsEmpty()) co_return co_await inner_->Read(b);
  size_t n = std::min(b.size(), data_.Len());
  std::memcpy(b.data(), data_.Bytes().data(), n);
  data_.Advance(n);
  if (data_.IsEmpty()) data_.Release();
  co_return n;
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (data_.IsEmpty()) return std::nullopt;
  return std::move(data_);
}

NetConnPtr NewCachedConn(NetConnPtr&& conn, buf::Buffer&& data) {
  return std::make_unique<CachedConn>(std::move(conn), std::move(data));
}

// ---- EarlyConn ----

struct EarlyConn::State {
  State(ResponseFn f, const asio::any_io_executor& ex) : fn(std::move(f)), done(ex, 0) {}

  // Records the outcome once (the response's, or Close's if that came first) and wakes every
  // waiting caller.
  void finish(Error e) {
    std::lock_guard lk(mu);
    if (finished.load(std::memory_order_relaxed)) return;
    err = std::move(e);
    finished.store(true, std::memory_order_release);
    done.close();
  }

  ResponseFn fn;
  std::mutex mu;
  bool started = false;   // guarded by mu: the response task has been spawned
  bool running = false;   // guarded by mu: the response task has not returned yet
  NetConnPtr keep;        // guarded by mu: the connection, handed over by a destructor while running
  std::atomic<bool> finished{false};
  Error err;              // written once, before finished becomes true
  Signal done;            // closed once finished
};

namespace {
Task<void> runResponse(std::shared_ptr<EarlyConn::State> st, NetConn* inner) {
  auto r = co_await st->fn(*inner);
  st->finish(r ? Error() : r.error());
}
}  // namespace

EarlyConn::EarlyConn(NetConnPtr&& inner, ResponseFn fn)
    : ForwardingConn(std::move(inner)), st_(std::make_shared<State>(std::move(fn), inner_->GetExecutor())) {}

EarlyConn::~EarlyConn() {
  std::lock_guard lk(st_->mu);
  if (st_->running && inner_) {
    (void)inner_->Close();
    st_->keep = std::move(inner_);
  }
}

Result<void> EarlyConn::Close() {
  st_->finish(errors::NetClosed());
  return inner_->Close();
}

Task<Result<void>> EarlyConn::Response() {
  bool spawn = false;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->started && !st_->finished.load(std::memory_order_relaxed)) {
      st_->started = spawn = st_->running = true;
    }
  }
  if (spawn) {
    // The response runs apart from this caller, so cancelling the caller never cuts a response
    // in half; whatever way it ends, its outcome is recorded and the connection released.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, runResponse(st_, inner_.get()), [st = st_](std::exception_ptr e) {
      if (e) st->finish(Error::New("early connection: the response check threw"));
      NetConnPtr release;
      std::lock_guard lk(st->mu);
      st->running = false;
      release = std::move(st->keep);
    });
  }
  if (!st_->finished.load(std::memory_order_acquire)) {
    (void)co_await st_->done.async_receive(use_result);  // ends when closed, or when cancelled
    if (!st_->finished.load(std::memory_order_acquire)) co_return std::unexpected(errors::Canceled());
  }
  if (st_->err) co_return std::unexpected(st_->err);
  co_return Result<void>{};
}

Task<Result<size_t>> EarlyConn::Read(std::span<std::byte> b) {
  if (auto r = co_await Response(); !r) co_return std::unexpected(r.error());
  co_return co_await inner_->Read(b);
}

Task<Result<void>> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto r = co_await Response(); !r) co_return std::unexpected(r.error());
  co_return co_await inner_->ReadBuffer(b);
}

bool EarlyConn::Success() const { return st_->finished.load(std::memory_order_acquire) && !st_->err; }

NetConnPtr NewEarlyConn(NetConnPtr&& conn, EarlyConn::ResponseFn fn) {
  return std::make_unique<EarlyConn>(std::move(conn), std::move(fn));
}

}  // namespace lunvo::common::net
