#pragma once
// ZstdStream: on-demand decompression of one Zstandard stream held in memory. Bytes are
// produced only as a reader asks for them, so a reader that stops early never decompresses the
// rest, and a length read from the data never sizes a buffer before that many bytes arrived.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/error.h"

struct ZSTD_DCtx_s;  // libzstd's decompression context

namespace lunvo::rules::provider {

class ZstdStream {
public:
  // A set-up error (not a Zstandard stream, no decompressor) is returned as the library gives it.
  static Result<std::unique_ptr<ZstdStream>> Open(std::span<const uint8_t> content);
  ~ZstdStream();
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // Fills buf completely. A stream that ends first fails with "length is invalid"; a damaged
  // stream with the decompressor's error.
  [[nodiscard]] Result<void> ReadFull(std::span<uint8_t> buf);
  // Appends n bytes to out, growing it a bounded chunk at a time as the bytes arrive.
  [[nodiscard]] Result<void> Append(std::vector<uint8_t>& out, uint64_t n);
  // Reads n bytes and drops them.
  [[nodiscard]] Result<void> Skip(uint64_t n);

private:
  ZstdStream(std::span<const uint8_t> content, ::ZSTD_DCtx_s* d) : in_(content), d_(d) {}
  std::span<const uint8_t> in_;  // compressed bytes not yet given to the decompressor
  ::ZSTD_DCtx_s* d_;
  bool frameEnded_ = false;  // the last bytes given to the decompressor completed a frame
};

}  // namespace lunvo::rules::provider
