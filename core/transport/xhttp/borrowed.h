#pragma once
// A view of a shared connection for a body reader: reads give some bytes already taken from
// the connection first, then the connection; Close leaves the connection alone, since the
// other direction of the exchange still uses it.

#include <cstring>
#include <memory>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::xhttp {

class Borrowed final : public NetConn {
public:
  explicit Borrowed(std::shared_ptr<NetConn> c, std::vector<std::byte> first = {})
      : c_(std::move(c)), first_(std::move(first)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ < first_.size()) {
      const size_t n = std::min(b.size(), first_.size() - off_);
      std::memcpy(b.data(), first_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await c_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

private:
  std::shared_ptr<NetConn> c_;
  std::vector<std::byte> first_;
  size_t off_ = 0;
};

}  // namespace lunvo::transport::xhttp
