/*
 * Ties the closing of a QUIC stream to the life of its wrapper: the destructor runs Close, which
 * does nothing more if Close was called before.
 */
#include "transport/tuic/types/types.h"

#include <chrono>

namespace lunvo::transport::tuic::types {

StreamConn::StreamConn(std::unique_ptr<quic::Stream> s, Addr local, Addr remote, std::function<void()> closeDefer)
    : BasicForwardingConn(std::move(s)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      closeDefer_(std::move(closeDefer)) {}

StreamConn::~StreamConn() { (void)Close(); }

Result<void> StreamConn::Close() {
  std::call_once(once_, [this] {
    (void)inner_->SetWriteDeadline(std::chrono::steady_clock::now());
    inner_->CancelRead(0);
    closeResult_ = inner_->CloseWrite();
    // Runs inside call_once, so closeDefer_ must not call Close on this object: re-entering the
    // same flag can deadlock.
    if (closeDefer_) closeDefer_();
  });
  return closeResult_;
}

}  // namespace lunvo::transport::tuic::types
