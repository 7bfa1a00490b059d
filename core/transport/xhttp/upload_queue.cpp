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

Task<Result<Reservation>> UploadQueue::Reserve(uint64_t seq, size_t bytes) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(errors::ClosedPipe());
    if (reader_) co_return Fail(ErrReaderExists());
    const auto n = static_cast<int64_t>(bytes);
    if (bytes_ == 0 || bytes_ + n <= maxBytes_) {
      bytes_ += n;
      co_return Reservation{.Bytes = bytes, .Next = false};
    }
    if (seq == next_ && !nextReserved_ && !packets_.contains(seq)) {
      bytes_ += n;
      nextReserved_ = true;
      co_return Reservation{.Bytes = bytes, .Next = true};
    }
    const bool woken = co_await popped_.Wait(lk);
    lk.lock();
    if (!woken) co_return Fail(errors::Canceled());
  }
}

Task<Result<void>> UploadQueue::Push(Packet p, Reservation r) {
  std::unique_lock lk(mu_);
  // From here on the reservation is given back whatever happens; a stored payload counts
  // instead.
  bool held = true;
  auto giveBack = [&] {
    if (!held) return;
    held = false;
    releaseLocked(r);
  };
  if (closed_) {
    giveBack();
    co_return Fail(errors::ClosedPipe());
  }
  if (reader_) {
    giveBack();
    co_return Fail(ErrReaderExists());
  }
  if (p.Reader) {
    giveBack();
    reader_ = std::move(p.Reader);
    pushed_.NotifyAll();
    co_return Result<void>{};
  }
  // Already read: a repeat would sit in the table for good and count toward its bound.
  if (p.Seq < next_) {
    giveBack();
    co_return Result<void>{};
  }
  while (static_cast<int64_t>(packets_.size()) > max_) {
    const bool woken = co_await popped_.Wait(lk);
    lk.lock();
    if (!woken) {
      giveBack();
      co_return Fail(errors::Canceled());
    }
    if (closed_) {
      giveBack();
      co_return Fail(errors::ClosedPipe());
    }
    if (p.Seq < next_) {
      giveBack();
      co_return Result<void>{};
    }
  }
  giveBack();
  auto& slot = packets_[p.Seq];
  bytes_ += static_cast<int64_t>(p.Payload.size()) - static_cast<int64_t>(slot.size());
  slot = std::move(p.Payload);
  pushed_.NotifyAll();
  co_return Result<void>{};
}

void UploadQueue::releaseLocked(Reservation r) {
  if (r.Bytes == 0 && !r.Next) return;
  bytes_ -= static_cast<int64_t>(r.Bytes);
  if (r.Next) nextReserved_ = false;
  popped_.NotifyAll();
}

void UploadQueue::Release(Reservation r) {
  std::lock_guard lk(mu_);
  releaseLocked(r);
}

Task<Result<size_t>> UploadQueue::Read(std::span<std::byte> b) {
  std::unique_lock lk(mu_);
  while (bufOff_ >= buf_.size()) {
    if (auto it = packets_.find(next_); it != packets_.end()) {
      bytes_ -= static_cast<int64_t>(it->second.size());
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

int64_t UploadQueue::BufferedBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

size_t UploadQueue::PendingForTest() const {
  std::lock_guard lk(mu_);
  return packets_.size();
}

}  // namespace lunvo::transport::xhttp
