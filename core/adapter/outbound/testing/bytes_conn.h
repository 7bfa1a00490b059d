#pragma once
// Test and fuzz support: a stream whose reads hand out fixed bytes in pieces of a given size
// and then end, and whose writes are dropped.

#include <cstring>
#include <vector>

#include "common/base/async.h"
#include "common/base/stream_conn.h"

namespace lunvo::adapter::outbound::testing {

class BytesConn final : public StreamConnBase {
public:
  BytesConn(std::vector<std::byte> data, size_t piece) : data_(std::move(data)), piece_(piece ? piece : 1) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ == data_.size()) co_return Fail(errors::EOF_());
    const size_t n = std::min({b.size(), piece_, data_.size() - off_});
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  asio::any_io_executor GetExecutor() const override { return DefaultRuntime().executor(); }

private:
  std::vector<std::byte> data_;
  size_t piece_;
  size_t off_ = 0;
};

}  // namespace lunvo::adapter::outbound::testing
