/*
 * Serves bytes already in memory before touching the connection beneath, and routes half-closes
 * through the chain of connections to a layer that can do them.
 */
#include "transport/sudoku/handshake_conns.h"

#include <cstring>

namespace lunvo::transport::sudoku {

namespace {

// With no WriteCloser in the chain the result is still success, so callers cannot learn from it
// that nothing was half-closed.
Result<void> closeWriteOf(NetConn* c) {
  if (auto* w = FindInChain<WriteCloser>(c)) return w->CloseWrite();
  return {};
}
Result<void> closeReadOf(NetConn* c) {
  if (auto* r = FindInChain<ReadCloser>(c)) return r->CloseRead();
  return {};
}

}  // namespace

Result<void> DirectionalConn::CloseWrite() { return closeWriteOf(under_.get()); }
Result<void> DirectionalConn::CloseRead() { return closeReadOf(under_.get()); }

NetConnPtr ShareConn(const std::shared_ptr<NetConn>& c) {
  // Moving a copy leaves the caller's pointer set, so the same connection can be shared again for
  // the other direction.
  auto copy = c;
  return std::make_unique<common::net::SharedForwardingConn>(std::move(copy));
}

Task<Result<size_t>> PreBufferedConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (off_ < pending_.size()) {
    const size_t n = std::min(b.size(), pending_.size() - off_);
    std::memcpy(b.data(), pending_.data() + off_, n);
    off_ += n;
    // off_ must return to 0 with the clearing: Unread() takes subspan(off_), which would lie past
    // the end of the emptied vector.
    if (off_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      off_ = 0;
    }
    co_return n;
  }
  if (!inner_) co_return Fail(errors::EOF_());
  co_return co_await inner_->Read(b);
}

Result<void> PreBufferedConn::CloseWrite() { return closeWriteOf(inner_.get()); }
Result<void> PreBufferedConn::CloseRead() { return closeReadOf(inner_.get()); }

Task<Result<size_t>> ReadOnlyConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (off_ >= data_.size()) co_return Fail(errors::EOF_());
  const size_t n = std::min(b.size(), data_.size() - off_);
  std::memcpy(b.data(), data_.data() + off_, n);
  off_ += n;
  co_return n;
}

Task<Result<size_t>> ReadOnlyConn::Write(std::span<const std::byte>) { co_return Fail(errors::ClosedPipe()); }

}  // namespace lunvo::transport::sudoku
