#pragma once
// A stream compressed in the Snappy framing format: a stream identifier chunk, then chunks of at
// most 65536 uncompressed bytes, each compressed (type 0x00) or stored (0x01) with the masked
// CRC-32C of its uncompressed bytes. Every Write leaves as whole chunks. Reading skips padding
// and skippable chunks; a reserved unskippable chunk, a bad checksum, an oversized chunk or data
// before the stream identifier ends the stream with an error.

#include <vector>

#include "common/base/stream_conn.h"

namespace lunvo::transport::kcptun {

// The chunks of one write (the stream identifier first when first is set).
std::vector<uint8_t> SnappyFrame(std::span<const std::byte> data, bool first);

class CompStream final : public WrappedConn<> {
public:
  explicit CompStream(NetConnPtr&& conn);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override { return inner_->Close(); }

private:
  bool wroteHeader_ = false;          // writer side only
  bool readHeader_ = false;           // reader side only
  std::vector<uint8_t> decoded_;      // reader: bytes of the last chunk not yet handed out
  size_t decodedOff_ = 0;
  std::vector<uint8_t> in_;           // reader: raw bytes of a chunk being gathered
};

}  // namespace lunvo::transport::kcptun
