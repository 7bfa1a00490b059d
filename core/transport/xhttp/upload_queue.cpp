#include "transport/xhttp/upload_queue.h"

#include <cstring>

namespace lunvo::transport::xhttp {

const Error& ErrReaderExists() {
  static const Error e = Error::New("uploadQueue.reader already exists");
  return e;
}

const Error& ErrQueueTooLarge() {
  static const Error e = Error::New("packet queue is too large");
  return e;
}

Task<Result<void>> UploadQueue::Push(Packet p) {
  std::unique_lock lk(mu_);
  if (closed_) co_return Fail(errors::ClosedPipe());
  if (reader_) co_return Fail(ErrReaderExists());
  if (p.Reader) {
    reader_ = std::move(p.Reader);
    pushed_.NotifyAll();
    co_return Result<void>{};
  }
  // Already read: a repeat would sit in the table for good and count toward its bound.
  if (p.Seq < next_) co_return Result<void>{};
  while (static_cast<int64_t>(packets_.size()) > max_) {
    const bool woken = co_await popped_.Wait(lk);
    lk.lock();
    if (!woken) co_return Fail(errors::Canceled());
    if (closed_) co_return Fail(errors::ClosedPipe());
    if (p.Seq < next_) co_return Result<void>{};
  }
  packets_[p.Seq] = std::move(p.Payload);
  pushed_.NotifyAll();
  co_return Result<void>{};
}

Task<Result<size_t>> UploadQueue::Read(std::span<std::byte> b) {
  std::unique_lock lk(mu_);
  while (bufOff_ >= buf_.size()) {
    if (auto it = packets_.find(next_); it != packets_.end()) {
      buf_ = std::move(it->second);
      bufOff_ = 0;
      packets_.erase(it);
      ++next_;
      popped_.NotifyAll();
      continue;
    }
    if (reader_) {
      auto r = reader_;
      lk.unlock();
      co_return co_await r->Read(b);
    }
    if (closed_) co_return Fail(errors::EOF_());
    if (static_cast<int64_t>(packets_.size()) > max_) co_return Fail(ErrQueueTooLarge());
    const bool woken = co_await pushed_.Wait(lk);
    lk.lock();
    if (!woken) co_return Fail(errors::Canceled());
  }
  const size_t n = std::min(b.size(), buf_.size() - bufOff_);
  std::memcpy(b.data(), buf_.data() + bufOff_, n);
  bufOff_ += n;
  co_return n;
}

Result<void> UploadQueue::Close() {
  std::lock_guard lk(mu_);
  Result<void> out;
  if (reader_) out = reader_->Close();
  closed_ = true;
  pushed_.NotifyAll();
  popped_.NotifyAll();
  return out;
}

size_t UploadQueue::PendingForTest() const {
  std::lock_guard lk(mu_);
  return packets_.size();
}

}  // namespace lunvo::transport::xhttp
