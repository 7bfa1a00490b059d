#pragma once
// Test-only: a stream that reads a fixed byte string (in reads of varying size) and swallows
// writes, for the libFuzzer targets of this package.

#include <algorithm>
#include <cstring>

#include "common/base/stream_conn.h"

namespace lunvo::transport::vmess::fuzzing {

class BytesConn final : public StreamConnBase {
public:
  BytesConn(std::span<const uint8_t> data, asio::any_io_executor ex) : StreamConnBase(std::move(ex)), data_(data) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos_ >= data_.size()) co_return std::unexpected(errors::EOF_());
    // Vary the read size with the data, so reads split frames at many places.
    const size_t step = 1 + (data_[pos_] % 61);
    const size_t n = std::min({b.size(), step, data_.size() - pos_});
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }

private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace lunvo::transport::vmess::fuzzing
