#pragma once
// The framing of a padded session: the first 16 writes each way are sent as a data length and
// a padding length (16 bits big-endian each), the data and that many zero bytes (256 to 767);
// everything after goes as it is. A write longer than 65,535 bytes is split, so the length
// never wraps. The reader strips the same framing from the first 16 frames it gets.

#include <cstdint>
#include <span>
#include <vector>

#include "common/base/stream_conn.h"

namespace lunvo::transport::mux {

inline constexpr int kFirstPaddings = 16;

// One padded frame; data must fit in 16 bits.
std::vector<std::byte> EncodePaddedFrame(std::span<const std::byte> data, uint16_t paddingLength);

class PaddingConn final : public WrappedConn<> {
public:
  explicit PaddingConn(NetConnPtr&& inner) : WrappedConn(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override { return inner_->Close(); }

private:
  int readPadding_ = 0;
  int writePadding_ = 0;
  size_t readRemaining_ = 0;     // data bytes of the current frame not yet read
  size_t paddingRemaining_ = 0;  // padding of the current frame not yet skipped
};

}  // namespace lunvo::transport::mux
