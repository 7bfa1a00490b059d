/*
 * Hands a fresh client tunnel to the layer above, and replays bytes that were read before a stream
 * was passed on. The hand-over tries the early wrap first, then the upgrade, and otherwise returns
 * the tunnel bare, so at most one of the two runs. Both read methods share one cursor, pos_, and
 * leave inner_ unread until it reaches the end of recorded_.
 */
#include "transport/sudoku/httpmask/early.h"

#include <cstring>

namespace lunvo::transport::sudoku::httpmask {

std::pair<std::string, bool> EarlyHandshakeUserHash(const NetConn* conn) {
  if (const auto* c = dynamic_cast<const EarlyHandshakeUserHashCarrier*>(conn)) {
    return {c->HTTPMaskEarlyHandshakeUserHash(), true};
  }
  return {{}, false};
}

Task<Result<NetConnPtr>> ApplyEarlyHandshakeOrUpgrade(NetConnPtr&& tunnel, const ClientEarlyHandshakePtr& early,
                                                      const UpgradeFunc& upgrade) {
  NetConnPtr conn = std::move(tunnel);
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto w = early->WrapConn(conn);
    if (!w) {
      // WrapConn may have moved conn out before it failed, so only a tunnel still held here is
      // closed.
      if (conn) (void)conn->Close();
      co_return Fail(w.error());
    }
    // Once WrapConn has run without error, upgrade is not tried, even when the result is null.
    if (*w) co_return std::move(*w);
    co_return std::move(conn);
  }
  if (upgrade) {
    auto u = co_await upgrade(std::move(conn));
    if (!u) co_return Fail(u.error());
    co_return std::move(*u);
  }
  co_return std::move(conn);
}

PreBufferedConn::PreBufferedConn(NetConnPtr&& inner, std::vector<std::byte> recorded, bool rejected)
    : common::net::ForwardingConn(std::move(inner)), recorded_(std::move(recorded)), rejected_(rejected) {}

Task<Result<size_t>> PreBufferedConn::Read(std::span<std::byte> b) {
  if (pos_ < recorded_.size()) {
    // With 10 recorded bytes and a 4-byte b, the reads return 4, 4 and 2. The last stays short
    // instead of being topped up from inner_, which could wait for the peer.
    const size_t n = std::min(b.size(), recorded_.size() - pos_);
    std::memcpy(b.data(), recorded_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  co_return co_await inner_->Read(b);
}

Task<Result<void>> PreBufferedConn::ReadBuffer(buf::Buffer& b) {
  if (pos_ < recorded_.size()) {
    auto free = b.FreeBytes();
    auto n = co_await Read(free);
    if (!n) co_return Fail(n.error());
    b.Extend(*n);
    co_return Result<void>{};
  }
  co_return co_await inner_->ReadBuffer(b);
}

Result<void> PreBufferedConn::CloseWrite() {
  if (auto* w = dynamic_cast<WriteCloser*>(inner_.get())) return w->CloseWrite();
  return {};
}

Result<void> PreBufferedConn::CloseRead() {
  if (auto* r = dynamic_cast<ReadCloser*>(inner_.get())) return r->CloseRead();
  return {};
}

}  // namespace lunvo::transport::sudoku::httpmask
